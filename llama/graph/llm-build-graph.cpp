// The graph construction frame: fills the build record, opens the per-build tensor context over
// the context's record buffer, installs the tensor callback that names every intermediate
// tensor (and pins a few to a backend), and hands the build to the architecture's builder.
#include "graph/arch/llm-builders.h"

#include "llama-impl.h"
#include "model/llama-model.h"
#include "runtime/llama-context.h"

#include <cinttypes>
#include <cstring>
#include <stdexcept>

llm_build_context::llm_build_context(llama_context & lctx, const llama_batch & batch, const llm_build_cb & cb,
                                     bool worst_case)
    : model(*lctx.model),
      lctx(lctx),
      hparams(model.hparams),
      cparams(lctx.cparams),
      batch(batch),
      kv_self(lctx.kv_self),
      n_embd(hparams.n_embd),
      n_layer(hparams.n_layer),
      n_rot(hparams.n_rot),
      n_ctx(cparams.n_ctx),
      n_head(hparams.n_head),
      n_head_kv(hparams.n_head_kv),
      n_embd_head_k(hparams.n_embd_head_k),
      n_embd_k_gqa(hparams.n_embd_k_gqa()),
      n_embd_head_v(hparams.n_embd_head_v),
      n_embd_v_gqa(hparams.n_embd_v_gqa()),
      n_expert(hparams.n_expert),
      n_expert_used(hparams.n_expert_used),
      freq_base(cparams.rope_freq_base),
      freq_scale(cparams.rope_freq_scale),
      ext_factor(cparams.yarn_ext_factor),
      attn_factor(cparams.yarn_attn_factor),
      beta_fast(cparams.yarn_beta_fast),
      beta_slow(cparams.yarn_beta_slow),
      norm_eps(hparams.f_norm_eps),
      norm_rms_eps(hparams.f_norm_rms_eps),
      n_tokens(batch.n_tokens),
      n_kv(worst_case ? (int32_t) kv_self.size : (int32_t) kv_self.n_kv),
      n_outputs(worst_case ? batch.n_tokens : lctx.n_outputs),
      kv_head(worst_case ? (kv_self.recurrent ? 0 : (int32_t) kv_self.size - batch.n_tokens) : (int32_t) kv_self.head),
      n_orig_ctx((int32_t) cparams.n_yarn_orig_ctx),
      flash_attn(cparams.flash_attn),
      pooling_type(cparams.pooling_type),
      rope_type(hparams.rope_type),
      cb(cb),
      graph_meta_buf(lctx.graph_meta_buf) {}

void llm_build_context::init() {
    ggml_init_params params = {
        /*.mem_size   =*/ graph_meta_buf.size(),
        /*.mem_buffer =*/ graph_meta_buf.data(),
        /*.no_alloc   =*/ true,
    };
    ctx0 = ggml_init(params);

    lctx.inp_tokens  = nullptr;
    lctx.inp_embd    = nullptr;
    lctx.inp_pos     = nullptr;
    lctx.inp_out_ids = nullptr;
    lctx.inp_KQ_mask = nullptr;
    lctx.inp_K_shift = nullptr;
    lctx.inp_mean    = nullptr;
    lctx.inp_cls     = nullptr;
    lctx.inp_s_copy  = nullptr;
    lctx.inp_s_mask  = nullptr;
    lctx.inp_s_seq   = nullptr;
    lctx.inp_K_rows  = nullptr;
}

void llm_build_context::free() {
    if (ctx0) {
        ggml_free(ctx0); // the records stay in graph_meta_buf, which ctx0 does not own
        ctx0 = nullptr;
    }
}

namespace {

// Closes the build's tensor context however the build ends.
struct build_scope {
    llm_build_context & b;
    explicit build_scope(llm_build_context & b) : b(b) { b.init(); }
    ~build_scope() { b.free(); }
};

// "name-il" into the tensor's name, as ggml_format_name with "%s-%d" writes it (cut to the name
// field), without a formatted print: this runs for most tensors of every token's graph.
void set_block_name(ggml_tensor * t, const char * name, int il) {
    char digits[16];
    int n_digits = 0;
    unsigned v = (unsigned) il;
    do {
        digits[n_digits++] = (char) ('0' + v % 10);
        v /= 10;
    } while (v != 0);
    char buf[GGML_MAX_NAME];
    const size_t room = sizeof(buf) - 1;
    size_t len = strnlen(name, room);
    memcpy(buf, name, len);
    if (len < room) {
        buf[len++] = '-';
    }
    while (n_digits > 0 && len < room) {
        buf[len++] = digits[--n_digits];
    }
    buf[len] = '\0';
    memcpy(t->name, buf, len + 1);
}

// Names the tensor ("name-il" inside the blocks) and pins what the scheduler should not move:
// the merged attention result to the CPU when the cache stays in host memory, and, for small
// batches or a fully offloaded model, each block's norms to the first backend that can use that
// block's weights (so the weights are not copied for a few rows).
void llama_graph_tensor_cb(llama_context & lctx, const llama_batch & batch, ggml_tensor * cur, const char * name,
                           int il) {
    if (il >= 0) {
        set_block_name(cur, name, il);
    } else {
        ggml_set_name(cur, name);
    }

    if (!lctx.cparams.offload_kv && strcmp(name, "kqv_merged_cont") == 0) {
        ggml_backend_sched_set_tensor_backend(lctx.sched, cur, lctx.backend_cpu);
    }

    const llama_model & model = *lctx.model;
    const bool full_offload = model.n_gpu_layers > (int) model.hparams.n_layer;
    if ((batch.n_tokens >= 32 && !full_offload) || il < 0 || strcmp(name, "norm") != 0) {
        return;
    }
    ggml_backend_buffer_type_t buft = model.buft_layer[il].buft_other;
    for (ggml_backend_t backend : lctx.backends) {
        if (ggml_backend_buft_supports_backend(buft, backend)) {
            ggml_backend_sched_set_tensor_backend(lctx.sched, cur, backend);
            break;
        }
    }
}

const char * arch_display_name(llm_arch arch) {
    try {
        return llm_arch_name(arch);
    } catch (const std::out_of_range &) {
        return "(unknown)";
    }
}

} // namespace

ggml_cgraph * llama_build_graph(llama_context & lctx, const llama_batch & batch, bool worst_case) {
    const llm_builder_fn build = llm_builder_for(lctx.model->arch);
    if (!build) {
        throw std::runtime_error(llama_format("architecture '%s' has no graph builder",
                                              arch_display_name(lctx.model->arch)));
    }
    // the last block selects the output rows, which the decode step then fills: without blocks the
    // selection is never made and every decode would stop on the missing input
    if (lctx.model->hparams.n_layer == 0) {
        throw std::runtime_error(llama_format("%s model has no blocks", arch_display_name(lctx.model->arch)));
    }
    // the scheduler keeps a hash slot per node and leaf, as many as a graph holds nodes; a deeper
    // model would overflow the graph while building or the scheduler while allocating
    const int64_t nodes = llm_graph_nodes_bound(*lctx.model);
    if (nodes > LLAMA_MAX_NODES) {
        throw std::runtime_error(llama_format("%s model of %u blocks needs up to %" PRId64
                                              " graph nodes and leaves, more than the %d a graph holds",
                                              arch_display_name(lctx.model->arch), lctx.model->hparams.n_layer,
                                              nodes, LLAMA_MAX_NODES));
    }

    const llm_build_cb cb = [&](ggml_tensor * cur, const char * name, int il) {
        llama_graph_tensor_cb(lctx, batch, cur, name, il);
    };
    llm_build_context b(lctx, batch, cb, worst_case);
    build_scope scope(b);
    return build(b);
}
