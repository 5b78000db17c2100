// Option parser: argv cases and the fields they set, malformed command lines and their error
// texts, files named by options, the model path default and the exits of gpt_params_parse.

#include "arg/arg-parser.h"
#include "test-names.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <unistd.h>

namespace {

// argv with a program name in front, owning its strings.
struct command_line {
    // Backing storage for argv: the pointers below lead into these strings, so args must not
    // change once the constructor has run. A copied command_line would still point at the strings
    // of the object it was copied from.
    std::vector<std::string> args;
    std::vector<char *>      argv;

    explicit command_line(std::vector<std::string> a) : args(std::move(a)) {
        // The program name goes in before any pointer is taken. Inserting at the front moves the
        // strings and may reallocate the vector, which would leave pointers gathered earlier
        // dangling.
        args.insert(args.begin(), "prog");
        for (std::string & s : args) {
            argv.push_back(s.data());
        }
        // Closes argv with a null pointer, as main receives it. It sits in argv only, so argc()
        // does not count it.
        argv.push_back(nullptr);
    }
    // Counts args rather than argv, which leaves out the closing null: { "-c", "8" } gives 3,
    // while argv holds 4 entries.
    int argc() const { return static_cast<int>(args.size()); }
};

// For command lines that must succeed. It returns void because ASSERT_TRUE needs that, and a
// failed assertion leaves only this helper, so the calling test carries on. The command_line is
// gone once this returns, so checks made on p afterwards rely on p owning its texts.
void parse(const std::vector<std::string> & args, gpt_params & p) {
    command_line cl(args);
    ASSERT_TRUE(gpt_params_parse_ex(cl.argc(), cl.argv.data(), p));
}

// The message of the exception parse raises, or "" when it succeeds.
std::string parse_error(const std::vector<std::string> & args, gpt_params & p) {
    // The counterpart of parse for failing input: the exception is caught here and its text handed
    // back, while p keeps whatever had been set before the throw.
    command_line cl(args);
    // The capture keeps the parser's messages out of the test log. GoogleTest allows one stderr
    // capture at a time, so it must be closed before a caller starts its own.
    testing::internal::CaptureStderr();
    std::string what;
    try {
        gpt_params_parse_ex(cl.argc(), cl.argv.data(), p);
    } catch (const std::exception & ex) {
        // Catching inside the function lets both outcomes reach GetCapturedStderr below, so the
        // capture is closed whether or not parsing throws.
        what = ex.what();
    }
    // The captured text is dropped on purpose; MessagesOnStandardError checks what is printed.
    testing::internal::GetCapturedStderr();
    return what;
}

// The value expected when a thread option is given zero or a negative number. hardware_concurrency
// may return 0 where the count is unknown, so this is not guaranteed to be positive.
const int32_t hw_threads = static_cast<int32_t>(std::thread::hardware_concurrency());

// One row of the table: the words after the program name and the check to run on the parsed
// result.
struct argv_case {
    const char *                                 name;
    std::vector<std::string>                     args;
    // Runs after parsing, on a read-only gpt_params. An ASSERT inside it leaves just the lambda,
    // which is enough to guard the indexing that follows it.
    std::function<void(const gpt_params & p)>    check;
};

TEST_ROW_NAME(argv_case, name)

class ArgvCase : public testing::TestWithParam<argv_case> {};

TEST_P(ArgvCase, SetsFields) {
    // A fresh object for every row, so a check may also rely on the defaults of fields its options
    // do not touch.
    gpt_params p;
    testing::internal::CaptureStderr(); // the GPU warnings
    parse(GetParam().args, p);
    testing::internal::GetCapturedStderr();
    // Runs after the capture has been closed, so anything the check prints reaches the log.
    GetParam().check(p);
}

// Success cases, one test per row. A row with empty args checks the defaults and the steps the
// parser takes without options.
const argv_case k_argv_cases[] = {
    { "underscores_in_long_option", { "--ctx_size", "4096" }, [](const gpt_params & p) { EXPECT_EQ(p.ctx_size, 4096); } },
    { "short_and_long", { "-c", "1024", "--batch-size", "64", "-ub", "32", "-n", "-2" }, [](const gpt_params & p) {
        EXPECT_EQ(p.ctx_size, 1024);
        EXPECT_EQ(p.batch_size, 64);
        EXPECT_EQ(p.ubatch_size, 32);
        // A word starting with a dash is still taken as the value when the option before it
        // expects one: "-2" is the number for -n, not an unknown option.
        EXPECT_EQ(p.n_predict, -2); } },
    { "integer_leading_part", { "--keep", " +12abc" }, [](const gpt_params & p) { EXPECT_EQ(p.keep, 12); } },
    { "threads", { "-t", "3", "-tb", "0", "-td", "-3", "--threads-batch-draft", "7" }, [](const gpt_params & p) {
        // A positive count is stored as given, here 3 and 7 for the batch draft threads. Zero (-tb
        // 0) and a negative number (-td -3) are both replaced by the hardware count.
        EXPECT_EQ(p.n_threads, 3);
        EXPECT_EQ(p.n_threads_batch, hw_threads);
        EXPECT_EQ(p.n_threads_draft, hw_threads);
        EXPECT_EQ(p.n_threads_batch_draft, 7); } },
    { "seed_minus_one", { "-s", "-1" }, [](const gpt_params & p) {
        // The seed is unsigned, so -1 wraps to 4294967295, all 32 bits set. The option writes two
        // fields, the general seed and the sampler's own copy, and both are checked so that they
        // cannot drift apart.
        EXPECT_EQ(p.seed, 0xFFFFFFFFu);
        EXPECT_EQ(p.sparams.seed, 0xFFFFFFFFu); } },
    { "seed", { "--seed", "42" }, [](const gpt_params & p) {
        EXPECT_EQ(p.seed, 42u);
        EXPECT_EQ(p.sparams.seed, 42u); } },
    { "negative_temperature", { "--temp", "-1" }, [](const gpt_params & p) { EXPECT_EQ(p.sparams.temp, 0.0f); } },
    { "repeat_window_raises_history", { "--repeat-last-n", "256" }, [](const gpt_params & p) {
        // The history length n_prev must cover the repeat window, so a window above the default 64
        // raises it: 256 gives 256. The next row shows that a smaller window, 16, leaves it at 64.
        EXPECT_EQ(p.sparams.repeat_last_n, 256);
        EXPECT_EQ(p.sparams.n_prev, 256); } },
    { "repeat_window_keeps_history", { "--repeat-last-n", "16" }, [](const gpt_params & p) {
        EXPECT_EQ(p.sparams.repeat_last_n, 16);
        EXPECT_EQ(p.sparams.n_prev, 64); } },
    { "sampling_values", { "--top-k", "5", "--top-p", "0.5", "--min-p", "0.25", "--tfs", "0.75", "--typical", "0.5",
                           "--repeat-penalty", "1.5", "--frequency-penalty", "0.25", "--presence-penalty", "0.5",
                           "--dynatemp-range", "2", "--dynatemp-exp", "3", "--mirostat", "2", "--mirostat-lr", "0.5",
                           "--mirostat-ent", "4", "--cfg-scale", "2.5", "--cfg-negative-prompt", "no", "--penalize-nl" },
      [](const gpt_params & p) {
        // The fractions in this row, such as 0.25, 0.75 and 2.5, are exact in binary, so comparing
        // floats with EXPECT_EQ is sound here.
        const llama_sampling_params & s = p.sparams;
        EXPECT_EQ(s.top_k, 5);
        EXPECT_EQ(s.top_p, 0.5f);
        EXPECT_EQ(s.min_p, 0.25f);
        EXPECT_EQ(s.tfs, 0.75f);
        EXPECT_EQ(s.typical_p, 0.5f);
        EXPECT_EQ(s.repeat_penalty, 1.5f);
        EXPECT_EQ(s.frequency_penalty, 0.25f);
        EXPECT_EQ(s.presence_penalty, 0.5f);
        EXPECT_EQ(s.dynatemp_range, 2.0f);
        EXPECT_EQ(s.dynatemp_exp, 3.0f);
        EXPECT_EQ(s.mirostat, 2);
        EXPECT_EQ(s.mirostat_lr, 0.5f);
        EXPECT_EQ(s.mirostat_ent, 4.0f);
        EXPECT_EQ(s.cfg_scale, 2.5f);
        EXPECT_EQ(s.cfg_negative_prompt, "no");
        EXPECT_TRUE(s.penalize_nl);
        EXPECT_EQ(p.top_k, 40) << "the adapter's own group is not set by options"; } },
    { "samplers_by_name", { "--samplers", "temp;top-k;nucleus;bogus" }, [](const gpt_params & p) {
        // Four names go in and three samplers come out: "bogus" is skipped without an error. The
        // given order is kept, and alternative names work, with "nucleus" standing for TOP_P.
        ASSERT_EQ(p.sparams.sampling_seq.size(), 3u);
        EXPECT_EQ(p.sparams.sampling_seq[0], llama_sampler_type::TEMPERATURE);
        EXPECT_EQ(p.sparams.sampling_seq[1], llama_sampler_type::TOP_K);
        EXPECT_EQ(p.sparams.sampling_seq[2], llama_sampler_type::TOP_P); } },
    { "samplers_by_code", { "--sampling-seq", "mxk" }, [](const gpt_params & p) {
        // One letter per sampler: m gives MIN_P and k gives TOP_K. The x matches none and is
        // skipped, so three letters yield two entries.
        ASSERT_EQ(p.sparams.sampling_seq.size(), 2u);
        EXPECT_EQ(p.sparams.sampling_seq[0], llama_sampler_type::MIN_P);
        EXPECT_EQ(p.sparams.sampling_seq[1], llama_sampler_type::TOP_K); } },
    { "logit_bias", { "-l", "15043+1", "--logit-bias", "2-inf", "-l", "7+0.5", "-l", "7-2" }, [](const gpt_params & p) {
        const auto & b = p.sparams.logit_bias;
        // Four options leave three entries because token 7 is given twice.
        ASSERT_EQ(b.size(), 3u);
        EXPECT_EQ(b.at(15043), 1.0f);
        // The sign between token and bias belongs to the bias, so "2-inf" is token 2 with minus
        // infinity, and "7-2" further on is token 7 with -2.
        EXPECT_TRUE(std::isinf(b.at(2)) && b.at(2) < 0);
        EXPECT_EQ(b.at(7), -2.0f) << "a later bias for the same token overwrites"; } },
    { "tensor_split", { "-ts", "3,1" }, [](const gpt_params & p) {
        EXPECT_EQ(p.tensor_split[0], 3.0f);
        EXPECT_EQ(p.tensor_split[1], 1.0f);
        // Slots beyond the given pieces must read zero, up to the fixed array size.
        for (size_t i = 2; i < gpt_params_max_devices; ++i) {
            EXPECT_EQ(p.tensor_split[i], 0.0f);
        } } },
    { "tensor_split_runs_of_separators", { "--tensor-split", "1,,/2/3" }, [](const gpt_params & p) {
        // Comma and slash both separate, and a run of them counts as one. "1,,/2/3" therefore
        // gives 1, 2, 3 in neighbouring slots, with no zero for the gaps.
        EXPECT_EQ(p.tensor_split[0], 1.0f);
        EXPECT_EQ(p.tensor_split[1], 2.0f);
        EXPECT_EQ(p.tensor_split[2], 3.0f); } },
    // a run of a million separators is one separator (and no deep recursion)
    { "tensor_split_long_run_of_separators", { "-ts", "1" + std::string(1 << 20, ',') + "/2" }, [](const gpt_params & p) {
        EXPECT_EQ(p.tensor_split[0], 1.0f);
        EXPECT_EQ(p.tensor_split[1], 2.0f);
        EXPECT_EQ(p.tensor_split[2], 0.0f); } },
    { "tensor_split_final_separator", { "-ts", "4,/" }, [](const gpt_params & p) {
        // Separators at the end are accepted and slot 1 reads 0. Separators at the start are not:
        // the malformed table expects ",3" to fail.
        EXPECT_EQ(p.tensor_split[0], 4.0f);
        EXPECT_EQ(p.tensor_split[1], 0.0f); } },
    { "tensor_split_fifteen_pieces", { "-ts", "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15" }, [](const gpt_params & p) {
        // Fifteen pieces are the most the parser takes: the same list with a sixteenth is rejected
        // in the malformed table, so slot 15 stays 0.
        EXPECT_EQ(p.tensor_split[14], 15.0f);
        EXPECT_EQ(p.tensor_split[15], 0.0f); } },
    { "word_choices", { "--rope-scaling", "yarn", "--pooling", "cls", "-sm", "row", "--numa", "isolate" },
      [](const gpt_params & p) {
        // These options take a fixed set of words, compared with case: "row" is accepted here,
        // while "Row" is an error in the malformed table.
        EXPECT_EQ(p.rope_scaling, LLAMA_ROPE_SCALING_TYPE_YARN);
        EXPECT_EQ(p.pooling, LLAMA_POOLING_TYPE_CLS);
        EXPECT_EQ(p.split_mode, LLAMA_SPLIT_MODE_ROW);
        EXPECT_EQ(p.numa, GGML_NUMA_STRATEGY_ISOLATE); } },
    { "numa_empty_is_distribute", { "--numa", "" }, [](const gpt_params & p) { EXPECT_EQ(p.numa, GGML_NUMA_STRATEGY_DISTRIBUTE); } },
    { "numa_numactl", { "--numa", "numactl" }, [](const gpt_params & p) { EXPECT_EQ(p.numa, GGML_NUMA_STRATEGY_NUMACTL); } },
    { "rope_scale_is_inverse", { "--rope-scale", "4", "--rope-freq-base", "10000" }, [](const gpt_params & p) {
        // The stored field is a frequency scale, the inverse of the option's number: --rope-scale
        // 4 is kept as 1/4 = 0.25.
        EXPECT_EQ(p.rope_freq_scale, 0.25f);
        EXPECT_EQ(p.rope_freq_base, 10000.0f); } },
    { "yarn_and_rope", { "--rope-freq-scale", "0.5", "--yarn-orig-ctx", "4096", "--yarn-ext-factor", "0.5",
                         "--yarn-attn-factor", "2", "--yarn-beta-fast", "16", "--yarn-beta-slow", "2", "-dt", "0.1" },
      [](const gpt_params & p) {
        // Unlike --rope-scale, this option writes the same field without inverting: 0.5 stays 0.5.
        EXPECT_EQ(p.rope_freq_scale, 0.5f);
        EXPECT_EQ(p.yarn_orig_ctx, 4096);
        EXPECT_EQ(p.yarn_ext_factor, 0.5f);
        EXPECT_EQ(p.yarn_attn_factor, 2.0f);
        EXPECT_EQ(p.yarn_beta_fast, 16.0f);
        EXPECT_EQ(p.yarn_beta_slow, 2.0f);
        // 0.1 has no exact binary form; the comparison holds because the parsed text and the
        // literal 0.1f round to the same float.
        EXPECT_EQ(p.defrag_thold, 0.1f); } },
    { "logdir_gets_slash", { "-ld", "out" }, [](const gpt_params & p) { EXPECT_EQ(p.logdir, "out/"); } },
    { "logdir_keeps_slash", { "--logdir", "out/" }, [](const gpt_params & p) { EXPECT_EQ(p.logdir, "out/"); } },
    { "logdir_empty", { "--logdir", "" }, [](const gpt_params & p) { EXPECT_EQ(p.logdir, ""); } },
    { "lists", { "-r", "User:", "--reverse-prompt", "Bot:", "--image", "a.png", "--image", "b.png" }, [](const gpt_params & p) {
        // Repeated options append in command-line order, and the short and long spellings feed the
        // same list.
        EXPECT_EQ(p.reverse_prompt, (std::vector<std::string>{ "User:", "Bot:" }));
        EXPECT_EQ(p.image, (std::vector<std::string>{ "a.png", "b.png" })); } },
    { "lora_clears_mmap", { "--lora", "a.bin", "--lora-scaled", "b.bin", "0.5", "--lora-base", "base" },
      [](const gpt_params & p) {
        // --lora takes one word and gets the scale 1.0; --lora-scaled takes two, the file and its
        // scale.
        ASSERT_EQ(p.lora_adapters.size(), 2u);
        EXPECT_EQ(p.lora_adapters[0], std::make_tuple(std::string("a.bin"), 1.0f));
        EXPECT_EQ(p.lora_adapters[1], std::make_tuple(std::string("b.bin"), 0.5f));
        EXPECT_EQ(p.lora_base, "base");
        // Nothing in this row asks for --no-mmap: naming an adapter switches memory mapping off by
        // itself.
        EXPECT_FALSE(p.use_mmap); } },
    { "control_vectors", { "--control-vector", "a.gguf", "--control-vector-scaled", "b.gguf", "-0.5",
                           "--control-vector-layer-range", "2", "9" }, [](const gpt_params & p) {
        // As with the adapters, the plain option implies strength 1.0 and the scaled one reads a
        // second word, which may be negative. The layer range also takes two words, start then
        // end.
        ASSERT_EQ(p.control_vectors.size(), 2u);
        EXPECT_EQ(p.control_vectors[0].fname, "a.gguf");
        EXPECT_EQ(p.control_vectors[0].strength, 1.0f);
        EXPECT_EQ(p.control_vectors[1].fname, "b.gguf");
        EXPECT_EQ(p.control_vectors[1].strength, -0.5f);
        EXPECT_EQ(p.control_vector_layer_start, 2);
        EXPECT_EQ(p.control_vector_layer_end, 9); } },
    { "flags", { "-i", "--interactive-specials", "--special", "--embedding", "-cnv", "-cml", "--infill", "-dkvc",
                 "-nkvo", "--multiline-input", "--simple-io", "-fa", "--color", "--mlock", "--no-mmap",
                 "--verbose-prompt", "--no-display-prompt", "--check-tensors", "--hellaswag", "--winogrande",
                 "--multiple-choice", "--kl-divergence", "--ignore-eos", "--random-prompt", "--in-prefix-bos",
                 "--all-logits", "--prompt-cache-ro", "-e" }, [](const gpt_params & p) {
        // The order here gives the index printed on failure, counted from 0: "flag 9" is
        // multiline_input.
        const bool set[] = { p.interactive, p.interactive_specials, p.special, p.embedding, p.conversation, p.chatml,
                             p.infill, p.dump_kv_cache, p.no_kv_offload, p.multiline_input, p.simple_io, p.flash_attn,
                             p.color, p.mlock, p.verbose_prompt, p.check_tensors, p.hellaswag, p.winogrande,
                             p.multiple_choice, p.kl_divergence, p.ignore_eos, p.random_prompt, p.in_prefix_bos,
                             p.logits_all, p.prompt_cache_ro, p.escape };
        // sizeof counts bytes, so the loop bound relies on a bool taking one byte.
        for (size_t i = 0; i < sizeof(set); ++i) {
            EXPECT_TRUE(set[i]) << "flag " << i;
        }
        // These two are checked apart because their options clear a field that is true by default.
        EXPECT_FALSE(p.use_mmap);
        EXPECT_FALSE(p.display_prompt); } },
    { "texts", { "-m", "m.gguf", "-md", "d.gguf", "-a", "name", "--prompt-cache", "pc", "--in-prefix", "A",
                 "--in-suffix", "B", "-lcs", "s", "-lcd", "d", "--kl-divergence-base", "logits", "--mmproj", "proj",
                 "-ctk", "q8_0", "-ctv", "q4_0", "--rpc", "h:1", "--grammar", "root ::= \"a\"" },
      [](const gpt_params & p) {
        // The test creates none of these files, so parsing has to succeed on the names alone and
        // store them as given.
        EXPECT_EQ(p.model, "m.gguf");
        EXPECT_EQ(p.model_draft, "d.gguf");
        EXPECT_EQ(p.alias, "name");
        EXPECT_EQ(p.prompt_cache, "pc");
        EXPECT_EQ(p.in_prefix, "A");
        EXPECT_EQ(p.in_suffix, "B");
        EXPECT_EQ(p.lookup_cache_static, "s");
        EXPECT_EQ(p.lookup_cache_dynamic, "d");
        EXPECT_EQ(p.logits_file, "logits");
        EXPECT_EQ(p.mmproj, "proj");
        EXPECT_EQ(p.cache_type_k, "q8_0");
        EXPECT_EQ(p.cache_type_v, "q4_0");
        EXPECT_EQ(p.rpc_servers, "h:1");
        EXPECT_EQ(p.sparams.grammar, "root ::= \"a\""); } },
    { "counts", { "--draft", "8", "--chunks", "3", "-np", "4", "-ns", "6", "-ps", "0.25", "-gan", "4", "-gaw", "256",
                  "-ngl", "99", "-ngld", "7", "-mg", "1", "--ppl-stride", "32", "--ppl-output-type", "1", "-ptc", "10",
                  "--hellaswag-tasks", "100", "--winogrande-tasks", "-1", "--multiple-choice-tasks", "5" },
      [](const gpt_params & p) {
        EXPECT_EQ(p.draft, 8);
        EXPECT_EQ(p.chunks, 3);
        EXPECT_EQ(p.parallel, 4);
        EXPECT_EQ(p.sequences, 6);
        EXPECT_EQ(p.p_split, 0.25f);
        EXPECT_EQ(p.grp_attn_n, 4);
        EXPECT_EQ(p.grp_attn_w, 256);
        EXPECT_EQ(p.n_gpu_layers, 99);
        EXPECT_EQ(p.n_gpu_layers_draft, 7);
        EXPECT_EQ(p.main_gpu, 1);
        EXPECT_EQ(p.ppl_stride, 32);
        EXPECT_EQ(p.ppl_output_type, 1);
        EXPECT_EQ(p.print_token_count, 10);
        EXPECT_EQ(p.hellaswag_tasks, 100u);
        // The value is read as a 32-bit integer before it is widened, so -1 ends up as the largest
        // size_t. The malformed table has the other side: -99999999999 does not fit in 32 bits and
        // is an error.
        EXPECT_EQ(p.winogrande_tasks, SIZE_MAX) << "sizes are the 32-bit value sign-extended";
        EXPECT_EQ(p.multiple_choice_tasks, 5u); } },
    { "override_kv_gets_terminator", { "--override-kv", "a.b=int:5", "--override-kv", "c=bool:true" },
      [](const gpt_params & p) {
        // Two overrides plus one closing entry with an empty key, which lets a reader walk the
        // list without knowing its length. The terminator is added once for the list, not once per
        // option, and a list with no overrides stays empty, as the next row checks.
        ASSERT_EQ(p.kv_overrides.size(), 3u);
        EXPECT_STREQ(p.kv_overrides[0].key, "a.b");
        EXPECT_EQ(p.kv_overrides[0].val_i64, 5);
        EXPECT_STREQ(p.kv_overrides[1].key, "c");
        EXPECT_EQ(p.kv_overrides[2].key[0], '\0'); } },
    { "no_overrides_no_terminator", {}, [](const gpt_params & p) { EXPECT_TRUE(p.kv_overrides.empty()); } },
    { "escapes_processed", { "-e", "-p", "a\\nb", "--in-prefix", "\\t", "-r", "x\\n", "--cfg-negative-prompt", "\\\\" },
      [](const gpt_params & p) {
        // The C++ literal "a\\nb" is the four characters a, backslash, n, b; with -e it becomes
        // three, with a real newline in the middle. The processing also reaches the input prefix,
        // the reverse prompts and the negative prompt. The row after this one leaves out -e and
        // expects the backslash to survive.
        EXPECT_EQ(p.prompt, "a\nb");
        EXPECT_EQ(p.in_prefix, "\t");
        EXPECT_EQ(p.reverse_prompt[0], "x\n");
        EXPECT_EQ(p.sparams.cfg_negative_prompt, "\\"); } },
    { "escapes_kept", { "-p", "a\\nb" }, [](const gpt_params & p) { EXPECT_EQ(p.prompt, "a\\nb"); } },
    { "default_model", {}, [](const gpt_params & p) { EXPECT_EQ(p.model, "models/7B/ggml-model-f16.gguf"); } },
    { "model_from_url", { "-mu", "https://host/dir/file.gguf?download=true#frag" }, [](const gpt_params & p) {
        // The default path takes the last part of the URL, cuts it before the query and the
        // fragment, and puts it under models/. Here "file.gguf?download=true#frag" becomes
        // "models/file.gguf".
        EXPECT_EQ(p.model, "models/file.gguf"); } },
    { "model_url_does_not_override_model", { "-mu", "https://host/x.gguf", "-m", "mine.gguf" }, [](const gpt_params & p) {
        // The path derived from the URL is just a default: a model named with -m wins, even though
        // the URL comes first on the command line.
        EXPECT_EQ(p.model, "mine.gguf"); } },
    { "hf_repo_with_model", { "-hfr", "org/repo", "-m", "local.gguf" }, [](const gpt_params & p) {
        // With a repository but no --hf-file, the -m value serves as the file name too and stays
        // the local path. Giving neither is the error in the last row of the malformed table.
        EXPECT_EQ(p.hf_file, "local.gguf");
        EXPECT_EQ(p.model, "local.gguf"); } },
};

INSTANTIATE_TEST_SUITE_P(ArgParser, ArgvCase, testing::ValuesIn(k_argv_cases), test_names::param_name);

// A command line that must fail, with the full text expected from the exception's what().
struct malformed_case {
    std::vector<std::string> args;
    std::string              error;
};

// A malformed command line is named by its words ("--temp hot" is temp_hot).
void PrintTo(const malformed_case & c, std::ostream * os) {
    // GoogleTest finds PrintTo through the parameter's type, so it has to stay in the same
    // namespace as malformed_case.
    for (size_t i = 0; i < c.args.size(); ++i) {
        *os << (i ? " " : "") << c.args[i];
    }
}

class Malformed : public testing::TestWithParam<malformed_case> {};

// The comparison is exact, including a trailing newline where a message has one. Parsing that
// succeeds by mistake yields "" and fails as well, since no row expects an empty text.
TEST_P(Malformed, Reports) {
    gpt_params p;
    EXPECT_EQ(parse_error(GetParam().args, p), GetParam().error);
}

// Common start of the errors about a bad or missing value; the option's spelling is appended, so
// "-c" gives "error: invalid parameter for argument: -c".
const std::string bad = "error: invalid parameter for argument: ";

// Text that is no number lets the standard library's exception through, so "stoi", "stof" and
// "stoul" are that library's own what() texts and depend on which one is used. A number out of
// range is reported against the option instead. Unknown long options are shown after underscores
// became dashes ("--bogus_opt" as "--bogus-opt"), while a single-dash word such as "-c_x" is left
// alone. The last three rows fail on a combination of options, not on one value.
INSTANTIATE_TEST_SUITE_P(ArgParser, Malformed, testing::Values(
    malformed_case{ { "--bogus" }, "error: unknown argument: --bogus" },
    malformed_case{ { "--bogus_opt" }, "error: unknown argument: --bogus-opt" },
    malformed_case{ { "-c_x", "1" }, "error: unknown argument: -c_x" },
    malformed_case{ { "-j", "{}" }, "error: unknown argument: -j" },
    malformed_case{ { "4096" }, "error: unknown argument: 4096" },
    malformed_case{ { "-c" }, bad + "-c" },
    malformed_case{ { "--cache-type-k" }, bad + "--cache-type-k" },
    malformed_case{ { "--lora-scaled", "a.bin" }, bad + "--lora-scaled" },
    malformed_case{ { "--control-vector-layer-range", "1" }, bad + "--control-vector-layer-range" },
    malformed_case{ { "-c", "abc" }, "stoi" },
    malformed_case{ { "--temp", "hot" }, "stof" },
    malformed_case{ { "-s", "x" }, "stoul" },
    malformed_case{ { "-c", "99999999999" }, bad + "-c" },
    malformed_case{ { "--hellaswag-tasks", "-99999999999" }, bad + "--hellaswag-tasks" },
    malformed_case{ { "--temp", "1e999" }, bad + "--temp" },
    malformed_case{ { "-s", "999999999999999999999" }, bad + "-s" },
    malformed_case{ { "--rope-scaling", "cubic" }, bad + "--rope-scaling" },
    malformed_case{ { "--pooling", "max" }, bad + "--pooling" },
    malformed_case{ { "-sm", "Row" }, bad + "-sm" },
    malformed_case{ { "--numa", "all" }, bad + "--numa" },
    malformed_case{ { "-l", "15043*1" }, bad + "-l" },
    malformed_case{ { "-l", "15043" }, bad + "-l" },
    malformed_case{ { "-l", "+1" }, bad + "-l" },
    malformed_case{ { "-l", "7+x" }, bad + "-l" },
    malformed_case{ { "-l", "99999999999+1" }, bad + "-l" },
    malformed_case{ { "-ts", "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16" }, bad + "-ts" },
    malformed_case{ { "-ts", ",3" }, "stof" },
    malformed_case{ { "-ts", "" }, "stof" },
    malformed_case{ { "--override-kv", "key=float" }, bad + "--override-kv" },
    malformed_case{ { "--override-kv", "key=text:v" }, bad + "--override-kv" },
    malformed_case{ { "-f", "/nonexistent/prompt.txt" }, bad + "-f" },
    malformed_case{ { "--binary-file", "/" }, bad + "--binary-file" },
    malformed_case{ { "--grammar-file", "/nonexistent.gbnf" }, bad + "--grammar-file" },
    malformed_case{ { "--cfg-negative-prompt-file", "/nonexistent" }, bad + "--cfg-negative-prompt-file" },
    malformed_case{ { "--prompt-cache-all", "-i" }, "error: --prompt-cache-all not supported in interactive mode yet\n" },
    malformed_case{ { "--instruct", "--prompt-cache-all" }, "error: --prompt-cache-all not supported in interactive mode yet\n" },
    malformed_case{ { "-hfr", "org/repo" }, "error: --hf-repo requires either --hf-file or --model\n" }),
    test_names::param_name);

TEST(ArgParser, ErrorsKeepEarlierValues) {
    gpt_params p;
    // Options are applied from left to right straight into p, with no rollback. Parsing stops at
    // "bad", the second piece of the second split, so the values before it stay and "-n 5" is
    // never reached.
    EXPECT_EQ(parse_error({ "-c", "100", "-ts", "9,9", "-l", "1+2", "-ts", "1,bad", "-n", "5" }, p), "stof");
    EXPECT_EQ(p.ctx_size, 100);
    // The first piece, 1, is valid on its own. Slot 0 still reading 9 shows that a split is
    // converted completely before it is stored.
    EXPECT_EQ(p.tensor_split[0], 9.0f) << "a rejected split leaves the earlier one whole";
    EXPECT_EQ(p.tensor_split[1], 9.0f);
    EXPECT_EQ(p.sparams.logit_bias.at(1), 2.0f);
    // Still the default, because the error came before -n.
    EXPECT_EQ(p.n_predict, -1);
}

TEST(ArgParser, MessagesOnStandardError) {
    gpt_params p;
    command_line cl({ "-f", "/nonexistent/p.txt" });
    testing::internal::CaptureStderr();
    EXPECT_THROW(gpt_params_parse_ex(cl.argc(), cl.argv.data(), p), std::invalid_argument);
    // The cause goes to the error stream and the "invalid parameter" text travels in the
    // exception. Exact equality shows that parse_ex prints nothing else; printing the exception is
    // left to its caller.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: failed to open file '/nonexistent/p.txt'\n");

    command_line kv({ "--override-kv", "k=x:1" });
    testing::internal::CaptureStderr();
    EXPECT_THROW(gpt_params_parse_ex(kv.argc(), kv.argv.data(), p), std::invalid_argument);
    // EndsWith allows other text in front of this message.
    EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::EndsWith("error: Invalid type for KV override: k=x:1\n"));

    // All three options are accepted, and in a build without GPU support they lead to warnings,
    // not errors. The warnings come in command-line order, so reordering these words would change
    // the expected text.
    command_line gpu({ "-sm", "none", "-mg", "0", "-ts", "1" });
    testing::internal::CaptureStderr();
    gpt_params_parse_ex(gpu.argc(), gpu.argv.data(), p);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "warning: Corvane was compiled without CUDA/SYCL/Vulkan. Setting the split mode has no effect.\n"
              "warning: Corvane was compiled without CUDA/SYCL/Vulkan. Setting the main GPU has no effect.\n"
              "warning: Corvane was compiled without CUDA/SYCL/Vulkan. Setting a tensor split has no effect.\n");
}

TEST(ArgParser, KnowsEverySpelling) {
    // A fixed count, so adding or removing a spelling fails here first. Update it together with
    // the list in FindsEachSpelling.
    EXPECT_EQ(gpt_params_option_spelling_count(), 178u);
    gpt_params p;
    int  i       = 1;
    bool invalid = false;
    // Arrays rather than string literals, because argv needs pointers to writable characters.
    char prog[] = "prog", opt[] = "-c";
    char * argv[] = { prog, opt };
    // The return value tells whether the option is known, and the invalid flag whether its value
    // was usable. With argc 2 and "-c" at index 1, the step to the value takes i to 2, which is
    // already the end, so the call returns true with invalid set.
    EXPECT_TRUE(gpt_params_find_arg(2, argv, "-c", p, i, invalid));
    EXPECT_TRUE(invalid) << "the value is missing";
    EXPECT_EQ(i, 2);
    // The underscore form works through gpt_params_parse_ex because dashes are put in before the
    // lookup. A direct caller has to do that itself.
    EXPECT_FALSE(gpt_params_find_arg(2, argv, "--ctx_size", p, i, invalid)) << "find_arg sees normalised text only";
}

// Every option spelling is found (-h, --help and --version end the process and are tested above).
TEST(ArgParser, FindsEachSpelling) {
    const char * spellings[] = {
        "-s", "--seed", "-t", "--threads", "-tb", "--threads-batch", "-td", "--threads-draft", "-tbd",
        "--threads-batch-draft", "-p", "--prompt", "-e", "--escape", "--prompt-cache", "--prompt-cache-all",
        "--prompt-cache-ro", "-bf", "--binary-file", "-f", "--file", "-n", "--n-predict", "--top-k", "-c",
        "--ctx-size", "--grp-attn-n", "-gan", "--grp-attn-w", "-gaw", "--rope-freq-base", "--rope-freq-scale",
        "--rope-scaling", "--rope-scale", "--yarn-orig-ctx", "--yarn-ext-factor", "--yarn-attn-factor",
        "--yarn-beta-fast", "--yarn-beta-slow", "--pooling", "--defrag-thold", "-dt", "--samplers", "--sampling-seq",
        "--top-p", "--min-p", "--temp", "--tfs", "--typical", "--repeat-last-n", "--repeat-penalty",
        "--frequency-penalty", "--presence-penalty", "--dynatemp-range", "--dynatemp-exp", "--mirostat",
        "--mirostat-lr", "--mirostat-ent", "--cfg-negative-prompt", "--cfg-negative-prompt-file", "--cfg-scale",
        "-b", "--batch-size", "-ub", "--ubatch-size", "--keep", "--draft", "--chunks", "-np", "--parallel", "-ns",
        "--sequences", "--p-split", "-ps", "-m", "--model", "-md", "--model-draft", "-a", "--alias", "-mu",
        "--model-url", "-hfr", "--hf-repo", "-hff", "--hf-file", "--lora", "--lora-scaled", "--lora-base",
        "--control-vector", "--control-vector-scaled", "--control-vector-layer-range", "--mmproj", "--image", "-i",
        "--interactive", "--interactive-specials", "--special", "--embedding", "--interactive-first", "-ins",
        "--instruct", "-cnv", "--conversation", "-cml", "--chatml", "--infill", "-dkvc", "--dump-kv-cache", "-nkvo",
        "--no-kv-offload", "-ctk", "--cache-type-k", "-ctv", "--cache-type-v", "--multiline-input", "--simple-io",
        "-cb", "--cont-batching", "-fa", "--flash-attn", "--color", "--mlock", "--gpu-layers", "-ngl",
        "--n-gpu-layers", "--gpu-layers-draft", "-ngld", "--n-gpu-layers-draft", "--main-gpu", "-mg", "--split-mode",
        "-sm", "--tensor-split", "-ts", "--rpc", "--no-mmap", "--numa", "--verbose-prompt", "--no-display-prompt",
        "-r", "--reverse-prompt", "-ld", "--logdir", "-lcs", "--lookup-cache-static", "-lcd",
        "--lookup-cache-dynamic", "--save-all-logits", "--kl-divergence-base", "--perplexity", "--all-logits",
        "--ppl-stride", "-ptc", "--print-token-count", "--check-tensors", "--ppl-output-type", "--hellaswag",
        "--hellaswag-tasks", "--winogrande", "--winogrande-tasks", "--multiple-choice", "--multiple-choice-tasks",
        "--kl-divergence", "--ignore-eos", "--penalize-nl", "-l", "--logit-bias", "--random-prompt",
        "--in-prefix-bos", "--in-prefix", "--in-suffix", "--grammar", "--grammar-file", "--override-kv"
    };
    // With argc 1 there is no word left to serve as a value, so options that need one cannot
    // convert text or open a file here. The invalid flag then differs between flags and value
    // options and is not checked; what counts is that the spelling is recognised.
    for (const char * s : spellings) {
        gpt_params p;
        int        i       = 0;
        bool       invalid = false;
        char       prog[]  = "prog";
        char *     argv[]  = { prog, nullptr };
        EXPECT_TRUE(gpt_params_find_arg(1, argv, s, p, i, invalid)) << s;
    }
}

// Files named by options, in a scratch directory.
class ArgFiles : public testing::Test {
  protected:
    // Root of everything a test writes, including the cache directories the parser creates.
    std::filesystem::path dir;

    void SetUp() override {
        // The process id keeps test processes running at the same time out of each other's files.
        // Tests within one process reuse the path, which works because TearDown removes it in
        // between.
        dir = std::filesystem::temp_directory_path() / ("qlfn_args_" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Writes the bytes unchanged: binary mode avoids newline translation, and inserting a
    // std::string keeps embedded null characters. The temporary stream is destroyed at the end of
    // its statement, so the file is flushed and closed before its path is returned.
    std::string write(const std::string & name, const std::string & data) {
        const std::string path = (dir / name).string();
        std::ofstream(path, std::ios::binary) << data;
        return path;
    }
};

TEST_F(ArgFiles, TextFilesJoinDroppingOneNewline) {
    const std::string a = write("a.txt", "first\n\n");
    const std::string b = write("b.txt", "second\n");
    gpt_params p;
    parse({ "-p", "pre:", "-f", a, "--file", b }, p);
    // Text files are appended to the prompt, and at most one final newline is dropped from each:
    // "pre:" + "first\n" + "second". The second newline of a.txt survives and is the one between
    // the words.
    EXPECT_EQ(p.prompt, "pre:first\nsecond");
    // The prompt adds up over several files, but the file name is that of the last one.
    EXPECT_EQ(p.prompt_file, b);
}

TEST_F(ArgFiles, BinaryFileReplacesPrompt) {
    // The length is given explicitly because the data holds a null character; without it the
    // string would end after "x". The five bytes are x, null, y, carriage return and newline.
    const std::string data("x\0y\r\n", 5);
    const std::string bin = write("p.bin", data);
    gpt_params p;
    testing::internal::CaptureStderr();
    parse({ "--prompt", "gone", "-bf", bin }, p);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Read 5 bytes from binary file " + bin + "\n");
    // Unlike -f, the binary option discards the earlier "gone" and keeps the final newline, so the
    // prompt equals the file byte for byte.
    EXPECT_EQ(p.prompt, data);
    EXPECT_EQ(p.prompt_file, bin);
}

TEST_F(ArgFiles, GrammarAndNegativePromptFiles) {
    const std::string g = write("g.gbnf", "root ::= x\n");
    const std::string n = write("n.txt", "avoid\n");
    gpt_params p;
    parse({ "--grammar", "x ::= \"a\"\n", "--grammar-file", g, "--cfg-negative-prompt-file", n }, p);
    EXPECT_EQ(p.sparams.grammar, "x ::= \"a\"\nroot ::= x\n") << "the grammar file is appended as read";
    // The negative prompt file loses its final newline, as a text prompt file does, in contrast to
    // the grammar file above.
    EXPECT_EQ(p.sparams.cfg_negative_prompt, "avoid");
}

TEST_F(ArgFiles, HfRepoModelInCacheDirectory) {
    // The environment belongs to the whole process, so the variable is removed again at the end of
    // this test. The final 1 replaces a value that may be set already.
    setenv("LLAMA_CACHE", (dir / "cache").c_str(), 1);
    gpt_params p;
    parse({ "-hfr", "org/repo", "-hff", "sub/dir/model.gguf" }, p);
    // Only the last part of the file name is used: "sub/dir/" is dropped and model.gguf lies
    // directly in the cache directory.
    EXPECT_EQ(p.model, (dir / "cache").string() + "/model.gguf");
    // The test never creates this directory itself; working out the default model path does.
    EXPECT_TRUE(std::filesystem::is_directory(dir / "cache"));

    // a plain file in the way of the cache directory
    write("blocked", "");
    // "blocked" is a regular file, so a directory below it cannot be created.
    setenv("LLAMA_CACHE", (dir / "blocked" / "c").c_str(), 1);
    gpt_params q;
    command_line cl({ "-hfr", "org/repo", "-hff", "model.gguf" });
    // A cache directory that cannot be made is a runtime_error, while wrong arguments raise
    // invalid_argument. The model must then stay empty instead of naming a path that cannot exist.
    EXPECT_THROW(gpt_params_parse_ex(cl.argc(), cl.argv.data(), q), std::runtime_error);
    EXPECT_TRUE(q.model.empty());

    // A file part that names no file would put the model path on the cache directory or above it.
    setenv("LLAMA_CACHE", (dir / "cache2").c_str(), 1);
    // The last parts of these names are "..", "..", "." and nothing. Joined to the cache
    // directory, none of them would name a file inside it.
    for (const char * hf_file : { "..", "sub/..", "sub/.", "sub/" }) {
        gpt_params r;
        command_line bad({ "-hfr", "org/repo", "-hff", hf_file });
        EXPECT_THROW(gpt_params_parse_ex(bad.argc(), bad.argv.data(), r), std::invalid_argument) << hf_file;
        EXPECT_TRUE(r.model.empty()) << hf_file;
    }
    // The name is checked before the directory is made, so rejected names leave nothing on disk.
    EXPECT_FALSE(std::filesystem::exists(dir / "cache2"));
    unsetenv("LLAMA_CACHE");
}

// gpt_params_parse ends the process on errors, -h and --version.
TEST(ArgParserExit, InvalidArgumentPrintsUsageAndExits1) {
    gpt_params p;
    command_line cl({ "--bogus" });
    // EXPECT_EXIT runs the statement in a child process, so the exit does not end the test run.
    // The pattern is searched for in the child's error output and need not cover all of it.
    EXPECT_EXIT(gpt_params_parse(cl.argc(), cl.argv.data(), p), testing::ExitedWithCode(1),
                "error: unknown argument: --bogus\n");
}

TEST(ArgParserExit, CacheFailureExits1) {
    gpt_params p;
    command_line cl({ "-hfr", "r", "-hff", "f.gguf" });
    // The variable is set inside the statement, so it changes the child process alone and needs no
    // unsetenv. Directories cannot be created under /proc, so the failure does not depend on the
    // user's permissions.
    EXPECT_EXIT({
        setenv("LLAMA_CACHE", "/proc/qlfn-no-such/cache", 1);
        gpt_params_parse(cl.argc(), cl.argv.data(), p);
    }, testing::ExitedWithCode(1), "failed to create cache directory: /proc/qlfn-no-such/cache");
}

TEST(ArgParserExit, HelpAndVersionExit0) {
    gpt_params p;
    // The pattern used below accepts any program name without a space after "usage:" and checks
    // the text up to the first option.
    command_line help({ "--help" });
    // The usage text goes to standard output: sent to the error stream the death test reads.
    EXPECT_EXIT({
        dup2(STDERR_FILENO, STDOUT_FILENO);
        gpt_params_parse(help.argc(), help.argv.data(), p);
    }, testing::ExitedWithCode(0), "usage: [^ ]+ \\[options\\]\n\noptions:\n  -h, --help ");
    command_line version({ "--version" });
    // No redirection is needed here: the version text is expected on the error stream, which the
    // death test reads directly. The parentheses are escaped because the text is a regular
    // expression.
    EXPECT_EXIT(gpt_params_parse(version.argc(), version.argv.data(), p), testing::ExitedWithCode(0),
                "version: 999 \\(QUILLFERN\\)\nbuilt with QLFN for QLFN\n");
}

TEST(ArgParser, SuccessReturnsTrue) {
    gpt_params p;
    command_line cl({ "-c", "8" });
    // Called in the test process itself, since on success gpt_params_parse returns to its caller
    // instead of exiting.
    EXPECT_TRUE(gpt_params_parse(cl.argc(), cl.argv.data(), p));
    EXPECT_EQ(p.ctx_size, 8);
}

} // namespace
