// The fatal-assertion report. The backtrace is printed from inside the process (no debugger is
// started: a program found on PATH would run with our rights). GGML_NO_BACKTRACE skips it, which
// keeps death tests fast.
#include "ggml.h"

#include <cstdlib>
#include <execinfo.h>
#include <unistd.h>

void ggml_print_backtrace(void) {
    if (getenv("GGML_NO_BACKTRACE") != nullptr) {
        return;
    }
    void * frames[64];
    const int n = backtrace(frames, 64);
    backtrace_symbols_fd(frames, n, STDERR_FILENO);
}

void ggml_abort_assert(const char * file, int line, const char * cond) {
    fflush(stdout);
    fprintf(stderr, "GGML_ASSERT: %s:%d: %s\n", file, line, cond);
    ggml_print_backtrace();
    abort();
}
