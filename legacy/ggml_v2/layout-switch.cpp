// The process-wide choice between the legacy and the newer block layouts (and the two GPU paths).
// It stays as set while a model is loaded and used; kernels read it when they run.
#include "ggml_v2-impl.h"

bool quants_unshuffled = false;

void SetQuantsUnshuffled(bool unshuffled) { quants_unshuffled = unshuffled; }

bool GetQuantsUnshuffled(void) { return quants_unshuffled; }
