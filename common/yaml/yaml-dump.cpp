// The YAML run description, system information and timestamps (see yaml-dump.h). The "# default:"
// comments of the user inputs are fixed texts, kept as readers of older logs know them.
#include "yaml/yaml-dump.h"

#include "ggml-cpu.h"
#include "text/string-helpers.h"

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <thread>

namespace {

// Writes a run's settings as YAML lines, in the order of the print calls, to a stream the caller
// owns, and builds two texts for logs. Each user text gets the plainest form that passes the
// checks: bare, a literal block, or a double-quoted line. One-line properties go through scalar(),
// texts that may span lines through yaml_dump_string_multiline(). Both hand difficult text to
// quoted_line(), which tries the light escaping of quoted(), checks it with
// is_valid_double_quoted() and falls back to quoted_fully(). The helpers keep no state.
const char * yes_no(bool value) {
    return value ? "true" : "false";
}

bool is_yaml_space(char c) {
    // Compared by hand, so the answer depends neither on the locale nor on the sign of char, as
    // std::isspace would.
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A one-line text that YAML would not read back as the same plain string.
bool needs_quotes(const std::string & text) {
    // These characters matter only in first position, where YAML gives them a meaning of their
    // own.
    static const char k_indicators[] = "-?:,[]{}#&*!|>'\"%@`";
    // The text must not be empty, because back() needs a character; callers test that first. "a:
    // b" and "key:" would read as mappings and "a #b" would lose its end to a comment, while "a:b"
    // and "a#b" may stay bare.
    return std::strchr(k_indicators, text[0]) != nullptr || text.find(": ") != std::string::npos ||
           text.find(":\t") != std::string::npos || text.find(" #") != std::string::npos ||
           text.find("\t#") != std::string::npos || text.back() == ':';
}

// Every backslash of the text is doubled, those before an 'n' or a '"' too: left single, a
// backslash before 'n' would read back as a newline, and two before 'b' as one and a backspace.
std::string quoted(const std::string & text) {
    std::string escaped = "\"";
    for (const char c : text) {
        // A real line break becomes a backslash and an 'n', which keeps the result on one line.
        // Other control bytes pass unchanged and are caught later by is_valid_double_quoted().
        if (c == '\n') {
            escaped += "\\n";
        } else {
            if (c == '"' || c == '\\') {
                escaped += '\\';
            }
            escaped += c;
        }
    }
    return escaped + "\"";
}

// One strict UTF-8 sequence at text[i] that is no surrogate: its length, 0 when the bytes there
// are no such sequence.
size_t utf8_at(const std::string & text, size_t i, uint32_t & cp) {
    const size_t len = string_utf8_at(text, i, cp);
    // string_utf8_at() bounds the value but does not rule out surrogates, so the bytes ED A0 80
    // (U+D800) are turned down here. Callers should use cp only when the length is not 0.
    return len != 0 && !(0xD800 <= cp && cp <= 0xDFFF) ? len : 0;
}

// What YAML lets stand as itself inside one line: tab and the printable characters, no line
// break (a carriage return would end the line as a newline does) and no byte-order mark.
bool is_printable_in_line(uint32_t cp) {
    // Among the values from 0x7F to 0x9F only 0x85 passes; 0xFFFE and 0xFFFF fall outside the
    // ranges as well.
    return cp == 0x9 || (0x20 <= cp && cp <= 0x7E) || cp == 0x85 || (0xA0 <= cp && cp <= 0xD7FF) ||
           (0xE000 <= cp && cp <= 0xFFFD && cp != 0xFEFF) || (0x10000 <= cp && cp <= 0x10FFFF);
}

// True when every character is valid UTF-8 YAML may hold raw, newlines only where allowed.
bool is_printable(const std::string & text, bool allow_newline) {
    for (size_t i = 0; i < text.size();) {
        uint32_t cp = 0;
        const size_t len = utf8_at(text, i, cp);
        // The length is tested before cp is used, and returning on 0 also keeps the loop from
        // standing still. A carriage return fails even where newlines are allowed.
        if (len == 0 || !(is_printable_in_line(cp) || (allow_newline && cp == '\n'))) {
            return false;
        }
        i += len;
    }
    return true;
}

// Whether a quoted line reads as YAML: every backslash begins a known escape and nothing else
// needs one. quoted() passes control bytes and bytes that are no UTF-8 through.
bool is_valid_double_quoted(const std::string & line) {
    // Strips the enclosing quotes, so the line must be at least two characters long.
    const std::string body = line.substr(1, line.size() - 2);
    for (size_t i = 0; i < body.size();) {
        // A bare quote would end the value early. Escaped quotes do not get here, since the escape
        // branch steps over both characters.
        if (body[i] == '"') {
            return false;
        }
        if (body[i] != '\\') {
            uint32_t cp = 0;
            const size_t len = utf8_at(body, i, cp);
            if (len == 0 || !is_printable_in_line(cp)) {
                return false;
            }
            i += len;
            continue;
        }
        // A backslash at the very end would escape the closing quote.
        if (i + 1 == body.size()) {
            return false;
        }
        const char e = body[i + 1];
        // Number of hex digits the escape requires; 0 marks an escape of a single character.
        const size_t n_hex = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
        if (n_hex == 0) {
            // strchr also finds the terminating zero of its list, so a zero byte after the
            // backslash has to be refused separately.
            if (std::strchr("0abt\tnvfre \"/\\N_LP", e) == nullptr || e == '\0') {
                return false;
            }
            i += 2;
            continue;
        }
        // Cannot wrap below zero, since the character after the backslash is known to exist. For
        // \x4 the body has 3 characters, which leaves 1 digit where 2 are needed.
        if (body.size() - (i + 2) < n_hex) {
            return false;
        }
        for (size_t k = 0; k < n_hex; k++) {
            // The cast matters: std::isxdigit is undefined for negative values, which a plain char
            // may hold.
            if (!std::isxdigit((unsigned char) body[i + 2 + k])) {
                return false;
            }
        }
        i += 2 + n_hex;
    }
    return true;
}

// Every character that YAML cannot hold raw as an escape; a byte that is no UTF-8 becomes the
// character of that value, the nearest YAML can say.
std::string quoted_fully(const std::string & text) {
    std::string out = "\"";
    char hex[16];
    for (size_t i = 0; i < text.size();) {
        uint32_t cp = 0;
        size_t len = utf8_at(text, i, cp);
        // Only one byte is consumed, so the next is tried afresh as the start of a sequence. A
        // lone byte FF becomes \xff.
        if (len == 0) {
            cp = (uint8_t) text[i];
            len = 1;
            snprintf(hex, sizeof(hex), "\\x%02x", (unsigned) cp);
            out += hex;
        } else if (cp == '\\' || cp == '"') {
            out += '\\';
            out += (char) cp;
        } else if (cp == '\n' || cp == '\r' || cp == '\t') {
            // Tab could stand raw, but is escaped along with the line breaks.
            out += cp == '\n' ? "\\n" : cp == '\r' ? "\\r" : "\\t";
        } else if (!is_printable_in_line(cp)) {
            snprintf(hex, sizeof(hex), cp < 0x100 ? "\\x%02x" : "\\u%04x", (unsigned) cp);
            out += hex;
        } else {
            // Copies the whole sequence, so a character of several bytes is never split.
            out.append(text, i, len);
        }
        i += len;
    }
    return out + "\"";
}

// The quoted line of quoted(), or, where that would not read as YAML, every special character
// escaped.
std::string quoted_line(const std::string & text) {
    std::string line = quoted(text);
    // quoted() already escapes quotes and backslashes, so the check fails only on raw control
    // characters, a byte-order mark or bytes that are no UTF-8.
    return is_valid_double_quoted(line) ? line : quoted_fully(text);
}

// A one-line user text as a YAML value: as it stands when YAML reads it back unchanged, else as a
// quoted line.
std::string scalar(const std::string & text) {
    // The empty test shields front(), back() and needs_quotes(); empty text is returned as it is
    // and leaves nothing after the property name. A newline counts as unprintable here, so text
    // with one becomes a quoted line.
    if (text.empty() || !(is_yaml_space(text.front()) || is_yaml_space(text.back()) || !is_printable(text, false) ||
                          needs_quotes(text))) {
        return text;
    }
    return quoted_line(text);
}

// Both formats must suit T as printf receives it, since they are only known at run time. fmt_last
// also closes the bracket and ends the line.
template <typename T>
void dump_vector(FILE * stream, const char * prop_name, const std::vector<T> & data, const char * fmt_item,
                 const char * fmt_last) {
    if (data.empty()) {
        fprintf(stream, "%s:\n", prop_name);
        return;
    }
    fprintf(stream, "%s: [", prop_name);
    // Writing i + 1 < size() avoids subtracting from an unsigned size. {1, 2, 3} prints "1, 2, "
    // here and "3]" after the loop.
    for (size_t i = 0; i + 1 < data.size(); ++i) {
        fprintf(stream, fmt_item, data[i]);
    }
    fprintf(stream, fmt_last, data.back());
}

} // namespace

void yaml_dump_vector_float(FILE * stream, const char * prop_name, const std::vector<float> & data) {
    // %e reads a double; widening a float changes no value.
    std::vector<double> values(data.begin(), data.end());
    dump_vector(stream, prop_name, values, "%e, ", "%e]\n");
}

void yaml_dump_vector_int(FILE * stream, const char * prop_name, const std::vector<int> & data) {
    dump_vector(stream, prop_name, data, "%d, ", "%d]\n");
}

void yaml_dump_string_multiline(FILE * stream, const char * prop_name, const char * data) {
    // Constructing a std::string from a null pointer is undefined, hence the substitution.
    const std::string text = data ? data : "";
    if (text.empty()) {
        fprintf(stream, "%s:\n", prop_name);
        return;
    }
    // Must come before the block form: blanks at the start of a block would be taken for
    // indentation, and line breaks at its end are subject to YAML's chomping. Inner newlines are
    // allowed here and select the block below.
    if (is_yaml_space(text.front()) || is_yaml_space(text.back()) || !is_printable(text, true)) {
        fprintf(stream, "%s: %s\n", prop_name, quoted_line(text).c_str());
        return;
    }
    if (text.find('\n') != std::string::npos) {
        fprintf(stream, "%s: |\n", prop_name);
        size_t start = 0;
        // "a\n\nb" gives the lines a, an empty one and b. The two-space indent makes them part of
        // the block, where ": " and " #" have no special meaning.
        for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
            fprintf(stream, "  %s\n", text.substr(start, end - start).c_str());
        }
        // The rest after the last newline is never empty, because text ending in white space was
        // quoted above.
        fprintf(stream, "  %s\n", text.substr(start).c_str());
        return;
    }
    // The temporary from quoted_line() lives until the end of the full expression, so its c_str()
    // is valid throughout the call.
    fprintf(stream, "%s: %s\n", prop_name, needs_quotes(text) ? quoted_line(text).c_str() : text.c_str());
}

// The context supplies the model for the vocabulary size and the end-of-sequence id; the other
// values come from the parameters and arguments. User texts that may hold line breaks use
// yaml_dump_string_multiline(), paths and names use scalar().
void yaml_dump_non_result_info(FILE * stream, const gpt_params & params, const llama_context * lctx,
                               const std::string & timestamp, const std::vector<int> & prompt_tokens,
                               const char * model_desc) {
    const llama_sampling_params & sparams = params.sparams;

    fprintf(stream, "build_commit: %s\n", "QUILLFERN");
    fprintf(stream, "build_number: %d\n", 999);
    // Pairs a printed name with the query behind it, so a further feature needs one entry. The
    // loop puts cpu_has_ before every name, also for GPU back ends.
    const std::pair<const char *, int (*)(void)> features[] = {
        { "arm_fma", ggml_cpu_has_arm_fma },         { "avx", ggml_cpu_has_avx },
        { "avx_vnni", ggml_cpu_has_avx_vnni },       { "avx2", ggml_cpu_has_avx2 },
        { "avx512", ggml_cpu_has_avx512 },           { "avx512_vbmi", ggml_cpu_has_avx512_vbmi },
        { "avx512_vnni", ggml_cpu_has_avx512_vnni }, { "cuda", ggml_cpu_has_cuda },
        { "vulkan", ggml_cpu_has_vulkan },           { "clblast", ggml_cpu_has_clblast },
        { "kompute", ggml_cpu_has_kompute },         { "fma", ggml_cpu_has_fma },
        { "gpublas", ggml_cpu_has_gpublas },         { "neon", ggml_cpu_has_neon },
        { "sve", ggml_cpu_has_sve },                 { "f16c", ggml_cpu_has_f16c },
        { "fp16_va", ggml_cpu_has_fp16_va },         { "wasm_simd", ggml_cpu_has_wasm_simd },
        { "blas", ggml_cpu_has_blas },               { "sse3", ggml_cpu_has_sse3 },
        { "vsx", ggml_cpu_has_vsx },                 { "matmul_int8", ggml_cpu_has_matmul_int8 },
    };
    for (const auto & [name, query] : features) {
        fprintf(stream, "cpu_has_%s: %s\n", name, yes_no(query() != 0));
    }
    fprintf(stream, "debug: false\n");
    fprintf(stream, "model_desc: %s\n", scalar(model_desc != nullptr ? model_desc : "").c_str());
    fprintf(stream, "n_vocab: %d  # output size of the final layer, 32001 for some models\n",
            llama_n_vocab(llama_get_model(lctx)));
    fprintf(stream, "optimize: true\n");
    fprintf(stream, "time: %s\n", scalar(timestamp).c_str());

    fprintf(stream, "\n");
    fprintf(stream, "###############\n");
    fprintf(stream, "# User Inputs #\n");
    fprintf(stream, "###############\n");
    fprintf(stream, "\n");

    fprintf(stream, "alias: %s # default: unknown\n", scalar(params.alias).c_str());
    fprintf(stream, "batch_size: %d # default: 512\n", params.batch_size);
    yaml_dump_string_multiline(stream, "cfg_negative_prompt", sparams.cfg_negative_prompt.c_str());
    fprintf(stream, "cfg_scale: %f # default: 1.0\n", sparams.cfg_scale);
    fprintf(stream, "chunks: %d # default: -1 (unlimited)\n", params.chunks);
    fprintf(stream, "color: %s # default: false\n", yes_no(params.color));
    fprintf(stream, "ctx_size: %d # default: 512\n", params.ctx_size);
    fprintf(stream, "escape: %s # default: false\n", yes_no(params.escape));
    fprintf(stream, "file: # never logged, see prompt instead. Can still be specified for input.\n");
    fprintf(stream, "frequency_penalty: %f # default: 0.0 \n", sparams.frequency_penalty);
    yaml_dump_string_multiline(stream, "grammar", sparams.grammar.c_str());
    fprintf(stream, "grammar-file: # never logged, see grammar instead. Can still be specified for input.\n");
    fprintf(stream, "hellaswag: %s # default: false\n", yes_no(params.hellaswag));
    fprintf(stream, "hellaswag_tasks: %zu # default: 400\n", params.hellaswag_tasks);

    const llama_token eos = llama_token_eos(llama_get_model(lctx));
    const auto        eos_bias = sparams.logit_bias.find(eos);
    // There is no separate flag to read: ignoring the end token shows as a bias of minus infinity
    // on it. The end() test must come before the iterator is used.
    const bool ignore_eos = eos_bias != sparams.logit_bias.end() && eos_bias->second == -INFINITY;
    fprintf(stream, "ignore_eos: %s # default: false\n", yes_no(ignore_eos));

    yaml_dump_string_multiline(stream, "in_prefix", params.in_prefix.c_str());
    fprintf(stream, "in_prefix_bos: %s # default: false\n", yes_no(params.in_prefix_bos));
    yaml_dump_string_multiline(stream, "in_suffix", params.in_suffix.c_str());
    fprintf(stream, "instruct: %s # default: false\n", yes_no(params.instruct));
    fprintf(stream, "interactive: %s # default: false\n", yes_no(params.interactive));
    fprintf(stream, "interactive_specials: %s # default: false\n", yes_no(params.interactive_specials));
    fprintf(stream, "interactive_first: %s # default: false\n", yes_no(params.interactive_first));
    fprintf(stream, "keep: %d # default: 0\n", params.keep);
    fprintf(stream, "logdir: %s # default: unset (no logging)\n", scalar(params.logdir).c_str());

    fprintf(stream, "logit_bias:\n");
    for (const auto & [token, bias] : sparams.logit_bias) {
        // Already reported by ignore_eos, so it is not listed twice. With end token 2 and biases
        // {2: -inf, 5: 1.5}, only "5: 1.500000" appears; a finite bias on the end token stays in
        // the list.
        if (ignore_eos && token == eos) {
            continue;
        }
        fprintf(stream, "  %d: %f\n", token, bias);
    }

    fprintf(stream, "lora:\n");
    for (const auto & [path, scale] : params.lora_adapters) {
        // The two loops test opposite conditions, so each adapter lands in exactly one list.
        // Scales 1.0 for a and 0.5 for b give "- a" under lora and "- b: 0.500000" under
        // lora_scaled.
        if (scale == 1.0f) {
            fprintf(stream, "  - %s\n", scalar(path).c_str());
        }
    }
    fprintf(stream, "lora_scaled:\n");
    for (const auto & [path, scale] : params.lora_adapters) {
        if (scale != 1.0f) {
            fprintf(stream, "  - %s: %f\n", scalar(path).c_str(), scale);
        }
    }
    fprintf(stream, "lora_base: %s\n", scalar(params.lora_base).c_str());
    fprintf(stream, "main_gpu: %d # default: 0\n", params.main_gpu);
    fprintf(stream, "min_keep: %d # default: 0 (disabled)\n", sparams.min_keep);
    fprintf(stream, "mirostat: %d # default: 0 (disabled)\n", sparams.mirostat);
    fprintf(stream, "mirostat_ent: %f # default: 5.0\n", sparams.mirostat_ent);
    fprintf(stream, "mirostat_lr: %f # default: 0.1\n", sparams.mirostat_lr);
    fprintf(stream, "mlock: %s # default: false\n", yes_no(params.mlock));
    fprintf(stream, "model: %s # default: %s\n", scalar(params.model).c_str(), "models/7B/ggml-model-f16.gguf");
    fprintf(stream, "model_draft: %s # default:\n", scalar(params.model_draft).c_str());
    fprintf(stream, "multiline_input: %s # default: false\n", yes_no(params.multiline_input));
    fprintf(stream, "n_gpu_layers: %d # default: -1\n", params.n_gpu_layers);
    fprintf(stream, "n_predict: %d # default: -1 (unlimited)\n", params.n_predict);
    fprintf(stream, "n_probs: %d # only used by server binary, default: 0\n", sparams.n_probs);
    // The parameter is stored as use_mmap but logged under the opposite name, hence the negation.
    fprintf(stream, "no_mmap: %s # default: false\n", yes_no(!params.use_mmap));
    fprintf(stream, "penalize_nl: %s # default: false\n", yes_no(sparams.penalize_nl));
    fprintf(stream, "ppl_output_type: %d # default: 0\n", params.ppl_output_type);
    fprintf(stream, "ppl_stride: %d # default: 0\n", params.ppl_stride);
    fprintf(stream, "presence_penalty: %f # default: 0.0\n", sparams.presence_penalty);
    yaml_dump_string_multiline(stream, "prompt", params.prompt.c_str());
    fprintf(stream, "prompt_cache: %s\n", scalar(params.prompt_cache).c_str());
    fprintf(stream, "prompt_cache_all: %s # default: false\n", yes_no(params.prompt_cache_all));
    fprintf(stream, "prompt_cache_ro: %s # default: false\n", yes_no(params.prompt_cache_ro));
    yaml_dump_vector_int(stream, "prompt_tokens", prompt_tokens);
    fprintf(stream, "random_prompt: %s # default: false\n", yes_no(params.random_prompt));
    fprintf(stream, "repeat_penalty: %f # default: 1.1\n", sparams.repeat_penalty);

    fprintf(stream, "reverse_prompt:\n");
    // Taken by value because the loop below edits the text; the caller's parameters stay as they
    // were.
    for (std::string text : params.reverse_prompt) {
        // One newline becomes two characters, a backslash and an 'n', so the search resumes 2
        // further on.
        for (size_t pos = 0; (pos = text.find('\n', pos)) != std::string::npos; pos += 2) {
            text.replace(pos, 1, "\\n");
        }
        fprintf(stream, "  - %s\n", scalar(text).c_str());
    }

    fprintf(stream, "rope_freq_base: %f # default: 10000.0\n", params.rope_freq_base);
    fprintf(stream, "rope_freq_scale: %f # default: 1.0\n", params.rope_freq_scale);
    // Printed unsigned, so a seed of -1 appears as 4294967295.
    fprintf(stream, "seed: %u # default: -1 (random seed)\n", params.seed);
    fprintf(stream, "simple_io: %s # default: false\n", yes_no(params.simple_io));
    fprintf(stream, "cont_batching: %s # default: false\n", yes_no(params.cont_batching));
    fprintf(stream, "flash_attn: %s # default: false\n", yes_no(params.flash_attn));
    fprintf(stream, "temp: %f # default: 0.8\n", sparams.temp);

    // The array carries no length of its own; it must hold at least llama_max_devices() entries,
    // and all of them are written, zeros included.
    const std::vector<float> tensor_split(params.tensor_split, params.tensor_split + llama_max_devices());
    yaml_dump_vector_float(stream, "tensor_split", tensor_split);

    fprintf(stream, "tfs: %f # default: 1.0\n", sparams.tfs);
    // The default shown is this machine's thread count; the standard library may report 0 when it
    // cannot tell.
    fprintf(stream, "threads: %d # default: %u\n", params.n_threads, std::thread::hardware_concurrency());
    fprintf(stream, "top_k: %d # default: 40\n", sparams.top_k);
    fprintf(stream, "top_p: %f # default: 0.95\n", sparams.top_p);
    fprintf(stream, "min_p: %f # default: 0.0\n", sparams.min_p);
    fprintf(stream, "typical_p: %f # default: 1.0\n", sparams.typical_p);
    fprintf(stream, "verbose_prompt: %s # default: false\n", yes_no(params.verbose_prompt));
    fprintf(stream, "display_prompt: %s # default: true\n", yes_no(params.display_prompt));
}

std::string gpt_params_get_system_info(const gpt_params & params) {
    std::string info = "system_info: n_threads = " + std::to_string(params.n_threads);
    // -1 means no separate batch count, and the bracket is left out. With 8 threads, 4 for batches
    // and 16 hardware threads the text starts "system_info: n_threads = 8 (n_threads_batch = 4) /
    // 16 | ".
    if (params.n_threads_batch != -1) {
        info += " (n_threads_batch = " + std::to_string(params.n_threads_batch) + ")";
    }
    info += " / " + std::to_string(std::thread::hardware_concurrency()) + " | ";
    // Appending a null pointer to a string is undefined, so the features are added only when there
    // are some.
    if (const char * features = llama_print_system_info()) {
        info += features;
    }
    return info;
}

std::string string_get_sortable_timestamp() {
    using clock = std::chrono::system_clock;
    // The clock is read once and split below; separate readings for seconds and fraction could
    // fall on either side of a full second.
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now().time_since_epoch()).count();
    const time_t  seconds = time_t(ns / 1000000000);
    struct tm     local = {};
    // Fills the caller's struct rather than the shared one of localtime, so concurrent calls do
    // not overwrite each other.
    localtime_r(&seconds, &local);

    char date[100];
    // Largest unit first, each with a fixed width, so that comparing texts compares times.
    strftime(date, sizeof(date), "%Y_%m_%d-%H_%M_%S", &local);
    char nanos[11];
    // Padding to nine digits keeps the order: 5 nanoseconds becomes 000000005, where a bare 5
    // would sort after 100000000. Nine digits and the terminator fit the buffer.
    snprintf(nanos, sizeof(nanos), "%09ld", long(ns % 1000000000));
    return std::string(date) + "." + nanos;
}
