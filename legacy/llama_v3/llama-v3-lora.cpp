// Applying a LoRA adapter ("ggla" v1) to a loaded model: each adapted weight W becomes
// W + (alpha / r) x product(A, B), computed by a small graph as soon as both matrices of its pair
// are read, from W itself or from the same weight of a base model file. The adapter is outside
// input: names, dimensions and data are checked against what the file holds and what the working
// context can take before any tensor is made.
#include "ggml_v3-cuda.h"
#include "llama-v3-impl.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>

namespace {

typedef void (*offload_func_lora_t)(struct ggml_v3_tensor * tensor);

#ifdef QLFN_FUZZ_SMALL_LORA_BUFFER
// Fuzz builds only: the sanitizers make a 1 GiB buffer cost most of a second per adapter, and
// the fuzzer's inputs are a few KiB.
const size_t k_lora_buf_bytes = 16u * 1024u * 1024u;
#else
const size_t k_lora_buf_bytes = 1024u * 1024u * 1024u;
#endif
const int32_t k_lora_max_name = 1024;

struct file_closer {
    void operator()(FILE * f) const { fclose(f); }
};

// Reads one 32-bit word; false at the end of the file.
bool read_i32(FILE * f, int32_t & v) { return fread(&v, sizeof(v), 1, f) == 1; }

// Zero-filled and reused for every pair; calloc leaves untouched pages unmapped.
struct lora_buffer {
    uint8_t * addr = nullptr;
    lora_buffer() : addr((uint8_t *) calloc(k_lora_buf_bytes, 1)) {
        if (!addr) {
            throw std::runtime_error("failed to allocate the lora working buffer");
        }
    }
    ~lora_buffer() { free(addr); }
    lora_buffer(const lora_buffer &) = delete;
    lora_buffer & operator=(const lora_buffer &) = delete;
};

struct context_holder {
    struct ggml_v3_context * ctx = nullptr;
    ~context_holder() { reset(nullptr); }
    void reset(struct ggml_v3_context * c) {
        if (ctx) {
            ggml_v3_free(ctx);
        }
        ctx = c;
    }
};

} // namespace

int llama_v3_apply_lora_from_file_internal(const llama_v3_model & model, const char * path_lora,
                                           const char * path_base_model, int n_threads) {
    static const char * const func = "llama_v3_apply_lora_from_file_internal";
    LLAMA_V3_LOG_INFO("%s: applying lora adapter from '%s' - please wait ...\n", func, path_lora);

    const int64_t t_start_lora_us = ggml_v3_time_us();

    // The adapter is measured by seeking to its end: a pipe cannot be (and may wait for a writer).
    const bool irregular = llama_v3_is_irregular_file(path_lora);
    std::unique_ptr<FILE, file_closer> fin(irregular ? nullptr : fopen(path_lora, "rb"));
    if (!fin) {
        LLAMA_V3_LOG_ERROR("%s: failed to open '%s'%s\n", func, path_lora, irregular ? ": not a regular file" : "");
        return 1;
    }
    FILE * f = fin.get();
    fseek(f, 0, SEEK_END);
    const long file_size = ftell(f);
    fseek(f, 0, SEEK_SET);

    {
        int32_t magic = 0;
        if (!read_i32(f, magic) || (uint32_t) magic != LLAMA_V3_FILE_MAGIC_GGLA) {
            LLAMA_V3_LOG_ERROR("%s: bad file magic\n", func);
            return 1;
        }
        int32_t format_version = 0;
        if (!read_i32(f, format_version) || format_version != 1) {
            LLAMA_V3_LOG_ERROR("%s: unsupported file version\n", func);
            return 1;
        }
    }

    int32_t lora_r = 0;
    int32_t lora_alpha = 0;
    if (!read_i32(f, lora_r) || !read_i32(f, lora_alpha)) {
        LLAMA_V3_LOG_ERROR("%s: unexpectedly reached end of file\n", func);
        return 1;
    }
    const float scaling = (float) lora_alpha / (float) lora_r;
    LLAMA_V3_LOG_INFO("%s: r = %d, alpha = %d, scaling = %.2f\n", func, lora_r, lora_alpha, scaling);
    // alpha / r scales every product: a rank of 0 would add infinities or NaNs to the weights
    if (lora_r <= 0) {
        LLAMA_V3_LOG_ERROR("%s: invalid lora rank %d\n", func, lora_r);
        return 1;
    }

    lora_buffer lora_buf;
    context_holder lora_ctx;
    struct ggml_v3_init_params params = { k_lora_buf_bytes, lora_buf.addr, false };
    lora_ctx.reset(ggml_v3_init(params));
    if (!lora_ctx.ctx) {
        throw std::runtime_error("ggml_v3_init() failed");
    }
    std::unordered_map<std::string, struct ggml_v3_tensor *> lora_tensors;

    std::unordered_map<std::string, struct ggml_v3_tensor *> model_tensors;
    for (const auto & kv : model.tensors_by_name) {
        model_tensors.insert(kv);
    }

    // the base model's weights are served from a mapping of its file, without prefetch
    std::unique_ptr<llama_v3_model_loader> model_loader;
    llama_v3_buffer base_buf;
    context_holder base_ctx;
    if (path_base_model) {
        LLAMA_V3_LOG_INFO("%s: loading base model from '%s'\n", func, path_base_model);
        model_loader.reset(new llama_v3_model_loader(path_base_model, /*use_mmap*/ true));

        size_t ctx_size;
        size_t mmapped_size;
        model_loader->compute_sizes(&ctx_size, &mmapped_size);
        base_buf.resize(ctx_size);

        struct ggml_v3_init_params base_params = { base_buf.size, base_buf.addr, model_loader->use_mmap };
        base_ctx.reset(ggml_v3_init(base_params));
        if (!base_ctx.ctx) {
            throw std::runtime_error("ggml_v3_init() failed");
        }
        model_loader->ctx = base_ctx.ctx;
        if (model_loader->use_mmap) {
            model_loader->mapping.reset(new llama_v3_mmap(&model_loader->file_loader->file, 0, ggml_v3_is_numa()));
        }
    }

    std::vector<uint8_t> work_buffer;
    bool warned = false;
    int n_tensors = 0;

    while (true) {
        int32_t n_dims = 0;
        int32_t length = 0;
        int32_t ftype = 0;
        if (!read_i32(f, n_dims) || !read_i32(f, length) || !read_i32(f, ftype)) {
            break; // the adapter's normal end
        }

        // dimensions beyond the first two are read and dropped; a count the format never has is refused
        if (n_dims < 0 || n_dims > 4) {
            LLAMA_V3_LOG_ERROR("%s: unsupported tensor dimension %d\n", func, n_dims);
            return 1;
        }
        int32_t ne[2] = { 1, 1 };
        for (int i = 0; i < n_dims; ++i) {
            int32_t dim = 0;
            if (!read_i32(f, dim)) {
                LLAMA_V3_LOG_ERROR("%s: unexpectedly reached end of file\n", func);
                return 1;
            }
            if (i < 2) {
                ne[i] = dim;
            }
        }

        if (length < 0 || length > k_lora_max_name) {
            LLAMA_V3_LOG_ERROR("%s: invalid tensor name length %d\n", func, length);
            return 1;
        }
        std::string name(length, 0);
        if (length > 0 && fread(&name[0], length, 1, f) != 1) {
            LLAMA_V3_LOG_ERROR("%s: unexpectedly reached end of file\n", func);
            return 1;
        }

        // "<weight>.lora<matrix>", split at the last ".lora"
        const size_t pos = name.rfind(".lora");
        if (pos == std::string::npos) {
            LLAMA_V3_LOG_ERROR("%s: error: '%s' is not a lora tensor\n", func, name.c_str());
            return 1;
        }
        const std::string lora_suffix = name.substr(pos);
        const std::string base_name = name.substr(0, pos);

        if (model_tensors.find(base_name) == model_tensors.end()) {
            LLAMA_V3_LOG_ERROR("%s: unknown tensor '%s' in lora adapter\n", func, name.c_str());
            return 1;
        }

        enum ggml_v3_type wtype;
        switch (ftype) {
            case 0: wtype = GGML_V3_TYPE_F32; break;
            case 1: wtype = GGML_V3_TYPE_F16; break;
            default:
                LLAMA_V3_LOG_ERROR("%s: invalid tensor data type '%d'\n", func, ftype);
                return 1;
        }
        if (n_dims != 2) {
            LLAMA_V3_LOG_ERROR("%s: unsupported tensor dimension %d\n", func, n_dims);
            return 1;
        }

        // the data must lie in the file and the tensor fit the working context
        const long data_offset = (ftell(f) + 31) & -32;
        size_t nbytes = 0;
        if (ne[0] <= 0 || ne[1] <= 0 ||
            __builtin_mul_overflow((size_t) ne[0], (size_t) ne[1] * ggml_v3_type_size(wtype), &nbytes) ||
            data_offset > file_size || nbytes > (size_t) (file_size - data_offset) ||
            ggml_v3_used_mem(lora_ctx.ctx) + nbytes + 2 * ggml_v3_tensor_overhead() + ggml_v3_graph_overhead() >
                k_lora_buf_bytes) {
            LLAMA_V3_LOG_ERROR("%s: tensor '%s' of %d x %d is not backed by the file or too large\n", func,
                               name.c_str(), ne[0], ne[1]);
            return 1;
        }

        struct ggml_v3_tensor * lora_tensor = ggml_v3_new_tensor_2d(lora_ctx.ctx, wtype, ne[0], ne[1]);
        ggml_v3_set_name(lora_tensor, "lora_tensor");
        fseek(f, data_offset, SEEK_SET);
        if (fread(lora_tensor->data, ggml_v3_nbytes(lora_tensor), 1, f) != 1) {
            LLAMA_V3_LOG_ERROR("%s: unexpectedly reached end of file\n", func);
            return 1;
        }
        lora_tensors[name] = lora_tensor;

        if (lora_tensors.find(base_name + ".loraA") == lora_tensors.end() ||
            lora_tensors.find(base_name + ".loraB") == lora_tensors.end()) {
            continue;
        }

        // both matrices of the pair are here: apply it
        struct ggml_v3_tensor * dest_t = model_tensors[base_name];

        offload_func_lora_t offload_func = nullptr;
        offload_func_lora_t offload_func_force_inplace = nullptr;
        if (dest_t->backend == GGML_V3_BACKEND_GPU || dest_t->backend == GGML_V3_BACKEND_GPU_SPLIT) {
            if (dest_t->type != GGML_V3_TYPE_F16) {
                printf("\nError: the simultaneous use of LoRAs and GPU acceleration is only supported for f16 models\n");
                throw std::runtime_error(llama_v3_format("%s: error: lora failed", func));
            }
            offload_func = ggml_v3_cuda_assign_buffers;
            offload_func_force_inplace = ggml_v3_cuda_assign_buffers_force_inplace;
        } else {
            offload_func = [](struct ggml_v3_tensor * t) { (void) t; };
            offload_func_force_inplace = offload_func;
        }

        struct ggml_v3_tensor * base_t;
        if (model_loader) {
            auto it = model_loader->tensors_map.index_by_name.find(base_name);
            if (it == model_loader->tensors_map.index_by_name.end()) {
                LLAMA_V3_LOG_ERROR("%s: error: tensor '%s' not found in base model\n", func, base_name.c_str());
                return 1;
            }
            llama_v3_load_tensor & lt = model_loader->tensors_map.tensors[it->second];
            // each base tensor is made once; a weight adapted twice would need it again
            if (lt.ggml_v3_tensor != nullptr) {
                LLAMA_V3_LOG_ERROR("%s: error: tensor '%s' is adapted twice\n", func, base_name.c_str());
                return 1;
            }
            base_t = model_loader->get_tensor(
                base_name, { (uint32_t) dest_t->ne[0], (uint32_t) dest_t->ne[1] }, GGML_V3_BACKEND_CPU);
            lt.data = (uint8_t *) lt.ggml_v3_tensor->data;
            model_loader->load_data_for(lt);
            lt.ggml_v3_tensor->data = lt.data;
        } else {
            base_t = dest_t;
        }
        // A sum with a quantised base weight keeps the base's block type, and the copy into the
        // model's weight converts block types only into themselves.
        if (base_t != dest_t && ggml_v3_is_quantized(base_t->type) && base_t->type != dest_t->type) {
            LLAMA_V3_LOG_ERROR("%s: error: the base weight '%s' of type %s cannot be summed into the model's %s\n",
                               func, base_name.c_str(), ggml_v3_type_name(base_t->type),
                               ggml_v3_type_name(dest_t->type));
            return 1;
        }

        if (ggml_v3_is_quantized(base_t->type)) {
            if (!warned) {
                LLAMA_V3_LOG_WARN("%s: warning: using a lora adapter with a quantized model may result in poor "
                                  "quality, use a f16 or f32 base model with --lora-base\n",
                                  func);
                warned = true;
            }
        }

        struct ggml_v3_tensor * loraA = lora_tensors[base_name + ".loraA"];
        ggml_v3_set_name(loraA, "loraA");
        struct ggml_v3_tensor * loraB = lora_tensors[base_name + ".loraB"];
        ggml_v3_set_name(loraB, "loraB");

        // the product needs both in F32 and sharing the rank
        if (loraA->type != GGML_V3_TYPE_F32 || loraB->type != GGML_V3_TYPE_F32) {
            LLAMA_V3_LOG_ERROR("%s: error: the lora matrices of '%s' must be F32\n", func, base_name.c_str());
            return 1;
        }
        if (loraA->ne[0] != loraB->ne[0]) {
            LLAMA_V3_LOG_ERROR("%s: error: the lora matrices of '%s' have different ranks (%ld and %ld)\n", func,
                               base_name.c_str(), (long) loraA->ne[0], (long) loraB->ne[0]);
            return 1;
        }
        if (base_t->ne[0] != loraA->ne[1] || base_t->ne[1] != loraB->ne[1]) {
            LLAMA_V3_LOG_ERROR("%s: incompatible tensor dimensions (%ld and %ld);"
                               " are you sure that this adapter is for this model?\n",
                               func, (long) base_t->ne[0], (long) loraA->ne[1]);
            return 1;
        }

        // The pair's graph lives in the working context beside the pending matrices: the product
        // (f32, of the weight's shape), the sum when it is taken from a base weight, a few views and
        // the graph itself. A product the buffer cannot hold is refused, not made.
        const size_t product_bytes = (size_t) loraA->ne[1] * (size_t) loraB->ne[1] * sizeof(float);
        const size_t pair_bytes = product_bytes + (base_t != dest_t ? ggml_v3_nbytes(base_t) : 0) +
                                  5 * ggml_v3_tensor_overhead() + ggml_v3_graph_overhead();
        if (ggml_v3_used_mem(lora_ctx.ctx) + pair_bytes > k_lora_buf_bytes) {
            LLAMA_V3_LOG_ERROR("%s: error: the product for '%s' (%ld x %ld) does not fit the lora working buffer\n",
                               func, base_name.c_str(), (long) loraA->ne[1], (long) loraB->ne[1]);
            return 1;
        }

        // A mapped model's weights lie in a read-only shared mapping of its file: the adapted one
        // gets private copy-on-write pages in place, so the file itself never changes.
        if (model.mapping && dest_t->backend == GGML_V3_BACKEND_CPU) {
            model.mapping->make_writable(dest_t->data, ggml_v3_nbytes(dest_t));
        }

        // w = w + BA*s
        struct ggml_v3_tensor * BA = ggml_v3_mul_mat(lora_ctx.ctx, loraA, loraB);
        offload_func(BA);
        ggml_v3_set_name(BA, "BA");

        if (scaling != 1.0f) {
            BA = ggml_v3_scale_inplace(lora_ctx.ctx, BA, scaling);
            offload_func(BA);
            ggml_v3_set_name(BA, "BA_scaled");
        }

        struct ggml_v3_tensor * r;
        if (base_t == dest_t) {
            r = ggml_v3_add_inplace(lora_ctx.ctx, dest_t, BA);
            offload_func_force_inplace(r);
            ggml_v3_set_name(r, "r_add_inplace");
        } else {
            r = ggml_v3_add(lora_ctx.ctx, base_t, BA);
            offload_func(r);
            ggml_v3_set_name(r, "r_add");

            r = ggml_v3_cpy(lora_ctx.ctx, r, dest_t);
            offload_func(r);
            ggml_v3_set_name(r, "r_cpy");
        }

        struct ggml_v3_cgraph * gf = ggml_v3_new_graph(lora_ctx.ctx);
        ggml_v3_build_forward_expand(gf, r);

        struct ggml_v3_cplan plan = ggml_v3_graph_plan(gf, n_threads);
        if (plan.work_size > 0) {
            work_buffer.resize(plan.work_size);
            plan.work_data = work_buffer.data();
        }
        ggml_v3_graph_compute(gf, &plan);

        // the next pair starts from an empty context on the same buffer
        lora_ctx.reset(ggml_v3_init(params));
        lora_tensors.clear();

        n_tensors++;
        if (n_tensors % 4 == 0) {
            LLAMA_V3_LOG_INFO(".");
        }
    }

    const int64_t t_lora_us = ggml_v3_time_us() - t_start_lora_us;
    LLAMA_V3_LOG_INFO(" done (%.2f ms)\n", t_lora_us / 1000.0);
    return 0;
}

int llama_v3_model_apply_lora_from_file(const struct llama_v3_model * model, const char * path_lora,
                                        const char * path_base_model, int n_threads) {
    try {
        return llama_v3_apply_lora_from_file_internal(*model, path_lora, path_base_model, n_threads);
    } catch (const std::exception & err) {
        LLAMA_V3_LOG_ERROR("%s: failed to apply lora adapter: %s\n", __func__, err.what());
        return 1;
    }
}

int llama_v3_apply_lora_from_file(struct llama_v3_context * ctx, const char * path_lora, const char * path_base_model,
                                  int n_threads) {
    try {
        return llama_v3_apply_lora_from_file_internal(ctx->model, path_lora, path_base_model, n_threads);
    } catch (const std::exception & err) {
        LLAMA_V3_LOG_ERROR("%s: failed to apply lora adapter: %s\n", __func__, err.what());
        return 1;
    }
}
