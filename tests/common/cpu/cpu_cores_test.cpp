// Core counting: the sibling-mask count on made-up topology trees and on this machine, the
// fallback on the thread library's count, and the performance-core walk with a fake probe.
#include "cpu/cpu-cores.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <pthread.h>
#include <sched.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// A fake /sys/devices/system/cpu with one thread_siblings file per listed CPU.
class FakeTopology : public testing::Test {
protected:
    std::string root;
    std::vector<std::string> made;

    void SetUp() override {
        char tmpl[] = "/tmp/qlfn-cpu-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
    }
    void TearDown() override {
        for (auto it = made.rbegin(); it != made.rend(); ++it) {
            remove(it->c_str());
        }
        rmdir(root.c_str());
    }
    void add_cpu(int cpu, const std::string & contents) {
        const std::string dir = root + "/cpu" + std::to_string(cpu);
        mkdir(dir.c_str(), 0755);
        mkdir((dir + "/topology").c_str(), 0755);
        const std::string file = dir + "/topology/thread_siblings";
        std::ofstream(file) << contents;
        made.insert(made.end(), { dir, dir + "/topology", file });
    }
};

TEST_F(FakeTopology, SharedMasksCountOnce) {
    // Two sockets of two cores with two threads each.
    const char * masks[] = { "11\n", "22\n", "11\n", "22\n", "44\n", "88\n", "44\n", "88\n" };
    for (int cpu = 0; cpu < 8; cpu++) {
        add_cpu(cpu, masks[cpu]);
    }
    EXPECT_EQ(cpu_count_physical_cores(root, 64), 4);
}

TEST_F(FakeTopology, StopsAtTheFirstMissingCpu) {
    add_cpu(0, "1\n");
    add_cpu(1, "2\n");
    add_cpu(3, "8\n"); // cpu2 missing: cpu3 is never read
    EXPECT_EQ(cpu_count_physical_cores(root, 64), 2);
}

TEST_F(FakeTopology, UnreadableTreeFallsBackOnThreadCount) {
    const std::map<unsigned, int> expected = { { 0, 4 }, { 1, 1 }, { 3, 3 }, { 4, 4 }, { 5, 2 }, { 16, 8 }, { 17, 8 } };
    for (const auto & [threads, cores] : expected) {
        EXPECT_EQ(cpu_count_physical_cores(root, threads), cores) << threads;
    }
    add_cpu(0, ""); // opens but has no line to read
    EXPECT_EQ(cpu_count_physical_cores(root, 16), 8);
}

// Distinct (physical id, core id) pairs of /proc/cpuinfo, 0 when it does not list them.
int cores_in_cpuinfo() {
    std::ifstream info("/proc/cpuinfo");
    std::set<std::pair<std::string, std::string>> cores;
    std::string line, package = "0";
    while (std::getline(info, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string value = line.substr(colon + 1);
        if (line.rfind("physical id", 0) == 0) package = value;
        if (line.rfind("core id", 0) == 0) cores.insert({ package, value });
    }
    return static_cast<int>(cores.size());
}

TEST(CpuCores, ThisMachine) {
    const int listed = cores_in_cpuinfo();
    const int physical = cpu_get_num_physical_cores();
    EXPECT_GE(physical, 1);
    if (listed > 0) {
        EXPECT_EQ(physical, listed);
    }
}

TEST(CpuCores, MathCountKeepsAffinity) {
    cpu_set_t before, after;
    ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof(before), &before), 0);
    const int math = cpu_get_num_math();
    ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof(after), &after), 0);
    EXPECT_TRUE(CPU_EQUAL(&before, &after));
    EXPECT_GE(math, 1);
    EXPECT_LE(math, cpu_get_num_physical_cores());
}

TEST(PerformanceCores, Walk) {
    // CPUs 0-15: eight performance cores with two threads each; 16-23: efficiency cores.
    std::vector<int> visited;
    auto hybrid = [&](int32_t cpu) {
        visited.push_back(cpu);
        return cpu < 16 ? 0x40 : 0x20;
    };
    EXPECT_EQ(cpu_count_performance_cores(24, hybrid), 8);
    std::vector<int> expected;
    for (int c = 0; c < 16; c += 2) expected.push_back(c);
    for (int c = 16; c < 24; c++) expected.push_back(c);
    EXPECT_EQ(visited, expected);

    EXPECT_EQ(cpu_count_performance_cores(8, [](int32_t) { return 0x20; }), 0);
    EXPECT_EQ(cpu_count_performance_cores(5, [](int32_t) { return 0x40; }), 3);
    EXPECT_EQ(cpu_count_performance_cores(8, [](int32_t cpu) { return cpu == 4 ? -1 : 0x40; }), -1);
    EXPECT_EQ(cpu_count_performance_cores(0, [](int32_t) { return 0x40; }), 0);
}

} // namespace
