// The lookups the tokenisers make for every candidate piece, searched with views of the text so
// that no string is built per lookup: token text to id, and merge pair to rank. They mirror the
// record's token_to_id and bpe_ranks (which stay the reference) and hold only hashes and indices,
// so a copied vocabulary keeps working.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Open addressing over (hash, value) slots; the caller says whether a slot's value has the key.
class llama_view_table {
public:
    void reserve(size_t n_entries) {
        size_t n_slots = 16;
        while (n_slots < 2 * n_entries) {
            n_slots *= 2;
        }
        slots.assign(n_slots, slot{ 0, -1 });
        mask = n_slots - 1;
    }

    // Keys must be distinct; reserve first.
    void insert(uint64_t hash, int32_t value) {
        for (size_t i = hash & mask;; i = (i + 1) & mask) {
            if (slots[i].value < 0) {
                slots[i] = { hash, value };
                return;
            }
        }
    }

    // The value whose key is_key accepts, or -1.
    template <class IsKey>
    int32_t find(uint64_t hash, IsKey && is_key) const {
        if (slots.empty()) {
            return -1;
        }
        for (size_t i = hash & mask;; i = (i + 1) & mask) {
            const slot & s = slots[i];
            if (s.value < 0) {
                return -1;
            }
            if (s.hash == hash && is_key(s.value)) {
                return s.value;
            }
        }
    }

private:
    struct slot {
        uint64_t hash;
        int32_t  value;
    };
    std::vector<slot> slots;
    size_t mask = 0;
};

// FNV-1a: the keys are short (a few bytes), where it beats the library's string hash.
inline uint64_t llama_text_hash(std::string_view text, uint64_t h = 0xCBF29CE484222325ull) {
    for (const char c : text) {
        h = (h ^ (uint8_t) c) * 0x100000001B3ull;
    }
    return h;
}

// Texts hold no NUL byte (they come from C strings), so one between the two keeps pairs apart.
inline uint64_t llama_pair_hash(std::string_view left, std::string_view right) {
    return llama_text_hash(right, llama_text_hash(left) * 0x100000001B3ull);
}

// A polynomial hash modulo the prime 2^61 - 1. Unlike the hash above, the hashes of a text's
// prefixes give the hash of any of its substrings in constant time, for searches that try many
// lengths at each position of a long text.
struct llama_rolling_hash {
    static constexpr uint64_t mod  = (1ull << 61) - 1;
    static constexpr uint64_t base = 0x1F3D5B79A2C4E687ull % mod;

    static uint64_t mul(uint64_t a, uint64_t b) {
        const unsigned __int128 p = (unsigned __int128) a * b;
        const uint64_t r = (uint64_t) (p & mod) + (uint64_t) (p >> 61);
        return r >= mod ? r - mod : r;
    }
    // The hash of a text extended by one byte (the empty text's hash is 0).
    static uint64_t extend(uint64_t h, uint8_t c) {
        const uint64_t r = mul(h, base) + c + 1u;
        return r >= mod ? r - mod : r;
    }
    static uint64_t of(std::string_view text) {
        uint64_t h = 0;
        for (const char c : text) {
            h = extend(h, (uint8_t) c);
        }
        return h;
    }
};

// The hashes of every prefix of one text, for the rolling hash of any substring.
class llama_prefix_hashes {
public:
    explicit llama_prefix_hashes(std::string_view text) : prefix(text.size() + 1, 0), power(text.size() + 1, 1) {
        for (size_t i = 0; i < text.size(); ++i) {
            prefix[i + 1] = llama_rolling_hash::extend(prefix[i], (uint8_t) text[i]);
            power[i + 1]  = llama_rolling_hash::mul(power[i], llama_rolling_hash::base);
        }
    }

    // The rolling hash of the bytes from begin up to (not including) end.
    uint64_t of(size_t begin, size_t end) const {
        const uint64_t drop = llama_rolling_hash::mul(prefix[begin], power[end - begin]);
        return prefix[end] >= drop ? prefix[end] - drop : prefix[end] + llama_rolling_hash::mod - drop;
    }

private:
    std::vector<uint64_t> prefix;
    std::vector<uint64_t> power;
};
