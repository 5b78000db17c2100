// For fuzz targets whose code under test opens a path: each input is written to one in-memory
// file, reached through /proc, so no input ever touches the disk and no file is left behind.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

class fuzz_input_file {
  public:
    // Called from LLVMFuzzerInitialize; a target that cannot make its file cannot run at all.
    void open(const char * name) {
        fd_ = memfd_create(name, 0);
        if (fd_ < 0) {
            abort();
        }
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }

    // The path to open, for code under test that writes the file itself.
    const char * path() const { return path_.c_str(); }

    // Replaces the file's bytes with this input's; returns the path to open.
    const char * write(const uint8_t * data, size_t size) const {
        if (ftruncate(fd_, 0) != 0 || pwrite(fd_, data, size, 0) != (ssize_t) size) {
            abort();
        }
        return path_.c_str();
    }

  private:
    int         fd_ = -1;
    std::string path_;
};
