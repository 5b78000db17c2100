// Output files of the model quantiser. Each is written under a temporary name in its final
// directory and renamed into place only when the whole run succeeded, so a failed run leaves no
// partial model behind and an earlier file of that name stays as it was.
#pragma once

#include <cstddef>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

struct llama_file;

class quantize_output_file {
public:
    // Creates the temporary file next to path; a path naming a character device is opened itself,
    // and one naming another kind of non-file is refused. Fails with a runtime error.
    explicit quantize_output_file(const std::string & path);
    // Removes the temporary file unless it was committed.
    ~quantize_output_file();

    quantize_output_file(const quantize_output_file &) = delete;
    quantize_output_file & operator=(const quantize_output_file &) = delete;

    // Write failures are runtime errors ("write error: %s").
    void write(const void * data, size_t size);
    void write_zeros(size_t size);
    void seek_to_start();
    // Flushes and closes; a failure to (which a full disk gives) is a runtime error.
    void close();
    // Renames the closed file to its final path.
    void commit();

    const std::string & path() const { return path_; }

private:
    std::string path_;
    std::string temp_path_;
    FILE *      fp_        = nullptr;
    bool        committed_ = false;
};

// Writes one tensor's data (and its padding) on a thread of its own while the next tensor is
// converted, so the run is not held up by the copy into the file. One write at a time: a new
// one first waits for the last, and rethrows its failure.
class quantize_background_writer {
public:
    quantize_background_writer() = default;
    ~quantize_background_writer();
    quantize_background_writer(const quantize_background_writer &) = delete;
    quantize_background_writer & operator=(const quantize_background_writer &) = delete;

    // data must stay unchanged until the next call of write or wait.
    void write(quantize_output_file & out, const void * data, size_t size, size_t padding);
    void wait();

private:
    std::future<void> pending_;
};

// Fails when any of the paths names one of the input's open files (by device and inode, so a
// link or another spelling of the same file counts): writing it would destroy the input.
void quantize_check_outputs_differ(const std::vector<std::string> & out_paths,
                                   const std::vector<const llama_file *> & inputs);
