// Byte streams of saved state: the writer interface the serialisers write through (into a caller's
// buffer of known capacity, or into an open file), and the reader the restores parse with, which
// knows where its input ends. Everything is little-endian and packed, as the host lays it out.
#pragma once

#include "llama.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

struct ggml_tensor;
struct llama_file;

// Where saved state goes. A failed write throws std::runtime_error.
struct llama_data_context {
    virtual void   write(const void * src, size_t size) = 0;
    virtual size_t get_size_written() = 0;
    virtual ~llama_data_context() = default;

    // Appends size bytes of a backend tensor from offset: through a host staging buffer that
    // only grows (one for all pieces of a save), or straight into the destination where there
    // is one in memory.
    virtual void write_tensor_data(const ggml_tensor * t, size_t offset, size_t size);

    template <typename T> void write_value(T value) { write(&value, sizeof(value)); }

private:
    std::vector<uint8_t> staging_;
};

// Writes into a caller's buffer of capacity bytes; a write that would pass its end writes nothing
// and throws.
struct llama_data_buffer_context : llama_data_context {
    uint8_t * ptr;
    size_t    capacity;
    size_t    size_written = 0;

    llama_data_buffer_context(uint8_t * p, size_t cap) : ptr(p), capacity(cap) {}

    void write(const void * src, size_t size) override;
    size_t get_size_written() override { return size_written; }
    void write_tensor_data(const ggml_tensor * t, size_t offset, size_t size) override;

private:
    uint8_t * reserve(size_t size); // room for size bytes at ptr, or throws
};

// Appends to an open file (owned by the caller); throws "write error: %s".
struct llama_data_file_context : llama_data_context {
    llama_file * file;
    size_t       size_written = 0;

    explicit llama_data_file_context(llama_file * f) : file(f) {}

    void write(const void * src, size_t size) override;
    size_t get_size_written() override { return size_written; }
};

// Writes the file at path through write: into a new file beside it, renamed over path only once
// everything is written and flushed, so a failed save leaves an earlier file whole; the file
// replaced keeps its permissions. A symbolic link is followed (the file it names is replaced, the
// link stays). A path naming a character device, or a link naming no file yet, is written
// directly; one naming another kind of non-file (a directory, a pipe) is refused with "failed to
// open %s: not a regular file". Throws what write throws, "failed to open %s: %s", "write error:
// %s" and "failed to rename %s: %s".
void llama_state_write_file(const char * path, const std::function<void(llama_file &)> & write);

// Reads the token history of a state file at its current position: a u32 count, then the tokens.
// False, with the reason logged after prefix (the loader's name and separator), for a count above
// capacity or a token outside [0, n_vocab); kind names the file in the messages. A file that ends
// inside the tokens throws "unexpectedly reached end of file" before anything is allocated.
bool llama_state_read_tokens(llama_file & file, const char * prefix, const char * kind, size_t capacity,
                             uint32_t n_vocab, std::vector<llama_token> * tokens);

// Thrown by the restores for input they refuse; what() is the reason, without the function name.
struct llama_state_refusal : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reads saved state from size bytes at data. A read past the end throws llama_state_refusal naming
// the field, so a truncated input is refused at the first field it cuts.
class llama_data_reader {
public:
    llama_data_reader(const uint8_t * data, size_t size) : data_(data), size_(size) {}

    size_t consumed() const { return pos_; }
    size_t remaining() const { return size_ - pos_; }

    // The next n bytes, in place.
    const uint8_t * take(size_t n, const char * what) {
        if (n > remaining()) {
            throw llama_state_refusal(std::string("the input ends inside ") + what);
        }
        const uint8_t * p = data_ + pos_;
        pos_ += n;
        return p;
    }

    // The next count items of item_size bytes, in place; the product is never formed unchecked.
    const uint8_t * take_items(uint64_t count, size_t item_size, const char * what) {
        if (item_size != 0 && count > remaining() / item_size) {
            throw llama_state_refusal(std::string("the input ends inside ") + what);
        }
        return take((size_t) count * item_size, what);
    }

    // Refuses bytes left after what.
    void expect_end(const char * what) const {
        if (remaining() != 0) {
            throw llama_state_refusal(std::to_string(remaining()) + " bytes follow " + what);
        }
    }

    template <typename T> T read(const char * what) {
        T value;
        memcpy(&value, take(sizeof(T), what), sizeof(T));
        return value;
    }

private:
    const uint8_t * data_;
    size_t          size_;
    size_t          pos_ = 0;
};
