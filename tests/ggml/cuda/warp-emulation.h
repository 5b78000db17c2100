// Test support: the device's warp and block reductions replayed on the host in the same order, so
// that a kernel's arithmetic can be checked without a GPU. A block's threads are given as one
// value per thread; lanes combine by butterfly (distances 16, 8, 4, 2, 1) and, for blocks of more
// than one warp, the warp totals pass through 32 slots and the butterfly runs again.
#pragma once

#include <cuda_runtime.h>

#include <array>
#include <cmath>
#include <vector>

namespace warp_emulation {

struct sum_op {
    float operator()(float a, float b) const { return a + b; }
    float2 operator()(float2 a, float2 b) const { return make_float2(a.x + b.x, a.y + b.y); }
};
struct max_op {
    float operator()(float a, float b) const { return std::fmax(a, b); }
};

// Every lane ends with the combination of all 32.
template <typename T, typename Op>
void butterfly(std::array<T, 32> & lanes, Op op) {
    for (int m = 16; m > 0; m >>= 1) {
        std::array<T, 32> next;
        for (int l = 0; l < 32; l++) {
            next[l] = op(lanes[l], lanes[l ^ m]);
        }
        lanes = next;
    }
}

// The block's total as thread 0 sees it; `empty` fills the slots of absent warps.
template <typename T, typename Op>
T block_reduce(const std::vector<T> & per_thread, Op op, T empty) {
    const size_t n_warps = per_thread.size() / 32;
    std::array<T, 32> slots;
    slots.fill(empty);
    for (size_t w = 0; w < n_warps; w++) {
        std::array<T, 32> lanes;
        for (int l = 0; l < 32; l++) {
            lanes[l] = per_thread[w * 32 + l];
        }
        butterfly(lanes, op);
        if (n_warps == 1) {
            return lanes[0];
        }
        slots[w] = lanes[0];
    }
    butterfly(slots, op);
    return slots[0];
}

} // namespace warp_emulation
