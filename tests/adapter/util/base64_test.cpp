// The base64 decoder: the standard examples, where decoding stops, what is reported as malformed
// and what is not, and a round trip of every byte value against a plain encoder written here.
#include "util/base64.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <random>

namespace {

// Runs each row of one table through both decoders and then checks them against an independent
// encoder. The checked decoder returns the bytes, a stop position and a problem; the plain one
// returns only the bytes and describes a problem on standard error, so that stream is captured
// around its call. Malformed rows still expect the bytes decoded before the fault. The round trip
// uses the encoder here, so a mistake in the decoder cannot cancel itself out.
std::string encode(const std::vector<uint8_t> & bytes) {
    static const char * a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        // The last group may hold one or two bytes: "Ma" gives v = 0x4D6100 and the text "TWE=".
        const size_t n = std::min<size_t>(3, bytes.size() - i);
        uint32_t v = uint32_t(bytes[i]) << 16;
        if (n > 1) v |= uint32_t(bytes[i + 1]) << 8;
        if (n > 2) v |= bytes[i + 2];
        out += a[v >> 18];
        out += a[(v >> 12) & 63];
        out += n > 1 ? a[(v >> 6) & 63] : '=';
        out += n > 2 ? a[v & 63] : '=';
    }
    return out;
}

std::string as_text(const std::vector<uint8_t> & b) { return std::string(b.begin(), b.end()); }

struct decode_case {
    const char * name;
    // A std::string rather than a C string, because one row holds a NUL that would otherwise end
    // the text after four characters.
    std::string  text;
    std::string  bytes;
    // The number of alphabet characters read from the front. Padding and blanks are not counted,
    // so "TWE=" stops at 3, while a lone final character is, so "TWFuT" stops at 5 although it
    // yields only three bytes.
    size_t       stop;
    const char * problem;  // null when the text is well-formed
};

TEST_ROW_NAME(decode_case, name)

const decode_case k_cases[] = {
    {"full_group",           "TWFu",            "Man",  4, nullptr},
    {"one_pad",              "TWE=",            "Ma",   3, nullptr},
    {"two_pads",             "TQ==",            "M",    2, nullptr},
    {"unpadded_pair",        "TQ",              "M",    2, nullptr},
    {"unpadded_triple",      "TWE",             "Ma",   3, nullptr},
    {"empty",                "",                "",     0, nullptr},
    {"trailing_newline",     "TWFu\n",          "Man",  4, nullptr},
    {"pad_then_blanks",      "TWE=\r\n",        "Ma",   3, nullptr},
    {"every_blank",          "TWFu \t\n\r\f\v",  "Man",  4, nullptr},
    {"line_break_inside",    "TWFu\nTWFu",      "Man",  4, "a character outside the base64 alphabet"},
    {"data_url_header",      "data:image/png;base64,iVBORw0KGgo=", "u\xABZ", 4,
     "a character outside the base64 alphabet"},
    {"stray_character",      "TW*u",            "M",    2, "a character outside the base64 alphabet"},
    {"non_ascii",            "TWFu\xC3\xA9",    "Man",  4, "a character outside the base64 alphabet"},
    {"nul_inside",           std::string("TWFu\0TWFu", 9), "Man", 4, "a character outside the base64 alphabet"},
    {"data_after_padding",   "TQ==TWFu",        "M",    2, "characters after the padding"},
    {"lone_character",       "T",               "",     1, "a lone final character (6 bits, no byte)"},
    {"lone_after_group",     "TWFuT",           "Man",  5, "a lone final character (6 bits, no byte)"},
    {"lone_then_padding",    "TWFuT===",        "Man",  5, "a lone final character (6 bits, no byte)"},
    {"padding_after_group",  "TWFu=",           "Man",  4, "padding after a complete group"},
    {"padding_only",         "==",              "",     0, "padding after a complete group"},
};

class Base64Decode : public ::testing::TestWithParam<decode_case> {};

TEST_P(Base64Decode, StopsWhereTheTextStopsBeingBase64) {
    const decode_case & c = GetParam();
    // The length is passed explicitly, so a NUL inside the text reaches the decoder as an ordinary
    // bad character.
    const base64_decoded r = base64_decode_checked(c.text.data(), c.text.size());
    EXPECT_EQ(as_text(r.bytes), c.bytes);
    EXPECT_EQ(r.stop, c.stop);
    if (c.problem) {
        // Fatal, so a missing problem ends this row before the comparison of its wording.
        ASSERT_NE(r.problem, nullptr);
        EXPECT_STREQ(r.problem, c.problem);
    } else {
        EXPECT_EQ(r.problem, nullptr) << r.problem;
    }

    // The plain decoder answers the same bytes and reports exactly the malformed texts.
    testing::internal::CaptureStderr();
    const std::vector<uint8_t> plain = qlfn_base64_decode(c.text);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(as_text(plain), c.bytes);
    if (c.problem) {
        EXPECT_NE(err.find(std::string("qlfn_base64_decode: malformed base64 text: ") + c.problem),
                  std::string::npos) << err;
        // The report also gives the number of bytes kept: 3 for "TWFuT" and 0 for a lone "T".
        EXPECT_NE(err.find("kept the " + std::to_string(c.bytes.size()) + " bytes"), std::string::npos) << err;
    } else {
        // Trailing blanks and absent padding count as well-formed, so those rows must print
        // nothing.
        EXPECT_EQ(err, "");
    }
}

// The rows are taken from the whole array, so a new row runs without any other change; its name
// must be unique.
INSTANTIATE_TEST_SUITE_P(Texts, Base64Decode, ::testing::ValuesIn(k_cases), test_names::param_name);

// Lengths 0 to 9 cover every final-group size; the random bytes cover every value in every
// position of a group.
TEST(Base64RoundTrip, EncodedBytesDecodeBack) {
    // The seed is fixed and the standard defines this generator's output, so each run tests the
    // same bytes.
    std::mt19937 rng(7);
    for (size_t n = 0; n < 10; ++n) {
        std::vector<uint8_t> bytes(n);
        for (auto & b : bytes) b = uint8_t(rng());
        const std::string text = encode(bytes);
        EXPECT_EQ(qlfn_base64_decode(text), bytes) << text;
    }
    std::vector<uint8_t> all(3 * 256 * 4);
    // The first 768 bytes are each value from 0 to 255 three times in a row (i = 765 to 767 give
    // 255), so each value fills all three positions of one group. The rest mixes random values.
    for (size_t i = 0; i < all.size(); ++i) all[i] = uint8_t(i < 768 ? i / 3 : rng());
    const std::string text = encode(all);
    const base64_decoded r = base64_decode_checked(text.data(), text.size());
    EXPECT_EQ(r.bytes, all);
    EXPECT_EQ(r.problem, nullptr);
    // 3072 bytes are a multiple of three, so the text has no padding and the decoder must stop
    // exactly at its end.
    EXPECT_EQ(r.stop, text.size());
}

}  // namespace
