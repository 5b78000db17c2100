// llama_file over a stdio stream. Seek and tell failures are assertions: every seek targets an
// offset inside a file whose size was measured on opening.
#include "loader/llama-file.h"
#include "llama-impl.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

llama_file::llama_file(const char * fname, const char * mode) {
    fp = ggml_fopen(fname, mode);
    if (fp == nullptr) {
        throw std::runtime_error(llama_format("failed to open %s: %s", fname, strerror(errno)));
    }
    seek(0, SEEK_END);
    size = tell();
    seek(0, SEEK_SET);
}

llama_file::~llama_file() {
    if (fp) {
        fclose(fp);
    }
}

size_t llama_file::tell() const {
    const long ret = ftell(fp);
    LLAMA_ASSERT(ret != -1);
    return (size_t) ret;
}

void llama_file::seek(size_t offset, int whence) const {
    const int ret = fseek(fp, (long) offset, whence);
    LLAMA_ASSERT(ret == 0);
}

void llama_file::read_raw(void * ptr, size_t len) const {
    if (len == 0) {
        return;
    }
    errno = 0;
    const size_t ret = fread(ptr, len, 1, fp);
    if (ferror(fp)) {
        throw std::runtime_error(llama_format("read error: %s", strerror(errno)));
    }
    if (ret != 1) {
        throw std::runtime_error("unexpectedly reached end of file");
    }
}

void llama_file::write_raw(const void * ptr, size_t len) const {
    if (len == 0) {
        return;
    }
    errno = 0;
    const size_t ret = fwrite(ptr, len, 1, fp);
    if (ret != 1) {
        throw std::runtime_error(llama_format("write error: %s", strerror(errno)));
    }
}

uint32_t llama_file::read_u32() const {
    uint32_t val;
    read_raw(&val, sizeof(val));
    return val;
}

void llama_file::write_u32(uint32_t val) const {
    write_raw(&val, sizeof(val));
}
