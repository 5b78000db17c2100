// Usage text: its frame, the column layout and the entries that show a record's values.

#include "arg/arg-usage.h"

#include "cpu/cpu-cores.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace {

// Checks the option help by printing it for a given record, capturing standard output and matching
// the captured text. One helper runs the printer under a fixed program name, so the first line of
// the text is predictable; another splits the text so that columns can be checked line by line.
// The tests then cover the frame and column rule, the values of a default record, the values of a
// changed record, and the order of the entries. Nothing is shared between tests: each one captures
// its own text.
std::string usage_of(const gpt_params & p) {
    char   prog[] = "qlfn-run";
    char * argv[] = { prog, nullptr };
    testing::internal::CaptureStdout();
    gpt_params_print_usage(1, argv, p);
    return testing::internal::GetCapturedStdout();
}

// getline drops the newlines, and a newline at the very end adds no further element. Text ending
// in "\n\n" therefore yields one empty last line, which the layout loop has to leave out.
std::vector<std::string> lines_of(const std::string & text) {
    std::vector<std::string> lines;
    std::istringstream       in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

using testing::HasSubstr;

TEST(ArgUsage, FrameAndLayout) {
    const std::string text = usage_of(gpt_params());
    // 41 characters reach exactly through "  -h", so this pins the blank line before the usage
    // line, the one after it, and the indent of the first entry.
    EXPECT_EQ(text.substr(0, 41), "\nusage: qlfn-run [options]\n\noptions:\n  -h");
    EXPECT_EQ(text.substr(text.size() - 2), "\n\n") << "a final empty line";
    const std::vector<std::string> lines = lines_of(text);
    // Indices 0 to 3 are the blank line, the usage line, another blank and "options:", so entries
    // begin at 4. Writing i + 1 < size() skips the empty last line without subtracting from an
    // unsigned size.
    for (size_t i = 4; i + 1 < lines.size(); ++i) {
        const std::string & l = lines[i];
        ASSERT_EQ(l.compare(0, 2, "  "), 0) << l;
        // compare() cuts its range to the line's length, so a line shorter than 24 characters
        // counts as different here rather than throwing.
        if (l.compare(0, 24, std::string(24, ' ')) == 0) {
            continue; // a description line (or a "- " sub-item at 26)
        }
        // an entry's first line: either the spelling stands alone, or the description starts at 24
        // (two entries whose spellings are too long keep theirs after one blank)
        const size_t gap = l.find("  ", 2);
        // The search starts at 2 to step over the indent. In "  -t N, --threads N     number
        // of..." the spelling ends at column 19, so gap is 19 and the description must start at
        // 24. A spelling that stands alone, or one followed by a single blank, gives no gap below
        // 24 and is left unchecked.
        if (gap != std::string::npos && gap < 24) {
            EXPECT_NE(l[24], ' ') << l;
            EXPECT_EQ(l[23], ' ') << l;
        }
    }
}

TEST(ArgUsage, DefaultsFromTheRecord) {
    const std::string text = usage_of(gpt_params());
    // The thread default depends on the machine, so the expected text is built from the same
    // function the record's default is compared with in the parameter tests.
    const std::string t =
        "  -t N, --threads N     number of threads to use during generation (default: " + std::to_string(cpu_get_num_math()) + ")\n";
    EXPECT_THAT(text, HasSubstr(t));
    // The record keeps this width as an integer, yet the help prints it with one decimal.
    EXPECT_THAT(text, HasSubstr("                        group-attention width (default: 512.0)\n"));
    EXPECT_THAT(text, HasSubstr("                        (default: top_k;tfs_z;typical_p;top_p;min_p;temperature)\n"));
    // One letter per sampler, in the same order as the names in the line above: k for top_k, f for
    // tfs_z, and so on to t for temperature.
    EXPECT_THAT(text, HasSubstr("simplified sequence for samplers that will be used (default: kfypmt)\n"));
    EXPECT_THAT(text, HasSubstr("  --multiple-choice-tasks N number of tasks to use when computing the multiple choice score (default: 0)\n"));
    EXPECT_THAT(text, HasSubstr("  --hellaswag-tasks N   number of tasks to use when computing the HellaSwag score (default: 400)\n"));
    // This spelling ends at column 26, past the description column, so the description moves to a
    // line of its own.
    EXPECT_THAT(text, HasSubstr("  -td N, --threads-draft N\n                        number of threads"));
    EXPECT_THAT(text, HasSubstr("  --cfg-scale N         strength of guidance (default: 1.000000, 1.0 = disable)\n"));
    EXPECT_THAT(text, HasSubstr("  -fa, --flash-attn     enable Flash Attention (default: disabled)\n"));
    // The option switches a flag off, so the help shows the inverse: display_prompt starts true
    // and the default reads false.
    EXPECT_THAT(text, HasSubstr("  --no-display-prompt   don't print prompt at generation (default: false)\n"));
    EXPECT_THAT(text, HasSubstr("                        KV cache data type for V (default: f16)\n"));
    EXPECT_THAT(text, HasSubstr("                        KV cache defragmentation threshold (default: -1.0, < 0 - disabled)\n"));
    EXPECT_THAT(text, HasSubstr("  --yarn-ext-factor N   YaRN: extrapolation mix factor (default: 1.0, 0.0 = full interpolation)\n"));
    EXPECT_THAT(text, HasSubstr("  -cb, --cont-batching  enable continuous batching (a.k.a dynamic batching) (default: disabled)\n"));
    EXPECT_THAT(text, HasSubstr("otherwise models/7B/ggml-model-f16.gguf)\n"));
    EXPECT_THAT(text, HasSubstr("                        (default: 0, 0 = disabled, 1 = Mirostat, 2 = Mirostat 2.0)\n"));
    // As a float, 0.95 is stored slightly below 0.95 (about 0.94999999), so one decimal gives 0.9
    // and not 1.0.
    EXPECT_THAT(text, HasSubstr("  --top-p N             top-p sampling (default: 0.9, 1.0 = disabled)\n")) << "0.95 with one decimal";
}

// The values set here differ from the defaults, so text that ignored its argument and showed a
// fresh record would fail.
TEST(ArgUsage, ShowsTheRecordHandedIn) {
    gpt_params p;
    p.ctx_size          = 4096;
    p.flash_attn        = true;
    p.display_prompt    = false;
    // The outer record has a top_k of its own, which stays at 40; finding 7 in the text shows that
    // the nested sampling settings are what gets printed.
    p.sparams.top_k     = 7;
    // Temperature comes before min_p here, the reverse of the default order, so a printer that
    // sorted the samplers would be caught. The expected texts are "temperature;min_p" and "tm".
    p.sparams.sampling_seq = { llama_sampler_type::TEMPERATURE, llama_sampler_type::MIN_P };
    const std::string text = usage_of(p);
    EXPECT_THAT(text, HasSubstr("size of the prompt context (default: 4096, 0 = loaded from model)\n"));
    EXPECT_THAT(text, HasSubstr("enable Flash Attention (default: enabled)\n"));
    EXPECT_THAT(text, HasSubstr("don't print prompt at generation (default: true)\n"));
    EXPECT_THAT(text, HasSubstr("top-k sampling (default: 7, 0 = disabled)\n"));
    EXPECT_THAT(text, HasSubstr("(default: temperature;min_p)\n"));
    EXPECT_THAT(text, HasSubstr("(default: tm)\n"));
}

TEST(ArgUsage, EntriesInOrderWithConditionalBlocks) {
    const std::string text = usage_of(gpt_params());
    // A trailing blank or comma keeps a short option from matching a longer one: "  -t " cannot
    // match the "-tb" entry, nor "  -m " the "-md" one. The list is not complete; entries may
    // stand between two neighbours, but an entry listed here must be printed.
    const char * order[] = { "  -h,", "  --version", "  -i,", "  --special", "  --interactive-specials", "  -cnv", "  -r ",
                             "  -s ", "  -t ", "  -tb ", "  -td ", "  -tbd ", "  -p ", "  -e,", "  -f ", "  -bf ", "  -n ",
                             "  --samplers", "  --mirostat N", "  -l ", "  --grammar ", "  --cfg-negative-prompt ",
                             "  --rope-scaling", "  --pooling", "  -dt ", "  --temp", "  --hellaswag ", "  --keep",
                             "  -cb", "  -fa", "  --mmproj", "  --image", "  --mlock", "  --no-mmap", "  --numa",
                             "  -ngl", "  -ngld", "  -sm", "  -ts", "  -mg", "  --rpc", "  -gan", "  -ctk", "  --lora ",
                             "  --control-vector ", "  -m ", "  -md", "  -hfr", "  -ld", "  --override-kv", "  -ptc",
                             "  --check-tensors" };
    size_t at = 0;
    for (const char * entry : order) {
        // The leading newline ties the match to the start of a line, so an option mentioned inside
        // a description does not count. Searching from at means an entry found only earlier is
        // reported as missing.
        const size_t found = text.find(std::string("\n") + entry, at);
        // This has to stop the test: npos + 1 wraps to 0, and the next search would start again
        // from the top.
        ASSERT_NE(found, std::string::npos) << entry << " missing or out of order";
        // Moving one past the matched newline prevents the same match from serving twice, while
        // the newline of the next entry still lies ahead.
        at = found + 1;
    }
    EXPECT_EQ(text.find("\n  -j "), std::string::npos) << "no entry for an option the parser rejects";
    EXPECT_THAT(text, HasSubstr("\n                          - layer (default): split layers and KV across GPUs\n"));
    EXPECT_THAT(text, HasSubstr("\n                          - numactl: use the CPU map provided by numactl\n"));
}

} // namespace
