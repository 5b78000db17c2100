// CPU execution: graph planning and computation on worker threads, NUMA placement and the
// queries of the processor features the library was built with.
#pragma once

#include "ggml.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif
