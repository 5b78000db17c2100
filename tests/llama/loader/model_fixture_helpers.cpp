// Scratch directories and GGUF model files for the loader tests.
#include "model_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <unistd.h>

namespace llama_test {

// mkdtemp fills in the Xs in place, so the template has to be a writable array; the result points
// into it and is copied to dir_ before it goes away.
scratch_dir::scratch_dir() {
    char templ[] = "/tmp/qlfn-llama-test-XXXXXX";
    const char * made = mkdtemp(templ);
    if (made == nullptr) {
        ADD_FAILURE() << "mkdtemp failed";
        // A usable directory lets the test run on after the recorded failure. The destructor
        // recognises this value and leaves the shared directory alone.
        dir_ = "/tmp";
        return;
    }
    dir_ = made;
}

scratch_dir::~scratch_dir() {
    if (dir_ != "/tmp") {
        // The error_code overload reports a failed removal without throwing, since an exception
        // must not leave a destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

// The old value is copied before the change because setenv may invalidate the pointer from getenv.
// saved_ stays without a value when the variable was unset, which the destructor keeps apart from
// one that was set but empty.
scoped_env::scoped_env(const char * name, const char * value) : name_(name) {
    if (const char * had = getenv(name)) {
        saved_ = had;
    }
    if (value) {
        setenv(name, value, 1);
    } else {
        unsetenv(name);
    }
}

scoped_env::~scoped_env() {
    if (saved_) {
        setenv(name_.c_str(), saved_->c_str(), 1);
    } else {
        unsetenv(name_.c_str());
    }
}

gguf_file_builder::gguf_file_builder() {
    meta_ = gguf_init_empty();
    // One 16 MiB pool holds the data of every tensor of the file.
    const ggml_init_params params = { 16 * 1024 * 1024, nullptr, false };
    tensors_ = ggml_init(params);
}

gguf_file_builder::~gguf_file_builder() {
    gguf_free(meta_);
    ggml_free(tensors_);
}

std::vector<uint8_t> tensor_pattern(size_t nbytes, int seed) {
    std::vector<uint8_t> bytes(nbytes);
    for (size_t i = 0; i < nbytes; ++i) {
        // Bytes run from 0 to 250 and wrap: with seed 250, position 0 gives 250 and position 1
        // gives 0.
        bytes[i] = (uint8_t) ((i + (size_t) seed) % 251);
    }
    return bytes;
}

// The tensor is named before it is registered, because GGUF identifies tensors by name. The
// returned pointer belongs to the builder and is valid only as long as it lives.
ggml_tensor * gguf_file_builder::add_tensor(const std::string & name, ggml_type type, int64_t ne0, int64_t ne1,
                                            int seed) {
    ggml_tensor * t = ggml_new_tensor_2d(tensors_, type, ne0, ne1);
    ggml_set_name(t, name.c_str());
    const std::vector<uint8_t> bytes = tensor_pattern(ggml_nbytes(t), seed);
    memcpy(t->data, bytes.data(), bytes.size());
    gguf_add_tensor(meta_, t);
    return t;
}

void gguf_file_builder::write(const std::string & path) const {
    if (!gguf_write_to_file(meta_, path.c_str(), false)) {
        ADD_FAILURE() << "could not write " << path;
    }
}

void write_small_model(const std::string & path, int n_tensors) {
    gguf_file_builder b;
    gguf_set_val_str(b.meta(), "general.architecture", "llama");
    gguf_set_val_str(b.meta(), "general.name", "tiny");
    gguf_set_val_u32(b.meta(), "llama.context_length", 64);
    for (int i = 0; i < n_tensors; ++i) {
        const std::string name = i == 0 ? "token_embd.weight" : "blk." + std::to_string(i - 1) + ".attn_q.weight";
        // The index doubles as the seed, so equally shaped tensors of 8 x 4 floats (128 bytes)
        // differ in content and cannot be mistaken for one another.
        b.add_tensor(name, GGML_TYPE_F32, 8, 4, i);
    }
    b.write(path);
}

void truncate_file(const std::string & path, size_t size) {
    std::filesystem::resize_file(path, size);
}

size_t file_size(const std::string & path) {
    return (size_t) std::filesystem::file_size(path);
}

} // namespace llama_test
