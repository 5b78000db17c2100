// The model quantiser: reads a model through the loader (mapped, data checked), copies its
// metadata with the new file type, chooses each weight's type, converts and quantises it in
// row chunks on worker threads, and writes one GGUF file (or one per input split). No vocabulary
// or backend buffer is built; only the architecture and hyper-parameters the type choice needs.
#include "llama.h"

#include "llama-impl.h"
#include "loader/llama-model-loader.h"
#include "model/llama-hparams.h"
#include "model/llama-model-load.h"
#include "model/llama-model.h"
#include "quantize/quantize-output.h"
#include "quantize/quantize-rows.h"
#include "quantize/quantize-state.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

using imatrix_map = std::unordered_map<std::string, std::vector<float>>;

// The quantisation layout generation written into "general.quantization_version".
constexpr uint32_t k_quantization_version = 2;

// Rows are handed to threads in chunks of at least this many values.
constexpr int64_t k_min_chunk_elems = 32 * 512;

// Whether ggml_quantize_chunk can write a type: the plain float types and every block type
// with a whole-row quantiser (not the activation formats Q8_1 and Q8_K).
bool is_writable_type(ggml_type type) {
    if (type == GGML_TYPE_F32 || type == GGML_TYPE_F16 || type == GGML_TYPE_BF16) {
        return true;
    }
    return type < GGML_TYPE_COUNT && ggml_is_quantized(type) && type != GGML_TYPE_Q8_1 && type != GGML_TYPE_Q8_K;
}

void check_forced_type(const ggml_type & type, const char * what) {
    // read as a plain integer: a caller may store a negative value, which would index the type table
    static_assert(sizeof(type) == sizeof(int), "the type is stored as an int");
    int value;
    memcpy(&value, &type, sizeof(value));
    if (value < 0 || (value < GGML_TYPE_COUNT && !is_writable_type(type))) {
        throw std::runtime_error(llama_format("%s type %d is not a type weights can be quantized to", what, value));
    }
}

bool ends_with(const std::string & s, const char * suffix) {
    const size_t n = strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

bool has(const std::string & s, const char * part) {
    return s.find(part) != std::string::npos;
}

// The caller's overrides up to the first empty key, with an empty-key entry after them (the
// loader reads to it), whatever the caller's vector ends with.
std::vector<llama_model_kv_override> terminated_overrides(const void * kv_overrides) {
    std::vector<llama_model_kv_override> out;
    if (kv_overrides != nullptr) {
        for (const llama_model_kv_override & o : *(const std::vector<llama_model_kv_override> *) kv_overrides) {
            if (o.key[0] == 0) {
                break;
            }
            out.push_back(o);
        }
    }
    if (!out.empty()) {
        out.emplace_back();
        out.back().key[0] = 0;
    }
    return out;
}

void apply_override(gguf_context * ctx, const llama_model_kv_override & o) {
    const std::string key(o.key, strnlen(o.key, sizeof(o.key)));
    if (key == GGUF_KEY_GENERAL_ALIGNMENT) {
        // the writer lays the file out by this key and takes only a power-of-two u32 for it
        throw std::runtime_error(llama_format("metadata key %s cannot be overridden", key.c_str()));
    }
    // read as a plain integer: a caller may store any value, which the enumeration cannot hold
    static_assert(sizeof(o.tag) == sizeof(int), "the tag is stored as an int");
    int tag;
    memcpy(&tag, &o.tag, sizeof(tag));
    switch (tag) {
        case LLAMA_KV_OVERRIDE_TYPE_INT:   gguf_set_val_i32(ctx, key.c_str(), (int32_t) o.val_i64); break;
        case LLAMA_KV_OVERRIDE_TYPE_FLOAT: gguf_set_val_f32(ctx, key.c_str(), (float) o.val_f64); break;
        case LLAMA_KV_OVERRIDE_TYPE_BOOL:  gguf_set_val_bool(ctx, key.c_str(), o.val_bool); break;
        case LLAMA_KV_OVERRIDE_TYPE_STR: {
            const std::string val(o.val_str, strnlen(o.val_str, sizeof(o.val_str)));
            gguf_set_val_str(ctx, key.c_str(), val.c_str());
            break;
        }
        default:
            llama_log_warn("%s: unknown KV override type for key %s\n", "llama_model_quantize_internal", key.c_str());
    }
}

struct gguf_deleter {
    void operator()(gguf_context * ctx) const { gguf_free(ctx); }
};
using gguf_ptr = std::unique_ptr<gguf_context, gguf_deleter>;

// Whether a tensor is a weight matrix the quantiser converts at all (before its type is chosen).
bool is_converted(const std::string & name, const ggml_tensor * tensor, const llama_model_quantize_params & params,
                  const LLM_TN & tn) {
    // norms, the expert router, positional and token-type embeddings and the small state-space
    // matrices lose too much at low precision for what they save
    return ends_with(name, "weight") && ggml_n_dims(tensor) >= 2 &&
           !has(name, "_norm.weight") && (params.quantize_output || name != "output.weight") &&
           !params.copy_only && !has(name, "ffn_gate_inp.weight") && name != tn(LLM_TENSOR_POS_EMBD, "weight") &&
           name != tn(LLM_TENSOR_TOKEN_TYPES, "weight") && !has(name, "ssm_conv1d.weight") &&
           !has(name, "ssm_x.weight") && !has(name, "ssm_dt.weight");
}

// Whether the rows of a weight given `type` need an importance matrix to be worth storing.
bool needs_imatrix(ggml_type type, const std::string & name, llama_ftype ftype) {
    switch (type) {
        case GGML_TYPE_IQ2_XXS:
        case GGML_TYPE_IQ2_XS:
        case GGML_TYPE_IQ1_S:
        case GGML_TYPE_IQ2_S:
            return true;
        case GGML_TYPE_IQ1_M:
            return name != "token_embd.weight" && name != "output.weight";
        case GGML_TYPE_Q2_K:
            return ftype == LLAMA_FTYPE_MOSTLY_Q2_K_S && name != "token_embd.weight";
        default:
            return false;
    }
}

std::string shape_text(const ggml_tensor * t) {
    std::string s = llama_format("%5" PRId64, t->ne[0]);
    for (int i = 1; i < GGML_MAX_DIMS; ++i) {
        s += llama_format(", %5" PRId64, t->ne[i]);
    }
    return s;
}

class model_quantizer {
public:
    model_quantizer(const std::string & fname_inp, const std::string & fname_out,
                    const llama_model_quantize_params & params);
    void run();

private:
    const std::string                   fname_inp_;
    const std::string                   fname_out_;
    const llama_model_quantize_params & params_;

    llama_ftype ftype_;
    ggml_type   default_type_;
    int         nthread_;

    std::vector<llama_model_kv_override> overrides_;
    std::unique_ptr<llama_model_loader>  ml_;
    llama_model                          model_;
    const imatrix_map *                  imatrix_ = nullptr;

    std::vector<gguf_ptr>    ctx_outs_;
    std::vector<std::string> out_paths_;

    llama_growing_buffer<uint8_t> read_buf_;
    // converted data of the tensor being written and of the one being converted
    llama_growing_buffer<uint8_t> work_bufs_[2];
    int                           work_idx_ = 0;
    llama_worker_threads workers_;

    size_t total_size_org_ = 0;
    size_t total_size_new_ = 0;

    void open_model();
    void describe_outputs(quantize_state & qs);
    void write_header_placeholder(quantize_output_file & out, int split);
    void finish_file(quantize_output_file & out, int split);
    void write_tensor(quantize_state & qs, int i, int split, quantize_output_file & out,
                      quantize_background_writer & writer);
    ggml_type choose_type(quantize_state & qs, const std::string & name, const ggml_tensor * tensor);
    const float * importance_of(const std::string & name, const ggml_tensor * tensor);
    size_t convert(const std::string & name, ggml_tensor * tensor, ggml_type new_type);
};

model_quantizer::model_quantizer(const std::string & fname_inp, const std::string & fname_out,
                                 const llama_model_quantize_params & params)
    : fname_inp_(fname_inp), fname_out_(fname_out), params_(params) {
    ftype_        = params.target_ftype;
    default_type_ = llama_ftype_default_type(ftype_);
    if (default_type_ == GGML_TYPE_COUNT) {
        throw std::runtime_error(llama_format("invalid output file type %d\n", (int) ftype_));
    }
    nthread_      = params.thread_count > 0 ? params.thread_count : (int) std::thread::hardware_concurrency();
    nthread_      = std::max(nthread_, 1);
    check_forced_type(params.output_type, "output tensor");
    check_forced_type(params.token_embd_type, "token embedding");
}

void model_quantizer::open_model() {
    overrides_ = terminated_overrides(params_.kv_overrides);
    // the data is checked here, on the worker threads as each tensor is copied or converted
    ml_.reset(new llama_model_loader(fname_inp_, /*use_mmap*/ true, /*check_tensors*/ false,
                                     overrides_.empty() ? nullptr : overrides_.data()));
    ml_->init_mappings(false);
    llm_read_arch(*ml_, model_);
    llm_read_hyperparams(*ml_, model_);
    if (params_.copy_only) {
        // the guessed flag marks a type the file does not state; it is never stored
        ftype_ = (llama_ftype) (model_.ftype & ~LLAMA_FTYPE_GUESSED);
    }
    if (params_.imatrix != nullptr) {
        imatrix_ = (const imatrix_map *) params_.imatrix;
        llama_log_info("================================ Have weights data with %d entries\n", (int) imatrix_->size());
    }
}

// The metadata of every output file and the tensor list of each.
void model_quantizer::describe_outputs(quantize_state & qs) {
    const llama_model_loader & ml = *ml_;

    gguf_ptr ctx_out(gguf_init_empty());
    gguf_set_kv(ctx_out.get(), ml.metadata);
    gguf_set_val_u32(ctx_out.get(), llm_kv_pattern(LLM_KV_GENERAL_QUANTIZATION_VERSION), k_quantization_version);
    gguf_set_val_u32(ctx_out.get(), "general.file_type", (uint32_t) ftype_);
    gguf_remove_key(ctx_out.get(), llm_kv_pattern(LLM_KV_SPLIT_NO));
    gguf_remove_key(ctx_out.get(), llm_kv_pattern(LLM_KV_SPLIT_COUNT));
    gguf_remove_key(ctx_out.get(), llm_kv_pattern(LLM_KV_SPLIT_TENSORS_COUNT));
    for (const llama_model_kv_override & o : overrides_) {
        if (o.key[0] != 0) {
            apply_override(ctx_out.get(), o);
        }
    }

    const std::string output_name = LLM_TN(model_.arch)(LLM_TENSOR_OUTPUT, "weight");
    for (const auto & w : ml.weights) {
        const std::string name = ggml_get_name(w.tensor);
        if (has(name, "attn_v.weight") || has(name, "attn_qkv.weight")) {
            ++qs.n_attention_wv;
        } else if (name == output_name) {
            qs.has_output = true;
        }
    }
    const int n_layer = (int) model_.hparams.n_layer;
    qs.n_ffn_down = qs.n_ffn_gate = qs.n_ffn_up = n_layer;
    // the type choice places attention values by their running index among n_layer
    if (qs.n_attention_wv != 0 && qs.n_attention_wv != n_layer) {
        throw std::runtime_error(llama_format("the model has %d attention value weights for %d layers",
                                              qs.n_attention_wv, n_layer));
    }

    int n_split = 1;
    if (params_.keep_splits) {
        for (const auto & w : ml.weights) {
            n_split = std::max((int) w.idx + 1, n_split);
        }
    }
    ctx_outs_.resize(n_split);
    ctx_outs_[0] = std::move(ctx_out);
    for (const auto & w : ml.weights) {
        const int i_split = params_.keep_splits ? (int) w.idx : 0;
        if (!ctx_outs_[i_split]) {
            ctx_outs_[i_split].reset(gguf_init_empty());
        }
        gguf_add_tensor(ctx_outs_[i_split].get(), w.tensor);
    }
    for (int i = 0; i < n_split; ++i) {
        if (!ctx_outs_[i]) {
            throw std::runtime_error(llama_format("split %d of %d of the input holds no tensors", i + 1, n_split));
        }
        if (n_split > 1) {
            gguf_set_val_u16(ctx_outs_[i].get(), llm_kv_pattern(LLM_KV_SPLIT_NO), (uint16_t) i);
            gguf_set_val_u16(ctx_outs_[i].get(), llm_kv_pattern(LLM_KV_SPLIT_COUNT), (uint16_t) n_split);
            gguf_set_val_i32(ctx_outs_[i].get(), llm_kv_pattern(LLM_KV_SPLIT_TENSORS_COUNT), (int32_t) ml.n_tensors);
        }
    }

    for (int i = 0; i < n_split; ++i) {
        if (params_.keep_splits) {
            char split_path[4096] = {};
            const int len = llama_split_path(split_path, sizeof(split_path), fname_out_.c_str(), i, n_split);
            // a cut name would be another file's
            if (len <= 0 || (size_t) len + 1 >= sizeof(split_path)) {
                throw std::runtime_error(llama_format("output path %s is too long for split names", fname_out_.c_str()));
            }
            out_paths_.emplace_back(split_path);
        } else {
            out_paths_.push_back(fname_out_);
        }
    }
    std::vector<const llama_file *> inputs;
    for (const auto & f : ml.files) {
        inputs.push_back(f.get());
    }
    quantize_check_outputs_differ(out_paths_, inputs);
}

// The metadata block's final size is known before any tensor is written (types and sizes are
// fixed-width fields), so it is reserved with zeros and filled in when the file is finished.
void model_quantizer::write_header_placeholder(quantize_output_file & out, int split) {
    out.write_zeros(gguf_get_meta_size(ctx_outs_[split].get()));
}

void model_quantizer::finish_file(quantize_output_file & out, int split) {
    std::vector<uint8_t> meta(gguf_get_meta_size(ctx_outs_[split].get()));
    gguf_get_meta_data(ctx_outs_[split].get(), meta.data());
    out.seek_to_start();
    out.write(meta.data(), meta.size());
    out.close();
}

// The type to store a converted weight in; the tensor's own type means it is copied.
ggml_type model_quantizer::choose_type(quantize_state & qs, const std::string & name, const ggml_tensor * tensor) {
    ggml_type new_type = default_type_;
    const int32_t fallbacks_before = qs.n_fallback;
    if (!params_.uniform && ggml_is_quantized(default_type_)) {
        new_type = llama_tensor_get_type(qs, new_type, tensor, ftype_);
    }
    const ggml_type chosen = new_type;
    if (params_.token_embd_type < GGML_TYPE_COUNT && name == "token_embd.weight") {
        new_type = params_.token_embd_type;
    }
    if (params_.output_type < GGML_TYPE_COUNT && name == "output.weight") {
        new_type = params_.output_type;
    }
    // Every path (uniform and forced types too) must end in a type whose blocks tile the rows:
    // the quantisers would otherwise write blocks across row ends, or stop the process.
    if (tensor->ne[0] % ggml_blck_size(new_type) != 0) {
        const ggml_type fallback = llama_tensor_fallback_type(new_type);
        if (fallback != GGML_TYPE_COUNT && tensor->ne[0] % ggml_blck_size(fallback) == 0) {
            // a forced type set again after the type choice fell back from it: that fallback is
            // already logged and counted
            const bool counted = qs.n_fallback != fallbacks_before && chosen == fallback;
            new_type = counted ? fallback : llama_tensor_take_fallback(qs, new_type, tensor);
        } else {
            llama_log_warn("\n%s: tensor %s has %d columns, which %s cannot store: copied unchanged\n", __func__,
                           name.c_str(), (int) tensor->ne[0], ggml_type_name(new_type));
            new_type = tensor->type;
        }
    }
    return new_type;
}

const float * model_quantizer::importance_of(const std::string & name, const ggml_tensor * tensor) {
    if (imatrix_ == nullptr) {
        return nullptr;
    }
    const auto it = imatrix_->find(name);
    if (it == imatrix_->end()) {
        llama_log_info("\n====== %s: did not find weights for %s\n", __func__, name.c_str());
        return nullptr;
    }
    const int64_t expected = tensor->ne[0] * tensor->ne[2];
    if ((int64_t) it->second.size() == expected) {
        return it->second.data();
    }
    llama_log_info("\n====== %s: imatrix size %d is different from tensor size %d for %s\n", __func__,
                   (int) it->second.size(), (int) expected, name.c_str());
    if (name != LLM_TN(model_.arch)(LLM_TENSOR_TOKEN_EMBD, "weight")) {
        throw std::runtime_error(llama_format("imatrix size %d is different from tensor size %d for %s",
                                              (int) it->second.size(), (int) expected, name.c_str()));
    }
    return nullptr;
}

// Converts one weight into the work buffer; returns its new byte size.
size_t model_quantizer::convert(const std::string & name, ggml_tensor * tensor, ggml_type new_type) {
    const float * imatrix = importance_of(name, tensor);
    if (imatrix == nullptr && needs_imatrix(new_type, name, ftype_)) {
        llama_log_error("\n\n============================================================\n");
        llama_log_error("Missing importance matrix for tensor %s in a very low-bit quantization\n", name.c_str());
        llama_log_error("The result will be garbage, so bailing out\n");
        llama_log_error("============================================================\n\n");
        throw std::runtime_error(
            llama_format("Missing importance matrix for tensor %s in a very low-bit quantization", name.c_str()));
    }

    if (ggml_is_quantized(tensor->type) && !params_.allow_requant) {
        throw std::runtime_error(llama_format("requantizing from type %s is disabled", ggml_type_name(tensor->type)));
    }
    if (tensor->type != GGML_TYPE_F32) {
        llama_tensor_f32_routine(tensor->type); // refuses a type that cannot be widened, before any output
    }

    llama_log_info("converting to %s .. ", ggml_type_name(new_type));
    fflush(stdout);

    const int64_t nelements = ggml_nelements(tensor);
    uint8_t * work = work_bufs_[work_idx_].reserve((size_t) nelements * 4);

    const int64_t n_per_row  = tensor->ne[0];
    const int64_t nrows      = tensor->ne[1];
    const int64_t chunk_size = n_per_row >= k_min_chunk_elems
                                   ? n_per_row
                                   : n_per_row * ((k_min_chunk_elems + n_per_row - 1) / n_per_row);
    const int64_t nelements_matrix = n_per_row * nrows;
    const int64_t nchunk           = (nelements_matrix + chunk_size - 1) / chunk_size;
    const int     nthread_use      = nthread_ > 1 ? (int) std::max<int64_t>(1, std::min<int64_t>(nthread_, nchunk)) : 1;

    // one matrix per index of dimensions 2 and 3, so that no row of a four-dimensional weight is
    // left out; the importance data holds one row per index of dimension 2
    const int64_t nmatrix = tensor->ne[2] * tensor->ne[3];
    size_t new_size = 0;
    for (int64_t i03 = 0; i03 < nmatrix; ++i03) {
        const uint8_t * src = (const uint8_t *) tensor->data + i03 * nrows * ggml_row_size(tensor->type, n_per_row);
        uint8_t *       dst = work + i03 * nrows * ggml_row_size(new_type, n_per_row);
        const float *   imatrix_03 = imatrix ? imatrix + (i03 % tensor->ne[2]) * n_per_row : nullptr;
        new_size += llama_tensor_quantize_internal(new_type, tensor->type, src, dst, chunk_size, nrows, n_per_row,
                                                   imatrix_03, name.c_str(), workers_, nthread_use);
    }
    return new_size;
}

void model_quantizer::write_tensor(quantize_state & qs, int i, int split, quantize_output_file & out,
                                   quantize_background_writer & writer) {
    ggml_tensor * tensor = ml_->weights[i].tensor;
    const std::string name = ggml_get_name(tensor);

    if (!ml_->use_mmap) {
        writer.wait(); // the last tensor may be a copy still being written from this buffer
        tensor->data = read_buf_.reserve(ggml_nbytes(tensor));
    }
    ml_->load_data_for(tensor);

    llama_log_info("[%4d/%4d] %36s - [%s], type = %6s, ", i + 1, ml_->n_tensors, name.c_str(),
                   shape_text(tensor).c_str(), ggml_type_name(tensor->type));

    ggml_type new_type = tensor->type;
    if (is_converted(name, tensor, params_, LLM_TN(model_.arch))) {
        new_type = choose_type(qs, name, tensor);
    }

    const void * new_data;
    size_t       new_size;
    if (new_type == tensor->type) {
        // a converted tensor is checked chunk by chunk as it is converted
        if (!llama_tensor_validate_internal(tensor->type, tensor->data, ggml_nbytes(tensor), workers_, nthread_)) {
            throw std::runtime_error(llama_format("tensor '%s' has invalid data", name.c_str()));
        }
        new_data = tensor->data;
        new_size = ggml_nbytes(tensor);
        llama_log_info("size = %8.3f MB\n", ggml_nbytes(tensor) / 1024.0 / 1024.0);
    } else {
        new_size = convert(name, tensor, new_type);
        new_data = work_bufs_[work_idx_].data();
        work_idx_ ^= 1; // the next tensor converts while this one is written
        llama_log_info("size = %8.2f MiB -> %8.2f MiB\n", ggml_nbytes(tensor) / 1024.0 / 1024.0,
                       new_size / 1024.0 / 1024.0);
    }
    total_size_org_ += ggml_nbytes(tensor);
    total_size_new_ += new_size;

    gguf_context * ctx = ctx_outs_[split].get();
    gguf_set_tensor_type(ctx, name.c_str(), new_type);
    gguf_set_tensor_data(ctx, name.c_str(), new_data, new_size);
    // padded to the file's own alignment, which a copied "general.alignment" may have changed
    const size_t align = gguf_get_alignment(ctx);
    writer.write(out, new_data, new_size, GGML_PAD(new_size, align) - new_size);
}

void model_quantizer::run() {
    open_model();
    quantize_state qs(model_, params_);
    qs.has_imatrix = imatrix_ != nullptr;
    describe_outputs(qs);

    std::vector<std::unique_ptr<quantize_output_file>> outs;
    quantize_background_writer writer; // after outs: finishes its write before they close
    int cur_split = 0;
    outs.emplace_back(std::make_unique<quantize_output_file>(out_paths_[0]));
    write_header_placeholder(*outs.back(), 0);

    for (int i = 0; i < ml_->n_tensors; ++i) {
        const int idx = ml_->weights[i].idx;
        if (params_.keep_splits && idx != cur_split) {
            writer.wait();
            finish_file(*outs.back(), cur_split);
            cur_split = idx;
            outs.emplace_back(std::make_unique<quantize_output_file>(out_paths_[cur_split]));
            write_header_placeholder(*outs.back(), cur_split);
        }
        write_tensor(qs, i, cur_split, *outs.back(), writer);
    }
    writer.wait();
    finish_file(*outs.back(), cur_split);
    for (auto & out : outs) {
        out->commit();
    }

    llama_log_info("%s: model size  = %8.2f MB\n", "llama_model_quantize_internal", total_size_org_ / 1024.0 / 1024.0);
    llama_log_info("%s: quant size  = %8.2f MB\n", "llama_model_quantize_internal", total_size_new_ / 1024.0 / 1024.0);
    if (qs.n_fallback > 0) {
        llama_log_warn("%s: WARNING: %d of %d tensor(s) required fallback quantization\n",
                       "llama_model_quantize_internal", qs.n_fallback, qs.n_fallback + qs.n_k_quantized);
    }
}

} // namespace

struct llama_model_quantize_params llama_model_quantize_default_params(void) {
    llama_model_quantize_params params = {};
    params.thread_count    = 0;
    params.target_ftype    = LLAMA_FTYPE_MOSTLY_Q5_1;
    params.output_type     = GGML_TYPE_COUNT;
    params.token_embd_type = GGML_TYPE_COUNT;
    params.allow_requant   = false;
    params.quantize_output = true;
    params.copy_only       = false;
    params.uniform         = false;
    params.keep_splits     = false;
    params.imatrix         = nullptr;
    params.kv_overrides    = nullptr;
    return params;
}

uint32_t llama_model_quantize(const char * fname_inp, const char * fname_out, const llama_model_quantize_params * params) {
    try {
        if (fname_inp == nullptr || fname_out == nullptr || params == nullptr) {
            throw std::runtime_error("input path, output path and parameters are required");
        }
        model_quantizer(fname_inp, fname_out, *params).run();
    } catch (const std::exception & err) {
        llama_log_error("%s: failed to quantize: %s\n", __func__, err.what());
        return 1;
    }
    return 0;
}
