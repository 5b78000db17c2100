// Collects what the v3 engine logs while it lives, then restores standard error.
#pragma once

#include "llama_v3.h"

#include <string>

namespace v3_test {

class log_capture {
  public:
    // The callback gets this object's address, so the object must stay in place while it lives.
    // One callback serves the whole library, so captures must not overlap.
    log_capture() { llama_v3_log_set(&log_capture::collect, this); }
    ~log_capture() { llama_v3_log_set(nullptr, nullptr); }
    log_capture(const log_capture &) = delete;
    log_capture & operator=(const log_capture &) = delete;

    const std::string & text() const { return text_; }
    bool has(const std::string & part) const { return text_.find(part) != std::string::npos; }
    int last_level() const { return level_; }

  private:
    // Appends with no separator, so has() can match across messages; only the newest level is
    // kept.
    static void collect(enum llama_v3_log_level level, const char * text, void * user) {
        auto * self = static_cast<log_capture *>(user);
        self->text_ += text;
        self->level_ = level;
    }
    std::string text_;
    int level_ = 0;
};

} // namespace v3_test
