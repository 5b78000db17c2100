// The GPT-NeoX engine on the v2 tensor library (formats 400 to 404): loader and evaluation. The
// v3 engine's graph without scratch areas, on the v2 norm and rotary embedding (fixed frequency
// base); the cache holds the file's context. Formats 400 to 402 predate the par_res word, and 400
// numbers its record types as the file types do.
#include "gpt-neox.h"

#include "gpt-eval-parts.h"
#include "gpt-eval-v2.h"
#include "gpt-neox-tensors.h"

#include <cstring>

namespace {

// Entries of the evaluation graph (see gpt_graph_cost).
constexpr gpt_graph_cost k_graph_cost = { 7, 51, 7, 17 };

constexpr const char * k_load = "gpt_neox_v2_model_load";
constexpr const char * k_eval = "gpt_neox_v2_eval";

constexpr size_t MiB = 1024 * 1024;

constexpr int32_t k_format_no_par_res_old_types = 400;
constexpr int32_t k_format_no_par_res = 401;
constexpr int32_t k_format_no_par_res_serial = 402;

// Format 400's record type codes are the file-type numbering: 0 F32, 1 F16, 2 Q4_0, 3 Q4_1,
// 5 Q4_2, 6 Q4_3. -1 for a code without a type.
int32_t type_of_old_code(int32_t code) {
    switch (code) {
        case 0: return GGML_V2_TYPE_F32;
        case 1: return GGML_V2_TYPE_F16;
        case 2: return GGML_V2_TYPE_Q4_0;
        case 3: return GGML_V2_TYPE_Q4_1;
        case 5: return GGML_V2_TYPE_Q4_2;
        case 6: return GGML_V2_TYPE_Q4_3;
        default: return -1;
    }
}

// Reads straight into the record, which relies on gpt_neox_hparams keeping its 32-bit fields in
// the file's order. Formats 400 to 402 take seven words, six and then ftype; any other format
// takes eight, with par_res between them.
bool read_header(gpt_file_reader & reader, gpt_neox_hparams & hp, int32_t file_format, const std::string & fname) {
    // Set before reading because the record may be reused: formats 400 and 401 do not write the
    // field again, and a leftover 0 would make their blocks sequential.
    hp.par_res = 1;
    // n_vocab .. n_rot, the first six words of the record.
    if (!gpt_file_read_header(reader, &hp, 6, k_load, fname)) {
        return false;
    }
    const bool has_par_res = file_format != k_format_no_par_res_old_types && file_format != k_format_no_par_res &&
                             file_format != k_format_no_par_res_serial;
    if (has_par_res && !gpt_file_read_header(reader, &hp.par_res, 1, k_load, fname)) {
        return false;
    }
    if (file_format == k_format_no_par_res_serial) {
        hp.par_res = 0;
    }
    // Fetched on its own because one longer read would put the ftype of formats 400 to 402 into
    // par_res.
    return gpt_file_read_header(reader, &hp.ftype, 1, k_load, fname);
}

void create_tensors(gpt_neox_v2_model & model, enum ggml_v2_type wtype) {
    const gpt_neox_hparams & hp = model.hparams;
    const int64_t e = hp.n_embd;
    struct ggml_v2_context * ctx = model.ctx;
    gpt_neox_create_weights(
        model, [ctx](int64_t n) { return ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, n); },
        [ctx, wtype](int64_t ne0, int64_t ne1) { return ggml_v2_new_tensor_2d(ctx, wtype, ne0, ne1); });

    // Widened before multiplying, as the element count can pass 32 bits. With the record's
    // defaults, 16 x 4096 = 65536, and times 4096 gives 268435456 elements, 512 MiB per cache at
    // two bytes each.
    const int64_t n_mem = (int64_t) hp.n_layer * hp.n_ctx;
    model.memory_k = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F16, n_mem * e);
    model.memory_v = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F16, n_mem * e);
    printf("%s: memory_size = %8.2f MB, n_mem = %ld\n", k_load,
           (ggml_v2_nbytes(model.memory_k) + ggml_v2_nbytes(model.memory_v)) / 1024.0 / 1024.0, (long) n_mem);
}

} // namespace

LoadResult gpt_neox_v2_model_load(const std::string & fname, gpt_neox_v2_model & model, gpt_vocab & vocab,
                                  int32_t file_format) {
    printf("%s: loading model from '%s' - please wait ...\n", k_load, fname.c_str());

    gpt_file_reader reader(fname);
    if (!gpt_file_open(reader, k_load, fname)) {
        return LOAD_FAIL;
    }
    gpt_neox_hparams & hp = model.hparams;
    if (!read_header(reader, hp, file_format, fname)) {
        return LOAD_FAIL;
    }
    // Has to come before the thousands are stripped, since the printout derives qntvr from them:
    // an ftype of 2002 shows qntvr 2 and then leaves 2 for the weight type.
    gpt_neox_print_hparams(k_load, hp, nullptr);
    hp.ftype %= 1000;

    if (!gpt_file_read_vocab(reader, vocab, hp.n_vocab, false, k_load, fname)) {
        return LOAD_FAIL;
    }
    const enum ggml_v2_type wtype = gpt_v2_weight_type(k_load, fname, hp.ftype);
    if (wtype == GGML_V2_TYPE_COUNT) {
        return LOAD_FAIL;
    }
    // Comes before the estimate and the tensor creation, which take these sizes as they are;
    // evaluation later divides n_embd by n_head.
    if (!gpt_check_shape(k_load, fname, hp.n_vocab, hp.n_embd, hp.n_head, hp.n_layer, hp.n_rot, hp.n_ctx) ||
        !gpt_v2_check_weight_type(k_load, fname, hp.n_embd, wtype)) {
        return LOAD_FAIL;
    }
    if (!gpt_check_graph_room(k_load, fname, hp.n_layer, k_graph_cost, GGML_V2_MAX_NODES)) {
        return LOAD_FAIL;
    }

    // The caches enter at four bytes per element although they hold 16-bit floats.
    uint64_t weights = 0;
    // With the record's default sizes each cache is counted as 1 GiB, and the allowance is (6 + 16
    // x 16) x 512 = 134144 bytes.
    const uint64_t ctx_size = gpt_neox_ctx_size<float>(hp, ggml_v2_type_sizef(wtype), 4.0f, 512, weights);
    model.ctx = gpt_v2_model_context(k_load, fname, ctx_size, weights, reader.size());
    if (model.ctx == nullptr) {
        return LOAD_FAIL;
    }
    // The tensors must exist before the records are read, because each record's bytes go into the
    // data of the tensor registered in model.tensors.
    create_tensors(model, wtype);

    gpt_record_rules rules;
    rules.shape_message = gpt_shape_message::padded_d;
    rules.on_bad_bytes = LOAD_RETRY;
    const bool has_old_types = file_format == k_format_no_par_res_old_types;
    const LoadResult result = gpt_read_tensors(
        reader, model.tensors, rules, true, k_load,
        [has_old_types](const ggml_v2_tensor * t, const gpt_tensor_record & rec, gpt_model_tensor & expected,
                        size_t & file_bytes) {
            // Only format 400 is translated; other formats pass their code on unchanged. A format
            // 400 code of 4 has no type and goes on as -1.
            const int32_t ttype = has_old_types ? type_of_old_code(rec.ttype) : rec.ttype;
            return gpt_v2_describe(t, ttype, rec.nelements, expected, file_bytes);
        },
        [](ggml_v2_tensor * t) { return t->data; }, [](ggml_v2_tensor *, const std::string &) {});
    // The context is released so that another attempt starts without it, and the null pointer
    // marks it as gone. The layers and model.tensors keep stale pointers until the next load
    // creates the weights again.
    if (result == LOAD_RETRY) {
        ggml_v2_free(model.ctx);
        model.ctx = nullptr;
    }
    return result;
}

// Normalizes inp itself and returns the result without a residual, because the two block forms in
// the evaluation add different ones.
struct ggml_v2_tensor * gpt_neox_ff(const gpt_neox_layer_v2 & layer, struct ggml_v2_context * ctx,
                                    struct ggml_v2_tensor * inp) {
    struct ggml_v2_tensor * cur =
        gpt_v2_norm(ctx, inp, layer.post_attention_layernorm_w, layer.post_attention_layernorm_b);
    cur = gpt_v2_project(ctx, layer.dense_h_to_4h_w, layer.dense_h_to_4h_b, cur);
    cur = ggml_v2_gelu(ctx, cur);
    return gpt_v2_project(ctx, layer.dense_4h_to_h_w, layer.dense_4h_to_h_b, cur);
}

// The cache must already hold positions 0 to n_past - 1 from earlier calls; this call writes
// n_past to n_past + N - 1. The checks at the top reject a bad batch before the cache is touched.
bool gpt_neox_v2_eval(const gpt_neox_v2_model & model, const int n_threads, const int n_past,
                      const std::vector<int32_t> & embd_inp, std::vector<float> & embd_w, uint64_t & mem_per_token) {
    const int N = (int) embd_inp.size();
    const gpt_neox_hparams & hp = model.hparams;
    const int n_embd = hp.n_embd, n_layer = hp.n_layer, n_ctx = hp.n_ctx, n_head = hp.n_head, n_rot = hp.n_rot;
    const int d = n_embd / n_head;
    if (!gpt_check_positions(k_eval, n_past, N, n_ctx) || !gpt_check_ids(k_eval, embd_inp, model.hparams.n_vocab)) {
        return false;
    }

    // One work memory serves every call and every model of this engine, so evaluations must not
    // overlap in time.
    static gpt_v2_eval_memory memory;
    const size_t k_extra_bytes = 296 * MiB;
    // A batch whose graph would overflow the work buffer is evaluated in parts that fit.
    const auto fits = [&](int n, int at) {
        return gpt_v2_batch_fits(memory, mem_per_token, k_extra_bytes, n_threads, n_layer, n_embd, n_head, hp.n_vocab,
                                 n, at);
    };
    if (!fits(N, n_past)) {
        // Each part is evaluated at its own start position, so it attends to the keys and values
        // earlier parts left in the cache. The recursion ends because a part that fits skips this
        // branch.
        const auto part_eval = [&](int at, const std::vector<int32_t> & part, std::vector<float> & rows) {
            return gpt_neox_v2_eval(model, n_threads, at, part, rows, mem_per_token);
        };
        return gpt_eval_in_parts(k_eval, n_past, embd_inp, fits, part_eval, false, embd_w);
    }
    gpt_v2_eval_frame frame(memory, k_eval, mem_per_token, N, n_threads, k_extra_bytes);
    if (!frame.is_ready()) {
        return false;
    }
    struct ggml_v2_context * ctx0 = frame.ctx();
    struct ggml_v2_cgraph * gf = frame.graph();

    const size_t es = ggml_v2_element_size(model.memory_k);
    const int T = n_past + N;
    struct ggml_v2_tensor * inpL = ggml_v2_get_rows(ctx0, model.embed_in, gpt_v2_ids(ctx0, embd_inp));

    for (int il = 0; il < n_layer; ++il) {
        const gpt_neox_layer_v2 & layer = model.layers[il];
        const size_t layer_start = es * (size_t) il * n_ctx * n_embd;

        struct ggml_v2_tensor * cur = gpt_v2_norm(ctx0, inpL, layer.input_layernorm_w, layer.input_layernorm_b);
        cur = gpt_v2_project(ctx0, layer.query_key_value_w, layer.query_key_value_b, cur);

        // Per head its d queries, d keys and d values; heads 3d apart, tokens 3e apart.
        const auto part = [&](int k) {
            // With n_embd 4096 and 32 heads, d is 128: a token's row is 49152 bytes, heads start
            // 1536 bytes apart, and k = 1 begins at byte 512. The copy makes the slices contiguous
            // for the reshape below and lets the rotation work in place without touching cur.
            return ggml_v2_cont(ctx0, ggml_v2_view_3d(ctx0, cur, d, n_head, N, cur->nb[1] / n_head, cur->nb[1],
                                                      (size_t) k * sizeof(float) * d));
        };
        // Rotation starts at position n_past and covers queries and keys, not values. The rotated
        // keys are what the cache stores, so later calls use them without rotating them again.
        struct ggml_v2_tensor * Qcur = ggml_v2_rope_inplace(ctx0, part(0), n_past, n_rot, 2);
        struct ggml_v2_tensor * Kcur = ggml_v2_rope_inplace(ctx0, part(1), n_past, n_rot, 2);
        struct ggml_v2_tensor * Vcur = part(2);

        struct ggml_v2_tensor * k =
            ggml_v2_view_1d(ctx0, model.memory_k, (int64_t) N * n_embd, es * (size_t) n_embd * n_past + layer_start);
        // One row per channel, each n_ctx elements long, with the new tokens entering at column
        // n_past. For n_ctx 2048, n_past 10 and two-byte elements, channel c starts 4096c + 20
        // bytes into the layer's region.
        struct ggml_v2_tensor * v =
            ggml_v2_view_2d(ctx0, model.memory_v, N, n_embd, es * n_ctx, layer_start + es * n_past);
        // Both copies enter the graph before anything reads the cache. K and V below are views of
        // the cache tensors and do not depend on the copies, so without this order attention could
        // run on cells not yet written.
        ggml_v2_build_forward_expand(gf, ggml_v2_cpy(ctx0, Kcur, k));
        ggml_v2_build_forward_expand(
            gf, ggml_v2_cpy(ctx0, ggml_v2_transpose(ctx0, ggml_v2_reshape_2d(ctx0, Vcur, n_embd, N)), v));

        struct ggml_v2_tensor * Q = ggml_v2_permute(ctx0, Qcur, 0, 2, 1, 3);
        struct ggml_v2_tensor * K = gpt_v2_cached_keys(ctx0, model.memory_k, layer_start, n_embd, n_head, T);
        struct ggml_v2_tensor * KQ = gpt_v2_attention(ctx0, K, Q, n_embd, n_head, n_past);
        struct ggml_v2_tensor * V =
            gpt_v2_cached_values_view(ctx0, model.memory_v, layer_start, n_ctx, n_embd, n_head, T);
        cur = gpt_v2_merge_heads(ctx0, V, KQ, n_embd, N);
        struct ggml_v2_tensor * attn = gpt_v2_project(ctx0, layer.dense_w, layer.dense_b, cur);

        // Parallel: the feed-forward sees the block's input, giving x + attn + ff(x). Sequential:
        // it sees the attention's sum h = x + attn, giving h + ff(h). Swapping the forms raises no
        // error but changes the logits.
        if (hp.par_res != 0) {
            inpL = ggml_v2_add(ctx0, ggml_v2_add(ctx0, gpt_neox_ff(layer, ctx0, inpL), attn), inpL);
        } else {
            struct ggml_v2_tensor * h = ggml_v2_add(ctx0, attn, inpL);
            inpL = ggml_v2_add(ctx0, gpt_neox_ff(layer, ctx0, h), h);
        }
    }

    struct ggml_v2_tensor * x = gpt_v2_norm(ctx0, inpL, model.final_layer_norm_w, model.final_layer_norm_b);
    // Turns each token's n_embd values into n_vocab scores, the row width handed to compute.
    struct ggml_v2_tensor * logits = ggml_v2_mul_mat(ctx0, model.embed_out, x);
    frame.compute(logits, hp.n_vocab, embd_w, mem_per_token);
    return true;
}
