// The v3 engine's internal records: header values, vocabulary, the file and model loaders, the
// model, the KV cache and the context, and the internal entry points the flat functions wrap.
// Nothing here leaves the library.
#pragma once

#include "llama_v3.h"
#include "llama-v3-util.h"

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// ---------------------------------------------------------------------------------------------
// Logging

void llama_v3_log_internal(enum llama_v3_log_level level, const char * format, ...)
    __attribute__((format(printf, 2, 3)));
void llama_v3_log_callback_default(enum llama_v3_log_level level, const char * text, void * user_data);

#define LLAMA_V3_LOG_INFO(...)  llama_v3_log_internal(LLAMA_V3_LOG_LEVEL_INFO, __VA_ARGS__)
#define LLAMA_V3_LOG_WARN(...)  llama_v3_log_internal(LLAMA_V3_LOG_LEVEL_WARN, __VA_ARGS__)
#define LLAMA_V3_LOG_ERROR(...) llama_v3_log_internal(LLAMA_V3_LOG_LEVEL_ERROR, __VA_ARGS__)

// ---------------------------------------------------------------------------------------------
// Model file records

enum llama_v3_file_version {
    LLAMA_V3_FILE_VERSION_GGML,
    LLAMA_V3_FILE_VERSION_GGMF_V1, // added version field and scores in vocab
    LLAMA_V3_FILE_VERSION_GGJT_V1, // added padding before tensor data
    LLAMA_V3_FILE_VERSION_GGJT_V2, // changed quantisation format
    LLAMA_V3_FILE_VERSION_GGJT_V3, // changed Q4 and Q8 quantisation format
};

// The header's values and what loading derives from them. Saved byte for byte in session files:
// thirteen 4-byte fields, no padding.
struct llama_v3_hparams {
    uint32_t n_vocab   = 32000;
    uint32_t n_ctx     = 512;
    uint32_t n_embd    = 4096;
    uint32_t n_mult    = 256;
    uint32_t n_head    = 32;
    uint32_t n_head_kv = 32;
    uint32_t n_layer   = 32;
    uint32_t n_rot     = 64;

    float f_ffn_mult = 1.0f;
    float f_rms_norm_eps = 5e-6f;

    float rope_freq_base  = 10000.0f;
    float rope_freq_scale = 1.0f;

    enum llama_v3_ftype ftype = LLAMA_V3_FTYPE_MOSTLY_F16;

    uint32_t n_gqa() const { return n_head / n_head_kv; }
    uint32_t n_embd_head() const { return n_embd / n_head; }
    uint32_t n_embd_gqa() const { return n_embd / n_gqa(); }
};
static_assert(sizeof(llama_v3_hparams) == 52, "session files store the record as it lies in memory");

struct llama_v3_vocab {
    using id    = int32_t;
    using token = std::string;

    struct token_score {
        token text; // exactly as stored: may be empty, may be one raw byte
        float score;
    };

    std::unordered_map<token, id> token_to_id; // a repeated text keeps the highest id
    std::vector<token_score> id_to_token;
};

// The block types a model file may hold (and the quantiser may write): F32, F16 and the ten block formats.
bool llama_v3_is_accepted_type(uint32_t type);

struct llama_v3_load_tensor {
    std::string name;
    enum ggml_v3_type type = GGML_V3_TYPE_F32;
    std::vector<uint32_t> ne;
    size_t file_offset = 0;
    size_t size = 0;
    struct ggml_v3_tensor * ggml_v3_tensor = nullptr;
    uint8_t * data = nullptr;
};

struct llama_v3_load_tensors_map {
    std::vector<llama_v3_load_tensor> tensors; // file order
    std::unordered_map<std::string, size_t> index_by_name;
};

// Reads the header, vocabulary and tensor index of one file (no tensor data).
struct llama_v3_file_loader {
    llama_v3_file file;
    llama_v3_file_version file_version = LLAMA_V3_FILE_VERSION_GGML;
    llama_v3_hparams hparams;
    llama_v3_vocab vocab;

    llama_v3_file_loader(const char * fname, llama_v3_load_tensors_map & tensors_map);

    void read_magic();
    void read_hparams();
    void read_vocab();
    void read_tensor_metadata(llama_v3_load_tensors_map & tensors_map);
};

// Creates the model's tensors with their shapes checked, then brings their data in from a mapping
// or by reading (uploading GPU tensors).
struct llama_v3_model_loader {
    std::unique_ptr<llama_v3_file_loader> file_loader;
    llama_v3_load_tensors_map tensors_map;
    bool use_mmap = false;
    size_t n_created = 0;
    struct ggml_v3_context * ctx = nullptr; // set by the caller, not owned
    std::unique_ptr<llama_v3_mmap> mapping;

    llama_v3_model_loader(const std::string & fname_base, bool use_mmap);

    // (context bytes, mapped bytes) the tensors need.
    void compute_sizes(size_t * ctx_size_p, size_t * mmapped_size_p) const;
    struct ggml_v3_tensor * get_tensor(const std::string & name, const std::vector<uint32_t> & ne,
                                       enum ggml_v3_backend_type backend);
    void done_getting_tensors() const;
    void load_all_data(llama_v3_progress_callback progress_callback, void * progress_callback_user_data,
                       llama_v3_mlock * lmlock);
    void load_data_for(llama_v3_load_tensor & lt);
};

// ---------------------------------------------------------------------------------------------
// Model

enum e_model3 {
    MODEL_UNKNOWN_3,
    MODEL_3B_3,
    MODEL_7B_3,
    MODEL_13B_3,
    MODEL_30B_3,
    MODEL_34B_3,
    MODEL_65B_3,
    MODEL_70B_3,
};

const char * llama_v3_model_type_name(e_model3 type);

// Host memory, page-locked through the GPU layer when it can be, ordinary otherwise.
struct llama_v3_pinned_buffer {
    uint8_t * addr = nullptr;
    bool is_cuda = false;
    size_t size = 0;

    llama_v3_pinned_buffer() = default;
    ~llama_v3_pinned_buffer();
    llama_v3_pinned_buffer(const llama_v3_pinned_buffer &) = delete;
    llama_v3_pinned_buffer & operator=(const llama_v3_pinned_buffer &) = delete;

    void resize(size_t n);
};

struct llama_v3_layer {
    struct ggml_v3_tensor * attention_norm = nullptr;

    struct ggml_v3_tensor * wq = nullptr;
    struct ggml_v3_tensor * wk = nullptr;
    struct ggml_v3_tensor * wv = nullptr;
    struct ggml_v3_tensor * wo = nullptr;

    struct ggml_v3_tensor * ffn_norm = nullptr;

    struct ggml_v3_tensor * w1 = nullptr;
    struct ggml_v3_tensor * w2 = nullptr;
    struct ggml_v3_tensor * w3 = nullptr;
};

struct llama_v3_model {
    e_model3 type = MODEL_UNKNOWN_3;
    llama_v3_hparams hparams;

    struct ggml_v3_tensor * tok_embeddings = nullptr;
    struct ggml_v3_tensor * norm = nullptr;
    struct ggml_v3_tensor * output = nullptr;

    std::vector<llama_v3_layer> layers;
    int n_gpu_layers = 0;

    struct ggml_v3_context * ctx = nullptr; // the weight tensors
    llama_v3_pinned_buffer buf;             // backs ctx

    std::unique_ptr<llama_v3_mmap> mapping; // null when the file was read

    llama_v3_mlock mlock_buf;
    llama_v3_mlock mlock_mmap;

    std::vector<std::pair<std::string, struct ggml_v3_tensor *>> tensors_by_name; // file order

    int64_t t_load_us = 0;
    int64_t t_start_us = 0;

    llama_v3_vocab vocab;

    llama_v3_model() = default;
    ~llama_v3_model();
    llama_v3_model(const llama_v3_model &) = delete;
    llama_v3_model & operator=(const llama_v3_model &) = delete;
};

// ---------------------------------------------------------------------------------------------
// Context

// k: per layer C rows of E elements (position-major); v: per layer E rows of C elements.
struct llama_v3_kv_cache {
    struct ggml_v3_tensor * k = nullptr;
    struct ggml_v3_tensor * v = nullptr;

    struct ggml_v3_context * ctx = nullptr;
    llama_v3_pinned_buffer buf;

    int n = 0; // positions held: n_past + n_tokens of the last evaluation

    llama_v3_kv_cache() = default;
    ~llama_v3_kv_cache();
    llama_v3_kv_cache(const llama_v3_kv_cache &) = delete;
    llama_v3_kv_cache & operator=(const llama_v3_kv_cache &) = delete;
};

struct llama_v3_context {
    explicit llama_v3_context(const llama_v3_model & model)
        : model(model), t_load_us(model.t_load_us), t_start_us(model.t_start_us) {}
    ~llama_v3_context();
    llama_v3_context(const llama_v3_context &) = delete;
    llama_v3_context & operator=(const llama_v3_context &) = delete;

    std::mt19937 rng;

    bool has_evaluated_once = false;

    int64_t t_sample_us = 0;
    int64_t t_eval_us   = 0;
    int64_t t_p_eval_us = 0;

    int32_t n_sample = 0; // samples drawn
    int32_t n_eval   = 0; // single-token evaluations
    int32_t n_p_eval = 0; // tokens evaluated in batches of more than one

    const llama_v3_model & model;

    bool model_owner = false;

    int64_t t_load_us;
    int64_t t_start_us;

    llama_v3_kv_cache kv_self;

    std::vector<float> logits;
    bool logits_all = false;

    // The largest batch the buffers were sized for: the flat evaluation functions refuse a larger
    // one, or one that runs past the cache, instead of overrunning a buffer.
    int n_batch = 0;

    std::vector<float> embedding;

    std::vector<uint8_t> work_buffer;

    llama_v3_pinned_buffer buf_compute;
    llama_v3_pinned_buffer buf_scratch[2];

    // Points the evaluation context's scratch at area i (0 or 1), or at none for -1.
    void use_buf(struct ggml_v3_context * ctx, int i);
};

// ---------------------------------------------------------------------------------------------
// Internal entry points

// Multiplier of the host scratch and compute sizes for a batch size: 1 up to 512, 2 up to 1024, else 4.
int get_blas_batch_mul3(int batch);

// Host memory tables of a size class (bytes).
size_t llama_v3_mem_req_scratch0(e_model3 type, int n_ctx);
size_t llama_v3_mem_req_scratch1(e_model3 type);
size_t llama_v3_mem_req_eval(e_model3 type);

// Fills the model or raises a runtime error with the message.
void llama_v3_model_load_internal(const std::string & fname, llama_v3_model & model, llama_v3_vocab & vocab,
                                  int n_ctx, int n_batch, int n_gqa, float rms_norm_eps, int n_gpu_layers,
                                  int main_gpu, const float * tensor_split, bool mul_mat_q, float rope_freq_base,
                                  float rope_freq_scale, bool low_vram, enum ggml_v3_type memory_type,
                                  bool use_mmap, bool use_mlock, bool vocab_only,
                                  llama_v3_progress_callback progress_callback,
                                  void * progress_callback_user_data);

// One batch of tokens or of embeddings (exactly one given), evaluated as consecutive parts when it
// would overrun the work areas as a whole; false when its last token alone would, or a work buffer
// cannot be had (other failures are assertions).
bool llama_v3_eval_internal(llama_v3_context & lctx, const llama_v3_token * tokens, const float * embd,
                            int n_tokens, int n_past, int n_threads, const char * cgraph_fname);

// The most tokens (or embedded rows), at most n_tokens, that one evaluation graph after n_past fits
// into the context's work areas; 0 when not even one does.
int llama_v3_batch_limit(const llama_v3_context & lctx, bool tokens, int n_tokens, int n_past);

int llama_v3_apply_lora_from_file_internal(const llama_v3_model & model, const char * path_lora,
                                           const char * path_base_model, int n_threads);

const std::vector<std::pair<std::string, struct ggml_v3_tensor *>> &
llama_v3_internal_get_tensor_map(struct llama_v3_context * ctx);

// The sinks the state image is written through.
struct llama_v3_data_context {
    virtual void write(const void * src, size_t size) = 0;
    virtual size_t get_size_written() = 0;
    virtual ~llama_v3_data_context() = default;
};

void llama_v3_copy_state_data_internal(struct llama_v3_context * ctx, llama_v3_data_context * data_ctx);

// Quantises values first .. first + n - 1 of src into their blocks of dst (n fits an int):
// ggml_v3_quantize_chunk with the offsets taken into the pointers, as its start counts in int.
size_t llama_v3_quantize_values(enum ggml_v3_type type, const float * src, uint8_t * dst, size_t first, size_t n,
                                int64_t * hist);
