// Feeding image embeddings to a language model: the width check between the projector and the
// model, and the evaluation of an embedding's rows through llama_decode in batches, at
// consecutive positions of sequence 0.
#include "llava.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

bool llava_validate_embed_size(const llama_context * ctx_llama, const clip_context * ctx_clip) {
    if (ctx_llama == nullptr || ctx_clip == nullptr) {
        fprintf(stderr, "%s: failed to compare: no language model or projector\n", __func__);
        return false;
    }
    const int n_image_embd = clip_n_mmproj_embd(ctx_clip);
    const int n_llama_embd = llama_n_embd(llama_get_model(ctx_llama));
    if (n_image_embd != n_llama_embd) {
        fprintf(stderr,
                "%s: embedding dim of the multimodal projector (%d) is not equal to that of LLaMA (%d). Make sure that "
                "you use the correct mmproj file.\n",
                __func__, n_image_embd, n_llama_embd);
        return false;
    }
    return true;
}

bool llava_eval_image_embed(llama_context * ctx_llama, const llava_image_embed * embed, int n_batch, int * n_past) {
    if (ctx_llama == nullptr || embed == nullptr || n_past == nullptr) {
        fprintf(stderr, "%s: failed to eval: no context, embedding or position\n", __func__);
        return false;
    }
    // A batch of no rows would never advance; a negative count or missing rows cannot be read.
    if (n_batch < 1 || embed->n_positions < 0 || (embed->n_positions > 0 && embed->embedding == nullptr)) {
        fprintf(stderr, "%s: failed to eval: batch size %d, %d rows%s\n", __func__, n_batch, embed->n_positions,
                embed->embedding == nullptr ? " and no embedding" : "");
        return false;
    }
    // n_past ends one past the last row's position, which must stay a position.
    if (int64_t(*n_past) + embed->n_positions > INT32_MAX) {
        fprintf(stderr, "%s: failed to eval: %d rows from position %d pass the largest position %d\n", __func__,
                embed->n_positions, *n_past, INT32_MAX);
        return false;
    }
    const int64_t n_embd = llama_n_embd(llama_get_model(ctx_llama));
    for (int64_t i = 0; i < embed->n_positions; i += n_batch) {
        const int32_t n_eval = int32_t(std::min<int64_t>(n_batch, embed->n_positions - i));
        llama_batch   batch  = {};
        batch.n_tokens       = n_eval;
        batch.embd           = embed->embedding + i * n_embd;
        batch.all_pos_0      = *n_past;
        batch.all_pos_1      = 1;
        batch.all_seq_id     = 0;
        if (llama_decode(ctx_llama, batch) != 0) {
            fprintf(stderr, "%s : failed to eval\n", __func__);
            return false;
        }
        *n_past += n_eval;
    }
    return true;
}
