// Capturing the engine's log (see tiny_model.h).
#include "tiny_model.h"

#include "llama.h"

namespace {

void capture_sink(ggml_log_level, const char * text, void * user_data) {
    static_cast<log_capture *>(user_data)->text += text;
}

} // namespace

log_capture::log_capture() {
    llama_log_set(capture_sink, this);
}

log_capture::~log_capture() {
    llama_log_set(nullptr, nullptr);
}
