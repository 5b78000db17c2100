// The process whose id names a test's scratch files. Under the threadsafe death-test style the
// child runs the test body again from its start and dies inside the death statement, so nothing
// it made is removed: it names its files after its parent, which removes them as it goes on.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

inline pid_t scratch_owner_pid() {
    return GTEST_FLAG_GET(internal_run_death_test).empty() ? getpid() : getppid();
}
