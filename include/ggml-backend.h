// Backends: buffer types, buffers, backends and events; the CPU backend, the registry, the
// multi-backend scheduler and graph copy between backends.
#pragma once

#include "ggml-alloc.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif
