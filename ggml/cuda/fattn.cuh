// FLASH_ATTN_EXT: the choice among the vector, tile and tensor-core kernel families and their
// instances by device, head size, K/V types, query count and precision; pure host logic, so the
// whole decision table is checked without a GPU. The launches are in fattn.cu.
#pragma once

#include "ggml.h"

#include <stdio.h>

struct ggml_backend_cuda_context;
struct ggml_tensor;

// The kernels walk the KV cache this many positions at a time: its length must be a multiple.
#define FATTN_KQ_STRIDE 256

void ggml_cuda_flash_attn_ext(ggml_backend_cuda_context & ctx, ggml_tensor * dst);

enum fattn_family {
    FATTN_VEC_F16,   // one to eight queries per block, half arithmetic
    FATTN_VEC_F32,   // the same in single precision
    FATTN_TILE_F16,  // 16 or 32 queries per block, K and V tiles in shared memory
    FATTN_TILE_F32,
    FATTN_WMMA_F16,  // tensor-core fragments, 8, 16 or 32 queries per block
};

// Why a node has no instance; each ends in its own fatal report.
enum fattn_missing {
    FATTN_OK,
    FATTN_MISSING_VEC_TYPES,  // the vector family has no instance for D and the K/V pair
    FATTN_MISSING_TILE_HEAD,  // tiles exist for head sizes 64 and 128 only
    FATTN_MISSING_WMMA_HEAD,  // the tensor-core table lacks D for the chosen columns
};

struct fattn_choice {
    fattn_family family;
    fattn_missing missing;
    int D;
    int cols_per_block;
    int parallel_blocks;
    int nwarps;
    bool kq_acc_f16;  // tensor cores: logits accumulate in half (else float)
    bool need_f16_K;
    bool need_f16_V;
};

// What the choice reads of the node and the device.
struct fattn_problem {
    int cc;           // compute capability, 100 major + 10 minor
    int nsm;          // multiprocessors
    int D;            // head size (Q's ne[0], equal to K's)
    ggml_type type_K;
    ggml_type type_V;
    int n_queries;    // Q's ne[1]
    int n_head;       // Q's ne[2]
    int n_seq;        // Q's ne[3]
    bool prec_default;
};

inline bool fattn_fast_fp16(int cc) { return cc >= 600 && cc != 610; }

// Vector instances: D 128 with (q4_0, q4_0), (q8_0, q8_0) or (f16, f16); D 64 and 256 with f16 only.
inline bool fattn_vec_has_instance(int D, ggml_type K, ggml_type V) {
    if (K == GGML_TYPE_F16 && V == GGML_TYPE_F16) {
        return D == 64 || D == 128 || D == 256;
    }
    return D == 128 && K == V && (K == GGML_TYPE_Q4_0 || K == GGML_TYPE_Q8_0);
}

inline fattn_choice fattn_choose_vec(const fattn_problem & p, bool f16) {
    fattn_choice c = {};
    c.family = f16 ? FATTN_VEC_F16 : FATTN_VEC_F32;
    c.D = p.D;
    c.missing = fattn_vec_has_instance(p.D, p.type_K, p.type_V) ? FATTN_OK : FATTN_MISSING_VEC_TYPES;
    const int n = p.n_queries;
    c.cols_per_block  = n == 1 ? 1 : n == 2 ? 2 : n <= 4 ? 4 : 8;
    c.parallel_blocks = n <= 8 ? 4 : 1;  // beyond 8 queries: blocks of 8 over the whole KV range
    c.nwarps = p.D / 32;
    // The quantised instances (D 128) read K and V as they are; D 256 converts V too.
    c.need_f16_K = p.D != 128;
    c.need_f16_V = p.D == 256;
    return c;
}

inline fattn_choice fattn_choose_tile(const fattn_problem & p, bool f16) {
    fattn_choice c = {};
    c.family = f16 ? FATTN_TILE_F16 : FATTN_TILE_F32;
    c.D = p.D;
    c.missing = p.D == 64 || p.D == 128 ? FATTN_OK : FATTN_MISSING_TILE_HEAD;
    const int n = p.n_queries;
    c.cols_per_block  = n <= 16 ? 16 : 32;
    c.parallel_blocks = n <= 32 ? 4 : 1;
    c.nwarps = 8;
    c.need_f16_K = true;
    c.need_f16_V = true;
    return c;
}

inline bool fattn_wmma_has_head(int D, int cols, bool kq_acc_f16) {
    const bool common = D == 64 || D == 80 || D == 96 || D == 112 || D == 128;
    if (cols == 8) {
        return kq_acc_f16 && (D == 64 || D == 96 || D == 128 || D == 256);
    }
    if (cols == 32 && !kq_acc_f16) {
        return common;
    }
    return common || D == 256;
}

// Parallel blocks of a tensor-core launch: split the KV axis while the blocks would leave most
// multiprocessors idle.
inline int fattn_wmma_parallel_blocks(int blocks, int nsm) {
    if (4 * blocks < 2 * nsm) {
        return 4;
    }
    return blocks < nsm ? 2 : 1;
}

inline fattn_choice fattn_choose_wmma(const fattn_problem & p, int cols, bool kq_acc_f16) {
    fattn_choice c = {};
    c.family = FATTN_WMMA_F16;
    c.D = p.D;
    c.cols_per_block = cols;
    c.kq_acc_f16 = kq_acc_f16;
    c.missing = fattn_wmma_has_head(p.D, cols, kq_acc_f16) ? FATTN_OK : FATTN_MISSING_WMMA_HEAD;
    const int blocks = (p.n_queries + cols - 1) / cols * p.n_head * p.n_seq;
    c.parallel_blocks = fattn_wmma_parallel_blocks(blocks, p.nsm);
    c.nwarps = 4;
    c.need_f16_K = true;
    c.need_f16_V = true;
    return c;
}

// The decision tree: devices without fast half arithmetic (and, here, single-precision requests on
// devices with fast half arithmetic but without tensor cores) take the single-precision vector or
// tile kernels; other devices below 700 the half ones; tensor-core devices the vector kernels for
// one query and the tensor-core kernel otherwise.
inline fattn_choice fattn_choose(const fattn_problem & p) {
    const int n = p.n_queries;
    if (!fattn_fast_fp16(p.cc) || (p.cc < 700 && !p.prec_default)) {
        return n <= 8 ? fattn_choose_vec(p, false) : fattn_choose_tile(p, false);
    }
    if (p.cc < 700) {
        return n <= 8 ? fattn_choose_vec(p, true) : fattn_choose_tile(p, true);
    }
    if (n == 1 && p.D % 64 == 0) {
        if (p.prec_default) {
            return fattn_choose_vec(p, true);
        }
        if (p.D <= 128) {
            return fattn_choose_vec(p, false);
        }
    }
    if (!p.prec_default) {
        return fattn_choose_wmma(p, n <= 32 || p.D > 128 ? 16 : 32, false);
    }
    if (n <= 8 && p.D % 32 == 0) {
        return fattn_choose_wmma(p, 8, true);
    }
    return fattn_choose_wmma(p, n <= 32 ? 16 : 32, true);
}

// Whether a FLASH_ATTN_EXT node has an instance on a device of capability cc: the backend declines
// the others, so that they stay on the CPU instead of reaching the fatal reports below.
inline bool ggml_cuda_fattn_has_instance(int cc, const ggml_tensor * node) {
    const ggml_tensor * Q = node->src[0];
    fattn_problem p = {cc, 1, (int) Q->ne[0], node->src[1]->type, node->src[2]->type, (int) Q->ne[1],
                       (int) Q->ne[2], (int) Q->ne[3], node->op_params[2] == GGML_PREC_DEFAULT};
    return fattn_choose(p).missing == FATTN_OK;
}

// The report of a K/V type pair without a vector instance; stops the process.
[[noreturn]] inline void ggml_cuda_fattn_vec_case_missing(int D) {
    fflush(stdout);
    if (D == 64) {
        fprintf(stderr, "Unsupported KV type combination for head_size 64.\n");
        fprintf(stderr, "By default only f16 KV cache is supported.\n");
        fprintf(stderr, "Compile with LLAMA_CUDA_FA_ALL_QUANTS for V cache quantization support.\n");
    } else if (D == 128) {
        fprintf(stderr, "Unsupported KV type combination for head_size 128.\n");
        fprintf(stderr, "Supported combinations:\n");
        fprintf(stderr, "  - K == q4_0, V == q4_0,  4.50 BPV\n");
        fprintf(stderr, "  - K == q8_0, V == q8_0,  8.50 BPV\n");
        fprintf(stderr, "  - K == f16,  V == f16,  16.00 BPV\n");
        fprintf(stderr, "Compile with LLAMA_CUDA_FA_ALL_QUANTS for all combinations of q4_0, q4_1, q5_0, q5_1, "
                        "q8_0, and f16.\n");
    } else {
        fprintf(stderr, "Unsupported KV type combination for head_size 256.\n");
        fprintf(stderr, "Only f16 is supported.\n");
    }
    ggml_abort_assert(__FILE__, __LINE__, "false");
}

// The fatal report of a choice without an instance; returns when there is one.
inline void fattn_report_missing(const fattn_choice & c) {
    switch (c.missing) {
        case FATTN_OK:
            return;
        case FATTN_MISSING_VEC_TYPES:
            ggml_cuda_fattn_vec_case_missing(c.D);
        case FATTN_MISSING_TILE_HEAD:
            GGML_ASSERT(false && "FlashAttention without tensor cores only supports head sizes 64 and 128.");
            return;
        case FATTN_MISSING_WMMA_HEAD:
            GGML_ASSERT(false);
            return;
    }
}
