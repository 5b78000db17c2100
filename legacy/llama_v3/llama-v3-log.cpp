// The v3 engine's log: one installable callback with its user data, standard error until the host
// installs its own. Messages are formatted whole (a long one a second time on the heap).
#include "llama-v3-impl.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace {

struct llama_v3_logger_state {
    llama_v3_log_callback log_callback = llama_v3_log_callback_default;
    void * log_callback_user_data = nullptr;
};

llama_v3_logger_state g_state_v3;

} // namespace

void llama_v3_log_set(llama_v3_log_callback log_callback, void * user_data) {
    g_state_v3.log_callback = log_callback ? log_callback : llama_v3_log_callback_default;
    g_state_v3.log_callback_user_data = user_data;
}

static void llama_v3_log_internal_v(enum llama_v3_log_level level, const char * format, va_list args) {
    va_list args_copy;
    va_copy(args_copy, args);
    char buffer[128];
    const int len = vsnprintf(buffer, sizeof(buffer), format, args);
    if (len >= 0 && len < (int) sizeof(buffer)) {
        g_state_v3.log_callback(level, buffer, g_state_v3.log_callback_user_data);
    } else if (len >= 0) {
        std::vector<char> buffer2(len + 1);
        vsnprintf(buffer2.data(), len + 1, format, args_copy);
        g_state_v3.log_callback(level, buffer2.data(), g_state_v3.log_callback_user_data);
    }
    va_end(args_copy);
}

void llama_v3_log_internal(enum llama_v3_log_level level, const char * format, ...) {
    va_list args;
    va_start(args, format);
    llama_v3_log_internal_v(level, format, args);
    va_end(args);
}

void llama_v3_log_callback_default(enum llama_v3_log_level level, const char * text, void * user_data) {
    (void) level;
    (void) user_data;
    fputs(text, stderr);
    fflush(stderr);
}
