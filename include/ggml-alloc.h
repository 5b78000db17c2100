// Tensor and graph allocators over backend buffers.
#pragma once

#include "ggml.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif
