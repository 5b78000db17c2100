// Where the generator's 64 KiB text field lies in an input of the older LLaMA engines' session fuzz
// harnesses: after the header (magic, version, header values, token count, tokens) and the text's
// length when the input starts as a session file, else after the length that begins a state image.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

inline size_t session_rng_field_begin(const uint8_t * data, size_t size, uint32_t session_magic, size_t hparams_bytes,
                                      size_t max_tokens) {
    uint32_t magic = 0;
    if (size >= 4) {
        memcpy(&magic, data, 4);
    }
    if (magic != session_magic) {
        return 8;
    }
    const size_t count_at = 8 + hparams_bytes;
    uint32_t n_tokens = 0;
    if (size >= count_at + 4) {
        memcpy(&n_tokens, data + count_at, 4);
    }
    return count_at + 4 + sizeof(int32_t) * std::min<size_t>(n_tokens, max_tokens) + 8;
}
