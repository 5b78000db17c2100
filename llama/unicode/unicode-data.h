// The constant Unicode tables compiled into the library, as plain arrays (constant-initialised, so
// they are usable before any static constructor runs). unicode-data.cpp is generated from the
// Unicode Character Database by tools/unicode/gen_unicode_data.py; unicode.cpp builds the lookup
// containers from them.
#pragma once

#include "unicode/unicode.h"

#include <cstdint>

struct unicode_range_flags {
    uint32_t start;    // flags hold from here up to the next row's start minus one
    uint16_t flags;    // category bits only
};

struct unicode_cpt_pair {
    uint32_t from;
    uint32_t to;
};

extern const unicode_range_flags unicode_ranges_flags_data[2252];
extern const uint32_t unicode_set_whitespace_data[25];
extern const unicode_cpt_pair unicode_map_lowercase_data[1393];
extern const unicode_cpt_pair unicode_map_uppercase_data[1485];
extern const range_nfd unicode_ranges_nfd_data[1828];
