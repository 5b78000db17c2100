// The two writers of saved state (into a bounded caller buffer, into an open file) and the
// replace-on-success file write of the state files.
#include "runtime/llama-state-io.h"

#include "llama-impl.h"
#include "loader/llama-file.h"

#include "ggml-backend.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

void llama_data_context::write_tensor_data(const ggml_tensor * t, size_t offset, size_t size) {
    if (staging_.size() < size) {
        staging_.resize(size);
    }
    ggml_backend_tensor_get(t, staging_.data(), offset, size);
    write(staging_.data(), size);
}

uint8_t * llama_data_buffer_context::reserve(size_t size) {
    if (size > capacity - size_written) {
        throw std::runtime_error(llama_format("the state needs more than the %zu bytes of its buffer", capacity));
    }
    uint8_t * at = ptr;
    ptr += size;
    size_written += size;
    return at;
}

void llama_data_buffer_context::write(const void * src, size_t size) {
    uint8_t * at = reserve(size);
    if (size > 0) {
        memcpy(at, src, size);
    }
}

void llama_data_buffer_context::write_tensor_data(const ggml_tensor * t, size_t offset, size_t size) {
    uint8_t * at = reserve(size);
    if (size > 0) {
        ggml_backend_tensor_get(t, at, offset, size);
    }
}

void llama_data_file_context::write(const void * src, size_t size) {
    file->write_raw(src, size);
    size_written += size;
}

void llama_state_write_file(const char * path, const std::function<void(llama_file &)> & write) {
    const auto write_whole = [&](llama_file & file) {
        write(file);
        if (fflush(file.fp) != 0) {
            throw std::runtime_error(llama_format("write error: %s", strerror(errno)));
        }
    };
    if (llama_output_is_device(path)) {
        llama_file file(path, "wb");
        write_whole(file);
        return;
    }
    // A symbolic link is followed, as an open for writing follows it: the file it names is
    // replaced and the link stays. One that names no file yet is written through, which creates
    // that file (there is no earlier file to keep whole).
    std::string target = path;
    struct stat st;
    if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
        char * real = realpath(path, nullptr);
        if (real == nullptr) {
            llama_file file(path, "wb");
            write_whole(file);
            return;
        }
        target = real;
        free(real);
    }
    static std::atomic<unsigned> n_saves{ 0 };
    // a name no other save uses; "x" refuses to reuse an existing file
    const std::string suffix = llama_format(".%ld-%u.tmp", (long) getpid(), n_saves++);
    std::string tmp = target;
    // the file's own name may be as long as a name can be: the suffix takes the end of it instead
    const size_t slash = tmp.rfind('/');
    const size_t name_start = slash == std::string::npos ? 0 : slash + 1;
    if (tmp.size() - name_start + suffix.size() > NAME_MAX) {
        tmp.resize(name_start + NAME_MAX - suffix.size());
    }
    tmp += suffix;
    // the file replaced keeps its permissions, as a truncating open would keep them
    struct stat old_file;
    const bool replaces = stat(target.c_str(), &old_file) == 0 && S_ISREG(old_file.st_mode);
    bool created = false;
    try {
        {
            llama_file file(tmp.c_str(), "wbx");
            created = true;
            if (replaces && fchmod(fileno(file.fp), old_file.st_mode & 07777) != 0) {
                throw std::runtime_error(llama_format("failed to open %s: %s", tmp.c_str(), strerror(errno)));
            }
            write_whole(file);
        }
        if (rename(tmp.c_str(), target.c_str()) != 0) {
            throw std::runtime_error(llama_format("failed to rename %s: %s", tmp.c_str(), strerror(errno)));
        }
    } catch (...) {
        if (created) {
            std::remove(tmp.c_str());
        }
        throw;
    }
}

bool llama_state_read_tokens(llama_file & file, const char * prefix, const char * kind, size_t capacity,
                             uint32_t n_vocab, std::vector<llama_token> * tokens) {
    const uint32_t n_token_count = file.read_u32();
    if (n_token_count > capacity) {
        llama_log_error("%stoken count in %s exceeded capacity! %u > %zu\n", prefix, kind, n_token_count, capacity);
        return false;
    }
    if (n_token_count > (file.size - file.tell()) / sizeof(llama_token)) {
        throw std::runtime_error("unexpectedly reached end of file");
    }
    tokens->resize(n_token_count);
    file.read_raw(tokens->data(), tokens->size() * sizeof(llama_token));
    for (size_t i = 0; i < tokens->size(); ++i) {
        const llama_token t = (*tokens)[i];
        if ((uint32_t) t >= n_vocab) {
            llama_log_error("%stoken %d at %zu is outside the vocabulary [0, %u)\n", prefix, t, i, n_vocab);
            return false;
        }
    }
    return true;
}
