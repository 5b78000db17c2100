// MUL_MAT on the CPU: dst[i0, i1, i2, i3] = dot(src0 row i0 of slice (i2 / r2, i3 / r3), src1 row
// (i1, i2, i3)). Each slice is first offered to tiled_sgemm; otherwise thread 0 converts src1 once
// into the weight type's dot-product partner type, and the threads pull chunks of the result from
// the shared counter and compute them in 16 x 16 blocks of row-by-row dot products (converted
// activations of more than a few columns are offered to tiled_sgemm again; up to four columns of
// weights with a several-row product go four rows at a time in chunks taken from the same counter,
// see mul_mat_vec_rows, which also computes later products of the same activation that the
// executor put in the same phase).
#include "ggml-quants-float.h"
#include "ggml-quants.h"
#include "ggml-sgemm.h"
#include "mm-common.h"
#include "vec-steal.h"

#include <climits>

namespace {

using qlfn::matmul::kBlock;
using qlfn::matmul::row_groups;

// Offers every 2-D slice to the tiled kernel; true when all were taken. Acceptance depends only on
// the types and k, so either every slice is taken or the first is refused. One activation column
// per slice with src0 broadcast over dimension 2 (a decoding step's attention: the query heads of
// one KV head) goes as one product per src0 slice, its r2 columns side by side, so each src0 value
// is widened once for all of them instead of once per column; every result is still the tiles'
// fixed sequence of multiply-adds, whichever tile covers it.
//
// Those grouped products are small and their columns were written by other cores: split over all
// threads, every thread read every column of every slice (a decoding step's weighted values at 15
// threads read the whole soft-max from the other cores, 70 KB a thread). So the threads are dealt
// out over the calls instead, each call's tiles split among its own threads (or, with fewer
// threads than calls, each thread takes whole calls). More threads than calls but not a multiple
// of them take even shares of all the calls' rows (grouped_rows), a share crossing from one call
// into the next, so no call is left a thread short. Every thread calls at least once, so all see
// the same acceptance.
bool mul_mat_tiled(const ggml_compute_params * params, ggml_tensor * dst, const void * b, size_t b_row_bytes,
                   size_t b_slice2_bytes, size_t b_slice3_bytes, ggml_type btype) {
    const ggml_tensor * src0 = dst->src[0];
    const ggml_tensor * src1 = dst->src[1];
    QLFN_MM_LOCALS(src0, src1, dst);
    const int64_t r2 = ne12 / ne02, r3 = ne13 / ne03;
    const size_t  b_size = ggml_type_size(btype), c_size = ggml_type_size(dst->type);
    const bool    is_grouped = ne11 == 1 && r2 > 1 && b_slice2_bytes % b_size == 0 && nb2 % c_size == 0;
    const int64_t columns = is_grouped ? r2 : ne11;   // per call
    const int64_t step    = is_grouped ? r2 : 1;      // slices of dimension 2 per call
    const int64_t per_i13 = (ne12 + step - 1) / step;
    const int64_t n_calls = per_i13 * ne13;
    // Rows [r0, r1) of call q, as task ith of the call's nth.
    const auto run = [&](int64_t q, int64_t r0, int64_t r1, int ith, int nth) {
        const int64_t i13 = q / per_i13, i12 = q % per_i13 * step;
        const char * a = (const char *) src0->data + i12 / r2 * nb02 + i13 / r3 * nb03 + r0 * nb01;
        const char * bs = (const char *) b + i12 * b_slice2_bytes + i13 * b_slice3_bytes;
        float *      c = (float *) ((char *) dst->data + i12 * nb2 + i13 * nb3) + r0;
        const size_t b_step = is_grouped ? b_slice2_bytes : b_row_bytes;
        const size_t c_step = is_grouped ? nb2 : nb1;
        return tiled_sgemm(r1 - r0, columns, ne00 / ggml_blck_size(src0->type), a,
                           (int64_t) (nb01 / ggml_type_size(src0->type)), bs, (int64_t) (b_step / b_size), c,
                           (int64_t) (c_step / c_size), ith, nth, params->type, src0->type, btype, dst->type);
    };
    const int nth = params->nth;
    if (is_grouped && nth > n_calls && nth % n_calls != 0 &&
        n_calls * ((ne01 + qlfn::matmul::kGroupedRowUnit - 1) / qlfn::matmul::kGroupedRowUnit) >= nth) {
        // Each thread has at least one unit.
        const qlfn::matmul::grouped_rows share(n_calls, ne01, params->ith, nth);
        for (int64_t u = share.first; u < share.last;) {
            const auto part = share.from(u, ne01);
            if (!run(part.call, part.r0, part.r1, 0, 1)) {
                return false;
            }
            u = part.next;
        }
        return true;
    }
    // The calls of this thread, [q0, q1), and its part of each: thread ith of nth.
    int64_t q0 = 0, q1 = n_calls;
    int     ith = params->ith, nth_q = nth;
    if (is_grouped && n_calls > 1 && nth > 1) {
        if (nth >= n_calls) {
            q0  = (int64_t) params->ith * n_calls / nth;
            q1  = q0 + 1;
            const int first = (int) ((q0 * nth + n_calls - 1) / n_calls);
            const int last  = (int) ((q1 * nth + n_calls - 1) / n_calls);
            ith   = params->ith - first;
            nth_q = last - first;
        } else {
            q0    = n_calls * params->ith / nth;
            q1    = n_calls * (params->ith + 1) / nth;
            ith   = 0;
            nth_q = 1;
        }
    }
    for (int64_t q = q0; q < q1; ++q) {
        if (!run(q, 0, ne01, ith, nth_q)) {
            return false;
        }
    }
    return true;
}

// One store into every cache line of [p, p + n_bytes), in a loop of its own. The lines of a
// converted activation were last read by every thread of an earlier product: stores that meet them
// inside the conversion wait one after another for the other cores' copies to go, and hold up
// the conversion's work behind them (a 4096-value row converted in about twice the time); a loop
// of nothing but stores takes them back several at a time. Every byte is written again after.
void claim_lines(char * p, size_t n_bytes) {
    if (n_bytes == 0) {
        return;
    }
    volatile char * v = p;
    v[0]              = 0;
    for (size_t off = 64 - (reinterpret_cast<uintptr_t>(p) & 63); off < n_bytes; off += 64) {
        v[off] = 0;
    }
}

// Thread 0's INIT work: rows (i11, i12, i13) of src1 in vec_dot_type, back to back in wdata.
void convert_src1(const ggml_compute_params * params, const ggml_tensor * src1, ggml_type vec_dot_type) {
    QLFN_MM_LOCALS(src1, src1, src1);
    GGML_ASSERT(src1->type == GGML_TYPE_F32);
    const ggml_from_float_t from_float = ggml_get_type_traits(vec_dot_type)->from_float;
    const size_t            row_size   = ggml_row_size(vec_dot_type, ne10);
    GGML_ASSERT(params->wsize >= row_size * (size_t) (ne11 * ne12 * ne13));
    char * out = (char *) params->wdata;
    claim_lines(out, row_size * (size_t) (ne11 * ne12 * ne13));
    for (int64_t i13 = 0; i13 < ne13; ++i13) {
        for (int64_t i12 = 0; i12 < ne12; ++i12) {
            for (int64_t i11 = 0; i11 < ne11; ++i11) {
                from_float((const float *) ((const char *) src1->data + i13 * nb13 + i12 * nb12 + i11 * nb11), out, ne10);
                out += row_size;
            }
        }
    }
}

// Products with at most this many activation columns (decoding a few tokens at once) go row by
// row through the several-row product: the tiles read four neighbouring weight rows side by side,
// which come in from memory at a fraction of the speed of four rows far apart.
constexpr int64_t k_max_vec_columns = 4;

// Chunks of a few-column product, taken from the shared counter: a thread that starts late (woken
// late, or without a core for a while) leaves its rows to the others instead of holding every
// thread up at the end of the node. Guided: each chunk is a share of the rows still untaken, so
// the first are long (long sequential streams) and the last short (a thread that takes one just
// before the rows run out holds the others up for k_min_tail_rows rows at most). With several
// columns, chunks small enough that the later columns find the chunk's weights in cache.
constexpr int64_t k_shares_per_thread = 2;
constexpr int64_t k_min_tail_rows     = 16;
// One column with a several-row product, whose tasks end by taking groups from each other (see
// vec-steal.h): the end needs no short chunks, and every new chunk starts four streams from cold,
// so each is a share of one per thread, and none shorter than this.
constexpr int64_t k_min_shared_tail_rows = 128;
constexpr int64_t k_min_chunk_rows    = 64;
constexpr size_t  k_max_cached_bytes  = (size_t) 256 << 10;
// Row by row (one stream per thread), chunks of at most this many rows, as the generic chunks
// had: the threads stay on neighbouring rows (with first chunks a share of all rows, 11008-row
// products ran slower at 15 threads).
constexpr int64_t k_max_row_chunk_rows = 64;

// The rows of one or more products (see ggml_mul_mat_can_share_phase) as one sequence: product p
// has rows [starts[p], starts[p + 1]). A chunk never spans two products.
struct vec_chunker {
    int64_t starts[GGML_CPU_MAX_GROUPED + 1];
    int     n_products;
    int64_t max_rows; // per chunk
    int     nth;
    int64_t shares;   // per thread
    int64_t min_rows; // per chunk, unless fewer are left

    vec_chunker(ggml_tensor * const * dsts, int n_products_, int nth_, bool is_shared_tail)
        : n_products(n_products_), nth(nth_), shares(is_shared_tail ? 1 : k_shares_per_thread),
          min_rows(is_shared_tail ? k_min_shared_tail_rows : k_min_tail_rows) {
        const ggml_tensor * src0 = dsts[0]->src[0];
        starts[0] = 0;
        for (int p = 0; p < n_products; ++p) {
            starts[p + 1] = starts[p] + dsts[p]->src[0]->ne[1];
        }
        max_rows = starts[n_products];
        if (dsts[0]->ne[1] > 1) {
            max_rows = std::max<int64_t>(k_min_chunk_rows, (int64_t) (k_max_cached_bytes / src0->nb[1]));
        }
        for (int p = 0; p < n_products; ++p) {
            if (ggml_get_vec_dot_rows(dsts[p]->src[0]->type) == nullptr) {
                max_rows = std::min(max_rows, k_max_row_chunk_rows);
            }
        }
    }

    int64_t rows_after(int64_t r0) const {
        const int64_t left = starts[n_products] - r0;
        if (nth == 1) {
            return std::min(left, max_rows);
        }
        const int64_t share = (left + shares * nth - 1) / (shares * nth);
        return std::min({left, max_rows, std::max(share, min_rows)});
    }

    // The next chunk from the counter (which the INIT pass left at nth: counts rows from there):
    // rows [r0, r1) of product p; false when none is left.
    bool take(std::atomic<int> & counter, int & p, int64_t & r0, int64_t & r1) const {
        int seen = counter.load();
        for (;;) {
            r0 = seen - nth;
            if (r0 >= starts[n_products]) {
                return false;
            }
            for (p = 0; starts[p + 1] <= r0; ++p) {
            }
            r1 = std::min(r0 + rows_after(r0), starts[p + 1]);
            if (counter.compare_exchange_weak(seen, (int) (r1 + nth))) {
                r0 -= starts[p];
                r1 -= starts[p];
                return true;
            }
        }
    }
};

// Weight bytes per other thread still untaken when the thread that walks fetches the walk's
// buffers: what a thread of a full machine streams in the ten microseconds or so the fetch takes.
constexpr int64_t k_walk_lead_bytes = 32 << 10;

// The groups of `slot` this task takes (see vec-steal.h) against one activation column y, each
// as the chunk's owner computes it.
void run_groups_of(ggml_row_slot & slot, const char * y) {
    const row_groups g = qlfn::matmul::groups_of(slot);
    qlfn::matmul::run_groups(slot, [&](int64_t i) {
        float s[4];
        g.dot_rows(g.n, s, g.w + i * g.row_bytes, (size_t) g.q * g.row_bytes, y, 4);
        for (int64_t k = 0; k < 4; ++k) {
            g.out[i + k * g.q] = s[k];
        }
    });
}

// Results of a few activation columns from weights with a several-row product: each chunk of src0
// rows is read as four quarters side by side, each quarter one sequential stream, every result by
// the same dot product as row by row. Weights without one take one activation column, row by row
// through the one-row dot product (what the generic chunks compute, in chunks that get shorter
// towards the end instead of 64 rows each: 64 such chunks of a 4096-row product left 11 of 15
// threads idle for a whole chunk at its end). dsts: the products sharing this phase (one, or those
// of ggml_mul_mat_can_share_phase), outs: where each writes its results (laid out as its data).
// y: the first activation row in the weights' partner type, the others y_step bytes apart. With one
// column, a task whose counter is empty takes groups of rows the others have not started.
void mul_mat_vec_rows(const ggml_compute_params * params, ggml_tensor * const * dsts, char * const * outs,
                      int n_products, const char * y, size_t y_step, ggml_compute_state * state) {
    // Thread 0 walks the nodes after the phase: it fetches their buffers once the untaken weights
    // are what the other threads read in the time that takes, so the fetch ends with their tail
    // (started after its own last rows, it outlasted the tail and held every step up).
    bool          is_fetched      = params->ith != 0 || params->nth == 1;
    const int64_t fetch_lead_rows = (params->nth - 1) * k_walk_lead_bytes / (int64_t) dsts[0]->src[0]->nb[1];
    // One column with a several-row product: the chunks' groups go through the task's slot, and
    // once the counter is empty the task takes groups from the others' (see vec-steal.h).
    ggml_row_slot * const slots = state->shared->row_slots;
    ggml_row_slot * const slot  = slots != nullptr && dsts[0]->ne[1] == 1 && params->nth > 1 &&
                                          params->nth <= state->shared->n_threads &&
                                          ggml_get_vec_dot_rows(dsts[0]->src[0]->type) != nullptr
                                      ? &slots[params->ith]
                                      : nullptr;
    std::atomic<int> & next_chunk = state->shared->current_chunk;
    const vec_chunker  chunks(dsts, n_products, params->nth, slot != nullptr);
    GGML_ASSERT(chunks.starts[n_products] + params->nth <= INT_MAX);
    float   s[4];
    int     p  = 0;
    int64_t r0 = 0, r1 = 0;
    // Every chunk comes from the counter: a task that a late thread takes finds the rows gone
    // instead of holding a share back for itself.
    for (;;) {
        if (!is_fetched && chunks.starts[n_products] - (next_chunk.load(std::memory_order_relaxed) - params->nth) <=
                               fetch_lead_rows) {
            ggml_cpu_fetch_walk(state);
            is_fetched = true;
        }
        if (!chunks.take(next_chunk, p, r0, r1)) {
            break;
        }
        ggml_tensor *             dst       = dsts[p];
        const ggml_tensor *       src0      = dst->src[0];
        const ggml_vec_dot_rows_t dot_rows  = ggml_get_vec_dot_rows(src0->type);
        const int                 n         = (int) src0->ne[0];
        const int64_t             n_columns = dst->ne[1];
        const size_t              nb01      = src0->nb[1];
        const char *              w         = (const char *) src0->data;
        if (dot_rows == nullptr) {
            const ggml_vec_dot_t vec_dot = ggml_get_type_traits(src0->type)->vec_dot;
            float *              out     = (float *) outs[p];
            for (int64_t i = r0; i < r1; ++i) {
                vec_dot(n, &out[i], 0, w + i * nb01, 0, y, 0, 1);
            }
            continue;
        }
        const int64_t             q         = (r1 - r0) / 4;
        if (slot != nullptr && q <= qlfn::matmul::k_max_slot_groups) {
            // The rows outside the groups first: what is left when the chunk ends can go to others.
            float * out = (float *) outs[p];
            for (int64_t i = r0 + 4 * q; i < r1; ++i) {
                dot_rows(n, &out[i], w + i * nb01, 0, y, 1);
            }
            qlfn::matmul::offer_groups(*slot, {w + r0 * nb01, out + r0, q, nb01, dot_rows, n}, 0, q);
            run_groups_of(*slot, y);
            continue;
        }
        for (int64_t c = 0; c < n_columns; ++c) {
            const char * yc  = y + c * y_step;
            float *      out = (float *) (outs[p] + c * dst->nb[1]);
            for (int64_t i = r0; i < r0 + q; ++i) {
                dot_rows(n, s, w + i * nb01, (size_t) q * nb01, yc, 4);
                for (int64_t k = 0; k < 4; ++k) {
                    out[i + k * q] = s[k];
                }
            }
            for (int64_t i = r0 + 4 * q; i < r1; ++i) {
                dot_rows(n, &out[i], w + i * nb01, 0, yc, 1);
            }
        }
    }
    if (slot != nullptr) {
        while (qlfn::matmul::steal_groups(slots, params->nth, *slot)) {
            run_groups_of(*slot, y);
        }
    }
}

// Whether a product of n_columns activation columns (one slice) goes through mul_mat_vec_rows:
// up to k_max_vec_columns with a several-row product, one column with the one-row dot product
// (unless memory lies on several nodes: the generic split keeps each thread on rows of its own).
bool takes_vec_rows(ggml_type type, int64_t n_columns) {
    if (ggml_get_vec_dot_rows(type) != nullptr) {
        return n_columns <= k_max_vec_columns;
    }
    return n_columns == 1 && ggml_get_type_traits(type)->vec_dot != nullptr && !ggml_is_numa();
}

// True when MUL_MAT node dst goes through mul_mat_vec_rows (the choices of
// ggml_compute_forward_mul_mat for a contiguous activation).
bool is_vec_rows_product(const ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    const ggml_tensor * src1 = dst->src[1];
    if (dst->op != GGML_OP_MUL_MAT || dst->type != GGML_TYPE_F32 || dst->nb[0] != sizeof(float) ||
        !takes_vec_rows(src0->type, src1->ne[1]) || src1->ne[2] * src1->ne[3] != 1 || !ggml_is_contiguous(src1) ||
        src0->nb[0] != ggml_type_size(src0->type)) {
        return false;
    }
    // Asked in the INIT phase, the tiled kernel only answers whether it takes the operand types.
    return !tiled_sgemm(src0->ne[1], src1->ne[1], src0->ne[0] / ggml_blck_size(src0->type), src0->data, 0, src1->data,
                        0, nullptr, 0, 0, 1, GGML_TASK_TYPE_INIT, src0->type, src1->type, dst->type);
}

// F16 weights broadcast over dimension 2 against one activation column per slice (a decoding
// step's keys times queries: the query heads of each KV head against its cached keys). Each task
// takes a chunk of rows and walks it a few rows at a time across every src0 slice (a cache cell
// holds all KV heads side by side: one sequential stream; slice by slice, 256 of every 1,024
// bytes at a time, ran at half the speed from memory), computing each slice's rows against all r2
// columns of that slice at once, so every key value is widened once for all its heads and the
// rows' horizontal sums are made together. Every result keeps the bits of the F16 row dot. y: src1
// in F16 (F32 when is_f32: each task rounds the columns to F16 as it widens them, which gives the
// values a conversion into wdata would and spares the phase its serial conversion), the column of
// slice (i12, i13) at i12 * y_step2 + i13 * y_step3.
constexpr int64_t k_max_widened_floats = 8192; // the columns of one i13, widened on the task's stack
constexpr int64_t k_column_chunk_rows  = 16; // at least
constexpr int64_t k_column_chunks_per_task = 4;
constexpr int64_t k_column_block_rows  = 8; // rows of one slice per call: the dot's block of rows
constexpr int64_t k_column_prefetch_blocks = 1; // how far ahead the rows are asked for

// Rows of a chunk: a quarter of a task's share of the rows, in whole blocks of the dot, 16 at
// least. A decoding step over 4096 cached cells took the product in about two thirds of the time
// of 16-row chunks on 8 and 14 threads: each chunk takes the counter's line from another core and
// starts its streams from cold. Which task computes a row changes none of its bits.
int64_t column_chunk_rows(int64_t n_rows, int nth) {
    const int64_t share = n_rows / (k_column_chunks_per_task * nth);
    const int64_t blocks = (share + k_column_block_rows - 1) / k_column_block_rows;
    return std::max(k_column_chunk_rows, blocks * k_column_block_rows);
}

bool is_f16_column_group(const ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    const ggml_tensor * src1 = dst->src[1];
    const int64_t       r2   = src1->ne[2] / src0->ne[2];
    return src0->type == GGML_TYPE_F16 && src1->ne[1] == 1 && r2 > 1 && src1->ne[2] * src1->ne[0] <= k_max_widened_floats &&
           dst->nb[2] % sizeof(float) == 0;
}

void mul_mat_f16_columns(const ggml_compute_params * params, ggml_tensor * dst, const char * y, size_t y_step2,
                         size_t y_step3, bool is_f32, std::atomic<int> & next_chunk) {
    const ggml_tensor * src0 = dst->src[0];
    const ggml_tensor * src1 = dst->src[1];
    QLFN_MM_LOCALS(src0, src1, dst);
    const int64_t r2 = ne12 / ne02, r3 = ne13 / ne03;
    const int64_t chunk_rows = column_chunk_rows(ne01, params->nth);
    const int64_t blocks = (ne01 + chunk_rows - 1) / chunk_rows;
    const int64_t chunks = blocks * ne13;
    alignas(64) float widened[k_max_widened_floats]; // whole-register loads of a column never straddle a line
    ggml_fp16_t       rounded[k_max_widened_floats];  // one column in F16 (is_f32)
    int64_t       widened_for = -1; // the i13 whose columns are in `widened`
    for (int64_t current = params->ith; current < chunks;) {
        const int64_t i13 = current / blocks, block = current % blocks;
        if (i13 != widened_for) {
            for (int64_t i12 = 0; i12 < ne12; ++i12) {
                const char * yc = y + i12 * y_step2 + i13 * y_step3;
                if (is_f32) {
                    ggml_fp32_to_fp16_row((const float *) yc, rounded, ne10);
                    yc = (const char *) rounded;
                }
                // Widening is exact, so the vector form gives the table's values.
                ggml_fp16_to_fp32_row((const ggml_fp16_t *) yc, widened + i12 * ne10, ne10);
            }
            widened_for = i13;
        }
        const int64_t r0 = block * chunk_rows, r1 = std::min(ne01, r0 + chunk_rows);
        for (int64_t b0 = r0; b0 < r1; b0 += k_column_block_rows) {
            const int rows = (int) std::min(k_column_block_rows, r1 - b0);
            // The block reads each cell slice by slice, which the hardware does not see coming
            // when the cache is in memory (head size 128, eight KV heads: a third slower than row
            // by row): each slice's call asks for the same slice of the next block, a few
            // lines at a time between the calls (all of a block's lines asked for at once stalled
            // the loads behind them until most had come).
            const int64_t ahead = b0 + k_column_prefetch_blocks * k_column_block_rows;
            const int64_t ahead_end = std::min(ne01, ahead + k_column_block_rows);
            for (int64_t i02 = 0; i02 < ne02; ++i02) {
                for (int64_t i01 = ahead; i01 < ahead_end; ++i01) {
                    const char * next = (const char *) src0->data + i01 * nb01 + i02 * nb02 + i13 / r3 * nb03;
                    for (int64_t b = 0; b < ne00 * (int64_t) sizeof(ggml_fp16_t); b += 64) {
                        __builtin_prefetch(next + b);
                    }
                }
                const char * x = (const char *) src0->data + b0 * nb01 + i02 * nb02 + i13 / r3 * nb03;
                float *      s = (float *) ((char *) dst->data + i02 * r2 * nb2 + i13 * nb3) + b0;
                ggml_vec_dot_f16_columns((int) ne00, rows, (const ggml_fp16_t *) x, nb01, (int) r2,
                                         widened + i02 * r2 * ne10, (size_t) ne10, s, nb2 / sizeof(float));
            }
        }
        if (params->nth >= chunks) {
            break;
        }
        current = next_chunk.fetch_add(1, std::memory_order_seq_cst);
    }
}

// A chunk of an F16 product whose activation is in F16 (converted into wdata, or given so):
// src0 rows [ir0_start, ir0_end) against result rows [ir1_start, ir1_end). A prompt's keys times
// its queries come here (the queries are a permuted view, which the tiled kernel does not read as
// F16). The columns of one slice are widened a few at a time and go against the chunk's rows
// together, so each key value is widened once for them all and eight rows share their horizontal
// sums; every result keeps the bits of the F16 row dot. Returns false for rows too long to widen.
constexpr int64_t k_f16_chunk_columns = 8; // widened at a time

bool mul_mat_f16_chunk(const ggml_compute_params * params, ggml_tensor * dst, int64_t ir0_start, int64_t ir0_end,
                       int64_t ir1_start, int64_t ir1_end) {
    const ggml_tensor * src0 = dst->src[0];
    const ggml_tensor * src1 = dst->src[1];
    QLFN_MM_LOCALS(src0, src1, dst);
    if (src0->type != GGML_TYPE_F16 || ne10 > k_max_widened_floats) {
        return false;
    }
    const int64_t r2 = ne12 / ne02, r3 = ne13 / ne03;
    const bool    converted = src1->type != GGML_TYPE_F16;
    const bool    packed    = converted || ggml_is_contiguous(src1);
    const char *  source    = converted ? (const char *) params->wdata : (const char *) src1->data;
    const size_t  row_size  = ggml_row_size(GGML_TYPE_F16, ne10);
    const int64_t per_pass  = std::min(k_f16_chunk_columns, k_max_widened_floats / ne10);
    alignas(64) float widened[k_max_widened_floats];
    for (int64_t ir1 = ir1_start; ir1 < ir1_end;) {
        const int64_t i13 = ir1 / (ne12 * ne1);
        const int64_t i12 = (ir1 - i13 * ne12 * ne1) / ne1;
        const int64_t i11 = ir1 - i13 * ne12 * ne1 - i12 * ne1;
        // Columns of this slice only: the rows of src0 change with the slice.
        const int64_t n_cols = std::min({per_pass, ir1_end - ir1, ne1 - i11});
        for (int64_t c = 0; c < n_cols; ++c) {
            const char * yc = packed ? source + (i11 + c + i12 * ne11 + i13 * ne12 * ne11) * row_size
                                     : source + (i11 + c) * nb11 + i12 * nb12 + i13 * nb13;
            // Widening is exact, so the vector form gives the table's values.
            ggml_fp16_to_fp32_row((const ggml_fp16_t *) yc, widened + c * ne10, ne10);
        }
        const char * x = (const char *) src0->data + ir0_start * nb01 + i12 / r2 * nb02 + i13 / r3 * nb03;
        float *      s = (float *) ((char *) dst->data + i11 * nb1 + i12 * nb2 + i13 * nb3) + ir0_start;
        ggml_vec_dot_f16_columns((int) ne00, (int) (ir0_end - ir0_start), (const ggml_fp16_t *) x, nb01, (int) n_cols,
                                 widened, (size_t) ne10, s, nb1 / sizeof(float));
        ir1 += n_cols;
    }
    return true;
}

} // namespace

// src0 rows [ir0_start, ir0_end) against result rows [ir1_start, ir1_end), nrc rows per dot call.
void ggml_compute_forward_mul_mat_one_chunk(const ggml_compute_params * params, ggml_tensor * dst, int64_t nrc,
                                            int64_t ir0_start, int64_t ir0_end, int64_t ir1_start, int64_t ir1_end) {
    if (ir0_start >= ir0_end || ir1_start >= ir1_end) {
        return;
    }
    const ggml_tensor * src0 = dst->src[0];
    const ggml_tensor * src1 = dst->src[1];
    QLFN_MM_LOCALS(src0, src1, dst);
    const ggml_type_traits_t * traits       = ggml_get_type_traits(src0->type);
    const ggml_type            vec_dot_type = traits->vec_dot_type;
    const ggml_vec_dot_t       vec_dot      = traits->vec_dot;
    const int64_t              r2 = ne12 / ne02, r3 = ne13 / ne03;
    if (vec_dot_type == GGML_TYPE_F16 && mul_mat_f16_chunk(params, dst, ir0_start, ir0_end, ir1_start, ir1_end)) {
        return;
    }

    const bool   converted = src1->type != vec_dot_type;
    const bool   packed    = converted || ggml_is_contiguous(src1);
    const char * source    = converted ? (const char *) params->wdata : (const char *) src1->data;
    const size_t row_size  = ggml_row_size(vec_dot_type, ne10);
    const size_t src1_step = packed ? row_size : nb11; // between the rows of one two-row call

    // Room for kBlock results of each of up to two result rows.
    float tmp[2 * kBlock];
    for (int64_t iir1 = ir1_start; iir1 < ir1_end; iir1 += kBlock) {
        for (int64_t iir0 = ir0_start; iir0 < ir0_end; iir0 += kBlock) {
            const int64_t ir0_stop = std::min(iir0 + kBlock, ir0_end);
            for (int64_t ir1 = iir1; ir1 < iir1 + kBlock && ir1 < ir1_end; ir1 += nrc) {
                const int64_t i13 = ir1 / (ne12 * ne1);
                const int64_t i12 = (ir1 - i13 * ne12 * ne1) / ne1;
                const int64_t i11 = ir1 - i13 * ne12 * ne1 - i12 * ne1;

                const char * src0_slice = (const char *) src0->data + i12 / r2 * nb02 + i13 / r3 * nb03;
                const char * src1_row   = packed ? source + (i11 + i12 * ne11 + i13 * ne12 * ne11) * row_size
                                                 : source + i11 * nb11 + i12 * nb12 + i13 * nb13;
                float * dst_row = (float *) ((char *) dst->data + i11 * nb1 + i12 * nb2 + i13 * nb3);

                for (int64_t ir0 = iir0; ir0 < ir0_stop; ir0 += nrc) {
                    vec_dot((int) ne00, &tmp[ir0 - iir0], nrc > 1 ? kBlock : 0, src0_slice + ir0 * nb01,
                            nrc > 1 ? nb01 : 0, src1_row, nrc > 1 ? src1_step : 0, (int) nrc);
                }
                for (int64_t cn = 0; cn < nrc; ++cn) {
                    std::memcpy(dst_row + iir0 + cn * (int64_t) (nb1 / nb0), tmp + cn * kBlock,
                                (size_t) (ir0_stop - iir0) * sizeof(float));
                }
            }
        }
    }
}

void ggml_compute_forward_mul_mat(const ggml_compute_params * params, ggml_tensor * dst, ggml_compute_state * state) {
    const ggml_tensor * src0 = dst->src[0];
    const ggml_tensor * src1 = dst->src[1];
    QLFN_MM_LOCALS(src0, src1, dst);
    const ggml_type            type   = src0->type;
    const ggml_type_traits_t * traits = ggml_get_type_traits(type);
    const int                  ith = params->ith, nth = params->nth;

    GGML_ASSERT(ne0 == ne01);
    GGML_ASSERT(ne1 == ne11);
    GGML_ASSERT(ne2 == ne12);
    GGML_ASSERT(ne3 == ne13);
    GGML_ASSERT(nb00 == ggml_type_size(type));
    GGML_ASSERT(nb10 == ggml_type_size(src1->type));
    GGML_ASSERT(nb0 == sizeof(float));
    GGML_ASSERT(nb0 <= nb1);
    GGML_ASSERT(nb1 <= nb2);
    GGML_ASSERT(nb2 <= nb3);
    // Neither the tiled kernel nor the row-by-row path can take a type without a dot product.
    GGML_ASSERT(traits->vec_dot != NULL && "MUL_MAT: src0 type has no dot product");

    // A precision request keeps F32 activations for a strided src1 too (its rows are contiguous, as
    // checked above): the tiled kernel reads rows by stride, while the chunked path would round
    // them to src0's F16/BF16.
    const bool stride_in_elements = nb11 % ggml_type_size(src1->type) == 0;
    const bool use_tiled = ggml_is_contiguous(src1) ||
                           (ggml_get_op_params_i32(dst, 0) == GGML_PREC_F32 && stride_in_elements);
    if (use_tiled && mul_mat_tiled(params, dst, src1->data, nb11, nb12, nb13, src1->type)) {
        return;
    }

    const ggml_type vec_dot_type = traits->vec_dot_type;
    const size_t    row_size     = ggml_row_size(vec_dot_type, ne10);
    if (params->type == GGML_TASK_TYPE_INIT) {
        if (ith != 0) {
            return;
        }
        state->shared->current_chunk.store(nth, std::memory_order_seq_cst);
        if (src1->type != vec_dot_type && !(is_f16_column_group(dst) && src1->type == GGML_TYPE_F32) &&
            !state->shared->is_src1_converted) {
            convert_src1(params, src1, vec_dot_type);
        }
        return;
    }
    if (params->type == GGML_TASK_TYPE_FINALIZE) {
        return;
    }

    // A few activation columns go row by row (see k_max_vec_columns); both give the same bits.
    const bool is_converted = src1->type != vec_dot_type;
    const bool use_vec_rows = ne12 * ne13 == 1 && takes_vec_rows(type, ne11);
    if (is_converted && ne11 > 1 && !use_vec_rows &&
        mul_mat_tiled(params, dst, params->wdata, row_size, row_size * ne11, row_size * ne11 * ne12, vec_dot_type)) {
        return;
    }
    if (is_f16_column_group(dst) && (src1->type == GGML_TYPE_F32 || src1->type == GGML_TYPE_F16)) {
        mul_mat_f16_columns(params, dst, (const char *) src1->data, nb12, nb13, src1->type == GGML_TYPE_F32,
                            state->shared->current_chunk);
        return;
    }
    if (use_vec_rows) {
        // The phase may hold later products of the same activation (see ggml_mul_mat_can_share_phase).
        ggml_compute_state_shared * shared   = state->shared;
        const bool                  is_group = shared->n_grouped > 1 && shared->grouped[0] == dst;
        char *                      out      = static_cast<char *>(dst->data);
        mul_mat_vec_rows(params, is_group ? shared->grouped : &dst, is_group ? shared->grouped_out : &out,
                         is_group ? shared->n_grouped : 1,
                         is_converted ? (const char *) params->wdata : (const char *) src1->data,
                         is_converted ? row_size : nb11, state);
        return;
    }

    // The result as nr1 rows of nr0 values, cut into chunks.
    const int64_t nr0 = ne0;
    const int64_t nr1 = ne1 * ne2 * ne3;
    int64_t       nrc = traits->nrows;
    if (nr0 % 2 != 0 || ne11 % 2 != 0) {
        nrc = 1;
    }
    const int64_t chunk_size = nr0 == 1 || nr1 == 1 ? 64 : 16;
    int64_t       nchunk0    = (nr0 + chunk_size - 1) / chunk_size;
    int64_t       nchunk1    = (nr1 + chunk_size - 1) / chunk_size;
    // Too few chunks to balance, or memory on several nodes: one chunk per thread along the longer
    // side keeps each thread on its own rows.
    if (nchunk0 * nchunk1 < 4 * nth || ggml_is_numa()) {
        nchunk0 = nr0 > nr1 ? nth : 1;
        nchunk1 = nr0 > nr1 ? 1 : nth;
    }
    const int64_t dr0 = (nr0 + nchunk0 - 1) / nchunk0;
    const int64_t dr1 = (nr1 + nchunk1 - 1) / nchunk1;

    int64_t current = ith;
    while (current < nchunk0 * nchunk1) {
        const int64_t ith0 = current % nchunk0;
        const int64_t ith1 = current / nchunk0;
        ggml_compute_forward_mul_mat_one_chunk(params, dst, nrc, dr0 * ith0, std::min(dr0 * ith0 + dr0, nr0),
                                               dr1 * ith1, std::min(dr1 * ith1 + dr1, nr1));
        if (nth >= nchunk0 * nchunk1) {
            break;
        }
        current = state->shared->current_chunk.fetch_add(1, std::memory_order_seq_cst);
    }
}

bool ggml_mul_mat_can_share_phase(const ggml_tensor * first, const ggml_tensor * later) {
    // Only products with a several-row form: products row by row in one phase did not come out
    // faster than in phases of their own.
    return later->src[1] == first->src[1] && ggml_get_vec_dot_rows(first->src[0]->type) != nullptr &&
           ggml_get_vec_dot_rows(later->src[0]->type) != nullptr && is_vec_rows_product(first) && is_vec_rows_product(later) &&
           ggml_get_type_traits(later->src[0]->type)->vec_dot_type == ggml_get_type_traits(first->src[0]->type)->vec_dot_type;
}

bool ggml_mul_mat_converts_column(const ggml_tensor * dst) {
    const ggml_tensor * src1 = dst->src[1];
    return is_vec_rows_product(dst) && src1->ne[1] == 1 && src1->type == GGML_TYPE_F32 &&
           ggml_get_type_traits(dst->src[0]->type)->vec_dot_type != GGML_TYPE_F32 && !is_f16_column_group(dst);
}
