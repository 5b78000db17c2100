// State images and session files: a restored context continues exactly as the one saved, the logits
// gap is skipped (and zero in a session file), and images or sessions of another context are refused.
#include "failing-requests.h"
#include "file-size-limit.h"
#include "held-pipe.h"
#include "llama-v2-impl.h"
#include "test-sanitizers.h"
#include "v2-model-file.h"

#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <thread>

using namespace v2_test;

namespace {

// A one-layer F32 model of 16 embeddings (2 heads) and 8 tokens, weights from a fixed ramp.
bytes tiny_model() {
    const uint32_t e = 16, v = 8, f = 48;
    file_writer w;
    w.header(LLAMA_V2_FILE_MAGIC_GGJT, 1, v, e, 16, 2, 1, e / 2, 0);
    for (uint32_t i = 0; i < v; ++i) {
        w.token("s" + std::to_string(i), true, 0);
    }
    uint32_t k = 0;
    auto tensor = [&](const std::string & name, std::vector<uint32_t> ne) {
        size_t n = 1;
        for (uint32_t d : ne) {
            n *= d;
        }
        std::vector<float> vals(n);
        for (float & x : vals) {
            x = ne.size() == 1 ? 1.0f : float(int((k++ * 2654435761u) % 17) - 8) / 16.0f;
        }
        w.tensor(name, ne, 0, f32_bytes(vals));
    };
    tensor("tok_embeddings.weight", { e, v });
    tensor("norm.weight", { e });
    tensor("output.weight", { e, v });
    tensor("layers.0.attention_norm.weight", { e });
    for (const char * m : { "wq", "wk", "wv", "wo" }) {
        tensor(std::string("layers.0.attention.") + m + ".weight", { e, e });
    }
    tensor("layers.0.ffn_norm.weight", { e });
    tensor("layers.0.feed_forward.w1.weight", { e, f });
    tensor("layers.0.feed_forward.w2.weight", { f, e });
    tensor("layers.0.feed_forward.w3.weight", { e, f });
    return w.out;
}

struct context_deleter {
    void operator()(llama_v2_context * c) const { llama_v2_free(c); }
};
using context_ptr = std::unique_ptr<llama_v2_context, context_deleter>;

class LlamaV2State : public testing::Test {
protected:
    static void SetUpTestSuite() {
        path_ = new std::string(temp_path("state-model"));
        write_file(*path_, tiny_model());
    }
    static void TearDownTestSuite() {
        remove(path_->c_str());
        delete path_;
    }
    context_ptr make(int n_ctx = 8, bool logits_all = true) {
        llama_v2_context_params p = llama_v2_context_default_params();
        p.n_ctx = n_ctx;
        p.seed = 3;
        p.logits_all = logits_all;
        p.embedding = true;
        p.progress_callback = [](float, void *) {};
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        context_ptr ctx(llama_v2_init_from_file(path_->c_str(), p));
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        return ctx;
    }
    // A context that has evaluated the first n ids of the prompt 1, 4, 6.
    context_ptr evaluated(int n) {
        static const llama_v2_token prompt[] = { 1, 4, 6 };
        context_ptr ctx = make();
        EXPECT_NE(ctx, nullptr);
        EXPECT_EQ(ctx ? llama_v2_eval(ctx.get(), prompt, n, 0, 1) : 1, 0);
        return ctx;
    }
    static std::string * path_;
};
std::string * LlamaV2State::path_ = nullptr;

TEST_F(LlamaV2State, RestoredContextContinuesAsTheSavedOne) {
    context_ptr a = evaluated(3), b = make();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    a->rng.discard(5);

    const size_t bound = llama_v2_get_state_size(a.get());
    std::vector<uint8_t> image(bound, 0xFF);
    const size_t written = llama_v2_copy_state_data(a.get(), image.data());
    EXPECT_LE(written, bound);
    // the logits gap (capacity 8 x 8 floats, 3 x 8 used) keeps the destination's bytes
    const size_t gap = 8 + LLAMA_V2_MAX_RNG_STATE + 16 + 3 * 8 * 4;
    EXPECT_EQ(image[gap], 0xFF);
    EXPECT_EQ(image[gap + 5 * 8 * 4 - 1], 0xFF);

    EXPECT_EQ(llama_v2_set_state_data(b.get(), image.data()), written);
    EXPECT_EQ(llama_v2_get_kv_cache_token_count(b.get()), 3);
    EXPECT_EQ(b->logits, a->logits);
    EXPECT_EQ(b->rng(), a->rng());

    const llama_v2_token next = 5;
    ASSERT_EQ(llama_v2_eval(a.get(), &next, 1, 3, 1), 0);
    ASSERT_EQ(llama_v2_eval(b.get(), &next, 1, 3, 1), 0);
    EXPECT_EQ(a->logits, b->logits);
    EXPECT_EQ(a->embedding, b->embedding);
}

TEST_F(LlamaV2State, EmptyCacheImageHasOnlyTheFixedFields) {
    context_ptr a = make();
    ASSERT_NE(a, nullptr);
    std::vector<uint8_t> image(llama_v2_get_state_size(a.get()));
    EXPECT_EQ(llama_v2_copy_state_data(a.get(), image.data()), 65580 + 4 * a->logits.capacity() + 4 * 16);
}

TEST_F(LlamaV2State, ImagesOfAnotherContextChangeNothing) {
    context_ptr a = make(), other = make(8, false);
    ASSERT_NE(other, nullptr);
    const llama_v2_token prompt[] = { 1, 2 };
    ASSERT_EQ(llama_v2_eval(a.get(), prompt, 2, 0, 1), 0);
    std::vector<uint8_t> image(llama_v2_get_state_size(a.get()));
    llama_v2_copy_state_data(a.get(), image.data());
    testing::internal::CaptureStderr();
    EXPECT_EQ(llama_v2_set_state_data(other.get(), image.data()), 0u); // another logits capacity
    image[8] = 'x';                                                    // the generator text damaged
    EXPECT_EQ(llama_v2_set_state_data(a.get(), image.data()), 0u);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("logits capacity differs"), std::string::npos) << err;
    EXPECT_NE(err.find("generator text does not parse"), std::string::npos) << err;
    EXPECT_EQ(llama_v2_get_kv_cache_token_count(other.get()), 0);
    EXPECT_EQ(llama_v2_get_kv_cache_token_count(a.get()), 2);
}

// An image whose embedding, cache size or cached-position count disagrees with the context (a
// forged or damaged one) is refused whole: the context keeps its positions, logits and generator.
TEST_F(LlamaV2State, ImagesWithForgedSizesChangeNothing) {
    context_ptr a = evaluated(3), b = evaluated(1);
    ASSERT_FALSE(HasFailure());
    std::vector<uint8_t> image(llama_v2_get_state_size(a.get()));
    ASSERT_GT(llama_v2_copy_state_data(a.get(), image.data()), 0u);

    // the fields after the generator text and the logits (capacity 8 x 8 floats)
    const size_t embedding_at = 8 + LLAMA_V2_MAX_RNG_STATE + 16 + 8 * 8 * 4;
    const size_t kv_size_at = embedding_at + 8 + 16 * 4;
    const size_t kv_ntok_at = kv_size_at + 8;
    uint64_t kv_size = 0;
    memcpy(&kv_size, image.data() + kv_size_at, sizeof(kv_size));

    struct forged {
        const char * name;
        size_t at;
        int64_t value;
        bool is_count; // the 4-byte position count, else an 8-byte size
        const char * message;
    };
    const forged cases[] = {
        { "embedding_shorter", embedding_at, 15, false, "embedding size differs" },
        { "cache_larger", kv_size_at, (int64_t) kv_size + 1, false, "KV cache size differs" },
        { "count_negative", kv_ntok_at, -1, true, "KV token count outside the context" },
        { "count_past_context", kv_ntok_at, 9, true, "KV token count outside the context" },
    };
    const std::vector<float> logits_before = b->logits;
    const uint32_t drawn_before = std::mt19937(b->rng)();
    for (const forged & c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bad = image;
        if (c.is_count) {
            const int32_t v = (int32_t) c.value;
            memcpy(bad.data() + c.at, &v, sizeof(v));
        } else {
            const uint64_t v = (uint64_t) c.value;
            memcpy(bad.data() + c.at, &v, sizeof(v));
        }
        testing::internal::CaptureStderr();
        EXPECT_EQ(llama_v2_set_state_data(b.get(), bad.data()), 0u);
        EXPECT_NE(testing::internal::GetCapturedStderr().find(c.message), std::string::npos);
        EXPECT_EQ(llama_v2_get_kv_cache_token_count(b.get()), 1);
        EXPECT_EQ(b->logits, logits_before);
        EXPECT_EQ(std::mt19937(b->rng)(), drawn_before);
    }
}

TEST_F(LlamaV2State, SessionFilesRoundTripAndRefuse) {
    context_ptr a = make();
    const llama_v2_token prompt[] = { 1, 3, 7, 2 };
    ASSERT_EQ(llama_v2_eval(a.get(), prompt, 4, 0, 1), 0);
    const std::string session = temp_path("session");
    ASSERT_TRUE(llama_v2_save_session_file(a.get(), session.c_str(), prompt, 4));

    // layout: magic, version, 32 bytes of header values, the count at 40, ids from 44; gap zero
    {
        llama_v2_file f(session.c_str(), "rb");
        std::vector<uint8_t> bytes(f.size);
        f.read_raw(bytes.data(), bytes.size());
        uint32_t words[11];
        memcpy(words, bytes.data(), sizeof(words));
        EXPECT_EQ(words[0], LLAMA_V2_SESSION_MAGIC);
        EXPECT_EQ(words[1], 1u);
        EXPECT_EQ(words[2], 8u);  // n_vocab
        EXPECT_EQ(words[3], 8u);  // n_ctx
        EXPECT_EQ(words[10], 4u); // token count
        const size_t gap = 44 + 16 + 8 + LLAMA_V2_MAX_RNG_STATE + 16 + 4 * 8 * 4;
        EXPECT_EQ(bytes.at(gap), 0);
    }

    context_ptr b = make();
    llama_v2_token got[4] = {};
    size_t n = 0;
    EXPECT_TRUE(llama_v2_load_session_file(b.get(), session.c_str(), got, 4, &n));
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(got[2], 7);
    EXPECT_EQ(b->logits, a->logits);
    EXPECT_EQ(llama_v2_get_kv_cache_token_count(b.get()), 4);

    context_ptr longer = make(16);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(llama_v2_load_session_file(b.get(), session.c_str(), got, 3, &n));
    EXPECT_FALSE(llama_v2_load_session_file(longer.get(), session.c_str(), got, 4, &n));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("llama_v2_load_session_file : token count in session file exceeded capacity! 4 > 3\n"),
              std::string::npos);
    EXPECT_NE(err.find("llama_v2_load_session_file : model hparams didn't match from session file!\n"),
              std::string::npos);

    // one byte past the bound
    {
        llama_v2_file f(session.c_str(), "rb");
        std::vector<uint8_t> bytes(f.size);
        f.read_raw(bytes.data(), bytes.size());
        // cut inside the cached positions: the rest must not be taken as zeros
        context_ptr fresh = make();
        write_file(session, std::vector<uint8_t>(bytes.begin(), bytes.end() - 10));
        testing::internal::CaptureStderr();
        EXPECT_FALSE(llama_v2_load_session_file(fresh.get(), session.c_str(), got, 4, &n));
        EXPECT_NE(testing::internal::GetCapturedStderr().find("image runs past the end of the session file"),
                  std::string::npos);
        EXPECT_EQ(llama_v2_get_kv_cache_token_count(fresh.get()), 0);

        bytes.resize(44 + 16 + llama_v2_get_state_size(b.get()) + 1);
        write_file(session, bytes);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(llama_v2_load_session_file(b.get(), session.c_str(), got, 4, &n));
        EXPECT_NE(testing::internal::GetCapturedStderr().find("the state size in session file is too big!"),
                  std::string::npos);
        bytes.resize(30); // cut inside the header: the file layer's error reaches the caller
        write_file(session, bytes);
        try {
            llama_v2_load_session_file(b.get(), session.c_str(), got, 4, &n);
            FAIL() << "truncated session not raised";
        } catch (const std::runtime_error & e) {
            EXPECT_STREQ(e.what(), "unexpectedly reached end of file");
        }
    }
    remove(session.c_str());
    EXPECT_THROW(llama_v2_load_session_file(b.get(), session.c_str(), got, 4, &n), std::runtime_error);

    // a pipe is refused before it is opened (measuring it stopped the process; a writer holds it
    // open here, without one the open itself would wait for ever)
    held_pipe pipe(session);
    ASSERT_TRUE(pipe.ok());
    try {
        llama_v2_load_session_file(b.get(), session.c_str(), got, 4, &n);
        ADD_FAILURE() << "a pipe taken for a session file";
    } catch (const std::runtime_error & e) {
        EXPECT_EQ(std::string(e.what()), "failed to open " + session + ": not a regular file");
    }
}

// A session that cannot be written whole is a write error, wherever the writing stops: in the
// first bytes, or in the last ones, which the stream still holds when the state has been written.
// Like every file error of the saver it reaches the caller as an exception.
TEST_F(LlamaV2State, ASessionSaveCutShortIsAWriteError) {
    context_ptr a = make();
    const llama_v2_token prompt[] = { 1, 3, 7, 2 };
    ASSERT_EQ(llama_v2_eval(a.get(), prompt, 4, 0, 1), 0);
    const std::string session = temp_path("session-cut");
    ASSERT_TRUE(llama_v2_save_session_file(a.get(), session.c_str(), prompt, 4));
    const size_t whole = llama_v2_file(session.c_str(), "rb").size;

    struct cut {
        const char * name;
        size_t limit; // bytes the file may reach
    };
    for (const cut & c : { cut{ "in the header", 30 }, cut{ "in the last byte", whole - 1 } }) {
        std::string what;
        {
            file_size_limit limit(c.limit);
            try {
                llama_v2_save_session_file(a.get(), session.c_str(), prompt, 4);
            } catch (const std::runtime_error & e) {
                what = e.what();
            }
        }
        EXPECT_EQ(what, "write error: File too large") << c.name;
    }
    remove(session.c_str());
}

// Saving and loading a session hold the whole state image in memory: when the host cannot give it,
// the call fails with a line (the loaded context unchanged), and the next one works.
TEST_F(LlamaV2State, StateImageTheHostRefusesFailsTheSessionCall) {
    SKIP_UNDER_ADDRESS_SANITIZER("an operator new of its own");
    context_ptr a = evaluated(3), b = make();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    const llama_v2_token prompt[] = { 1, 4, 6 };
    const std::string session = temp_path("session-refused");
    const size_t image_bytes = llama_v2_get_state_size(a.get());
    llama_v2_token got[3] = {};
    size_t n = 0;
    struct step {
        const char * name;
        std::function<bool()> call;
        const char * line;
    };
    const step steps[] = {
        { "save", [&] { return llama_v2_save_session_file(a.get(), session.c_str(), prompt, 3); },
          "llama_v2_save_session_file : failed to allocate " },
        { "load", [&] { return llama_v2_load_session_file(b.get(), session.c_str(), got, 3, &n); },
          "llama_v2_load_session_file : failed to allocate " },
    };
    for (const step & st : steps) {
        SCOPED_TRACE(st.name);
        testing::internal::CaptureStderr();
        failing_requests::only_thread = std::this_thread::get_id();
        failing_requests::next_of_size = image_bytes;
        const bool ok = st.call();
        const size_t left = failing_requests::next_of_size.exchange(0);
        failing_requests::only_thread = std::thread::id();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(left, 0u) << "no state image was asked for";
        EXPECT_FALSE(ok);
        EXPECT_NE(err.find(st.line + std::to_string(image_bytes) + " bytes for the state"), std::string::npos) << err;
        EXPECT_EQ(llama_v2_get_kv_cache_token_count(b.get()), 0);
        EXPECT_TRUE(st.call());
    }
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(llama_v2_get_kv_cache_token_count(b.get()), 3);
    EXPECT_EQ(b->logits, a->logits);
    remove(session.c_str());
}

// The cache copy's graph record is asked for before its tensor context: a refused one (more
// refusals than the library's 64 contexts) leaves no context behind, and both directions of the
// copy still work after them.
TEST_F(LlamaV2State, GraphRecordTheHostRefusesKeepsNoContext) {
    SKIP_UNDER_ADDRESS_SANITIZER("an operator new of its own");
    context_ptr a = evaluated(3), b = make();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    std::vector<uint8_t> image(llama_v2_get_state_size(a.get()));
    for (int i = 0; i < GGML_V2_MAX_CONTEXTS + 6; ++i) {
        const failing_requests::refusal r = failing_requests::refuse_next_on_this_thread(
            sizeof(ggml_v2_cgraph), [&] { llama_v2_copy_state_data(a.get(), image.data()); });
        ASSERT_TRUE(r.was_refused) << "no graph record was asked for";
        ASSERT_TRUE(r.has_thrown) << "refusal " << i;
    }
    const size_t written = llama_v2_copy_state_data(a.get(), image.data());
    EXPECT_EQ(llama_v2_set_state_data(b.get(), image.data()), written);
    EXPECT_EQ(llama_v2_get_kv_cache_token_count(b.get()), 3);
    EXPECT_EQ(b->logits, a->logits);
}

} // namespace
