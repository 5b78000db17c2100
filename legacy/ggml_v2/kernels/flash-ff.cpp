// The v2 fused feed-forward (FLASH_FF): for one input row a, GELU(b0 . a + b1) through the
// half-precision table, then c0 . that + c1, with the hidden row kept in one scratch row per thread.
// Weights b0 (one row per hidden unit) and c0 (one row per output feature) and the input are F16,
// the biases F32. Offsets are 32-bit ints.
#include "kernels/v2-kernels.h"

#include "kernels/vec.h"

// Fills each dst row from the matching row of a in two matrix steps with the activation between
// them. The dispatcher at the end picks the kernel by the type of b0, and the kernel checks shapes
// and strides in every phase, then returns unless the phase is COMPUTE. Threads take separate
// ranges of rows and share only the operands they read; each writes its own slice of wdata and its
// own dst rows, so no locking is needed.
void ggml_v2_compute_forward_flash_ff_f16(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * a,
                                          const struct ggml_v2_tensor * b0, const struct ggml_v2_tensor * b1,
                                          const struct ggml_v2_tensor * c0, const struct ggml_v2_tensor * c1,
                                          struct ggml_v2_tensor * dst) {
    const int nea0 = int(a->ne[0]), nea1 = int(a->ne[1]), nea2 = int(a->ne[2]), nea3 = int(a->ne[3]);
    const int neb00 = int(b0->ne[0]), neb01 = int(b0->ne[1]), neb10 = int(b1->ne[0]), neb11 = int(b1->ne[1]);
    const int nec00 = int(c0->ne[0]), nec01 = int(c0->ne[1]), nec02 = int(c0->ne[2]), nec03 = int(c0->ne[3]);
    const int nec10 = int(c1->ne[0]), nec11 = int(c1->ne[1]);
    const int ne0 = int(dst->ne[0]), ne1 = int(dst->ne[1]), ne2 = int(dst->ne[2]);
    const int nba0 = int(a->nb[0]), nba1 = int(a->nb[1]), nba2 = int(a->nb[2]), nba3 = int(a->nb[3]);
    const int nbb00 = int(b0->nb[0]), nbb01 = int(b0->nb[1]), nbb02 = int(b0->nb[2]), nbb03 = int(b0->nb[3]);
    const int nbb10 = int(b1->nb[0]);
    const int nbc00 = int(c0->nb[0]), nbc01 = int(c0->nb[1]), nbc02 = int(c0->nb[2]), nbc03 = int(c0->nb[3]);
    const int nbc10 = int(c1->nb[0]);
    const int nb0 = int(dst->nb[0]), nb1 = int(dst->nb[1]), nb2 = int(dst->nb[2]), nb3 = int(dst->nb[3]);
    const int D = nea0, M = neb01;

    GGML_V2_ASSERT(ne0 == nea0);
    GGML_V2_ASSERT(ne1 == nea1);
    GGML_V2_ASSERT(ne2 == nea2);
    // The dispatcher looks at the type of b0 alone, so for a and c0 the two-byte element stride is
    // the check that they hold halves. It also lets the dot products read each row as a packed
    // array.
    GGML_V2_ASSERT(nba0 == sizeof(ggml_v2_fp16_t));
    GGML_V2_ASSERT(nbb00 == sizeof(ggml_v2_fp16_t));
    GGML_V2_ASSERT(nbb10 == sizeof(float));
    GGML_V2_ASSERT(nbc00 == sizeof(ggml_v2_fp16_t));
    GGML_V2_ASSERT(nbc10 == sizeof(float));
    // b0 takes D features to M hidden units and c0 takes them back to D. With D = 4 and M = 16, b0
    // has 16 rows of 4 and c0 has 4 rows of 16.
    GGML_V2_ASSERT(neb00 == D);
    GGML_V2_ASSERT(neb10 == M);
    GGML_V2_ASSERT(neb11 == 1);
    GGML_V2_ASSERT(nec00 == M);
    GGML_V2_ASSERT(nec01 == D);
    GGML_V2_ASSERT(nec10 == D);
    GGML_V2_ASSERT(nec11 == 1);
    GGML_V2_ASSERT(nb0 == sizeof(float));
    GGML_V2_ASSERT(nb0 <= nb1);
    GGML_V2_ASSERT(nb1 <= nb2);
    GGML_V2_ASSERT(nb2 <= nb3);
    if (params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }

    const auto       rows = ggml_v2_chunk_rows(nea1 * nea2 * nea3, params->ith, params->nth);
    // Slices lie 2 * M + 16 floats apart; S fills the first M and S16, at half the element size,
    // the next M / 2. With M = 8, thread 1 starts at float 32, with S in 32 to 39 and S16 in 40 to
    // 43; the rest is a gap before the next thread's slice. wdata has to hold nth slices.
    float *          S    = static_cast<float *>(params->wdata) + params->ith * (2 * M + 16);
    ggml_v2_fp16_t * S16  = reinterpret_cast<ggml_v2_fp16_t *>(S + M);
    const char *ad = static_cast<const char *>(a->data), *b0d = static_cast<const char *>(b0->data);
    const char *c0d = static_cast<const char *>(c0->data);
    const auto *b1d = static_cast<const float *>(b1->data), *c1d = static_cast<const float *>(c1->data);
    char * dd = static_cast<char *>(dst->data);
    for (int ir = rows.ir0; ir < rows.ir1; ++ir) {
        const ggml_v2_row_coords r = ggml_v2_unflatten_row(ir, nea1, nea2);
        const auto * a_row = reinterpret_cast<const ggml_v2_fp16_t *>(ad + r.i1 * nba1 + r.i2 * nba2 + r.i3 * nba3);
        for (int ic = 0; ic < M; ++ic) {
            ggml_v2_vec_dot_f16(D, S + ic,
                                reinterpret_cast<const ggml_v2_fp16_t *>(b0d + ic * nbb01 + r.i2 * nbb02 + r.i3 * nbb03),
                                a_row);
        }
        // The bias must go in before the lookup, since GELU is not linear. The table is indexed by
        // the bit pattern of the rounded sum and yields halves, so S16 can go straight into the
        // second product.
        for (int i = 0; i < M; ++i) {
            S[i] += b1d[i];
            S16[i] = ggml_v2_table_gelu_f16[ggml_v2_to_fp16(S[i])];
        }
        auto * out = reinterpret_cast<float *>(dd + r.i1 * nb1 + r.i2 * nb2 + r.i3 * nb3);
        // c0 may hold fewer planes than a (nothing stops it): a plane of a takes c0's plane by remainder.
        const char * c0_plane = c0d + (r.i2 % nec02) * nbc02 + (r.i3 % nec03) * nbc03;
        // This needs the whole of S16, as every output feature sums over all M hidden units.
        for (int ic = 0; ic < D; ++ic) {
            ggml_v2_vec_dot_f16(M, reinterpret_cast<float *>(reinterpret_cast<char *>(out) + ic * nb0),
                                reinterpret_cast<const ggml_v2_fp16_t *>(c0_plane + ic * nbc01),
                                S16);
        }
        // Added last because the dot products store into out and would overwrite a bias put there
        // earlier. The same c1 row serves every row of a.
        ggml_v2_vec_acc_f32(D, out, c1d);
    }
}

// The weights decide the variant: only F16 b0 has one.
void ggml_v2_compute_forward_flash_ff(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * a,
                                      const struct ggml_v2_tensor * b0, const struct ggml_v2_tensor * b1,
                                      const struct ggml_v2_tensor * c0, const struct ggml_v2_tensor * c1,
                                      struct ggml_v2_tensor * dst) {
    switch (b0->type) {
        case GGML_V2_TYPE_F16: ggml_v2_compute_forward_flash_ff_f16(params, a, b0, b1, c0, c1, dst); break;
        default: GGML_V2_ASSERT(false);
    }
}
