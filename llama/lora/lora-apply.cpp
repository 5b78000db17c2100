// Applying a LoRA adapter to a loaded model: read the adapter's index, check every weight it
// changes, then per weight build a small graph (product of the factors, scaling, addition, cast)
// on the CPU backend over a working copy and write the result into the model's tensor, wherever
// that lives. Memory stays bounded by the largest weight: one context and graph at a time.
#include "lora/lora-apply.h"

#include "llama-impl.h"
#include "loader/llama-file.h"
#include "loader/llama-model-loader.h"
#include "lora/lora-file.h"
#include "lora/lora-plan.h"
#include "model/llama-model.h"

#include "ggml-alloc.h"
#include "ggml-backend.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// Shared by the helpers and the applier class, so a message from any of them carries the name of
// the entry point, which __func__ inside a method would not give.
constexpr const char * k_func = "llama_apply_lora_from_file_internal";

// A, B, the working copy and the at most five nodes of one update, with room to spare.
constexpr size_t k_update_tensors = 128;

struct backend_deleter {
    void operator()(ggml_backend_t b) const { ggml_backend_free(b); }
};
struct buffer_deleter {
    void operator()(ggml_backend_buffer_t b) const { ggml_backend_buffer_free(b); }
};
struct gallocr_deleter {
    void operator()(ggml_gallocr_t g) const { ggml_gallocr_free(g); }
};
using backend_ptr = std::unique_ptr<ggml_backend, backend_deleter>;
using buffer_ptr  = std::unique_ptr<ggml_backend_buffer, buffer_deleter>;
using gallocr_ptr = std::unique_ptr<ggml_gallocr, gallocr_deleter>;

// Describes the factor only: the context is created with no_alloc, so the tensor has no memory
// until apply allocates a buffer for the whole context.
ggml_tensor * new_factor(ggml_context * ctx, const lora_tensor_meta & meta) {
    ggml_tensor * t = ggml_new_tensor_2d(ctx, meta.type, meta.ne[0], meta.ne[1]);
    ggml_set_name(t, meta.name.c_str());
    return t;
}

// Goes through a host buffer that the caller keeps between calls, so its capacity settles at the
// largest factor. The tensor must already be allocated and hold at least meta.nbytes bytes.
void read_factor(const llama_file & file, const lora_tensor_meta & meta, ggml_tensor * t, std::vector<uint8_t> & buf) {
    buf.resize(meta.nbytes);
    file.seek(meta.offset, SEEK_SET);
    file.read_raw(buf.data(), meta.nbytes);
    ggml_backend_tensor_set(t, buf.data(), 0, meta.nbytes);
}

// Keeps references and plain pointers to the file, base loader and backend, which must outlive it.
// Between weights it carries over just the staging buffer and the warned flag.
class lora_applier {
public:
    lora_applier(const llama_file & file, const llama_model_loader * base, float scaling, ggml_backend_t backend)
        : file_(file), base_(base), scaling_(scaling), backend_(backend) {}

    // False with the reason logged; read errors are runtime errors.
    bool apply(const lora_weight_update & u);

private:
    const llama_file &         file_;
    const llama_model_loader * base_;
    const float                scaling_;
    ggml_backend_t             backend_;
    std::vector<uint8_t>       read_buf_;
    bool                       warned_quantized_ = false;
};

// The order matters: describe the inputs, allocate them, fill them, then build and run the graph.
// The model's tensor is written in the last step, so a failed update leaves that weight unchanged.
bool lora_applier::apply(const lora_weight_update & u) {
    const ggml_init_params params = {
        /*mem_size   =*/ ggml_tensor_overhead() * k_update_tensors + ggml_graph_overhead(),
        /*mem_buffer =*/ nullptr,
        /*no_alloc   =*/ true,
    };
    llama_ggml_context_ptr ctx(ggml_init(params));
    if (!ctx) {
        llama_log_error("%s: error: failed to initialize lora context\n", k_func);
        return false;
    }

    ggml_tensor * a    = new_factor(ctx.get(), *u.a);
    ggml_tensor * b    = new_factor(ctx.get(), *u.b);
    // Takes shape and type from the start tensor, without its data. The name has to be set before
    // load_data_for, which receives nothing but this tensor to tell which weight is wanted.
    ggml_tensor * work = ggml_dup_tensor(ctx.get(), u.start);
    ggml_set_name(work, ggml_get_name(u.weight));

    const ggml_backend_buffer_type_t buft = ggml_backend_cpu_buffer_type();
    // Allocates the three tensors that exist so far. Graph nodes are created later, so they stay
    // without memory here and are placed by the graph allocator.
    buffer_ptr data_buf(ggml_backend_alloc_ctx_tensors_from_buft(ctx.get(), buft));
    if (!data_buf) {
        llama_log_error("%s: error: failed to allocate lora tensors\n", k_func);
        return false;
    }

    read_factor(file_, *u.a, a, read_buf_);
    read_factor(file_, *u.b, b, read_buf_);
    // With a base model the sum starts from the file's values, so earlier changes to this weight
    // are replaced. Without one it starts from the current values, so adapters applied in turn add
    // up.
    if (base_ != nullptr) {
        base_->load_data_for(work);
    } else {
        ggml_backend_tensor_copy(u.weight, work);
    }

    // Tests the type the sum is held in, not the target's: an F16 base with a quantized model
    // gives no warning.
    if (ggml_is_quantized(work->type) && !warned_quantized_) {
        llama_log_warn("%s: warning: using a lora adapter with a quantized model may result in poor quality, "
                       "use a f16 or f32 base model with --lora-base\n", k_func);
        warned_quantized_ = true;
    }

    ggml_tensor * r  = lora_build_update(ctx.get(), a, b, work, scaling_, u.weight->type);
    ggml_cgraph * gf = ggml_new_graph(ctx.get());
    ggml_build_forward_expand(gf, r);

    gallocr_ptr galloc(ggml_gallocr_new(buft));
    if (!galloc || !ggml_gallocr_alloc_graph(galloc.get(), gf)) {
        llama_log_error("%s: error: failed to allocate graph tensors\n", k_func);
        return false;
    }
    if (ggml_backend_graph_compute(backend_, gf) != GGML_STATUS_SUCCESS) {
        llama_log_error("%s: error: failed to compute the update of tensor '%s'\n", k_func, ggml_get_name(u.weight));
        return false;
    }
    LLAMA_ASSERT(ggml_nbytes(r) == ggml_nbytes(u.weight));
    // The result lies in CPU memory, so r->data can be read directly, while the backend call
    // handles a target held elsewhere.
    ggml_backend_tensor_set(u.weight, r->data, 0, ggml_nbytes(r));
    return true;
}

} // namespace

ggml_tensor * lora_build_update(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, ggml_tensor * start,
                                float scaling, ggml_type out_type) {
    // an F32 first operand takes only F32 rows as its partner
    if (a->type == GGML_TYPE_F32 && b->type != GGML_TYPE_F32) {
        b = ggml_cast(ctx, b, GGML_TYPE_F32);
        ggml_set_name(b, "B_f32");
    }
    // ggml_mul_mat contracts the shared first dimension: a of [8, 4096] and b of [8, 32000] give
    // [4096, 32000], the shape of start.
    ggml_tensor * ba = ggml_mul_mat(ctx, a, b);
    ggml_set_name(ba, "BA");
    if (scaling != 1.0f) {
        ba = ggml_scale(ctx, ba, scaling);
        ggml_set_name(ba, "BA_scaled");
    }
    // The result is a view of start, so it needs no memory of its own and keeps start's type.
    ggml_tensor * r = ggml_add_inplace(ctx, start, ba);
    ggml_set_name(r, "r_add");
    // Happens when the base file stores the weight in another type, such as an F16 start for a
    // Q4_0 target. The addition is then done in F16 and quantized once at the end.
    if (r->type != out_type) {
        r = ggml_cast(ctx, r, out_type);
        ggml_set_name(r, "r_cast");
    }
    return r;
}

int llama_apply_lora_from_file_internal(llama_model & model, const char * path_lora, float scale,
                                        const char * path_base_model, int n_threads) {
    llama_log_info("%s: applying lora adapter from '%s' - please wait ...\n", k_func, path_lora);
    const int64_t t_start_us = ggml_time_us();

    const llama_file file(path_lora, "rb");
    lora_file_index index;
    if (!lora_read_header(file, index)) {
        return 1;
    }
    // The float scale is multiplied in first, so no integer division occurs: alpha 16, scale 0.5
    // and r 8 give 1.0, for which no scaling node is built.
    const float scaling = (index.alpha * scale) / index.r;
    llama_log_info("%s: r = %d, alpha = %d, scaling = %.2f\n", k_func, index.r, index.alpha, scaling);

    std::unique_ptr<llama_model_loader> base;
    if (path_base_model != nullptr) {
        llama_log_info("%s: loading base model from '%s'\n", k_func, path_base_model);
        base.reset(new llama_model_loader(path_base_model, /*use_mmap*/ true, /*check_tensors*/ false, nullptr));
        // Read-ahead is left off because an adapter may touch only some of the base model's
        // weights.
        base->init_mappings(/*prefetch*/ false, /*mlock_mmaps*/ nullptr);
    }

    if (!lora_read_records(file, index)) {
        return 1;
    }
    std::vector<lora_weight_update> plan;
    // The whole plan is made before any weight changes, so a rejected adapter leaves the model as
    // it was. A failure in the loop below does not undo weights already updated.
    if (!lora_plan_updates(model, index, base.get(), plan)) {
        return 1;
    }

    backend_ptr backend(ggml_backend_cpu_init());
    if (!backend) {
        llama_log_error("%s: error: failed to initialize cpu backend\n", k_func);
        return 1;
    }
    // more threads than the machine has gain nothing, and the CPU backend stops the process
    // over a count beyond what its task tickets hold
    const unsigned n_cpu = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when the count is unknown. On a machine with 16 threads a
    // request for 64 becomes 16, and 0 or a negative request becomes 1.
    const int max_threads = n_cpu > 0 ? (int) n_cpu : GGML_DEFAULT_N_THREADS;
    ggml_backend_cpu_set_n_threads(backend.get(), std::clamp(n_threads, 1, max_threads));

    lora_applier applier(file, base.get(), scaling, backend.get());
    int n_tensors = 0;
    for (const lora_weight_update & u : plan) {
        if (!applier.apply(u)) {
            return 1;
        }
        ++n_tensors;
        if (n_tensors % 4 == 0) {
            llama_log_info(".");
        }
    }

    const int64_t t_end_us = ggml_time_us();
    llama_log_info(" done (%.2f ms)\n", (t_end_us - t_start_us) / 1000.0);
    return 0;
}

// Exceptions stop here and become a logged message and the result 1, so none reaches a C caller. A
// null path_base_model is allowed and means updating from the current weights.
int32_t llama_model_apply_lora_from_file(struct llama_model * model, const char * path_lora, float scale,
                                         const char * path_base_model, int32_t n_threads) {
    try {
        if (model == nullptr || path_lora == nullptr) {
            throw std::runtime_error("a model and an adapter path are required");
        }
        return llama_apply_lora_from_file_internal(*model, path_lora, scale, path_base_model, n_threads);
    } catch (const std::exception & err) {
        llama_log_error("%s: failed to apply lora adapter: %s\n", __func__, err.what());
        return 1;
    }
}
