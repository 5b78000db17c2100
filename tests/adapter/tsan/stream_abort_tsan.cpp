// The request thread and a poller under ThreadSanitizer: the adapter's sources are built
// instrumented into this program (the engines below are linked as they are), a poller asks for the
// pending text and aborts while the model loads and loads again, reads the stream and the pending
// text during a 200-token request, and aborts a second one after three streamed tokens; two
// threads count tokens at once; then the text model reloads while an image load runs on another
// thread. Any data race the sanitizer sees fails the run; the checks of the stream's contents
// fail it too.
#include "imagegen.h"
#include "qlfn-text.h"
#include "tiny-text-models.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

int failures = 0;

void check(bool ok, const std::string & what) {
    if (!ok) {
        fprintf(stderr, "FAILED: %s\n", what.c_str());
        ++failures;
    }
}

struct poll_result {
    std::string joined;
    int32_t     seen           = 0;
    int         pending_errors = 0;
};

poll_result run_polled(const generation_inputs & in, int abort_after) {
    std::atomic<bool> done{ false };
    poll_result r;
    std::string pending;
    auto poll_once = [&] {
        for (const int32_t count = get_stream_count(); r.seen < count; ++r.seen) {
            const char * t = new_token(r.seen);
            r.joined += t ? t : "";
            r.pending_errors += t == nullptr;
        }
        const std::string now = get_pending_output();
        r.pending_errors += now.compare(0, pending.size(), pending) != 0;
        pending = now;
        (void) has_finished();
    };
    std::thread poller([&] {
        // The stream is this request's once it runs (or, if it ends first, after it).
        while (has_finished() && !done.load()) {
            std::this_thread::yield();
        }
        bool aborted = false;
        while (!done.load()) {
            poll_once();
            if (abort_after > 0 && !aborted && r.seen >= abort_after) {
                abort_generate();
                aborted = true;
            }
            std::this_thread::yield();
        }
    });
    const generation_outputs out = generate(in);
    done = true;
    poller.join();
    poll_once();
    check(out.status == 1 && out.stop_reason == STOP_BUDGET, "status and stop reason");
    check(out.text != nullptr && r.joined == out.text, "the streamed tokens joined are the result");
    check(r.pending_errors == 0, "every pending text extends the one before");
    check(get_last_token_count() == get_stream_count(), "the count is the tokens streamed");
    return r;
}

// Loads the model while a poller asks for the pending text and aborts, as a front end polling
// through a reload does: the polling entries must not read what the load replaces. Each poll
// between the release and the new record warns on standard output, so that is muted meanwhile.
bool load_polled(const load_model_inputs & load) {
    fflush(stdout);
    const int kept_stdout = dup(STDOUT_FILENO);
    const int null_out    = open("/dev/null", O_WRONLY);
    dup2(null_out, STDOUT_FILENO);
    std::atomic<bool> done{ false };
    std::thread poller([&] {
        while (!done.load()) {
            (void) get_pending_output();
            (void) abort_generate();
            (void) has_finished();
            std::this_thread::yield();
        }
    });
    const bool loaded = load_model(load);
    done = true;
    poller.join();
    fflush(stdout);
    dup2(kept_stdout, STDOUT_FILENO);
    close(null_out);
    close(kept_stdout);
    return loaded;
}

// A front end may load its image model while the text model loads on another thread; both loads
// set the program's directory the library shares. The image model file is missing, so that load
// fails after the directory is set.
void load_text_and_image_together(const load_model_inputs & load) {
    sd_load_model_inputs image = {};
    image.model_path      = "no-such-image-model.gguf";
    image.executable_path = "./";
    image.vulkan_devices  = "";
    image.vae_path        = "";
    image.lora_path       = "";
    image.use_tiny_vae    = true;
    image.debug_mode      = -1;
    std::thread image_loader([&] {
        for (int i = 0; i < 3; ++i) {
            check(!sd_load_model(image), "a missing image model does not load");
        }
    });
    for (int i = 0; i < 3; ++i) {
        check(load_model(load), "the text model loads beside an image load");
    }
    image_loader.join();
}

// Two front-end threads counting tokens at once: each count replaces the one id list the library
// keeps, and the count it returns is that of its own text.
void count_on_two_threads() {
    const char * const texts[2] = { "hello there", "abab abab abab" };
    int32_t expected[2];
    for (int i = 0; i < 2; ++i) {
        expected[i] = token_count(texts[i]).count;
    }
    check(expected[0] > 0 && expected[0] != expected[1], "the two texts have counts of their own");
    std::atomic<int> wrong{ 0 };
    auto count = [&](int i) {
        for (int round = 0; round < 200; ++round) {
            wrong += token_count(texts[i]).count != expected[i];
        }
    };
    std::thread other(count, 1);
    count(0);
    other.join();
    check(wrong.load() == 0, "each count is its own text's");
}

} // namespace

int main() {
    tiny_gguf model;
    tiny_text_model(model);
    const std::string path = model.write();

    load_model_inputs load = {};
    // One thread: the engine then computes on the request thread alone. Its workers synchronise
    // in code the sanitizer does not see, which would only bring false reports.
    load.threads = load.batch_threads = 1;
    load.requested_context = 512;
    load.model_file        = path.c_str();
    load.eval_batch_size   = 512;
    load.debug_level       = -1;
    if (!load_polled(load) || !load_polled(load)) {
        fprintf(stderr, "FAILED: the text model did not load\n");
        return 1;
    }

    generation_inputs in = {};
    in.seed = 42;
    in.prompt = "hello";
    in.context_length = 512;
    in.token_budget = 200;
    in.temperature = 0.8f;
    in.top_p = in.typical_p = in.tail_free_z = in.repeat_penalty = in.repeat_slope = 1.0f;
    in.repeat_window = 64;
    in.stream_tokens = true;
    in.eos_ignored = true;
    in.quiet = true;

    const poll_result whole = run_polled(in, 0);
    check(whole.seen == 200, "a whole request streams 200 tokens");
    const poll_result aborted = run_polled(in, 3);
    check(aborted.seen >= 3 && aborted.seen < 200, "an abort after 3 tokens ends the request early");
    count_on_two_threads();
    load_text_and_image_together(load);

    printf("\nstream and abort under the thread sanitizer: %d failed checks\n", failures);
    return failures == 0 ? 0 : 1;
}
