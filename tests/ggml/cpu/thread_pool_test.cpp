// The worker pool behind ggml_graph_compute: workers persist between calls of one thread and end
// with it (a CPU backend's end with the backend, on whichever thread it is freed), many more
// threads than cores still run every task once, callers on several threads and a graph computed
// from inside a kernel each get workers of their own; activation buffers are made once per pool
// that outlives its call.
#include "failing-requests.h"
#include "graph_helpers.h"
#include "test-sanitizers.h"
#include "thread-pool.h"

#include "ggml-backend.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

using namespace cpu_test;

namespace {

int threads_of_process() {
    DIR * dir = opendir("/proc/self/task");
    int   n   = 0;
    while (dirent * e = readdir(dir)) {
        n += e->d_name[0] != '.';
    }
    closedir(dir);
    return n;
}

// A joined thread can stay listed under /proc/self/task for a moment while the kernel releases it:
// the count of threads that have ended is read once it has settled (or after two seconds).
int threads_of_process_once_down_to(int expected) {
    int n = threads_of_process();
    for (int i = 0; i < 200 && n != expected; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        n = threads_of_process();
    }
    return n;
}

// Counts the calls of every (ith, nth) pair of its node: tasks[ith] is bumped, nth is checked.
struct TaskCounts {
    std::vector<std::atomic<int>> tasks;
    std::atomic<int>              wrong_nth{0};
    int                           nth;
    explicit TaskCounts(int n) : tasks(n), nth(n) {}
};

void count_task(ggml_tensor *, const ggml_tensor *, int ith, int nth, void * userdata) {
    auto * counts = static_cast<TaskCounts *>(userdata);
    if (nth != counts->nth || ith < 0 || ith >= nth) {
        counts->wrong_nth++;
        return;
    }
    counts->tasks[ith]++;
}

ggml_tensor * custom1(Context & c, ggml_tensor * a, ggml_custom1_op_t fun, void * userdata) {
    ggml_tensor * t = c.node(GGML_OP_MAP_CUSTOM1, GGML_TYPE_F32, {a->ne[0]}, {a});
    std::memcpy(&t->op_params[0], &fun, sizeof(fun));
    t->op_params[2] = -1; // as many tasks as threads
    std::memcpy(&t->op_params[4], &userdata, sizeof(userdata));
    return t;
}

// A chain of parallel custom nodes, each counting its own tasks.
struct CountingChain {
    Context                                  c;
    std::vector<std::unique_ptr<TaskCounts>> counts;
    ggml_tensor *                            out = nullptr;

    CountingChain(int n_nodes, int n_threads) {
        out = c.tensor(GGML_TYPE_F32, {4});
        for (int i = 0; i < n_nodes; ++i) {
            counts.push_back(std::make_unique<TaskCounts>(n_threads));
            out = custom1(c, out, count_task, counts.back().get());
        }
    }

    // Every node ran each of its n_threads tasks exactly `runs` times.
    void expect_each_task_ran(int runs) const {
        for (size_t i = 0; i < counts.size(); ++i) {
            EXPECT_EQ(counts[i]->wrong_nth.load(), 0) << "node " << i;
            for (size_t ith = 0; ith < counts[i]->tasks.size(); ++ith) {
                ASSERT_EQ(counts[i]->tasks[ith].load(), runs) << "node " << i << " task " << ith;
            }
        }
    }
};

ggml_tensor * custom1_tasks(Context & c, ggml_tensor * a, int n_tasks, TaskCounts * counts) {
    ggml_tensor * t = custom1(c, a, count_task, counts);
    t->op_params[2] = n_tasks;
    return t;
}

// Answers false to the first `*left` polls, then true.
bool abort_after_polls(void * left) {
    return static_cast<std::atomic<int> *>(left)->fetch_sub(1) <= 0;
}

// Tasks are handed out a few at a time, each few on a ticket of its own: every count of tasks,
// whole and partial handfuls, one task, fewer tasks than threads, at thread counts on both sides of
// every handful, one graph after another (a thread still in one graph when the next starts, a
// thread that misses the end of a graph, a task taken twice or never all show).
TEST(ThreadPool, EveryTaskCountRunsEachTaskOnceAtEveryThreadCount) {
    for (int n_threads : {2, 3, 4, 5, 7, 8, 9, 12, 13, 15, 16, 17, 33}) {
        Context                                  c;
        std::vector<std::unique_ptr<TaskCounts>> counts;
        ggml_tensor *                            out = c.tensor(GGML_TYPE_F32, {4});
        for (int requested : {-1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 13, 16, -1, 3, 1, 17, 5}) {
            const int nth = requested == -1 ? n_threads : std::min(requested, n_threads);
            counts.push_back(std::make_unique<TaskCounts>(nth));
            out = custom1_tasks(c, out, requested, counts.back().get());
        }
        constexpr int runs = 40;
        for (int run = 0; run < runs; ++run) {
            ASSERT_EQ(compute(out, n_threads), GGML_STATUS_SUCCESS) << n_threads << " threads";
        }
        for (size_t i = 0; i < counts.size(); ++i) {
            EXPECT_EQ(counts[i]->wrong_nth.load(), 0) << n_threads << " threads, node " << i;
            for (size_t ith = 0; ith < counts[i]->tasks.size(); ++ith) {
                ASSERT_EQ(counts[i]->tasks[ith].load(), runs) << n_threads << " threads, node " << i << " task " << ith;
            }
        }
    }
}

// A thread reads the node and split of the phase it is woken for before it claims a task, and its
// claim can land in a later phase: neighbouring nodes differ in both (their own counts, task counts
// that change from node to node), so a task run with another phase's fields counts a wrong split
// or lands on the wrong node. Spinning threads take every core in half of the runs (the workers
// lose theirs between reading and claiming, or join late), there are more threads than cores, and
// aborts come at varying polls: every task runs at most once, and exactly once in every node the
// graph counts as run.
TEST(ThreadPool, ClaimsOfALaterPhaseRunThatPhasesTask) {
    const int n_cores = (int) std::max(1u, std::thread::hardware_concurrency());
    for (int n_threads : {2, 3, n_cores, 2 * n_cores + 1}) {
        for (int abort_at : {-1, 7, 40, 150}) {
            SCOPED_TRACE(std::to_string(n_threads) + " threads, abort at poll " + std::to_string(abort_at));
            Context                                  c;
            std::vector<std::unique_ptr<TaskCounts>> counts;
            std::vector<ggml_tensor *>               nodes;
            ggml_tensor *                            out = c.tensor(GGML_TYPE_F32, {4});
            for (int i = 0; i < 120; ++i) {
                const int requested = i % 4 == 0 ? -1 : 1 + (i * 5) % (n_threads + 2);
                counts.push_back(std::make_unique<TaskCounts>(requested == -1 ? n_threads
                                                                              : std::min(requested, n_threads)));
                out = custom1_tasks(c, out, requested, counts.back().get());
                nodes.push_back(out);
            }
            for (int run = 0; run < 4; ++run) {
                for (auto & n : counts) {
                    for (auto & t : n->tasks) {
                        t = 0;
                    }
                }
                for (ggml_tensor * n : nodes) {
                    n->perf_runs = 0;
                }
                std::atomic<bool>        is_hogging{run % 2 == 1};
                std::vector<std::thread> hogs;
                for (int k = 0; is_hogging.load() && k < n_cores; ++k) {
                    hogs.emplace_back([&is_hogging] {
                        while (is_hogging.load(std::memory_order_relaxed)) {
                        }
                    });
                }
                std::atomic<int>  left{abort_at};
                const ggml_status status = abort_at < 0 ? compute(out, n_threads)
                                                        : compute(out, n_threads, abort_after_polls, &left);
                is_hogging = false;
                for (auto & h : hogs) {
                    h.join();
                }
                EXPECT_EQ(status, abort_at < 0 ? GGML_STATUS_SUCCESS : GGML_STATUS_ABORTED) << "run " << run;
                for (size_t i = 0; i < counts.size(); ++i) {
                    ASSERT_EQ(counts[i]->wrong_nth.load(), 0) << "run " << run << " node " << i;
                    for (size_t ith = 0; ith < counts[i]->tasks.size(); ++ith) {
                        const int n_runs = counts[i]->tasks[ith].load();
                        if (nodes[i]->perf_runs == 1) {
                            ASSERT_EQ(n_runs, 1) << "run " << run << " node " << i << " task " << ith;
                        } else {
                            ASSERT_LE(n_runs, 1) << "run " << run << " node " << i << " task " << ith;
                        }
                    }
                }
            }
        }
    }
}

// Every task of a node starts only once every task of the node before has finished, whichever
// threads ran them: a phase ended early, or a task run twice or never, shows. The last task of
// every third node outlasts the spin of the threads that wait for it (they sleep and are woken for
// the next node); in every other run spinning threads hold every core, so the computation's
// threads lose theirs and the others take their tasks.
struct OrderedTasks {
    const OrderedTasks *          before = nullptr;
    const std::atomic<int> *      run    = nullptr;
    std::vector<std::atomic<int>> finished;
    std::atomic<int>              n_wrong{0};
    bool                          is_slow;
    OrderedTasks(int n, bool slow) : finished(n), is_slow(slow) {}
};

void ordered_task(ggml_tensor *, const ggml_tensor *, int ith, int nth, void * userdata) {
    auto *    t   = static_cast<OrderedTasks *>(userdata);
    const int run = t->run->load();
    bool      ok  = nth == (int) t->finished.size() && ith >= 0 && ith < nth;
    for (size_t j = 0; ok && t->before != nullptr && j < t->before->finished.size(); ++j) {
        ok = t->before->finished[j].load() == run + 1;
    }
    if (!ok) {
        t->n_wrong++;
        return;
    }
    if (t->is_slow && ith == nth - 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    t->finished[ith]++;
}

TEST(ThreadPool, NodesStartAfterEveryTaskOfTheOneBefore) {
    const int n_cores = (int) std::max(1u, std::thread::hardware_concurrency());
    for (int n_threads : {2, 4, n_cores, 2 * n_cores + 3}) {
        SCOPED_TRACE(std::to_string(n_threads) + " threads");
        Context                                    c;
        std::vector<std::unique_ptr<OrderedTasks>> nodes;
        std::atomic<int>                           run{0};
        ggml_tensor *                              out = c.tensor(GGML_TYPE_F32, {4});
        for (int i = 0; i < 30; ++i) {
            const int n_tasks = i % 5 == 4 ? std::max(1, n_threads / 3) : n_threads;
            nodes.push_back(std::make_unique<OrderedTasks>(n_tasks, i % 3 == 2));
            nodes.back()->run    = &run;
            nodes.back()->before = i > 0 ? nodes[i - 1].get() : nullptr;
            out                  = custom1(c, out, ordered_task, nodes.back().get());
            out->op_params[2]    = n_tasks;
        }
        constexpr int runs = 6;
        for (; run.load() < runs; ++run) {
            std::atomic<bool>        is_hogging{run.load() % 2 == 1};
            std::vector<std::thread> hogs;
            for (int k = 0; is_hogging.load() && k < n_cores; ++k) {
                hogs.emplace_back([&is_hogging] {
                    while (is_hogging.load(std::memory_order_relaxed)) {
                    }
                });
            }
            ASSERT_EQ(compute(out, n_threads), GGML_STATUS_SUCCESS) << "run " << run.load();
            is_hogging = false;
            for (auto & h : hogs) {
                h.join();
            }
        }
        for (size_t i = 0; i < nodes.size(); ++i) {
            EXPECT_EQ(nodes[i]->n_wrong.load(), 0) << "node " << i;
            for (size_t ith = 0; ith < nodes[i]->finished.size(); ++ith) {
                ASSERT_EQ(nodes[i]->finished[ith].load(), runs) << "node " << i << " task " << ith;
            }
        }
    }
}

// A phase ends with its slowest task, whichever task that is and whichever thread runs it: in
// each parallel node one task, a different one from node to node, spins for tens of microseconds
// (shorter than a waiting thread's spin) while the others return at once, so most threads are
// done early and wait, spinning, for the finish of one other. Between some of the parallel nodes
// a one-thread node runs in the advance (the walker's case): it and every task of the next node
// check that every task before them has finished, and no task runs twice.
struct SlowTaskNode {
    const SlowTaskNode *          before = nullptr;
    const std::atomic<int> *      run    = nullptr;
    std::vector<std::atomic<int>> finished;
    std::atomic<int>              n_wrong{0};
    int                           slow_ith;
    SlowTaskNode(int n, int slow) : finished(n), slow_ith(slow) {}
};

void slow_task(ggml_tensor *, const ggml_tensor *, int ith, int nth, void * userdata) {
    auto *    t   = static_cast<SlowTaskNode *>(userdata);
    const int run = t->run->load();
    bool      ok  = nth == (int) t->finished.size() && ith >= 0 && ith < nth && t->finished[ith].load() == run;
    for (size_t j = 0; ok && t->before != nullptr && j < t->before->finished.size(); ++j) {
        ok = t->before->finished[j].load() == run + 1;
    }
    if (!ok) {
        t->n_wrong++;
        return;
    }
    if (ith == t->slow_ith) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(40);
        while (std::chrono::steady_clock::now() < until) {
        }
    }
    t->finished[ith]++;
}

TEST(ThreadPool, PhaseEndsWithItsSlowestTaskWhoeverRunsIt) {
    const int n_cores = (int) std::max(1u, std::thread::hardware_concurrency());
    for (int n_threads : {2, 3, 4, 8, n_cores}) {
        SCOPED_TRACE(std::to_string(n_threads) + " threads");
        Context                                    c;
        std::vector<std::unique_ptr<SlowTaskNode>> nodes;
        std::atomic<int>                           run{0};
        ggml_tensor *                              out = c.tensor(GGML_TYPE_F32, {4});
        for (int i = 0; i < 4 * n_threads + 8; ++i) {
            const bool is_single = i % 3 == 2;
            const int  n_tasks   = is_single ? 1 : i % 7 == 5 ? std::max(1, n_threads - 1) : n_threads;
            nodes.push_back(std::make_unique<SlowTaskNode>(n_tasks, (i * 5 + i / n_threads) % n_tasks));
            nodes.back()->run    = &run;
            nodes.back()->before = i > 0 ? nodes[i - 1].get() : nullptr;
            out                  = custom1(c, out, slow_task, nodes.back().get());
            out->op_params[2]    = n_tasks;
        }
        constexpr int runs = 10;
        for (; run.load() < runs; ++run) {
            ASSERT_EQ(compute(out, n_threads), GGML_STATUS_SUCCESS) << "run " << run.load();
        }
        for (size_t i = 0; i < nodes.size(); ++i) {
            EXPECT_EQ(nodes[i]->n_wrong.load(), 0) << "node " << i;
            for (size_t ith = 0; ith < nodes[i]->finished.size(); ++ith) {
                ASSERT_EQ(nodes[i]->finished[ith].load(), runs) << "node " << i << " task " << ith;
            }
        }
    }
}

TEST(ThreadPool, WorkersPersistBetweenCalls) {
    CountingChain chain(10, 4);
    ASSERT_EQ(compute(chain.out, 4), GGML_STATUS_SUCCESS);
    const int n_after_first = threads_of_process();
    for (int run = 0; run < 50; ++run) {
        ASSERT_EQ(compute(chain.out, 4), GGML_STATUS_SUCCESS);
    }
    EXPECT_EQ(threads_of_process(), n_after_first);
    chain.expect_each_task_ran(51);
}

TEST(ThreadPool, WorkersEndWithTheThreadThatStartedThem) {
    const int n_before = threads_of_process();
    std::thread caller([] {
        CountingChain chain(10, 6);
        EXPECT_EQ(compute(chain.out, 6), GGML_STATUS_SUCCESS);
        chain.expect_each_task_ran(1);
    });
    caller.join();
    EXPECT_EQ(threads_of_process_once_down_to(n_before), n_before);
}

// A pool that cannot take another worker's record runs the job with the caller (and the workers
// it has): the graph is computed, nothing leaves ggml_graph_compute, and the next job grows it.
TEST(ThreadPool, ARefusedWorkerListRunsTheJobWithoutNewWorkers) {
    SKIP_UNDER_ADDRESS_SANITIZER("an operator new that throws when no memory is left");
    constexpr int n_threads = 7;
    std::thread caller([] {
        CountingChain chain(10, n_threads);
        ggml_status first = GGML_STATUS_FAILED;
        const failing_requests::refusal r = failing_requests::refuse_next_on_this_thread(
            (n_threads - 1) * sizeof(void *), [&] { first = compute(chain.out, n_threads); });
        EXPECT_TRUE(r.was_refused);
        ASSERT_FALSE(r.has_thrown) << "std::bad_alloc left ggml_graph_compute";
        EXPECT_EQ(first, GGML_STATUS_SUCCESS);
        chain.expect_each_task_ran(1);

        EXPECT_EQ(compute(chain.out, n_threads), GGML_STATUS_SUCCESS);
        chain.expect_each_task_ran(2);
    });
    caller.join();
}

// A CPU backend (of four threads unless asked), freed by the test, and a chain of counting nodes
// to compute on it.
struct BackendChain {
    ggml_backend_t cpu = ggml_backend_cpu_init();
    CountingChain  chain;
    ggml_cgraph *  g = nullptr;

    explicit BackendChain(int n_threads = 4) : chain(10, n_threads) {
        ggml_backend_cpu_set_n_threads(cpu, n_threads);
        g = ggml_new_graph(chain.c.get());
        ggml_build_forward_expand(g, chain.out);
    }
};

// A context's backend ends the workers of the graphs it computed on this thread.
TEST(ThreadPool, WorkersEndWithTheCpuBackend) {
    ggml_backend_free(ggml_backend_cpu_init()); // no worker of this thread left from earlier tests
    const int n_before = threads_of_process();
    BackendChain b;
    ASSERT_EQ(ggml_backend_graph_compute(b.cpu, b.g), GGML_STATUS_SUCCESS);
    b.chain.expect_each_task_ran(1);
    EXPECT_EQ(threads_of_process(), n_before + 3);
    ggml_backend_free(b.cpu);
    EXPECT_EQ(threads_of_process_once_down_to(n_before), n_before);
}

// A backend that computes on one thread and is freed on another (a model loaded and warmed up on
// one thread, generating on a second, freed on a third): its workers end with it, though the
// thread that computed lives on.
TEST(ThreadPool, WorkersEndWithACpuBackendFreedOnAnotherThread) {
    ggml_backend_free(ggml_backend_cpu_init());
    const int n_before = threads_of_process();
    BackendChain b;

    std::mutex              mutex;
    std::condition_variable cv;
    bool                    is_computed = false;
    bool                    may_end     = false;
    ggml_status             status      = GGML_STATUS_FAILED;
    std::thread caller([&] {
        status = ggml_backend_graph_compute(b.cpu, b.g);
        std::unique_lock<std::mutex> lock(mutex);
        is_computed = true;
        cv.notify_all();
        cv.wait(lock, [&] { return may_end; });
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return is_computed; });
    }
    EXPECT_EQ(status, GGML_STATUS_SUCCESS);
    b.chain.expect_each_task_ran(1);
    ggml_backend_free(b.cpu);
    // The caller is still there: one thread beyond those before.
    EXPECT_EQ(threads_of_process_once_down_to(n_before + 1), n_before + 1);
    {
        std::lock_guard<std::mutex> lock(mutex);
        may_end = true;
    }
    cv.notify_all();
    caller.join();
}

// Backends and direct callers at once in one process: one thread computes on a lasting backend,
// one directly on its own pool, one on backends it makes and frees in turn, while the lasting
// backend also computes on this thread between graphs of its own pool. Every task runs once per
// computation, and once the callers have ended and the lasting backend is freed no worker is left.
TEST(ThreadPool, BackendsAndDirectCallersAtOnce) {
    ggml_backend_free(ggml_backend_cpu_init());
    const int n_before = threads_of_process();
    constexpr int k_runs = 12;
    BackendChain  lasting(7);
    std::thread on_backend([&] {
        for (int run = 0; run < k_runs; ++run) {
            ASSERT_EQ(ggml_backend_graph_compute(lasting.cpu, lasting.g), GGML_STATUS_SUCCESS);
        }
    });
    std::thread direct([] {
        CountingChain chain(10, 5);
        for (int run = 0; run < k_runs; ++run) {
            ASSERT_EQ(compute(chain.out, 5), GGML_STATUS_SUCCESS);
        }
        chain.expect_each_task_ran(k_runs);
    });
    std::thread made_and_freed([] {
        for (int round = 0; round < 4; ++round) {
            BackendChain b(15);
            for (int run = 0; run < 3; ++run) {
                ASSERT_EQ(ggml_backend_graph_compute(b.cpu, b.g), GGML_STATUS_SUCCESS);
            }
            b.chain.expect_each_task_ran(3);
            ggml_backend_free(b.cpu);
        }
    });
    on_backend.join();
    CountingChain own(10, 3);
    for (int run = 0; run < k_runs; ++run) {
        ASSERT_EQ(compute(own.out, 3), GGML_STATUS_SUCCESS);
        ASSERT_EQ(ggml_backend_graph_compute(lasting.cpu, lasting.g), GGML_STATUS_SUCCESS);
    }
    own.expect_each_task_ran(k_runs);
    lasting.chain.expect_each_task_ran(2 * k_runs);
    direct.join();
    made_and_freed.join();
    ggml_backend_free(lasting.cpu);
    EXPECT_EQ(threads_of_process_once_down_to(n_before), n_before);
}

// Far more threads than cores: every task of every node still runs exactly once.
TEST(ThreadPool, ManyMoreThreadsThanCores) {
    const int n_threads = 8 * (int) std::max(1u, std::thread::hardware_concurrency());
    CountingChain chain(40, n_threads);
    for (int run = 0; run < 3; ++run) {
        ASSERT_EQ(compute(chain.out, n_threads), GGML_STATUS_SUCCESS);
    }
    chain.expect_each_task_ran(3);
}

TEST(ThreadPool, CallersOnSeveralThreadsAtOnce) {
    std::vector<std::thread> callers;
    for (int k = 0; k < 4; ++k) {
        callers.emplace_back([k] {
            CountingChain chain(30, 2 + k);
            for (int run = 0; run < 20; ++run) {
                ASSERT_EQ(compute(chain.out, 2 + k), GGML_STATUS_SUCCESS);
            }
            chain.expect_each_task_ran(20);
        });
    }
    for (auto & t : callers) {
        t.join();
    }
}

// Task 0 of the first node outlasts every spin, so the other threads are asleep when the abort
// comes: it must wake them all (a missed wake hangs the call), and no later node runs. The abort
// waits for every task of the first node to have started: a thread starved through the sleep
// leaves its task to one that would then poll the abort before running it.
struct SlowFirstTask {
    explicit SlowFirstTask(int n_tasks) : n_tasks(n_tasks) {}
    const int         n_tasks;
    std::atomic<bool> is_done{false};
    std::atomic<int>  n_calls{0};
};

void sleep_on_task_0(ggml_tensor *, const ggml_tensor *, int ith, int, void * userdata) {
    auto * slow = static_cast<SlowFirstTask *>(userdata);
    slow->n_calls++;
    if (ith == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        slow->is_done = true;
    }
}

bool abort_after_slow_task(void * data) {
    const auto * slow = static_cast<SlowFirstTask *>(data);
    return slow->is_done.load() && slow->n_calls.load() >= slow->n_tasks;
}

TEST(ThreadPool, AbortWakesSleepingThreads) {
    constexpr int              n_threads = 6;
    Context                    c;
    SlowFirstTask              slow(n_threads);
    std::vector<ggml_tensor *> nodes;
    ggml_tensor *              out = c.tensor(GGML_TYPE_F32, {4});
    for (int i = 0; i < 20; ++i) {
        out = custom1(c, out, sleep_on_task_0, &slow);
        nodes.push_back(out);
    }
    EXPECT_EQ(compute(out, n_threads, abort_after_slow_task, &slow), GGML_STATUS_ABORTED);
    EXPECT_LE(slow.n_calls.load(), n_threads);
    // The first node ran to its end before the abort and counts as run; none after it does.
    for (size_t i = 0; i < nodes.size(); ++i) {
        EXPECT_EQ(nodes[i]->perf_runs, i == 0 ? 1 : 0) << "node " << i;
    }
}

// The abort answers false to the poll before the first node and true to every later one, and
// holds each true answer (up to a few seconds) until a second thread is inside it: two threads
// holding tasks of one phase see the abort at once, and each goes on to end the graph. No task
// runs; the thread sanitizer shows two unordered ends of one graph.
struct AbortAtTheTasks {
    std::atomic<int> n_polls{0};
    std::atomic<int> n_aborting{0};
};

bool abort_two_task_holders_at_once(void * data) {
    auto * a = static_cast<AbortAtTheTasks *>(data);
    if (a->n_polls++ == 0) {
        return false;
    }
    a->n_aborting++;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (a->n_aborting.load() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    return true;
}

TEST(ThreadPool, TaskHoldersAbortingAtOnceEndTheGraphOnce) {
    constexpr int n_threads = 6;
    for (int run = 0; run < 10; ++run) {
        CountingChain   chain(3, n_threads);
        AbortAtTheTasks abort;
        ASSERT_EQ(compute(chain.out, n_threads, abort_two_task_holders_at_once, &abort), GGML_STATUS_ABORTED);
        EXPECT_GE(abort.n_aborting.load(), 2) << "run " << run;
        chain.expect_each_task_ran(0);
    }
}

// Every task of a node waits (up to a few seconds) until all nth tasks run at once: it passes only
// when every thread of the computation took one, so a thread left asleep shows as a failure.
struct Rendezvous {
    std::atomic<int> n_arrived{0};
    std::atomic<int> n_met{0};
};

void meet_every_thread(ggml_tensor *, const ggml_tensor *, int, int nth, void * userdata) {
    auto *     meeting  = static_cast<Rendezvous *>(userdata);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    meeting->n_arrived++;
    while (meeting->n_arrived.load() < nth && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    meeting->n_met += meeting->n_arrived.load() >= nth;
}

void sleep_on_first_task(ggml_tensor *, const ggml_tensor *, int ith, int, void *) {
    if (ith == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
}

// The other threads fall asleep during a long task; the next node needs every one of them: the
// woken threads must pass the wake on (a publisher wakes only the first few).
TEST(ThreadPool, ThreadsAsleepInAGraphAllWakeForTheNextNode) {
    constexpr int n_threads = 6;
    Context       c;
    Rendezvous    meeting;
    ggml_tensor * out = custom1(c, c.tensor(GGML_TYPE_F32, {4}), sleep_on_first_task, nullptr);
    out = custom1(c, out, meet_every_thread, &meeting);
    ASSERT_EQ(compute(out, n_threads), GGML_STATUS_SUCCESS);
    EXPECT_EQ(meeting.n_met.load(), n_threads);
}

// The same between two calls: workers that fell asleep waiting for a job all join the next one.
TEST(ThreadPool, WorkersAsleepBetweenCallsAllJoinTheNext) {
    constexpr int n_threads = 6;
    for (int run = 0; run < 3; ++run) {
        Context       c;
        Rendezvous    meeting;
        ggml_tensor * out = custom1(c, c.tensor(GGML_TYPE_F32, {4}), meet_every_thread, &meeting);
        std::this_thread::sleep_for(std::chrono::milliseconds(30)); // longer than any spin
        ASSERT_EQ(compute(out, n_threads), GGML_STATUS_SUCCESS);
        EXPECT_EQ(meeting.n_met.load(), n_threads) << "run " << run;
    }
}

// A kernel that computes a graph of its own, on whatever thread runs its task.
struct Nested {
    std::atomic<int> n_ok{0};
};

void compute_inner_graph(ggml_tensor *, const ggml_tensor *, int, int, void * userdata) {
    CountingChain inner(5, 3);
    if (compute(inner.out, 3) == GGML_STATUS_SUCCESS) {
        inner.expect_each_task_ran(1);
        static_cast<Nested *>(userdata)->n_ok++;
    }
}

TEST(ThreadPool, GraphComputedInsideAKernel) {
    Context c;
    Nested  nested;
    ggml_tensor * out = custom1(c, c.tensor(GGML_TYPE_F32, {4}), compute_inner_graph, &nested);
    ASSERT_EQ(compute(out, 4), GGML_STATUS_SUCCESS);
    EXPECT_EQ(nested.n_ok.load(), 4);
}

// A product that converts its activation (F32 to Q8_0, 4096 values): four tasks of rows.
struct ConvertingProduct {
    Context       c;
    ggml_tensor * out = nullptr;

    ConvertingProduct() {
        ggml_tensor * w = c.tensor(GGML_TYPE_Q8_0, {4096, 64});
        std::mt19937  rng(5);
        auto *        blocks = static_cast<uint8_t *>(w->data);
        for (size_t b = 0; b < ggml_nbytes(w) / 34; ++b) {
            const ggml_fp16_t d = ggml_fp32_to_fp16(0.01f * (float) (b % 7 + 1));
            std::memcpy(blocks + 34 * b, &d, sizeof(d));
            for (int j = 0; j < 32; ++j) blocks[34 * b + 2 + j] = (uint8_t) rng();
        }
        std::vector<float> x(4096);
        for (float & v : x) v = (float) ((int) (rng() % 2001) - 1000) / 500.0f;
        out = ggml_mul_mat(c, w, c.f32({4096}, x));
    }
};

struct NestedProduct {
    ConvertingProduct product;
    std::vector<float> results;
};

void compute_inner_product(ggml_tensor *, const ggml_tensor *, int, int, void * userdata) {
    auto * nested = static_cast<NestedProduct *>(userdata);
    for (int run = 0; run < 3; ++run) {
        if (compute(nested->product.out, 4) == GGML_STATUS_SUCCESS) {
            nested->results = values(nested->product.out);
        }
    }
}

// A pool makes its activation buffers once, at its first product; a graph computed inside a
// kernel (on a pool made for that call) makes none, and its products convert into the plan's
// buffer to the same results.
TEST(ThreadPool, ActivationBuffersMadeOncePerLastingPool) {
    std::thread caller([] {
        ConvertingProduct product;
        const uint64_t    before = qlfn::cpu::thread_pool::activation_allocations();
        ASSERT_EQ(compute(product.out, 4), GGML_STATUS_SUCCESS);
        EXPECT_EQ(qlfn::cpu::thread_pool::activation_allocations(), before + 1);
        const std::vector<float> want = values(product.out);
        for (int run = 0; run < 5; ++run) {
            ASSERT_EQ(compute(product.out, 4), GGML_STATUS_SUCCESS);
        }
        EXPECT_EQ(qlfn::cpu::thread_pool::activation_allocations(), before + 1);

        // The first node, of one task, runs on this thread, whose pool is running (the second
        // gives the graph its four threads).
        Context       c;
        NestedProduct nested;
        TaskCounts    counts(4);
        ggml_tensor * inner = custom1(c, c.tensor(GGML_TYPE_F32, {4}), compute_inner_product, &nested);
        inner->op_params[2] = 1;
        ggml_tensor * outer = custom1(c, inner, count_task, &counts);
        for (int run = 0; run < 3; ++run) {
            ASSERT_EQ(compute(outer, 4), GGML_STATUS_SUCCESS);
        }
        EXPECT_EQ(qlfn::cpu::thread_pool::activation_allocations(), before + 1);
        ASSERT_EQ(nested.results.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            ASSERT_EQ(std::memcmp(&nested.results[i], &want[i], sizeof(float)), 0) << "row " << i;
        }
    });
    caller.join();
}

} // namespace
