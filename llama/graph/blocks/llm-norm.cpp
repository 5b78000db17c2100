// The normalisation builder: layer norm or RMS norm of each row, then the optional weight and
// bias. The plain normalised tensor is named "norm" only when a weight or bias follows, which
// is what the tensor callback pins for small batches.
#include "graph/blocks/llm-blocks.h"

ggml_tensor * llm_build_norm(llm_build_context & b, ggml_tensor * cur, ggml_tensor * mw, ggml_tensor * mb,
                             llm_norm_type type, int il) {
    cur = type == LLM_NORM ? ggml_norm(b.ctx0, cur, b.hparams.f_norm_eps)
                           : ggml_rms_norm(b.ctx0, cur, b.hparams.f_norm_rms_eps);
    if (!mw && !mb) {
        return cur;
    }
    b.cb(cur, "norm", il);
    if (mw) {
        cur = ggml_mul(b.ctx0, cur, mw);
        if (mb) {
            b.cb(cur, "norm_w", il);
        }
    }
    if (mb) {
        cur = ggml_add(b.ctx0, cur, mb);
    }
    return cur;
}
