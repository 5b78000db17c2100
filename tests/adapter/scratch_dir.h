// A private temporary directory for the adapter's tests: files written into it are removed with
// it, so each test builds the tiny model and vocabulary files it needs and leaves nothing behind.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

// In a namespace of its own: the program also links the image pipeline's test helpers, whose
// directory record has the same name, and the linker would give this one their constructor.
namespace adapter_test {

class scratch_dir {
public:
    scratch_dir() {
        std::string templ = ::testing::TempDir() + "qlfn_adapter_XXXXXX";
        if (!mkdtemp(templ.data())) {
            ADD_FAILURE() << "mkdtemp failed for " << templ;
        }
        dir_ = templ + "/";
    }
    ~scratch_dir() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir & operator=(const scratch_dir &) = delete;

    // The directory, ending in a separator.
    const std::string & dir() const { return dir_; }
    std::string path(const std::string & name) const { return dir_ + name; }

    // Writes `bytes` to the file `name` and returns its path.
    std::string write(const std::string & name, const std::string & bytes) const {
        const std::string p = path(name);
        FILE * f = fopen(p.c_str(), "wb");
        EXPECT_NE(f, nullptr) << p;
        if (f) {
            EXPECT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
            fclose(f);
        }
        return p;
    }

private:
    std::string dir_;
};

} // namespace adapter_test

using adapter_test::scratch_dir;

// Little-endian 32-bit words as file bytes.
inline std::string le_words(const std::vector<uint32_t> & words) {
    std::string out;
    for (const uint32_t w : words) {
        for (int i = 0; i < 4; ++i) {
            out.push_back(char((w >> (8 * i)) & 0xFF));
        }
    }
    return out;
}
