// RWKV vocabulary files: the byte table, both line decoders (well-formed text, characters and
// bytes that stand for no byte, hexadecimal pieces as a base-16 conversion reads them) and the file
// readers over files made here (final newline, repeated reads, missing, malformed and overlong
// files leave the list unchanged).
#include "../scratch_dir.h"

#include "adapter-state.h"
#include "irregular-paths.h"
#include "load/rwkv-vocab.h"
#include "test-names.h"

#include <gtest/gtest.h>

namespace {

using strings = std::vector<std::string>;

std::string bytes_of(std::initializer_list<int> values) {
    std::string s;
    for (const int v : values) {
        s.push_back(char(v));
    }
    return s;
}

TEST(RwkvSpecialTable, IsTheByteLevelAlphabet) {
    EXPECT_EQ(special['!'], "!");
    EXPECT_EQ(special['~'], "~");
    EXPECT_EQ(special[0], "\xC4\x80");      // U+0100: the first byte without a printable form
    EXPECT_EQ(special[' '], "\xC4\xA0");    // U+0120
    EXPECT_EQ(special['\n'], "\xC4\x8A");   // U+010A
    EXPECT_EQ(special[0x7F], "\xC4\xA1");   // U+0121, after the 33 control and blank bytes
    EXPECT_EQ(special[0xA0], "\xC5\x82");   // U+0142
    EXPECT_EQ(special[0xAD], "\xC5\x83");   // U+0143, the 68th and last
    EXPECT_EQ(special[0xA1], "\xC2\xA1");   // 161 stands for itself
    EXPECT_EQ(special[0xE9], "\xC3\xA9");   // U+00E9
}

struct line_case {
    const char * name;
    std::string  line;
    std::string  token;  // expected bytes; unused when `error` is set
    const char * error;  // part of the expected error text, or null
};

TEST_ROW_NAME(line_case, name)

class PlainLine : public ::testing::TestWithParam<line_case> {};
class WorldLine : public ::testing::TestWithParam<line_case> {};

void check_line(const line_case & c, bool (*decode)(const std::string &, std::string &, std::string &)) {
    std::string token = "stale";
    std::string error;
    const bool ok = decode(c.line, token, error);
    if (c.error) {
        EXPECT_FALSE(ok);
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    } else {
        ASSERT_TRUE(ok) << error;
        EXPECT_EQ(token, c.token);
    }
}

TEST_P(PlainLine, DecodesEachCharacterToItsByte) { check_line(GetParam(), rwkv_decode_plain_line); }
TEST_P(WorldLine, DecodesHexadecimalPairs) { check_line(GetParam(), rwkv_decode_world_line); }

const line_case k_plain[] = {
    {"blank",            "\xC4\xA0",                   " ",                nullptr},
    {"newline",          "\xC4\x8A",                   "\n",               nullptr},
    {"printable",        "!",                          "!",                nullptr},
    {"word_after_blank", "\xC4\xA0hello",              " hello",           nullptr},
    {"latin1_self",      "\xC3\xA9",                   "\xE9",             nullptr},
    {"empty",            "",                           "",                 nullptr},
    // The UTF-8 bytes of U+00E9 are C3 A9, written as the texts of 0xC3 and 0xA9. Decoding the
    // table entries one after another would join the produced bytes into the text of 0xE9.
    {"utf8_token_stays_two_bytes", "\xC3\x83\xC2\xA9", "\xC3\xA9",         nullptr},
    {"utf8_e_grave",     "\xC3\x83\xC4\xAA",           "\xC3\x88",         nullptr},
    // Characters that stand for no byte, and bytes that start no character, are kept as they are.
    {"outside_table",    "ab\xC5\x91",                 "ab\xC5\x91",       nullptr},
    {"cjk_between",      "\xC4\xA0\xE4\xB8\xAD!",         " \xE4\xB8\xAD!",    nullptr},
    {"raw_blank",        "a b",                        "a b",              nullptr},
    {"carriage_return",  "ab\r",                       "ab\r",             nullptr},
    {"invalid_utf8",     "a\xFF\xC4\xA0",               "a\xFF ",           nullptr},
    {"cut_utf8",         "a\xC4",                      "a\xC4",            nullptr},
    {"overlong_utf8",    "\xC0\xA1",                   "\xC0\xA1",         nullptr},
};

const line_case k_world[] = {
    {"hello",            "48656c6c6f",                 "Hello",                  nullptr},
    {"upper_case",       "4A4b",                       "JK",                     nullptr},
    {"odd_length",       "410",                        bytes_of({0x41, 0x00}),   nullptr},
    {"single_digit",     "f",                          bytes_of({0x0F}),         nullptr},
    {"all_bits",         "00ff80",                     bytes_of({0x00, 0xFF, 0x80}), nullptr},
    {"empty",            "",                           "",                       nullptr},
    // Each piece is read as a base-16 conversion reads it: blanks and a sign first, up to a non-digit.
    {"digit_then_letter", "4g",                        bytes_of({0x04}),         nullptr},
    {"leading_blank",    " 4",                         bytes_of({0x04}),         nullptr},
    {"plus_sign",        "+4",                         bytes_of({0x04}),         nullptr},
    {"minus_sign_low_bits", "-1",                      bytes_of({0xFF}),         nullptr},
    {"stray_letters",    "48zz6c",                     "",                       "'zz' at column 3 holds no hexadecimal digit"},
    {"sign_alone",       "41+",                        "",                       "'+' at column 3"},
    {"carriage_return",  "48\r",                       "",                       "'\\x0D' at column 3"},
};

INSTANTIATE_TEST_SUITE_P(Lines, PlainLine, ::testing::ValuesIn(k_plain), test_names::param_name);
INSTANTIATE_TEST_SUITE_P(Lines, WorldLine, ::testing::ValuesIn(k_world), test_names::param_name);

TEST(PlainLineAll, EveryByteRoundTripsThroughItsText) {
    std::string line;
    std::string expected;
    for (int b = 0; b < 256; ++b) {
        line += special[b];
        expected.push_back(char(b));
    }
    std::string token;
    std::string error;
    ASSERT_TRUE(rwkv_decode_plain_line(line, token, error)) << error;
    EXPECT_EQ(token, expected);
}

// Reading files: each test starts from a list holding one earlier entry, which must survive.
class RwkvVocabFile : public ::testing::Test {
protected:
    scratch_dir dir;
    strings     list{"earlier"};

    bool read(const std::string & bytes, rwkv_vocab_kind kind, std::string * out = nullptr) {
        const std::string path = dir.write("vocab.embd", bytes);
        testing::internal::CaptureStdout();
        const bool ok = rwkv_read_vocab_file(path, kind, list);
        const std::string text = testing::internal::GetCapturedStdout();
        if (out) {
            *out = text;
        }
        return ok;
    }
};

TEST_F(RwkvVocabFile, PlainLinesGiveTokensInOrder) {
    ASSERT_TRUE(read("\xC4\xA0the\n!\n\xC4\x8A", rwkv_vocab_kind::plain));
    EXPECT_EQ(list, (strings{"earlier", " the", "!", "\n"}));
}

TEST_F(RwkvVocabFile, FinalNewlineGivesOneEmptyToken) {
    ASSERT_TRUE(read("a\nb\n", rwkv_vocab_kind::plain));
    EXPECT_EQ(list, (strings{"earlier", "a", "b", ""}));
}

TEST_F(RwkvVocabFile, WorldFileStartsWithTheUnusedToken) {
    ASSERT_TRUE(read("48656c6c6f\n\n410\n", rwkv_vocab_kind::world));
    EXPECT_EQ(list, (strings{"earlier", "<<UNUSED_TOKEN>>", "Hello", "", bytes_of({0x41, 0}), ""}));
}

TEST_F(RwkvVocabFile, PlainCrlfLinesKeepTheirCarriageReturns) {
    ASSERT_TRUE(read("a\r\nb\r\n", rwkv_vocab_kind::plain));
    EXPECT_EQ(list, (strings{"earlier", "a\r", "b\r", ""}));
}

TEST_F(RwkvVocabFile, EmptyFileGivesOneEmptyToken) {
    ASSERT_TRUE(read("", rwkv_vocab_kind::plain));
    EXPECT_EQ(list, (strings{"earlier", ""}));
}

// Lines longer than the reader's buffer are joined across reads.
TEST_F(RwkvVocabFile, LongLinesCrossReadBuffers) {
    const std::string a(60000, 'a');
    const std::string b(60000, 'b');
    ASSERT_TRUE(read("41\n" + a + "\n" + b + "\n42", rwkv_vocab_kind::world));
    ASSERT_EQ(list.size(), 6u);
    EXPECT_EQ(list[2], "A");
    EXPECT_EQ(list[3], std::string(30000, '\xAA'));
    EXPECT_EQ(list[4], std::string(30000, '\xBB'));
    EXPECT_EQ(list[5], "B");
}

struct bad_file {
    const char *    name;
    rwkv_vocab_kind kind;
    std::string     bytes;
    const char *    message;
};

TEST_ROW_NAME(bad_file, name)

class RwkvVocabBadFile : public RwkvVocabFile, public ::testing::WithParamInterface<bad_file> {};

TEST_P(RwkvVocabBadFile, AddsNothingAndSaysWhere) {
    std::string out;
    EXPECT_FALSE(read(GetParam().bytes, GetParam().kind, &out));
    EXPECT_EQ(list, (strings{"earlier"}));
    EXPECT_NE(out.find(" is malformed: "), std::string::npos) << out;
    EXPECT_NE(out.find(GetParam().message), std::string::npos) << out;
    EXPECT_NE(out.find("no token was read from it"), std::string::npos) << out;
}

const bad_file k_bad_files[] = {
    {"plain_overlong",          rwkv_vocab_kind::plain, "a\n" + std::string(k_rwkv_vocab_max_line_bytes + 1, 'x'),
     "line 2 is longer than 65536 bytes"},
    {"world_stray_letters",     rwkv_vocab_kind::world, "41\nx4\n",          "line 2: 'x4' at column 1"},
    {"world_overlong_no_newline", rwkv_vocab_kind::world, std::string(3 * k_rwkv_vocab_max_line_bytes, '0'),
     "line 1 is longer than 65536 bytes"},
};

INSTANTIATE_TEST_SUITE_P(Files, RwkvVocabBadFile, ::testing::ValuesIn(k_bad_files), test_names::param_name);

// Pipes, directories and devices are refused before opening: a pipe with no writer would wait.
TEST_F(RwkvVocabFile, PathsThatAreNotFilesAreRefusedPromptly) {
    irregular_paths paths;
    const auto given = [&](const std::string & path) {
        return rwkv_read_vocab_file(path, rwkv_vocab_kind::world, list) || list != strings{"earlier"};
    };
    ASSERT_EQ(first_unrefused(paths, given), "");
    // Refused promptly above, so the pipe can be given here for the message.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(rwkv_read_vocab_file(paths.pipe, rwkv_vocab_kind::plain, list));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\nRWKV vocab file " + paths.pipe + " is not a regular file; no token was read from it\n");
    EXPECT_EQ(list, strings{"earlier"});
}

TEST_F(RwkvVocabFile, LineAtTheLengthLimitIsAccepted) {
    ASSERT_TRUE(read(std::string(k_rwkv_vocab_max_line_bytes, 'x'), rwkv_vocab_kind::plain));
    EXPECT_EQ(list.size(), 2u);
}

// The readers behind the loader: files in executable_path, appended to rwkv_vocab.
class RwkvVocabReaders : public ::testing::Test {
protected:
    scratch_dir dir;
    void SetUp() override {
        saved_path_ = executable_path;
        saved_vocab_ = rwkv_vocab;
        executable_path = dir.dir();
        rwkv_vocab.clear();
    }
    void TearDown() override {
        executable_path = saved_path_;
        rwkv_vocab = saved_vocab_;
    }

private:
    std::string saved_path_;
    strings     saved_vocab_;
};

TEST_F(RwkvVocabReaders, PlainFileReadTwiceHoldsEveryEntryTwice) {
    const std::string path = dir.write("rwkv_vocab.embd", "\xC4\xA0" "a\nb");
    testing::internal::CaptureStdout();
    EXPECT_TRUE(read_rwkv_vocab());
    EXPECT_TRUE(read_rwkv_vocab());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "\nReading vocab from " + path + "\nReading vocab from " + path);
    EXPECT_EQ(rwkv_vocab, (strings{" a", "b", " a", "b"}));
}

TEST_F(RwkvVocabReaders, WorldFileTwoLinesWithFinalNewline) {
    const std::string path = dir.write("rwkv_world_vocab.embd", "48\n6869\n");
    testing::internal::CaptureStdout();
    EXPECT_TRUE(read_rwkv_world_vocab());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nReading world vocab from " + path);
    EXPECT_EQ(rwkv_vocab, (strings{"<<UNUSED_TOKEN>>", "H", "hi", ""}));
}

TEST_F(RwkvVocabReaders, MissingFilesAreReportedAndAddNothing) {
    rwkv_vocab = {"kept"};
    testing::internal::CaptureStdout();
    EXPECT_FALSE(read_rwkv_vocab());
    EXPECT_FALSE(read_rwkv_world_vocab());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\nReading vocab from " + dir.path("rwkv_vocab.embd") + "Unable to open RWKV vocab file" +
              "\nReading world vocab from " + dir.path("rwkv_world_vocab.embd") +
              "Unable to open RWKV world vocab file");
    EXPECT_EQ(rwkv_vocab, (strings{"kept"}));
}

}  // namespace
