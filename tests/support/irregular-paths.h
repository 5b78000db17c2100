// Paths that are not regular files, for checking that readers refuse them promptly: a named pipe
// with no writer (opening it for reading waits for ever), a directory and an endless device. A
// reader that waits is run in a child process that an alarm ends, so it fails the test rather than
// hanging it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

struct irregular_path {
    const char * name;
    std::string path;
};

struct irregular_paths {
    std::string dir;
    std::string pipe; // no writer ever opens it
    std::vector<irregular_path> rows;

    irregular_paths() {
        const char * base = std::getenv("TEST_TMPDIR");
        std::string templ = std::string(base != nullptr && *base != '\0' ? base : "/tmp/") + "irregular-XXXXXX";
        if (mkdtemp(&templ[0]) == nullptr) {
            return;
        }
        dir = templ;
        pipe = dir + "/unheld.pipe";
        if (mkfifo(pipe.c_str(), 0600) == 0) {
            rows = {{"pipe_without_writer", pipe}, {"directory", dir}, {"endless_device", "/dev/zero"}};
        }
    }
    ~irregular_paths() {
        std::remove(pipe.c_str());
        if (!dir.empty()) {
            rmdir(dir.c_str());
        }
    }
    irregular_paths(const irregular_paths &) = delete;
    irregular_paths & operator=(const irregular_paths &) = delete;

    bool ok() const { return !rows.empty(); }
};

// fn's answer in a child process: 1 for true, 0 for false, -1 when it crashed or was still waiting
// when the alarm ended it.
inline int answer_in_child(const std::function<bool()> & fn) {
    const pid_t child = fork();
    if (child == 0) {
        alarm(20);
        _exit(fn() ? 1 : 0);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) > 1) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// True when fn returned false (a refusal) in a child process.
inline bool refused_in_child(const std::function<bool()> & fn) {
    return answer_in_child(fn) == 0;
}

// The name of the first row whose path fn did not refuse in a child process, or "" when it
// refused them all.
inline std::string first_unrefused(const irregular_paths & paths,
                                   const std::function<bool(const std::string & path)> & fn) {
    if (!paths.ok()) {
        return "(the paths could not be made)";
    }
    for (const irregular_path & row : paths.rows) {
        if (!refused_in_child([&] { return fn(row.path); })) {
            return row.name;
        }
    }
    return "";
}
