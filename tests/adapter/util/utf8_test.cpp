// Strict UTF-8: the conversions to and from wide strings over every length class and their
// boundaries, and the malformed forms that must be refused (overlong, surrogate, past U+10FFFF,
// cut sequences, stray continuation bytes).
#include "util/utf8.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

// Converts good text both ways and feeds bad text to each direction. The converters report bad
// input by throwing std::range_error with a fixed message, while the single-character decoder
// returns 0, so the malformed rows check both. A conversion that does not throw is recorded as a
// failure explicitly.
TEST(Utf8Convert, RoundTripsEveryLengthClassAndItsBoundaries) {
    // The values sit on both sides of each change in encoded length, and beside the surrogate gap.
    // Those above 0xFFFF need a wchar_t of 32 bits.
    const std::wstring wide = {L'A', wchar_t(0x7F), wchar_t(0x80), wchar_t(0x7FF), wchar_t(0x800),
                               wchar_t(0xD7FF), wchar_t(0xE000), wchar_t(0xFFFF), wchar_t(0x10000),
                               wchar_t(0x10FFFF), wchar_t(0)};
    const std::string utf8 = convert_to_utf8(wide);
    // The final NUL is added separately because a string built from a literal ends at the first
    // NUL.
    EXPECT_EQ(utf8, std::string("A\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF"
                                "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF") + std::string(1, '\0'));
    EXPECT_EQ(convert_to_wstring(utf8), wide);
    EXPECT_EQ(convert_to_wstring(""), L"");
}

TEST(Utf8Convert, UnencodableWideCharactersThrowTheRangeError) {
    // The first and last surrogates, the first value past the Unicode range, and the largest
    // 32-bit value.
    for (const uint32_t cp : {0xD800u, 0xDFFFu, 0x110000u, 0xFFFFFFFFu}) {
        try {
            convert_to_utf8(std::wstring(1, wchar_t(cp)));
            ADD_FAILURE() << std::hex << cp;
        } catch (const std::range_error & e) {
            EXPECT_STREQ(e.what(), "wstring_convert::to_bytes");
        }
    }
}

struct malformed_case {
    const char * name;
    std::string  bytes;
};

TEST_ROW_NAME(malformed_case, name)

class Utf8Malformed : public ::testing::TestWithParam<malformed_case> {};

TEST_P(Utf8Malformed, IsRefused) {
    const std::string & bytes = GetParam().bytes;
    uint32_t cp = 0;
    EXPECT_EQ(utf8_decode(bytes.data(), bytes.size(), cp), 0u);
    try {
        // The valid "ok" in front shows that the conversion throws for the whole text instead of
        // returning the good start.
        convert_to_wstring("ok" + bytes);
        ADD_FAILURE();
    } catch (const std::range_error & e) {
        EXPECT_STREQ(e.what(), "wstring_convert::from_bytes");
    }
}

// Decoding by bit patterns alone would accept several of these: C1 BF would give 0x7F, which fits
// in one byte, ED A0 80 the surrogate 0xD800, and F4 90 80 80 the value 0x110000.
INSTANTIATE_TEST_SUITE_P(Forms, Utf8Malformed, ::testing::Values(
    malformed_case{"continuation_as_lead", "\x80"},
    malformed_case{"overlong_two_bytes",   "\xC0\xAF"},
    malformed_case{"overlong_three_bytes", "\xE0\x80\xAF"},
    malformed_case{"overlong_four_bytes",  "\xF0\x80\x80\xAF"},
    // the largest code point of each shorter class, one byte too long
    malformed_case{"overlong_7f",          "\xC1\xBF"},
    malformed_case{"overlong_7ff",         "\xE0\x9F\xBF"},
    malformed_case{"overlong_ffff",        "\xF0\x8F\xBF\xBF"},
    malformed_case{"surrogate",            "\xED\xA0\x80"},
    malformed_case{"last_surrogate",       "\xED\xBF\xBF"},
    malformed_case{"past_10ffff",          "\xF4\x90\x80\x80"},
    malformed_case{"five_byte_lead",       "\xF8\x88\x80\x80"},
    malformed_case{"byte_ff",              "\xFF"},
    malformed_case{"cut_two_bytes",        "\xC3"},
    malformed_case{"cut_three_bytes",      "\xE2\x82"},
    malformed_case{"not_a_continuation",   "\xC3\x28"}),
    test_names::param_name);

}  // namespace
