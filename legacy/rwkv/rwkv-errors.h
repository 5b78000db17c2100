// How the RWKV v3 engine reports a failed check: or its flags into the thread's (or a context's)
// last error, print its message and a location line when printing is on, and return. Nothing here
// throws; callers see the failure by result and add their own category on the way out.
#pragma once

#include "rwkv.h"

#include <cstdint>

// Flags and print switch of operations that have no context; per thread, so two threads can read
// two files at once. Defined here with constant initialisers, so no unit reaches them through a
// thread-local initialisation wrapper.
inline thread_local uint32_t global_last_error   = RWKV_ERR_NONE;
inline thread_local bool     global_print_errors = true;

// Or-s `flags` into `last_error`; when `print` is on writes the message (printf-style) and then the
// location line of the failed condition to standard error. The first form has no message.
void rwkv_report_failure(uint32_t & last_error, bool print, uint32_t flags, int line, const char * condition);
void rwkv_report_failure(uint32_t & last_error, bool print, uint32_t flags, int line, const char * condition,
                         const char * format, ...) __attribute__((format(printf, 6, 7)));

// A failed check returns `ret` from the calling function, having reported into the thread's flags.
#define RWKV_ENSURE_OR(ret, flags, cond, ...)                                                        \
    do {                                                                                             \
        if (!(cond)) {                                                                               \
            rwkv_report_failure(global_last_error, global_print_errors, (flags), __LINE__,           \
                                #cond __VA_OPT__(, ) __VA_ARGS__);                                   \
            return ret;                                                                              \
        }                                                                                            \
    } while (0)

// The common form: a failed check makes the function return false; a message is optional.
#define RWKV_ENSURE(flags, cond, ...) RWKV_ENSURE_OR(false, flags, cond __VA_OPT__(, ) __VA_ARGS__)
