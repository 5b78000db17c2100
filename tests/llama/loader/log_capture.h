// Collects the engine's log lines for the duration of a test and restores the default sink.
#pragma once

#include "llama.h"

#include <string>
#include <utility>
#include <vector>

namespace llama_test {

class log_capture {
public:
    log_capture() { llama_log_set(&log_capture::collect, this); }
    ~log_capture() { llama_log_set(nullptr, nullptr); }
    log_capture(const log_capture &) = delete;
    log_capture & operator=(const log_capture &) = delete;

    const std::vector<std::pair<ggml_log_level, std::string>> & lines() const { return lines_; }

    // All texts joined.
    std::string text() const {
        std::string all;
        for (const auto & l : lines_) {
            all += l.second;
        }
        return all;
    }

    bool contains(const std::string & part) const { return text().find(part) != std::string::npos; }

private:
    static void collect(ggml_log_level level, const char * text, void * user_data) {
        static_cast<log_capture *>(user_data)->lines_.emplace_back(level, text);
    }

    std::vector<std::pair<ggml_log_level, std::string>> lines_;
};

} // namespace llama_test
