// NUMA discovery over a device tree the test builds in a temporary folder, the placement each
// strategy computes from it, and the process-wide record on this machine.
#include "numa.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// A fake /sys and /proc: `nodes` lists, per node, the CPUs it holds.
class FakeMachine {
  public:
    // Builds the tree under a fresh folder. `n_cpus` is independent of `nodes`, so a test can list
    // CPUs on a node that the machine's own CPU folder lacks. A null `balancing` writes no
    // numa_balancing file at all, while "" writes an empty one.
    FakeMachine(const std::vector<std::vector<int>> & nodes, int n_cpus, const char * balancing) {
        // mkdtemp overwrites the X's in place, so the template has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/qlfn-numa-XXXXXX";
        root_ = mkdtemp(tmpl);
        mkdirs(root_ + "/sys/devices/system/node");
        mkdirs(root_ + "/sys/devices/system/cpu");
        mkdirs(root_ + "/proc/sys/kernel");
        for (int c = 0; c < n_cpus; ++c) {
            mkdirs(root_ + "/sys/devices/system/cpu/cpu" + std::to_string(c));
        }
        for (size_t n = 0; n < nodes.size(); ++n) {
            const std::string node = root_ + "/sys/devices/system/node/node" + std::to_string(n);
            mkdirs(node);
            for (int c : nodes[n]) {
                mkdirs(node + "/cpu" + std::to_string(c));
            }
        }
        if (balancing != nullptr) {
            FILE * f = fopen((root_ + "/proc/sys/kernel/numa_balancing").c_str(), "w");
            fputs(balancing, f);
            fclose(f);
        }
    }
    ~FakeMachine() { std::filesystem::remove_all(root_); }

    std::string sys() const { return root_ + "/sys"; }
    std::string proc() const { return root_ + "/proc"; }

  private:
    // Creates missing parents and accepts folders that already exist, so callers need no
    // particular order.
    static void mkdirs(const std::string & p) { std::filesystem::create_directories(p); }
    std::string root_;
};

// The record is returned by value, so it can be queried without going back to the tree.
ggml_numa_nodes discover(const FakeMachine & m, ggml_numa_strategy s) {
    ggml_numa_nodes numa;
    ggml_numa_discover(&numa, s, m.sys().c_str(), m.proc().c_str());
    return numa;
}

TEST(Numa, TwoNodesDistributeAlternates) {
    // The CPU numbers are interleaved across the nodes, so splitting 0..5 into two ranges would
    // fail. Threads go round by index: 0, 2 and 4 to node 0, 1, 3 and 5 to node 1.
    FakeMachine m({{0, 1, 4}, {2, 3, 5}}, 6, "0\n");
    const ggml_numa_nodes numa = discover(m, GGML_NUMA_STRATEGY_DISTRIBUTE);
    ASSERT_EQ(numa.n_nodes, 2u);
    EXPECT_EQ(numa.total_cpus, 6u);
    for (int ith : {0, 2, 4}) {
        EXPECT_EQ(ggml_numa_thread_cpus(&numa, ith), (std::vector<uint32_t>{0, 1, 4}));
    }
    for (int ith : {1, 3, 5}) {
        EXPECT_EQ(ggml_numa_thread_cpus(&numa, ith), (std::vector<uint32_t>{2, 3, 5}));
    }
}

TEST(Numa, IsolateKeepsEveryThreadOnOneNode) {
    FakeMachine m({{0, 1}, {2, 3}}, 4, nullptr);
    const ggml_numa_nodes numa = discover(m, GGML_NUMA_STRATEGY_ISOLATE);
    // Which node is chosen stays open: both hold two CPUs, so the size check fits either, and
    // thread 1 only has to match thread 0.
    const auto first = ggml_numa_thread_cpus(&numa, 0);
    EXPECT_EQ(first.size(), 2u);
    EXPECT_EQ(ggml_numa_thread_cpus(&numa, 1), first);
}

TEST(Numa, OneNodeOrDisabledPinsNothing) {
    FakeMachine one({{0, 1, 2, 3}}, 4, nullptr);
    for (auto s : {GGML_NUMA_STRATEGY_DISTRIBUTE, GGML_NUMA_STRATEGY_ISOLATE, GGML_NUMA_STRATEGY_NUMACTL}) {
        const ggml_numa_nodes numa = discover(one, s);
        EXPECT_TRUE(ggml_numa_thread_cpus(&numa, 0).empty());
    }
    // Two nodes here, so the empty list comes from the strategy and not from the node count.
    FakeMachine two({{0}, {1}}, 2, nullptr);
    const ggml_numa_nodes disabled = discover(two, GGML_NUMA_STRATEGY_DISABLED);
    EXPECT_TRUE(ggml_numa_thread_cpus(&disabled, 1).empty());
}

TEST(Numa, NoCpuDirectoriesMeansNoNumaInformation) {
    // Both node folders exist, yet with no entries in the machine's CPU folder the node count is
    // expected to be 0 too.
    FakeMachine m({{0}, {1}}, 0, nullptr);
    EXPECT_EQ(discover(m, GGML_NUMA_STRATEGY_DISTRIBUTE).n_nodes, 0u);
}

TEST(Numa, AtMostEightNodesAreRecorded) {
    std::vector<std::vector<int>> nodes;
    for (int n = 0; n < 10; ++n) nodes.push_back({n});
    FakeMachine m(nodes, 10, nullptr);
    EXPECT_EQ(discover(m, GGML_NUMA_STRATEGY_DISTRIBUTE).n_nodes, 8u);
}

TEST(Numa, CpusPastTheTableAreNotSeen) {
    // CPUs 0 to 513 exist, but the count stops at 512, so the last one seen is 511. Node 1 lists 2
    // and 513 and keeps only 2.
    FakeMachine m({{0, 1}, {2, 513}}, 514, nullptr);
    const ggml_numa_nodes numa = discover(m, GGML_NUMA_STRATEGY_DISTRIBUTE);
    EXPECT_EQ(numa.total_cpus, 512u);
    EXPECT_EQ(ggml_numa_thread_cpus(&numa, 1), (std::vector<uint32_t>{2}));
}

// Every thread gets the affinity the discovering thread had, within the CPUs found.
TEST(Numa, NumactlKeepsTheDiscoveringThreadsCpus) {
    FakeMachine m({{0, 1}, {2, 3}}, 4, nullptr);
    cpu_set_t own;
    ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof(own), &own), 0);
    std::vector<uint32_t> expected;
    // Intersects the real affinity with the fake machine's CPUs 0 to 3; a process confined to
    // higher CPUs expects an empty list.
    for (uint32_t c = 0; c < 4; ++c) {
        if (CPU_ISSET(c, &own)) {
            expected.push_back(c);
        }
    }
    const ggml_numa_nodes numa = discover(m, GGML_NUMA_STRATEGY_NUMACTL);
    EXPECT_EQ(ggml_numa_thread_cpus(&numa, 0), expected);
    // Thread 3 gets the same list as thread 0: the index plays no part under this strategy.
    EXPECT_EQ(ggml_numa_thread_cpus(&numa, 3), expected);
}

struct BalancingCase {
    const char * name;
    const char * content;
    bool         is_warned;
};

TEST_ROW_NAME(BalancingCase, name)

class NumaBalancing : public ::testing::TestWithParam<BalancingCase> {};

TEST_P(NumaBalancing, WarnsUnlessDisabled) {
    FakeMachine m({{0}, {1}}, 2, GetParam().content);
    // Capturing has to begin before discovery, whose returned record is dropped because only the
    // printed text matters.
    testing::internal::CaptureStdout();
    discover(m, GGML_NUMA_STRATEGY_DISTRIBUTE);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("numa_balancing is enabled") != std::string::npos, GetParam().is_warned);
}

// A bare "0" is expected to warn, so the newline counts as part of the disabled value, whereas an
// empty file stays silent.
INSTANTIATE_TEST_SUITE_P(Files, NumaBalancing, ::testing::Values(
    BalancingCase{"enabled", "1\n", true}, BalancingCase{"disabled", "0\n", false},
    BalancingCase{"empty_file", "", false}, BalancingCase{"zero_without_newline", "0", true}),
    test_names::param_name);

// The process-wide record on this (one-node) machine: every strategy runs, none pins, and a second
// discovery only reports that it was done.
TEST(NumaProcess, SecondInitChangesNothing) {
    ggml_numa_init(GGML_NUMA_STRATEGY_DISTRIBUTE);
    // A copy, not the pointer, so the later checks use the node count from before the second call.
    const ggml_numa_nodes before = *ggml_numa_record();
    testing::internal::CaptureStderr();
    // A different strategy from the first call, so an overwritten record would show up in the
    // strategy check below.
    ggml_numa_init(GGML_NUMA_STRATEGY_ISOLATE);
    const std::string err = testing::internal::GetCapturedStderr();
    // With no nodes found the first time, the second call is not held to reporting anything.
    if (before.n_nodes != 0) {
        EXPECT_NE(err.find("ggml_numa_init: NUMA already initialized"), std::string::npos);
        EXPECT_EQ(ggml_numa_record()->numa_strategy, GGML_NUMA_STRATEGY_DISTRIBUTE);
    }
    EXPECT_EQ(ggml_is_numa(), before.n_nodes > 1);
}

} // namespace
