// Model file identification over tiny files made here: every magic and version word, the family
// tests of unversioned headers with their boundaries, short files, GGUF files written with the
// library's writer (with and without the keys identification reads), broken and missing files.
#include "../scratch_dir.h"

#include "load/file-format.h"

#include "gguf.h"
#include "held-pipe.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace {

// Writes small files into a scratch directory, passes their paths to check_file_format and
// compares three things: the returned format, the metadata record and the text printed. Two tables
// drive the parameterised tests, one of raw header words and one of GGUF metadata built through
// callbacks. The remaining tests cover paths that cannot be read, the container version, damaged
// GGUF files and a record reused between calls. Many tests preload the record with 777, 8 and 9,
// so that a field left alone can be told from one that was filled.
constexpr uint32_t GGML = 0x67676D6C;
constexpr uint32_t GGMF = 0x67676D66;
constexpr uint32_t GGJT = 0x67676A74;
// The words are stored low byte first, so this one reads G, G, U, F in the file, while GGML reads
// l, m, g, g. That is why the row with "ggml" in text order expects FF_UNKNOWN.
constexpr uint32_t GGUF = 0x46554747;

struct header_case {
    const char *          name;
    // The whole content of the file. It may hold zero bytes, so its length comes from the string
    // and not from a terminator.
    std::string           bytes;
    FileFormat            expected;
};

TEST_ROW_NAME(header_case, name)

// Header words after the magic: GPT-J and GPT-2 put ftype at word 7 and word 6, NeoX par_res at
// word 7 and ftype at word 8.
std::string gptj(uint32_t ftype)  { return le_words({GGML, 50400, 2048, 4096, 16, 28, 64, ftype}); }
// Counting the magic as word 0, ftype is the seventh and last word, so these files are 28 bytes
// long and have no word 7.
std::string gpt2(uint32_t vocab, uint32_t ftype) { return le_words({GGML, vocab, 1024, 768, 12, 12, ftype}); }
// Both par_res and ftype choose the answer. With par_res 0, ftype 9000 gives FF_NEOX_7 and 9001
// gives FF_NEOX_2; with ftype 1, par_res 1 gives FF_NEOX_6, 0 gives FF_NEOX_7 and 0xFFFFFFFF gives
// FF_NEOX_2.
std::string neox(uint32_t par_res, uint32_t ftype) {
    return le_words({GGML, 50432, 2048, 2560, 32, 32, 80, par_res, ftype});
}

// Neighbouring rows sit on both sides of a limit: vocabulary 33000 is still llama and 33001 is
// not; GPT-J ftype 1 gives FF_GPTJ_1 and 2 gives FF_GPTJ_3. Short headers must still get an
// answer: gptj(7) cut to 28 bytes loses its ftype word and gives FF_GPTJ_1, although a stored 7
// lies between the rows for 2 and 999, which give FF_GPTJ_3. With vocabulary 49152, word 5
// separates the families: 32 gives FF_NEOX_6, 24 gives FF_GPT2_4.
const header_case k_headers[] = {
    {"llama_32000",            le_words({GGML, 32000}),          FF_LLAMA_GGML},
    {"llama_lowest_vocab",     le_words({GGML, 31998}),          FF_LLAMA_GGML},
    {"llama_highest_vocab",    le_words({GGML, 33000}),          FF_LLAMA_GGML},
    {"past_llama_is_neox",     le_words({GGML, 33001}),          FF_NEOX_7},
    {"mpt_4096",               le_words({GGML, 4096}),           FF_MPT_1},
    {"mpt_7168",               le_words({GGML, 7168}),           FF_MPT_1},
    {"gptj_ftype_0",           gptj(0),                          FF_GPTJ_1},
    {"gptj_ftype_1",           gptj(1),                          FF_GPTJ_1},
    {"gptj_ftype_2",           gptj(2),                          FF_GPTJ_3},
    {"gptj_ftype_999",         gptj(999),                        FF_GPTJ_3},
    {"gptj_ftype_1002",        gptj(1002),                       FF_GPTJ_4},
    {"gptj_ftype_1999",        gptj(1999),                       FF_GPTJ_4},
    {"gptj_ftype_2000",        gptj(2000),                       FF_GPTJ_5},
    {"gptj_without_ftype",     gptj(7).substr(0, 28),            FF_GPTJ_1},
    {"gpt2_ftype_1",           gpt2(50257, 1),                   FF_GPT2_1},
    {"gpt2_ftype_2",           gpt2(50257, 2),                   FF_GPT2_2},
    {"gpt2_ftype_1000",        gpt2(50257, 1000),                FF_GPT2_3},
    {"gpt2_ftype_2001",        gpt2(50257, 2001),                FF_GPT2_4},
    {"gpt2_vocab_49157",       gpt2(49157, 0),                   FF_GPT2_1},
    {"neox_shape_49152",       le_words({GGML, 49152, 4096, 2560, 32, 32, 2001}), FF_NEOX_6},
    {"neox_shape_24_layers",   le_words({GGML, 49152, 4096, 2560, 32, 24, 2001}), FF_GPT2_4},
    {"neox_par_res_1_ftype_1", neox(1, 1),                       FF_NEOX_6},
    {"neox_par_res_0_ftype_1", neox(0, 1),                       FF_NEOX_7},
    {"neox_par_res_0_ftype_1003", neox(0, 1003),                 FF_NEOX_5},
    {"neox_par_res_1_ftype_1003", neox(1, 1003),                 FF_NEOX_4},
    {"neox_par_res_1_ftype_1025", neox(1, 1025),                 FF_NEOX_2},
    {"neox_par_res_1_ftype_2002", neox(1, 2002),                 FF_NEOX_6},
    {"neox_par_res_0_ftype_9000", neox(0, 9000),                 FF_NEOX_7},
    {"neox_par_res_0_ftype_9001", neox(0, 9001),                 FF_NEOX_2},
    {"neox_par_res_0_ftype_2",    neox(0, 2),                    FF_NEOX_2},
    {"neox_no_par_res_word",      neox(3, 0),                    FF_NEOX_2},
    {"neox_huge_par_res",         neox(0xFFFFFFFF, 1),           FF_NEOX_2},
    {"ggml_magic_only",           le_words({GGML}),              FF_NEOX_7},
    {"rwkv_100",                  le_words({GGMF, 100}),         FF_RWKV_1},
    {"rwkv_101",                  le_words({GGMF, 101}),         FF_RWKV_2},
    {"ggmf_version_1",            le_words({GGMF, 1}),           FF_LLAMA_GGMF},
    {"ggmf_without_version",      le_words({GGMF}),              FF_LLAMA_GGMF},
    {"ggjt_1",                    le_words({GGJT, 1, 32000}),    FF_LLAMA_GGJT_V1},
    {"ggjt_2",                    le_words({GGJT, 2, 32000}),    FF_LLAMA_GGJT_V2},
    {"ggjt_3",                    le_words({GGJT, 3, 32000}),    FF_LLAMA_GGJT_V3},
    {"ggjt_7",                    le_words({GGJT, 7}),           FF_LLAMA_GGJT_V3},
    {"ggjt_without_version",      le_words({GGJT}),              FF_LLAMA_GGJT_V3},
    {"unknown_magic",             "abcdefgh",                    FF_UNKNOWN},
    {"ggml_bytes_in_text_order",  "ggml" + le_words({32000}),    FF_UNKNOWN},
    {"three_bytes",               "lmg",                         FF_UNKNOWN},
    {"empty_file",                "",                            FF_UNKNOWN},
};

class HeaderIdentification : public ::testing::TestWithParam<header_case> {};

TEST_P(HeaderIdentification, AnswersTheFormatOfTheHeader) {
    scratch_dir dir;
    // The rows share one file name, so different answers can only come from the bytes.
    const std::string path = dir.write("model.bin", GetParam().bytes);
    // Legacy headers never touch the record.
    FileFormatExtraMeta meta{777, 8, 9};
    EXPECT_EQ(check_file_format(path.c_str(), &meta), GetParam().expected);
    // 777 and 8 differ from the record's own defaults of 2048 and 0, so resetting the record would
    // fail here just as filling it would.
    EXPECT_EQ(meta.n_ctx_train, 777);
    EXPECT_EQ(meta.gguf_version, 8);
    EXPECT_EQ(meta.architecture, 9);
    // The record is optional, and leaving it out must not change the answer.
    EXPECT_EQ(check_file_format(path.c_str(), nullptr), GetParam().expected);
}

// The last argument makes the test names. GoogleTest needs them to be unique and made of letters,
// digits and underscores, which limits what a row's name may contain.
INSTANTIATE_TEST_SUITE_P(Headers, HeaderIdentification, ::testing::ValuesIn(k_headers), test_names::param_name);

TEST(FileFormatRecord, StartsWithTheTrainingContextOfOldModels) {
    const FileFormatExtraMeta meta;
    EXPECT_EQ(meta.n_ctx_train, 2048);
    EXPECT_EQ(meta.gguf_version, 0);
    EXPECT_EQ(meta.architecture, MODEL_ARCH_OTHER);
    // Checked when the test is compiled: three fields of 4 bytes make 12, so an added field or a
    // wider one stops the build.
    static_assert(sizeof(FileFormatExtraMeta) == 12, "three 32-bit fields");
    static_assert(sizeof(FileFormat) == 4, "a 32-bit code");
}

TEST(FileFormatFailure, MissingFileIsUnknownWithAMessage) {
    scratch_dir dir;
    const std::string path = dir.path("absent.gguf");
    testing::internal::CaptureStderr();
    EXPECT_EQ(check_file_format(path.c_str(), nullptr), FF_UNKNOWN);
    // Compares the whole captured text, so a second message or a changed line ending fails as
    // well.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "check_file_format: failed to open '" + path + "'\n");
}

TEST(FileFormatFailure, DirectoryAndNullPathAreUnknown) {
    scratch_dir dir;
    testing::internal::CaptureStderr();
    // A directory gets as far as the read before it fails, so its message differs from that of a
    // path that cannot be opened.
    EXPECT_EQ(check_file_format(dir.dir().c_str(), nullptr), FF_UNKNOWN);
    // A null path must be reported like a missing file, with an empty name between the quotes.
    EXPECT_EQ(check_file_format(nullptr, nullptr), FF_UNKNOWN);
    // One capture holds the messages of both calls, which is why the checks below search for parts
    // of the text.
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("failed to read '" + dir.dir() + "'"), std::string::npos) << err;
    EXPECT_NE(err.find("failed to open ''"), std::string::npos) << err;
}

// A pipe is refused without opening it (with no writer, opening would wait for one): this one has a
// writer and an old model's header waiting, which a reader taking it for a file would identify.
TEST(FileFormatFailure, PipeIsUnknownWithoutBeingRead) {
    scratch_dir     dir;
    const std::string header = le_words({GGJT, 3, 32000, 0, 0, 0, 0, 0, 0}); // all the words read
    held_pipe       pipe(dir.path("model.pipe"), header);
    // A missing file answers FF_UNKNOWN too, so without this stop a pipe that was not created
    // could satisfy the first check for the wrong reason.
    ASSERT_TRUE(pipe.ok());
    testing::internal::CaptureStderr();
    EXPECT_EQ(check_file_format(pipe.path.c_str(), nullptr), FF_UNKNOWN);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "check_file_format: '" + pipe.path + "' is not a regular file\n");
}

// GGUF files: the metadata is made by `fill` and written with the library's writer.
struct gguf_case {
    const char *                        name;
    // Called by write_gguf on an empty context, before the file is written; it adds the keys and
    // leaves freeing the context to write_gguf.
    std::function<void(gguf_context *)> fill;
    FileFormatExtraMeta                 expected;  // from a record that held {777, 8, 9}
    // "unknown" where the file gives no usable architecture name.
    const char *                        reported;  // the architecture line's text
    // An empty string is a check of its own: standard error must then stay empty.
    const char *                        warning;   // part of the expected standard-error text, or ""
};

TEST_ROW_NAME(gguf_case, name)

std::string write_gguf(const scratch_dir & dir, const std::function<void(gguf_context *)> & fill) {
    gguf_context * ctx = gguf_init_empty();
    fill(ctx);
    // The name is fixed, so a second call with the same directory replaces the earlier file.
    const std::string path = dir.path("model.gguf");
    // The check is not fatal: GoogleTest's ASSERT macros need a function returning void, and the
    // context still has to be freed below.
    EXPECT_TRUE(gguf_write_to_file(ctx, path.c_str(), /*only_meta =*/ false));
    gguf_free(ctx);
    return path;
}

void arch(gguf_context * c, const char * a) { gguf_set_val_str(c, "general.architecture", a); }

// The context key is looked up under the file's own architecture name, so "gemma" ignores
// llama.context_length and keeps 777. Without a usable architecture the whole record stays {777,
// 8, 9}, version included. With one, version and architecture are filled even if the context is
// missing or refused. A context of another integer type is accepted when it is positive and fits
// in 32 signed bits: 32768 as u64 passes, while 0, -5 and 2147483648 are refused with a warning.
const gguf_case k_gguf[] = {
    {"llama_with_context", [](gguf_context * c) { arch(c, "llama"); gguf_set_val_u32(c, "llama.context_length", 4096); },
     {4096, 3, MODEL_ARCH_OTHER}, "llama", ""},
    {"phi2", [](gguf_context * c) { arch(c, "phi2"); gguf_set_val_u32(c, "phi2.context_length", 2048); },
     {2048, 3, MODEL_ARCH_PHI2}, "phi2", ""},
    {"falcon_without_context", [](gguf_context * c) { arch(c, "falcon"); },
     {777, 3, MODEL_ARCH_FALCON}, "falcon", ""},
    {"mamba_long_context", [](gguf_context * c) { arch(c, "mamba"); gguf_set_val_u32(c, "mamba.context_length", 1048576); },
     {1048576, 3, MODEL_ARCH_MAMBA}, "mamba", ""},
    {"arch_compared_exactly", [](gguf_context * c) { arch(c, "Falcon"); gguf_set_val_u32(c, "Falcon.context_length", 512); },
     {512, 3, MODEL_ARCH_OTHER}, "Falcon", ""},
    {"other_arch_key_ignored", [](gguf_context * c) { arch(c, "gemma"); gguf_set_val_u32(c, "llama.context_length", 512); },
     {777, 3, MODEL_ARCH_OTHER}, "gemma", ""},
    {"no_architecture", [](gguf_context * c) { gguf_set_val_u32(c, "llama.context_length", 4096); },
     {777, 8, 9}, "unknown", ""},
    {"empty_architecture", [](gguf_context * c) { arch(c, ""); },
     {777, 8, 9}, "unknown", ""},
    {"architecture_not_a_string", [](gguf_context * c) { gguf_set_val_u32(c, "general.architecture", 1); },
     {777, 8, 9}, "unknown", "ignoring 'general.architecture': a u32, not a string"},
    {"context_as_i32", [](gguf_context * c) { arch(c, "llama"); gguf_set_val_i32(c, "llama.context_length", 8192); },
     {8192, 3, MODEL_ARCH_OTHER}, "llama", ""},
    {"context_as_u64", [](gguf_context * c) { arch(c, "llama"); gguf_set_val_u64(c, "llama.context_length", 32768); },
     {32768, 3, MODEL_ARCH_OTHER}, "llama", ""},
    {"context_zero", [](gguf_context * c) { arch(c, "llama"); gguf_set_val_u32(c, "llama.context_length", 0); },
     {777, 3, MODEL_ARCH_OTHER}, "llama", "ignoring 'llama.context_length' = 0: not a context length"},
    {"context_past_int32", [](gguf_context * c) { arch(c, "llama"); gguf_set_val_u32(c, "llama.context_length", 0x80000000u); },
     {777, 3, MODEL_ARCH_OTHER}, "llama", "ignoring 'llama.context_length' = 2147483648"},
    {"context_negative", [](gguf_context * c) { arch(c, "llama"); gguf_set_val_i64(c, "llama.context_length", -5); },
     {777, 3, MODEL_ARCH_OTHER}, "llama", "ignoring 'llama.context_length' = -5"},
    {"context_as_text", [](gguf_context * c) { arch(c, "llama"); gguf_set_val_str(c, "llama.context_length", "4096"); },
     {777, 3, MODEL_ARCH_OTHER}, "llama", "ignoring 'llama.context_length': a str, not an integer"},
    {"context_as_float", [](gguf_context * c) { arch(c, "llama"); gguf_set_val_f32(c, "llama.context_length", 4096.0f); },
     {777, 3, MODEL_ARCH_OTHER}, "llama", "ignoring 'llama.context_length': a f32, not an integer"},
};

class GgufIdentification : public ::testing::TestWithParam<gguf_case> {};

TEST_P(GgufIdentification, FillsTheRecordFromTheMetadata) {
    const gguf_case & c = GetParam();
    scratch_dir dir;
    const std::string path = write_gguf(dir, c.fill);

    // The starting values the expected column is written against: a 777 there means the context
    // was not written.
    FileFormatExtraMeta meta{777, 8, 9};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const FileFormat ff = check_file_format(path.c_str(), &meta);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(ff, FF_GGUF);
    // The architecture line has to be all of standard output, including the newline in front of
    // it.
    EXPECT_EQ(out, std::string("\nThe reported GGUF Arch is: ") + c.reported + "\n");
    EXPECT_EQ(meta.n_ctx_train, c.expected.n_ctx_train);
    EXPECT_EQ(meta.gguf_version, c.expected.gguf_version);
    EXPECT_EQ(meta.architecture, c.expected.architecture);
    // A row with a warning needs only part of the text to match, so its wording may go on after
    // that part.
    if (*c.warning) {
        EXPECT_NE(err.find(c.warning), std::string::npos) << err;
    } else {
        EXPECT_EQ(err, "");
    }

    // Without a record nothing is filled, and nothing breaks.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(check_file_format(path.c_str(), nullptr), FF_GGUF);
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
}

INSTANTIATE_TEST_SUITE_P(Gguf, GgufIdentification, ::testing::ValuesIn(k_gguf), test_names::param_name);

std::string read_all(const std::string & path) {
    std::string bytes;
    FILE * f = fopen(path.c_str(), "rb");
    char buf[4096];
    // A file that did not open makes the condition false at once, and the result is empty.
    // Otherwise fread returns 0 at the end: 5000 bytes arrive as 4096, then 904, then 0.
    for (size_t n; f && (n = fread(buf, 1, sizeof(buf), f)) > 0;) {
        bytes.append(buf, n);
    }
    if (f) {
        fclose(f);
    }
    return bytes;
}

// Shared by the version and truncation tests, which change the bytes of the finished file instead
// of its keys.
const auto k_llama_2048 = [](gguf_context * c) {
    arch(c, "llama");
    gguf_set_val_u32(c, "llama.context_length", 2048);
};

TEST(GgufIdentificationVersion, ReportsTheContainerVersion) {
    scratch_dir dir;
    std::string bytes = read_all(write_gguf(dir, k_llama_2048));
    // Version 2 has the layout of version 3: only the version word differs.
    bytes[4] = 2;
    const std::string path = dir.write("v2.gguf", bytes);
    FileFormatExtraMeta meta;
    testing::internal::CaptureStdout();
    EXPECT_EQ(check_file_format(path.c_str(), &meta), FF_GGUF);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(meta.gguf_version, 2);
    EXPECT_EQ(meta.n_ctx_train, 2048);
}

// A file with the GGUF magic that the reader refuses still answers GGUF (the GGUF load then
// fails with the reader's detailed message) and leaves the record alone.
TEST(GgufIdentificationBroken, EveryTruncationAnswersGgufWithoutTouchingTheRecord) {
    scratch_dir dir;
    const std::string whole = read_all(write_gguf(dir, k_llama_2048));
    // read_all returns an empty string when it cannot open the file. The loop below would then not
    // run at all, and its checks would pass without testing anything.
    ASSERT_GT(whole.size(), 8u);
    // Starts at 4 because fewer bytes do not hold the whole magic, and stops one byte short of the
    // complete file.
    for (size_t n = 4; n < whole.size(); ++n) {
        const std::string path = dir.write("cut.gguf", whole.substr(0, n));
        FileFormatExtraMeta meta{777, 8, 9};
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const FileFormat ff = check_file_format(path.c_str(), &meta);
        const std::string err = testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(ff, FF_GGUF) << n;
        // The message is the only sign of a refusal, since the returned format is FF_GGUF either
        // way.
        const bool refused = err.find("starts like a GGUF file but its metadata cannot be read") != std::string::npos;
        // The metadata ends at most one alignment (32 bytes) before the end: a cut before that
        // leaves it incomplete.
        if (n + GGUF_DEFAULT_ALIGNMENT <= whole.size()) {
            EXPECT_TRUE(refused) << n;
        }
        // A cut that the reader accepts may fill the record, so the old values are required only
        // after a refusal.
        if (refused) {
            EXPECT_EQ(meta.n_ctx_train, 777) << n;
            EXPECT_EQ(meta.gguf_version, 8) << n;
            EXPECT_EQ(meta.architecture, 9) << n;
        }
    }
    // Twelve bytes hold the magic, the version and half of the 64-bit tensor count, so this cut
    // falls inside the fixed header. The check below also wants the file's path in the message.
    const std::string path = dir.write("cut.gguf", whole.substr(0, 12));
    testing::internal::CaptureStderr();
    check_file_format(path.c_str(), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("check_file_format: '" + path +
                                                          "' starts like a GGUF file but its metadata cannot be read"),
              std::string::npos);
}

TEST(GgufIdentificationBroken, GarbageAfterTheMagic) {
    scratch_dir dir;
    // The version is a valid 3, but the tensor count after it has all its bits set and the file
    // ends halfway through the next count.
    const std::string path = dir.write("garbage.gguf", le_words({GGUF, 3, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}));
    FileFormatExtraMeta meta{777, 8, 9};
    testing::internal::CaptureStderr();
    EXPECT_EQ(check_file_format(path.c_str(), &meta), FF_GGUF);
    testing::internal::GetCapturedStderr();
    // As with a truncated file, the record must be untouched, including the version, although that
    // word itself was readable.
    EXPECT_EQ(meta.n_ctx_train, 777);
    EXPECT_EQ(meta.gguf_version, 8);
    EXPECT_EQ(meta.architecture, 9);
}

// The process keeps one record for every identification: a later file that lacks the context key
// leaves the earlier value in place.
TEST(GgufIdentificationSequence, FieldsNotWrittenKeepEarlierValues) {
    scratch_dir dir;
    // Starts from the defaults here, not from marker values, and is passed to both calls without a
    // reset.
    FileFormatExtraMeta meta;
    testing::internal::CaptureStdout();
    // The temporary path string lives until the end of the full statement, so the pointer from
    // c_str() stays valid during the call.
    check_file_format(write_gguf(dir, [](gguf_context * c) {
        arch(c, "phi2");
        gguf_set_val_u32(c, "phi2.context_length", 4096);
    }).c_str(), &meta);
    // This replaces the first model.gguf with a file that names an architecture but has no context
    // key.
    check_file_format(write_gguf(dir, [](gguf_context * c) { arch(c, "llama"); }).c_str(), &meta);
    testing::internal::GetCapturedStdout();
    // The record now mixes two files: 4096 comes from the phi2 file, while the architecture was
    // overwritten by the llama one. A caller that wants the values of one file alone has to pass a
    // fresh record.
    EXPECT_EQ(meta.n_ctx_train, 4096);
    EXPECT_EQ(meta.gguf_version, 3);
    EXPECT_EQ(meta.architecture, MODEL_ARCH_OTHER);
}

}  // namespace
