// The records of the tiled products running at the moment (see sgemm-shared-call.h): a small
// table under one lock, taken twice per task (in and out), and the packed-B buffer of the last
// closed record, kept for the next product (one: idle memory stays within one B copy).
#include "sgemm-shared-call.h"

#include <sys/mman.h>

#include <cstring>
#include <mutex>
#include <new>
#include <utility>

namespace qlfn::sgemm {
namespace {

bool same_key(const call_key & x, const call_key & y) {
    return x.A == y.A && x.B == y.B && x.C == y.C && x.m == y.m && x.n == y.n && x.k == y.k && x.lda == y.lda &&
           x.ldb == y.ldb && x.ldc == y.ldc && x.nth == y.nth && x.atype == y.atype;
}

uint64_t pack_range(int64_t lo, int64_t hi) {
    return (uint64_t) (uint32_t) lo | (uint64_t) hi << 32;
}
int64_t range_lo(uint64_t r) {
    return (int64_t) (uint32_t) r;
}
int64_t range_hi(uint64_t r) {
    return (int64_t) (r >> 32);
}

// A mapping of at least `bytes`, on 2 MiB pages where the system gives them: a packed B spans
// megabytes, more than the 4 KiB pages of the translation buffers reach.
struct mapping {
    void * base = nullptr;
    size_t mapped = 0;
    float * data = nullptr;
    size_t bytes = 0; // usable from data
};

constexpr size_t kLargePage = (size_t) 2 << 20;

mapping map_bytes(size_t bytes) {
    const size_t need = (bytes + kLargePage - 1) / kLargePage * kLargePage + kLargePage; // + a page to align
    void * p = mmap(nullptr, need, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        throw std::bad_alloc();
    }
    mapping map;
    map.base = p;
    map.mapped = need;
    map.data =
        reinterpret_cast<float *>((reinterpret_cast<uintptr_t>(p) + kLargePage - 1) & ~(uintptr_t) (kLargePage - 1));
    map.bytes = need - kLargePage;
#ifdef MADV_HUGEPAGE
    madvise(map.data, map.bytes, MADV_HUGEPAGE); // advice only: without it the pages are small
#endif
    return map;
}

} // namespace

struct call_registry {
    static constexpr int kSlots = 16;
    static constexpr int kIdleMaps = 1;
    std::mutex lock;
    shared_call * live[kSlots] = {};
    mapping idle[kIdleMaps];
    mapping maps[kSlots]; // the buffer of live[s]

    static call_registry & get() {
        static call_registry * r = new call_registry; // never destroyed: tasks may run at exit
        return *r;
    }

    // A buffer of at least `bytes` for slot s: an idle one that is large enough, else a new one.
    void give_buffer(int s, size_t bytes) {
        for (mapping & m : idle) {
            if (m.base != nullptr && m.bytes >= bytes) {
                maps[s] = m;
                m = mapping{};
                return;
            }
        }
        maps[s] = map_bytes(bytes);
    }

    // Keeps slot s's buffer for the next record: in a free idle place, else in place of a
    // smaller idle one; whatever is left over is unmapped.
    void take_back_buffer(int s) {
        mapping * place = &idle[0];
        for (mapping & m : idle) {
            if (m.base == nullptr) {
                place = &m;
                break;
            }
            if (m.bytes < place->bytes) {
                place = &m;
            }
        }
        if (place->base == nullptr || place->bytes < maps[s].bytes) {
            std::swap(*place, maps[s]);
        }
        if (maps[s].base != nullptr) {
            munmap(maps[s].base, maps[s].mapped);
        }
        maps[s] = mapping{};
    }
};

shared_call::shared_call(const call_key & key, int64_t groups)
    : key_(key), groups_(groups), ready_(new std::atomic<uint8_t>[groups > 0 ? groups : 1]),
      shares_(new share[key.nth]), arrived_(new bool[key.nth]) {
    for (int64_t x = 0; x < groups; ++x) {
        ready_[x].store(0, std::memory_order_relaxed);
    }
    std::memset(arrived_.get(), 0, (size_t) key.nth);
}

shared_call::~shared_call() = default;

shared_call * shared_call::join(const call_key & key, int ith, int64_t lo, int64_t hi, int64_t groups,
                                int64_t b_floats) {
    call_registry & r = call_registry::get();
    std::lock_guard<std::mutex> hold(r.lock);
    int free_slot = -1;
    for (int s = 0; s < call_registry::kSlots; ++s) {
        shared_call * c = r.live[s];
        if (c == nullptr) {
            free_slot = free_slot < 0 ? s : free_slot;
            continue;
        }
        if (same_key(c->key_, key)) {
            if (c->arrived_[ith]) {
                return nullptr;
            }
            c->arrived_[ith] = true;
            ++c->inside_;
            c->shares_[ith].range.store(pack_range(lo, hi), std::memory_order_release);
            return c;
        }
    }
    if (free_slot < 0) {
        return nullptr;
    }
    // Memory for a record is not to be had: the task runs alone, as with every slot in use. The
    // exception would otherwise leave a pool worker and end the process.
    std::unique_ptr<shared_call> c;
    try {
        c.reset(new shared_call(key, groups));
        r.give_buffer(free_slot, (size_t) b_floats * sizeof(float));
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    c->b_ = r.maps[free_slot].data;
    c->arrived_[ith] = true;
    c->inside_ = 1;
    c->shares_[ith].range.store(pack_range(lo, hi), std::memory_order_relaxed);
    r.live[free_slot] = c.get();
    return c.release();
}

void shared_call::leave(shared_call * call) {
    call_registry & r = call_registry::get();
    {
        std::lock_guard<std::mutex> hold(r.lock);
        if (--call->inside_ > 0) {
            return;
        }
        for (int s = 0; s < call_registry::kSlots; ++s) {
            if (r.live[s] == call) {
                r.live[s] = nullptr;
                r.take_back_buffer(s);
                break;
            }
        }
    }
    delete call;
}

int64_t shared_call::claim_group() {
    if (next_group_.load(std::memory_order_relaxed) >= groups_) {
        return -1;
    }
    const int64_t x = next_group_.fetch_add(1, std::memory_order_relaxed);
    return x < groups_ ? x : -1;
}

void shared_call::publish_group(int64_t x) {
    ready_[x].store(1, std::memory_order_release);
}

unit_run shared_call::peek(int ith) const {
    const uint64_t r = shares_[ith].range.load(std::memory_order_relaxed);
    return {range_lo(r), range_hi(r)};
}

unit_run shared_call::take(int ith, int64_t max) {
    // Own units from the front.
    std::atomic<uint64_t> & own = shares_[ith].range;
    uint64_t r = own.load(std::memory_order_acquire);
    while (range_lo(r) < range_hi(r)) {
        const int64_t lo = range_lo(r), hi = range_hi(r), end = lo + max < hi ? lo + max : hi;
        if (own.compare_exchange_weak(r, pack_range(end, hi), std::memory_order_acq_rel)) {
            return {lo, end};
        }
    }
    // Then from the back of whoever has the most left.
    for (;;) {
        int victim = -1;
        int64_t most = 0;
        for (int t = 0; t < key_.nth; ++t) {
            const uint64_t v = shares_[t].range.load(std::memory_order_acquire);
            if (range_hi(v) - range_lo(v) > most) {
                most = range_hi(v) - range_lo(v);
                victim = t;
            }
        }
        if (victim < 0) {
            return {0, 0};
        }
        std::atomic<uint64_t> & their = shares_[victim].range;
        uint64_t v = their.load(std::memory_order_acquire);
        while (range_lo(v) < range_hi(v)) {
            const int64_t lo = range_lo(v), hi = range_hi(v);
            int64_t n = (hi - lo + 1) / 2;
            n = n < max ? n : max;
            if (their.compare_exchange_weak(v, pack_range(lo, hi - n), std::memory_order_acq_rel)) {
                return {hi - n, hi};
            }
        }
    }
}

} // namespace qlfn::sgemm
