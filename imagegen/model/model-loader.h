// ModelLoader: the reader of image-model sources. Filling it (init_*) records each tensor of a
// safetensors file, GGUF file, diffusers directory or zip checkpoint as a TensorStorage without
// reading data; loading then streams the data, names converted and types changed, into tensors a
// callback or a name map provides. Also answers the model family and weight type from the names,
// exports to GGUF, and hands out the built-in CLIP merge list.
#pragma once

#include "ggml-backend.h"
#include "ggml.h"
#include "model/sd-version.h"
#include "model/tensor-storage.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

// Chooses the destination of one processed record: leaves *dst null to skip it, or sets a tensor
// of the record's sizes. Returning false ends the whole load.
using on_new_tensor_cb_t = std::function<bool(const TensorStorage & storage, ggml_tensor ** dst)>;

// One member of a zip checkpoint, as the pickle reader sees it: name and uncompressed size.
struct ZipEntryInfo {
    std::string name;
    uint64_t    size = 0;
};

// The members of an archive by name, for the pickles' storage lookups (folder + "data/" + key). It
// is sorted once per archive, since indexing it per pickle would make an archive of many pickles
// quadratic; each folder's members are then indexed by key once, since looking up whole names
// would hash a long folder name again for every key. Views into entries, which must outlive it.
class ZipMemberIndex {
public:
    using by_key = std::unordered_map<std::string_view, size_t>;

    explicit ZipMemberIndex(const std::vector<ZipEntryInfo> & entries);
    // The members whose names begin with base, by the rest of the name; the first of equal names wins.
    const by_key & under(const std::string & base);

private:
    std::vector<std::pair<std::string_view, size_t>> sorted_; // by name, then position
    std::map<std::string, by_key, std::less<>>       by_base_;
};

class ModelLoader {
public:
    // Each appends to files() and storages(); nothing is rolled back on failure.
    bool init_from_file(const std::string & path, const std::string & prefix = "");
    bool init_from_gguf_file(const std::string & path, const std::string & prefix = "");
    bool init_from_safetensors_file(const std::string & path, const std::string & prefix = "");
    bool init_from_diffusers_file(const std::string & dir, const std::string & prefix = "");
    bool init_from_ckpt_file(const std::string & path, const std::string & prefix = "");

    // Records the tensors of one pickled state dictionary whose storages are the given archive
    // members (folder + "data/" + key). A pickle refused whole records nothing.
    bool parse_data_pkl(const uint8_t * data, size_t size, const std::vector<ZipEntryInfo> & entries,
                        const std::string & folder, size_t file_index, const std::string & prefix);
    // The same with the members already indexed (an index of entries).
    bool parse_data_pkl(const uint8_t * data, size_t size, const std::vector<ZipEntryInfo> & entries,
                        ZipMemberIndex & index, const std::string & folder, size_t file_index,
                        const std::string & prefix);

    SDVersion   get_sd_version() const;
    ggml_type   get_sd_wtype() const; // GGML_TYPE_COUNT when no time-embedding weight is found
    std::string load_merges() const;

    bool load_tensors(const on_new_tensor_cb_t & on_new_tensor, ggml_backend_t backend);
    // Fills every tensor of the map from the files; false on a misshaped or missing tensor.
    bool load_tensors(std::map<std::string, ggml_tensor *> & tensors, ggml_backend_t backend,
                      const std::set<std::string> & ignore_prefixes = {});

    // Bytes all processed tensors take in the given type (GGML_TYPE_COUNT: each its own type),
    // each padded by the backend's alignment (128 without a backend).
    int64_t get_params_mem_size(ggml_backend_t backend, ggml_type type = GGML_TYPE_COUNT) const;

    bool save_to_gguf_file(const std::string & path, ggml_type type);

    // Forgets the files and the records from these positions on (a source refused part-way). Its
    // files go too: a diffusers part that failed to open would otherwise be opened again, and fail,
    // when the tensors are loaded.
    void drop_sources_from(size_t n_files, size_t n_records) {
        if (n_files < files_.size()) {
            files_.erase(files_.begin() + (std::ptrdiff_t) n_files, files_.end());
        }
        if (n_records < storages_.size()) {
            storages_.erase(storages_.begin() + (std::ptrdiff_t) n_records, storages_.end());
        }
    }

    const std::vector<std::string> &   files() const { return files_; }
    const std::vector<TensorStorage> & storages() const { return storages_; }

private:
    std::vector<TensorStorage> processed_storages(bool dedup) const;

    std::vector<std::string>   files_;
    std::vector<TensorStorage> storages_;
};

bool is_gguf_file(const std::string & path);
bool is_safetensors_file(const std::string & path);
bool is_zip_file(const std::string & path);

// "F16" -> F16; "F32", "BF16" -> F32; anything else GGML_TYPE_COUNT (unsupported).
ggml_type str_to_ggml_type(const std::string & dtype);
uint64_t  read_u64(const uint8_t * bytes); // little-endian

// Names of training state and unused parts, never loaded or counted.
bool is_unused_tensor(const std::string & name);

// The type a tensor of first dimension ne0 is stored in when type is wanted: GGML_TYPE_COUNT keeps
// the tensor's own type; a block type (wanted or kept) that does not tile the rows falls back to F16.
ggml_type storage_type_for(ggml_type wanted, ggml_type own, int64_t ne0);
