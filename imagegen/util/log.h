// The image-generation logger: each message goes to standard output on a line of its own, and only
// when the image log level (set from the adapter's debug mode at every load) is above 0. Also the
// progress bar of long loops, silent below level 0 or in quiet mode.
#pragma once

#include <cstdint>

void set_sd_log_level(int32_t level);
bool get_sd_log_level(); // whether the level is non-zero

// printf-style; prints "\n" and then the message (which carries no line end of its own).
void log_message(const char * format, ...) __attribute__((format(printf, 1, 2)));

void set_sd_quiet(bool quiet);

// A 50-cell bar "  |==>  |" with step/steps and the time per step (or steps per second below one
// second), redrawn on one line and ended when step reaches steps; nothing for step 0.
void pretty_progress(int step, int steps, float seconds_per_step);

// The installable callback's line: "[LEVEL] file:line - message\n" (base name of file, at most
// 1023 bytes) handed to the callback of sd_set_log_callback; dropped when none is installed.
void log_printf(int level, const char * file, int line, const char * format, ...) __attribute__((format(printf, 4, 5)));
void set_sd_log_callback(void (*callback)(int level, const char * text, void * data), void * data);
