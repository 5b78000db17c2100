// Text helpers: stripping, splitting, escapes, the prompt openings and metadata overrides.
#include "text/string-helpers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Pins the text helpers down by pairs of input and exact result, including empty and malformed
// input. They report in different ways: stripping and splitting return new values, the escape
// helper rewrites its argument in place, the random prompt advances the caller's generator, and
// the override parser fills a list, returns success and prints its complaint to stderr. The
// parse_kv wrapper gathers those last three results, so the accepting and refusing tests can check
// them together.
TEST(StringStrip, Cases) {
    EXPECT_EQ(string_strip(""), "");
    EXPECT_EQ(string_strip("   "), "");
    EXPECT_EQ(string_strip(" \t\n\v\f\r"), "");
    EXPECT_EQ(string_strip("abc"), "abc");
    EXPECT_EQ(string_strip("\t a b \r\n"), "a b");
    // The length is given because a string built from the bare literal would end at its first NUL.
    EXPECT_EQ(string_strip(std::string("\0x\0", 3)), std::string("\0x\0", 3)); // NUL is no space
}

TEST(StringSplit, KeepsEmptyPieces) {
    using V = std::vector<std::string>;
    // The number of pieces is the number of separators plus one: three here, so four pieces. By
    // the same rule an empty text gives one empty piece, not an empty list.
    EXPECT_EQ(string_split("a;;b;", ';'), (V{ "a", "", "b", "" }));
    EXPECT_EQ(string_split("", ';'), (V{ "" }));
    EXPECT_EQ(string_split(";", ';'), (V{ "", "" }));
    EXPECT_EQ(string_split("abc", ';'), (V{ "abc" }));
    EXPECT_EQ(string_split("1,2,3", ','), (V{ "1", "2", "3" }));
}

TEST(StringProcessEscapes, Cases) {
    // An unknown or incomplete escape stays as written instead of being dropped or refused.
    // Reading goes left to right, so in a doubled backslash followed by n the pair is used up
    // first and the n stays a letter.
    struct {
        std::string in;
        std::string out;
    } cases[] = {
        { "\\x41", "A" },
        { "\\x4g", "\\x4g" },
        { "\\x4", "\\x4" },
        { "\\x", "\\x" },
        { "a\\x41\\x42z", "aABz" },
        { "\\xff", "\xff" },
        // Only hex digits count: a blank or sign is no part of a byte value.
        { "\\x 4", "\\x 4" },
        { "\\x-1", "\\x-1" },
        { "\\q", "\\q" },
        { "end\\", "end\\" },
        { "\\n\\r\\t\\'\\\"\\\\", "\n\r\t'\"\\" },
        { "\\\\n", "\\n" },
        { "", "" },
        { "plain", "plain" },
    };
    for (const auto & c : cases) {
        // The helper edits its argument, so it gets a copy and the row's input remains for the
        // failure message.
        std::string s = c.in;
        string_process_escapes(s);
        EXPECT_EQ(s, c.out) << c.in;
    }
}

TEST(StringRandomPrompt, OneDrawPerCall) {
    const char * openings[10] = { "So", "Once upon a time", "When", "The", "After", "If", "import", "He", "She", "They" };
    std::mt19937 rng(42);
    // The twin has the same seed and makes one draw per expected value, with the remainder by 10
    // picking the opening.
    std::mt19937 twin(42);
    for (int i = 0; i < 50; i++) {
        EXPECT_EQ(string_random_prompt(rng), openings[twin() % 10]);
    }
    // Equal states after 50 rounds show that the helper drew exactly once per call; a second draw
    // would have put the generators out of step.
    EXPECT_EQ(rng, twin);
}

struct kv_capture {
    bool ok;
    std::string errors;
    std::vector<llama_model_kv_override> list;
};

kv_capture parse_kv(const std::string & text) {
    kv_capture c;
    testing::internal::CaptureStderr();
    // The list is new for each call, so its size afterwards counts only what this one text added.
    c.ok = string_parse_kv_override(text.c_str(), c.list);
    c.errors = testing::internal::GetCapturedStderr();
    return c;
}

TEST(StringParseKvOverride, Types) {
    kv_capture b = parse_kv("tokenizer.ggml.add_bos_token=bool:false");
    ASSERT_TRUE(b.ok);
    ASSERT_EQ(b.list.size(), 1u);
    EXPECT_EQ(b.list[0].tag, LLAMA_KV_OVERRIDE_TYPE_BOOL);
    EXPECT_STREQ(b.list[0].key, "tokenizer.ggml.add_bos_token");
    EXPECT_FALSE(b.list[0].val_bool);

    kv_capture i = parse_kv("llama.context_length=int:-4096");
    ASSERT_TRUE(i.ok);
    EXPECT_EQ(i.list[0].tag, LLAMA_KV_OVERRIDE_TYPE_INT);
    EXPECT_EQ(i.list[0].val_i64, -4096);
    // Numbers are read leniently: text without digits counts as 0 and is accepted, as is the empty
    // float below, whereas a bad boolean is refused.
    EXPECT_EQ(parse_kv("k=int:abc").list[0].val_i64, 0);

    kv_capture f = parse_kv("a.b=float:0.25");
    ASSERT_TRUE(f.ok);
    EXPECT_EQ(f.list[0].tag, LLAMA_KV_OVERRIDE_TYPE_FLOAT);
    EXPECT_DOUBLE_EQ(f.list[0].val_f64, 0.25);
    EXPECT_DOUBLE_EQ(parse_kv("k=float:").list[0].val_f64, 0.0);

    // Only the first '=' and the colon after the type separate; later ones belong to the value, so
    // "a=b:c" survives whole.
    kv_capture s = parse_kv("general.name=str:a=b:c");
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(s.list[0].tag, LLAMA_KV_OVERRIDE_TYPE_STR);
    EXPECT_STREQ(s.list[0].val_str, "a=b:c");
    EXPECT_EQ(s.errors, "");
}

TEST(StringParseKvOverride, Refusals) {
    const std::string key127(127, 'k');
    const std::string key128(128, 'k');
    struct {
        std::string text;
        std::string message;
    } cases[] = {
        { "no-separator", "malformed KV override 'no-separator'" },
        { key128 + "=int:1", "malformed KV override '" + key128 + "=int:1'" },
        // An empty key is the list's terminator: the overrides after it would be dropped.
        { "=int:1", "malformed KV override '=int:1'" },
        { "k=bool:yes", "invalid boolean value for KV override 'k=bool:yes'" },
        { "k=bool:", "invalid boolean value for KV override 'k=bool:'" },
        { "k=uint:3", "invalid type for KV override 'k=uint:3'" },
        { "k=int", "invalid type for KV override 'k=int'" },
        { "k=str:" + std::string(128, 'v'),
          "malformed KV override 'k=str:" + std::string(128, 'v') + "', value cannot exceed 127 chars" },
    };
    for (const auto & c : cases) {
        kv_capture r = parse_kv(c.text);
        EXPECT_FALSE(r.ok) << c.text;
        // A refused text must leave no half-filled entry behind.
        EXPECT_TRUE(r.list.empty()) << c.text;
        EXPECT_EQ(r.errors, "string_parse_kv_override: " + c.message + "\n");
    }
    // The longest accepted sizes, 127 characters for both key and value; one more of either is
    // refused in the rows above.
    kv_capture edge = parse_kv(key127 + "=str:" + std::string(127, 'v'));
    ASSERT_TRUE(edge.ok);
    EXPECT_EQ(std::string(edge.list[0].key), key127);
    EXPECT_EQ(std::string(edge.list[0].val_str), std::string(127, 'v'));
}

} // namespace
