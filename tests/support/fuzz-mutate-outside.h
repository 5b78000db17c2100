// For fuzz targets whose inputs hold one long field their reader barely looks at (a state image's
// 64 KiB generator text, mostly zero padding): mutations spread over the whole input land nearly all
// in it, where they change nothing or only break its parse, so the fields after it are hardly ever
// reached. The target's LLVMFuzzerCustomMutator calls this with the field's bounds in the input: it
// mostly mutates the bytes before the field or the bytes after it, leaving the field as it is, and
// now and then the whole input.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" size_t LLVMFuzzerMutate(uint8_t * data, size_t size, size_t max_size);

inline size_t fuzz_mutate_outside(uint8_t * data, size_t size, size_t max_size, unsigned seed, size_t field_begin,
                                  size_t field_end) {
    field_end = std::min(field_end, size);
    field_begin = std::min(field_begin, field_end);
    const unsigned choice = seed % 8;
    if (choice < 4 && field_end < size) {
        // the bytes after the field
        return field_end + LLVMFuzzerMutate(data + field_end, size - field_end, max_size - field_end);
    }
    if (choice < 7 && field_begin > 0) {
        // the bytes before it, which may grow or shrink within what the input may hold
        const size_t rest = size - field_begin;
        std::vector<uint8_t> head(data, data + field_begin);
        head.resize(max_size - rest);
        const size_t n = LLVMFuzzerMutate(head.data(), field_begin, head.size());
        memmove(data + n, data + field_begin, rest);
        memcpy(data, head.data(), n);
        return n + rest;
    }
    return LLVMFuzzerMutate(data, size, max_size);
}
