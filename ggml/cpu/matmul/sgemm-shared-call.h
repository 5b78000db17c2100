// The tasks of one tiled product that run at the same time meet in one record: they pack B once
// between them, group by group, and take over each other's unstarted units of A rows, so a task
// whose thread is held up (preempted, or started late) delays only the pass it is in. A record
// lives while one of its tasks is inside it; a task that comes after the others have left (a
// caller that runs its tasks one after another) opens a record of its own and does its own units
// and all the packing, as it would alone. Which thread computes a result never changes which
// multiply-adds make it. Threads never wait here for a task that has not started: a task waits
// only for a B group another task is packing at that moment.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace qlfn::sgemm {

// What makes two tasks parts of one product: every operand and the thread count.
struct call_key {
    const void * A;
    const void * B;
    const float * C;
    int64_t m, n, k, lda, ldb, ldc;
    int32_t nth;
    int32_t atype;
};

// Units [lo, hi) of A rows, computed by one task in one go.
struct unit_run {
    int64_t lo;
    int64_t hi;
};

class shared_call {
public:
    // The record of `key` with task ith inside it, owning units [lo, hi) of the call's split;
    // b_floats: the packed B the record holds, in `groups` groups. Null when no record can be had
    // (all are in use, or ith is inside already: a second identical call at the same time): the
    // task then runs alone.
    static shared_call * join(const call_key & key, int ith, int64_t lo, int64_t hi, int64_t groups, int64_t b_floats);
    // Task ith is done with the record; the last one out closes it and keeps its buffer for the next.
    static void leave(shared_call * call);

    float * packed_b() const { return b_; }

    // A B group no task has claimed yet (then the caller packs it and publishes it), or -1.
    int64_t claim_group();
    void publish_group(int64_t x);
    bool is_ready(int64_t x) const { return ready_[x].load(std::memory_order_acquire) != 0; }

    // Up to max units for task ith: the next of its own from the front, or else half of what the
    // task with the most left has (at least one, at most max) from the back of its share. Empty
    // (lo == hi) when no task inside has any left.
    unit_run take(int ith, int64_t max);
    // What task ith has left of its own at the moment (others may take from it meanwhile).
    unit_run peek(int ith) const;

    shared_call(const call_key & key, int64_t groups);
    ~shared_call();
    shared_call(const shared_call &) = delete;
    shared_call & operator=(const shared_call &) = delete;

private:
    friend struct call_registry;

    // lo in the low 32 bits, hi in the high: one word, so a take from either end is one exchange.
    struct alignas(64) share {
        std::atomic<uint64_t> range{0};
    };

    call_key key_;
    int64_t groups_;
    std::atomic<int64_t> next_group_{0};
    std::unique_ptr<std::atomic<uint8_t>[]> ready_;
    std::unique_ptr<share[]> shares_;
    std::unique_ptr<bool[]> arrived_; // under the registry's lock
    int inside_ = 0;                  // under the registry's lock
    float * b_ = nullptr;
};

} // namespace qlfn::sgemm
