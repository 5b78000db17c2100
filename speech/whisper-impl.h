// The speech engine's internal view: the context and state records, the engine's log macros and its
// assertion. Log lines start with the logging function's name: WHISPER_LOG_ERROR("%s: ...", __func__).
#pragma once

#include "whisper-context.h"
#include "whisper.h"

#include <cmath>
#include <exception>

#define WHISPER_ATTRIBUTE_FORMAT(fmt_idx, args_idx) __attribute__((format(printf, fmt_idx, args_idx)))

void whisper_log_message(enum ggml_log_level level, const char * format, ...) WHISPER_ATTRIBUTE_FORMAT(2, 3);

#define WHISPER_LOG_ERROR(...) whisper_log_message(GGML_LOG_LEVEL_ERROR, __VA_ARGS__)
#define WHISPER_LOG_WARN(...)  whisper_log_message(GGML_LOG_LEVEL_WARN, __VA_ARGS__)
#define WHISPER_LOG_INFO(...)  whisper_log_message(GGML_LOG_LEVEL_INFO, __VA_ARGS__)

// A broken invariant: prints "WHISPER_ASSERT: <file>:<line>: <condition>" and aborts.
[[noreturn]] void whisper_abort_assert(const char * file, int line, const char * cond);
#define WHISPER_ASSERT(x)                                   \
    do {                                                    \
        if (!(x)) {                                         \
            whisper_abort_assert(__FILE__, __LINE__, #x);   \
        }                                                   \
    } while (0)

// The default state of ctx for the entries without a state argument, or null after an error line
// naming the entry.
whisper_state * whisper_default_state(const char * entry, whisper_context * ctx);

// Whether a caller's thread count (named what: "n_threads", "n_processors") is one the CPU executor
// runs with; false after an error line naming the entry.
bool whisper_check_n_threads(const char * entry, const char * what, int n_threads);

// Whether score a ranks before score b, largest first. A NaN (from a model with NaN weights) ranks
// after every number: compared as it is, it breaks a sort's ordering and can come first.
inline bool whisper_ranks_before(double a, double b) {
    return a > b || (std::isnan(b) && !std::isnan(a));
}

// Whether value a sorts before value b, smallest first, a NaN after every number: the ascending
// counterpart of whisper_ranks_before, for the same reason.
inline bool whisper_sorts_before(double a, double b) {
    return a < b || (std::isnan(b) && !std::isnan(a));
}

// Runs a step of an entry whose contract has a failure value: what the step throws (memory
// running out in a buffer it grows) becomes false after an error line naming the entry.
template <typename Step>
bool whisper_run_step(const char * entry, Step && step) {
    try {
        return step();
    } catch (const std::exception & e) {
        WHISPER_LOG_ERROR("%s: %s\n", entry, e.what());
        return false;
    }
}
