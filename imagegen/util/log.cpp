// Process-wide image log level and the gated logger. Image generation runs one request at a time on
// the caller's thread, so the level is a plain value.
#include "util/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

// Three outputs share this file's static state. log_message and pretty_progress write to standard
// output and are gated by the level, which must be above 0 for messages but only not negative for
// the bar. log_printf ignores both the level and quiet mode and hands its line to the installed
// callback alone.
static int32_t sd_log_level = 0;
static bool    sd_quiet     = false;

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

void set_sd_quiet(bool quiet) {
    sd_quiet = quiet;
}

void pretty_progress(int step, int steps, float seconds_per_step) {
    if (step == 0 || sd_log_level < 0 || sd_quiet) {
        return;
    }
    const int current = (int) (step * 50.0f / steps);
    // Three lead characters, 50 cells, the closing bar and the terminating zero make 55.
    char      bar[50 + 5] = "  |";
    for (int i = 0; i < 50; ++i) {
        // Step 10 of 20 gives current 25: cells 0 to 24 are '=', cell 25 is '>', the rest blank.
        // At the last step current is 50, so the bar is all '='.
        bar[3 + i] = i > current ? ' ' : (i == current && i != 49 ? '>' : '=');
    }
    bar[53] = '|';
    bar[54] = '\0';
    if (seconds_per_step > 1.0f) {
        printf("\r%s %i/%i - %.2fs/it", bar, step, steps, seconds_per_step);
    } else {
        printf("\r%s %i/%i - %.2fit/s", bar, step, steps, seconds_per_step == 0.0f ? 0.0f : 1.0f / seconds_per_step);
    }
    // The line has no newline yet, so a line-buffered stdout would hold it back without the flush.
    fflush(stdout);
    if (step == steps) {
        printf("\n");
    }
}

static void (*sd_log_cb)(int, const char *, void *) = nullptr;
static void * sd_log_cb_data                        = nullptr;

void set_sd_log_callback(void (*callback)(int level, const char * text, void * data), void * data) {
    sd_log_cb      = callback;
    sd_log_cb_data = data;
}

void log_printf(int level, const char * file, int line, const char * format, ...) {
    // Reused by the next call, so a callback must copy text it wants to keep.
    static char buffer[1024];
    const char * base = strrchr(file, '/');
    if (base == nullptr) {
        base = strrchr(file, '\\');
    }
    base = base ? base + 1 : file;
    const char * level_text = level == 1 ? "INFO " : level == 2 ? "WARN " : level == 3 ? "ERROR" : "DEBUG";
    int written = snprintf(buffer, sizeof(buffer), "[%s] %s:%-4d - ", level_text, base, line);
    // snprintf returns the length it wanted; a prefix that filled the buffer leaves no room, and
    // the size passed below would wrap.
    if (written >= 0 && written < (int) sizeof(buffer)) {
        va_list args;
        va_start(args, format);
        vsnprintf(buffer + written, sizeof(buffer) - written, format, args);
        va_end(args);
        const size_t length = strlen(buffer);
        // Text of up to 1022 characters gets the newline; one cut at 1023 goes out without it.
        if (length + 1 < sizeof(buffer)) {
            buffer[length]     = '\n';
            buffer[length + 1] = '\0';
        }
    }
    if (sd_log_cb != nullptr) {
        sd_log_cb(level, buffer, sd_log_cb_data);
    }
}
