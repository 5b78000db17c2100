// GGUF container files: reader, metadata API and writer.
#pragma once

#include "ggml.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif
