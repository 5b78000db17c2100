// Applying a LoRA adapter ("ggla" v1) to a llama_v2 model: each adapted weight W becomes
// W + (alpha / r) x product(A, B), computed by a small v2 graph on the caller's thread count, from W
// itself or from the same weight of a base model file. The adapter is outside input, and a change
// to the weights cannot be undone: the whole file is read and every record, pair and shape checked
// (and the base weights created) before the first weight is written, so a refused adapter leaves the
// model bit for bit as it was. Weights mapped from their file (read-only) or moved to the GPU are
// refused.
// It stays apart from the v3 reader it resembles: the v2 library computes it, nothing is placed on
// the GPU, and its messages go straight to standard error.
#include "ggml_v2-impl.h"
#include "llama-v2-impl.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <unordered_map>

namespace {

const char * const k_func = "llama_v2_apply_lora_from_file_internal";
const size_t k_lora_buf_bytes = 1024u * 1024u * 1024u;
const int32_t k_lora_max_name = 1024;
// Tensor records one pair's graph makes at most: A, B, the product, the scale and its result, the
// sum, the copy and the work buffer.
const size_t k_pair_objects = 8;

struct file_closer {
    void operator()(FILE * f) const { fclose(f); }
};

bool read_i32(FILE * f, int32_t & v) { return fread(&v, sizeof(v), 1, f) == 1; }

struct context_holder {
    struct ggml_v2_context * ctx = nullptr;
    ~context_holder() { reset(nullptr); }
    void reset(struct ggml_v2_context * c) {
        if (ctx) {
            ggml_v2_free(ctx);
        }
        ctx = c;
    }
};

struct calloc_buffer {
    void * addr = nullptr;
    ~calloc_buffer() { free(addr); }
};

// One adapter matrix as the file holds it.
struct lora_record {
    enum ggml_v2_type type;
    int64_t ne[2];
    long data_offset;
    size_t nbytes;
};

// One pair to apply: the weight, its source (itself, or the base model's tensor) and the two records.
struct lora_pair {
    std::string weight_name;
    struct ggml_v2_tensor * dest;
    struct ggml_v2_tensor * base; // null: the source is dest
    llama_v2_load_tensor * base_lt;
    lora_record a, b;
};

bool can_add_into(enum ggml_v2_type type) {
    if (type == GGML_V2_TYPE_F32 || type == GGML_V2_TYPE_F16) {
        return true;
    }
    if (!ggml_v2_is_quantized(type)) {
        return false;
    }
    // quantised rows are changed through the block routines of the layout in force
    const ggml_v2_quantize_fns fns = ggml_v2_get_quantize_fns(type);
    return fns.quantize_row_q != nullptr && fns.dequantize_row_q != nullptr;
}

// Arena bytes of one pair's graph, with the work rows of a quantised sum or copy per thread.
size_t pair_bytes(const lora_pair & p, int n_threads) {
    const size_t per_object = sizeof(struct ggml_v2_tensor) + GGML_V2_OBJECT_SIZE + GGML_V2_MEM_ALIGN;
    const size_t n0 = (size_t) p.a.ne[1], n1 = (size_t) p.b.ne[1];
    size_t bytes = k_pair_objects * per_object + p.a.nbytes + p.b.nbytes + sizeof(float);
    bytes += n0 * n1 * sizeof(float); // the product
    if (p.base) {
        bytes += ggml_v2_nbytes(p.base); // the sum, of the source's type
    }
    bytes += (n0 + 16) * sizeof(float) * (size_t) n_threads + GGML_V2_CACHE_LINE_SIZE * (size_t) n_threads;
    return bytes;
}

} // namespace

int llama_v2_apply_lora_from_file_internal(struct llama_v2_context * ctx, const char * path_lora,
                                           const char * path_base_model, int n_threads) {
    fprintf(stderr, "%s: applying lora adapter from '%s' - please wait ...\n", k_func, path_lora);
    const int64_t t_start_lora_us = ggml_v2_time_us();
    n_threads = n_threads > 0 ? n_threads : 1;

    // The adapter is measured by seeking to its end: a pipe cannot be (and may wait for a writer).
    const bool irregular = llama_v3_is_irregular_file(path_lora);
    std::unique_ptr<FILE, file_closer> fin(irregular ? nullptr : fopen(path_lora, "rb"));
    if (!fin) {
        fprintf(stderr, "%s: failed to open '%s'%s\n", k_func, path_lora, irregular ? ": not a regular file" : "");
        return 1;
    }
    FILE * f = fin.get();
    fseek(f, 0, SEEK_END);
    const long file_size = ftell(f);
    fseek(f, 0, SEEK_SET);

    int32_t magic = 0;
    if (!read_i32(f, magic) || (uint32_t) magic != LLAMA_V2_FILE_MAGIC_GGLA) {
        fprintf(stderr, "%s: bad file magic\n", k_func);
        return 1;
    }
    int32_t format_version = 0;
    if (!read_i32(f, format_version) || format_version != 1) {
        fprintf(stderr, "%s: unsupported file version\n", k_func);
        return 1;
    }
    int32_t lora_r = 0;
    int32_t lora_alpha = 0;
    if (!read_i32(f, lora_r) || !read_i32(f, lora_alpha)) {
        fprintf(stderr, "%s: unexpectedly reached end of file\n", k_func);
        return 1;
    }
    const float scaling = (float) lora_alpha / (float) lora_r;
    fprintf(stderr, "%s: r = %d, alpha = %d, scaling = %.2f\n", k_func, lora_r, lora_alpha, scaling);
    // a rank of 0 or below would scale every sum by an infinite or negative factor
    if (lora_r <= 0) {
        fprintf(stderr, "%s: invalid lora rank %d\n", k_func, lora_r);
        return 1;
    }

    std::unordered_map<std::string, struct ggml_v2_tensor *> model_tensors;
    for (const auto & kv : ctx->model.tensors_by_name) {
        model_tensors.insert(kv);
    }

    // the base model's weights are served from a mapping of its file, without prefetch
    std::unique_ptr<llama_v2_model_loader> model_loader;
    llama_v2_buffer base_buf;
    context_holder base_ctx;
    if (path_base_model) {
        fprintf(stderr, "%s: loading base model from '%s'\n", k_func, path_base_model);
        model_loader.reset(new llama_v2_model_loader(path_base_model, /*use_mmap*/ true, /*vocab_only*/ false));
        size_t ctx_size;
        size_t mmapped_size;
        model_loader->compute_sizes(&ctx_size, &mmapped_size);
        base_buf.resize(ctx_size);
        base_ctx.reset(ggml_v2_init({ base_buf.size, base_buf.addr, model_loader->use_mmap }));
        if (!base_ctx.ctx) {
            throw std::runtime_error("ggml_v2_init() failed");
        }
        model_loader->ctx = base_ctx.ctx;
        if (model_loader->use_mmap) {
            model_loader->mapping.reset(new llama_v2_mmap(&model_loader->file_loaders.at(0)->file, false));
        }
    }

    // First pass: every record read and checked, every pair planned. Nothing is written yet.
    std::vector<lora_pair> pairs;
    std::unordered_map<std::string, lora_record> pending;
    bool warned = false;
    while (true) {
        int32_t n_dims = 0;
        int32_t length = 0;
        int32_t ftype = 0;
        if (!read_i32(f, n_dims) || !read_i32(f, length) || !read_i32(f, ftype)) {
            break; // the adapter's normal end
        }
        // dimensions beyond the first two are read and dropped; a count the format never has is refused
        if (n_dims < 0 || n_dims > 4) {
            fprintf(stderr, "%s: unsupported tensor dimension %d\n", k_func, n_dims);
            return 1;
        }
        int32_t ne[2] = { 1, 1 };
        for (int i = 0; i < n_dims; ++i) {
            int32_t dim = 0;
            if (!read_i32(f, dim)) {
                fprintf(stderr, "%s: unexpectedly reached end of file\n", k_func);
                return 1;
            }
            if (i < 2) {
                ne[i] = dim;
            }
        }
        if (length < 0 || length > k_lora_max_name) {
            fprintf(stderr, "%s: invalid tensor name length %d\n", k_func, length);
            return 1;
        }
        std::string name(length, 0);
        if (length > 0 && fread(&name[0], length, 1, f) != 1) {
            fprintf(stderr, "%s: unexpectedly reached end of file\n", k_func);
            return 1;
        }

        // "<weight>.lora<matrix>", split at the last ".lora"
        const size_t pos = name.rfind(".lora");
        if (pos == std::string::npos) {
            fprintf(stderr, "%s: error: '%s' is not a lora tensor\n", k_func, name.c_str());
            return 1;
        }
        const std::string base_name = name.substr(0, pos);
        if (model_tensors.find(base_name) == model_tensors.end()) {
            fprintf(stderr, "%s: unknown tensor '%s' in lora adapter\n", k_func, name.c_str());
            return 1;
        }

        lora_record rec;
        switch (ftype) {
            case 0: rec.type = GGML_V2_TYPE_F32; break;
            case 1: rec.type = GGML_V2_TYPE_F16; break;
            default: fprintf(stderr, "%s: invalid tensor data type '%d'\n", k_func, ftype); return 1;
        }
        if (n_dims != 2) {
            fprintf(stderr, "%s: unsupported tensor dimension %d\n", k_func, n_dims);
            return 1;
        }

        // the data must lie in the file and fit the working context
        rec.ne[0] = ne[0];
        rec.ne[1] = ne[1];
        rec.data_offset = (ftell(f) + 31) & -32;
        if (ne[0] <= 0 || ne[1] <= 0 ||
            __builtin_mul_overflow((size_t) ne[0], (size_t) ne[1] * ggml_v2_type_size(rec.type), &rec.nbytes) ||
            rec.data_offset > file_size || rec.nbytes > (size_t) (file_size - rec.data_offset) ||
            rec.nbytes > k_lora_buf_bytes) {
            fprintf(stderr, "%s: tensor '%s' of %d x %d is not backed by the file or too large\n", k_func,
                    name.c_str(), ne[0], ne[1]);
            return 1;
        }
        fseek(f, rec.data_offset + (long) rec.nbytes, SEEK_SET);
        pending[name] = rec;

        auto it_a = pending.find(base_name + ".loraA");
        auto it_b = pending.find(base_name + ".loraB");
        if (it_a == pending.end() || it_b == pending.end()) {
            continue;
        }

        lora_pair p{ base_name, model_tensors[base_name], nullptr, nullptr, it_a->second, it_b->second };
        pending.clear();

        if (ctx->model.mapping) {
            fprintf(stderr,
                    "%s: error: the model's weights are mapped read-only from its file; load it without mmap to "
                    "apply a lora adapter\n",
                    k_func);
            return 1;
        }
        // an offloaded weight's data is a device pointer the host cannot write
        if (p.dest->backend != GGML_V2_BACKEND_CPU) {
            fprintf(stderr, "%s: error: '%s' lives on the GPU; a lora adapter can change only weights in host memory\n",
                    k_func, base_name.c_str());
            return 1;
        }
        if (model_loader) {
            auto it = model_loader->tensors_map.index_by_name.find(base_name);
            if (it == model_loader->tensors_map.index_by_name.end()) {
                fprintf(stderr, "%s: error: tensor '%s' not found in base model\n", k_func, base_name.c_str());
                return 1;
            }
            p.base_lt = &model_loader->tensors_map.tensors.at(it->second);
            // each base tensor is made once; a weight adapted twice would need it again
            if (p.base_lt->ggml_v2_tensor != nullptr) {
                fprintf(stderr, "%s: error: tensor '%s' is adapted twice\n", k_func, base_name.c_str());
                return 1;
            }
            p.base = model_loader->get_tensor(base_name, { (uint32_t) p.dest->ne[0], (uint32_t) p.dest->ne[1] });
        }
        const struct ggml_v2_tensor * source = p.base ? p.base : p.dest;

        // the product needs both in F32 and sharing the rank
        if (p.a.type != GGML_V2_TYPE_F32 || p.b.type != GGML_V2_TYPE_F32) {
            fprintf(stderr, "%s: error: the lora matrices of '%s' must be F32\n", k_func, base_name.c_str());
            return 1;
        }
        if (p.a.ne[0] != p.b.ne[0]) {
            fprintf(stderr, "%s: error: the lora matrices of '%s' have different ranks (%ld and %ld)\n", k_func,
                    base_name.c_str(), (long) p.a.ne[0], (long) p.b.ne[0]);
            return 1;
        }
        if (source->ne[0] != p.a.ne[1] || source->ne[1] != p.b.ne[1] || source->ne[2] != 1 || source->ne[3] != 1) {
            fprintf(stderr,
                    "%s: incompatible tensor dimensions (%ld and %ld); are you sure that this adapter is for this "
                    "model?\n",
                    k_func, (long) source->ne[0], (long) p.a.ne[1]);
            return 1;
        }
        // the sum is made in the source's type and then converted into the weight's
        const bool types_work = p.base ? can_add_into(p.base->type) && can_add_into(p.dest->type) &&
                                             (!ggml_v2_is_quantized(p.base->type) || p.base->type == p.dest->type)
                                       : can_add_into(p.dest->type);
        if (!types_work) {
            fprintf(stderr, "%s: error: a lora adapter cannot be added to '%s' of type %s\n", k_func,
                    base_name.c_str(), ggml_v2_type_name(source->type));
            return 1;
        }
        if (pair_bytes(p, n_threads) > k_lora_buf_bytes) {
            fprintf(stderr, "%s: tensor '%s' of %ld x %ld is too large for a lora adapter\n", k_func,
                    base_name.c_str(), (long) source->ne[0], (long) source->ne[1]);
            return 1;
        }
        if (ggml_v2_is_quantized(source->type) && !warned) {
            fprintf(stderr,
                    "%s: warning: using a lora adapter with a quantized model may result in poor quality, use a f16 "
                    "or f32 base model with --lora-base\n",
                    k_func);
            warned = true;
        }
        pairs.push_back(p);
    }

    // Second pass: each pair computed on a fresh context over the same zero-filled buffer.
    calloc_buffer lora_buf;
    if (!pairs.empty()) {
        lora_buf.addr = calloc(k_lora_buf_bytes, 1);
        if (!lora_buf.addr) {
            throw std::runtime_error("failed to allocate the lora working buffer");
        }
    }
    const struct ggml_v2_init_params params = { k_lora_buf_bytes, lora_buf.addr, false };
    context_holder lora_ctx;
    int n_tensors = 0;
    for (lora_pair & p : pairs) {
        lora_ctx.reset(ggml_v2_init(params));
        if (!lora_ctx.ctx) {
            throw std::runtime_error("ggml_v2_init() failed");
        }
        struct ggml_v2_tensor * loraA = ggml_v2_new_tensor_2d(lora_ctx.ctx, p.a.type, p.a.ne[0], p.a.ne[1]);
        struct ggml_v2_tensor * loraB = ggml_v2_new_tensor_2d(lora_ctx.ctx, p.b.type, p.b.ne[0], p.b.ne[1]);
        for (const auto & [t, rec] : { std::make_pair(loraA, &p.a), std::make_pair(loraB, &p.b) }) {
            if (fseek(f, rec->data_offset, SEEK_SET) != 0 || fread(t->data, rec->nbytes, 1, f) != 1) {
                throw std::runtime_error("unexpectedly reached end of file");
            }
        }

        if (p.base) {
            p.base_lt->data = (uint8_t *) p.base->data;
            model_loader->load_data_for(*p.base_lt);
            p.base->data = p.base_lt->data;
        }

        // w = w + BA*s
        struct ggml_v2_tensor * BA = ggml_v2_mul_mat(lora_ctx.ctx, loraA, loraB);
        if (scaling != 1.0f) {
            BA = ggml_v2_scale_inplace(lora_ctx.ctx, BA, ggml_v2_new_f32(lora_ctx.ctx, scaling));
        }
        struct ggml_v2_tensor * r;
        if (!p.base) {
            r = ggml_v2_add_inplace(lora_ctx.ctx, p.dest, BA);
        } else {
            r = ggml_v2_cpy(lora_ctx.ctx, ggml_v2_add(lora_ctx.ctx, p.base, BA), p.dest);
        }

        struct ggml_v2_cgraph gf = ggml_v2_build_forward(r);
        gf.n_threads = n_threads;
        ggml_v2_graph_compute(lora_ctx.ctx, &gf);

        n_tensors++;
        if (n_tensors % 4 == 0) {
            fprintf(stderr, ".");
        }
    }

    const int64_t t_lora_us = ggml_v2_time_us() - t_start_lora_us;
    fprintf(stderr, " done (%.2f ms)\n", t_lora_us / 1000.0);
    return 0;
}

int llama_v2_apply_lora_from_file(struct llama_v2_context * ctx, const char * path_lora, const char * path_base_model,
                                  int n_threads) {
    try {
        return llama_v2_apply_lora_from_file_internal(ctx, path_lora, path_base_model, n_threads);
    } catch (const std::string & err) {
        fprintf(stderr, "%s: failed to apply lora adapter: %s\n", __func__, err.c_str());
        return 1;
    } catch (const std::exception & err) {
        fprintf(stderr, "%s: failed to apply lora adapter: %s\n", __func__, err.what());
        return 1;
    }
}
