// The fatal-assertion report. The backtrace is printed from inside the process: no debugger is
// started (a program found on PATH would run with our rights) and nothing is forked.
// GGML_NO_BACKTRACE skips it, which keeps death tests fast.
#include "ggml.h"

#include <cstdlib>
#include <execinfo.h>
#include <unistd.h>

// The first backtrace() call loads the unwinder and allocates; doing it at load time means a later
// report, perhaps from a corrupted heap, does not have to.
__attribute__((constructor)) static void ggml_backtrace_warm_up(void) {
    void * frame;
    backtrace(&frame, 1);
}

void ggml_print_backtrace(void) {
    if (getenv("GGML_NO_BACKTRACE") != nullptr) {
        return;
    }
    void * frames[64];
    const int n = backtrace(frames, 64);
    // Skip this function's own frame; the symbols go straight to the descriptor, without malloc.
    backtrace_symbols_fd(frames + 1, n - 1, STDERR_FILENO);
}

void ggml_abort_assert(const char * file, int line, const char * cond) {
    fflush(stdout);
    fprintf(stderr, "GGML_ASSERT: %s:%d: %s\n", file, line, cond);
    fflush(stderr);
    ggml_print_backtrace();
    abort();
}
