// Builds GGUF images byte by byte, one field at a time, independently of the library's writer:
// tests use it for files in every version, for files as other tools lay them out, and for files
// with one field broken. Also: a sample model image, owning pointers of the two contexts and small
// file and stderr helpers.
#pragma once

#include "gguf.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

class gguf_builder {
public:
    explicit gguf_builder(uint32_t version = 3) : version_(version) {}

    bool is_v1() const { return version_ == 1; }

    gguf_builder & raw(const void * p, size_t n) {
        const uint8_t * b = static_cast<const uint8_t *>(p);
        bytes.insert(bytes.end(), b, b + n);
        return *this;
    }
    gguf_builder & u8(uint8_t v)   { return raw(&v, 1); }
    gguf_builder & u16(uint16_t v) { return raw(&v, 2); }
    gguf_builder & u32(uint32_t v) { return raw(&v, 4); }
    gguf_builder & u64(uint64_t v) { return raw(&v, 8); }
    gguf_builder & f32(float v)    { return raw(&v, 4); }
    gguf_builder & f64(double v)   { return raw(&v, 8); }

    // A count or length: 32-bit in version 1, else 64-bit.
    gguf_builder & count(uint64_t n) { return is_v1() ? u32((uint32_t) n) : u64(n); }
    gguf_builder & str(const std::string & s) {
        count(s.size());
        return raw(s.data(), s.size());
    }

    gguf_builder & header(uint64_t n_tensors, uint64_t n_kv, const char * magic = "GGUF") {
        raw(magic, 4);
        u32(version_);
        count(n_tensors);
        return count(n_kv);
    }

    // Starts a pair; the caller appends the value.
    gguf_builder & key(const std::string & k, gguf_type type) {
        str(k);
        return u32(type);
    }
    gguf_builder & kv_u32(const std::string & k, uint32_t v) { return key(k, GGUF_TYPE_UINT32).u32(v); }
    gguf_builder & kv_str(const std::string & k, const std::string & v) { return key(k, GGUF_TYPE_STRING).str(v); }
    gguf_builder & arr_head(const std::string & k, uint32_t elem_type, uint64_t n) {
        key(k, GGUF_TYPE_ARRAY);
        u32(elem_type);
        return count(n);
    }

    gguf_builder & info(const std::string & name, const std::vector<uint64_t> & ne, uint32_t type, uint64_t offset) {
        str(name);
        u32((uint32_t) ne.size());
        for (uint64_t e : ne) {
            count(e);
        }
        u32(type);
        return u64(offset);
    }

    gguf_builder & pad(size_t alignment) {
        while (bytes.size() % alignment != 0) {
            u8(0);
        }
        return *this;
    }

    std::vector<uint8_t> bytes;

private:
    uint32_t version_;
};

// The sample image every reader and writer test starts from; see sample_image() for its content.
struct sample_tensor {
    const char *          name;
    std::vector<uint64_t> ne;
    ggml_type             type;
    size_t                nbytes;
};

extern const std::vector<sample_tensor> k_sample_tensors;

// Offsets of the sample tensors in the data section: each padded to the alignment (32 when 0).
std::vector<uint64_t> sample_offsets(uint32_t alignment = 0);

// A sample model image: one pair of every scalar type, a string, arrays of i32, of strings and an
// empty one, and tensors of F32 {4, 3}, F16 {5} and Q4_0 {64, 1, 1, 2}, whose data bytes are
// their position in the data section (mod 251) so misplaced data shows.
std::vector<uint8_t> sample_image(uint32_t version, uint32_t alignment = 0);
size_t sample_meta_end(uint32_t version, uint32_t alignment = 0); // bytes before the padding

// Writes the image to a fresh file in the test's temporary directory and returns its path.
std::string write_temp_file(const std::vector<uint8_t> & bytes, const std::string & name);

std::vector<uint8_t> read_file(const std::string & path);

// Contexts freed when the test lets go of them.
struct gguf_deleter {
    void operator()(gguf_context * ctx) const { gguf_free(ctx); }
};
using gguf_ptr = std::unique_ptr<gguf_context, gguf_deleter>;

struct ggml_deleter {
    void operator()(ggml_context * ctx) const { ggml_free(ctx); }
};
using ggml_ptr = std::unique_ptr<ggml_context, ggml_deleter>;
