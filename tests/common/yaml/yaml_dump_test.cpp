// The YAML run description: string properties in each of their forms, flow sequences, the parts
// of the description that depend on the record, the system text and the timestamp's form.
#include "yaml/yaml-dump.h"

#include "runtime/llama-context.h"
#include "test-names.h"
#include "../common_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <regex>

namespace {

// What a writer prints to a stream, as text.
template <typename Write>
std::string printed(Write write) {
    // open_memstream allocates this buffer, enlarges it as the writer prints, and stores its
    // address and length in the two variables.
    char * buf = nullptr;
    size_t size = 0;
    FILE * stream = open_memstream(&buf, &size);
    write(stream);
    // Closing comes before reading: the address and length are only settled once the stream has
    // been flushed or closed.
    fclose(stream);
    // The length is passed on, so a NUL byte printed by the writer would not cut the text short.
    std::string text(buf, size);
    // After closing, the buffer belongs to the caller, and it came from malloc, so free is the
    // matching release.
    free(buf);
    return text;
}

// One text and how it should be written. The round-trip rows further down leave expected null,
// because there the value itself is what must come back.
struct string_case {
    const char * name;
    const char * value;
    const char * expected;
};
TEST_ROW_NAME(string_case, name)

class YamlString : public testing::TestWithParam<string_case> {};

TEST_P(YamlString, IsWrittenInItsForm) {
    const string_case & c = GetParam();
    EXPECT_EQ(printed([&](FILE * f) { yaml_dump_string_multiline(f, "prompt", c.value); }), c.expected);
}

// Three forms beside the bare key used for null and empty: plain when YAML would read the text
// unchanged, a block after '|' for several lines, and double quotes otherwise. The quoted form
// wins over the block when the text ends in a newline or holds a carriage return, since a block
// would not keep those as written.
INSTANTIATE_TEST_SUITE_P(
    Forms, YamlString,
    testing::Values(string_case{ "null", nullptr, "prompt:\n" }, string_case{ "empty", "", "prompt:\n" },
                    string_case{ "plain", "hello there", "prompt: hello there\n" },
                    string_case{ "two_lines", "a\nb", "prompt: |\n  a\n  b\n" },
                    string_case{ "ends_with_a_newline", "a\n", "prompt: \"a\\n\"\n" },
                    string_case{ "leading_blank_and_quotes", " say \"hi\"", "prompt: \" say \\\"hi\\\"\"\n" },
                    string_case{ "two_backslashes_become_four", " a\\\\b", "prompt: \" a\\\\\\\\b\"\n" },
                    string_case{ "backslash_before_n_is_doubled", " a\\n", "prompt: \" a\\\\n\"\n" },
                    string_case{ "colon_blank_is_quoted", "a: b", "prompt: \"a: b\"\n" },
                    string_case{ "leading_dash_is_quoted", "- item", "prompt: \"- item\"\n" },
                    string_case{ "comment_mark_is_quoted", "x #y", "prompt: \"x #y\"\n" },
                    string_case{ "colon_tab_is_quoted", "a:\tb", "prompt: \"a:\tb\"\n" },
                    string_case{ "utf8_stays_plain", "h\xc3\xa9llo", "prompt: h\xc3\xa9llo\n" },
                    // Where the three replacements leave a backslash that begins no escape, every
                    // special character is escaped instead.
                    string_case{ "final_backslash", " a\\", "prompt: \" a\\\\\"\n" },
                    string_case{ "two_backslashes_before_x", " a\\\\x", "prompt: \" a\\\\\\\\x\"\n" },
                    string_case{ "control_byte", "a\x01" "b", "prompt: \"a\\x01b\"\n" },
                    string_case{ "invalid_utf8", "a\xff" "b", "prompt: \"a\\xffb\"\n" },
                    string_case{ "carriage_return_between_lines", "a\r\nb", "prompt: \"a\\r\\nb\"\n" }),
    test_names::param_name);

// What a YAML reader makes of a double-quoted line: the escapes quoted lines use, anything else
// refused.
bool read_double_quoted(const std::string & line, std::string & out) {
    // The length is tested first because front() and back() need a non-empty string, and a lone
    // quote would otherwise count as both the opening and the closing one.
    if (line.size() < 2 || line.front() != '"' || line.back() != '"') {
        return false;
    }
    out.clear();
    // Runs between the two outer quotes: from index 1 up to, but not including, the last
    // character.
    for (size_t i = 1; i + 1 < line.size(); i++) {
        // An unescaped quote inside would end the YAML string early, so the writer must not
        // produce one.
        if (line[i] == '"') {
            return false;
        }
        if (line[i] != '\\') {
            out += line[i];
            continue;
        }
        // Here the backslash is the last character before the closing quote and would escape it,
        // leaving the string open. In a four-character line of quote, a, backslash, quote, i is 2
        // and i + 2 equals the size.
        if (i + 2 == line.size()) {
            return false;
        }
        // Moves on to the letter after the backslash; the loop's own step then passes over it.
        const char e = line[++i];
        switch (e) {
            case '\\': out += '\\'; break;
            case '"':  out += '"';  break;
            case 'n':  out += '\n'; break;
            case 'r':  out += '\r'; break;
            case 't':  out += '\t'; break;
            case 'b':  out += '\b'; break;
            case '0':  out += '\0'; break;
            case 'x':
                // Two digits must fit before the closing quote. For a quoted \x41 the line has 6
                // characters and the x is at index 2, so 5 is below 6 and it passes; with one
                // digit the size is 5 and the line is refused.
                if (i + 3 >= line.size()) {
                    return false;
                }
                out += static_cast<char>(std::stoi(line.substr(i + 1, 2), nullptr, 16));
                // Skips the two digits, which would otherwise be added again as ordinary text.
                i += 2;
                break;
            // An escape this reader does not know is a failure, so a backslash written without
            // being doubled shows up instead of being passed through.
            default:
                return false;
        }
    }
    return true;
}

class YamlQuotedString : public testing::TestWithParam<string_case> {};

// A quoted property reads back as the very text that was written.
TEST_P(YamlQuotedString, ReadsBackAsWritten) {
    const string_case & c = GetParam();
    const std::string printed_line = printed([&](FILE * f) { yaml_dump_string_multiline(f, "prompt", c.value); });
    const std::string head = "prompt: ";
    // The value must start on the key's own line; a block would also pass here, but the reader
    // below then refuses it because it does not begin with a quote.
    ASSERT_EQ(printed_line.compare(0, head.size(), head), 0);
    ASSERT_EQ(printed_line.back(), '\n');
    std::string read;
    // Takes off the 8 characters of the head and the final newline, leaving just the quoted text
    // for the reader.
    ASSERT_TRUE(read_double_quoted(printed_line.substr(head.size(), printed_line.size() - head.size() - 1), read))
        << printed_line;
    EXPECT_EQ(read, c.value);
}

// The values start or end with a blank or end with a newline, which forces the quoted form; a
// plain or block form would fail in the reader. In "pair_before_b" two backslashes are written as
// four, as the table above also demands, and the reader turns each pair back into one.
INSTANTIATE_TEST_SUITE_P(
    Backslashes, YamlQuotedString,
    testing::Values(string_case{ "before_n", " a\\n", nullptr }, string_case{ "pair_before_b", " a\\\\b", nullptr },
                    string_case{ "pair_before_n", " a\\\\n", nullptr },
                    string_case{ "before_a_letter", " C:\\temp", nullptr },
                    string_case{ "before_a_quote", " \\\"x\"", nullptr },
                    string_case{ "before_a_newline", "a\\\nb\n", nullptr },
                    string_case{ "three_before_t", "\\\\\\t ", nullptr },
                    string_case{ "final", " a\\", nullptr }, string_case{ "final_pair", " a\\\\", nullptr },
                    string_case{ "with_a_control_byte", " \\n\x01", nullptr }),
    test_names::param_name);

TEST(YamlVectors, AreFlowSequences) {
    // An empty list is written as the bare key, without brackets, like an empty string.
    EXPECT_EQ(printed([](FILE * f) { yaml_dump_vector_int(f, "prompt_tokens", {}); }), "prompt_tokens:\n");
    EXPECT_EQ(printed([](FILE * f) { yaml_dump_vector_int(f, "prompt_tokens", { 7 }); }), "prompt_tokens: [7]\n");
    EXPECT_EQ(printed([](FILE * f) { yaml_dump_vector_int(f, "t", { 1, -2, 3 }); }), "t: [1, -2, 3]\n");
    // Floats are written in exponent form with six decimals, so the text does not depend on the
    // size of the value.
    EXPECT_EQ(printed([](FILE * f) { yaml_dump_vector_float(f, "v", { 0.5f, 2.0f }); }),
              "v: [5.000000e-01, 2.000000e+00]\n");
}

TEST(YamlRunDescription, ShowsTheRecordsInputs) {
    const model_ptr model = load_vocab_model();
    ASSERT_NE(model, nullptr);
    // Only the model is set: the description has to get by with a context that was never properly
    // created.
    llama_context ctx;
    ctx.model = model.get();

    gpt_params params;
    const llama_token eos = llama_token_eos(model.get());
    // The test does not set ignore_eos; the description works out "ignore_eos: true" from this
    // bias of minus infinity on the end token.
    params.sparams.logit_bias[eos] = -INFINITY;
    params.sparams.logit_bias[5]   = 1.5f;
    // The scale decides the list: exactly 1.0 goes under lora by path alone, another value under
    // lora_scaled together with its number.
    params.lora_adapters = { { "full.bin", 1.0f }, { "half.bin", 0.5f } };
    params.prompt = "line one\nline two";
    // A reverse prompt takes one list line, so its newline is expected as a backslash and an n,
    // not as a real line break.
    params.reverse_prompt = { "User:\n" };
    const std::string text =
        printed([&](FILE * f) { yaml_dump_non_result_info(f, params, &ctx, "2024_01_01-00_00_00.000000001", { 1, 2 }, "tiny"); });

    // The pieces are searched one by one, so their order in the output is free, but a piece of
    // several lines also fixes that those lines follow each other directly.
    for (const char * line : { "build_commit: QUILLFERN\n", "build_number: 999\n", "cpu_has_avx2: true\n",
                               "model_desc: tiny\n", "ignore_eos: true # default: false\n", "logit_bias:\n  5: 1.500000\n",
                               "lora:\n  - full.bin\nlora_scaled:\n  - half.bin: 0.500000\n",
                               "prompt: |\n  line one\n  line two\n", "prompt_tokens: [1, 2]\n",
                               "reverse_prompt:\n  - User:\\n\n", "time: 2024_01_01-00_00_00.000000001\n",
                               "display_prompt: true # default: true\n" }) {
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
    // The end token's entry would start with two blanks, its id and a colon, like the entry for
    // token 5; it must be absent because ignore_eos already expresses it.
    EXPECT_EQ(text.find("  " + std::to_string(eos) + ":"), std::string::npos) << "the end-of-stream ban is not listed";
}

// Paths, names and reverse prompts are single lines too: what YAML would misread bare is quoted.
TEST(YamlRunDescription, QuotesUserTextsYamlWouldMisread) {
    const model_ptr model = load_vocab_model();
    ASSERT_NE(model, nullptr);
    llama_context ctx;
    ctx.model = model.get();

    gpt_params params;
    params.alias = "a: b";
    params.model = "m\nx.gguf";
    params.prompt_cache = "cache\x01";
    // The scaled adapter stands between two full ones: the lora list must close up around it, keep
    // its order, and quote only the path that needs it.
    params.lora_adapters = { { "x: y.bin", 1.0f }, { "# z.bin", 0.5f }, { "plain.bin", 1.0f } };
    params.reverse_prompt = { "### Instruction:", "User: ", "User:\n" };
    const std::string text =
        printed([&](FILE * f) { yaml_dump_non_result_info(f, params, &ctx, "2024_01_01-00_00_00.000000001", {}, "tiny"); });

    // Quoting is decided per text: "User: " ends in a blank and "### Instruction:" starts with a
    // comment mark, so both are quoted, while "User:" with its newline turned into \n holds
    // nothing YAML would misread and stays bare. An unset logdir leaves an empty value, hence the
    // two blanks before its default.
    for (const char * line : { "alias: \"a: b\" # default: unknown\n",
                               "model: \"m\\nx.gguf\" # default: models/7B/ggml-model-f16.gguf\n",
                               "prompt_cache: \"cache\\x01\"\n",
                               "lora:\n  - \"x: y.bin\"\n  - plain.bin\nlora_scaled:\n  - \"# z.bin\": 0.500000\n",
                               "reverse_prompt:\n  - \"### Instruction:\"\n  - \"User: \"\n  - User:\\n\n",
                               "model_desc: tiny\n", "logdir:  # default: unset (no logging)\n" }) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\nin\n" << text;
    }
}

TEST(YamlSystemInfo, ShowsTheBatchThreadsOnlyWhenSet) {
    gpt_params params;
    params.n_threads = 3;
    params.n_threads_batch = -1;
    // Searching backwards from position 0 can match only at the very start, so a result of 0 means
    // "begins with". At -1 the batch count is left out altogether.
    EXPECT_EQ(gpt_params_get_system_info(params).rfind("system_info: n_threads = 3 / ", 0), 0u);
    params.n_threads_batch = 5;
    EXPECT_EQ(gpt_params_get_system_info(params).rfind("system_info: n_threads = 3 (n_threads_batch = 5) / ", 0), 0u);
    // The whole text must match, with fixed widths and nine digits of fraction; without the fixed
    // widths, sorting the stamps as text would not follow their time.
    EXPECT_TRUE(std::regex_match(string_get_sortable_timestamp(),
                                 std::regex(R"(\d{4}_\d{2}_\d{2}-\d{2}_\d{2}_\d{2}\.\d{9})")));
}

} // namespace
