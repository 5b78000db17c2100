// Fuzz target: the checkpoint pickle interpreter over any bytes, with an in-memory member list.
// Input: a count n, n little-endian 32-bit member sizes (members "archive/data/0".."n-1"), then
// the pickle.
#include "model/model-loader.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const size_t n = data[0];
    if (size < 1 + 4 * n) {
        return 0;
    }
    std::vector<ZipEntryInfo> entries = {{"archive/data.pkl", 0}};
    for (size_t i = 0; i < n; ++i) {
        const uint8_t * p = data + 1 + 4 * i;
        entries.push_back({"archive/data/" + std::to_string(i),
                           (uint64_t) p[0] | (uint64_t) p[1] << 8 | (uint64_t) p[2] << 16 | (uint64_t) p[3] << 24});
    }
    // An exact-size copy, so any read past the pickle's end is caught.
    const std::vector<uint8_t> pickle(data + 1 + 4 * n, data + size);
    ModelLoader loader;
    loader.parse_data_pkl(pickle.data(), pickle.size(), entries, "archive/", 0, "");
    for (const TensorStorage & ts : loader.storages()) {
        if (ts.zip_entry < 0 || (size_t) ts.zip_entry >= entries.size() || ts.n_dims < 1 || ts.n_dims > 4 ||
            ts.offset > entries[ts.zip_entry].size || ts.stored_nbytes() > entries[ts.zip_entry].size - ts.offset) {
            __builtin_trap();
        }
    }
    return 0;
}
