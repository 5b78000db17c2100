// The graph inputs shared by the builders: embeddings, positions, the attention mask and the
// kept output rows. Each is stored in the context so that the decode step can fill it.
#include "graph/blocks/llm-blocks.h"
#include "runtime/llama-context.h"

ggml_tensor * llm_build_inp_embd(llm_build_context & b, ggml_tensor * tok_embd) {
    llama_context & lctx = b.lctx;
    ggml_tensor * inpL;
    if (b.batch.token) {
        lctx.inp_tokens = ggml_new_tensor_1d(b.ctx0, GGML_TYPE_I32, b.n_tokens);
        b.cb(lctx.inp_tokens, "inp_tokens", -1);
        ggml_set_input(lctx.inp_tokens);
        inpL = ggml_get_rows(b.ctx0, tok_embd, lctx.inp_tokens);
    } else {
        lctx.inp_embd = ggml_new_tensor_2d(b.ctx0, GGML_TYPE_F32, b.n_embd, b.n_tokens);
        ggml_set_input(lctx.inp_embd);
        inpL = lctx.inp_embd;
    }
    b.cb(inpL, "inp_embd", -1);
    return inpL;
}

ggml_tensor * llm_build_context::build_inp_pos() {
    lctx.inp_pos = ggml_new_tensor_1d(ctx0, GGML_TYPE_I32, n_tokens);
    cb(lctx.inp_pos, "inp_pos", -1);
    ggml_set_input(lctx.inp_pos);
    return lctx.inp_pos;
}

ggml_tensor * llm_build_context::build_inp_KQ_mask(bool over_cache) {
    lctx.inp_KQ_mask = ggml_new_tensor_2d(ctx0, GGML_TYPE_F32, over_cache ? n_kv : n_tokens,
                                          GGML_PAD(n_tokens, GGML_KQ_MASK_PAD));
    cb(lctx.inp_KQ_mask, "KQ_mask", -1);
    ggml_set_input(lctx.inp_KQ_mask);
    // the fused kernel reads an F16 mask; the input stays F32 for the soft-max path and the filler
    return flash_attn ? ggml_cast(ctx0, lctx.inp_KQ_mask, GGML_TYPE_F16) : lctx.inp_KQ_mask;
}

ggml_tensor * llm_build_context::build_inp_out_ids() {
    lctx.inp_out_ids = ggml_new_tensor_1d(ctx0, GGML_TYPE_I32, n_outputs);
    cb(lctx.inp_out_ids, "inp_out_ids", -1);
    ggml_set_input(lctx.inp_out_ids);
    return lctx.inp_out_ids;
}
