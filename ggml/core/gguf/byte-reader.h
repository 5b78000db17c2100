// A bounded reader over a GGUF image in a file or in memory. It knows how many bytes are left, so
// that every count and length taken from the image is checked against what the image can hold
// before anything is allocated; after the first failed read every later read fails too.
#pragma once

#include <stdint.h>
#include <stdio.h>

class gguf_byte_reader {
public:
    // A regular file (or anything seekable) opened for binary reading; the stream stays the caller's.
    explicit gguf_byte_reader(FILE * file);
    gguf_byte_reader(const void * data, uint64_t size);

    // False when the source's size could not be determined (a stream that cannot seek).
    bool is_sized() const { return sized_; }

    uint64_t position()  const { return pos_; }
    uint64_t size()      const { return size_; }
    uint64_t remaining() const { return size_ - pos_; }
    bool     ok()        const { return ok_; }

    // Reads n bytes or fails without reading (n beyond the bytes left) or with a short read.
    bool read(void * dst, uint64_t n);

    template <typename T>
    bool read(T & value) { return read(&value, sizeof(value)); }

    // Moves to an absolute position inside the source (the end included).
    bool seek(uint64_t pos);

private:
    FILE *          file_ = nullptr;
    const uint8_t * mem_  = nullptr;
    uint64_t        size_ = 0;
    uint64_t        pos_  = 0;
    bool            ok_    = true;
    bool            sized_ = true;
};
