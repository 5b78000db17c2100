// A named pipe with a writer held open, for checking that readers refuse it: without a writer,
// opening the pipe for reading would wait for ever. The bytes given are waiting in the pipe, so a
// reader that takes it for a file reads them instead of blocking.
#pragma once

#include <cstdio>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

struct held_pipe {
    std::string path;
    int writer = -1;

    explicit held_pipe(std::string p, const std::string & waiting = "") : path(std::move(p)) {
        std::remove(path.c_str());
        if (mkfifo(path.c_str(), 0600) == 0) {
            writer = ::open(path.c_str(), O_RDWR);
        }
        if (writer >= 0 && !waiting.empty() && ::write(writer, waiting.data(), waiting.size()) < 0) {
            ::close(writer);
            writer = -1;
        }
    }
    ~held_pipe() {
        if (writer >= 0) {
            ::close(writer);
        }
        std::remove(path.c_str());
    }
    held_pipe(const held_pipe &) = delete;
    held_pipe & operator=(const held_pipe &) = delete;

    bool ok() const { return writer >= 0; }
};
