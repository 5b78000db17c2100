// What the speech tests share: contexts and states that release themselves, loading a tiny model
// from its bytes, and capturing the engine's log lines.
#pragma once

#include "test-names.h"
#include "tiny-whisper.h"
#include "whisper-impl.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct whisper_context_deleter {
    void operator()(whisper_context * ctx) const { whisper_free(ctx); }
};
struct whisper_state_deleter {
    void operator()(whisper_state * state) const { whisper_free_state(state); }
};
using whisper_context_ptr = std::unique_ptr<whisper_context, whisper_context_deleter>;
using whisper_state_ptr   = std::unique_ptr<whisper_state, whisper_state_deleter>;

// Context parameters of the tests: on the CPU, without asking for a device.
inline whisper_context_params test_context_params(bool flash_attn = false) {
    whisper_context_params p = whisper_context_default_params();
    p.use_gpu = false;
    p.flash_attn = flash_attn;
    return p;
}

// A context (without state) over the file's bytes.
inline whisper_context_ptr load_no_state(const tiny_whisper_file & file,
                                         whisper_context_params params = test_context_params()) {
    return whisper_context_ptr(whisper_init_from_buffer_with_params_no_state(
        const_cast<uint8_t *>(file.bytes.data()), file.bytes.size(), params));
}

// A context with its default state.
inline whisper_context_ptr load_with_state(const tiny_whisper_file & file,
                                           whisper_context_params params = test_context_params()) {
    return whisper_context_ptr(whisper_init_from_buffer_with_params(const_cast<uint8_t *>(file.bytes.data()),
                                                                    file.bytes.size(), params));
}

// Collects every log line while it lives (and keeps them off standard error).
class log_capture {
public:
    log_capture() { whisper_log_set(collect, this); }
    ~log_capture() { whisper_log_set(nullptr, nullptr); }
    log_capture(const log_capture &) = delete;
    log_capture & operator=(const log_capture &) = delete;

    std::vector<std::string> lines;
    std::vector<ggml_log_level> levels;

    bool has(const std::string & text) const {
        for (const std::string & l : lines) {
            if (l == text) {
                return true;
            }
        }
        return false;
    }
    bool contains(const std::string & part) const {
        for (const std::string & l : lines) {
            if (l.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    std::string all() const {
        std::string s;
        for (const std::string & l : lines) {
            s += l;
        }
        return s;
    }

private:
    // Parallel chunks log from their own threads.
    static void collect(enum ggml_log_level level, const char * text, void * user_data) {
        log_capture * self = static_cast<log_capture *>(user_data);
        const std::lock_guard<std::mutex> lock(self->mutex_);
        self->lines.push_back(text);
        self->levels.push_back(level);
    }
    std::mutex mutex_;
};

// The tiny model of the tests (F32 unless told otherwise), written once per configuration.
inline const tiny_whisper_file & tiny_whisper_model(int32_t ftype = 0) {
    static std::map<int32_t, tiny_whisper_file> files;
    auto it = files.find(ftype);
    if (it == files.end()) {
        tiny_whisper_config c;
        c.ftype = ftype;
        it = files.emplace(ftype, tiny_whisper(c)).first;
    }
    return it->second;
}
