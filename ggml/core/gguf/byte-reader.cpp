// The bounded byte reader: a file's size comes from fstat (regular files) or from seeking to its end.
#include "byte-reader.h"

#include <string.h>
#include <sys/stat.h>

gguf_byte_reader::gguf_byte_reader(FILE * file) : file_(file) {
    struct stat st;
    if (fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode)) {
        size_ = (uint64_t) st.st_size;
    } else if (fseeko(file, 0, SEEK_END) == 0) {
        const off_t end = ftello(file);
        sized_ = end >= 0 && fseeko(file, 0, SEEK_SET) == 0;
        size_  = sized_ ? (uint64_t) end : 0;
    } else {
        sized_ = false;
    }
    ok_ = sized_;
}

gguf_byte_reader::gguf_byte_reader(const void * data, uint64_t size)
    : mem_(static_cast<const uint8_t *>(data)), size_(size) {}

bool gguf_byte_reader::read(void * dst, uint64_t n) {
    if (!ok_ || n > remaining()) {
        ok_ = false;
        return false;
    }
    if (n == 0) {
        return true;
    }
    if (mem_ != nullptr) {
        memcpy(dst, mem_ + pos_, n);
    } else if (fread(dst, 1, n, file_) != n) {
        ok_ = false; // the file shrank under us or the device failed
        return false;
    }
    pos_ += n;
    return true;
}

bool gguf_byte_reader::seek(uint64_t pos) {
    if (!ok_ || pos > size_) {
        ok_ = false;
        return false;
    }
    if (file_ != nullptr && fseeko(file_, (off_t) pos, SEEK_SET) != 0) {
        ok_ = false;
        return false;
    }
    pos_ = pos;
    return true;
}
