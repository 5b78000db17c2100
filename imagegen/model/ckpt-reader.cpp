// Zip checkpoints (".ckpt"): a pickled state dictionary in a member whose name contains "data.pkl",
// and each tensor storage in a member folder + "data/" + key. Every pickle of the archive is
// interpreted (pickle-reader.cpp); tensors point into the storage members.
#include "model/model-loader.h"
#include "model/zip-reader.h"
#include "util/log.h"

namespace {

// A state-dictionary pickle holds names and small tuples: a few MiB even for the largest models.
constexpr uint64_t max_pickle_bytes = 256ull << 20;

} // namespace

bool ModelLoader::init_from_ckpt_file(const std::string & path, const std::string & prefix) {
    log_message("init from '%s'", path.c_str());
    const size_t file_index = files_.size();
    files_.push_back(path);

    std::unique_ptr<ZipReader> zip = ZipReader::open(path);
    if (zip == nullptr) {
        log_message("failed to open '%s'", path.c_str());
        return false;
    }
    const std::vector<ZipEntryInfo> & entries = zip->entries();
    ZipMemberIndex                    index(entries);
    for (size_t i = 0; i < entries.size(); ++i) {
        const size_t at = entries[i].name.find("data.pkl");
        if (at == std::string::npos) {
            continue;
        }
        if (entries[i].size > max_pickle_bytes) {
            log_message("'%s': pickle '%s' of %llu bytes is too large", path.c_str(), entries[i].name.c_str(),
                        (unsigned long long) entries[i].size);
            return false;
        }
        std::vector<uint8_t> pickle(entries[i].size);
        if (!zip->read(i, pickle.data())) {
            log_message("'%s': pickle '%s' cannot be read", path.c_str(), entries[i].name.c_str());
            return false;
        }
        parse_data_pkl(pickle.data(), pickle.size(), entries, index, entries[i].name.substr(0, at), file_index, prefix);
    }
    return true;
}
