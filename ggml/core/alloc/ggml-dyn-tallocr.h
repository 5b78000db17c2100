// The graph planner's offset-only allocator (see ggml-dyn-tallocr.cpp).
#pragma once

#include "ggml.h"

#define MAX_FREE_BLOCKS 256

struct free_block {
    size_t offset;
    size_t size;
};

struct ggml_dyn_tallocr {
    size_t     alignment;
    int        n_free_blocks;
    free_block free_blocks[MAX_FREE_BLOCKS]; // sorted by offset, never adjacent
    size_t     max_size;                     // highest end handed out since the last reset
};

ggml_dyn_tallocr * ggml_dyn_tallocr_new(size_t alignment);
void               ggml_dyn_tallocr_reset(ggml_dyn_tallocr * alloc);
size_t             ggml_dyn_tallocr_alloc(ggml_dyn_tallocr * alloc, size_t size);
void               ggml_dyn_tallocr_free_tensor(ggml_dyn_tallocr * alloc, size_t offset, size_t size);
