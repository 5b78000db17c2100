// Planning and threaded execution of v3 graphs on the CPU.
#include "ggml_v3-impl.h"

ggml_v3_collect_imatrix_t g_imatrix_collect_v3 = NULL;
