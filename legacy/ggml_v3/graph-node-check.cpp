// The rules an imported graph node must keep before a kernel may run it: the sources its operation
// reads, their shapes and types as the constructor asserts them, the node's own type and extents as
// the constructor derives them, the parameters the kernels index or divide by, the types and layouts
// the CPU kernels assert, and the indices they check, as the file holds them or as nodes move them.
#include "ops/ops-common.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

namespace {

using tensor = struct ggml_v3_tensor;

int32_t param_i32(const tensor * t, int i) {
    return ggml_v3_get_op_params_i32(t, (uint32_t) i);
}

float param_f32(const tensor * t, int i) {
    return ggml_v3_get_op_params_f32(t, (uint32_t) i);
}

// t's type and extents; a derived extent that overflowed (-1) or is not positive matches nothing,
// since every record's extents are positive.
bool is(const tensor * t, enum ggml_v3_type type, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
    return t->type == type && t->ne[0] == ne0 && t->ne[1] == ne1 && t->ne[2] == ne2 && t->ne[3] == ne3;
}

bool is_like(const tensor * t, const tensor * a) {
    return is(t, a->type, a->ne[0], a->ne[1], a->ne[2], a->ne[3]);
}

// a * b + c, or -1 on overflow.
int64_t mul_add(int64_t a, int64_t b, int64_t c) {
    int64_t r = 0;
    if (__builtin_mul_overflow(a, b, &r) || __builtin_add_overflow(r, c, &r)) {
        return -1;
    }
    return r;
}

// The element count, or -1 on overflow (a leaf's extents are bounded by its strides, not its bytes).
int64_t elements(const tensor * t) {
    int64_t n = 1;
    for (int j = 0; j < GGML_V3_MAX_DIMS; ++j) {
        if (__builtin_mul_overflow(n, t->ne[j], &n)) {
            return -1;
        }
    }
    return n;
}

// Output length of a convolution, as the constructor counts it; -1 when it does not fit.
int64_t conv_output_size(int64_t ins, int64_t ks, int32_t s, int32_t p, int32_t d) {
    const int64_t span   = mul_add(d, ks - 1, 1);
    const int64_t padded = mul_add(2, p, ins);
    if (span < 0 || padded < 0) {
        return -1;
    }
    return (padded - span) / s + 1;
}

// Output length of a pool, in single precision as the constructor counts it.
int64_t pool_output_size(int64_t ins, int32_t k, int32_t s, float p) {
    return (int64_t) ((ins + 2 * p - k) / s + 1);
}

bool is_pool_kind(int32_t op) {
    return op == GGML_V3_OP_POOL_MAX || op == GGML_V3_OP_POOL_AVG;
}

// How many sources an operation reads from the first slot on (a soft-max's mask is optional).
int n_required_sources(enum ggml_v3_op op) {
    switch (op) {
        case GGML_V3_OP_NONE:
            return 0;
        case GGML_V3_OP_ADD:
        case GGML_V3_OP_ADD1:
        case GGML_V3_OP_ACC:
        case GGML_V3_OP_SUB:
        case GGML_V3_OP_MUL:
        case GGML_V3_OP_DIV:
        case GGML_V3_OP_CONCAT:
        case GGML_V3_OP_SILU_BACK:
        case GGML_V3_OP_RMS_NORM_BACK:
        case GGML_V3_OP_MUL_MAT:
        case GGML_V3_OP_OUT_PROD:
        case GGML_V3_OP_SET:
        case GGML_V3_OP_CPY:
        case GGML_V3_OP_GET_ROWS:
        case GGML_V3_OP_GET_ROWS_BACK:
        case GGML_V3_OP_SOFT_MAX_BACK:
        case GGML_V3_OP_ROPE:
        case GGML_V3_OP_ROPE_BACK:
        case GGML_V3_OP_CONV_TRANSPOSE_1D:
        case GGML_V3_OP_IM2COL:
        case GGML_V3_OP_CONV_TRANSPOSE_2D:
        case GGML_V3_OP_CROSS_ENTROPY_LOSS:
            return 2;
        case GGML_V3_OP_MUL_MAT_ID:
        case GGML_V3_OP_FLASH_ATTN:
        case GGML_V3_OP_ADD_REL_POS:
        case GGML_V3_OP_CROSS_ENTROPY_LOSS_BACK:
            return 3;
        case GGML_V3_OP_FLASH_ATTN_BACK:
            return 4;
        case GGML_V3_OP_FLASH_FF:
            return 5;
        default:
            return 1;
    }
}

// The positions of a rotation and the width it turns.
const char * check_rope(const tensor * t, bool back) {
    const tensor * a = t->src[0];
    const tensor * b = t->src[1];
    if (!ggml_v3_is_vector(b) || b->type != GGML_V3_TYPE_I32 || a->ne[2] != b->ne[0]) {
        return "positions that do not fit the rows";
    }
    const int32_t n_dims = param_i32(t, 1);
    const int32_t mode   = param_i32(t, 2);
    if (back && (mode & 4) != 0) {
        return "a reverse rotation of a mode that has none";
    }
    // the turned values lie inside the row: a negative width walks before it
    if (n_dims < 0 || n_dims % 2 != 0 || n_dims > a->ne[0] || ((mode & 4) != 0 && n_dims > a->ne[0] / 2)) {
        return "a rotation width outside the row";
    }
    return is_like(t, a) ? NULL : "a result unlike its source";
}

const char * check_mul_mat_id(const tensor * t) {
    const tensor * ids  = t->src[0];
    const tensor * b    = t->src[1];
    const int32_t  id   = param_i32(t, 0);
    const int32_t  n_as = param_i32(t, 1);
    if (ids->type != GGML_V3_TYPE_I32 || ids->ne[2] != 1 || ids->ne[3] != 1 || ids->ne[1] != b->ne[1] ||
        ids->ne[2] != b->ne[2] || ids->ne[3] != b->ne[3]) {
        return "expert ids that do not fit the input";
    }
    if (n_as <= 0 || n_as > GGML_V3_MAX_SRC - 2 || id < 0 || id >= ids->ne[0]) {
        return "an expert count or id column out of range";
    }
    const tensor * as0 = t->src[2];
    for (int i = 0; i < n_as; ++i) {
        const tensor * a = t->src[i + 2];
        if (a == NULL || !ggml_v3_are_same_shape(as0, a) || !ggml_v3_can_mul_mat(a, b) || ggml_v3_is_transposed(a)) {
            return "experts that do not multiply the input";
        }
    }
    return is(t, GGML_V3_TYPE_F32, as0->ne[1], b->ne[1], 1, 1) ? NULL : "a result unlike the product";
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
    if ((is_2d != 0 && is_2d != 1) || s0 <= 0 || d0 <= 0 || p0 < 0 || (is_2d && (s1 <= 0 || d1 <= 0 || p1 < 0))) {
        return "convolution steps out of range";
    }
    if (is_2d ? a->ne[2] != b->ne[2] : a->ne[1] != b->ne[1]) {
        return "a kernel whose channels are not the input's";
    }
    const int64_t ow = conv_output_size(b->ne[0], a->ne[0], s0, p0, d0);
    if (is_2d) {
        const int64_t oh = conv_output_size(b->ne[1], a->ne[1], s1, p1, d1);
        return is(t, GGML_V3_TYPE_F16, mul_add(mul_add(a->ne[2], a->ne[1], 0), a->ne[0], 0), ow, oh, b->ne[3])
                   ? NULL
                   : "a result unlike the columns";
    }
    return is(t, GGML_V3_TYPE_F16, mul_add(a->ne[1], a->ne[0], 0), ow, b->ne[2], 1) ? NULL
                                                                                      : "a result unlike the columns";
}

const char * check_windows(const tensor * t) {
    const tensor * a = t->src[0];
    if (a->type != GGML_V3_TYPE_F32) {
        return "windows of a type the kernel has none for";
    }
    if (t->op == GGML_V3_OP_WIN_PART) {
        const int32_t w = param_i32(t, 2);
        if (a->ne[3] != 1 || w <= 0) {
            return "a window size out of range";
        }
        const int64_t npx = (a->ne[1] + w - 1) / w;
        const int64_t npy = (a->ne[2] + w - 1) / w;
        if (param_i32(t, 0) != npx || param_i32(t, 1) != npy) {
            return "a window count unlike the map's";
        }
        return is(t, GGML_V3_TYPE_F32, a->ne[0], w, w, npx * npy) ? NULL : "a result unlike the windows";
    }
    // the map is read back from the windows: each is w by w and there is one for every tile of it
    const int32_t w = param_i32(t, 0);
    if (w <= 0 || a->ne[1] != w || a->ne[2] != w) {
        return "a window size unlike the windows'";
    }
    const int64_t npx = (t->ne[1] + w - 1) / w;
    const int64_t npy = (t->ne[2] + w - 1) / w;
    if (t->type != GGML_V3_TYPE_F32 || t->ne[0] != a->ne[0] || t->ne[3] != 1 || a->ne[3] < npx * npy) {
        return "a map larger than its windows";
    }
    return NULL;
}

const char * check_flash(const tensor * t) {
    const tensor * q = t->src[0];
    const tensor * k = t->src[1];
    if (t->op == GGML_V3_OP_FLASH_FF) {
        if (!ggml_v3_can_mul_mat(k, q)) {
            return "weights that do not multiply the input";
        }
        return is(t, GGML_V3_TYPE_F32, q->ne[0], q->ne[1], q->ne[2], q->ne[3]) ? NULL : "a result unlike the input";
    }
    const int32_t masked = param_i32(t, 0);
    if (!ggml_v3_can_mul_mat(k, q) || (masked != 0 && masked != 1)) {
        return "keys that do not multiply the queries";
    }
    if (t->op == GGML_V3_OP_FLASH_ATTN) {
        return is(t, GGML_V3_TYPE_F32, q->ne[0], q->ne[1], q->ne[2], q->ne[3]) ? NULL : "a result unlike the queries";
    }
    const tensor * v = t->src[2];
    const tensor * d = t->src[3];
    if (v->ne[0] != k->ne[1] || v->ne[1] != q->ne[0] || d->ne[0] != q->ne[0] || d->ne[1] != q->ne[1] ||
        k->ne[3] != q->ne[3] || v->ne[2] != k->ne[2] || v->ne[3] != q->ne[3] || d->ne[2] != q->ne[2] ||
        d->ne[3] != q->ne[3]) {
        return "values or gradients unlike the queries and keys";
    }
    // the three gradients one after another, each from a 16-byte boundary
    int64_t n = 0;
    for (const tensor * s : { q, k, v }) {
        const int64_t e = elements(s);
        if (e < 0 || e > (INT64_MAX - n) / 8) {
            return "gradients too large to hold";
        }
        n += (int64_t) GGML_V3_PAD((size_t) e * sizeof(float), GGML_V3_MEM_ALIGN) / (int64_t) sizeof(float);
    }
    return is(t, GGML_V3_TYPE_F32, n, 1, 1, 1) ? NULL : "a result unlike the gradients";
}

// The result of an operation whose node is its first source's shape and type (a dup or a view).
const char * like_source(const tensor * t) {
    return is_like(t, t->src[0]) ? NULL : "a result unlike its source";
}

// The region an accumulation or a set writes: the second source's elements at the parameters' row
// strides and offset, inside the first. The kernels widen those 32-bit parameters to sizes, so a
// negative one wraps their bound check and addresses bytes before the target.
const char * check_region(const tensor * t) {
    const tensor * a = t->src[0];
    const tensor * b = t->src[1];
    const int64_t  na = elements(a), nb = elements(b);
    if (na < 0 || nb < 0 || nb > na) {
        return "a region larger than its target";
    }
    const int64_t strides[GGML_V3_MAX_DIMS] = { (int64_t) ggml_v3_element_size(a), param_i32(t, 0), param_i32(t, 1),
                                                param_i32(t, 2) };
    int64_t       last                      = param_i32(t, 3);
    for (int j = 0; j < GGML_V3_MAX_DIMS && last >= 0; ++j) {
        last = strides[j] < 0 ? -1 : mul_add(b->ne[j] - 1, strides[j], last);
    }
    if (last < 0 || last > (int64_t) ggml_v3_nbytes(a) - strides[0]) {
        return "a region outside its target";
    }
    return like_source(t);
}

// The constructors' rules, one operation at a time; the sources are present (checked before).
const char * check_op(const tensor * t) {
    const tensor * a = t->src[0];
    const tensor * b = t->src[1];
    switch (t->op) {
        case GGML_V3_OP_NONE:
            return NULL;
        case GGML_V3_OP_ADD: {
            if (!ggml_v3_can_repeat(b, a)) {
                return "an addend that does not repeat to the sum";
            }
            // a cast sum takes another type for whole rows of a half-precision or block-type a
            const bool cast =
                ggml_v3_can_repeat_rows(b, a) && (ggml_v3_is_quantized(a->type) || a->type == GGML_V3_TYPE_F16);
            return is(t, cast ? t->type : a->type, a->ne[0], a->ne[1], a->ne[2], a->ne[3]) ? NULL
                                                                                       : "a result unlike its source";
        }
        case GGML_V3_OP_MUL:
        case GGML_V3_OP_DIV:
            return ggml_v3_can_repeat(b, a) ? like_source(t) : "an operand that does not repeat to the result";
        case GGML_V3_OP_SUB:
        case GGML_V3_OP_SILU_BACK:
        case GGML_V3_OP_SOFT_MAX_BACK:
            return ggml_v3_are_same_shape(a, b) ? like_source(t) : "operands of different shapes";
        case GGML_V3_OP_RMS_NORM_BACK:
            if (!ggml_v3_are_same_shape(a, b)) {
                return "operands of different shapes";
            }
            return param_f32(t, 0) > 0.0f ? like_source(t) : "a non-positive epsilon";
        case GGML_V3_OP_CROSS_ENTROPY_LOSS:
            if (!ggml_v3_are_same_shape(a, b)) {
                return "operands of different shapes";
            }
            return is(t, a->type, 1, 1, 1, 1) ? NULL : "a result that is not one value";
        case GGML_V3_OP_CROSS_ENTROPY_LOSS_BACK:
            if (!ggml_v3_are_same_shape(a, b) || !ggml_v3_is_scalar(t->src[2])) {
                return "operands of different shapes";
            }
            return like_source(t);
        case GGML_V3_OP_ADD1:
            return ggml_v3_is_scalar(b) && ggml_v3_is_padded_1d(a) ? like_source(t) : "an addend that is not one value";
        case GGML_V3_OP_ACC:
            if (a->type != GGML_V3_TYPE_F32 || b->type != GGML_V3_TYPE_F32 || !ggml_v3_is_contiguous(a)) {
                return "an accumulation of types or layout the kernel has none for";
            }
            [[fallthrough]];
        case GGML_V3_OP_SET:
            return check_region(t);
        case GGML_V3_OP_SCALE:
            return ggml_v3_is_padded_1d(a) ? like_source(t) : "a scaled source whose outer dimensions are not dense";
        case GGML_V3_OP_DUP:
        case GGML_V3_OP_SQR:
        case GGML_V3_OP_SQRT:
        case GGML_V3_OP_LOG:
        case GGML_V3_OP_CLAMP:
        case GGML_V3_OP_LEAKY_RELU:
        case GGML_V3_OP_UNARY:
            return like_source(t);
        case GGML_V3_OP_NORM:
        case GGML_V3_OP_RMS_NORM:
            return param_f32(t, 0) > 0.0f ? like_source(t) : "a non-positive epsilon";
        case GGML_V3_OP_GROUP_NORM:
            return param_i32(t, 0) > 0 ? like_source(t) : "a group count out of range";
        case GGML_V3_OP_DIAG_MASK_INF:
        case GGML_V3_OP_DIAG_MASK_ZERO:
            return param_i32(t, 0) >= 0 ? like_source(t) : "a negative past length";
        case GGML_V3_OP_SOFT_MAX:
            if (!ggml_v3_is_contiguous(a)) {
                return "a soft-max of a source that is not contiguous";
            }
            // the mask's rows are read as single-precision rows of a's width
            if (b != NULL && (!ggml_v3_is_contiguous(b) || b->ne[2] != 1 || b->ne[3] != 1 ||
                              b->type != GGML_V3_TYPE_F32 || !ggml_v3_can_repeat_rows(b, a))) {
                return "a mask that does not repeat over the rows";
            }
            return like_source(t);
        case GGML_V3_OP_ROPE:
        case GGML_V3_OP_ROPE_BACK:
            return check_rope(t, t->op == GGML_V3_OP_ROPE_BACK);
        case GGML_V3_OP_ALIBI:
            return param_i32(t, 0) >= 0 && param_i32(t, 1) == a->ne[2] ? like_source(t)
                                                                        : "a past length or head count out of range";
        case GGML_V3_OP_SUM:
            return is(t, a->type, 1, 1, 1, 1) ? NULL : "a result that is not one value";
        case GGML_V3_OP_SUM_ROWS:
            return is(t, a->type, 1, a->ne[1], a->ne[2], a->ne[3]) ? NULL : "a result unlike the rows";
        case GGML_V3_OP_MEAN:
            return is(t, GGML_V3_TYPE_F32, 1, a->ne[1], a->ne[2], a->ne[3]) ? NULL : "a result unlike the rows";
        case GGML_V3_OP_ARGMAX:
            if (!ggml_v3_is_matrix(a)) {
                return "an arg-max of more than a matrix";
            }
            return is(t, GGML_V3_TYPE_I32, a->ne[1], 1, 1, 1) ? NULL : "a result unlike the rows";
        case GGML_V3_OP_ARGSORT: {
            const int32_t order = param_i32(t, 0);
            if (order != GGML_V3_SORT_ASC && order != GGML_V3_SORT_DESC) {
                return "a sort order out of range";
            }
            return is(t, GGML_V3_TYPE_I32, a->ne[0], a->ne[1], a->ne[2], a->ne[3]) ? NULL : "a result unlike its source";
        }
        case GGML_V3_OP_REPEAT:
            return t->type == a->type && ggml_v3_can_repeat(a, t) ? NULL : "a result its source does not repeat to";
        case GGML_V3_OP_REPEAT_BACK:
            return t->type == a->type && ggml_v3_can_repeat(t, a) ? NULL : "a result that does not repeat to its source";
        case GGML_V3_OP_CONCAT:
            // the kernel reads both operands as words of a's type
            if (a->ne[0] != b->ne[0] || a->ne[1] != b->ne[1] || a->ne[3] != b->ne[3] || b->type != a->type) {
                return "operands that do not join along the third dimension";
            }
            return is(t, a->type, a->ne[0], a->ne[1], mul_add(1, a->ne[2], b->ne[2]), a->ne[3])
                       ? NULL
                       : "a result unlike the joined operands";
        case GGML_V3_OP_MUL_MAT:
            if (!ggml_v3_can_mul_mat(a, b) || ggml_v3_is_transposed(a)) {
                return "operands that do not multiply";
            }
            return is(t, GGML_V3_TYPE_F32, a->ne[1], b->ne[1], b->ne[2], b->ne[3]) ? NULL : "a result unlike the product";
        case GGML_V3_OP_MUL_MAT_ID:
            return check_mul_mat_id(t);
        case GGML_V3_OP_OUT_PROD:
            if (!ggml_v3_can_out_prod(a, b) || ggml_v3_is_transposed(a)) {
                return "operands that do not multiply";
            }
            return is(t, GGML_V3_TYPE_F32, a->ne[0], b->ne[0], b->ne[2], b->ne[3]) ? NULL : "a result unlike the product";
        case GGML_V3_OP_CPY:
        case GGML_V3_OP_CONT: {
            // a copy stands for its target; a contiguous copy may take other extents of as many elements
            const tensor * like = t->op == GGML_V3_OP_CPY ? b : a;
            const int64_t  n    = elements(a);
            if (n < 0 || (t->op == GGML_V3_OP_CPY && elements(b) != n)) {
                return "a copy between different element counts";
            }
            if (t->type != like->type || elements(t) != n || (t->op == GGML_V3_OP_CPY && !ggml_v3_are_same_shape(t, b))) {
                return "a result unlike the copy";
            }
            return NULL;
        }
        case GGML_V3_OP_PERMUTE: {
            // the axes are a permutation, and the extents are the source's moved by them
            int     seen                 = 0;
            int64_t ne[GGML_V3_MAX_DIMS] = { 0 };
            for (int i = 0; i < GGML_V3_MAX_DIMS; ++i) {
                const int32_t axis = param_i32(t, i);
                if (axis < 0 || axis >= GGML_V3_MAX_DIMS || (seen & (1 << axis)) != 0) {
                    return "permutation axes out of range";
                }
                seen |= 1 << axis;
                ne[axis] = a->ne[i];
            }
            return is(t, a->type, ne[0], ne[1], ne[2], ne[3]) ? NULL : "a result unlike the permuted source";
        }
        case GGML_V3_OP_GET_ROWS:
            // the indices' third dimension picks the table's fourth
            if (b->type != GGML_V3_TYPE_I32 || a->ne[2] != b->ne[1] || b->ne[3] != 1 || b->ne[2] > a->ne[3]) {
                return "row indices that are not 32-bit integers over the table's planes";
            }
            return is(t, a->type == GGML_V3_TYPE_I32 ? GGML_V3_TYPE_I32 : GGML_V3_TYPE_F32, a->ne[0], b->ne[0],
                      b->ne[1], b->ne[2])
                       ? NULL
                       : "a result unlike the gathered rows";
        case GGML_V3_OP_GET_ROWS_BACK:
            if (!ggml_v3_is_matrix(a) || !ggml_v3_is_vector(b) || b->type != GGML_V3_TYPE_I32) {
                return "row indices that are not a vector of 32-bit integers";
            }
            // index i scatters row i of the gradient
            if (b->ne[0] > a->ne[1]) {
                return "more row indices than gradient rows";
            }
            return is(t, GGML_V3_TYPE_F32, a->ne[0], t->ne[1], 1, 1) ? NULL : "a result unlike the scattered rows";
        case GGML_V3_OP_DIAG:
            if (a->ne[1] != 1) {
                return "a diagonal of more than one row";
            }
            return is(t, a->type, a->ne[0], a->ne[0], a->ne[2], a->ne[3]) ? NULL : "a result unlike the diagonal";
        case GGML_V3_OP_CONV_TRANSPOSE_1D: {
            const int32_t s0 = param_i32(t, 0);
            if (!ggml_v3_is_matrix(b) || a->ne[2] != b->ne[1] || a->ne[3] != 1 || s0 <= 0 || param_i32(t, 1) != 0 ||
                param_i32(t, 2) != 1) {
                return "a kernel or steps that do not fit the input";
            }
            return is(t, GGML_V3_TYPE_F32, mul_add(b->ne[0] - 1, s0, a->ne[0]), a->ne[1], b->ne[2], 1)
                       ? NULL
                       : "a result unlike the convolution";
        }
        case GGML_V3_OP_CONV_TRANSPOSE_2D: {
            const int32_t s = param_i32(t, 0);
            if (a->ne[3] != b->ne[2] || s <= 0) {
                return "a kernel or stride that does not fit the input";
            }
            return is(t, GGML_V3_TYPE_F32, mul_add(b->ne[0] - 1, s, a->ne[0]), mul_add(b->ne[1] - 1, s, a->ne[1]),
                      a->ne[2], b->ne[3])
                       ? NULL
                       : "a result unlike the convolution";
        }
        case GGML_V3_OP_IM2COL:
            return check_im2col(t);
        case GGML_V3_OP_POOL_1D: {
            const int32_t k0 = param_i32(t, 1), s0 = param_i32(t, 2), p0 = param_i32(t, 3);
            // the kernel pools whole windows side by side
            if (!is_pool_kind(param_i32(t, 0)) || k0 <= 0 || s0 != k0 || p0 != 0) {
                return "pool parameters out of range";
            }
            return is(t, GGML_V3_TYPE_F32, pool_output_size(a->ne[0], k0, s0, 0.0f), a->ne[1], a->ne[2], a->ne[3])
                       ? NULL
                       : "a result unlike the pool";
        }
        case GGML_V3_OP_POOL_2D: {
            const int32_t k0 = param_i32(t, 1), k1 = param_i32(t, 2), s0 = param_i32(t, 3), s1 = param_i32(t, 4);
            if (!is_pool_kind(param_i32(t, 0)) || k0 <= 0 || k1 <= 0 || s0 <= 0 || s1 <= 0) {
                return "pool parameters out of range";
            }
            return is(t, GGML_V3_TYPE_F32, pool_output_size(a->ne[0], k0, s0, (float) param_i32(t, 5)),
                      pool_output_size(a->ne[1], k1, s1, (float) param_i32(t, 6)), a->ne[2], a->ne[3])
                       ? NULL
                       : "a result unlike the pool";
        }
        case GGML_V3_OP_UPSCALE: {
            const int32_t f = param_i32(t, 0);
            if (f <= 0) {
                return "a scale factor out of range";
            }
            return is(t, a->type, mul_add(a->ne[0], f, 0), mul_add(a->ne[1], f, 0), a->ne[2], a->ne[3])
                       ? NULL
                       : "a result unlike the scaled source";
        }
        case GGML_V3_OP_PAD:
            return t->type == a->type ? NULL : "a result unlike its source";
        case GGML_V3_OP_WIN_PART:
        case GGML_V3_OP_WIN_UNPART:
            return check_windows(t);
        case GGML_V3_OP_GET_REL_POS:
            return t->ne[1] == t->ne[2] && mul_add(2, t->ne[2], -1) == a->ne[1] &&
                           is(t, GGML_V3_TYPE_F16, a->ne[0], t->ne[1], t->ne[2], 1)
                       ? NULL
                       : "a result unlike the relative positions";
        case GGML_V3_OP_ADD_REL_POS: {
            const tensor * pw = b;
            const tensor * ph = t->src[2];
            if (!ggml_v3_are_same_shape(pw, ph) || !ggml_v3_is_contiguous(a) || !ggml_v3_is_contiguous(pw) ||
                !ggml_v3_is_contiguous(ph) || pw->type != GGML_V3_TYPE_F32 || ph->type != GGML_V3_TYPE_F32 ||
                pw->ne[3] != a->ne[2] || mul_add(pw->ne[0], pw->ne[0], 0) != a->ne[0] ||
                mul_add(pw->ne[1], pw->ne[2], 0) != a->ne[1]) {
                return "relative positions that do not fit the scores";
            }
            return like_source(t);
        }
        case GGML_V3_OP_FLASH_ATTN:
        case GGML_V3_OP_FLASH_FF:
        case GGML_V3_OP_FLASH_ATTN_BACK:
            return check_flash(t);
        case GGML_V3_OP_MAP_UNARY:
        case GGML_V3_OP_MAP_BINARY:
        case GGML_V3_OP_MAP_CUSTOM1_F32:
        case GGML_V3_OP_MAP_CUSTOM2_F32:
        case GGML_V3_OP_MAP_CUSTOM3_F32:
        case GGML_V3_OP_MAP_CUSTOM1:
        case GGML_V3_OP_MAP_CUSTOM2:
        case GGML_V3_OP_MAP_CUSTOM3:
            // the parameters hold a function address of the process that wrote the file
            return "a caller's function, which no file can carry";
        default:
            // the views (checked against their sources by the importer)
            return NULL;
    }
}

bool is_f32(const tensor * t) {
    return t->type == GGML_V3_TYPE_F32;
}

// Elements side by side, as a kernel that reads or writes whole rows takes them.
bool has_dense_elements(const tensor * t) {
    return t->nb[0] == ggml_v3_type_size(t->type);
}

bool have_dense_elements(std::initializer_list<const tensor *> ts) {
    for (const tensor * t : ts) {
        if (!has_dense_elements(t)) {
            return false;
        }
    }
    return true;
}

// Of single precision, as a kernel that reads floats whatever the type takes them.
bool are_f32(std::initializer_list<const tensor *> ts) {
    return std::all_of(ts.begin(), ts.end(), is_f32);
}

bool are_contiguous(std::initializer_list<const tensor *> ts) {
    for (const tensor * t : ts) {
        if (!ggml_v3_is_contiguous(t)) {
            return false;
        }
    }
    return true;
}

// Strides that grow outwards: the products place their result rows by them.
bool has_ascending_strides(const tensor * t) {
    return t->nb[0] <= t->nb[1] && t->nb[1] <= t->nb[2] && t->nb[2] <= t->nb[3];
}

// The block types whose rows the arithmetic kernels convert through single precision (Q8_K has none;
// ADD1 takes Q8_1 too, then refuses it for want of a converter).
bool is_block_type(enum ggml_v3_type type, bool with_q8_1) {
    return ggml_v3_is_quantized(type) && type != GGML_V3_TYPE_Q8_K && (with_q8_1 || type != GGML_V3_TYPE_Q8_1);
}

// Whether ADD's kernel has a path for the node's types and layout.
bool add_kernel_takes(const tensor * t) {
    const tensor * a = t->src[0];
    const tensor * b = t->src[1];
    if (is_f32(a)) {
        return is_f32(b) && have_dense_elements({ a, t });
    }
    if (a->type == GGML_V3_TYPE_F16) {
        // single-precision results only from single-precision addends
        const bool types = (b->type == GGML_V3_TYPE_F16 || is_f32(b)) &&
                           (t->type == GGML_V3_TYPE_F16 || (is_f32(t) && is_f32(b)));
        return types && ggml_v3_are_same_shape(a, b) && have_dense_elements({ a, b, t });
    }
    return is_block_type(a->type, false) && is_f32(b) && ggml_v3_are_same_shape(a, b) && have_dense_elements({ a, b }) &&
           has_ascending_strides(t);
}

// Whether ADD1's kernel has a path for the node's types and layout.
bool add1_kernel_takes(const tensor * t) {
    const tensor * a = t->src[0];
    const tensor * b = t->src[1];
    // the addend is read as a half or a single-precision value
    if (is_f32(a) || a->type == GGML_V3_TYPE_F16) {
        return (is_f32(b) || b->type == GGML_V3_TYPE_F16) && have_dense_elements({ a, t });
    }
    return is_block_type(a->type, true) && is_f32(b) && has_dense_elements(a) && has_ascending_strides(t) &&
           ggml_v3_type_traits_table[a->type].to_float != NULL;
}

// The bytes an accumulation reads of its first source: the second source's extents at the first's
// own strides, from the view's offset on.
const char * check_acc_kernel(const tensor * t) {
    const tensor * a    = t->src[0];
    const tensor * b    = t->src[1];
    int64_t        last = param_i32(t, 3);
    for (int j = 0; j < GGML_V3_MAX_DIMS && last >= 0; ++j) {
        last = a->nb[j] > (size_t) INT64_MAX ? -1 : mul_add(b->ne[j] - 1, (int64_t) a->nb[j], last);
    }
    if (last < 0 || (uint64_t) last >= ggml_v3_nbytes(a)) {
        return "a region outside its target";
    }
    return ggml_v3_is_contiguous(t) && has_dense_elements(b) ? NULL
                                                             : "an accumulation of layout the kernel has none for";
}

// A copy between types converts from half or single precision only, element by element into the
// other of the two, or row by row into any type with a converter.
const char * check_copy_kernel(const tensor * t) {
    const tensor * a = t->src[0];
    if (a->type == t->type) {
        return NULL;
    }
    if (a->type != GGML_V3_TYPE_F16 && !is_f32(a)) {
        return "a copy from a type the kernel has none for";
    }
    const bool from_f16 = a->type == GGML_V3_TYPE_F16;
    if (!ggml_v3_is_contiguous(t) || !has_dense_elements(a)) {
        return t->type == (from_f16 ? GGML_V3_TYPE_F32 : GGML_V3_TYPE_F16) ? NULL
                                                                           : "a strided copy into a type the kernel has none for";
    }
    if (from_f16 && is_f32(t)) {
        return NULL;
    }
    return ggml_v3_type_traits_table[t->type].from_float != NULL ? NULL : "a copy into a type the kernel has none for";
}

// What both products ask of their operands and result (the first expert stands for every one).
const char * check_product_kernel(const tensor * t, const tensor * a, const tensor * b) {
    const ggml_v3_type_traits_t & traits = ggml_v3_type_traits_table[a->type];
    if (traits.vec_dot == NULL || (b->type != traits.vec_dot_type && !is_f32(b))) {
        return "a product of types the kernel has none for";
    }
    return have_dense_elements({ a, b, t }) && has_ascending_strides(t) ? NULL
                                                                       : "a product of or into rows that are not dense";
}

const char * check_mul_mat_id_kernel(const tensor * t) {
    const tensor * as0  = t->src[2];
    const int32_t  n_as = param_i32(t, 1);
    for (int i = 1; i < n_as; ++i) {
        if (t->src[i + 2]->type != as0->type) {
            return "experts of different types";
        }
        // each expert's rows are read as dense as the first one's
        if (!has_dense_elements(t->src[i + 2])) {
            return "an expert of rows that are not dense";
        }
    }
    return check_product_kernel(t, as0, t->src[1]);
}

const char * check_out_prod_kernel(const tensor * t) {
    const tensor * a = t->src[0];
    const tensor * b = t->src[1];
    // the second operand is read as floats
    if ((!is_f32(a) && !is_block_type(a->type, false)) || !is_f32(b)) {
        return "a product of a type the kernel has none for";
    }
    // the kernel broadcasts no planes
    if (a->ne[2] != b->ne[2] || a->ne[3] != b->ne[3]) {
        return "operands of different planes";
    }
    return have_dense_elements({ a, t }) ? NULL : "a product of or into rows that are not dense";
}

const char * check_flash_kernel(const tensor * t) {
    const tensor * q = t->src[0];
    const tensor * k = t->src[1];
    const tensor * v = t->src[2];
    if (!has_dense_elements(t) || !has_ascending_strides(t)) {
        return "attention into rows that are not dense";
    }
    if (t->op == GGML_V3_OP_FLASH_FF) {
        const tensor * b1 = v;
        const tensor * c0 = t->src[3];
        const tensor * c1 = t->src[4];
        const int64_t  m  = k->ne[1];
        // the input and weights are read as halves, the biases as floats
        const bool types = q->type == GGML_V3_TYPE_F16 && k->type == GGML_V3_TYPE_F16 &&
                           c0->type == GGML_V3_TYPE_F16 && are_f32({ b1, c1 });
        if (!types || !have_dense_elements({ q, k, b1, c0, c1 })) {
            return "weights of types or layout the kernel has none for";
        }
        return b1->ne[0] == m && b1->ne[1] == 1 && c0->ne[0] == m && c0->ne[1] == q->ne[0] && c1->ne[0] == q->ne[0] &&
                       c1->ne[1] == 1
                   ? NULL
                   : "weights and biases that do not fit each other";
    }
    // the backward pass reads the incoming gradient as floats too
    if (t->op == GGML_V3_OP_FLASH_ATTN_BACK ? !are_f32({ q, t->src[3] }) : !is_f32(q) && q->type != GGML_V3_TYPE_F16) {
        return "queries of a type the kernel has none for";
    }
    // as many keys as queries at least (the keys before them are the past), each value row a query's
    // width; keys and values are read as the queries' type, and the work buffer is planned for floats
    const size_t elem = ggml_v3_type_size(q->type);
    if (k->ne[1] < q->ne[1] || v->ne[1] != q->ne[0] || k->type != q->type || v->type != q->type ||
        q->nb[0] != elem || k->nb[0] != elem || v->nb[0] != elem) {
        return "keys or values that do not fit the queries";
    }
    return NULL;
}

bool is_view_op(enum ggml_v3_op op) {
    return op == GGML_V3_OP_VIEW || op == GGML_V3_OP_RESHAPE || op == GGML_V3_OP_PERMUTE ||
           op == GGML_V3_OP_TRANSPOSE;
}

// The tensor whose data t reads: t itself, or the source at the end of its views.
const tensor * viewed(const tensor * t) {
    while (is_view_op(t->op)) {
        t = t->src[0];
    }
    return t;
}

// Whether t's data is already what the kernels will read: a leaf's (read from the file), or a
// tensor's that no node computes, or a view of either.
bool has_fixed_data(const tensor * t) {
    return viewed(t)->op == GGML_V3_OP_NONE;
}

// Whether the ne0 x ne1 x ne2 x ne3 32-bit indices of idx from column first on all lie in [0, n).
bool indices_below(const tensor * idx, int64_t first, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3,
                   int64_t n) {
    for (int64_t i3 = 0; i3 < ne3; ++i3) {
        for (int64_t i2 = 0; i2 < ne2; ++i2) {
            for (int64_t i1 = 0; i1 < ne1; ++i1) {
                for (int64_t i0 = first; i0 < first + ne0; ++i0) {
                    int32_t      v    = 0;
                    const size_t offs =
                        i0 * idx->nb[0] + i1 * idx->nb[1] + i2 * idx->nb[2] + i3 * idx->nb[3];
                    memcpy(&v, (const char *) idx->data + offs, sizeof(v));
                    if (v < 0 || v >= n) {
                        return false;
                    }
                }
            }
        }
    }
    return true;
}

// Whether every 32-bit value of t, as the file holds it, lies in [0, n).
bool all_below(const tensor * t, int64_t n) {
    return indices_below(t, 0, t->ne[0], t->ne[1], t->ne[2], t->ne[3], n);
}

// Whether every value a node computes into t lies in [0, n), judged from the file: copies of one
// type, repetition, concatenation and rows gathered from a table of integers only move the values
// of their sources (a file's own or computed in turn), and sorting and arg-max give positions
// within their rows. No other node's values are trusted. The walk is bounded, since a graph can
// reach one node along many paths.
bool computed_values_below(const tensor * t, int64_t n) {
    const int      max_work = 64;
    const tensor * work[max_work] = { t };
    int            n_work = 1;
    for (int steps = 0; n_work > 0; ++steps) {
        const tensor * x = work[--n_work];
        const tensor * v = viewed(x);
        if (steps == 256 || n_work + 2 > max_work) {
            return false;
        }
        switch (v->op) {
            case GGML_V3_OP_NONE:
                // x reads the file's values (through its views)
                if (!all_below(x, n)) {
                    return false;
                }
                break;
            case GGML_V3_OP_DUP:
            case GGML_V3_OP_CONT:
            case GGML_V3_OP_CPY:
                if (v->src[0]->type != v->type) {
                    return false;
                }
                work[n_work++] = v->src[0];
                break;
            case GGML_V3_OP_REPEAT:
            case GGML_V3_OP_GET_ROWS:
                work[n_work++] = v->src[0];
                break;
            case GGML_V3_OP_CONCAT:
                work[n_work++] = v->src[0];
                work[n_work++] = v->src[1];
                break;
            case GGML_V3_OP_ARGSORT:
                if (v->src[0]->ne[0] > n) {
                    return false;
                }
                break;
            case GGML_V3_OP_ARGMAX:
                // a row of no elements gives position 0
                if (std::max<int64_t>(v->src[0]->ne[0], 1) > n) {
                    return false;
                }
                break;
            default:
                return false;
        }
    }
    return true;
}

// The indices the kernels stop at when one is outside its range: checked here, exactly when the
// file holds them, and from the nodes that compute them otherwise.
const char * check_fixed_indices(const tensor * t) {
    const tensor * a = t->src[0];
    const tensor * b = t->src[1];
    switch (t->op) {
        case GGML_V3_OP_GET_ROWS:
            if (has_fixed_data(b)) {
                return indices_below(b, 0, b->ne[0], b->ne[1], b->ne[2], 1, a->ne[1])
                           ? NULL
                           : "a row index outside the table";
            }
            return computed_values_below(b, a->ne[1])
                       ? NULL
                       : "row indices computed to lie outside the table";
        case GGML_V3_OP_GET_ROWS_BACK:
            if (has_fixed_data(b)) {
                return indices_below(b, 0, b->ne[0], 1, 1, 1, t->ne[1])
                           ? NULL
                           : "a row index outside the result";
            }
            return computed_values_below(b, t->ne[1])
                       ? NULL
                       : "row indices computed to lie outside the result";
        case GGML_V3_OP_MUL_MAT_ID:
            // each row's expert is the id column of its ids row
            if (has_fixed_data(a)) {
                return indices_below(a, param_i32(t, 0), 1, a->ne[1], 1, 1, param_i32(t, 1))
                           ? NULL
                           : "an expert id outside the experts";
            }
            return computed_values_below(a, param_i32(t, 1))
                       ? NULL
                       : "expert ids computed to lie outside the experts";
        default:
            return NULL;
    }
}

// What the CPU kernels assert beyond the constructors' rules: the types they have a path for and the
// layouts they walk. The node has passed check_op.
const char * check_kernel(const tensor * t) {
    const tensor * a = t->src[0];
    const tensor * b = t->src[1];
    switch (t->op) {
        case GGML_V3_OP_ADD:
            return add_kernel_takes(t) ? NULL : "a sum of types or layout the kernel has none for";
        case GGML_V3_OP_ADD1:
            return add1_kernel_takes(t) ? NULL : "a sum of types or layout the kernel has none for";
        case GGML_V3_OP_ACC:
            return check_acc_kernel(t);
        case GGML_V3_OP_SET:
            return are_f32({ a, b }) && are_contiguous({ a, t }) && has_dense_elements(b)
                       ? NULL
                       : "a set of types or layout the kernel has none for";
        case GGML_V3_OP_MUL:
        case GGML_V3_OP_SUB:
        case GGML_V3_OP_DIV:
            // the second operand is read as floats whatever its type
            if (!is_f32(b)) {
                return "an operand of a type the kernel has none for";
            }
            [[fallthrough]];
        case GGML_V3_OP_LOG:
        case GGML_V3_OP_CLAMP:
        case GGML_V3_OP_REPEAT_BACK:
        case GGML_V3_OP_DIAG:
        case GGML_V3_OP_PAD:
        case GGML_V3_OP_SUM_ROWS:
            return is_f32(a) && have_dense_elements({ a, t }) ? NULL : "an operand of types or layout the kernel has none for";
        case GGML_V3_OP_SQR:
        case GGML_V3_OP_SQRT:
        case GGML_V3_OP_LEAKY_RELU:
        case GGML_V3_OP_MEAN:
        case GGML_V3_OP_ARGMAX:
        case GGML_V3_OP_SOFT_MAX:
        case GGML_V3_OP_POOL_1D:
        case GGML_V3_OP_POOL_2D:
            return is_f32(a) ? NULL : "an operand of a type the kernel has none for";
        case GGML_V3_OP_RMS_NORM_BACK:
            // the incoming gradient is read as floats at its own element stride
            if (!is_f32(b)) {
                return "an operand of a type the kernel has none for";
            }
            [[fallthrough]];
        case GGML_V3_OP_NORM:
        case GGML_V3_OP_RMS_NORM:
        case GGML_V3_OP_GROUP_NORM:
        case GGML_V3_OP_UPSCALE:
            return is_f32(a) && has_dense_elements(a) ? NULL : "an operand of types or layout the kernel has none for";
        case GGML_V3_OP_ARGSORT:
            return is_f32(a) && has_dense_elements(t) ? NULL : "an operand of types or layout the kernel has none for";
        case GGML_V3_OP_UNARY: {
            // the table functions walk rows that may lie apart in otherwise dense planes
            const int32_t op    = param_i32(t, 0);
            const bool    table = op == GGML_V3_UNARY_OP_GELU || op == GGML_V3_UNARY_OP_GELU_QUICK ||
                               op == GGML_V3_UNARY_OP_SILU;
            return is_f32(a) && (!table || (ggml_v3_is_padded_1d(a) && ggml_v3_is_padded_1d(t)))
                       ? NULL
                       : "an activation of types or layout the kernel has none for";
        }
        case GGML_V3_OP_SILU_BACK:
            return are_f32({ a, b }) && ggml_v3_is_padded_1d(a) && ggml_v3_is_padded_1d(b) && ggml_v3_is_padded_1d(t)
                       ? NULL
                       : "a gradient of types or layout the kernel has none for";
        case GGML_V3_OP_SCALE:
        case GGML_V3_OP_DIAG_MASK_INF:
        case GGML_V3_OP_DIAG_MASK_ZERO:
            // an imported node owns its data, so the masks first copy the source whole into it
            return is_f32(a) && are_contiguous({ a, t }) ? NULL : "an operand of types or layout the kernel has none for";
        case GGML_V3_OP_SOFT_MAX_BACK:
        case GGML_V3_OP_CROSS_ENTROPY_LOSS:
        case GGML_V3_OP_CROSS_ENTROPY_LOSS_BACK: {
            // every operand is read as floats
            const bool dense = t->op == GGML_V3_OP_SOFT_MAX_BACK ? are_contiguous({ a, b, t })
                               : t->op == GGML_V3_OP_CROSS_ENTROPY_LOSS ? are_contiguous({ a, b })
                                                                         : are_contiguous({ a, b, t->src[2], t });
            const bool f32 = t->op == GGML_V3_OP_CROSS_ENTROPY_LOSS_BACK ? are_f32({ a, b, t->src[2] }) : are_f32({ a, b });
            return f32 && dense ? NULL : "an operand of types or layout the kernel has none for";
        }
        case GGML_V3_OP_DUP:
        case GGML_V3_OP_CPY:
        case GGML_V3_OP_CONT:
            return check_copy_kernel(t);
        case GGML_V3_OP_ROPE:
        case GGML_V3_OP_ROPE_BACK:
            if (is_f32(a)) {
                return has_dense_elements(a) ? NULL : "a rotation of rows that are not dense";
            }
            return a->type == GGML_V3_TYPE_F16 && has_dense_elements(t) ? NULL
                                                                         : "a rotation of types or layout the kernel has none for";
        case GGML_V3_OP_ALIBI:
            // the source is read at the result's offsets: they must not reach past its bytes
            return (is_f32(a) || a->type == GGML_V3_TYPE_F16) && has_dense_elements(a) &&
                           ggml_v3_nbytes(t) <= ggml_v3_nbytes(a)
                       ? NULL
                       : "a bias of types or layout the kernel has none for";
        case GGML_V3_OP_SUM:
            return is_f32(a) || a->type == GGML_V3_TYPE_F16 ? NULL : "a sum of a type the kernel has none for";
        case GGML_V3_OP_REPEAT:
            // repeated as 32-bit or 16-bit words
            return (is_f32(a) || a->type == GGML_V3_TYPE_I32 || a->type == GGML_V3_TYPE_F16 ||
                    a->type == GGML_V3_TYPE_I16) &&
                           have_dense_elements({ a, t })
                       ? NULL
                       : "a repeat of types or layout the kernel has none for";
        case GGML_V3_OP_CONCAT:
            return (is_f32(a) || a->type == GGML_V3_TYPE_I32) && have_dense_elements({ a, b, t })
                       ? NULL
                       : "a join of types or layout the kernel has none for";
        case GGML_V3_OP_MUL_MAT:
            return check_product_kernel(t, a, b);
        case GGML_V3_OP_MUL_MAT_ID:
            return check_mul_mat_id_kernel(t);
        case GGML_V3_OP_OUT_PROD:
            return check_out_prod_kernel(t);
        case GGML_V3_OP_GET_ROWS: {
            const bool words = is_f32(a) || a->type == GGML_V3_TYPE_I32 || a->type == GGML_V3_TYPE_F16;
            return words || (ggml_v3_is_quantized(a->type) && ggml_v3_type_traits_table[a->type].to_float != NULL)
                       ? NULL
                       : "rows of a type the kernel has none for";
        }
        case GGML_V3_OP_GET_ROWS_BACK:
            return (is_f32(a) || a->type == GGML_V3_TYPE_F16) && has_dense_elements(a) && ggml_v3_is_contiguous(t)
                       ? NULL
                       : "rows of types or layout the kernel has none for";
        case GGML_V3_OP_CONV_TRANSPOSE_1D:
        case GGML_V3_OP_CONV_TRANSPOSE_2D:
        case GGML_V3_OP_IM2COL: {
            const bool f32_kernel = t->op == GGML_V3_OP_CONV_TRANSPOSE_1D && is_f32(a);
            return (a->type == GGML_V3_TYPE_F16 || f32_kernel) && is_f32(b) && have_dense_elements({ a, b })
                       ? NULL
                       : "a convolution of types or layout the kernel has none for";
        }
        case GGML_V3_OP_GET_REL_POS:
            return a->type == GGML_V3_TYPE_F16 ? NULL : "positions of a type the kernel has none for";
        case GGML_V3_OP_ADD_REL_POS:
            // the scores are copied into the node as the node's bytes, then added to as one dense run
            return is_f32(a) && ggml_v3_is_contiguous(t) ? NULL : "scores of types or layout the kernel has none for";
        case GGML_V3_OP_FLASH_ATTN:
        case GGML_V3_OP_FLASH_FF:
        case GGML_V3_OP_FLASH_ATTN_BACK:
            return check_flash_kernel(t);
        default:
            return NULL;
    }
}

} // namespace

const char * ggml_v3_check_imported_node(const struct ggml_v3_tensor * node) {
    const int n_src = n_required_sources(node->op);
    for (int j = 0; j < n_src; ++j) {
        if (node->src[j] == NULL) {
            return "a source its operation reads is missing";
        }
    }
    if (const char * why = check_op(node)) {
        return why;
    }
    if (const char * why = check_kernel(node)) {
        return why;
    }
    return check_fixed_indices(node);
}
