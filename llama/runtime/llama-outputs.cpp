// Output rows: their reservation, the wait for the computation that books the evaluation
// timings, and the getters of logits and embeddings by output row or batch position.
#include "runtime/llama-outputs.h"

#include "llama-impl.h"
#include "model/llama-model.h"
#include "runtime/llama-context.h"

#include "ggml-cuda.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

void llama_output_capacity(const llama_context & lctx, size_t n_outputs, size_t * n_logits, size_t * n_embd) {
    const llama_hparams & hparams = lctx.model->hparams;
    const llama_cparams & cparams = lctx.cparams;

    const size_t n_outputs_max = std::max(n_outputs, (size_t) cparams.n_seq_max);
    const bool has_logits = cparams.causal_attn;
    const bool has_embd   = cparams.embeddings && (hparams.causal_attn || cparams.pooling_type == LLAMA_POOLING_TYPE_NONE);

    *n_logits = has_logits ? hparams.n_vocab * n_outputs_max : 0;
    *n_embd   = has_embd ? hparams.n_embd * n_outputs_max : 0;
}

// All or nothing: the new buffer is taken before the old one goes, so a reservation that fails
// for want of memory leaves the outputs, their sizes and their rows as they were (a refused state
// restore promises an unchanged context, and a later save reads those rows).
size_t llama_output_reserve(llama_context & lctx, size_t n_outputs) {
    const llama_cparams & cparams = lctx.cparams;
    const size_t n_outputs_max = std::max(n_outputs, (size_t) cparams.n_seq_max);

    // The floats of one row first, so that the sizes below cannot wrap.
    size_t logits_size = 0, embd_size = 0;
    llama_output_capacity(lctx, 0, &logits_size, &embd_size);
    const size_t row_floats = (logits_size + embd_size) / std::max<size_t>(cparams.n_seq_max, 1);
    if (row_floats > 0 && n_outputs_max > SIZE_MAX / sizeof(float) / row_floats) {
        llama_log_error("%s: %zu output rows are too many\n", "llama_output_reserve", n_outputs);
        return 0;
    }
    llama_output_capacity(lctx, n_outputs, &logits_size, &embd_size);

    const size_t prev_size = lctx.output_buf ? ggml_backend_buffer_get_size(lctx.output_buf) : 0;
    const size_t new_size  = (logits_size + embd_size) * sizeof(float);
    if (!lctx.output_buf || prev_size < new_size) {
        ggml_backend_buffer_type_t buft = ggml_backend_cuda_host_buffer_type();
        if (!buft) {
            buft = ggml_backend_cpu_buffer_type();
        }
        ggml_backend_buffer_t buf = ggml_backend_buft_alloc_buffer(buft, new_size);
        if (!buf) {
            llama_log_error("%s: failed to allocate output buffer of size %.2f MiB\n", "llama_output_reserve",
                            new_size / (1024.0 * 1024.0));
            return 0;
        }
        if (lctx.output_buf) {
            ggml_backend_buffer_free(lctx.output_buf);
        }
        lctx.output_buf = buf;
    }
    if (lctx.output_ids.empty()) {
        lctx.output_ids.resize(cparams.n_batch);
    }

    lctx.logits_size = logits_size;
    lctx.embd_size   = embd_size;
    float * output_base = (float *) ggml_backend_buffer_get_base(lctx.output_buf);
    lctx.logits = logits_size > 0 ? output_base : nullptr;
    lctx.embd   = embd_size > 0 ? output_base + logits_size : nullptr;

    lctx.output_size = n_outputs_max;
    std::fill(lctx.output_ids.begin(), lctx.output_ids.end(), -1);
    ggml_backend_buffer_clear(lctx.output_buf, 0);
    lctx.n_outputs = 0;
    return n_outputs_max;
}

void llama_synchronize(struct llama_context * ctx) {
    if (ctx->sched) {
        ggml_backend_sched_synchronize(ctx->sched);
    }

    // only now are the queued evaluations finished: book them as generation (one token) or
    // prompt processing (several)
    const int64_t now = ggml_time_us();
    if (ctx->queued_tokens == 1) {
        ctx->t_eval_us += now - ctx->t_queue_start_us;
        ctx->n_eval++;
    } else if (ctx->queued_tokens > 1) {
        ctx->t_p_eval_us += now - ctx->t_queue_start_us;
        ctx->n_p_eval += (int32_t) ctx->queued_tokens;
    }
    if (ctx->queued_tokens > 0 && !ctx->first_eval_done) {
        ctx->t_load_us = now - ctx->t_start_us;
        ctx->first_eval_done = true;
    }
    ctx->queued_tokens = 0;
    ctx->t_queue_start_us = 0;
}

float * llama_get_logits(struct llama_context * ctx) {
    llama_synchronize(ctx);
    return ctx->logits;
}

float * llama_get_embeddings(struct llama_context * ctx) {
    llama_synchronize(ctx);
    return ctx->embd;
}

namespace {

// The output row of batch position i (negative: rows from the end), or -1 with *why set.
int32_t output_row(const llama_context & ctx, int32_t i, std::string & why) {
    int32_t j;
    if (i < 0) {
        j = ctx.n_outputs + i;
        if (j < 0) {
            why = llama_format("negative index out of range [0, %d)", ctx.n_outputs);
            return -1;
        }
    } else {
        if ((size_t) i >= ctx.output_ids.size()) {
            why = llama_format("out of range [0, %lu)", (unsigned long) ctx.output_ids.size());
            return -1;
        }
        j = ctx.output_ids[i];
    }
    if (j < 0) {
        why = llama_format("batch.logits[%d] != true", i);
        return -1;
    }
    if (j >= ctx.n_outputs) {
        why = llama_format("corrupt output buffer (j=%d, n_outputs=%d)", j, ctx.n_outputs);
        return -1;
    }
    return j;
}

} // namespace

float * llama_get_logits_ith(struct llama_context * ctx, int32_t i) {
    llama_synchronize(ctx);
    std::string why = "no logits";
    const int32_t j = ctx->logits ? output_row(*ctx, i, why) : -1;
    if (j < 0) {
        llama_log_error("%s: invalid logits id %d, reason: %s\n", "llama_get_logits_ith", i, why.c_str());
        return nullptr;
    }
    return ctx->logits + (size_t) j * ctx->model->hparams.n_vocab;
}

float * llama_get_embeddings_ith(struct llama_context * ctx, int32_t i) {
    llama_synchronize(ctx);
    std::string why = "no embeddings";
    const int32_t j = ctx->embd ? output_row(*ctx, i, why) : -1;
    if (j < 0) {
        llama_log_error("%s: invalid embeddings id %d, reason: %s\n", "llama_get_embeddings_ith", i, why.c_str());
        return nullptr;
    }
    return ctx->embd + (size_t) j * ctx->model->hparams.n_embd;
}

float * llama_get_embeddings_seq(struct llama_context * ctx, llama_seq_id seq_id) {
    llama_synchronize(ctx);
    auto it = ctx->embd_by_seq.find(seq_id);
    return it == ctx->embd_by_seq.end() ? nullptr : it->second.data();
}
