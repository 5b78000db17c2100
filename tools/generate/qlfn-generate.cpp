// Generates text with a GGUF language model through the exported text API, as a front end does:
// load_model, then generate on a worker thread while this thread polls the streamed tokens and
// prints each as it arrives. Ends with the load time and the prompt and generation rates.
//
// Standard output carries the prompt, the generated text and the figures; the library's own
// messages (which it writes to standard output) are moved to standard error, so the text can be
// piped or compared. Only the functions of qlfn-text.h are used.
#include "qlfn-text.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Holds what the command line sets, with the value used when an option is absent. The defaults are
// repeated by hand in k_usage, so a change here needs the same change there. The requests built
// later keep pointers into these strings, so the object must stay alive and unmodified until
// generation has ended.
struct options {
    std::string model  = QLFN_DEFAULT_MODEL;
    std::string prompt = "And it came to pass, when";
    int32_t tokens   = 96;
    int32_t seed     = 42;
    // The default model is so small that more threads mostly add synchronisation, which costs the
    // most when the machine is busy; larger models want -t.
    int32_t threads  = 1;
    int32_t context  = 0; // the model's own context length
    float   temperature    = 0.8f;
    int32_t top_k          = 40;
    float   top_p          = 0.95f;
    float   min_p          = 0.05f;
    float   typical_p      = 1.0f;
    float   tail_free_z    = 1.0f;
    float   top_a          = 0.0f;
    float   repeat_penalty = 1.1f;
    int32_t repeat_window  = 64;
    float   presence       = 0.0f;
    int32_t mirostat       = 0;
    float   mirostat_tau   = 5.0f;
    float   mirostat_eta   = 0.1f;
    bool    allow_eos      = false;
    bool    verbose        = false;
    std::vector<std::string> stops;
};

// main sends this to standard output for --help, and to standard error when the command line is
// refused.
const char * const k_usage =
    "usage: qlfn-generate [options]\n"
    "  -m, --model PATH      GGUF model (default: the project's default model)\n"
    "  -p, --prompt TEXT     prompt (default: \"And it came to pass, when\")\n"
    "  -n, --tokens N        tokens to generate (default 96)\n"
    "  -s, --seed N          sampling seed; 0 or -1 take one from the clock (default 42)\n"
    "  -t, --threads N       CPU threads; 0 takes one per performance core (default 1)\n"
    "  -c, --context N       context size; 0 takes the model's own (default 0)\n"
    "      --temp F          temperature (default 0.8)\n"
    "      --top-k N         top-k, 0 for the whole vocabulary (default 40)\n"
    "      --top-p F         top-p (default 0.95)\n"
    "      --min-p F         min-p (default 0.05)\n"
    "      --typical F       locally typical sampling (default 1, off)\n"
    "      --tfs F           tail-free sampling z (default 1, off)\n"
    "      --top-a F         top-a (default 0, off)\n"
    "      --repeat-penalty F  repetition penalty (default 1.1)\n"
    "      --repeat-last N   tokens the penalty looks back on (default 64)\n"
    "      --presence F      presence penalty (default 0)\n"
    "      --mirostat N      0 off, 1 mirostat, 2 mirostat v2 (default 0)\n"
    "      --mirostat-tau F  (default 5)\n"
    "      --mirostat-eta F  (default 0.1)\n"
    "      --stop TEXT       stop once TEXT appears (up to 16)\n"
    "      --allow-eos       let the model end the text with its end-of-stream token\n"
    "  -v, --verbose         the library's detailed messages\n"
    "  -h, --help            this text\n";

// Accepts text only if the whole of it is one decimal number that fits 32 bits; on failure out
// keeps its old value. "96" gives 96, "96k" is refused because parsing stops at the k, and an
// empty string is refused because nothing was consumed.
bool parse_int(const char * text, int32_t & out) {
    char * end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    // errno catches values too large for long. The explicit bounds are still needed where long has
    // 64 bits: 3000000000 parses without error there but does not fit int32_t.
    if (errno != 0 || end == text || *end != '\0' || v < INT32_MIN || v > INT32_MAX) {
        return false;
    }
    out = (int32_t) v;
    return true;
}

// Same contract as parse_int, for a float. strtof also accepts "inf" and "nan", so the finiteness
// test is what keeps those out of the sampling settings.
bool parse_float(const char * text, float & out) {
    char * end = nullptr;
    errno = 0;
    const float v = std::strtof(text, &end);
    if (errno != 0 || end == text || *end != '\0' || !std::isfinite(v)) {
        return false;
    }
    out = v;
    return true;
}

// Fills o from the command line; false (with a message) on anything it does not understand.
bool parse_options(int argc, char ** argv, options & o, bool & help) {
    using setter = std::function<bool(const char *)>;
    // Each of these three helpers binds one member of o by reference and returns a setter that
    // parses into it. The setters write straight into o, so a command line refused halfway leaves
    // the earlier options already stored.
    const auto text    = [](std::string & v) -> setter { return [&v](const char * s) { v = s; return true; }; };
    const auto integer = [](int32_t & v) -> setter { return [&v](const char * s) { return parse_int(s, v); }; };
    const auto real    = [](float & v) -> setter { return [&v](const char * s) { return parse_float(s, v); }; };
    struct value_option {
        const char * short_name;
        const char * long_name;
        setter       set;
    };
    // Options that take a value; a new one needs a row here and a line in k_usage. Flags without a
    // value are handled in the loop below. A null short name means the option has only its long
    // form.
    const value_option table[] = {
        { "-m", "--model", text(o.model) },
        { "-p", "--prompt", text(o.prompt) },
        { "-n", "--tokens", integer(o.tokens) },
        { "-s", "--seed", integer(o.seed) },
        { "-t", "--threads", integer(o.threads) },
        { "-c", "--context", integer(o.context) },
        { nullptr, "--temp", real(o.temperature) },
        { nullptr, "--top-k", integer(o.top_k) },
        { nullptr, "--top-p", real(o.top_p) },
        { nullptr, "--min-p", real(o.min_p) },
        { nullptr, "--typical", real(o.typical_p) },
        { nullptr, "--tfs", real(o.tail_free_z) },
        { nullptr, "--top-a", real(o.top_a) },
        { nullptr, "--repeat-penalty", real(o.repeat_penalty) },
        { nullptr, "--repeat-last", integer(o.repeat_window) },
        { nullptr, "--presence", real(o.presence) },
        { nullptr, "--mirostat", integer(o.mirostat) },
        { nullptr, "--mirostat-tau", real(o.mirostat_tau) },
        { nullptr, "--mirostat-eta", real(o.mirostat_eta) },
        { nullptr, "--stop",
          [&o](const char * s) {
              // The cap keeps the index used by generation_request at 15 or lower. A 17th --stop
              // is reported through the general message for a value the option does not take.
              if (o.stops.size() >= 16) {
                  return false;
              }
              o.stops.emplace_back(s);
              return true;
          } },
    };
    const auto is = [](const char * arg, const char * short_name, const char * long_name) {
        return (short_name != nullptr && std::strcmp(arg, short_name) == 0) || std::strcmp(arg, long_name) == 0;
    };
    for (int i = 1; i < argc; ++i) {
        const char * arg = argv[i];
        // Help ends parsing at once: arguments after it are not looked at, and the token check
        // below is skipped. A bad argument before it has already failed.
        if (is(arg, "-h", "--help")) {
            help = true;
            return true;
        }
        if (is(arg, "-v", "--verbose")) {
            o.verbose = true;
            continue;
        }
        if (is(arg, nullptr, "--allow-eos")) {
            o.allow_eos = true;
            continue;
        }
        const value_option * option = nullptr;
        for (const value_option & candidate : table) {
            // The scan does not stop at a match, so if two rows shared a name the later one would
            // win.
            option = is(arg, candidate.short_name, candidate.long_name) ? &candidate : option;
        }
        if (option == nullptr) {
            std::fprintf(stderr, "qlfn-generate: %s: unknown option\n", arg);
            return false;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "qlfn-generate: %s needs a value\n", arg);
            return false;
        }
        // The increment consumes the value, so it is never examined as an option itself: "-s -1"
        // sets the seed to -1, and "-p -v" makes "-v" the prompt. The message below relies on i
        // already pointing at the value.
        if (!option->set(argv[++i])) {
            std::fprintf(stderr, "qlfn-generate: %s %s: not a value this option takes\n", arg, argv[i]);
            return false;
        }
    }
    // Checked after the loop, so only the last -n given counts.
    if (o.tokens < 1) {
        std::fprintf(stderr, "qlfn-generate: --tokens must be at least 1\n");
        return false;
    }
    return true;
}

// Maps the options to the load call. model_file points into o.model, so o must outlive the call
// that uses the result.
load_model_inputs load_request(const options & o) {
    load_model_inputs in = {};
    in.threads           = o.threads;
    in.batch_threads     = o.threads;
    in.requested_context = o.context;
    in.model_file        = o.model.c_str();
    in.use_mmap          = true;
    in.smart_context     = false;
    in.context_shift     = true;
    in.eval_batch_size   = 512;
    in.debug_level       = o.verbose ? 1 : -1;
    return in;
}

// The texts point into o, which outlives the request.
generation_inputs generation_request(const options & o) {
    // Zeroes every field first, so stop_texts entries beyond those filled below stay null.
    generation_inputs in = {};
    in.seed             = o.seed;
    in.prompt           = o.prompt.c_str();
    // The same number that load_request passes as requested_context, with 0 handed on unchanged.
    in.context_length   = o.context;
    in.token_budget     = o.tokens;
    in.temperature      = o.temperature;
    in.top_k            = o.top_k;
    in.top_a            = o.top_a;
    in.top_p            = o.top_p;
    in.min_p            = o.min_p;
    in.typical_p        = o.typical_p;
    in.tail_free_z      = o.tail_free_z;
    in.repeat_penalty   = o.repeat_penalty;
    in.repeat_window    = o.repeat_window;
    in.repeat_slope     = 1.0f;
    in.presence_penalty = o.presence;
    in.mirostat_mode    = o.mirostat;
    in.mirostat_tau     = o.mirostat_tau;
    in.mirostat_eta     = o.mirostat_eta;
    in.eos_allowed      = o.allow_eos;
    // main depends on this: it prints only what it polls, and later compares that with the
    // complete text.
    in.stream_tokens    = true;
    in.quiet            = !o.verbose;
    for (size_t i = 0; i < o.stops.size(); ++i) {
        in.stop_texts[i] = o.stops[i].c_str();
    }
    return in;
}

// Prints the streamed tokens from index seen up to the current count; returns the text printed.
std::string print_new_tokens(FILE * out, int32_t & seen) {
    std::string printed;
    // The count is read once per call, so pieces that arrive during the loop wait for the next
    // call. With seen at 3 and a count of 5, pieces 3 and 4 are printed and seen becomes 5. A null
    // piece is skipped but still counted as seen.
    for (const int32_t count = get_stream_count(); seen < count; ++seen) {
        const char * piece = new_token(seen);
        if (piece != nullptr) {
            printed += piece;
            std::fputs(piece, out);
        }
    }
    std::fflush(out);
    return printed;
}

} // namespace

// Exit status is 0 for a complete run or --help, 2 for a refused command line, and 1 for any later
// failure.
int main(int argc, char ** argv) {
    options o;
    bool help = false;
    if (!parse_options(argc, argv, o, help)) {
        std::fputs(k_usage, stderr);
        return 2;
    }
    if (help) {
        std::fputs(k_usage, stdout);
        return 0;
    }

    // The text keeps the real standard output; the library's printf lines go to standard error.
    std::fflush(stdout);
    // The duplicate must be taken before dup2 below, which makes descriptor 1 refer to standard
    // error; afterwards the original destination is reachable only through out.
    const int text_fd = dup(STDOUT_FILENO);
    FILE * out = text_fd >= 0 ? fdopen(text_fd, "w") : nullptr;
    if (out == nullptr || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        std::perror("qlfn-generate: standard output");
        return 1;
    }

    // A steady clock, so an adjustment of the system time during loading cannot distort the
    // figure.
    const auto t0 = std::chrono::steady_clock::now();
    const bool loaded = load_model(load_request(o));
    const double load_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Pushes out the library's buffered messages, so that they appear before the failure line that
    // refers to them.
    std::fflush(stdout);
    if (!loaded) {
        std::fprintf(stderr, "qlfn-generate: %s did not load (the messages above say why)\n", o.model.c_str());
        return 1;
    }

    const generation_inputs request = generation_request(o);
    // The prompt is written before the worker starts, so it precedes the first piece. It is not
    // added to streamed, which must hold generated text alone.
    std::fputs(o.prompt.c_str(), out);
    std::fflush(out);

    // The request runs on a worker; this thread streams, as a front end's poller does.
    generation_outputs result = {};
    // Set only after result has been assigned. The main thread leaves result alone until it has
    // joined the worker.
    std::atomic<bool> done{ false };
    std::thread worker([&] {
        result = generate(request);
        done = true;
    });
    std::string streamed;
    int32_t seen = 0;
    while (!done.load()) {
        streamed += print_new_tokens(out, seen);
        // Keeps the poll from occupying a core while adding only about 2 ms of delay to a piece.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    worker.join();
    // Pieces can arrive between the last poll and the moment done is seen; this call collects
    // them. Without it the end of the text could be lost and the comparison below would fail.
    streamed += print_new_tokens(out, seen);
    std::fflush(stdout);

    if (result.status != 1 || result.text == nullptr) {
        std::fprintf(out, "\n");
        std::fprintf(stderr, "qlfn-generate: the request failed (the messages above say why)\n");
        return 1;
    }
    // Checks that the pieces, joined in order, equal the returned text byte for byte. By now the
    // pieces have been printed, so a mismatch can only be reported.
    if (streamed != result.text) {
        std::fprintf(out, "\n");
        std::fprintf(stderr, "qlfn-generate: the streamed tokens differ from the generated text:\n%s\n", result.text);
        return 1;
    }

    // Indexed by the stop reason, so the order must follow its codes 0, 1 and 2. The range check
    // at the print guards against other values.
    static const char * const k_reasons[] = { "the token count was reached", "end-of-stream token", "stop text" };
    const int32_t reason = get_last_stop_reason();
    const int32_t n_prompt = token_count(o.prompt.c_str()).count;
    const int32_t n_generated = get_last_token_count();
    // The library's stopwatch counts whole milliseconds: the times say how coarse a rate is.
    const auto figures = [](int32_t n, double seconds) {
        char text[96];
        // A measured time of zero would make the rate a division by zero, so that case reports a
        // bound instead.
        if (seconds > 0.0) {
            std::snprintf(text, sizeof(text), "%d tokens in %.3f s, %.1f tokens/s", n, seconds, n / seconds);
        } else {
            std::snprintf(text, sizeof(text), "%d tokens in under 0.001 s", n);
        }
        return std::string(text);
    };
    std::fprintf(out, "\n\n");
    std::fprintf(out, "stopped:    %s\n", reason >= 0 && reason <= 2 ? k_reasons[reason] : "unknown");
    std::fprintf(out, "load time:  %.3f s\n", load_s);
    // The library's figure is used as milliseconds per token, so multiplying by the count restores
    // the total: 2 ms over 50 tokens gives 0.100 s and 500.0 tokens/s.
    std::fprintf(out, "prompt:     %s\n", figures(n_prompt, get_last_process_time() * 1e-3 * n_prompt).c_str());
    std::fprintf(out, "generation: %s\n", figures(n_generated, get_last_eval_time() * 1e-3 * n_generated).c_str());
    std::fprintf(out, "seed:       %d\n", get_last_seed());
    // text that never reached its destination (a full disk) is no successful run
    const bool written = !std::ferror(out);
    // fclose writes out what is still buffered, so it can fail even if every earlier write
    // succeeded. The error flag is read beforehand because the stream may not be used after
    // closing, and fclose stands first in the condition so that it runs in either case.
    if (std::fclose(out) != 0 || !written) {
        std::fprintf(stderr, "qlfn-generate: the text could not be written to standard output\n");
        return 1;
    }
    return 0;
}
