// Collects what the CUDA backend reports through its sink (ggml_backend_cuda_log_set_callback),
// and hands the reports to standard error again when a test is done with them.
#pragma once

#include "ggml-cuda.h"

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace cuda_log {

struct capture {
    std::vector<std::pair<ggml_log_level, std::string>> lines;

    static void sink(ggml_log_level level, const char * text, void * user_data) {
        static_cast<capture *>(user_data)->lines.emplace_back(level, text);
    }
};

inline void stderr_sink(ggml_log_level, const char * text, void *) {
    fputs(text, stderr);
}

struct scoped_capture : capture {
    scoped_capture() { ggml_backend_cuda_log_set_callback(sink, this); }
    ~scoped_capture() { ggml_backend_cuda_log_set_callback(stderr_sink, nullptr); }
};

} // namespace cuda_log
