// The most end-to-end thing the library does so far: it writes a tiny llama-family model (Q8_0
// weights, a 32-token vocabulary) with the GGUF writer, loads it through the engine's load function
// (which prints the model's metadata and placement), and computes one RMS-normalised product of
// its token embeddings with the output matrix on the CPU.
#include "ggml-cpu.h"
#include "llama.h"
#include "tiny-model.h"

#include <cstdio>

int main() {
    tiny_llama_config cfg;
    cfg.n_vocab = 32;
    cfg.matrix_type = GGML_TYPE_Q8_0;
    tiny_gguf file;
    tiny_llama(file, cfg);
    const std::string & path = file.write();

    llama_model_params params = llama_model_default_params();
    llama_model * model = llama_load_model_from_file(path.c_str(), params);
    if (model == nullptr) {
        std::fprintf(stderr, "qlfn-demo: the tiny model did not load\n");
        return 1;
    }
    llama_free_model(model);
    std::printf("\nqlfn-demo: loaded and freed the tiny model %s\n", path.c_str());

    // The same shapes as a first decoding step: norm(embedding of token 5) times the output matrix.
    ggml_context * ctx = ggml_init({1 << 20, nullptr, false});
    ggml_tensor * emb = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, cfg.n_embd, cfg.n_vocab);
    for (int64_t i = 0; i < ggml_nelements(emb); ++i) {
        ggml_set_f32_1d(emb, (int) i, tiny_value("token_embd.weight", i));
    }
    ggml_tensor * row = ggml_view_1d(ctx, emb, cfg.n_embd, 5 * emb->nb[1]);
    ggml_tensor * logits = ggml_mul_mat(ctx, emb, ggml_rms_norm(ctx, row, 1e-5f));
    ggml_cgraph * graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, logits);
    const ggml_status status = ggml_graph_compute_with_ctx(ctx, graph, 2);

    int best = 0;
    for (int i = 1; i < (int) cfg.n_vocab; ++i) {
        if (ggml_get_f32_1d(logits, i) > ggml_get_f32_1d(logits, best)) {
            best = i;
        }
    }
    std::printf("qlfn-demo: %s; %d graph nodes; the largest of %u logits is token %d (%.4f)\n",
                ggml_status_to_string(status), graph->n_nodes, cfg.n_vocab, best, ggml_get_f32_1d(logits, best));
    ggml_free(ctx);
    return status == GGML_STATUS_SUCCESS ? 0 : 1;
}
