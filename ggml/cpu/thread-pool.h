// Worker threads kept between graph computations. Every thread that computes a graph owns one
// pool, grown to the largest thread count it asked for; the workers are joined when that thread
// ends (for the main thread: at exit). A CPU backend owns one too, joined when it is freed. A
// waiting thread spins for a few microseconds, then yields its core for up to about a millisecond,
// then sleeps on a futex, so threads that outnumber the free cores give their core away instead of
// holding it. Sleepers are woken a few at a time, each
// woken thread waking the next few: one thread waking all of them would pay every wake in turn.
#pragma once

#include "ggml-cpu.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace qlfn::cpu {

// Wakes each woken thread passes on (and the first waker makes): sleepers are up in a number of
// rounds that grows with the logarithm of their count, and no thread makes more than a few calls.
constexpr int k_wakes_per_waker = 2;

// A futex word with its count of sleepers, so that a waker skips the system call when nobody
// sleeps. Its own cache line: waiters read it in a loop.
struct alignas(64) wait_word {
    std::atomic<uint32_t> value{0};
    std::atomic<int>      n_sleeping{0};

    // Returns once value differs from `seen`: spins (pause, then yield) for a bounded time, then
    // sleeps until a wake. True when it slept (the caller may owe other sleepers a wake).
    bool await_change(uint32_t seen);
    // Stores `v` and wakes up to n_wake sleepers.
    void publish(uint32_t v, int n_wake);
    // Wakes up to n_wake sleepers after a store of value made elsewhere (they check the value).
    void wake(int n_wake);
};

class thread_pool {
  public:
    using body_fn = void (*)(void * arg, int ith);

    thread_pool() = default;
    ~thread_pool();
    thread_pool(const thread_pool &) = delete;
    thread_pool & operator=(const thread_pool &) = delete;

    // Runs body(arg, 0) on the calling thread; once that body calls invite_workers, the workers
    // are offered body(arg, j), j = 1 .. n_threads - 1. A worker joins when it gets a core: late,
    // or not at all before the caller's body returns, so the body must be able to finish the job
    // without any particular worker. Returns once the caller's body has returned and every
    // worker that joined has left.
    void run(int n_threads, body_fn body, void * arg);
    // From the caller's body, when the job has work to share (a job that has none starts no
    // thread and wakes none). Later calls in the same job do nothing.
    void invite_workers();

    bool is_running() const { return is_running_; }

    // Two buffers of k_activation_bytes each, made at the first call and kept with the pool: the
    // executor converts the activations of consecutive products into them in turn, so the next
    // conversion writes lines that no thread is reading. Asked for only from pools that outlive
    // one graph computation.
    static constexpr size_t k_activation_bytes = (size_t) 64 << 10;
    char * activation_buffers();
    // A buffer of k_result_bytes made with the activation buffers: results of products computed
    // ahead of their turn wait there (see compute.cpp).
    static constexpr size_t k_result_bytes = (size_t) 32 << 10;
    char * result_buffer() { return activation_buffers() + 2 * k_activation_bytes; }
    // How many pairs of activation buffers the process has made.
    static uint64_t activation_allocations();
    // Ends and joins the workers (none while a job runs); a later job starts new ones.
    void stop_workers();

    // The pool of the calling thread, created at its first use.
    static thread_pool & of_caller();

  private:
    struct worker {
        thread_pool * pool;
        int           ith;
        uint32_t      first_seen; // invitation value when the thread was started
        bool          is_pinned = false;
        pthread_t     thread{};
        wait_word     invite; // the job sequence this worker was last invited to
    };

    static void * worker_main(void * data);
    void          grow(int n_workers);
    // Wakes up to n_wake of the invited workers that sleep, taken in turn from next_wake_.
    void          wake_invited(int n_wake);
    void          forget_workers_after_fork();

    std::vector<std::unique_ptr<worker>> workers_; // workers_[j] runs ith j + 1
    alignas(64) std::atomic<uint32_t> job_seq_{0}; // odd while a job runs
    wait_word n_in_job_;                           // workers inside the current or a past job
    std::atomic<int> next_wake_{0};                // next worker an invited thread looks at to wake
    std::atomic<bool> is_stopping_{false};
    body_fn  body_ = nullptr;
    void *   arg_  = nullptr;
    int      n_threads_ = 1;
    int      n_invited_ = 0; // workers offered the current job: fewer when no more could be made
    bool     is_running_ = false;
    bool     has_invited_ = false;
    unsigned fork_generation_ = 0;
    char *   activations_ = nullptr;
};

// ggml_graph_compute on the workers of `pool` (null: the calling thread's own pool). A CPU backend
// computes on a pool of its own, so its workers end when it is freed, on whichever thread.
enum ggml_status compute_graph_on(thread_pool * pool, struct ggml_cgraph * cgraph, struct ggml_cplan * cplan);

} // namespace qlfn::cpu
