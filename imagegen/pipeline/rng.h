// The random generators of image generation: a seed in, standard-normal single-precision noise out.
// Two interchangeable kinds: the minimal standard linear congruential generator with polar normals
// (rng type 0, "std_default") and a counter-based Philox4x32-10 with a Box-Muller transform (rng
// type 1, "cuda"). Both are bit-exact: the same seed gives the same noise on every build.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

struct ggml_tensor;

class RNG {
public:
    virtual void manual_seed(uint64_t seed) = 0;
    virtual std::vector<float> randn(uint32_t n) = 0;

protected:
    // Owners hold generators by a shared reference of the concrete type, which deletes through
    // the concrete class; deleting through this base is refused at compile time.
    ~RNG() = default;
};

// Park and Miller's generator (multiplier 16807, modulus 2^31 - 1) with Marsaglia's polar method.
class STDDefaultRNG final : public RNG {
public:
    static constexpr uint64_t multiplier = 16807;
    static constexpr uint64_t modulus    = 2147483647; // 2^31 - 1

    void               manual_seed(uint64_t seed) override;
    std::vector<float> randn(uint32_t n) override;

    uint64_t get_state() const { return state; }
    uint64_t next_raw();   // the next state, which is also the raw value
    float    next_unit();  // uniform in [0, 1)

private:
    uint64_t state = 1; // 1 .. modulus - 1 once seeded
};

// A Philox4x32 counter block (c0, c1, c2, c3).
struct philox4x32_block {
    uint32_t c[4];
};

// Normal value i of call number `offset` since seeding depends only on (seed, offset, i).
class PhiloxRNG final : public RNG {
public:
    void               manual_seed(uint64_t seed) override;
    std::vector<float> randn(uint32_t n) override;

    uint64_t get_seed() const { return seed; }
    uint32_t get_offset() const { return offset; }

    // The block after ten rounds under the key (k0, k1).
    philox4x32_block philox4x32_10(philox4x32_block counter, uint32_t k0, uint32_t k1) const;
    // The Box-Muller value of one block's first two words.
    float box_muller(uint32_t c0, uint32_t c1) const;

private:
    uint64_t                      seed   = 0;
    uint32_t                      offset = 0; // randn calls since the last seeding
    std::array<uint32_t, 2> round_multipliers{0xD2511F53u, 0xCD9E8D57u};
    std::array<uint32_t, 2> key_increments{0x9E3779B9u, 0xBB67AE85u};
    float                   unit_scale  = 0x1p-32f;        // 2^-32
    float                   angle_scale = 0x1.921fb6p-30f; // 2 pi 2^-32, bits 0x30C90FDB

public:
    float get_unit_scale() const { return unit_scale; }
    float get_angle_scale() const { return angle_scale; }
};

// Fills every element of an F32 tensor, in flat order, from one randn call.
void fill_tensor_randn(struct ggml_tensor * tensor, RNG & rng);
