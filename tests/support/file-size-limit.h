// A process limit on the size of files written while it lives, so that a save fails part-way at a
// chosen offset: writes past it fail with EFBIG (the signal the limit would raise is ignored).
#pragma once

#include <csignal>

#include <sys/resource.h>

class file_size_limit {
public:
    explicit file_size_limit(rlim_t bytes) {
        old_handler_ = signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &old_);
        rlimit lim = old_;
        lim.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lim);
    }
    ~file_size_limit() {
        setrlimit(RLIMIT_FSIZE, &old_);
        signal(SIGXFSZ, old_handler_);
    }
    file_size_limit(const file_size_limit &) = delete;
    file_size_limit & operator=(const file_size_limit &) = delete;

private:
    rlimit old_;
    void (*old_handler_)(int);
};
