// The v3 graph allocator: places the data of a graph's tensors in one caller-owned buffer, reusing
// memory after last use, or measures the buffer a graph needs.
#pragma once

#include "ggml_v3.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ggml_v3_allocr;

GGML_V3_API struct ggml_v3_allocr * ggml_v3_allocr_new(void * data, size_t size, size_t alignment);
GGML_V3_API struct ggml_v3_allocr * ggml_v3_allocr_new_measure(size_t alignment);
GGML_V3_API void ggml_v3_allocr_free(struct ggml_v3_allocr * alloc);

GGML_V3_API bool ggml_v3_allocr_is_measure(struct ggml_v3_allocr * alloc);
GGML_V3_API void ggml_v3_allocr_reset(struct ggml_v3_allocr * alloc);
// Node indices in placement order; -1 is a barrier. n = 0 removes the order.
GGML_V3_API void ggml_v3_allocr_set_parse_seq(struct ggml_v3_allocr * alloc, const int * list, int n);
GGML_V3_API void ggml_v3_allocr_alloc(struct ggml_v3_allocr * alloc, struct ggml_v3_tensor * tensor);
GGML_V3_API size_t ggml_v3_allocr_alloc_graph(struct ggml_v3_allocr * alloc, struct ggml_v3_cgraph * graph);
GGML_V3_API size_t ggml_v3_allocr_max_size(struct ggml_v3_allocr * alloc);

#ifdef __cplusplus
}
#endif
