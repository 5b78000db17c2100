// Loading a LLaMA model file into a llama_v3_model: header values and what is derived from them
// (size class, grouped-query heads, feed-forward width), the vocabulary, one tensor per weight on
// the CPU or the GPU, and the memory report. Without a GPU every layer stays on the CPU.
#include "ggml_v3-cuda.h"
#include "llama-v3-impl.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <stdexcept>

// Typed size_t so that the table products below are computed at that width and not as int.
static const size_t MiB = 1024 * 1024;

// Label for the load log only. The loader throws on an unknown class before it logs the size, so
// "?B" serves other callers.
const char * llama_v3_model_type_name(e_model3 type) {
    switch (type) {
        case MODEL_3B_3:  return "3B";
        case MODEL_7B_3:  return "7B";
        case MODEL_13B_3: return "13B";
        case MODEL_30B_3: return "30B";
        case MODEL_34B_3: return "34B";
        case MODEL_65B_3: return "65B";
        case MODEL_70B_3: return "70B";
        default:          return "?B";
    }
}

// Factor for the host scratch and evaluation figures in the memory report: a batch of 512 gives 1,
// 513 to 1024 gives 2, and anything larger gives 4.
int get_blas_batch_mul3(int batch) { return batch <= 512 ? 1 : (batch <= 1024 ? 2 : 4); }

// The host tables have no row for an unknown size class; loading refuses such a model first.
size_t llama_v3_mem_req_scratch0(e_model3 type, int n_ctx) {
    // The context part is an integer division done before the scaling to bytes, so it steps in
    // whole MiB: a 13B model with n_ctx 2048 gives 2048 / 12 = 170, plus 184, or 354 MiB.
    switch (type) {
        case MODEL_3B_3:  return ((size_t) n_ctx / 16 + 156) * MiB;
        case MODEL_7B_3:  return ((size_t) n_ctx / 16 + 164) * MiB;
        case MODEL_13B_3: return ((size_t) n_ctx / 12 + 184) * MiB;
        case MODEL_30B_3: return ((size_t) n_ctx / 9 + 224) * MiB;
        case MODEL_34B_3: return ((size_t) n_ctx / 8 + 256) * MiB;
        case MODEL_65B_3: return ((size_t) n_ctx / 6 + 320) * MiB;
        case MODEL_70B_3: return ((size_t) n_ctx / 7 + 320) * MiB;
        // An unlisted class ends in this assertion, while the map lookups in the other tables
        // throw std::out_of_range. A new size class therefore needs a row in each of them.
        default:          LLAMA_V3_ASSERT(false);
    }
}

// Unlike scratch0, this figure depends on the size class alone and not on the context length.
size_t llama_v3_mem_req_scratch1(e_model3 type) {
    static const std::map<e_model3, size_t> k_sizes = {
        { MODEL_3B_3, 192 * MiB }, { MODEL_7B_3, 224 * MiB }, { MODEL_13B_3, 256 * MiB }, { MODEL_30B_3, 320 * MiB },
        { MODEL_34B_3, 380 * MiB }, { MODEL_65B_3, 448 * MiB }, { MODEL_70B_3, 448 * MiB },
    };
    // at() instead of operator[]: the map is const, and a class without a row must throw and not
    // read as 0 bytes.
    return k_sizes.at(type);
}

size_t llama_v3_mem_req_eval(e_model3 type) {
    static const std::map<e_model3, size_t> k_sizes = {
        { MODEL_3B_3, 16 * MiB }, { MODEL_7B_3, 20 * MiB }, { MODEL_13B_3, 24 * MiB }, { MODEL_30B_3, 32 * MiB },
        { MODEL_34B_3, 38 * MiB }, { MODEL_65B_3, 48 * MiB }, { MODEL_70B_3, 48 * MiB },
    };
    return k_sizes.at(type);
}

// GPU scratch bytes per batch position: a base and a part per context position.
static size_t llama_v3_vram_req_scratch_base(e_model3 type) {
    static const std::map<e_model3, size_t> k_sizes = {
        { MODEL_3B_3, 512 * 1024 }, { MODEL_7B_3, 512 * 1024 }, { MODEL_13B_3, 640 * 1024 },
        { MODEL_30B_3, 768 * 1024 }, { MODEL_34B_3, 960 * 1024 }, { MODEL_65B_3, 1360 * 1024 },
        { MODEL_70B_3, 1360 * 1024 },
    };
    return k_sizes.at(type);
}

// Multiplied by n_ctx and added to the base above, then the sum is multiplied by n_batch; the load
// function traces an example.
static size_t llama_v3_vram_req_scratch_per_context(e_model3 type) {
    static const std::map<e_model3, size_t> k_sizes = {
        { MODEL_3B_3, 128 }, { MODEL_7B_3, 128 }, { MODEL_13B_3, 160 }, { MODEL_30B_3, 208 },
        { MODEL_34B_3, 256 }, { MODEL_65B_3, 320 }, { MODEL_70B_3, 320 },
    };
    return k_sizes.at(type);
}

// The switch has no default, so a compiler can warn when a new version enumerator lacks a name; a
// value outside the list falls through to "unknown".
static const char * llama_v3_file_version_name(llama_v3_file_version version) {
    switch (version) {
        case LLAMA_V3_FILE_VERSION_GGML:    return "'ggml' (old version with low tokenizer quality and no mmap support)";
        case LLAMA_V3_FILE_VERSION_GGMF_V1: return "ggmf v1 (old version with no mmap support)";
        case LLAMA_V3_FILE_VERSION_GGJT_V1: return "ggjt v1 (pre #1405)";
        case LLAMA_V3_FILE_VERSION_GGJT_V2: return "ggjt v2 (pre #1508)";
        case LLAMA_V3_FILE_VERSION_GGJT_V3: return "ggjt v3 (latest)";
    }
    return "unknown";
}

// ---------------------------------------------------------------------------------------------
// Buffers and release

void llama_v3_pinned_buffer::resize(size_t n) {
    // The old block is released before the new one is requested, so the contents are not carried
    // over and pointers into the buffer become invalid. The tensor context is built inside this
    // memory, so a resize must come before ggml_v3_init, never after.
    if (is_cuda) {
        ggml_v3_cuda_host_free(addr);
    } else {
        delete[] addr;
    }
    addr = (uint8_t *) ggml_v3_cuda_host_malloc(n);
    // Records which allocator supplied the block. The next resize and the destructor choose their
    // release call by this flag, and a mismatch would hand memory to the wrong allocator.
    is_cuda = addr != nullptr;
    // Without pinned memory, for example on a host with no usable GPU, the buffer falls back to
    // the ordinary heap and callers see no difference. If new throws here, addr is already null,
    // so the old block is not freed a second time.
    if (!is_cuda) {
        addr = new uint8_t[n];
    }
    size = n;
}

llama_v3_pinned_buffer::~llama_v3_pinned_buffer() {
    if (is_cuda) {
        ggml_v3_cuda_host_free(addr);
    } else {
        delete[] addr;
    }
}

// The tensor context goes first, then the GPU copies; vocabulary, names, locks, mapping and the
// buffer follow as the members are destroyed.
llama_v3_model::~llama_v3_model() {
    if (ctx) {
        ggml_v3_free(ctx);
    }
    // The tensor structs live in buf, which was handed to ggml_v3_init as its memory. ggml_v3_free
    // leaves such a buffer alone, so these pointers can still be read after the context is gone.
    for (auto & named : tensors_by_name) {
        ggml_v3_cuda_free_data(named.second);
    }
    ggml_v3_cuda_free_scratch();
}

// ---------------------------------------------------------------------------------------------
// Loading

// A header whose model the graph cannot evaluate is refused here: the tensor library would stop the
// process at the first evaluation instead.
static void llama_v3_check_hparams(const llama_v3_hparams & hparams) {
    if (hparams.n_vocab == 0) {
        throw std::runtime_error("llama: a model needs at least one token (n_vocab 0)");
    }
    // The zero tests stand first so that the remainder never divides by 0. As an example, 4096
    // values over 32 heads give 128 each, while 30 heads leave a remainder of 16 and are refused.
    if (hparams.n_embd == 0 || hparams.n_head == 0 || hparams.n_embd % hparams.n_head != 0) {
        throw std::runtime_error(llama_v3_format("llama: n_embd %u does not split into %u heads", hparams.n_embd,
                                                 hparams.n_head));
    }
    // The rotation covers exactly one head, turning its values in pairs.
    if (hparams.n_rot != hparams.n_embd / hparams.n_head) {
        throw std::runtime_error(llama_v3_format("llama: n_rot %u differs from the head size %u", hparams.n_rot,
                                                 hparams.n_embd / hparams.n_head));
    }
    // n_rot equals the head size by now, so this tests the head itself: 96 values over 32 heads
    // divide evenly, yet give heads of 3 and are refused here.
    if (hparams.n_rot % 2 != 0) {
        throw std::runtime_error(
            llama_v3_format("llama: the head size %u is odd; the rotation turns pairs of values", hparams.n_rot));
    }
}

// The norms scale rows of f32 values, and the element-wise product takes only f32 factors.
static struct ggml_v3_tensor * llama_v3_require_f32(struct ggml_v3_tensor * norm) {
    // Looks only at the type, which is known as soon as the tensor is made, so a bad norm is
    // refused before any weight data is read.
    if (norm->type != GGML_V3_TYPE_F32) {
        throw std::runtime_error(llama_v3_format("llama: tensor '%s' is %s; norm weights must be f32", norm->name,
                                                 ggml_v3_type_name(norm->type)));
    }
    // Handing the tensor back lets the check wrap a get_tensor call in place.
    return norm;
}

// Fills model and vocab in a fixed order: header values, size class and derived widths, then the
// early return for vocab_only, then the context, one tensor per weight, the memory report and
// finally the data. Refusals are thrown as std::runtime_error, which leaves model partly filled;
// the caller has to discard it.
void llama_v3_model_load_internal(const std::string & fname, llama_v3_model & model, llama_v3_vocab & vocab,
                                  int n_ctx, int n_batch, int n_gqa, float rms_norm_eps, int n_gpu_layers,
                                  int main_gpu, const float * tensor_split, bool mul_mat_q, float rope_freq_base,
                                  float rope_freq_scale, bool low_vram, enum ggml_v3_type memory_type,
                                  bool use_mmap, bool use_mlock, bool vocab_only,
                                  llama_v3_progress_callback progress_callback, void * progress_callback_user_data) {
    static const char * const func = "llama_v3_model_load_internal";
    model.t_start_us = ggml_v3_time_us();
    const int blas_mul = get_blas_batch_mul3(n_batch);

    std::unique_ptr<llama_v3_model_loader> ml(new llama_v3_model_loader(fname, use_mmap));

    // Moved out, so the loader's own vocabulary must not be used afterwards. This happens before
    // the vocab_only return, which relies on it.
    vocab = std::move(ml->file_loader->vocab);
    model.hparams = ml->file_loader->hparams;
    // The device count is queried only when offloading was asked for. With the count forced to 0,
    // the first GPU layer computed below equals n_layer, and the weights get the CPU backend.
    if (n_gpu_layers > 0 && ggml_v3_cuda_get_device_count() == 0) {
        LLAMA_V3_LOG_INFO("%s: no GPU found: every layer stays on the CPU\n", func);
        n_gpu_layers = 0;
    }
    model.n_gpu_layers = n_gpu_layers;
    llama_v3_file_version file_version = ml->file_loader->file_version;

    // A reference: the values set below are written into the model itself, and later helpers such
    // as n_embd_gqa() read them from there.
    auto & hparams = model.hparams;
    hparams.f_rms_norm_eps = rms_norm_eps;

    {
        // The size class is inferred from the layer count alone. Any count up to 32 other than 26
        // is treated as 7B, so 20 layers load as 7B; an unlisted count above 32, such as 36,
        // leaves model.type as it was, and the unknown-class test below refuses it.
        switch (hparams.n_layer) {
            case 26: model.type = MODEL_3B_3; break;
            case 40: model.type = MODEL_13B_3; break;
            case 48: model.type = MODEL_34B_3; break;
            case 60: model.type = MODEL_30B_3; break;
            case 80: model.type = MODEL_65B_3; break;
            default:
                if (hparams.n_layer < 32 || hparams.n_layer == 32) {
                    model.type = MODEL_7B_3;
                }
                break;
        }
        hparams.n_ctx = n_ctx;

        // Both 65B and 70B models have 80 layers, so n_mult tells them apart: 4096 sets the
        // grouping to 8 whatever the caller passed, while 5504 or a value below 4096 keeps the
        // caller's n_gqa.
        if (model.type == MODEL_65B_3 && hparams.n_mult != 5504 && hparams.n_mult >= 4096) {
            fprintf(stderr, "%s: Applying QLFN Patch for 70B model, setting GQA to 8\n", func);
            n_gqa = 8;
        }
        // For this class the caller's n_gqa is replaced unconditionally.
        if (model.type == MODEL_34B_3) {
            fprintf(stderr, "%s: Applying QLFN Patch for 34B model, setting GQA to 8\n", func);
            n_gqa = 8;
        }

        // The tables below have no row for an unknown class, and heads must split evenly.
        if (model.type == MODEL_UNKNOWN_3) {
            throw std::runtime_error(llama_v3_format("llama: no model size has %u layers", hparams.n_layer));
        }
        // The sign test comes first because it guards the remainder against a zero divisor and
        // keeps a negative n_gqa from being converted to a huge unsigned one.
        if (n_gqa <= 0 || hparams.n_head % n_gqa != 0) {
            throw std::runtime_error(
                llama_v3_format("llama: n_head %u is not a multiple of n_gqa %d", hparams.n_head, n_gqa));
        }
        // With 64 heads and n_gqa 8 this leaves 8 key/value heads, each shared by 8 query heads.
        hparams.n_head_kv = hparams.n_head / n_gqa;
        // Since 0 % n_gqa is 0, a header with no heads passes the remainder test above and is
        // caught here.
        if (hparams.n_head_kv == 0) {
            throw std::runtime_error(llama_v3_format("llama: a model needs at least one head (n_head 0)"));
        }
        // Reached through the n_mult rule above or through a caller who passes 8. It must come
        // before the feed-forward width and the memory tables, because both depend on the class or
        // the multiplier set here.
        if (model.type == MODEL_65B_3 && n_gqa == 8) {
            LLAMA_V3_LOG_WARN("%s: warning: assuming 70B model based on GQA == %d\n", func, n_gqa);
            model.type = MODEL_70B_3;
            hparams.f_ffn_mult = 1.3f; // from the params.json of the 70B model
        }

        hparams.rope_freq_base = rope_freq_base;
        hparams.rope_freq_scale = rope_freq_scale;
        // Every angle is a position times a power of the base, times the scale: any other value
        // gives NaN queries and keys, and evaluation would draw from NaN logits.
        if (!(rope_freq_base > 0.0f) || !std::isfinite(rope_freq_base)) {
            throw std::runtime_error(llama_v3_format("llama: RoPE frequency base %g must be positive and finite",
                                                     (double) rope_freq_base));
        }
        // Written as a negated comparison so that NaN is refused along with 0 and negative values,
        // since NaN fails any ordering test; isfinite then takes care of infinity.
        if (!(rope_freq_scale > 0.0f) || !std::isfinite(rope_freq_scale)) {
            throw std::runtime_error(llama_v3_format("llama: RoPE frequency scale %g must be positive and finite",
                                                     (double) rope_freq_scale));
        }
    }

    // n_mult is the divisor in the rounding below. The test also applies to a vocab_only load,
    // because the width is computed before that return.
    if (hparams.n_mult == 0) {
        throw std::runtime_error("llama: n_mult must not be 0");
    }
    // Two thirds of four times the embedding width, rounded down: 8 * 4096 / 3 = 10922, and 8 *
    // 8192 / 3 = 21845.
    const uint32_t n_ff_raw = (8 * hparams.n_embd) / 3;
    const uint32_t n_ff_mult = (uint32_t) (hparams.f_ffn_mult * n_ff_raw);
    // Rounds up to a multiple of n_mult. With a multiplier of 1 and n_mult 256, 10922 becomes 43 *
    // 256 = 11008; for a 70B model, 21845 * 1.3 is cut to 28398 and becomes 7 * 4096 = 28672. The
    // feed-forward tensors are requested with this width.
    const uint32_t n_ff = ((n_ff_mult + hparams.n_mult - 1) / hparams.n_mult) * hparams.n_mult;

    {
        LLAMA_V3_LOG_INFO("%s: format     = %s\n", func, llama_v3_file_version_name(file_version));
        LLAMA_V3_LOG_INFO("%s: n_vocab    = %u\n", func, hparams.n_vocab);
        LLAMA_V3_LOG_INFO("%s: n_ctx      = %u\n", func, hparams.n_ctx);
        LLAMA_V3_LOG_INFO("%s: n_embd     = %u\n", func, hparams.n_embd);
        LLAMA_V3_LOG_INFO("%s: n_mult     = %u\n", func, hparams.n_mult);
        LLAMA_V3_LOG_INFO("%s: n_head     = %u\n", func, hparams.n_head);
        LLAMA_V3_LOG_INFO("%s: n_head_kv  = %u\n", func, hparams.n_head_kv);
        LLAMA_V3_LOG_INFO("%s: n_layer    = %u\n", func, hparams.n_layer);
        LLAMA_V3_LOG_INFO("%s: n_rot      = %u\n", func, hparams.n_rot);
        LLAMA_V3_LOG_INFO("%s: n_gqa      = %u\n", func, hparams.n_gqa());
        LLAMA_V3_LOG_INFO("%s: rnorm_eps  = %.1e\n", func, hparams.f_rms_norm_eps);
        LLAMA_V3_LOG_INFO("%s: n_ff       = %u\n", func, n_ff);
        LLAMA_V3_LOG_INFO("%s: freq_base  = %.1f\n", func, hparams.rope_freq_base);
        LLAMA_V3_LOG_INFO("%s: freq_scale = %g\n", func, hparams.rope_freq_scale);
        LLAMA_V3_LOG_INFO("%s: ftype      = %u (%s)\n", func, (uint32_t) hparams.ftype,
                          llama_v3_ftype_name(hparams.ftype));
        LLAMA_V3_LOG_INFO("%s: model size = %s\n", func, llama_v3_model_type_name(model.type));
    }

    // Both version tests rely on the enumerators being ordered from oldest to newest. Q8_0 is let
    // past this one and picked up by the next.
    if (file_version <= LLAMA_V3_FILE_VERSION_GGJT_V1) {
        if (hparams.ftype != LLAMA_V3_FTYPE_ALL_F32 && hparams.ftype != LLAMA_V3_FTYPE_MOSTLY_F16 &&
            hparams.ftype != LLAMA_V3_FTYPE_MOSTLY_Q8_0) {
            printf("\nthis format is no longer supported (the quantised layouts of files before ggjt v2 "
                   "changed; re-quantise from an F16 or F32 file)\n");
        }
    }
    if (file_version <= LLAMA_V3_FILE_VERSION_GGJT_V2) {
        if (hparams.ftype == LLAMA_V3_FTYPE_MOSTLY_Q4_0 || hparams.ftype == LLAMA_V3_FTYPE_MOSTLY_Q4_1 ||
            hparams.ftype == LLAMA_V3_FTYPE_MOSTLY_Q8_0) {
            printf("\nthis format is no longer supported (the Q4 and Q8 layouts of files before ggjt v3 "
                   "changed; re-quantise from an F16 or F32 file)\n");
        }
    }

    // Such a load ends with the vocabulary and header values set but no context, tensors or
    // mapping. The size class, head grouping, RoPE and n_mult checks above have applied to it;
    // those below have not.
    if (vocab_only) {
        return;
    }
    llama_v3_check_hparams(hparams);
    // An n_mult near 2^32 wraps the rounding to a width of 0, whose products the first evaluation
    // stops the process on.
    if (n_ff == 0) {
        throw std::runtime_error(
            llama_v3_format("llama: n_mult %u rounds the feed-forward width to 0", hparams.n_mult));
    }

    // A reference, not a copy: it is bound before the context exists and sees the one assigned to
    // model.ctx further down.
    auto & ctx = model.ctx;

    size_t ctx_size;
    size_t mmapped_size;
    ml->compute_sizes(&ctx_size, &mmapped_size);
    LLAMA_V3_LOG_INFO("%s: ggml ctx size = %7.2f MB\n", func, ctx_size / 1024.0 / 1024.0);

    {
        // The buffer belongs to the model and not to the loader, because the tensor structs in it
        // have to outlive this function.
        model.buf.resize(ctx_size);
        // The lock covers the context buffer only; mapped weights are locked through mlock_mmap
        // during load_all_data.
        if (use_mlock) {
            model.mlock_buf.init(model.buf.addr);
            model.mlock_buf.grow_to(model.buf.size);
        }
        // With mapping in use, no_alloc keeps ggml from reserving data space, so the buffer holds
        // just the tensor structs and the data stays in the file's mapping. The loader's flag is
        // used here and not the argument, so that context and loader agree.
        struct ggml_v3_init_params params = {
            /*.mem_size   =*/ model.buf.size,
            /*.mem_buffer =*/ model.buf.addr,
            /*.no_alloc   =*/ ml->use_mmap,
        };
        model.ctx = ggml_v3_init(params);
        if (!model.ctx) {
            throw std::runtime_error(llama_v3_format("ggml_v3_init() failed"));
        }
    }

    LLAMA_V3_LOG_INFO("%s: using CUDA for GPU acceleration\n", func);
    // These settings take no model argument: they belong to the CUDA backend, so loading a second
    // model changes them for the first as well.
    ggml_v3_cuda_set_main_device(main_gpu);
    ggml_v3_cuda_set_mul_mat_q(mul_mat_q);
    const enum ggml_v3_backend_type llama_v3_backend_offload = GGML_V3_BACKEND_GPU;
    const enum ggml_v3_backend_type llama_v3_backend_offload_split = GGML_V3_BACKEND_GPU_SPLIT;

    const uint32_t n_embd = hparams.n_embd;
    // Width of the key and value projections, which depends on the n_head_kv settled above: 8192
    // values in 64 heads with groups of 8 come to 1024.
    const uint32_t n_embd_gqa = hparams.n_embd_gqa();
    const uint32_t n_layer = hparams.n_layer;
    const uint32_t n_vocab = hparams.n_vocab;

    size_t vram_weights = 0;
    {
        // The loader makes its tensors in this context, so it has to be set before the first
        // get_tensor call.
        ml->ctx = ctx;

        // Stays on the CPU whatever n_gpu_layers says. As in all ggml shapes, the row length comes
        // first: n_vocab rows of n_embd values.
        model.tok_embeddings = ml->get_tensor("tok_embeddings.weight", { n_embd, n_vocab }, GGML_V3_BACKEND_CPU);

        // "output" is split rows and "norm" a single row: both go to the GPU only with every layer.
        enum ggml_v3_backend_type backend_norm;
        enum ggml_v3_backend_type backend_output;
        // Counts above n_layer ask for more than the repeating layers: with 32 layers, 33 adds the
        // output matrix and, unless low_vram is set, the final norm.
        if (n_gpu_layers > (int) n_layer) {
            backend_norm = low_vram ? GGML_V3_BACKEND_CPU : llama_v3_backend_offload;
            backend_output = llama_v3_backend_offload_split;
        } else {
            backend_norm = GGML_V3_BACKEND_CPU;
            backend_output = GGML_V3_BACKEND_CPU;
        }

        model.norm = llama_v3_require_f32(ml->get_tensor("norm.weight", { n_embd }, backend_norm));
        model.output = ml->get_tensor("output.weight", { n_embd, n_vocab }, backend_output);
        if (backend_norm == GGML_V3_BACKEND_GPU) {
            vram_weights += ggml_v3_nbytes(model.norm);
        }
        if (backend_output == GGML_V3_BACKEND_GPU_SPLIT) {
            vram_weights += ggml_v3_nbytes(model.output);
        }

        // The last n_gpu_layers layers are offloaded: with 32 layers and a count of 10, layers 0
        // to 21 stay on the CPU and 22 to 31 go to the GPU. A count of 33 gives -1, which is why
        // the loop compares as int; an unsigned comparison would keep the layers on the CPU.
        const int i_gpu_start = n_layer - n_gpu_layers;

        model.layers.resize(n_layer);
        for (uint32_t i = 0; i < n_layer; ++i) {
            const enum ggml_v3_backend_type backend =
                (int) i < i_gpu_start ? GGML_V3_BACKEND_CPU : llama_v3_backend_offload;
            // Matrices are marked as split so their rows can be spread over several devices; the
            // one-row norms use the plain GPU backend.
            const enum ggml_v3_backend_type backend_split =
                (int) i < i_gpu_start ? GGML_V3_BACKEND_CPU : llama_v3_backend_offload_split;

            auto & layer = model.layers[i];
            const std::string layers_i = "layers." + std::to_string(i);

            layer.attention_norm =
                llama_v3_require_f32(ml->get_tensor(layers_i + ".attention_norm.weight", { n_embd }, backend));

            layer.wq = ml->get_tensor(layers_i + ".attention.wq.weight", { n_embd, n_embd }, backend_split);
            layer.wk = ml->get_tensor(layers_i + ".attention.wk.weight", { n_embd, n_embd_gqa }, backend_split);
            layer.wv = ml->get_tensor(layers_i + ".attention.wv.weight", { n_embd, n_embd_gqa }, backend_split);
            layer.wo = ml->get_tensor(layers_i + ".attention.wo.weight", { n_embd, n_embd }, backend_split);

            layer.ffn_norm = llama_v3_require_f32(ml->get_tensor(layers_i + ".ffn_norm.weight", { n_embd }, backend));

            layer.w1 = ml->get_tensor(layers_i + ".feed_forward.w1.weight", { n_embd, n_ff }, backend_split);
            // The dimensions are swapped here because w2 projects back from n_ff to n_embd, while
            // w1 and w3 widen.
            layer.w2 = ml->get_tensor(layers_i + ".feed_forward.w2.weight", { n_ff, n_embd }, backend_split);
            layer.w3 = ml->get_tensor(layers_i + ".feed_forward.w3.weight", { n_embd, n_ff }, backend_split);

            // Both backends of a layer follow from the same comparison, so testing one is enough
            // to count its matrices as well as its norms.
            if (backend == GGML_V3_BACKEND_GPU) {
                vram_weights += ggml_v3_nbytes(layer.attention_norm) + ggml_v3_nbytes(layer.wq) +
                                ggml_v3_nbytes(layer.wk) + ggml_v3_nbytes(layer.wv) + ggml_v3_nbytes(layer.wo) +
                                ggml_v3_nbytes(layer.ffn_norm) + ggml_v3_nbytes(layer.w1) +
                                ggml_v3_nbytes(layer.w2) + ggml_v3_nbytes(layer.w3);
            }
        }
    }

    ml->done_getting_tensors();

    {
        const size_t scale = memory_type == GGML_V3_TYPE_F32 ? 2 : 1;
        // An estimate for the log; nothing is allocated from it. Offloaded weights are subtracted,
        // and the batch factor applies to the scratch and evaluation parts only: 7B with n_ctx
        // 2048 needs 292 + 224 + 20 = 536 MiB at batch 512, and twice that at 1024.
        const size_t mem_required = ctx_size + mmapped_size - vram_weights +
                                    blas_mul * (llama_v3_mem_req_scratch0(model.type, hparams.n_ctx) +
                                                llama_v3_mem_req_scratch1(model.type) +
                                                llama_v3_mem_req_eval(model.type));
        // Keys and values together take 4 bytes per position and width at 16 bits, and F32 doubles
        // that through scale. For n_embd_gqa 4096, n_ctx 2048 and 32 layers this is 1024 MiB. The
        // cast makes the product run in size_t, as it would overflow 32 bits for larger contexts.
        const size_t mem_required_state = scale * 4 * (size_t) n_embd_gqa * hparams.n_ctx * n_layer;
        LLAMA_V3_LOG_INFO("%s: mem required  = %7.2f MB (+ %7.2f MB per state)\n", func,
                          mem_required / 1024.0 / 1024.0, mem_required_state / 1024.0 / 1024.0);

        size_t vram_scratch = 0;
        if (low_vram) {
            LLAMA_V3_LOG_INFO("%s: not allocating a VRAM scratch buffer due to low VRAM option\n", func);
            ggml_v3_cuda_set_scratch_size(0); // never shrinks the process-wide size
        } else {
            const size_t vram_scratch_base = llama_v3_vram_req_scratch_base(model.type);
            const size_t vram_scratch_per_context = llama_v3_vram_req_scratch_per_context(model.type);
            // For 7B with n_batch 512 and n_ctx 2048: 512 * (524288 + 2048 * 128) = 402653184
            // bytes, or 384 MiB. The size_t operands keep the product out of int arithmetic.
            vram_scratch = n_batch * (vram_scratch_base + n_ctx * vram_scratch_per_context);
            ggml_v3_cuda_set_scratch_size(vram_scratch);
            if (n_gpu_layers > 0) {
                LLAMA_V3_LOG_INFO("%s: allocating batch_size x (%zd kB + n_ctx x %zd B) = %zd MB VRAM for the "
                                  "scratch buffer\n",
                                  func, vram_scratch_base / 1024, vram_scratch_per_context,
                                  (vram_scratch + MiB - 1) / MiB);
            }
        }

        // Clamped because n_gpu_layers may exceed the layer count to ask for the output, v cache
        // and k cache as well.
        const int n_gpu = std::min(n_gpu_layers, int(n_layer));
        LLAMA_V3_LOG_INFO("%s: offloading %d repeating layers to GPU\n", func, n_gpu);
        if (n_gpu_layers > (int) n_layer) {
            LLAMA_V3_LOG_INFO("%s: offloading non-repeating layers to GPU\n", func);
        }
        // One of the two caches, keys or values, at two bytes per value; it is added once for each
        // that is offloaded.
        const size_t vram_kv_cache_half = 2 * (size_t) n_embd_gqa * hparams.n_ctx * n_layer;
        size_t vram_kv_cache = 0;
        const int max_backend_supported_layers = n_layer + 3;
        // The three extra steps are the output with its norm, the v cache and the k cache. Under
        // low_vram the caches stay behind, so 32 layers report at most 33 of 35.
        const int max_offloadable_layers = low_vram ? n_layer + 1 : n_layer + 3;
        if (n_gpu_layers > (int) n_layer + 1) {
            if (low_vram) {
                LLAMA_V3_LOG_INFO("%s: cannot offload v cache to GPU due to low VRAM option\n", func);
            } else {
                LLAMA_V3_LOG_INFO("%s: offloading v cache to GPU\n", func);
                vram_kv_cache += vram_kv_cache_half;
            }
        }
        if (n_gpu_layers > (int) n_layer + 2) {
            if (low_vram) {
                LLAMA_V3_LOG_WARN("%s: cannot offload k cache to GPU due to low VRAM option\n", func);
            } else {
                LLAMA_V3_LOG_INFO("%s: offloading k cache to GPU\n", func);
                vram_kv_cache += vram_kv_cache_half;
            }
        }
        LLAMA_V3_LOG_INFO("%s: offloaded %d/%d layers to GPU\n", func, std::min(n_gpu_layers, max_offloadable_layers),
                          max_backend_supported_layers);
        LLAMA_V3_LOG_INFO("%s: total VRAM used: %zu MB\n", func,
                          (vram_weights + vram_scratch + vram_kv_cache + MiB - 1) / MiB);
    }

    // Records names with non-owning pointers into the model's context. The LoRA code finds the
    // weights to adapt through this list, and the destructor walks it to release GPU copies.
    for (llama_v3_load_tensor & lt : ml->tensors_map.tensors) {
        model.tensors_by_name.emplace_back(lt.name, lt.ggml_v3_tensor);
    }

    // Has to precede load_all_data, since the proportions decide how the rows of split tensors are
    // shared out when their data is sent to the devices.
    ggml_v3_cuda_set_tensor_split(tensor_split);

    // The lock object is a member of the model, so the pages stay locked after the loader is gone;
    // NULL means no locking was requested.
    ml->load_all_data(progress_callback, progress_callback_user_data, use_mlock ? &model.mlock_mmap : NULL);

    if (progress_callback) {
        progress_callback(1.0f, progress_callback_user_data);
    }

    // CPU tensors point straight into the mapping, so it must pass to the model before the loader
    // is destroyed on return; otherwise their data would be unmapped. Without mmap this moves an
    // empty pointer, which the LoRA code tests for before making pages writable.
    model.mapping = std::move(ml->mapping);

    // the first evaluation replaces this with a figure that includes its page faults
    model.t_load_us = ggml_v3_time_us() - model.t_start_us;
}
