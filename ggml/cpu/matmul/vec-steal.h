// The end of a one-column product's phase: a task whose chunk counter has nothing left takes half
// of the groups another task has not started yet, so the tasks end within about one group of each
// other instead of one last chunk. A group is four rows a quarter of a chunk apart, computed by
// one call of the several-row product as the owner would: whoever computes it, every row gets the
// same bits. Each group is taken once, by a compare-exchange on its owner's slot.
#pragma once

#include "ggml-cpu-impl.h"

#include <atomic>
#include <cstdint>
#include <new>

namespace qlfn::matmul {

using row_dot_t = void (*)(int, float *, const void *, size_t, const void *, int);

// Where a run of groups reads its weights and writes its results (see ggml_row_slot).
struct row_groups {
    const char * w;
    float *      out;
    int64_t      q;
    size_t       row_bytes;
    row_dot_t    dot_rows;
    int          n;
};

constexpr int      k_group_field_bits = 20;
constexpr uint64_t k_group_field_mask = (uint64_t(1) << k_group_field_bits) - 1;
// Groups a slot can hold.
constexpr int64_t k_max_slot_groups = (int64_t) k_group_field_mask;

inline uint64_t slot_word(uint64_t gen, int64_t next, int64_t end) {
    return gen << (2 * k_group_field_bits) | (uint64_t) next << k_group_field_bits | (uint64_t) end;
}
inline int64_t slot_next(uint64_t v) { return (int64_t) (v >> k_group_field_bits & k_group_field_mask); }
inline int64_t slot_end(uint64_t v) { return (int64_t) (v & k_group_field_mask); }
inline uint64_t slot_gen(uint64_t v) { return v >> (2 * k_group_field_bits); }

// Puts groups [next, end) of g (end at most k_max_slot_groups) in the owner's empty slot. A new
// generation each time: a thief that read the slot's old runs cannot take from the new one.
inline void offer_groups(ggml_row_slot & slot, const row_groups & g, int64_t next, int64_t end) {
    const uint64_t gen = slot_gen(slot.groups.load(std::memory_order_relaxed)) + 1;
    slot.w.store(g.w, std::memory_order_relaxed);
    slot.out.store(g.out, std::memory_order_relaxed);
    slot.q.store(g.q, std::memory_order_relaxed);
    slot.row_bytes.store(g.row_bytes, std::memory_order_relaxed);
    slot.dot_rows.store(g.dot_rows, std::memory_order_relaxed);
    slot.n.store(g.n, std::memory_order_relaxed);
    slot.groups.store(slot_word(gen, next, end), std::memory_order_release);
}

inline row_groups groups_of(const ggml_row_slot & slot) {
    return {slot.w.load(std::memory_order_relaxed),         slot.out.load(std::memory_order_relaxed),
            slot.q.load(std::memory_order_relaxed),         slot.row_bytes.load(std::memory_order_relaxed),
            slot.dot_rows.load(std::memory_order_relaxed),  slot.n.load(std::memory_order_relaxed)};
}

// Of the groups left in a slot, the owner takes this share at a time: each take is a locked
// exchange, which waits for every load before it (one per group held the weight streams up at
// every group), while the groups it takes at once are no thief's.
constexpr int64_t k_owner_share = 4;

// The owner takes the groups of its slot a share at a time, compute(i) for each, until the slot
// is empty (its last groups may have gone to others). An empty slot stays so until its owner
// offers again.
template <class Compute> void run_groups(ggml_row_slot & slot, Compute && compute) {
    uint64_t v = slot.groups.load(std::memory_order_relaxed);
    for (;;) {
        const int64_t next = slot_next(v), end = slot_end(v);
        if (next >= end) {
            return;
        }
        const int64_t last = next + (end - next + k_owner_share - 1) / k_owner_share;
        if (slot.groups.compare_exchange_weak(v, slot_word(slot_gen(v), last, end))) {
            for (int64_t i = next; i < last; ++i) {
                compute(i);
            }
        }
    }
}

// A thief that loses the exchange for a slot with at most this many groups left leaves them to
// the owner and the thieves that won: every thread that has run out of groups aims at the fullest
// slot, and at the end of a phase they exchanged on the same few lines, holding up the owners'
// own takes from them (on 15 threads the phase's last groups ended about a microsecond later).
constexpr int64_t k_max_crowded_groups = 4;

// Takes the later half (all of a last one) of the groups left in the slot with the most of them
// and offers them in `own` (empty); false when no slot has any left, or when the exchange for one
// of a slot's last few groups failed (their owner computes whatever nobody takes).
inline bool steal_groups(ggml_row_slot * slots, int n_slots, ggml_row_slot & own) {
    for (;;) {
        int      best      = -1;
        int64_t  best_left = 0;
        uint64_t best_v    = 0;
        for (int j = 0; j < n_slots; ++j) {
            const uint64_t v    = slots[j].groups.load(std::memory_order_acquire);
            const int64_t  left = slot_end(v) - slot_next(v);
            if (left > best_left) {
                best      = j;
                best_left = left;
                best_v    = v;
            }
        }
        if (best < 0) {
            return false;
        }
        // Read before the exchange: the owner rewrites them only after its slot is empty, which
        // the exchange would then find.
        const row_groups g    = groups_of(slots[best]);
        const int64_t    next = slot_next(best_v), end = slot_end(best_v);
        const int64_t    mid  = next + best_left / 2;
        if (slots[best].groups.compare_exchange_strong(best_v, slot_word(slot_gen(best_v), next, mid))) {
            offer_groups(own, g, mid, end);
            return true;
        }
        if (best_left <= k_max_crowded_groups) {
            return false;
        }
    }
}

// Empty slots for n threads on a line each, in `space` (at least row_slot_bytes(n) bytes).
inline size_t row_slot_bytes(int n) { return sizeof(ggml_row_slot) * (size_t) (n + 1); }
inline ggml_row_slot * make_row_slots(void * space, int n) {
    const uintptr_t a = (reinterpret_cast<uintptr_t>(space) + 63) & ~uintptr_t(63);
    ggml_row_slot * slots = reinterpret_cast<ggml_row_slot *>(a);
    for (int j = 0; j < n; ++j) {
        new (&slots[j]) ggml_row_slot{};
        slots[j].groups.store(0, std::memory_order_relaxed);
    }
    return slots;
}

} // namespace qlfn::matmul
