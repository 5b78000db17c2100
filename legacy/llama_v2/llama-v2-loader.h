// Reading the older LLaMA files: header, vocabulary and tensor index of each part of a model, the
// parts' shards joined into tensors (by rows or by columns), the tensors created with their shapes
// checked, and their data mapped or read. The loader raises its own failures as plain text values
// (std::string); the file primitives under it raise runtime errors.
#pragma once

#include "llama-v2-util.h"
#include "llama_v2.h"

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

enum llama_v2_file_version {
    LLAMA_V2_FILE_VERSION_GGML,
    LLAMA_V2_FILE_VERSION_GGMF_V1, // added version field and scores in vocab
    LLAMA_V2_FILE_VERSION_GGJT_V1, // added padding
    LLAMA_V2_FILE_VERSION_GGJT_V2, // changed quantization format
    LLAMA_V2_FILE_VERSION_GGJT_V3, // changed Q4 and Q8 quantization format
};

struct llama_v2_hparams {
    uint32_t n_vocab = 32000;
    uint32_t n_ctx   = 512; // this is provided as user input
    uint32_t n_embd  = 4096;
    uint32_t n_mult  = 256;
    uint32_t n_head  = 32;
    uint32_t n_layer = 32;
    uint32_t n_rot   = 64;
    enum llama_v2_ftype ftype = LLAMA_V2_FTYPE_MOSTLY_F16;

    bool operator!=(const llama_v2_hparams & other) const {
        return n_vocab != other.n_vocab || n_ctx != other.n_ctx || n_embd != other.n_embd ||
               n_mult != other.n_mult || n_head != other.n_head || n_layer != other.n_layer ||
               n_rot != other.n_rot || ftype != other.ftype;
    }
};

struct llama_v2_vocab {
    using id = int32_t;
    using token = std::string;

    struct token_score {
        token text;
        float score = 0.0f;
    };

    std::unordered_map<token, id> token_to_id;
    std::vector<token_score> id_to_token;
};

// Printed name of a header weight-type code.
const char * llama_v2_ftype_name(enum llama_v2_ftype ftype);

struct llama_v2_load_tensor_shard {
    std::vector<uint32_t> ne;
    size_t size = 0;
    enum ggml_v2_type type = GGML_V2_TYPE_F32;
    size_t file_index = 0;
    size_t file_offset = 0;
};

enum llama_v2_split_kind {
    LLAMA_V2_SPLIT_NONE,
    LLAMA_V2_SPLIT_BY_COLUMNS,
    LLAMA_V2_SPLIT_BY_ROWS,
};

struct llama_v2_load_tensor {
    std::vector<llama_v2_load_tensor_shard> shards;

    std::string name;
    enum ggml_v2_type type = GGML_V2_TYPE_F32;
    llama_v2_split_kind split_kind = LLAMA_V2_SPLIT_NONE;
    std::vector<uint32_t> ne;
    size_t size = 0;
    struct ggml_v2_tensor * ggml_v2_tensor = nullptr;
    uint8_t * data = nullptr;

    explicit llama_v2_load_tensor(const std::string & name) : name(name) {}

    // Type, split kind, joined shape and size from the shards.
    void calc_all();
};

struct llama_v2_load_tensors_map {
    // tensors is kept in a separate vector to preserve file order
    std::vector<llama_v2_load_tensor> tensors;
    std::unordered_map<std::string, size_t> index_by_name;
};

struct llama_v2_file_loader {
    llama_v2_file file;
    llama_v2_file_version file_version = LLAMA_V2_FILE_VERSION_GGML;
    llama_v2_hparams hparams;
    llama_v2_vocab vocab;

    llama_v2_file_loader(const char * fname, size_t file_index, llama_v2_load_tensors_map & tensors_map);

    void read_magic();
    void read_hparams();
    void read_vocab();
    void read_tensor_metadata(size_t file_index, llama_v2_load_tensors_map & tensors_map);
};

struct llama_v2_model_loader {
    std::vector<std::unique_ptr<llama_v2_file_loader>> file_loaders;
    llama_v2_load_tensors_map tensors_map;
    bool use_mmap = false;
    size_t n_created = 0;
    struct ggml_v2_context * ctx = nullptr; // set by the caller, not owned
    std::unique_ptr<llama_v2_mmap> mapping;

    llama_v2_model_loader(const std::string & fname_base, bool use_mmap, bool vocab_only);

    void compute_sizes(size_t * ctx_size_p, size_t * mmapped_size_p) const;
    struct ggml_v2_tensor * get_tensor(const std::string & name, const std::vector<uint32_t> & ne);
    void done_getting_tensors() const;
    void load_all_data(llama_v2_progress_callback progress_callback, void * progress_callback_user_data,
                       llama_v2_mlock * lmlock);
    void load_data_for(llama_v2_load_tensor & lt);

private:
    uint32_t guess_n_parts() const;
    bool alignment_prevents_mmap() const;
};
