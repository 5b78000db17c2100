// An open model (or state) file with exact reads and writes: a read either delivers every byte
// asked for or fails with a runtime error, so a truncated file can never leave a buffer half
// filled without notice. The size is measured once, when the file is opened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// Whether an output path names a character device, which is written in place: a file renamed
// over it would take its place (/dev/null for every process, when written to as root). Fails with
// "failed to open %s: not a regular file" for another kind of existing non-file (a directory, a
// pipe); a path naming nothing or a regular file gives false.
bool llama_output_is_device(const char * path);

struct llama_file {
    FILE * fp;
    size_t size;

    // Fails with "failed to open %s: %s".
    llama_file(const char * fname, const char * mode);
    ~llama_file();

    llama_file(const llama_file &) = delete;
    llama_file & operator=(const llama_file &) = delete;

    size_t tell() const;
    void   seek(size_t offset, int whence) const;

    // Fails with "read error: %s" or "unexpectedly reached end of file".
    void read_raw(void * ptr, size_t len) const;
    // Fails with "write error: %s".
    void write_raw(const void * ptr, size_t len) const;

    uint32_t    read_u32() const;
    void        write_u32(uint32_t val) const;
};
