// Tiny RWKV v3 model files for the engine's tests: bytes assembled field by field (so a test can
// damage any of them) and streams over them.
#pragma once

#include "rwkv-file.h"
#include "scratch-owner.h"
#include "tiny-rwkv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace rwkv_test {

using bytes = std::vector<uint8_t>;

inline void put_u32(bytes & out, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(uint8_t(value >> (8 * i)));
    }
}

inline bytes file_header(uint32_t version, uint32_t data_type, uint32_t magic = RWKV_FILE_MAGIC) {
    bytes out;
    for (uint32_t field : { magic, version, 4u /* n_vocab */, 32u /* n_embed */, 1u /* n_layer */, data_type }) {
        put_u32(out, field);
    }
    return out;
}

// A record: header (height only for 2-D), name, then `data` as given (it may be short on purpose).
inline void put_record(bytes & out, uint32_t dim_count, const std::string & name, uint32_t data_type, uint32_t width,
                       uint32_t height, const bytes & data) {
    put_u32(out, dim_count);
    put_u32(out, uint32_t(name.size()));
    put_u32(out, data_type);
    put_u32(out, width);
    if (dim_count == 2) {
        put_u32(out, height);
    }
    out.insert(out.end(), name.begin(), name.end());
    out.insert(out.end(), data.begin(), data.end());
}

// A read-only stream over a copy of `data`; closes itself.
class memory_stream {
  public:
    explicit memory_stream(bytes data) : data_(std::move(data)) {
        // An empty buffer cannot be opened; one spare byte past the end is never read.
        data_.push_back(0);
        file_ = fmemopen(data_.data(), data_.size() - 1, "rb");
    }
    ~memory_stream() {
        if (file_ != nullptr) {
            fclose(file_);
        }
    }
    memory_stream(const memory_stream &)             = delete;
    memory_stream & operator=(const memory_stream &) = delete;

    FILE * get() const { return file_; }
    long   position() const { return ftell(file_); }

  private:
    bytes  data_;
    FILE * file_ = nullptr;
};

inline bytes read_file(const std::string & path) {
    bytes out;
    FILE * f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return out;
    }
    uint8_t chunk[4096];
    size_t  n;
    while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0) {
        out.insert(out.end(), chunk, chunk + n);
    }
    fclose(f);
    return out;
}

inline bool write_file(const std::string & path, const bytes & data) {
    FILE * f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    const bool ok = data.empty() || fwrite(data.data(), 1, data.size(), f) == data.size();
    return fclose(f) == 0 && ok;
}

// A folder of the running test's own (named after it and the process) in the tests' scratch
// folder, removed with this object. A parameterised test's name holds a '/', which would make the
// folder two levels deep and leave the outer one behind; a death test's child shares its parent's
// folder.
class test_folder {
  public:
    explicit test_folder(const std::string & prefix) : dir_(testing::TempDir() + folder_name(prefix)) {
        std::filesystem::create_directories(dir_);
    }
    ~test_folder() { std::filesystem::remove_all(dir_); }
    test_folder(const test_folder &)             = delete;
    test_folder & operator=(const test_folder &) = delete;

    std::string                   path(const std::string & name) const { return (dir_ / name).string(); }
    const std::filesystem::path & dir() const { return dir_; }

  private:
    static std::string folder_name(const std::string & prefix) {
        std::string name = prefix + "-" + std::to_string(scratch_owner_pid()) + "-" +
                           testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '-');
        return name;
    }

    std::filesystem::path dir_;
};

// The engine tests' models: vocabulary 16, n_embed 32, ffn 64 (tiny-rwkv.h's shape) and n_layer
// blocks of one matrix type, in a file of the given version.
inline bytes engine_model_file(uint32_t version, uint32_t matrix_type, uint32_t n_layer,
                               const tiny_rwkv_edit & edit = nullptr) {
    tiny_rwkv_options options;
    options.n_vocab     = 16;
    options.n_embed     = 32;
    options.n_layer     = n_layer;
    options.ffn_size    = 64;
    options.matrix_type = matrix_type;
    options.version     = version;
    return tiny_rwkv_model(options, edit);
}

// A tiny-model edit that changes the record named `name` and keeps every record.
inline tiny_rwkv_edit edit_record(const std::string & name, const std::function<void(tiny_rwkv_record &)> & change) {
    return [=](tiny_rwkv_record & r) {
        if (r.name == name) {
            change(r);
        }
        return true;
    };
}

// Resets the thread's flags and print switch around a test, so no test sees another's flags.
struct error_state_guard {
    error_state_guard();
    ~error_state_guard();
};

}  // namespace rwkv_test
