// The option table and the parse loop. Every option is one row: its spellings, how many values
// it takes and the function that applies them; simple fields use the setters below through
// member pointers so a row needs no body of its own. Files named by options are read, nothing
// more; no option runs anything.

#include "arg-parser.h"

#include "arg-usage.h"
#include "fs/fs-helpers.h"
#include "text/string-helpers.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <unordered_map>

namespace {

// What one row's function sees: the record, its values and the whole command line (for -h).
struct option_call {
    // The caller's own record, not a copy: what a row has written stays there even when a later
    // argument ends the parse with an exception.
    gpt_params &        p;
    // Points at the values array on the stack of gpt_params_find_arg, so it is valid just while
    // the row's function runs; a row copies what it wants to keep.
    const std::string * v;
    int                 argc;
    char **             argv;
};

using apply_fn = bool (*)(const option_call & c);

// One row of the table. In the parser a new option needs no more than this: option_index picks up
// its spellings and gpt_params_find_arg collects its values before it calls apply.
struct option_def {
    // Matched after normalise has run in gpt_params_parse_ex, so a spelling that starts with "--"
    // must be written with '-' and not '_', or a typed argument could not reach it.
    std::vector<const char *> names;
    // 0, 1 or 2: gpt_params_find_arg has room for two values, so a row that takes three needs that
    // array enlarged too.
    int                       n_values;
    // A plain function pointer, so the lambdas in the table cannot capture anything and get all
    // they need through option_call. They may also throw from a conversion, which
    // gpt_params_find_arg deals with.
    apply_fn                  apply; // false: the value is malformed
};

// ---- conversions: the standard ones, whose exceptions carry "stoi" / "stof" / "stoul" ----

int32_t to_int(const std::string & s) { return std::stoi(s); }
// stof stops at the first character that does not belong to the number, so "1.5x" gives 1.5. Text
// without a number throws std::invalid_argument, a value beyond the range of float
// std::out_of_range.
float   to_float(const std::string & s) { return std::stof(s); }

// The seed reads as unsigned 64-bit, so "-1" wraps to all ones before the cut to 32 bits.
uint32_t to_seed(const std::string & s) { return static_cast<uint32_t>(std::stoul(s)); }

// 0 or less asks for every hardware thread.
int32_t to_threads(const std::string & s) {
    const int32_t n = to_int(s);
    // "8" gives 8, while "0" and "-1" give hardware_concurrency(), which the standard allows to be
    // 0 when the count cannot be determined.
    return n > 0 ? n : static_cast<int32_t>(std::thread::hardware_concurrency());
}

// Reads a whole file; a directory or unreadable path is reported like one that cannot be opened.
bool read_file(const std::string & path, bool binary, std::string & out) {
    // Passing ec selects the overload of is_directory that does not throw; if the path cannot be
    // examined it yields false and the open below decides.
    std::error_code ec;
    std::ifstream   f;
    // On some platforms a directory can be opened as a stream and fails only when read, so it is
    // left unopened here and takes the same error path as a missing file.
    if (!std::filesystem::is_directory(path, ec)) {
        f.open(path, binary ? std::ios::in | std::ios::binary : std::ios::in);
    }
    if (!f.is_open()) {
        fprintf(stderr, "error: failed to open file '%s'\n", path.c_str());
        return false;
    }
    // The extra parentheses keep this from being parsed as a function declaration. An empty file
    // gives an empty string and counts as success.
    std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (f.bad()) {
        fprintf(stderr, "error: failed to open file '%s'\n", path.c_str());
        return false;
    }
    // Assigned last, so a failure above leaves the caller's string as it was.
    out = std::move(data);
    return true;
}

// Removes one newline, not a run of them: "a\n\n" becomes "a\n". The empty test has to come first
// because back() on an empty string is undefined.
void drop_final_newline(std::string & s) {
    if (!s.empty() && s.back() == '\n') {
        s.pop_back();
    }
}

// A value out of a fixed word list; false when the word is none of them.
template <typename T, size_t N>
bool pick_word(const std::string & word, const std::pair<const char *, T> (&words)[N], T & out) {
    // The comparison is exact and case-sensitive. On a miss out is not touched, so the field keeps
    // its former value when the row reports a malformed word.
    for (const auto & w : words) {
        if (word == w.first) {
            out = w.second;
            return true;
        }
    }
    return false;
}

// Prints on every call, without asking the library. The rows call it after storing their value, so
// the field is set all the same.
void warn_no_gpu_backend(const char * what) {
    fprintf(stderr, "warning: Corvane was compiled without CUDA/SYCL/Vulkan. Setting %s has no effect.\n", what);
}

void warn_no_offload(const char * option) {
    if (!llama_supports_gpu_offload()) {
        fprintf(stderr, "warning: not compiled with GPU offload support, %s option will be ignored\n", option);
        fprintf(stderr, "warning: see main README.md for information on enabling GPU BLAS support\n");
    }
}

// TOKEN_ID followed by '+' or '-' and a float ("15043+1", "2-inf").
bool parse_logit_bias(const std::string & v, llama_sampling_params & s) {
    const char * text = v.c_str();
    char *       end  = nullptr;
    // strtol reports overflow through errno and does not clear it on success, so a stale ERANGE
    // would reject a good id without this reset.
    errno             = 0;
    // Reads up to the first character that is no digit: "15043+1" gives 15043 with end at '+', and
    // "2-inf" gives 2 with end at '-'.
    const long id     = strtol(text, &end, 10);
    // end == text means there were no digits. long can be 64 bits wide, so the int32 bounds are
    // tested apart from ERANGE; they make the cast below lossless.
    if (end == text || errno == ERANGE || id < INT32_MIN || id > INT32_MAX) {
        return false;
    }
    const char sign = *end;
    if (sign != '+' && sign != '-') {
        return false;
    }
    float bias;
    try {
        // Starts behind the sign, so "2-inf" converts "inf". Both exceptions of stof become false
        // here, and a bad bias is therefore reported as an invalid parameter instead of with the
        // conversion's own message.
        bias = std::stof(end + 1);
    } catch (const std::exception &) {
        return false;
    }
    // The sign read above is applied by hand: "2-inf" stores minus infinity for token 2. A
    // repeated id overwrites its entry, so the last bias given for a token wins.
    s.logit_bias[static_cast<int32_t>(id)] = sign == '-' ? -bias : bias;
    return true;
}

bool is_split_separator(char c) {
    return c == ',' || c == '/';
}

// The pieces between runs of ',' and '/': the one before each run, even when empty, and the one
// after the last run only when it is not empty (a text without separators is one piece). A scan,
// not a regular expression: the standard matcher recurses once per character of a run and a long
// run overflowed the stack.
std::vector<std::string> split_at_separator_runs(const std::string & v) {
    std::vector<std::string> pieces;
    size_t begin = 0;
    // begin marks the start of the current piece. For "3,/1" the piece "3" is stored at i = 1, the
    // run is skipped up to i = 3, and "1" is added after the loop.
    for (size_t i = 0; i < v.size();) {
        if (!is_split_separator(v[i])) {
            ++i;
            continue;
        }
        // When the text starts with a separator, i equals begin and the piece is empty: ",3"
        // yields "" and "3".
        pieces.push_back(v.substr(begin, i - begin));
        while (i < v.size() && is_split_separator(v[i])) {
            ++i;
        }
        begin = i;
    }
    // "3," adds nothing after its run. An empty text has no piece yet and gets one empty piece, so
    // the result holds at least one element.
    if (pieces.empty() || begin < v.size()) {
        pieces.push_back(v.substr(begin));
    }
    return pieces;
}

bool parse_tensor_split(const std::string & v, gpt_params & p) {
    const std::vector<std::string> pieces = split_at_separator_runs(v);
    // Equality is refused as well, so the last slot of split stays 0. The test must precede the
    // loop, which has no bound of its own against the array size.
    if (pieces.size() >= gpt_params_max_devices) {
        return false;
    }
    // Zero-filled, so "3,1" gives 3, 1 and zeros for the remaining devices.
    float split[gpt_params_max_devices] = {};
    // An empty piece, as in ",1", makes to_float throw std::invalid_argument, which passes through
    // gpt_params_find_arg to its caller.
    for (size_t i = 0; i < pieces.size(); ++i) {
        split[i] = to_float(pieces[i]); // converted first, so a bad piece leaves the record as it was
    }
    // Copies the full array, not just the pieces given, so a second use of the option leaves no
    // proportions behind from a longer earlier list.
    std::copy(std::begin(split), std::end(split), p.tensor_split);
    warn_no_gpu_backend("a tensor split");
    return true;
}

// ---- setters for rows that only convert one value into one field ----

template <int32_t gpt_params::*F> bool set_int(const option_call & c) { c.p.*F = to_int(c.v[0]); return true; }
// The field is a template argument, so each one gets its own function with the apply_fn signature
// and the table can hold a plain pointer to it. As in the neighbouring setters, the conversion
// runs before the assignment, and an exception leaves the field unchanged.
template <int32_t gpt_params::*F> bool set_threads(const option_call & c) { c.p.*F = to_threads(c.v[0]); return true; }
template <float gpt_params::*F> bool set_float(const option_call & c) { c.p.*F = to_float(c.v[0]); return true; }
template <std::string gpt_params::*F> bool set_text(const option_call & c) { c.p.*F = c.v[0]; return true; }
// Sets and does not toggle, so repeating an option changes nothing. V is false for --no-mmap and
// --no-display-prompt, whose fields hold the positive sense; -nkvo keeps true because its field is
// itself a negation.
template <bool gpt_params::*F, bool V = true> bool set_flag(const option_call & c) { c.p.*F = V; return true; }

// Size fields take the 32-bit integer sign-extended, as every count option reads one.
template <size_t gpt_params::*F> bool set_size(const option_call & c) {
    // "400" gives 400 and "-1" becomes the largest size_t. A count beyond int32, such as
    // 3000000000, throws in to_int and ends as an invalid parameter.
    c.p.*F = static_cast<size_t>(static_cast<int64_t>(to_int(c.v[0])));
    return true;
}

// Every use adds one element, so --image and -r can be repeated and keep their order. The
// parentheses around c.p.*F are required because a member call binds tighter than .* does.
template <std::vector<std::string> gpt_params::*F> bool append_text(const option_call & c) {
    (c.p.*F).push_back(c.v[0]);
    return true;
}

// The setters above take members of gpt_params itself; fields of the nested sampling record have
// another member pointer type and need this pair.
template <int32_t llama_sampling_params::*F> bool set_s_int(const option_call & c) { c.p.sparams.*F = to_int(c.v[0]); return true; }
template <float llama_sampling_params::*F> bool set_s_float(const option_call & c) { c.p.sparams.*F = to_float(c.v[0]); return true; }

const std::vector<option_def> & option_table() {
    using P = gpt_params;
    using S = llama_sampling_params;
    // Built on the first call and kept for the whole run. option_index stores the addresses of
    // these rows, so the vector must not grow or move once it exists.
    static const std::vector<option_def> table = {
        { { "-s", "--seed" }, 1, [](const option_call & c) {
            // The seed is held in two records, and both are set from the same text so that they
            // agree.
            c.p.seed = to_seed(c.v[0]);
            c.p.sparams.seed = to_seed(c.v[0]);
            return true; } },
        { { "-t", "--threads" }, 1, set_threads<&P::n_threads> },
        { { "-tb", "--threads-batch" }, 1, set_threads<&P::n_threads_batch> },
        { { "-td", "--threads-draft" }, 1, set_threads<&P::n_threads_draft> },
        { { "-tbd", "--threads-batch-draft" }, 1, set_threads<&P::n_threads_batch_draft> },
        { { "-p", "--prompt" }, 1, set_text<&P::prompt> },
        { { "-e", "--escape" }, 0, set_flag<&P::escape> },
        { { "--prompt-cache" }, 1, set_text<&P::prompt_cache> },
        { { "--prompt-cache-all" }, 0, set_flag<&P::prompt_cache_all> },
        { { "--prompt-cache-ro" }, 0, set_flag<&P::prompt_cache_ro> },
        { { "-bf", "--binary-file" }, 1, [](const option_call & c) {
            std::string data;
            // Reads into a local string first: after a failure prompt and prompt_file still hold
            // their former values.
            if (!read_file(c.v[0], true, data)) {
                return false;
            }
            c.p.prompt_file = c.v[0];
            // Replaces earlier prompt text and keeps every byte read, a final newline included,
            // which is where this differs from -f.
            c.p.prompt      = std::move(data);
            fprintf(stderr, "Read %zu bytes from binary file %s\n", c.p.prompt.size(), c.v[0].c_str());
            return true; } },
        { { "-f", "--file" }, 1, [](const option_call & c) {
            std::string data;
            if (!read_file(c.v[0], false, data)) {
                return false;
            }
            c.p.prompt_file = c.v[0];
            // Appends: -p "Hi " followed by a file with "there\n" gives "Hi there". In the other
            // order -p replaces the file's text.
            c.p.prompt += data;
            drop_final_newline(c.p.prompt);
            return true; } },
        { { "-n", "--n-predict" }, 1, set_int<&P::n_predict> },
        { { "--top-k" }, 1, set_s_int<&S::top_k> },
        { { "-c", "--ctx-size" }, 1, set_int<&P::ctx_size> },
        { { "--grp-attn-n", "-gan" }, 1, set_int<&P::grp_attn_n> },
        { { "--grp-attn-w", "-gaw" }, 1, set_int<&P::grp_attn_w> },
        { { "--rope-freq-base" }, 1, set_float<&P::rope_freq_base> },
        { { "--rope-freq-scale" }, 1, set_float<&P::rope_freq_scale> },
        { { "--rope-scaling" }, 1, [](const option_call & c) {
            static const std::pair<const char *, llama_rope_scaling_type> words[] = {
                { "none", LLAMA_ROPE_SCALING_TYPE_NONE },
                { "linear", LLAMA_ROPE_SCALING_TYPE_LINEAR },
                { "yarn", LLAMA_ROPE_SCALING_TYPE_YARN },
            };
            return pick_word(c.v[0], words, c.p.rope_scaling); } },
        { { "--rope-scale" }, 1, [](const option_call & c) {
            // "4" stores 0.25. The field is the one --rope-freq-scale sets, so whichever of the
            // two options comes last wins.
            c.p.rope_freq_scale = 1.0f / to_float(c.v[0]);
            return true; } },
        { { "--yarn-orig-ctx" }, 1, set_int<&P::yarn_orig_ctx> },
        { { "--yarn-ext-factor" }, 1, set_float<&P::yarn_ext_factor> },
        { { "--yarn-attn-factor" }, 1, set_float<&P::yarn_attn_factor> },
        { { "--yarn-beta-fast" }, 1, set_float<&P::yarn_beta_fast> },
        { { "--yarn-beta-slow" }, 1, set_float<&P::yarn_beta_slow> },
        { { "--pooling" }, 1, [](const option_call & c) {
            static const std::pair<const char *, enum llama_pooling_type> words[] = {
                { "none", LLAMA_POOLING_TYPE_NONE },
                { "mean", LLAMA_POOLING_TYPE_MEAN },
                { "cls", LLAMA_POOLING_TYPE_CLS },
            };
            return pick_word(c.v[0], words, c.p.pooling); } },
        { { "--defrag-thold", "-dt" }, 1, set_float<&P::defrag_thold> },
        { { "--samplers" }, 1, [](const option_call & c) {
            // Replaces the whole chain in the field that --sampling-seq also writes; the later of
            // the two options decides.
            c.p.sparams.sampling_seq = llama_sampling_types_from_names(string_split(c.v[0], ';'), true);
            return true; } },
        { { "--sampling-seq" }, 1, [](const option_call & c) {
            c.p.sparams.sampling_seq = llama_sampling_types_from_chars(c.v[0]);
            return true; } },
        { { "--top-p" }, 1, set_s_float<&S::top_p> },
        { { "--min-p" }, 1, set_s_float<&S::min_p> },
        { { "--temp" }, 1, [](const option_call & c) {
            c.p.sparams.temp = std::max(to_float(c.v[0]), 0.0f);
            return true; } },
        { { "--tfs" }, 1, set_s_float<&S::tfs> },
        { { "--typical" }, 1, set_s_float<&S::typical_p> },
        { { "--repeat-last-n" }, 1, [](const option_call & c) {
            c.p.sparams.repeat_last_n = to_int(c.v[0]);
            // n_prev can grow here but not shrink: from 64, the value "256" raises it to 256,
            // while "32" or "-1" leaves it at 64.
            c.p.sparams.n_prev        = std::max(c.p.sparams.n_prev, c.p.sparams.repeat_last_n);
            return true; } },
        { { "--repeat-penalty" }, 1, set_s_float<&S::repeat_penalty> },
        { { "--frequency-penalty" }, 1, set_s_float<&S::frequency_penalty> },
        { { "--presence-penalty" }, 1, set_s_float<&S::presence_penalty> },
        { { "--dynatemp-range" }, 1, set_s_float<&S::dynatemp_range> },
        { { "--dynatemp-exp" }, 1, set_s_float<&S::dynatemp_exp> },
        { { "--mirostat" }, 1, set_s_int<&S::mirostat> },
        { { "--mirostat-lr" }, 1, set_s_float<&S::mirostat_lr> },
        { { "--mirostat-ent" }, 1, set_s_float<&S::mirostat_ent> },
        { { "--cfg-negative-prompt" }, 1, [](const option_call & c) {
            c.p.sparams.cfg_negative_prompt = c.v[0];
            return true; } },
        { { "--cfg-negative-prompt-file" }, 1, [](const option_call & c) {
            std::string data;
            if (!read_file(c.v[0], false, data)) {
                return false;
            }
            // Appended like -f, so a negative prompt given earlier stays in front of the file's
            // text.
            c.p.sparams.cfg_negative_prompt += data;
            drop_final_newline(c.p.sparams.cfg_negative_prompt);
            return true; } },
        { { "--cfg-scale" }, 1, set_s_float<&S::cfg_scale> },
        { { "-b", "--batch-size" }, 1, set_int<&P::batch_size> },
        { { "-ub", "--ubatch-size" }, 1, set_int<&P::ubatch_size> },
        { { "--keep" }, 1, set_int<&P::keep> },
        { { "--draft" }, 1, set_int<&P::draft> },
        { { "--chunks" }, 1, set_int<&P::chunks> },
        { { "-np", "--parallel" }, 1, set_int<&P::parallel> },
        { { "-ns", "--sequences" }, 1, set_int<&P::sequences> },
        { { "--p-split", "-ps" }, 1, set_float<&P::p_split> },
        { { "-m", "--model" }, 1, set_text<&P::model> },
        { { "-md", "--model-draft" }, 1, set_text<&P::model_draft> },
        { { "-a", "--alias" }, 1, set_text<&P::alias> },
        { { "-mu", "--model-url" }, 1, set_text<&P::model_url> },
        { { "-hfr", "--hf-repo" }, 1, set_text<&P::hf_repo> },
        { { "-hff", "--hf-file" }, 1, set_text<&P::hf_file> },
        { { "--lora" }, 1, [](const option_call & c) {
            c.p.lora_adapters.emplace_back(c.v[0], 1.0f);
            c.p.use_mmap = false;
            return true; } },
        { { "--lora-scaled" }, 2, [](const option_call & c) {
            // The scale is converted while the arguments are evaluated, before the list grows, so
            // a bad number adds no entry.
            c.p.lora_adapters.emplace_back(c.v[0], to_float(c.v[1]));
            c.p.use_mmap = false;
            return true; } },
        { { "--lora-base" }, 1, set_text<&P::lora_base> },
        { { "--control-vector" }, 1, [](const option_call & c) {
            c.p.control_vectors.push_back({ 1.0f, c.v[0] });
            return true; } },
        { { "--control-vector-scaled" }, 2, [](const option_call & c) {
            // The entry holds the strength first while the command line gives the file first,
            // hence v[1] before v[0].
            c.p.control_vectors.push_back({ to_float(c.v[1]), c.v[0] });
            return true; } },
        { { "--control-vector-layer-range" }, 2, [](const option_call & c) {
            // Both numbers are converted before either is stored; a bad second one cannot leave a
            // half-changed range.
            const int32_t start = to_int(c.v[0]);
            const int32_t end   = to_int(c.v[1]);
            c.p.control_vector_layer_start = start;
            c.p.control_vector_layer_end   = end;
            return true; } },
        { { "--mmproj" }, 1, set_text<&P::mmproj> },
        { { "--image" }, 1, append_text<&P::image> },
        { { "-i", "--interactive" }, 0, set_flag<&P::interactive> },
        { { "--interactive-specials" }, 0, set_flag<&P::interactive_specials> },
        { { "--special" }, 0, set_flag<&P::special> },
        { { "--embedding" }, 0, set_flag<&P::embedding> },
        { { "--interactive-first" }, 0, set_flag<&P::interactive_first> },
        { { "-ins", "--instruct" }, 0, set_flag<&P::instruct> },
        { { "-cnv", "--conversation" }, 0, set_flag<&P::conversation> },
        { { "-cml", "--chatml" }, 0, set_flag<&P::chatml> },
        { { "--infill" }, 0, set_flag<&P::infill> },
        { { "-dkvc", "--dump-kv-cache" }, 0, set_flag<&P::dump_kv_cache> },
        { { "-nkvo", "--no-kv-offload" }, 0, set_flag<&P::no_kv_offload> },
        { { "-ctk", "--cache-type-k" }, 1, set_text<&P::cache_type_k> },
        { { "-ctv", "--cache-type-v" }, 1, set_text<&P::cache_type_v> },
        { { "--multiline-input" }, 0, set_flag<&P::multiline_input> },
        { { "--simple-io" }, 0, set_flag<&P::simple_io> },
        { { "-cb", "--cont-batching" }, 0, set_flag<&P::cont_batching> },
        { { "-fa", "--flash-attn" }, 0, set_flag<&P::flash_attn> },
        { { "--color" }, 0, set_flag<&P::color> },
        { { "--mlock" }, 0, set_flag<&P::mlock> },
        { { "--gpu-layers", "-ngl", "--n-gpu-layers" }, 1, [](const option_call & c) {
            // The count is stored in builds without offload support too; the warning is all that
            // differs.
            c.p.n_gpu_layers = to_int(c.v[0]);
            warn_no_offload("--n-gpu-layers");
            return true; } },
        { { "--gpu-layers-draft", "-ngld", "--n-gpu-layers-draft" }, 1, [](const option_call & c) {
            c.p.n_gpu_layers_draft = to_int(c.v[0]);
            warn_no_offload("--n-gpu-layers-draft");
            return true; } },
        { { "--main-gpu", "-mg" }, 1, [](const option_call & c) {
            c.p.main_gpu = to_int(c.v[0]);
            warn_no_gpu_backend("the main GPU");
            return true; } },
        { { "--split-mode", "-sm" }, 1, [](const option_call & c) {
            static const std::pair<const char *, llama_split_mode> words[] = {
                { "none", LLAMA_SPLIT_MODE_NONE },
                { "layer", LLAMA_SPLIT_MODE_LAYER },
                { "row", LLAMA_SPLIT_MODE_ROW },
            };
            // An unknown word leaves before the warning, which is meant for a value that was
            // accepted.
            if (!pick_word(c.v[0], words, c.p.split_mode)) {
                return false;
            }
            warn_no_gpu_backend("the split mode");
            return true; } },
        { { "--tensor-split", "-ts" }, 1, [](const option_call & c) { return parse_tensor_split(c.v[0], c.p); } },
        { { "--rpc" }, 1, set_text<&P::rpc_servers> },
        { { "--no-mmap" }, 0, set_flag<&P::use_mmap, false> },
        { { "--numa" }, 1, [](const option_call & c) {
            static const std::pair<const char *, ggml_numa_strategy> words[] = {
                { "distribute", GGML_NUMA_STRATEGY_DISTRIBUTE },
                { "", GGML_NUMA_STRATEGY_DISTRIBUTE },
                { "isolate", GGML_NUMA_STRATEGY_ISOLATE },
                { "numactl", GGML_NUMA_STRATEGY_NUMACTL },
            };
            return pick_word(c.v[0], words, c.p.numa); } },
        { { "--verbose-prompt" }, 0, set_flag<&P::verbose_prompt> },
        { { "--no-display-prompt" }, 0, set_flag<&P::display_prompt, false> },
        { { "-r", "--reverse-prompt" }, 1, append_text<&P::reverse_prompt> },
        { { "-ld", "--logdir" }, 1, [](const option_call & c) {
            c.p.logdir = c.v[0];
            // "logs" becomes "logs/", while "logs/" and an empty text stay as they are.
            if (!c.p.logdir.empty() && c.p.logdir.back() != '/') {
                c.p.logdir += '/';
            }
            return true; } },
        { { "-lcs", "--lookup-cache-static" }, 1, set_text<&P::lookup_cache_static> },
        { { "-lcd", "--lookup-cache-dynamic" }, 1, set_text<&P::lookup_cache_dynamic> },
        { { "--save-all-logits", "--kl-divergence-base" }, 1, set_text<&P::logits_file> },
        { { "--perplexity", "--all-logits" }, 0, set_flag<&P::logits_all> },
        { { "--ppl-stride" }, 1, set_int<&P::ppl_stride> },
        { { "-ptc", "--print-token-count" }, 1, set_int<&P::print_token_count> },
        { { "--check-tensors" }, 0, set_flag<&P::check_tensors> },
        { { "--ppl-output-type" }, 1, set_int<&P::ppl_output_type> },
        { { "--hellaswag" }, 0, set_flag<&P::hellaswag> },
        { { "--hellaswag-tasks" }, 1, set_size<&P::hellaswag_tasks> },
        { { "--winogrande" }, 0, set_flag<&P::winogrande> },
        { { "--winogrande-tasks" }, 1, set_size<&P::winogrande_tasks> },
        { { "--multiple-choice" }, 0, set_flag<&P::multiple_choice> },
        { { "--multiple-choice-tasks" }, 1, set_size<&P::multiple_choice_tasks> },
        { { "--kl-divergence" }, 0, set_flag<&P::kl_divergence> },
        { { "--ignore-eos" }, 0, set_flag<&P::ignore_eos> },
        { { "--penalize-nl" }, 0, [](const option_call & c) {
            c.p.sparams.penalize_nl = true;
            return true; } },
        { { "-l", "--logit-bias" }, 1, [](const option_call & c) { return parse_logit_bias(c.v[0], c.p.sparams); } },
        { { "-h", "--help" }, 0, [](const option_call & c) -> bool {
            // A fresh record is passed, so options that came before -h do not alter the defaults
            // listed. The explicit bool is needed because the body has no return statement to
            // deduce it from.
            gpt_params_print_usage(c.argc, c.argv, gpt_params());
            exit(0); } },
        { { "--version" }, 0, [](const option_call &) -> bool {
            fprintf(stderr, "version: %d (%s)\n", 999, "QUILLFERN");
            fprintf(stderr, "built with %s for %s\n", "QLFN", "QLFN");
            exit(0); } },
        { { "--random-prompt" }, 0, set_flag<&P::random_prompt> },
        { { "--in-prefix-bos" }, 0, set_flag<&P::in_prefix_bos> },
        { { "--in-prefix" }, 1, set_text<&P::in_prefix> },
        { { "--in-suffix" }, 1, set_text<&P::in_suffix> },
        { { "--grammar" }, 1, [](const option_call & c) {
            c.p.sparams.grammar = c.v[0];
            return true; } },
        { { "--grammar-file" }, 1, [](const option_call & c) {
            std::string data;
            if (!read_file(c.v[0], false, data)) {
                return false;
            }
            // Appended as read: the final newline stays, unlike in the prompt files.
            c.p.sparams.grammar += data;
            return true; } },
        { { "--override-kv" }, 1, [](const option_call & c) {
            if (!string_parse_kv_override(c.v[0].c_str(), c.p.kv_overrides)) {
                // Names the value here because the exception that follows names just the option.
                fprintf(stderr, "error: Invalid type for KV override: %s\n", c.v[0].c_str());
                return false;
            }
            return true; } },
    };
    return table;
}

const std::unordered_map<std::string, const option_def *> & option_index() {
    // The lambda runs once, on first use, and the finished map is shared by all later lookups.
    static const std::unordered_map<std::string, const option_def *> index = [] {
        std::unordered_map<std::string, const option_def *> m;
        // Has to be a reference: with a copy, &def would point at a loop variable that is gone
        // after each round.
        for (const option_def & def : option_table()) {
            for (const char * name : def.names) {
                // emplace keeps an existing entry, so a spelling listed in two rows would go to
                // the earlier row and be counted once.
                m.emplace(name, &def);
            }
        }
        return m;
    }();
    return index;
}

// Only arguments that start with "--" are rewritten, so "--ctx_size" reads as "--ctx-size" while
// "-c_x" stays unknown.
std::string normalise(const char * arg) {
    std::string s = arg;
    // compare cuts its range to the length of the string, so "" and "-" need no length test and
    // come back unchanged.
    if (s.compare(0, 2, "--") == 0) {
        std::replace(s.begin(), s.end(), '_', '-');
    }
    return s;
}

} // namespace

size_t gpt_params_option_spelling_count() {
    return option_index().size();
}

bool gpt_params_find_arg(int argc, char ** argv, const std::string & arg, gpt_params & params, int & i,
                         bool & invalid_param) {
    // An unknown argument leaves i and invalid_param untouched, so a caller can still try the same
    // argument against options of its own.
    const auto it = option_index().find(arg);
    if (it == option_index().end()) {
        return false;
    }
    const option_def & def = *it->second;
    std::string values[2];
    for (int k = 0; k < def.n_values; ++k) {
        // i ends on the last value taken, and the loop in gpt_params_parse_ex steps past it.
        // Values are taken as they stand, even with a leading '-': "-n -1" works, and "-p -i"
        // makes "-i" the prompt.
        if (++i >= argc) {
            // The option is known but short of values: the result is true, and apply is not
            // called, so the record stays unchanged.
            invalid_param = true;
            return true;
        }
        values[k] = argv[i];
    }
    // A number too large for its field is a malformed value like any other, not an error for the
    // caller to catch; a number without digits keeps the conversion's own report.
    try {
        if (!def.apply({ params, values, argc, argv })) {
            invalid_param = true;
        }
    } catch (const std::out_of_range &) {
        // "-n 99999999999" ends here, whereas "-n abc" throws std::invalid_argument and goes on to
        // the caller.
        invalid_param = true;
    }
    return true;
}

// The sources are tried in a fixed order: repository, model address, fixed path. A model path the
// user gave is kept in each branch.
void gpt_params_handle_model_default(gpt_params & params) {
    if (!params.hf_repo.empty()) {
        if (params.hf_file.empty()) {
            if (params.model.empty()) {
                throw std::invalid_argument("error: --hf-repo requires either --hf-file or --model\n");
            }
            // With a repository and a model path but no file, the one path serves both as the file
            // in the repository and as the local model.
            params.hf_file = params.model;
        } else if (params.model.empty()) {
            // "..", "." or nothing after the last '/' would name the cache directory or one above it.
            const std::string name = string_split(params.hf_file, '/').back();
            if (name.empty() || name == "." || name == "..") {
                throw std::invalid_argument("error: --hf-file must end in a file name: " + params.hf_file + "\n");
            }
            const std::string cache_dir = fs_get_cache_directory();
            // Raises std::runtime_error, not std::invalid_argument, and gpt_params_parse relies on
            // the difference to leave out the usage text.
            if (!fs_create_directory_with_parents(cache_dir)) {
                throw std::runtime_error("failed to create cache directory: " + cache_dir);
            }
            // Joined without a separator, so this counts on the cache directory's path ending in
            // one.
            params.model = cache_dir + name;
        }
    } else if (!params.model_url.empty()) {
        if (params.model.empty()) {
            std::string url = params.model_url;
            url             = url.substr(0, url.find('#'));
            // The query must go before the last '/' is looked for, since it may hold a slash:
            // "a/m.gguf?p=x/y" has to give "models/m.gguf" and not "models/y".
            url             = url.substr(0, url.find('?'));
            // Without a '/' rfind gives npos, and npos + 1 wraps to 0, which keeps the whole text.
            params.model    = "models/" + url.substr(url.rfind('/') + 1);
        }
    } else if (params.model.empty()) {
        params.model = "models/7B/ggml-model-f16.gguf";
    }
}

bool gpt_params_parse_ex(int argc, char ** argv, gpt_params & params) {
    bool invalid_param = false;
    for (int i = 1; i < argc; ++i) {
        // Just the option is normalised; its values are read from argv directly, so an underscore
        // in a path survives.
        const std::string arg = normalise(argv[i]);
        if (!gpt_params_find_arg(argc, argv, arg, params, i, invalid_param)) {
            throw std::invalid_argument("error: unknown argument: " + arg);
        }
        if (invalid_param) {
            throw std::invalid_argument("error: invalid parameter for argument: " + arg);
        }
    }

    // Tested after the loop, so the order in which the conflicting options were given does not
    // matter.
    if (params.prompt_cache_all && (params.interactive || params.interactive_first || params.instruct)) {
        throw std::invalid_argument("error: --prompt-cache-all not supported in interactive mode yet\n");
    }

    gpt_params_handle_model_default(params);

    // Also after the loop: -e may stand anywhere, and text read by -f or -bf is processed too
    // because it lies in the same strings.
    if (params.escape) {
        string_process_escapes(params.prompt);
        string_process_escapes(params.in_prefix);
        string_process_escapes(params.in_suffix);
        string_process_escapes(params.sparams.cfg_negative_prompt);
        for (std::string & rp : params.reverse_prompt) {
            string_process_escapes(rp);
        }
    }

    // An empty list gets no closing element. A record that holds overrides should go through this
    // function once: a second pass would put its entries behind the terminator.
    if (!params.kv_overrides.empty()) {
        llama_model_kv_override terminator;
        memset(&terminator, 0, sizeof(terminator));
        params.kv_overrides.push_back(terminator);
    }
    // Failures leave by exception, so true is the sole return value.
    return true;
}

bool gpt_params_parse(int argc, char ** argv, gpt_params & params) {
    // Handlers are tried in order and std::invalid_argument derives from std::exception, so its
    // handler has to stand first or the usage text would not be printed.
    try {
        return gpt_params_parse_ex(argc, argv, params);
    } catch (const std::invalid_argument & ex) {
        fprintf(stderr, "%s\n", ex.what());
        gpt_params_print_usage(argc, argv, gpt_params());
        exit(1);
    } catch (const std::exception & ex) {
        // not a usage error (the cache directory could not be made): report it, but end the
        // same way rather than letting it escape a front end that does not expect it
        fprintf(stderr, "%s\n", ex.what());
        exit(1);
    }
}
