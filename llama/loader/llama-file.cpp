// llama_file over a stdio stream. Seek and tell failures after opening are assertions: every seek
// targets an offset inside a file whose size was measured on opening.
#include "loader/llama-file.h"
#include "llama-impl.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <sys/stat.h>

// Files read are measured by seeking to their end, so only regular files are opened for reading:
// a pipe or a device would fail the seek, and opening a pipe with no writer waits for one.
llama_file::llama_file(const char * fname, const char * mode) {
    struct stat st;
    if (mode[0] == 'r' && stat(fname, &st) == 0 && !S_ISREG(st.st_mode)) {
        throw std::runtime_error(llama_format("failed to open %s: not a regular file", fname));
    }
    fp = ggml_fopen(fname, mode);
    if (fp == nullptr) {
        throw std::runtime_error(llama_format("failed to open %s: %s", fname, strerror(errno)));
    }
    long end = -1;
    if (fseek(fp, 0, SEEK_END) != 0 || (end = ftell(fp)) < 0 || fseek(fp, 0, SEEK_SET) != 0) {
        fclose(fp);
        fp = nullptr;
        throw std::runtime_error(llama_format("failed to measure %s", fname));
    }
    size = (size_t) end;
}

bool llama_output_is_device(const char * path) {
    struct stat st;
    if (stat(path, &st) != 0 || S_ISREG(st.st_mode)) {
        return false;
    }
    if (!S_ISCHR(st.st_mode)) {
        throw std::runtime_error(llama_format("failed to open %s: not a regular file", path));
    }
    return true;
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
