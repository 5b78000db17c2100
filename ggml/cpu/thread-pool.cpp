// The worker pool: invitation per worker (one futex word each, so a job wakes exactly the workers
// it asks for), a count of the workers inside a job that the caller waits to drop to zero, and the
// bounded spin-then-sleep wait every thread of the CPU executor uses.
#include "thread-pool.h"

#include "ggml-impl.h"
#include "numa.h"

#include <immintrin.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <x86intrin.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <new>

namespace qlfn::cpu {

namespace {

// Spin budget in time-stamp counter ticks (a few tenths of a nanosecond each at the usual 1-4 GHz):
// a short run of pauses catches the next step of a busy graph without a system call, a longer run
// of yields lets other threads on the same core go first, then the thread sleeps. The yields last
// several times what a wake costs: on a virtual machine one wake of a sleeping thread took the
// waker 15-30 us and the woken one 100-300 us to run, so a thread that slept through the tail of
// one product started the next one late, and its waker later still.
constexpr uint64_t k_pause_ticks = 20000;
constexpr uint64_t k_yield_ticks = 2500000;

long futex(std::atomic<uint32_t> * word, int op, uint32_t value) {
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "a futex word is a plain 32-bit integer");
    return syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), op, value, nullptr, nullptr, 0);
}

std::atomic<uint64_t> g_activation_allocations{0};

// Bumped in a forked child: the pools it inherited have no threads there.
std::atomic<unsigned> g_fork_generation{0};

void count_fork() {
    g_fork_generation.fetch_add(1);
}

void watch_forks() {
    static std::once_flag once;
    std::call_once(once, [] { pthread_atfork(nullptr, nullptr, count_fork); });
}

} // namespace

bool wait_word::await_change(uint32_t seen) {
    if (value.load(std::memory_order_acquire) != seen) {
        return false;
    }
    const uint64_t start = __rdtsc();
    for (;;) {
        for (int i = 0; i < 16; ++i) {
            _mm_pause();
            if (value.load(std::memory_order_acquire) != seen) {
                return false;
            }
        }
        const uint64_t spent = __rdtsc() - start;
        if (spent > k_pause_ticks + k_yield_ticks) {
            break;
        }
        if (spent > k_pause_ticks) {
            sched_yield();
        }
    }
    // The sleeper count is raised before the futex compares the value, and the waker stores the
    // value before it reads the count (both sequentially consistent), so no wake is lost.
    n_sleeping.fetch_add(1);
    while (value.load() == seen) {
        futex(&value, FUTEX_WAIT_PRIVATE, seen);
    }
    n_sleeping.fetch_sub(1, std::memory_order_relaxed);
    return true;
}

void wait_word::publish(uint32_t v, int n_wake) {
    value.store(v);
    wake(n_wake);
}

void wait_word::wake(int n_wake) {
    if (n_wake > 0 && n_sleeping.load() > 0) {
        futex(&value, FUTEX_WAKE_PRIVATE, (uint32_t) n_wake);
    }
}

thread_pool & thread_pool::of_caller() {
    thread_local thread_pool pool;
    return pool;
}

void * thread_pool::worker_main(void * data) {
    worker *      w    = static_cast<worker *>(data);
    thread_pool * pool = w->pool;
    uint32_t      seen = w->first_seen;
    for (;;) {
        w->invite.await_change(seen);
        seen = w->invite.value.load(std::memory_order_acquire);
        if (pool->is_stopping_.load()) {
            return nullptr;
        }
        // Announce first, then check the job is still the one invited to: a caller that has
        // already ended it either sees this worker in the count or this worker sees the end.
        pool->n_in_job_.value.fetch_add(1);
        if (pool->job_seq_.load() == seen) {
            pool->wake_invited(k_wakes_per_waker);
            if (!w->is_pinned && ggml_is_numa()) {
                ggml_numa_pin_thread(w->ith);
                w->is_pinned = true;
            }
            pool->body_(pool->arg_, w->ith);
        }
        if (pool->n_in_job_.value.fetch_sub(1) == 1 && pool->n_in_job_.n_sleeping.load() > 0) {
            futex(&pool->n_in_job_.value, FUTEX_WAKE_PRIVATE, 1);
        }
    }
}

void thread_pool::grow(int n_workers) {
    watch_forks();
    // Room first: a push_back that failed after pthread_create would free a running worker's record.
    workers_.reserve(n_workers);
    while ((int) workers_.size() < n_workers) {
        auto w        = std::make_unique<worker>();
        w->pool       = this;
        w->ith        = (int) workers_.size() + 1;
        w->first_seen = w->invite.value.load();
        const int rc  = pthread_create(&w->thread, nullptr, worker_main, w.get());
        GGML_ASSERT(rc == 0);
        workers_.push_back(std::move(w));
    }
}

void thread_pool::forget_workers_after_fork() {
    const unsigned generation = g_fork_generation.load();
    if (generation == fork_generation_) {
        return;
    }
    // The threads stayed in the parent; their records are left behind, never joined.
    for (auto & w : workers_) {
        w.release();
    }
    workers_.clear();
    n_in_job_.value.store(0);
    n_in_job_.n_sleeping.store(0);
    fork_generation_ = generation;
}

void thread_pool::run(int n_threads, body_fn body, void * arg) {
    GGML_ASSERT(!is_running_);
    if (n_threads <= 1) {
        body(arg, 0);
        return;
    }
    is_running_  = true;
    has_invited_ = false;
    forget_workers_after_fork();
    body_      = body;
    arg_       = arg;
    n_threads_ = n_threads;
    const uint32_t seq = job_seq_.load(std::memory_order_relaxed) + 1; // odd: running
    job_seq_.store(seq);
    body(arg, 0);
    job_seq_.store(seq + 1);
    for (uint32_t n; (n = n_in_job_.value.load()) != 0;) {
        n_in_job_.await_change(n);
    }
    is_running_ = false;
}

// A worker still spinning sees its invitation at once; the sleeping ones are woken by the caller
// and by the workers that joined, a few each (see k_wakes_per_waker), so one that gets no core
// holds up none of the others' wakes. Only workers inside the job wake others: the counter and
// the worker list stay as they are until every one of them has left.
void thread_pool::invite_workers() {
    if (!is_running_ || has_invited_) {
        return;
    }
    has_invited_ = true;
    try {
        grow(n_threads_ - 1);
    } catch (const std::bad_alloc &) {
        // No room for another worker: those there are take the job with the caller, which can
        // finish it alone; the exception would otherwise leave the pool running and unwind the
        // caller's job records under it.
    }
    n_invited_ = std::min((int) workers_.size(), n_threads_ - 1);
    const uint32_t seq = job_seq_.load(std::memory_order_relaxed);
    next_wake_.store(0);
    for (int j = 0; j < n_invited_; ++j) {
        workers_[j]->invite.value.store(seq);
    }
    wake_invited(k_wakes_per_waker);
}

void thread_pool::wake_invited(int n_wake) {
    const int n_workers = n_invited_;
    while (n_wake > 0) {
        const int j = next_wake_.fetch_add(1);
        if (j >= n_workers) {
            return;
        }
        // The invitation was stored before this read of the sleeper count (see await_change).
        if (workers_[j]->invite.n_sleeping.load() > 0) {
            futex(&workers_[j]->invite.value, FUTEX_WAKE_PRIVATE, 1);
            --n_wake;
        }
    }
}

void thread_pool::stop_workers() {
    if (is_running_) {
        return;
    }
    forget_workers_after_fork();
    is_stopping_.store(true);
    for (auto & w : workers_) {
        w->invite.publish(w->invite.value.load() + 2, INT_MAX);
    }
    for (auto & w : workers_) {
        pthread_join(w->thread, nullptr);
    }
    workers_.clear();
    is_stopping_.store(false);
}

char * thread_pool::activation_buffers() {
    if (activations_ == nullptr) {
        activations_ = static_cast<char *>(aligned_alloc(64, 2 * k_activation_bytes + k_result_bytes));
        GGML_ASSERT(activations_ != nullptr);
        g_activation_allocations.fetch_add(1, std::memory_order_relaxed);
    }
    return activations_;
}

uint64_t thread_pool::activation_allocations() {
    return g_activation_allocations.load(std::memory_order_relaxed);
}

thread_pool::~thread_pool() {
    free(activations_);
    if (g_fork_generation.load() != fork_generation_) {
        for (auto & w : workers_) {
            w.release();
        }
        return;
    }
    stop_workers();
}

} // namespace qlfn::cpu
