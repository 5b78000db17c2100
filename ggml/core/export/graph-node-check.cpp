// The rules an imported graph node keeps before a kernel may run it: the sources its operation reads,
// their shapes and types as its constructor asserts them, the node's own type and extents as the
// constructor derives them, the operand types and the parameters the CPU kernels take, index or
// divide by, and the indices they check when the file holds them. Views are checked against their
// sources by the importer itself; this file only judges, it builds nothing.
#include "export/graph-file.h"
#include "ops/operand-types.h"
#include "ops/ops-impl.h"
#include "ops/window.h"

#include <math.h>

#include <algorithm>
#include <initializer_list>
#include <vector>

namespace {

using tensor = struct ggml_tensor;

int32_t param_i32(const tensor * t, int i) {
    return ggml_get_op_params_i32(t, (uint32_t) i);
}

float param_f32(const tensor * t, int i) {
    return ggml_get_op_params_f32(t, (uint32_t) i);
}

// t's type and extents; a derived extent that overflowed (-1) matches nothing, since every record's
// extents are at least 0.
bool is(const tensor * t, enum ggml_type type, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
    return t->type == type && t->ne[0] == ne0 && t->ne[1] == ne1 && t->ne[2] == ne2 && t->ne[3] == ne3;
}

bool is_like(const tensor * t, const tensor * a) {
    return is(t, a->type, a->ne[0], a->ne[1], a->ne[2], a->ne[3]);
}

// a * b + c, or -1 on overflow or a negative result.
int64_t mul_add(int64_t a, int64_t b, int64_t c) {
    int64_t r = 0;
    if (__builtin_mul_overflow(a, b, &r) || __builtin_add_overflow(r, c, &r) || r < 0) {
        return -1;
    }
    return r;
}

// The element count, or -1 on overflow (a leaf's extents are bounded by its strides, not its bytes).
int64_t elements(const tensor * t) {
    int64_t n = 1;
    for (int j = 0; j < GGML_MAX_DIMS; ++j) {
        if (__builtin_mul_overflow(n, t->ne[j], &n)) {
            return -1;
        }
    }
    return n;
}

// Output length of a convolution as its constructor counts it; -1 when it does not fit.
int64_t conv_output_size(int64_t ins, int64_t ks, int32_t s, int32_t p, int32_t d) {
    int64_t span = 0, padded = 0;
    if (__builtin_mul_overflow((int64_t) d, ks - 1, &span) || __builtin_add_overflow(ins, 2 * (int64_t) p, &padded) ||
        __builtin_sub_overflow(padded, span + 1, &padded)) {
        return -1;
    }
    return padded / s + 1;
}

// Output length of a pool, in single precision as its constructor counts it; -1 when it does not fit.
int64_t pool_output_size(int64_t ins, int32_t k, int32_t s, int32_t p) {
    const float n = ((float) ins + (2.0f * (float) p - (float) k)) / (float) s + 1.0f;
    return n > -9.0e18f && n < 9.0e18f ? (int64_t) n : -1;
}

bool is_pool_kind(int32_t op) {
    return op == GGML_OP_POOL_MAX || op == GGML_OP_POOL_AVG;
}

// The window of ACC and SET (slots 0-3: nb1, nb2, nb3, offset) lies inside a.
bool window_fits(const tensor * t) {
    for (int i = 0; i < 4; ++i) {
        if (param_i32(t, i) < 0) {
            return false;
        }
    }
    return ggml_window_fits(t->src[0], t->src[1], (size_t) param_i32(t, 0), (size_t) param_i32(t, 1),
                            (size_t) param_i32(t, 2), (size_t) param_i32(t, 3));
}

// Elements side by side, as the row kernels read and write them (a block type's blocks, too).
bool has_dense_elements(const tensor * t) {
    return t->nb[0] == ggml_type_size(t->type);
}

// Strides that grow outwards, as the kernels that place result rows by them need.
bool has_ascending_strides(const tensor * t) {
    return t->nb[0] <= t->nb[1] && t->nb[1] <= t->nb[2] && t->nb[2] <= t->nb[3];
}

// Every tensor with its elements side by side.
bool have_dense_elements(std::initializer_list<const tensor *> ts) {
    for (const tensor * t : ts) {
        if (!has_dense_elements(t)) {
            return false;
        }
    }
    return true;
}

bool are_contiguous(std::initializer_list<const tensor *> ts) {
    for (const tensor * t : ts) {
        if (!ggml_is_contiguous(t)) {
            return false;
        }
    }
    return true;
}

// The products' kernels: weights of a type with a dot product, inputs of its partner type or F32
// (converted to it), dense operand rows, and result rows of floats in ascending strides.
bool is_product_layout(const tensor * w, const tensor * x, const tensor * t) {
    const ggml_type_traits_t * traits = ggml_get_type_traits(w->type);
    return traits->vec_dot != NULL && (x->type == traits->vec_dot_type || x->type == GGML_TYPE_F32) &&
           have_dense_elements({w, x}) && t->nb[0] == sizeof(float) && has_ascending_strides(t);
}

// A convolution's kernel of the type given (F32 and F16 when none) and its F32 input, each with its
// elements side by side.
bool is_conv_pair(const tensor * kernel, const tensor * input, bool f16_only) {
    const bool kernel_type = kernel->type == GGML_TYPE_F16 || (!f16_only && kernel->type == GGML_TYPE_F32);
    return kernel_type && input->type == GGML_TYPE_F32 && has_dense_elements(kernel) && has_dense_elements(input);
}

// How many sources an operation reads from the first slot on (the optional ones are checked by
// their operation).
int n_required_sources(enum ggml_op op) {
    switch (op) {
        case GGML_OP_NONE:
        case GGML_OP_ARANGE:
            return 0;
        case GGML_OP_ADD:
        case GGML_OP_ADD1:
        case GGML_OP_ACC:
        case GGML_OP_SUB:
        case GGML_OP_MUL:
        case GGML_OP_DIV:
        case GGML_OP_CONCAT:
        case GGML_OP_SILU_BACK:
        case GGML_OP_RMS_NORM_BACK:
        case GGML_OP_MUL_MAT:
        case GGML_OP_OUT_PROD:
        case GGML_OP_SET:
        case GGML_OP_CPY:
        case GGML_OP_GET_ROWS:
        case GGML_OP_GET_ROWS_BACK:
        case GGML_OP_SOFT_MAX_BACK:
        case GGML_OP_ROPE:
        case GGML_OP_ROPE_BACK:
        case GGML_OP_CONV_TRANSPOSE_1D:
        case GGML_OP_IM2COL:
        case GGML_OP_CONV_TRANSPOSE_2D:
        case GGML_OP_CROSS_ENTROPY_LOSS:
            return 2;
        case GGML_OP_MUL_MAT_ID:
        case GGML_OP_FLASH_ATTN_EXT:
        case GGML_OP_ADD_REL_POS:
        case GGML_OP_CROSS_ENTROPY_LOSS_BACK:
            return 3;
        case GGML_OP_FLASH_ATTN_BACK:
        case GGML_OP_SSM_CONV:
            return 4;
        case GGML_OP_SSM_SCAN:
            return 7;
        default:
            return 1;
    }
}

// The positions of a rotation and the width it turns.
const char * check_rope(const tensor * t, bool back) {
    const tensor * a = t->src[0];
    const tensor * b = t->src[1];
    const tensor * c = t->src[2];
    // the positions and the frequency factors are read as dense runs
    if (!ggml_is_vector(b) || b->type != GGML_TYPE_I32 || b->nb[0] != sizeof(int32_t) || a->ne[2] != b->ne[0]) {
        return "positions that do not fit the rows";
    }
    const int32_t n_dims = param_i32(t, 1);
    const int32_t mode   = param_i32(t, 2);
    // frequency factors scale the NeoX form only
    const bool is_neox = (mode & 4) == 0 && (mode & 2) != 0;
    if ((mode & 1) != 0 || (back && ((mode & 4) != 0 || c != NULL)) || (c != NULL && !is_neox)) {
        return "a rotation mode its kernel has none for";
    }
    // the turned values lie inside the row: a negative width walks before it
    if (n_dims < 0 || n_dims % 2 != 0 || n_dims > a->ne[0] || ((mode & 4) != 0 && n_dims > a->ne[0] / 2)) {
        return "a rotation width outside the row";
    }
    if (c != NULL && (c->type != GGML_TYPE_F32 || c->nb[0] != sizeof(float) || c->ne[0] < n_dims / 2)) {
        return "frequency factors that do not cover the width";
    }
    // rows are turned two elements at a time, read (and half-precision ones written) side by side
    if (a->ne[0] % 2 != 0 || !has_dense_elements(a) || (a->type == GGML_TYPE_F16 && !has_dense_elements(t))) {
        return "a rotation of or into rows the kernel has no layout for";
    }
    return is_like(t, a) ? NULL : "a result unlike its source";
}

const char * check_mul_mat_id(const tensor * t) {
    const tensor * as  = t->src[0];
    const tensor * b   = t->src[1];
    const tensor * ids = t->src[2];
    if (ggml_is_transposed(as) || as->ne[3] != 1 || b->ne[3] != 1 || as->ne[0] != b->ne[0]) {
        return "experts that do not multiply the input";
    }
    if (ids->type != GGML_TYPE_I32 || ids->ne[2] != 1 || ids->ne[3] != 1 || ids->ne[1] != b->ne[2] ||
        !ggml_is_multiple_of(ids->ne[0], b->ne[1])) {
        return "expert ids that do not fit the input";
    }
    if (!is_product_layout(as, b, t)) {
        return "a product of types or layout the kernel has none for";
    }
    return is(t, GGML_TYPE_F32, as->ne[1], ids->ne[0], b->ne[2], 1) ? NULL : "a result unlike the product";
}

const char * check_im2col(const tensor * t) {
    const tensor * a     = t->src[0];
    const tensor * b     = t->src[1];
    const int32_t  s0    = param_i32(t, 0);
    const int32_t  s1    = param_i32(t, 1);
    const int32_t  p0    = param_i32(t, 2);
    const int32_t  p1    = param_i32(t, 3);
    const int32_t  d0    = param_i32(t, 4);
    const int32_t  d1    = param_i32(t, 5);
    const int32_t  is_2d = param_i32(t, 6);
    if ((is_2d != 0 && is_2d != 1) || s0 <= 0 || (is_2d && s1 <= 0)) {
        return "convolution steps out of range";
    }
    if (is_2d ? a->ne[2] != b->ne[2] : a->ne[1] != b->ne[1]) {
        return "a kernel whose channels are not the input's";
    }
    // the columns are written as one dense run
    if (!is_conv_pair(a, b, true) || (t->type != GGML_TYPE_F32 && t->type != GGML_TYPE_F16) || !ggml_is_contiguous(t)) {
        return "a convolution of types or layout the kernel has none for";
    }
    const int64_t ow = conv_output_size(b->ne[0], a->ne[0], s0, p0, d0);
    if (is_2d) {
        const int64_t oh = conv_output_size(b->ne[1], a->ne[1], s1, p1, d1);
        return is(t, t->type, mul_add(mul_add(a->ne[2], a->ne[1], 0), a->ne[0], 0), ow, oh, b->ne[3])
                   ? NULL
                   : "a result unlike the columns";
    }
    return is(t, t->type, mul_add(a->ne[1], a->ne[0], 0), ow, b->ne[2], 1) ? NULL : "a result unlike the columns";
}

const char * check_windows(const tensor * t) {
    const tensor * a = t->src[0];
    if (a->type != GGML_TYPE_F32) {
        return "windows of a type the kernel has none for";
    }
    if (t->op == GGML_OP_WIN_PART) {
        const int32_t w = param_i32(t, 2);
        if (a->ne[3] != 1 || w <= 0) {
            return "a window size out of range";
        }
        const int64_t npx = (a->ne[1] + w - 1) / w;
        const int64_t npy = (a->ne[2] + w - 1) / w;
        if (param_i32(t, 0) != npx || param_i32(t, 1) != npy) {
            return "a window count unlike the map's";
        }
        return is(t, GGML_TYPE_F32, a->ne[0], w, w, mul_add(npx, npy, 0)) ? NULL : "a result unlike the windows";
    }
    // the map is read back from the windows, which the kernel divides it by
    const int32_t w = param_i32(t, 0);
    if (w <= 0 || a->ne[1] != w || a->ne[2] != w) {
        return "a window size unlike the windows'";
    }
    const int64_t npx = (t->ne[1] + w - 1) / w;
    const int64_t npy = (t->ne[2] + w - 1) / w;
    if (t->type != GGML_TYPE_F32 || t->ne[0] != a->ne[0] || t->ne[3] != 1 || a->ne[3] < mul_add(npx, npy, 0)) {
        return "a map larger than its windows";
    }
    return NULL;
}

const char * check_flash_attn_ext(const tensor * t) {
    const tensor * q    = t->src[0];
    const tensor * k    = t->src[1];
    const tensor * mask = t->src[3];
    if (!ggml_can_mul_mat(k, q)) {
        return "keys that do not multiply the queries";
    }
    if (mask != NULL && (mask->type != GGML_TYPE_F16 || !ggml_is_contiguous(mask) || mask->ne[2] != 1 ||
                         mask->ne[3] != 1 || mask->ne[1] < GGML_PAD(q->ne[1], GGML_KQ_MASK_PAD))) {
        return "a mask that does not cover the queries";
    }
    if (mask == NULL && param_f32(t, 1) > 0.0f) {
        return "a position bias without a mask";
    }
    const int32_t prec = param_i32(t, 2);
    if (prec != GGML_PREC_DEFAULT && prec != GGML_PREC_F32) {
        return "an attention precision out of range";
    }
    // every query head and batch entry maps onto a key and a value slice, and every key has a value
    const tensor * v = t->src[2];
    if (k->ne[2] <= 0 || k->ne[3] <= 0 || v->ne[2] <= 0 || v->ne[3] <= 0 || v->ne[0] != q->ne[0] ||
        v->ne[1] < k->ne[1] || q->ne[2] % v->ne[2] != 0 || q->ne[3] % v->ne[3] != 0 ||
        (mask != NULL && mask->ne[0] < k->ne[1])) {
        return "values or a mask that do not fit the keys";
    }
    // F32 queries, keys of a type with a dot product (and a conversion of the queries to its partner
    // type), values that convert to float, all with elements side by side, into result rows of floats
    const ggml_type_traits_t * kt      = ggml_get_type_traits(k->type);
    const bool                 keys    = kt->vec_dot != NULL && (k->type == GGML_TYPE_F32 || k->type == GGML_TYPE_F16 ||
                                                  ggml_get_type_traits(kt->vec_dot_type)->from_float != NULL);
    const bool                 values  = v->type == GGML_TYPE_F32 || v->type == GGML_TYPE_F16 ||
                                         ggml_get_type_traits(v->type)->to_float != NULL;
    if (q->type != GGML_TYPE_F32 || !keys || !values || !have_dense_elements({q, k, v}) || t->nb[0] != sizeof(float) ||
        !has_ascending_strides(t)) {
        return "attention operands of a type or layout the kernel has none for";
    }
    return is(t, GGML_TYPE_F32, q->ne[0], q->ne[2], q->ne[1], q->ne[3]) ? NULL : "a result unlike the queries";
}

// The state-space sequence table: per token a column of n_kv 32-bit entries side by side, the first
// naming the state the token advances, so there is a state whenever there is a token.
bool is_sequence_table(const tensor * sq, int64_t n_kv, int64_t n_tokens) {
    return ggml_is_matrix(sq) && sq->type == GGML_TYPE_I32 && sq->nb[0] == sizeof(int32_t) && sq->ne[0] == n_kv &&
           sq->ne[1] == n_tokens && (n_kv > 0 || n_tokens == 0);
}

const char * check_ssm_conv(const tensor * t) {
    const tensor * s  = t->src[0];
    const tensor * x  = t->src[1];
    const tensor * c  = t->src[2];
    const tensor * sq = t->src[3];
    if (!ggml_is_3d(s) || !ggml_is_matrix(x) || !ggml_is_matrix(c) || !ggml_is_matrix(sq) ||
        sq->type != GGML_TYPE_I32) {
        return "states, inputs or sequences of the wrong rank or type";
    }
    const int64_t d_conv = c->ne[0], d_inner = c->ne[1], n_tokens = x->ne[1], n_kv = s->ne[2];
    if (s->ne[0] != d_conv - 1 || s->ne[1] != d_inner || x->ne[0] != d_inner || !is_sequence_table(sq, n_kv, n_tokens)) {
        return "states, inputs or sequences that do not fit each other";
    }
    // dense state rows, and weight rows (which the new states are laid out like) d_conv floats apart
    if (s->nb[0] != sizeof(float) || x->nb[0] != sizeof(float) || c->nb[0] != sizeof(float) ||
        s->nb[1] != sizeof(float) * (size_t) s->ne[0] ||
        c->nb[1] != sizeof(float) * (size_t) d_conv || c->nb[2] != c->nb[1] * (size_t) d_inner) {
        return "states or weights of a layout the kernel has none for";
    }
    const int64_t n = mul_add(d_inner, n_tokens, mul_add(mul_add(d_conv, d_inner, 0), n_kv, 0));
    return n >= 0 && mul_add(mul_add(d_conv, d_inner, 0), n_kv, 0) >= 0 && is(t, GGML_TYPE_F32, n, 1, 1, 1)
               ? NULL
               : "a result unlike the outputs and states";
}

const char * check_ssm_scan(const tensor * t) {
    const tensor * s  = t->src[0];
    const tensor * x  = t->src[1];
    const tensor * dt = t->src[2];
    const tensor * A  = t->src[3];
    const tensor * B  = t->src[4];
    const tensor * C  = t->src[5];
    const tensor * sq = t->src[6];
    if (!ggml_is_contiguous(s) || !ggml_is_contiguous(x) || !ggml_is_contiguous(dt) || !ggml_is_contiguous(A) ||
        sq->type != GGML_TYPE_I32) {
        return "operands of a layout or type the kernel has none for";
    }
    // every operand but the sequences is read as floats side by side
    for (const tensor * f : {s, x, dt, A, B, C}) {
        if (f->nb[0] != sizeof(float)) {
            return "operands of a layout or type the kernel has none for";
        }
    }
    const int64_t d_state = s->ne[0], d_inner = s->ne[1], n_tokens = x->ne[1];
    if (!ggml_are_same_shape(x, dt) || x->ne[0] != d_inner || A->ne[0] != d_state || A->ne[1] != d_inner ||
        B->ne[0] != d_state || B->ne[1] != n_tokens || C->ne[0] != d_state || C->ne[1] != n_tokens) {
        return "operands that do not fit the state";
    }
    if (!is_sequence_table(sq, s->ne[2], n_tokens)) {
        return "sequences that do not fit the states and tokens";
    }
    const int64_t nx = elements(x), ns = elements(s);
    return nx >= 0 && ns >= 0 && is(t, GGML_TYPE_F32, mul_add(1, nx, ns), 1, 1, 1) ? NULL
                                                                                   : "a result unlike the outputs and states";
}

// The result of an operation whose node is its first source's shape and type (a dup, an in-place form).
const char * like_source(const tensor * t) {
    return is_like(t, t->src[0]) ? NULL : "a result unlike its source";
}

// Single, half or brain-float precision: the element types the converting kernels read as floats.
bool is_float_type(enum ggml_type type) {
    return type == GGML_TYPE_F32 || type == GGML_TYPE_F16 || type == GGML_TYPE_BF16;
}

// Source and result both with dense rows of floats, as the normalisations and the padding walk them.
bool has_dense_float_rows(const tensor * t) {
    return t->src[0]->nb[0] == sizeof(float) && t->nb[0] == sizeof(float);
}

// Block rows the sums dequantise, add to and write back in t's type.
bool converts_blocks(const tensor * a, const tensor * t) {
    return ggml_is_quantized(a->type) && ggml_get_type_traits(a->type)->to_float != NULL &&
           (t->type == GGML_TYPE_F32 || ggml_get_type_traits(t->type)->from_float != NULL);
}

// F32 rows and an F32 second operand, element by element.
const char * check_f32_rows(const tensor * t) {
    const tensor * a = t->src[0];
    return a->type == GGML_TYPE_F32 && t->src[1]->type == GGML_TYPE_F32 && has_dense_elements(a) &&
                   has_dense_elements(t)
               ? NULL
               : "an element-wise operation of types or layout the kernel has none for";
}

// The element-wise sum's kernels by the first addend's type: F32 rows with a broadcast F32 addend,
// half-precision rows with a same-shape addend of their type or F32, and dequantised block rows
// with a same-shape F32 addend.
const char * check_add_kernel(const tensor * t) {
    const tensor * a = t->src[0];
    const tensor * b = t->src[1];
    if (a->type == GGML_TYPE_F32) {
        return check_f32_rows(t);
    }
    if (a->type == GGML_TYPE_F16 || a->type == GGML_TYPE_BF16) {
        const bool types = (b->type == a->type && t->type == a->type) ||
                           (b->type == GGML_TYPE_F32 && (t->type == GGML_TYPE_F32 || t->type == a->type));
        return types && ggml_are_same_shape(a, b) && has_dense_elements(a) && has_dense_elements(b) &&
                       has_dense_elements(t)
                   ? NULL
                   : "a sum of types or layout the kernel has none for";
    }
    if (!converts_blocks(a, t)) {
        return "a sum of a type the kernel has none for";
    }
    return b->type == GGML_TYPE_F32 && ggml_are_same_shape(a, b) && has_dense_elements(a) && has_dense_elements(b) &&
                   has_ascending_strides(t)
               ? NULL
               : "a sum of types or layout the kernel has none for";
}

// Adding one value: to float rows a value of F32 or of their own type, to block rows an F32 one.
const char * check_add1_kernel(const tensor * t) {
    const tensor * a       = t->src[0];
    const tensor * b       = t->src[1];
    const bool     is_half = a->type == GGML_TYPE_F16 || a->type == GGML_TYPE_BF16;
    if (a->type == GGML_TYPE_F32 || is_half) {
        return (b->type == GGML_TYPE_F32 || (is_half && b->type == a->type)) && has_dense_elements(a) &&
                       has_dense_elements(t)
                   ? NULL
                   : "a sum of types or layout the kernel has none for";
    }
    if (!converts_blocks(a, t)) {
        return "a sum of a type the kernel has none for";
    }
    return b->type == GGML_TYPE_F32 && has_dense_elements(a) && has_ascending_strides(t)
               ? NULL
               : "a sum of types or layout the kernel has none for";
}

// A copy between types: the float types convert element by element where a converter exists, and
// any source of them converts into the other types a whole dense row at a time through the target's
// quantiser.
const char * check_copy_kernel(const tensor * t) {
    const tensor *       a  = t->src[0];
    const enum ggml_type to = t->type;
    if (a->type == to) {
        return NULL;
    }
    if (!is_float_type(a->type)) {
        return "a copy from a type the kernel has none for";
    }
    const bool by_element = to == GGML_TYPE_F32 || (a->type == GGML_TYPE_BF16 && to == GGML_TYPE_F16) ||
                            (a->type == GGML_TYPE_F32 && (to == GGML_TYPE_F16 || to == GGML_TYPE_BF16));
    if (by_element) {
        return NULL;
    }
    return ggml_is_contiguous(t) && has_dense_elements(a) && ggml_get_type_traits(to)->from_float != NULL &&
                   a->ne[0] % ggml_blck_size(to) == 0
               ? NULL
               : "a copy into a type or layout the kernel has none for";
}

// The attention gradient's kernel: q and k of D-wide rows, v holding D rows of all M keys, d the
// gradient of the N query rows, every query head over a key head, and three gradients in the result.
const char * check_flash_attn_back(const tensor * t) {
    const tensor * q = t->src[0];
    const tensor * k = t->src[1];
    const tensor * v = t->src[2];
    const tensor * d = t->src[3];
    const int32_t  masked = param_i32(t, 0);
    if (masked != 0 && masked != 1) {
        return "a mask choice out of range";
    }
    for (const tensor * s : {q, k, v, d}) {
        if (s->type != GGML_TYPE_F32) {
            return "attention operands of a type the kernel has none for";
        }
    }
    const int64_t D = q->ne[0], N = q->ne[1], M = k->ne[1];
    if (M < N || k->ne[0] != D || v->ne[0] != M || v->ne[1] != D || d->ne[0] != D || d->ne[1] != N ||
        k->ne[2] <= 0 || q->ne[2] % k->ne[2] != 0 || v->ne[2] != k->ne[2] || d->ne[2] != q->ne[2] ||
        q->ne[3] != k->ne[3] || v->ne[3] != k->ne[3] || d->ne[3] != k->ne[3]) {
        return "attention operands whose shapes do not fit each other";
    }
    if (!has_dense_elements(q) || !has_dense_elements(k) || !has_dense_elements(v) || t->nb[0] != sizeof(float) ||
        !has_ascending_strides(t)) {
        return "attention operands or gradients of a layout the kernel has none for";
    }
    // the three gradients lie one after the other, the first two ending on an aligned float
    const int64_t per = GGML_MEM_ALIGN / sizeof(float);
    const int64_t nq = elements(q), nk = elements(k), nv = elements(v), nt = elements(t);
    const int64_t gq = nq < 0 ? -1 : mul_add(1, nq, per - 1), gk = nk < 0 ? -1 : mul_add(1, nk, per - 1);
    const int64_t need = gq < 0 || gk < 0 || nv < 0 ? -1 : mul_add(1, gq / per * per, mul_add(1, gk / per * per, nv));
    return t->type == GGML_TYPE_F32 && nt >= 0 && need >= 0 && need <= nt
               ? NULL
               : "a result too small for the three gradients";
}

// A per-row epsilon under a square root that a constant row divides by.
const char * like_source_eps(const tensor * t) {
    return param_f32(t, 0) > 0.0f ? like_source(t) : "a non-positive epsilon";
}

// The constructors' rules, one operation at a time; the sources are present (checked before).
const char * check_op(const tensor * t) {
    const tensor * a = t->src[0];
    const tensor * b = t->src[1];
    switch (t->op) {
        case GGML_OP_NONE:
            return NULL;
        case GGML_OP_ADD: {
            if (!ggml_can_repeat(b, a)) {
                return "an addend that does not repeat to the sum";
            }
            // a cast sum takes another type for whole rows of a half-precision or block-type a
            const bool cast = ggml_can_repeat_rows(b, a) &&
                              (ggml_is_quantized(a->type) || a->type == GGML_TYPE_F16 || a->type == GGML_TYPE_BF16);
            if (!is(t, cast ? t->type : a->type, a->ne[0], a->ne[1], a->ne[2], a->ne[3])) {
                return "a result unlike its source";
            }
            return check_add_kernel(t);
        }
        case GGML_OP_MUL:
        case GGML_OP_DIV:
            if (!ggml_can_repeat(b, a)) {
                return "an operand that does not repeat to the result";
            }
            if (const char * why = like_source(t)) {
                return why;
            }
            return check_f32_rows(t);
        case GGML_OP_SUB:
            // the kernel walks the rows by their strides, each row's elements side by side
            if (!ggml_are_same_shape(a, b)) {
                return "operands of different shapes";
            }
            if (const char * why = like_source(t)) {
                return why;
            }
            return check_f32_rows(t);
        case GGML_OP_SILU_BACK:
            if (!ggml_are_same_shape(a, b)) {
                return "operands of different shapes";
            }
            if (!ggml_is_contiguous_1(a) || !ggml_is_contiguous_1(b) || !ggml_is_contiguous_1(t)) {
                return "a gradient of or into rows that are not dense";
            }
            return like_source(t);
        case GGML_OP_SOFT_MAX_BACK:
            if (!ggml_are_same_shape(a, b)) {
                return "operands of different shapes";
            }
            if (!ggml_is_contiguous(a) || !ggml_is_contiguous(b) || !ggml_is_contiguous(t)) {
                return "a soft-max gradient of or into a tensor that is not contiguous";
            }
            return like_source(t);
        case GGML_OP_RMS_NORM_BACK:
            if (!ggml_are_same_shape(a, b)) {
                return "operands of different shapes";
            }
            if (a->nb[0] != sizeof(float) || b->nb[0] != sizeof(float) || t->nb[0] != sizeof(float)) {
                return "a normalisation gradient of or into rows that are not dense";
            }
            return like_source_eps(t);
        case GGML_OP_CROSS_ENTROPY_LOSS:
            if (!ggml_are_same_shape(a, b)) {
                return "operands of different shapes";
            }
            if (!are_contiguous({a, b})) {
                return "a loss of tensors that are not contiguous";
            }
            return is(t, a->type, 1, 1, 1, 1) ? NULL : "a result that is not one value";
        case GGML_OP_CROSS_ENTROPY_LOSS_BACK:
            if (!ggml_are_same_shape(a, b) || !ggml_is_scalar(t->src[2])) {
                return "operands of different shapes";
            }
            if (!are_contiguous({a, b, t->src[2], t})) {
                return "a loss gradient of or into tensors that are not contiguous";
            }
            return like_source(t);
        case GGML_OP_ADD1:
            if (!ggml_is_scalar(b) || !ggml_is_padded_1d(a)) {
                return "an addend that is not one value";
            }
            if (const char * why = like_source(t)) {
                return why;
            }
            return check_add1_kernel(t);
        case GGML_OP_ACC:
            if (a->type != GGML_TYPE_F32 || b->type != GGML_TYPE_F32) {
                return "an accumulation of types or layout the kernel has none for";
            }
            [[fallthrough]];
        case GGML_OP_SET: {
            // both copy a whole into the node first, then write b's rows of floats into the window
            if (!are_contiguous({a, t}) || b->nb[0] != sizeof(float)) {
                return t->op == GGML_OP_ACC ? "an accumulation of types or layout the kernel has none for"
                                            : "a region set into or from tensors the kernel has no layout for";
            }
            const int64_t na = elements(a), nb = elements(b);
            if (na < 0 || nb < 0 || nb > na || !window_fits(t)) {
                return "a region outside its target";
            }
            return like_source(t);
        }
        case GGML_OP_SCALE:
            // the kernel walks source and result as one dense run each
            if (!ggml_is_contiguous(a) || !ggml_is_contiguous(t)) {
                return "a scale of or into a tensor that is not contiguous";
            }
            return like_source(t);
        case GGML_OP_DUP:
        case GGML_OP_SQR:
        case GGML_OP_SQRT:
        case GGML_OP_LOG:
        case GGML_OP_CLAMP:
        case GGML_OP_LEAKY_RELU:
        case GGML_OP_UNARY:
            // the kernels read and write whole dense rows
            if (!ggml_is_contiguous_1(a) || !ggml_is_contiguous_1(t)) {
                return "an activation of or into rows that are not dense";
            }
            return like_source(t);
        case GGML_OP_NORM:
        case GGML_OP_RMS_NORM:
            return has_dense_float_rows(t) ? like_source_eps(t) : "a normalisation of or into rows that are not dense";
        case GGML_OP_GROUP_NORM:
            if (!has_dense_float_rows(t)) {
                return "a normalisation of or into rows that are not dense";
            }
            return param_i32(t, 0) > 0 ? like_source(t) : "a group count out of range";
        case GGML_OP_DIAG_MASK_INF:
        case GGML_OP_DIAG_MASK_ZERO:
            if (param_i32(t, 0) < 0) {
                return "a negative past length";
            }
            // an imported node owns its data, so the kernel first copies the source whole into it
            if (!ggml_is_contiguous(a) || !ggml_is_contiguous(t)) {
                return "a mask of or into a tensor that is not contiguous";
            }
            return like_source(t);
        case GGML_OP_SOFT_MAX:
            if (!ggml_is_contiguous(a)) {
                return "a soft-max of a source that is not contiguous";
            }
            // the mask's rows are read as rows of a's width
            if (b != NULL && ((b->type != GGML_TYPE_F16 && b->type != GGML_TYPE_F32) || !ggml_is_contiguous(b) ||
                              !ggml_is_matrix(b) || b->ne[0] != a->ne[0] || b->ne[1] < a->ne[1])) {
                return "a mask that does not cover the rows";
            }
            if (b == NULL && param_f32(t, 1) > 0.0f) {
                return "a position bias without a mask";
            }
            // result rows are written whole, found by their index times the row stride
            if (!ggml_is_contiguous_1(t)) {
                return "a soft-max into rows that are not dense";
            }
            return like_source(t);
        case GGML_OP_ROPE:
        case GGML_OP_ROPE_BACK:
            return check_rope(t, t->op == GGML_OP_ROPE_BACK);
        case GGML_OP_SUM:
            if (!is_float_type(a->type)) {
                return "a sum of a type the kernel has none for";
            }
            return is(t, a->type, 1, 1, 1, 1) ? NULL : "a result that is not one value";
        case GGML_OP_SUM_ROWS:
            if (!has_dense_float_rows(t)) {
                return "row sums of or into rows that are not dense";
            }
            return is(t, a->type, 1, a->ne[1], a->ne[2], a->ne[3]) ? NULL : "a result unlike the rows";
        case GGML_OP_MEAN:
            return is(t, GGML_TYPE_F32, 1, a->ne[1], a->ne[2], a->ne[3]) ? NULL : "a result unlike the rows";
        case GGML_OP_ARGMAX:
            if (!ggml_is_matrix(a)) {
                return "an arg-max of more than a matrix";
            }
            return is(t, GGML_TYPE_I32, a->ne[1], 1, 1, 1) ? NULL : "a result unlike the rows";
        case GGML_OP_ARGSORT: {
            const int32_t order = param_i32(t, 0);
            if (order != GGML_SORT_ORDER_ASC && order != GGML_SORT_ORDER_DESC) {
                return "a sort order out of range";
            }
            if (t->nb[0] != sizeof(int32_t)) {
                return "a sort into indices that are not side by side";
            }
            return is(t, GGML_TYPE_I32, a->ne[0], a->ne[1], a->ne[2], a->ne[3]) ? NULL : "a result unlike its source";
        }
        case GGML_OP_REPEAT:
            if (t->type != a->type || !ggml_can_repeat(a, t)) {
                return "a result its source does not repeat to";
            }
            // the kernel copies rows of 32- or 16-bit words
            switch (a->type) {
                case GGML_TYPE_F32:
                case GGML_TYPE_I32:
                case GGML_TYPE_F16:
                case GGML_TYPE_BF16:
                case GGML_TYPE_I16:
                    return have_dense_elements({a, t}) ? NULL : "a repeat of or into rows that are not dense";
                default:
                    return "a repeat of a type the kernel has none for";
            }
        case GGML_OP_REPEAT_BACK:
            if (t->type != a->type || !ggml_can_repeat(t, a)) {
                return "a result that does not repeat to its source";
            }
            return has_dense_float_rows(t) ? NULL : "a repeat gradient of or into rows that are not dense";
        case GGML_OP_CONCAT: {
            const int32_t dim = param_i32(t, 0);
            if (dim < 0 || dim >= GGML_MAX_DIMS) {
                return "a joining dimension out of range";
            }
            int64_t ne[GGML_MAX_DIMS];
            for (int d = 0; d < GGML_MAX_DIMS; ++d) {
                if (d != dim && a->ne[d] != b->ne[d]) {
                    return "operands that do not join along their dimension";
                }
                ne[d] = d == dim ? mul_add(1, a->ne[d], b->ne[d]) : a->ne[d];
            }
            if (a->nb[0] != sizeof(float) || b->nb[0] != sizeof(float) || t->nb[0] != sizeof(float)) {
                return "a join of or into rows that are not dense";
            }
            return is(t, a->type, ne[0], ne[1], ne[2], ne[3]) ? NULL : "a result unlike the joined operands";
        }
        case GGML_OP_MUL_MAT:
            if (!ggml_can_mul_mat(a, b) || ggml_is_transposed(a)) {
                return "operands that do not multiply";
            }
            // the kernel reads dense operand rows and writes dense result rows in ascending strides
            if (!have_dense_elements({a, b}) || t->nb[0] != sizeof(float) || !has_ascending_strides(t)) {
                return "a product of or into rows that are not dense";
            }
            if (!is_product_layout(a, b, t)) {
                return "a product of types the kernel has none for";
            }
            return is(t, GGML_TYPE_F32, a->ne[1], b->ne[1], b->ne[2], b->ne[3]) ? NULL : "a result unlike the product";
        case GGML_OP_MUL_MAT_ID:
            return check_mul_mat_id(t);
        case GGML_OP_OUT_PROD:
            if (!ggml_can_out_prod(a, b) || ggml_is_transposed(a)) {
                return "operands that do not multiply";
            }
            // the kernels take no broadcast planes, and read and write rows of elements side by side
            if (a->ne[2] != b->ne[2] || a->ne[3] != b->ne[3] || b->type != GGML_TYPE_F32 || !has_dense_elements(a) ||
                t->nb[0] != sizeof(float)) {
                return "a product of types or layout the kernel has none for";
            }
            return is(t, GGML_TYPE_F32, a->ne[0], b->ne[0], b->ne[2], b->ne[3]) ? NULL : "a result unlike the product";
        case GGML_OP_CPY: {
            // the copy stands for its target (itself, for a cast)
            const int64_t n = elements(a);
            if (n < 0 || elements(b) != n) {
                return "a copy between different element counts";
            }
            return is_like(t, b) ? check_copy_kernel(t) : "a result unlike the copy's target";
        }
        case GGML_OP_CONT: {
            // a contiguous copy may take other extents of as many elements
            const int64_t n = elements(a);
            return n >= 0 && t->type == a->type && elements(t) == n ? NULL : "a result unlike the copy";
        }
        case GGML_OP_PERMUTE: {
            // the axes are a permutation, and the extents are the source's moved by them
            int     seen              = 0;
            int64_t ne[GGML_MAX_DIMS] = {0};
            for (int i = 0; i < GGML_MAX_DIMS; ++i) {
                const int32_t axis = param_i32(t, i);
                if (axis < 0 || axis >= GGML_MAX_DIMS || (seen & (1 << axis)) != 0) {
                    return "permutation axes out of range";
                }
                seen |= 1 << axis;
                ne[axis] = a->ne[i];
            }
            return is(t, a->type, ne[0], ne[1], ne[2], ne[3]) ? NULL : "a result unlike the permuted source";
        }
        case GGML_OP_GET_ROWS:
            if (b->type != GGML_TYPE_I32 || a->ne[2] != b->ne[1] || b->ne[3] != 1) {
                return "row indices that are not 32-bit integers over the table's planes";
            }
            if (!has_dense_elements(a) || t->nb[0] != sizeof(float)) {
                return "rows gathered from or into rows that are not dense";
            }
            return is(t, a->type == GGML_TYPE_I32 ? GGML_TYPE_I32 : GGML_TYPE_F32, a->ne[0], b->ne[0], b->ne[1],
                      b->ne[2])
                       ? NULL
                       : "a result unlike the gathered rows";
        case GGML_OP_GET_ROWS_BACK:
            if (!ggml_is_matrix(a) || !ggml_is_vector(b) || b->type != GGML_TYPE_I32) {
                return "row indices that are not a vector of 32-bit integers";
            }
            if (!has_dense_elements(a) || !are_contiguous({b, t})) {
                return "rows scattered from or into rows that are not dense";
            }
            return is(t, GGML_TYPE_F32, a->ne[0], t->ne[1], 1, 1) ? NULL : "a result unlike the scattered rows";
        case GGML_OP_DIAG:
            if (a->ne[1] != 1) {
                return "a diagonal of more than one row";
            }
            if (!has_dense_float_rows(t)) {
                return "a diagonal of or into rows that are not dense";
            }
            return is(t, a->type, a->ne[0], a->ne[0], a->ne[2], a->ne[3]) ? NULL : "a result unlike the diagonal";
        case GGML_OP_CONV_TRANSPOSE_1D: {
            const int32_t s0 = param_i32(t, 0);
            if (!ggml_is_matrix(b) || a->ne[2] != b->ne[1] || a->ne[3] != 1 || s0 <= 0 || param_i32(t, 1) != 0 ||
                param_i32(t, 2) != 1) {
                return "a kernel or steps that do not fit the input";
            }
            // the result rows are accumulated with their elements side by side
            if (!is_conv_pair(a, b, false) || t->nb[0] != sizeof(float)) {
                return "a convolution of types or layout the kernel has none for";
            }
            return is(t, GGML_TYPE_F32, mul_add(b->ne[0] - 1, s0, a->ne[0]), a->ne[1], b->ne[2], 1)
                       ? NULL
                       : "a result unlike the convolution";
        }
        case GGML_OP_CONV_TRANSPOSE_2D: {
            const int32_t s = param_i32(t, 0);
            if (a->ne[3] != b->ne[2] || s <= 0) {
                return "a kernel or stride that does not fit the input";
            }
            // the result planes are accumulated densely
            if (!is_conv_pair(a, b, true) || t->nb[0] != sizeof(float) || t->nb[1] != sizeof(float) * (size_t) t->ne[0]) {
                return "a convolution of types or layout the kernel has none for";
            }
            return is(t, GGML_TYPE_F32, mul_add(b->ne[0] - 1, s, a->ne[0]), mul_add(b->ne[1] - 1, s, a->ne[1]),
                      a->ne[2], b->ne[3])
                       ? NULL
                       : "a result unlike the convolution";
        }
        case GGML_OP_IM2COL:
            return check_im2col(t);
        case GGML_OP_POOL_1D: {
            const int32_t k0 = param_i32(t, 1), s0 = param_i32(t, 2), p0 = param_i32(t, 3);
            // the kernel pools whole windows side by side and divides by their width
            if (!is_pool_kind(param_i32(t, 0)) || k0 <= 0 || s0 != k0 || p0 != 0) {
                return "pool parameters out of range";
            }
            if (a->nb[0] != sizeof(float)) {
                return "a pool of rows that are not dense";
            }
            return is(t, GGML_TYPE_F32, pool_output_size(a->ne[0], k0, s0, p0), a->ne[1], a->ne[2], a->ne[3])
                       ? NULL
                       : "a result unlike the pool";
        }
        case GGML_OP_POOL_2D: {
            const int32_t k0 = param_i32(t, 1), k1 = param_i32(t, 2), s0 = param_i32(t, 3), s1 = param_i32(t, 4);
            if (!is_pool_kind(param_i32(t, 0)) || k0 <= 0 || k1 <= 0 || s0 <= 0 || s1 <= 0 ||
                mul_add(k0, k1, 0) > INT32_MAX) {
                return "pool parameters out of range";
            }
            // one dense result plane per source plane
            if (a->nb[0] != sizeof(float) || !ggml_is_contiguous(t)) {
                return "a pool of or into planes that are not dense";
            }
            return is(t, GGML_TYPE_F32, pool_output_size(a->ne[0], k0, s0, param_i32(t, 5)),
                      pool_output_size(a->ne[1], k1, s1, param_i32(t, 6)), a->ne[2], a->ne[3])
                       ? NULL
                       : "a result unlike the pool";
        }
        case GGML_OP_UPSCALE:
            for (int d = 0; d < GGML_MAX_DIMS; ++d) {
                if (t->ne[d] < a->ne[d]) {
                    return "a result smaller than the scaled source";
                }
            }
            // every result element is sampled from a source element
            if (elements(a) == 0 && elements(t) != 0) {
                return "a scaled source without elements";
            }
            return t->type == a->type ? NULL : "a result unlike its source";
        case GGML_OP_PAD:
            // the result is written as one dense run
            if (!has_dense_float_rows(t) || !ggml_is_contiguous(t)) {
                return "a padding of or into rows that are not dense";
            }
            // each source row is copied whole into its result row, and the rest of that zeroed
            if (t->ne[0] < a->ne[0]) {
                return "a padded row shorter than its source row";
            }
            return t->type == a->type ? NULL : "a result unlike its source";
        case GGML_OP_ARANGE: {
            const float start = param_f32(t, 0), stop = param_f32(t, 1), step = param_f32(t, 2);
            if (!(stop > start) || !(step > 0.0f)) {
                return "a range out of order";
            }
            const int64_t steps = ggml_arange_steps(start, stop, step);
            if (t->nb[0] != sizeof(float)) {
                return "a range into values that are not side by side";
            }
            return steps >= 0 && is(t, GGML_TYPE_F32, steps, 1, 1, 1) ? NULL : "a result unlike the range";
        }
        case GGML_OP_TIMESTEP_EMBEDDING: {
            // an odd width writes one value past its last pair: a negative one writes before the row
            const int32_t dim = param_i32(t, 0);
            if (dim < 0 || dim == INT32_MAX) {
                return "an embedding width out of range";
            }
            // one result row of values side by side per timestep
            if (a->nb[0] != sizeof(float) || t->nb[0] != sizeof(float)) {
                return "timesteps or embeddings that are not side by side";
            }
            return is(t, GGML_TYPE_F32, dim % 2 != 0 ? dim + 1 : dim, a->ne[0], 1, 1) ? NULL
                                                                                      : "a result unlike the embedding";
        }
        case GGML_OP_FLASH_ATTN_EXT:
            return check_flash_attn_ext(t);
        case GGML_OP_FLASH_ATTN_BACK:
            return check_flash_attn_back(t);
        case GGML_OP_SSM_CONV:
            return check_ssm_conv(t);
        case GGML_OP_SSM_SCAN:
            return check_ssm_scan(t);
        case GGML_OP_WIN_PART:
        case GGML_OP_WIN_UNPART:
            // the windows and the map are written as one dense run
            return ggml_is_contiguous(t) ? check_windows(t) : "windows into a tensor that is not contiguous";
        case GGML_OP_GET_REL_POS: {
            if (!ggml_is_contiguous(t)) {
                return "relative positions into a tensor that is not contiguous";
            }
            // the rows are copied as 16-bit values from the source's first plane
            if ((a->type != GGML_TYPE_F16 && a->type != GGML_TYPE_BF16) || (elements(a) == 0 && elements(t) != 0)) {
                return "relative positions from a source the kernel has no rows of";
            }
            const enum ggml_type type = a->type == GGML_TYPE_BF16 ? GGML_TYPE_BF16 : GGML_TYPE_F16;
            return t->ne[1] == t->ne[2] && mul_add(2, t->ne[2], -1) == a->ne[1] &&
                           is(t, type, a->ne[0], t->ne[1], t->ne[2], 1)
                       ? NULL
                       : "a result unlike the relative positions";
        }
        case GGML_OP_ADD_REL_POS: {
            const tensor * pw = b;
            const tensor * ph = t->src[2];
            if (!ggml_are_same_shape(pw, ph) || !are_contiguous({a, pw, ph, t}) || pw->type != GGML_TYPE_F32 || ph->type != GGML_TYPE_F32 ||
                pw->ne[3] != a->ne[2] || mul_add(pw->ne[0], pw->ne[0], 0) != a->ne[0] ||
                mul_add(pw->ne[1], pw->ne[2], 0) != a->ne[1]) {
                return "relative positions that do not fit the scores";
            }
            return like_source(t);
        }
        default:
            // the views (checked against their sources by the importer); caller functions are refused
            // with the record itself
            return NULL;
    }
}

// Whether t's data is already what the kernels will read: a leaf's (read from the file), or a
// tensor's that no node computes, or a view of either. Computed indices only the kernel can check.
bool has_fixed_data(const tensor * t) {
    while (t->op == GGML_OP_VIEW || t->op == GGML_OP_RESHAPE || t->op == GGML_OP_PERMUTE || t->op == GGML_OP_TRANSPOSE) {
        t = t->src[0];
    }
    return t->op == GGML_OP_NONE && t->data != NULL;
}

int32_t index_at(const tensor * idx, int64_t i0, int64_t i1, int64_t i2) {
    int32_t v = 0;
    memcpy(&v, (const char *) idx->data + i0 * idx->nb[0] + i1 * idx->nb[1] + i2 * idx->nb[2], sizeof(v));
    return v;
}

// Whether every 32-bit index of idx lies in [0, n) (idx has passed check_op: at most three axes).
bool indices_below(const tensor * idx, int64_t n) {
    for (int64_t i2 = 0; i2 < idx->ne[2]; ++i2) {
        for (int64_t i1 = 0; i1 < idx->ne[1]; ++i1) {
            for (int64_t i0 = 0; i0 < idx->ne[0]; ++i0) {
                const int32_t v = index_at(idx, i0, i1, i2);
                if (v < 0 || v >= n) {
                    return false;
                }
            }
        }
    }
    return true;
}

// Each token's first sequence is one of the n_kv states (later entries outside them only end the
// token's copy list); the table has passed is_sequence_table.
bool first_sequences_below(const tensor * sq, int64_t n_kv) {
    for (int64_t t = 0; t < sq->ne[1]; ++t) {
        const int32_t q = index_at(sq, 0, t, 0);
        if (q < 0 || q >= n_kv) {
            return false;
        }
    }
    return true;
}

// Each token's ids name experts of the stack, and no expert more often than there are tokens (the
// kernel lists each expert's rows in that many places).
const char * check_expert_ids(const tensor * ids, int64_t n_as) {
    // sorted rather than counted per expert: the stack's extent is the file's word, the ids are its data
    std::vector<int32_t> chosen;
    chosen.reserve((size_t) (ids->ne[0] * ids->ne[1]));
    for (int64_t t = 0; t < ids->ne[1]; ++t) {
        for (int64_t k = 0; k < ids->ne[0]; ++k) {
            const int32_t e = index_at(ids, k, t, 0);
            if (e < 0 || e >= n_as) {
                return "an expert id outside the experts";
            }
            chosen.push_back(e);
        }
    }
    std::sort(chosen.begin(), chosen.end());
    for (size_t i = 0; i < chosen.size();) {
        const size_t end = (size_t) (std::upper_bound(chosen.begin() + (std::ptrdiff_t) i, chosen.end(), chosen[i]) - chosen.begin());
        if ((int64_t) (end - i) > ids->ne[1]) {
            return "an expert chosen more often than there are tokens";
        }
        i = end;
    }
    return NULL;
}

// The indices the kernels stop at when one is outside its range: checked here when the file holds them.
const char * check_fixed_indices(const tensor * t) {
    const tensor * a = t->src[0];
    const tensor * b = t->src[1];
    switch (t->op) {
        case GGML_OP_GET_ROWS:
            return !has_fixed_data(b) || indices_below(b, a->ne[1]) ? NULL : "a row index outside the table";
        case GGML_OP_GET_ROWS_BACK:
            return !has_fixed_data(b) || indices_below(b, t->ne[1]) ? NULL : "a row index outside the result";
        case GGML_OP_MUL_MAT_ID:
            return has_fixed_data(t->src[2]) ? check_expert_ids(t->src[2], a->ne[2]) : NULL;
        case GGML_OP_SSM_CONV:
        case GGML_OP_SSM_SCAN: {
            const tensor * sq = t->src[t->op == GGML_OP_SSM_CONV ? 3 : 6];
            return !has_fixed_data(sq) || first_sequences_below(sq, a->ne[2]) ? NULL : "a sequence outside the states";
        }
        default:
            return NULL;
    }
}

} // namespace

const char * ggml_graph_import_check_node(const struct ggml_tensor * node) {
    const int n_src = n_required_sources(node->op);
    for (int j = 0; j < n_src; ++j) {
        if (node->src[j] == NULL) {
            return "a source its operation reads is missing";
        }
    }
    if (const char * why = check_op(node)) {
        return why;
    }
    // the dispatcher stops the process at a node of types no kernel of its op takes
    if (!ggml_op_takes_operand_types(node)) {
        return "operands or a result of types the kernels have none for";
    }
    return check_fixed_indices(node);
}
