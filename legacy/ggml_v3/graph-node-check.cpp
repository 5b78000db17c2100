// The rules an imported graph node must keep before a kernel may run it: the sources its operation
// reads, their shapes and types as the constructor asserts them, the node's own type and extents as
// the constructor derives them, and the parameters the kernels index or divide by.
#include "ops/ops-common.h"

#include <cstring>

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

} // namespace

const char * ggml_v3_check_imported_node(const struct ggml_v3_tensor * node) {
    const int n_src = n_required_sources(node->op);
    for (int j = 0; j < n_src; ++j) {
        if (node->src[j] == NULL) {
            return "a source its operation reads is missing";
        }
    }
    return check_op(node);
}
