// The thread's flags and the one reporting routine every check goes through.
#include "rwkv-errors.h"

#include <cstdarg>
#include <cstdio>

// Location lines name the engine's source file as users' reports have always shown it, whatever
// file of ours the check sits in.
static const char * const k_rwkv_source_path = "./otherarch/rwkv_v3.cpp";

void rwkv_report_failure(uint32_t & last_error, bool print, uint32_t flags, int line, const char * condition) {
    last_error |= flags;
    if (print) {
        fprintf(stderr, "\n%s:%d: %s\n", k_rwkv_source_path, line, condition);
    }
}

void rwkv_report_failure(uint32_t & last_error, bool print, uint32_t flags, int line, const char * condition,
                         const char * format, ...) {
    if (print) {
        va_list args;
        va_start(args, format);
        vfprintf(stderr, format, args);
        va_end(args);
    }
    rwkv_report_failure(last_error, print, flags, line, condition);
}
