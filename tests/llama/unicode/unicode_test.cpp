// The Unicode layer: table sizes and rows, flags of sample code points, case mapping, first-code-
// point NFD, UTF-8 encoding and every class of invalid input, the byte-level alphabet and the
// string helpers.
#include "unicode/unicode.h"
#include "unicode/unicode-data.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using cf = codepoint_flags;

TEST(UnicodeTables, SizesAndShape) {
    // Each row gives the first code point of a run and the run's flags; the run ends just before
    // the next row's start. The last row is an end mark at 0x110000 with flags 0. The size check
    // is an ASSERT because front() and back() on an empty vector are undefined.
    const auto & ranges = unicode_ranges_flags();
    ASSERT_EQ(ranges.size(), 2252u);
    EXPECT_EQ(ranges.front().first, 0u);
    EXPECT_EQ(ranges.back(), std::make_pair(0x110000u, uint16_t(0)));
    for (size_t i = 1; i < ranges.size(); ++i) {
        ASSERT_LT(ranges[i - 1].first, ranges[i].first) << i;
        ASSERT_NE(ranges[i - 1].second, ranges[i].second) << "runs are maximal, row " << i;
    }
    EXPECT_EQ(unicode_set_whitespace().size(), 25u);
    EXPECT_EQ(unicode_map_lowercase().size(), 1393u);
    EXPECT_EQ(unicode_map_uppercase().size(), 1485u);

    const auto & nfd = unicode_ranges_nfd();
    ASSERT_EQ(nfd.size(), 1828u);
    size_t single = 0;
    for (size_t i = 0; i < nfd.size(); ++i) {
        ASSERT_LE(nfd[i].first, nfd[i].last);
        // Row 0 has no predecessor, and i - 1 would wrap around there. Comparing one range's last
        // with the next one's first proves the ranges disjoint as well as sorted; gaps between
        // them are allowed.
        if (i) {
            ASSERT_LT(nfd[i - 1].last, nfd[i].first) << i;
        }
        // The comparison adds 1 or 0, so this counts the ranges of a single code point: 1717 of
        // 1828, which leaves 111 wider ones.
        single += nfd[i].first == nfd[i].last;
    }
    EXPECT_EQ(single, 1717u);
    EXPECT_EQ(nfd.back().first, 0x2FA1Du);
    EXPECT_EQ(nfd.back().nfd, 0x2A600u);
}

TEST(UnicodeTables, LastCategoryRows) {
    const std::vector<std::pair<uint32_t, uint16_t>> tail = {
        {0x2EBF0, cf::LETTER}, {0x2EE5E, cf::OTHER}, {0x2F800, cf::LETTER}, {0x2FA1E, cf::OTHER},
        {0x30000, cf::LETTER}, {0x3134B, cf::OTHER}, {0x31350, cf::LETTER}, {0x323B0, cf::OTHER},
        {0xE0100, cf::MARK},   {0xE01F0, cf::OTHER}, {0x110000, 0},
    };
    const auto & ranges = unicode_ranges_flags();
    // Takes as many rows from the end as the expected list holds, so the list can grow without an
    // index to adjust. A row's run stops before the next row: 0x2F800 to 0x2FA1D are letters and
    // 0x2FA1E begins OTHER.
    const std::vector<std::pair<uint32_t, uint16_t>> last(ranges.end() - tail.size(), ranges.end());
    EXPECT_EQ(last, tail);
}

// "U0041": the name a code point's row goes by.
std::string code_point_name(uint32_t cp) {
    // Sixteen bytes hold the longest result, "U" with eight hex digits and the terminator. Four
    // digits is a minimum width: 0x41 gives U0041, 0x1F600 gives U1F600.
    char text[16];
    snprintf(text, sizeof(text), "U%04X", cp);
    return text;
}

struct flags_case {
    uint32_t cp;
    uint16_t flags;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// flags_case. Without it a failure would print the struct as raw bytes.
void PrintTo(const flags_case & c, std::ostream * os) { *os << code_point_name(c.cp); }

class UnicodeFlags : public testing::TestWithParam<flags_case> {};

TEST_P(UnicodeFlags, ByCodePoint) {
    EXPECT_EQ(unicode_cpt_flags(GetParam().cp).as_uint(), GetParam().flags) << std::hex << GetParam().cp;
}

// Flags combine one category with extra bits. 0x0C04 and 0x0A04 share the letter bit 0x0004 and
// the NFD bit 0x0800, and differ in 0x0400 for upper and 0x0200 for lower case. NFD marks a code
// point that a decomposition yields, not one that has a decomposition.
INSTANTIATE_TEST_SUITE_P(Samples, UnicodeFlags, testing::Values(
    flags_case{0x41, 0x0C04},                       // A: letter, upper, NFD base
    flags_case{0x61, 0x0A04},                       // a: letter, lower, NFD base
    flags_case{0x20, 0x0108}, flags_case{0xA0, 0x0108},
    flags_case{0x0A, 0x0180}, flags_case{0x85, 0x0180},
    flags_case{0x1C, cf::OTHER},                    // not White_Space
    flags_case{0x00, 0x0880},                       // the first NFD entry maps U+0000 to itself
    flags_case{0x131, cf::LETTER},                  // dotless i: a key of the upper map only
    flags_case{0x30, cf::NUMBER}, flags_case{0x663, cf::NUMBER}, flags_case{0x2167, cf::NUMBER | cf::UPPERCASE},
    flags_case{0x21, cf::PUNCTUATION}, flags_case{0x3001, cf::PUNCTUATION},
    flags_case{0x24, cf::SYMBOL}, flags_case{0x1F600, cf::SYMBOL},
    flags_case{0x301, cf::MARK | cf::NFD}, flags_case{0x302, cf::MARK},  // U+0341 decomposes to U+0301
    flags_case{0x4E00, cf::LETTER}, flags_case{0x2EBF0, cf::LETTER},  // CJK, Unicode 15.1
    flags_case{0x3000, cf::SEPARATOR | cf::WHITESPACE}, flags_case{0x2028, cf::SEPARATOR | cf::WHITESPACE},
    flags_case{0xD800, cf::OTHER}, flags_case{0xE000, cf::OTHER}, flags_case{0x10FFFF, cf::OTHER},
    flags_case{0x2C2F, cf::LETTER},                 // Unicode 14.0: classed, but no case data
    flags_case{0x110000, cf::UNDEFINED}, flags_case{0x1FFFFF, cf::UNDEFINED}),
    test_names::param_name);

// The string overload looks at the first code point and ignores the rest, so "xyz" has no effect
// here. Empty text gives UNDEFINED, while a truncated first sequence throws. This plain TEST can
// reuse the fixture's name because the parameterised suite is registered as Samples/UnicodeFlags.
TEST(UnicodeFlags, ByString) {
    EXPECT_EQ(unicode_cpt_flags(std::string()).as_uint(), cf::UNDEFINED);
    EXPECT_EQ(unicode_cpt_flags(std::string("\xc3\xa9xyz")).as_uint(), unicode_cpt_flags(0xE9).as_uint());
    EXPECT_THROW(unicode_cpt_flags(std::string("\xc3")), std::invalid_argument);
}

TEST(UnicodeFlags, EveryCodePointHasOneCategory) {
    for (uint32_t cp = 0; cp < 0x110000; ++cp) {
        const uint16_t c = unicode_cpt_flags(cp).category();
        // c & (c - 1) clears the lowest set bit, so it is 0 for a single category: 4 & 3 is 0, but
        // 6 & 5 is 4. Zero would pass that test too and needs its own check. ASSERT stops at the
        // first bad code point instead of reporting up to 0x110000 of them.
        ASSERT_TRUE(c != 0 && (c & (c - 1)) == 0 && c != cf::UNDEFINED) << std::hex << cp;
    }
}

TEST(UnicodeCase, Maps) {
    const auto & lower = unicode_map_lowercase();
    const auto & upper = unicode_map_uppercase();
    for (uint32_t c = 'A'; c <= 'Z'; ++c) {
        EXPECT_EQ(unicode_tolower(c), c + 32);
        // at() throws for a missing key, so a lost row fails the test instead of reading as some
        // default value.
        EXPECT_EQ(upper.at(c + 32), c);
    }
    const std::vector<std::pair<uint32_t, uint32_t>> lower_rows = {
        {0xC0, 0xE0}, {0x130, 0x69}, {0x1E9E, 0xDF}, {0x3A3, 0x3C3}, {0x212A, 0x6B}, {0x1E921, 0x1E943}};
    for (const auto & [from, to] : lower_rows) {
        EXPECT_EQ(lower.at(from), to) << std::hex << from;
        EXPECT_EQ(unicode_tolower(from), to);
    }
    // The map holds one code point per key, so a mapping to several keeps the first: the full
    // upper case of U+00DF is "SS", and the row gives 0x53. The two maps are therefore not
    // inverses, since 0x1E9E lowers to 0xDF but 0xDF does not lead back.
    const std::vector<std::pair<uint32_t, uint32_t>> upper_rows = {
        {0xB5, 0x39C}, {0xDF, 0x53}, {0x149, 0x2BC}, {0x1C5, 0x1C4}, {0x3C2, 0x3A3}, {0x1E943, 0x1E921}};
    for (const auto & [from, to] : upper_rows) {
        EXPECT_EQ(upper.at(from), to) << std::hex << from;
    }
    // A code point without a lower-case row comes back unchanged.
    EXPECT_EQ(unicode_tolower('a'), uint32_t('a'));
    EXPECT_EQ(unicode_tolower(0x3C2), 0x3C2u);         // final sigma is already lower case
    EXPECT_EQ(unicode_tolower(0x2C2F), 0x2C2Fu);       // Unicode 14.0 case pair left out
    // 0x2C5F is the lower-case partner of 0x2C2F. A sum of 0 proves that neither direction of the
    // pair has a row.
    EXPECT_EQ(lower.count(0x2C2F) + upper.count(0x2C5F), 0u);
}

struct nfd_case {
    std::vector<uint32_t> in;
    std::vector<uint32_t> out;
};

void PrintTo(const nfd_case & c, std::ostream * os) {
    for (size_t i = 0; i < c.in.size(); ++i) {
        *os << (i ? " " : "") << code_point_name(c.in[i]);
    }
}

class UnicodeNfd : public testing::TestWithParam<nfd_case> {};

TEST_P(UnicodeNfd, FirstCodePointOfDecomposition) {
    EXPECT_EQ(unicode_cpts_normalize_nfd(GetParam().in), GetParam().out);
}

// Decomposition keeps the first code point and drops marks, so 0xC5 becomes a plain 0x41. Hangul
// is the exception and expands by arithmetic: 0xD7A3 - 0xAC00 = 11171 = 18 * 588 + 20 * 28 + 27,
// which gives 0x1100 + 18 = 0x1112, 0x1161 + 20 = 0x1175 and 0x11A7 + 27 = 0x11C2. A remainder of
// 0, as for 0xB098, adds no trailing consonant. 0xABFF and 0xD7A4 lie just outside the block and
// pass through.
INSTANTIATE_TEST_SUITE_P(Samples, UnicodeNfd, testing::Values(
    nfd_case{{}, {}},
    nfd_case{{0xC5, 0x301}, {0x41, 0x301}},            // the separate mark survives
    nfd_case{{0xC0, 0xC5, 0xC6, 0xC7, 0xFF}, {0x41, 0x41, 0xC6, 0x43, 0x79}},
    nfd_case{{0x1E69}, {0x73}},                        // s with dot below and above: two levels deep
    nfd_case{{0x212B}, {0x41}},                        // angstrom sign -> U+00C5 -> A
    // Hangul syllables: leading consonant, vowel and the trailing consonant when there is one
    nfd_case{{0xAC00, 0xAC01, 0xD7A3, 0xD7A4}, {0x1100, 0x1161, 0x1100, 0x1161, 0x11A8, 0x1112, 0x1175, 0x11C2, 0xD7A4}},
    nfd_case{{0xABFF, 0xB098, 'a'}, {0xABFF, 0x1102, 0x1161, 'a'}},
    nfd_case{{0x2FA1D, 0x2FA1E}, {0x2A600, 0x2FA1E}},
    nfd_case{{0, 'a', 0x10FFFF, 0x110000}, {0, 'a', 0x10FFFF, 0x110000}}),
    test_names::param_name);

// The error field decides the outcome: null means the bytes must decode. That lets the row for
// empty input succeed with an empty cpts. bytes is a std::string so that a row can contain a zero
// byte.
struct decode_case {
    const char * name;
    std::string bytes;
    std::vector<uint32_t> cpts;  // empty: must fail
    const char * error;
};

TEST_ROW_NAME(decode_case, name)

class UnicodeDecode : public testing::TestWithParam<decode_case> {};

TEST_P(UnicodeDecode, Sequence) {
    const decode_case & c = GetParam();
    if (c.error == nullptr) {
        EXPECT_EQ(unicode_cpts_from_utf8(c.bytes), c.cpts);
        return;
    }
    // Caught by hand because EXPECT_THROW would not compare the message. ADD_FAILURE is reached
    // when nothing was thrown; an exception of another type escapes and fails the test by itself.
    try {
        unicode_cpts_from_utf8(c.bytes);
        ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument & e) {
        EXPECT_STREQ(e.what(), c.error);
    }
}

const char * const INVALID = "invalid character";
const char * const BAD_LEAD = "failed to convert utf8 to codepoint";

// Payload bits are joined without a range check: F4 90 80 80 gives 4 << 18 plus 0x10 << 12, which
// is 0x110000. Some literals are split in two because a hex escape takes in all hex digits that
// follow, so "\xe4" and "a" must not touch.
INSTANTIATE_TEST_SUITE_P(Classes, UnicodeDecode, testing::Values(
    decode_case{"empty", "", {}, nullptr},
    decode_case{"ascii", "Az\x7f", {'A', 'z', 0x7F}, nullptr},
    decode_case{"two", "\xc3\xa9", {0xE9}, nullptr},
    decode_case{"three", "\xe4\xb8\x80", {0x4E00}, nullptr},
    decode_case{"four", "\xf0\x9f\x98\x80", {0x1F600}, nullptr},
    decode_case{"nul", std::string("a\0b", 3), {'a', 0, 'b'}, nullptr},
    // Decoded as they stand: overlong forms, surrogates, values past 0x10FFFF.
    decode_case{"overlong_slash", "\xc0\xaf", {0x2F}, nullptr},
    decode_case{"overlong_nul", "\xe0\x80\x80", {0}, nullptr},
    decode_case{"surrogate", "\xed\xa0\x80", {0xD800}, nullptr},
    decode_case{"above_max", "\xf4\x90\x80\x80", {0x110000}, nullptr},
    decode_case{"lead_f7", "\xf7\xbf\xbf\xbf", {0x1FFFFF}, nullptr},
    decode_case{"stray_continuation", "a\x80", {}, INVALID},
    decode_case{"truncated_two", "\xc3", {}, INVALID},
    decode_case{"truncated_three", "ab\xe4\xb8", {}, INVALID},
    decode_case{"truncated_four", "\xf0\x9f\x98", {}, INVALID},
    decode_case{"missing_continuation", "\xe4" "a\x80", {}, INVALID},
    decode_case{"bad_third", "\xf0\x9f\x98" "A", {}, INVALID},
    decode_case{"lead_f8", "\xf8\x88\x80\x80\x80", {}, BAD_LEAD},
    decode_case{"lead_ff_alone", "\xff", {}, BAD_LEAD}),
    test_names::param_name);

// The offset is passed by reference and moves only on success. Here it points at a three-byte lead
// with one continuation byte, and must still be 2 after the throw.
TEST(UnicodeDecode, FailureLeavesOffsetAtSequenceStart) {
    const std::string s = "ab\xe4\xb8";
    size_t offset = 2;
    EXPECT_THROW(unicode_cpt_from_utf8(s, offset), std::invalid_argument);
    EXPECT_EQ(offset, 2u);
    offset = s.size();
    EXPECT_THROW(unicode_cpt_from_utf8(s, offset), std::invalid_argument);  // past the end: no read
    offset = 1;
    EXPECT_EQ(unicode_cpt_from_utf8(s, offset), uint32_t('b'));
    EXPECT_EQ(offset, 2u);
}

// Surrogates are not skipped, so the encoder must accept them as three-byte forms and the decoder
// must return them.
TEST(UnicodeEncode, RoundTripsEveryCodePoint) {
    for (uint32_t cp = 0; cp < 0x110000; ++cp) {
        const std::string s = unicode_cpt_to_utf8(cp);
        const size_t want = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
        ASSERT_EQ(s.size(), want) << std::hex << cp;
        size_t offset = 0;
        ASSERT_EQ(unicode_cpt_from_utf8(s, offset), cp);
        ASSERT_EQ(offset, s.size());
    }
    // The encoder is stricter than the decoder: 0x110000 can be decoded from four bytes but cannot
    // be encoded.
    try {
        unicode_cpt_to_utf8(0x110000);
        ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument & e) {
        EXPECT_STREQ(e.what(), "invalid codepoint");
    }
}

// Bytes that do not stand for themselves take code points from 0x100 upwards in byte order. 0x00
// to 0x20 fill 0x100 to 0x120, 0x7F to 0xA0 follow up to 0x142, and 0xAD takes 0x143, the upper
// bound checked below.
TEST(UnicodeByteAlphabet, Map) {
    EXPECT_EQ(unicode_byte_to_utf8(0x20), "\xc4\xa0");
    EXPECT_EQ(unicode_byte_to_utf8(0x0A), "\xc4\x8a");
    EXPECT_EQ(unicode_byte_to_utf8(0x00), "\xc4\x80");
    EXPECT_EQ(unicode_byte_to_utf8(0x7F), "\xc4\xa1");
    EXPECT_EQ(unicode_byte_to_utf8(0xA0), "\xc5\x82");
    EXPECT_EQ(unicode_byte_to_utf8(0xAD), "\xc5\x83");
    EXPECT_EQ(unicode_byte_to_utf8('A'), "A");
    EXPECT_EQ(unicode_byte_to_utf8(0xE9), "\xc3\xa9");
    std::set<std::string> seen;
    for (int b = 0; b < 256; ++b) {
        const std::string & s = unicode_byte_to_utf8(uint8_t(b));
        EXPECT_EQ(unicode_utf8_to_byte(s), b);
        const uint32_t cp = unicode_cpts_from_utf8(s).at(0);
        EXPECT_TRUE(cp == uint32_t(b) || (cp >= 0x100 && cp <= 0x143)) << b;
        seen.insert(s);
    }
    // The set collapses duplicates, so 256 entries prove that no two bytes share a form.
    EXPECT_EQ(seen.size(), 256u);
    // The lookup takes the whole string as one key, so two valid forms in a row are as unknown as
    // an empty string.
    EXPECT_THROW(unicode_utf8_to_byte("\xc4\xa0" "A"), std::out_of_range);
    EXPECT_THROW(unicode_utf8_to_byte(""), std::out_of_range);
}

TEST(UnicodeStrings, ReplaceAll) {
    const struct { const char * s, * search, * replace, * want; } cases[] = {
        {"aaa", "aa", "b", "ba"},             // no overlap
        {"abcabc", "b", "bb", "abbcabbc"},    // replacements are not searched again
        {"abc", "x", "y", "abc"},
        {"", "a", "b", ""},
        {"abc", "", "y", "abc"},              // an empty search text changes nothing
    };
    for (const auto & c : cases) {
        std::string s = c.s;
        replace_all(s, c.search, c.replace);
        EXPECT_EQ(s, c.want) << c.s << " / " << c.search;
    }
    // U+2581 takes three bytes in UTF-8 and turns into one space; the two adjacent marks must give
    // two spaces, not one.
    std::string w = "\xe2\x96\x81Hello\xe2\x96\x81\xe2\x96\x81world";
    llama_unescape_whitespace(w);
    EXPECT_EQ(w, " Hello  world");
}

}  // namespace
