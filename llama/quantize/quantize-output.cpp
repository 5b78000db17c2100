// Output files of the model quantiser (see quantize-output.h). The temporary file is created
// exclusively with the usual permissions (0666 less the umask), so the finished model gets the
// mode any new file would.
#include "quantize/quantize-output.h"

#include "llama-impl.h"
#include "loader/llama-file.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::atomic<unsigned> temp_counter{ 0 };

std::string errno_text() {
    return strerror(errno);
}

// The temporary name beside path: the final name and a unique suffix. A final name that fits a
// folder entry but leaves no room for the suffix gives up its tail in the temporary name, so
// every name the output may have can be written; one that cannot fit is left to fail at once.
std::string temp_path_for(const std::string & path, unsigned n) {
    const std::string suffix = llama_format(".tmp-%d-%u", (int) getpid(), n);
    const size_t slash      = path.rfind('/');
    const size_t name_start = slash == std::string::npos ? 0 : slash + 1;
    const size_t name_len   = path.size() - name_start;
    // the folder's own file system may allow less than the usual limit
    const long   folder_max = pathconf(name_start == 0 ? "." : path.substr(0, name_start).c_str(), _PC_NAME_MAX);
    const size_t name_max   = folder_max > 0 ? (size_t) folder_max : (size_t) NAME_MAX;
    if (name_len + suffix.size() <= name_max || name_len > name_max || suffix.size() >= name_max) {
        return path + suffix;
    }
    return path.substr(0, name_start + (name_max - suffix.size())) + suffix;
}

} // namespace

quantize_output_file::quantize_output_file(const std::string & path) : path_(path) {
    if (llama_output_is_device(path.c_str())) {
        fp_ = fopen(path.c_str(), "wb");
        if (fp_ == nullptr) {
            throw std::runtime_error(llama_format("failed to open %s: %s", path.c_str(), errno_text().c_str()));
        }
        return;
    }
    for (int attempt = 0; attempt < 100 && fp_ == nullptr; ++attempt) {
        temp_path_ = temp_path_for(path, temp_counter.fetch_add(1));
        const int fd = open(temp_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) {
                continue;
            }
            throw std::runtime_error(llama_format("failed to create %s: %s", temp_path_.c_str(), errno_text().c_str()));
        }
        fp_ = fdopen(fd, "wb");
        if (fp_ == nullptr) {
            const std::string err = errno_text();
            ::close(fd);
            unlink(temp_path_.c_str());
            throw std::runtime_error(llama_format("failed to open %s: %s", temp_path_.c_str(), err.c_str()));
        }
    }
    if (fp_ == nullptr) {
        throw std::runtime_error(llama_format("failed to create a temporary file for %s", path.c_str()));
    }
}

quantize_output_file::~quantize_output_file() {
    if (fp_ != nullptr) {
        fclose(fp_);
    }
    if (!committed_ && !temp_path_.empty()) {
        unlink(temp_path_.c_str());
    }
}

void quantize_output_file::write(const void * data, size_t size) {
    if (size > 0 && fwrite(data, 1, size, fp_) != size) {
        throw std::runtime_error(llama_format("write error: %s", errno_text().c_str()));
    }
}

void quantize_output_file::write_zeros(size_t size) {
    static const char zeros[4096] = {};
    while (size > 0) {
        const size_t n = size < sizeof(zeros) ? size : sizeof(zeros);
        write(zeros, n);
        size -= n;
    }
}

void quantize_output_file::seek_to_start() {
    if (fseek(fp_, 0, SEEK_SET) != 0) {
        throw std::runtime_error(llama_format("seek error: %s", errno_text().c_str()));
    }
}

void quantize_output_file::close() {
    FILE * fp = fp_;
    fp_ = nullptr;
    const bool flushed = fflush(fp) == 0;
    const std::string err = errno_text();
    if (fclose(fp) != 0 || !flushed) {
        throw std::runtime_error(llama_format("write error: %s", flushed ? errno_text().c_str() : err.c_str()));
    }
}

void quantize_output_file::commit() {
    LLAMA_ASSERT(fp_ == nullptr);
    if (temp_path_.empty()) {
        committed_ = true; // written in place
        return;
    }
    if (rename(temp_path_.c_str(), path_.c_str()) != 0) {
        throw std::runtime_error(llama_format("failed to rename %s to %s: %s", temp_path_.c_str(), path_.c_str(),
                                              errno_text().c_str()));
    }
    committed_ = true;
}

quantize_background_writer::~quantize_background_writer() {
    if (pending_.valid()) {
        try {
            pending_.get();
        } catch (const std::exception &) {
            // the run is failing already; its first error is the one reported
        }
    }
}

void quantize_background_writer::write(quantize_output_file & out, const void * data, size_t size, size_t padding) {
    wait();
    pending_ = std::async(std::launch::async, [&out, data, size, padding] {
        out.write(data, size);
        out.write_zeros(padding);
    });
}

void quantize_background_writer::wait() {
    if (pending_.valid()) {
        pending_.get();
    }
}

void quantize_check_outputs_differ(const std::vector<std::string> & out_paths,
                                   const std::vector<const llama_file *> & inputs) {
    for (const std::string & path : out_paths) {
        struct stat out_st;
        if (stat(path.c_str(), &out_st) != 0) {
            continue; // does not exist yet
        }
        for (const llama_file * in : inputs) {
            struct stat in_st;
            if (fstat(fileno(in->fp), &in_st) == 0 && in_st.st_dev == out_st.st_dev && in_st.st_ino == out_st.st_ino) {
                throw std::runtime_error(llama_format("output file %s is an input file of the model", path.c_str()));
            }
        }
    }
}
