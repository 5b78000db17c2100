// Process-wide image log level and the gated logger. Image generation runs one request at a time on
// the caller's thread, so the level is a plain value.
#include "util/log.h"

#include <cstdarg>
#include <cstdio>

static int32_t sd_log_level = 0;

void set_sd_log_level(int32_t level) {
    sd_log_level = level;
}

bool get_sd_log_level() {
    return sd_log_level != 0;
}

void log_message(const char * format, ...) {
    if (sd_log_level <= 0) {
        return;
    }
    va_list args;
    va_start(args, format);
    printf("\n");
    vprintf(format, args);
    fflush(stdout);
    va_end(args);
}
