// The text API tests' shared helpers (see text_api_fixture.h).
#include "text_api_fixture.h"

#include "adapter-state.h"

#include "runtime/llama-context.h"

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Set in a forked child (see fork_a_child_that_exits).
bool g_in_forked_child = false;

} // namespace

// The LeakSanitizer runtime looks this hook up by its C name and skips its leak check when it
// returns nonzero. The answer depends on the flag, so the parent process keeps its own leak check
// and only a forked child goes without.
extern "C" int __lsan_is_turned_off() {
    return g_in_forked_child ? 1 : 0;
}

namespace text_api_test {

// The child leaves through exit inside the fork and never returns to the test runner; the parent
// waits for it, so whatever the child's exit handlers did has happened by the time this returns.
// ASSERT macros need the void return type.
void fork_a_child_that_exits() {
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // Set before exit, because the leak check runs among the exit handlers. Fork gave the
        // child its own copy of the flag, so the parent's stays false.
        g_in_forked_child = true;
        // std::exit rather than _exit, which would skip the static destructors and exit handlers
        // that the child is there to run.
        std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // WEXITSTATUS means something only when WIFEXITED holds, so that is tested first; a child
    // killed by a signal fails here too.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Function-local statics: written on first use, removed when the program exits.
const std::string & fixed_logit_model_path() {
    // Declared before the path because the path's initialiser fills and writes this object. Both
    // initialisers run once, on the first call, and later calls return the same string.
    static tiny_gguf g;
    static const std::string path = [] {
        tiny_fixed_logit_model(g, tiny_fixed_default_logits());
        return g.write();
    }();
    return path;
}

const std::string & text_model_path() {
    static tiny_gguf g;
    static const std::string path = [] {
        tiny_text_model(g);
        return g.write();
    }();
    return path;
}

// The object lives on the heap, so handing it to the caller moves only the pointer. The caller
// must hold the result for as long as the file is needed.
std::unique_ptr<tiny_gguf> write_fixed_logit_model(const std::vector<float> & logits, uint32_t n_ctx) {
    auto g = std::make_unique<tiny_gguf>();
    tiny_fixed_logit_model(*g, logits, n_ctx);
    g->write();
    return g;
}

captured_load load_captured(const load_model_inputs & in) {
    // GoogleTest allows one capture per stream at a time, so a caller must not already be
    // capturing either stream. Both captures are ended below before the record is returned.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    captured_load r;
    r.loaded = load_model(in);
    r.out    = testing::internal::GetCapturedStdout();
    r.err    = testing::internal::GetCapturedStderr();
    return r;
}

load_model_inputs load_inputs(const std::string & model_file) {
    load_model_inputs in = {};
    in.threads           = 2;
    in.batch_threads     = 2;
    in.requested_context = 512;
    // The record borrows the characters of model_file, so that string must outlive each use of the
    // record; a temporary would leave the pointer dangling.
    in.model_file        = model_file.c_str();
    in.executable_path   = "";
    in.lora_filename     = "";
    in.lora_base         = "";
    in.mmproj_filename   = "";
    in.vulkan_devices    = "";
    in.use_mmap          = true;
    in.eval_batch_size   = 512;
    in.debug_level       = -1;
    return in;
}

generation_inputs request(const char * prompt, int32_t budget) {
    generation_inputs in = {};
    in.seed              = 42;
    in.prompt            = prompt;
    in.memory_text       = "";
    in.context_length    = 512;
    in.token_budget      = budget;
    in.temperature       = 0.8f;
    // With a single candidate left after top-k, neither the seed nor the temperature of 0.8 can
    // change which token is picked.
    in.top_k             = 1;
    in.top_p             = 1.0f;
    in.typical_p         = 1.0f;
    in.tail_free_z       = 1.0f;
    in.repeat_penalty    = 1.0f;
    in.repeat_window     = 64;
    in.repeat_slope      = 1.0f;
    in.mirostat_tau      = 5.0f;
    in.mirostat_eta      = 0.1f;
    in.dyn_temp_exponent = 1.0f;
    in.grammar_text      = "";
    in.quiet             = true;
    return in;
}

void ensure_loaded(const std::string & model_file, int32_t context, bool context_shift) {
    // A null adapter_params means nothing is loaded, so the other values are compared only after
    // that test. A difference in any one forces a load: the same file at context 512 but with
    // context_shift true is loaded again.
    if (adapter_params != nullptr && model_path == model_file && loaded_context_size == context &&
        use_context_shift == context_shift) {
        return;
    }
    // Checked before the load so that a missing file fails with a message naming its path, which
    // the fixture's own test looks for.
    ASSERT_EQ(access(model_file.c_str(), R_OK), 0) << "the test's model file " << model_file << " is missing";
    load_model_inputs in = load_inputs(model_file);
    in.requested_context = context;
    in.context_shift     = context_shift;
    ASSERT_TRUE(load_model(in)) << model_file;
}

result run(const generation_inputs & in) {
    const generation_outputs out = generate(in);
    // The text is copied into a std::string, so the result does not depend on the engine's buffer.
    // A null text becomes an empty one, since a std::string cannot be built from null.
    return { out.status, out.stop_reason, out.text ? out.text : "", get_last_token_count() };
}

int64_t evaluated_tokens() {
    // llama.cpp books queued evaluations into these counters when it synchronises, so reading them
    // first could miss the latest tokens.
    llama_synchronize(llama_ctx);
    return (int64_t) llama_ctx->n_p_eval + llama_ctx->n_eval;
}

// Each group of three bytes becomes four 6-bit indexes. The single byte "M" (77) gives v =
// 0x4D0000, indexes 19 and 16, and so "TQ==".
std::string base64(const std::string & bytes) {
    static const char k_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        // The cast to uint8_t comes first: where char is signed, a byte such as 0xFF would
        // otherwise widen to 0xFFFFFFFF and spoil the whole group.
        const uint32_t b0 = (uint8_t) bytes[i];
        const uint32_t b1 = i + 1 < bytes.size() ? (uint8_t) bytes[i + 1] : 0;
        const uint32_t b2 = i + 2 < bytes.size() ? (uint8_t) bytes[i + 2] : 0;
        const uint32_t v = b0 << 16 | b1 << 8 | b2;
        out += k_alphabet[v >> 18];
        out += k_alphabet[(v >> 12) & 63];
        // Padding depends on whether the byte exists, not on its value, so a real zero byte is
        // still encoded as data.
        out += i + 1 < bytes.size() ? k_alphabet[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? k_alphabet[v & 63] : '=';
    }
    return out;
}

std::string png_image(int w, int h) {
    std::string pixels;
    for (int i = 0; i < w * h * 3; ++i) {
        // The bytes run 0, 37, 74 and so on, wrapping at 256 (index 7 gives 259, stored as 3), so
        // neighbouring bytes differ.
        pixels += char((i * 37) & 0xFF);
    }
    std::string bytes;
    // The lambda captures nothing so that it converts to the C callback stb expects; the
    // destination string travels through the void pointer instead.
    const auto append = [](void * out, void * data, int size) {
        static_cast<std::string *>(out)->append(static_cast<const char *>(data), size_t(size));
    };
    stbi_write_png_to_func(append, &bytes, w, h, 3, pixels.data(), w * 3);
    return bytes;
}

// A token's id is its position here, so the order of the entries matters: "ab" gets 30 and "bc"
// 31. "ab" scores higher, so merging the best score first turns "abc" into "ab" and "c".
std::vector<std::pair<std::string, float>> letter_vocab() {
    std::vector<std::pair<std::string, float>> v = { { "", 0.0f }, { "", 0.0f }, { "", 0.0f } };
    for (char c = 'a'; c <= 'z'; ++c) {
        v.push_back({ std::string(1, c), -1.0f });
    }
    v.push_back({ " ", -1.0f });
    v.push_back({ "ab", 2.0f });
    v.push_back({ "bc", 1.0f });
    return v;
}

} // namespace text_api_test
