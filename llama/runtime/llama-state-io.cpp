// The two writers of saved state (into a bounded caller buffer, into an open file) and the
// replace-on-success file write of the state files.
#include "runtime/llama-state-io.h"

#include "llama-impl.h"
#include "loader/llama-file.h"

#include <atomic>
#include <cerrno>
#include <cstdio>

#include <unistd.h>

void llama_data_buffer_context::write(const void * src, size_t size) {
    if (size > capacity - size_written) {
        throw std::runtime_error(llama_format("the state needs more than the %zu bytes of its buffer", capacity));
    }
    if (size > 0) {
        memcpy(ptr, src, size);
    }
    ptr += size;
    size_written += size;
}

void llama_data_file_context::write(const void * src, size_t size) {
    file->write_raw(src, size);
    size_written += size;
}

void llama_state_write_file(const char * path, const std::function<void(llama_file &)> & write) {
    static std::atomic<unsigned> n_saves{ 0 };
    // a name no other save uses; "x" refuses to reuse an existing file
    const std::string tmp = llama_format("%s.%ld-%u.tmp", path, (long) getpid(), n_saves++);
    bool created = false;
    try {
        {
            llama_file file(tmp.c_str(), "wbx");
            created = true;
            write(file);
            if (fflush(file.fp) != 0) {
                throw std::runtime_error(llama_format("write error: %s", strerror(errno)));
            }
        }
        if (rename(tmp.c_str(), path) != 0) {
            throw std::runtime_error(llama_format("failed to rename %s: %s", tmp.c_str(), strerror(errno)));
        }
    } catch (...) {
        if (created) {
            std::remove(tmp.c_str());
        }
        throw;
    }
}
