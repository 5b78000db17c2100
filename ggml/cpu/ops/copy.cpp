// DUP, CPY and CONT: src0's elements written into dst in src0's row-major order, converting the
// type on the way. Equal types copy bytes (any type, blocks as units); F16, BF16 and F32 sources
// convert, whole rows through the destination's from_float where the destination is contiguous
// and the source rows dense. There is no dequantising copy. Rows are split among threads in
// blocks per plane; F16/BF16 sources that go through from_float widen into a per-thread float row
// of the work buffer. Rows whose units lie side by side across rows (a transposed view) go eight
// rows at a time, float into half or bfloat16 and four-byte units as they are through tiles of
// rows x units once there are eight units or more.
#include "ggml-cpu-impl.h"
#include "ggml-impl.h"
#include "simd.h"

#include <algorithm>
#include <cstring>

namespace {

struct shape4 {
    int64_t ne[4];
};

// Destination position of consecutive units in dst's own extents, advanced with carries.
struct unit_counter {
    int64_t i[4];
    int64_t n[4]; // units per dimension (dimension 0 counted in units, not elements)

    void seek(int64_t linear) {
        i[0] = linear % n[0];
        linear /= n[0];
        i[1] = linear % n[1];
        linear /= n[1];
        i[2] = linear % n[2];
        i[3] = (linear / n[2]) % n[3];
    }
    void next() {
        if (++i[0] < n[0]) return;
        i[0] = 0;
        if (++i[1] < n[1]) return;
        i[1] = 0;
        if (++i[2] < n[2]) return;
        i[2] = 0;
        if (++i[3] < n[3]) return;
        i[3] = 0;
    }
    size_t offset(const ggml_tensor * t) const {
        return i[0] * t->nb[0] + i[1] * t->nb[1] + i[2] * t->nb[2] + i[3] * t->nb[3];
    }
};

const char * src_row(const ggml_tensor * t, int64_t i1, int64_t i2, int64_t i3) {
    return (const char *) t->data + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
}

// Calls f(i01, i02, i03, dense row number) for the thread's rows of every plane.
template <class F>
void for_thread_rows(const ggml_compute_params * params, const ggml_tensor * src0, F f) {
    const int64_t ne01 = src0->ne[1];
    const ggml_row_range rows = ggml_block_rows(params, ne01);
    for (int64_t i03 = 0; i03 < src0->ne[3]; ++i03) {
        for (int64_t i02 = 0; i02 < src0->ne[2]; ++i02) {
            for (int64_t i01 = rows.r0; i01 < rows.r1; ++i01) {
                f(i01, i02, i03, (i03 * src0->ne[2] + i02) * ne01 + i01);
            }
        }
    }
}

constexpr int64_t kColumnRows = 8;
// A tile of rows x units gathered in L1 before it is written out. A cache's rows lie a power of two
// bytes apart, so all of a unit's destination rows fall in one L1 set (as all of a row's source
// units do in a transposed view): misses to one set wait for each other, those to different sets
// overlap. 64 rows of four-byte sources read 256 consecutive bytes per unit (four sets), 256 bytes
// of units are written per destination row (four sets), and every line is used whole in L1.
constexpr int64_t kTileRows = 64;
constexpr int64_t kTileRowBytes = 256;

// No block conversion: rows go eight at a time through conv8, unit after unit.
struct no_block {
    static constexpr bool is_enabled = false;
    void operator()(const char *, size_t, char *, size_t) const {}
};

// The thread's rows in whole groups of kColumnRows (only the tensor's last group may be short), so
// no thread is left rows that go one by one.
ggml_row_range column_rows(const ggml_compute_params * params, int64_t nr) {
    const int64_t ng = (nr + kColumnRows - 1) / kColumnRows;
    const int64_t r0 = ng * params->ith / params->nth * kColumnRows;
    const int64_t r1 = ng * (params->ith + 1) / params->nth * kColumnRows;
    return {r0 < nr ? r0 : nr, r1 < nr ? r1 : nr};
}

// Same shape, source rows one unit apart (a transposed view: each unit's values of consecutive
// rows side by side) and destination rows of dense units at their own strides: a token's values,
// or a few tokens', into a transposed cache. Eight rows go at once: their values at one unit are
// read and converted together by `conv8` (every element as `conv` gives it), then stored row by
// row, unit after unit, so the eight destination lines stay in L1 across the units of a few
// tokens. With eight units or more and a `block` (eight units of eight rows into eight rows of
// eight units, each element as `conv` gives it), rows go kTileRows at a time through a tile
// instead. The thread's remaining rows go one by one. B: destination unit bytes.
template <size_t B, class Conv8, class Conv, class Block = no_block>
void copy_columns(const ggml_compute_params * params, const ggml_tensor * src0, ggml_tensor * dst,
                  int64_t units_per_row, Conv8 conv8, Conv conv, Block block = Block()) {
    const ggml_row_range rows = column_rows(params, src0->ne[1]);
    const size_t xs = src0->nb[0], rs = src0->nb[1];
    for (int64_t i03 = 0; i03 < src0->ne[3]; ++i03) {
        for (int64_t i02 = 0; i02 < src0->ne[2]; ++i02) {
            int64_t i01 = rows.r0;
            if constexpr (Block::is_enabled) {
                constexpr int64_t kTileUnits = kTileRowBytes / B;
                constexpr size_t ts = kTileRowBytes;
                alignas(64) char tile[kTileRows * ts];
                while (units_per_row >= kColumnRows && i01 + kColumnRows <= rows.r1) {
                    const int64_t nr = std::min(kTileRows, (rows.r1 - i01) / kColumnRows * kColumnRows);
                    const char * x = src_row(src0, i01, i02, i03);
                    char * y = (char *) dst->data + i01 * dst->nb[1] + i02 * dst->nb[2] + i03 * dst->nb[3];
                    for (int64_t u0 = 0; u0 < units_per_row; u0 += kTileUnits) {
                        const int64_t nu = std::min(kTileUnits, units_per_row - u0);
                        const int64_t nu8 = nu / kColumnRows * kColumnRows;
                        for (int64_t u = 0; u < nu8; u += kColumnRows) {
                            for (int64_t r = 0; r < nr; r += kColumnRows) {
                                block(x + (u0 + u) * xs + r * rs, xs, tile + r * ts + u * B, ts);
                            }
                        }
                        for (int64_t u = nu8; u < nu; ++u) {
                            for (int64_t r = 0; r < nr; ++r) {
                                conv(x + (u0 + u) * xs + r * rs, tile + r * ts + u * B);
                            }
                        }
                        for (int64_t r = 0; r < nr; ++r) {
                            memcpy(y + r * dst->nb[1] + u0 * B, tile + r * ts, nu * B);
                        }
                    }
                    i01 += nr;
                }
            }
            for (; i01 + kColumnRows <= rows.r1; i01 += kColumnRows) {
                const char * x = src_row(src0, i01, i02, i03);
                char * y = (char *) dst->data + i01 * dst->nb[1] + i02 * dst->nb[2] + i03 * dst->nb[3];
                for (int64_t u = 0; u < units_per_row; ++u) {
                    alignas(32) char lanes[kColumnRows * B];
                    conv8(x + u * xs, lanes);
                    for (int64_t r = 0; r < kColumnRows; ++r) {
                        memcpy(y + r * dst->nb[1] + u * B, lanes + r * B, B);
                    }
                }
            }
            for (; i01 < rows.r1; ++i01) {
                const char * x = src_row(src0, i01, i02, i03);
                char * y = (char *) dst->data + i01 * dst->nb[1] + i02 * dst->nb[2] + i03 * dst->nb[3];
                for (int64_t u = 0; u < units_per_row; ++u) {
                    conv(x + u * xs, y + u * B);
                }
            }
        }
    }
}

// Unit by unit: source unit i00 of each thread row at i00*nb00, converted by `conv` into its
// destination (`conv8`: eight adjacent source units at once into eight packed destination units,
// each as `conv` gives it). A transposed source of two- or four-byte units into src0's shape goes
// by copy_columns, a dense destination among them (a permuted product made contiguous); otherwise a
// dense destination is addressed by linear unit index, one of src0's shape by the row's own indices,
// any other by counters. DB: the destination unit bytes when the caller's types fix them (only that
// width of copy_columns is made), 0 when they are known at run time.
template <size_t DB, class Conv8, class Conv, class Block = no_block>
void copy_units(const ggml_compute_params * params, const ggml_tensor * src0, ggml_tensor * dst,
                int64_t units_per_src_row, int64_t units_per_dst_row, size_t src_unit_bytes, size_t dst_unit_bytes,
                Conv8 conv8, Conv conv, Block block = Block()) {
    const bool is_dense_dst = ggml_is_contiguous(dst);
    const bool is_same_shape = ggml_are_same_shape(src0, dst);
    // A dense destination over its own source keeps the walk below: its order decides what is read.
    const bool is_tiled_dst = !is_dense_dst || !ggml_tensors_overlap(src0, dst);
    if (is_same_shape && is_tiled_dst && src0->nb[1] == src_unit_bytes && dst->nb[0] == dst_unit_bytes) {
        if constexpr (DB == 0 || DB == 2) {
            if (dst_unit_bytes == 2) {
                copy_columns<2>(params, src0, dst, units_per_src_row, conv8, conv, block);
                return;
            }
        }
        if constexpr (DB == 0 || DB == 4) {
            if (dst_unit_bytes == 4) {
                copy_columns<4>(params, src0, dst, units_per_src_row, conv8, conv, block);
                return;
            }
        }
    }
    unit_counter c = {{0, 0, 0, 0}, {units_per_dst_row, dst->ne[1], dst->ne[2], dst->ne[3]}};
    for_thread_rows(params, src0, [&](int64_t i01, int64_t i02, int64_t i03, int64_t row) {
        const char * x = src_row(src0, i01, i02, i03);
        const int64_t first = row * units_per_src_row;
        if (is_dense_dst || is_same_shape) {
            char * y = is_dense_dst ? (char *) dst->data + first * dst_unit_bytes
                                    : (char *) dst->data + i01 * dst->nb[1] + i02 * dst->nb[2] + i03 * dst->nb[3];
            const size_t step = is_dense_dst ? dst_unit_bytes : dst->nb[0];
            for (int64_t u = 0; u < units_per_src_row; ++u) {
                conv(x + u * src0->nb[0], y + u * step);
            }
            return;
        }
        c.seek(first);
        for (int64_t u = 0; u < units_per_src_row; ++u) {
            conv(x + u * src0->nb[0], (char *) dst->data + c.offset(dst));
            c.next();
        }
    });
}

#if defined(__AVX2__) && defined(__F16C__)
// Eight units of eight floats or other four-byte values (unit k's at x + k*xs, its eight rows side
// by side) into eight rows of eight values (row j at y + j*ys): a register transpose, then
// `Store`'s conversion.
template <void (*Store)(char *, __m256)>
struct f32_transposed_block {
    static constexpr bool is_enabled = true;
    void operator()(const char * x, size_t xs, char * y, size_t ys) const {
        __m256 a[8], t[8];
        for (int k = 0; k < 8; ++k) {
            a[k] = _mm256_loadu_ps((const float *) (x + k * xs));
        }
        for (int k = 0; k < 8; k += 2) {
            t[k] = _mm256_unpacklo_ps(a[k], a[k + 1]);
            t[k + 1] = _mm256_unpackhi_ps(a[k], a[k + 1]);
        }
        for (int k = 0; k < 8; k += 4) {
            a[k] = _mm256_shuffle_ps(t[k], t[k + 2], 0x44);
            a[k + 1] = _mm256_shuffle_ps(t[k], t[k + 2], 0xee);
            a[k + 2] = _mm256_shuffle_ps(t[k + 1], t[k + 3], 0x44);
            a[k + 3] = _mm256_shuffle_ps(t[k + 1], t[k + 3], 0xee);
        }
        for (int k = 0; k < 4; ++k) {
            Store(y + k * ys, _mm256_permute2f128_ps(a[k], a[k + 4], 0x20));
            Store(y + (k + 4) * ys, _mm256_permute2f128_ps(a[k], a[k + 4], 0x31));
        }
    }
};
// The conversion of f32_to_f16_eight.
void store_f16(char * p, __m256 v) {
    simd::native::store_f16((uint16_t *) p, v);
}
// The conversion of f32_to_bf16, eight at once.
void store_bf16(char * p, __m256 v) {
    simd::avx2::store_bf16((uint16_t *) p, v);
}
// Four-byte units of any type as they are: the shuffles move bits only.
void store_bits(char * p, __m256 v) {
    _mm256_storeu_ps((float *) p, v);
}
using f32_to_f16_block = f32_transposed_block<store_f16>;
using f32_to_bf16_block = f32_transposed_block<store_bf16>;
using bits32_block = f32_transposed_block<store_bits>;
#else
using f32_to_f16_block = no_block;
using f32_to_bf16_block = no_block;
using bits32_block = no_block;
#endif

void ggml_compute_forward_dup_bytes(const ggml_compute_params * params, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    GGML_ASSERT(src0->type == dst->type);
    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }
    if (ggml_is_contiguous(src0) && ggml_is_contiguous(dst)) {
        ggml_compute_forward_dup_same_cont(params, dst);
        return;
    }
    const size_t ts = ggml_type_size(src0->type);
    const int64_t blck = ggml_blck_size(src0->type);
    const int64_t nu = src0->ne[0] / blck;
    const size_t rs = nu * ts;

    // Same shape, dense rows on both sides: one memcpy per row, each at its own strides.
    if (ggml_are_same_shape(src0, dst) && src0->nb[0] == ts && dst->nb[0] == ts) {
        for_thread_rows(params, src0, [&](int64_t i01, int64_t i02, int64_t i03, int64_t) {
            memcpy((char *) dst->data + i01 * dst->nb[1] + i02 * dst->nb[2] + i03 * dst->nb[3],
                   src_row(src0, i01, i02, i03), rs);
        });
        return;
    }
    if (ggml_is_contiguous(dst) && src0->nb[0] == ts) {
        for_thread_rows(params, src0, [&](int64_t i01, int64_t i02, int64_t i03, int64_t row) {
            memcpy((char *) dst->data + row * rs, src_row(src0, i01, i02, i03), rs);
        });
        return;
    }
    const auto conv8 = [ts](const char * x, char * y) { memcpy(y, x, kColumnRows * ts); };
    const auto conv = [ts](const char * x, char * y) { memcpy(y, x, ts); };
    if (ts == 4) {
        copy_units<4>(params, src0, dst, nu, dst->ne[0] / blck, ts, ts, conv8, conv, bits32_block());
        return;
    }
    copy_units<0>(params, src0, dst, nu, dst->ne[0] / blck, ts, ts, conv8, conv);
}

// Layout A: a contiguous destination and dense source rows convert whole rows.
bool is_row_layout(const ggml_tensor * src0, const ggml_tensor * dst) {
    return ggml_is_contiguous(dst) && src0->nb[0] == ggml_type_size(src0->type);
}

// Whole rows through the destination type's from_float; `widen` fills the float row first for a
// half or bfloat16 source (into the thread's scratch row), or is null for an F32 source.
void rows_from_float(const ggml_compute_params * params, const ggml_tensor * src0, ggml_tensor * dst,
                     void (*widen)(const void * x, float * y, int64_t n)) {
    const ggml_from_float_t from_float = ggml_get_type_traits(dst->type)->from_float;
    if (from_float == nullptr) {
        GGML_REFUSE(dst);
    }
    const int64_t ne00 = src0->ne[0];
    // A quantiser writes whole blocks only: a partial block would be lost.
    GGML_ASSERT(ne00 % ggml_blck_size(dst->type) == 0);
    const size_t drs = ggml_row_size(dst->type, ne00);
    float * scratch = nullptr;
    if (widen != nullptr) {
        const size_t need = ((ne00 + GGML_CACHE_LINE_SIZE_F32) * params->ith + ne00) * sizeof(float);
        GGML_ASSERT(params->wdata != nullptr && params->wsize >= need);
        scratch = (float *) params->wdata + (ne00 + GGML_CACHE_LINE_SIZE_F32) * params->ith;
    }
    for_thread_rows(params, src0, [&](int64_t i01, int64_t i02, int64_t i03, int64_t row) {
        const char * x = src_row(src0, i01, i02, i03);
        const float * xf = (const float *) x;
        if (widen != nullptr) {
            widen(x, scratch, ne00);
            xf = scratch;
        }
        from_float(xf, (char *) dst->data + row * drs, ne00);
    });
}

void widen_f16(const void * x, float * y, int64_t n) {
    ggml_fp16_to_fp32_row((const ggml_fp16_t *) x, y, n);
}

void widen_bf16(const void * x, float * y, int64_t n) {
    ggml_bf16_to_fp32_row((const ggml_bf16_t *) x, y, n);
}

// Layout A into F32: each dense source row widened straight into its destination row.
void rows_to_f32(const ggml_compute_params * params, const ggml_tensor * src0, ggml_tensor * dst,
                 void (*widen)(const void * x, float * y, int64_t n)) {
    const int64_t ne00 = src0->ne[0];
    for_thread_rows(params, src0, [&](int64_t i01, int64_t i02, int64_t i03, int64_t row) {
        widen(src_row(src0, i01, i02, i03), (float *) dst->data + row * ne00, ne00);
    });
}

// Eight adjacent source values converted one by one.
template <class S, class D, class Conv>
struct convert_eight {
    Conv conv;
    void operator()(const char * x, char * y) const {
        for (int64_t i = 0; i < kColumnRows; ++i) {
            S s;
            memcpy(&s, x + i * sizeof(S), sizeof(s));
            const D d = conv(s);
            memcpy(y + i * sizeof(D), &d, sizeof(d));
        }
    }
};

template <class S, class D, class Conv, class Conv8, class Block = no_block>
void elements(const ggml_compute_params * params, const ggml_tensor * src0, ggml_tensor * dst, Conv conv,
              Conv8 conv8, Block block = Block()) {
    copy_units<sizeof(D)>(params, src0, dst, src0->ne[0], dst->ne[0], sizeof(S), sizeof(D), conv8,
               [conv](const char * x, char * y) {
                   S s;
                   memcpy(&s, x, sizeof(s));
                   const D d = conv(s);
                   memcpy(y, &d, sizeof(d));
               },
               block);
}

template <class S, class D, class Conv>
void elements(const ggml_compute_params * params, const ggml_tensor * src0, ggml_tensor * dst, Conv conv) {
    elements<S, D>(params, src0, dst, conv, convert_eight<S, D, Conv>{conv});
}

// Eight floats to half precision in the processor's vector conversion, which rounds each as the
// scalar one does (nearest, ties to even).
void f32_to_f16_eight(const char * x, char * y) {
    for (int64_t i = 0; i < kColumnRows; i += simd::native::width) {
        simd::native::store_f16((uint16_t *) y + i, simd::native::load((const float *) x + i));
    }
}

float f16_to_f32(ggml_fp16_t h) { return GGML_FP16_TO_FP32(h); }
float bf16_to_f32(ggml_bf16_t h) { return GGML_BF16_TO_FP32(h); }
ggml_fp16_t bf16_to_f16(ggml_bf16_t h) { return GGML_FP32_TO_FP16(GGML_BF16_TO_FP32(h)); }
ggml_fp16_t f32_to_f16(float f) { return GGML_FP32_TO_FP16(f); }
ggml_bf16_t f32_to_bf16(float f) { return GGML_FP32_TO_BF16(f); }

void ggml_compute_forward_dup_f16(const ggml_compute_params * params, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    if (dst->type == GGML_TYPE_F32 && is_row_layout(src0, dst)) {
        rows_to_f32(params, src0, dst, widen_f16);
    } else if (dst->type == GGML_TYPE_F32) {
        elements<ggml_fp16_t, float>(params, src0, dst, f16_to_f32);
    } else if (is_row_layout(src0, dst)) {
        rows_from_float(params, src0, dst, widen_f16);
    } else {
        GGML_REFUSE(dst);
    }
}

void ggml_compute_forward_dup_bf16(const ggml_compute_params * params, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    if (dst->type == GGML_TYPE_F32 && is_row_layout(src0, dst)) {
        rows_to_f32(params, src0, dst, widen_bf16);
    } else if (dst->type == GGML_TYPE_F32) {
        elements<ggml_bf16_t, float>(params, src0, dst, bf16_to_f32);
    } else if (dst->type == GGML_TYPE_F16) {
        elements<ggml_bf16_t, ggml_fp16_t>(params, src0, dst, bf16_to_f16);
    } else if (is_row_layout(src0, dst)) {
        rows_from_float(params, src0, dst, widen_bf16);
    } else {
        GGML_REFUSE(dst);
    }
}

void ggml_compute_forward_dup_f32(const ggml_compute_params * params, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    if (is_row_layout(src0, dst)) {
        rows_from_float(params, src0, dst, nullptr);
    } else if (dst->type == GGML_TYPE_F16) {
        elements<float, ggml_fp16_t>(params, src0, dst, f32_to_f16, f32_to_f16_eight, f32_to_f16_block());
    } else if (dst->type == GGML_TYPE_BF16) {
        elements<float, ggml_bf16_t>(params, src0, dst, f32_to_bf16,
                                     convert_eight<float, ggml_bf16_t, decltype(&f32_to_bf16)>{f32_to_bf16},
                                     f32_to_bf16_block());
    } else {
        GGML_REFUSE(dst);
    }
}

} // namespace

void ggml_compute_forward_dup_same_cont(const ggml_compute_params * params, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    GGML_ASSERT(ggml_nelements(dst) == ggml_nelements(src0));
    GGML_ASSERT(ggml_is_contiguous(dst) && ggml_is_contiguous(src0));
    GGML_ASSERT(src0->type == dst->type);
    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }
    const size_t ts = ggml_type_size(src0->type);
    const int64_t nk = ggml_nelements(src0) / ggml_blck_size(src0->type);
    const ggml_row_range units = ggml_block_rows(params, nk);
    if (units.r0 < units.r1) {
        memcpy((char *) dst->data + units.r0 * ts, (const char *) src0->data + units.r0 * ts,
               (units.r1 - units.r0) * ts);
    }
}

void ggml_compute_forward_dup(const ggml_compute_params * params, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    GGML_ASSERT(ggml_nelements(dst) == ggml_nelements(src0));
    if (src0->type == dst->type) {
        ggml_compute_forward_dup_bytes(params, dst);
        return;
    }
    if (src0->type != GGML_TYPE_F16 && src0->type != GGML_TYPE_BF16 && src0->type != GGML_TYPE_F32) {
        GGML_REFUSE(dst); // no dequantising copy
    }
    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }
    switch (src0->type) {
        case GGML_TYPE_F16:  ggml_compute_forward_dup_f16(params, dst); break;
        case GGML_TYPE_BF16: ggml_compute_forward_dup_bf16(params, dst); break;
        default:             ggml_compute_forward_dup_f32(params, dst); break;
    }
}
