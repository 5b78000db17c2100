// State images and session files: a restored context continues exactly like the one saved, only
// the filled cache positions are stored, and every refusal (foreign model or settings, token
// capacity, size bound, damaged image, cut-off file) leaves the context as it was.
#include "failing-requests.h"
#include "file-size-limit.h"
#include "held-pipe.h"
#include "llama-v3-impl.h"
#include "test-sanitizers.h"
#include "v3-log-capture.h"
#include "v3-model-file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include <sys/stat.h>

using namespace v3_test;

namespace {

const size_t k_fixed_bytes = 65580;

class State : public testing::Test {
  protected:
    void SetUp() override {
        path = temp_path("model.bin");
        write_file(path, file_bytes(shape, default_vocab(shape.n_vocab), make_weights(shape, GGML_V3_TYPE_F16, 9)));
    }
    void TearDown() override {
        std::remove(path.c_str());
        std::remove(session.c_str());
    }

    context_ptr open(int n_ctx = 32, bool logits_all = false, bool embedding = false, bool f16_kv = true) {
        llama_v3_context_params p = small_params(n_ctx);
        p.logits_all = logits_all;
        p.embedding = embedding;
        p.f16_kv = f16_kv;
        context_ptr ctx(llama_v3_init_from_file(path.c_str(), p));
        EXPECT_NE(ctx, nullptr);
        return ctx;
    }

    std::vector<uint8_t> image_of(llama_v3_context * ctx) {
        std::vector<uint8_t> image(llama_v3_get_state_size(ctx));
        image.resize(llama_v3_copy_state_data(ctx, image.data()));
        return image;
    }

    model_shape shape;
    std::string path;
    std::string session = temp_path("session.bin");
    const std::vector<llama_v3_token> prompt = { 1, 20, 5, 17, 8 };
};

TEST_F(State, RestoredContextContinuesLikeTheSavedOne) {
    for (bool f16_kv : { true, false }) {
        context_ptr a = open(32, false, true, f16_kv);
        ASSERT_EQ(llama_v3_eval(a.get(), prompt.data(), (int) prompt.size(), 0, 2), 0);
        a->rng.discard(3);
        const std::vector<uint8_t> image = image_of(a.get());
        // fixed fields, logits at their capacity, the embedding and the filled K and V positions
        const size_t elt = f16_kv ? 2 : 4;
        EXPECT_EQ(image.size(), k_fixed_bytes + 4 * shape.n_vocab + 4 * shape.n_embd +
                                    2 * elt * shape.n_embd * prompt.size() * shape.n_layer);
        EXPECT_LE(image.size(), llama_v3_get_state_size(a.get()));

        context_ptr b = open(32, false, true, f16_kv);
        std::vector<uint8_t> src(llama_v3_get_state_size(b.get()));
        memcpy(src.data(), image.data(), image.size());
        EXPECT_EQ(llama_v3_set_state_data(b.get(), src.data()), image.size());
        EXPECT_EQ(b->logits, a->logits);
        EXPECT_EQ(b->embedding, a->embedding);
        EXPECT_EQ(llama_v3_get_kv_cache_token_count(b.get()), (int) prompt.size());
        EXPECT_EQ(a->rng(), b->rng());

        const llama_v3_token next = 11;
        ASSERT_EQ(llama_v3_eval(a.get(), &next, 1, (int) prompt.size(), 1), 0);
        ASSERT_EQ(llama_v3_eval(b.get(), &next, 1, (int) prompt.size(), 1), 0);
        EXPECT_EQ(b->logits, a->logits);
    }
}

// Copying an image takes temporary memory (the generator's field, the packed K block): a request
// the host refuses fails the copy with 0 bytes and a line, nothing leaves the C function, and the
// next copy gives the whole image.
TEST_F(State, MemoryTheHostRefusesFailsTheCopy) {
    SKIP_UNDER_ADDRESS_SANITIZER("an operator new of its own");
    context_ptr a = open();
    ASSERT_EQ(llama_v3_eval(a.get(), prompt.data(), 3, 0, 1), 0);
    const std::vector<uint8_t> whole = image_of(a.get());
    const size_t k_block = 2 * shape.n_embd * 3 * shape.n_layer; // F16 cache, three positions
    for (const size_t size : { size_t(LLAMA_V3_MAX_RNG_STATE), k_block }) {
        SCOPED_TRACE(size);
        std::vector<uint8_t> image(llama_v3_get_state_size(a.get()));
        size_t written = 1;
        log_capture log;
        const failing_requests::refusal r = failing_requests::refuse_next_on_this_thread(
            size, [&] { written = llama_v3_copy_state_data(a.get(), image.data()); });
        EXPECT_TRUE(r.was_refused) << "no request of that size was made";
        EXPECT_FALSE(r.has_thrown) << "std::bad_alloc left llama_v3_copy_state_data";
        EXPECT_EQ(written, 0u);
        EXPECT_TRUE(log.has("llama_v3_copy_state_data: std::bad_alloc")) << log.text();
        EXPECT_EQ(image_of(a.get()), whole);
    }
}

TEST_F(State, EmptyCacheAndUnfilledLogitsCapacityArePaddedNotStored) {
    context_ptr a = open(32, /*logits_all=*/true);
    const size_t cap = a->logits.capacity();
    EXPECT_EQ(cap, 32u * shape.n_vocab);
    EXPECT_EQ(image_of(a.get()).size(), k_fixed_bytes + 4 * cap);

    ASSERT_EQ(llama_v3_eval(a.get(), prompt.data(), 2, 0, 1), 0);
    std::vector<uint8_t> image = image_of(a.get());
    context_ptr b = open(32, true);
    image.resize(llama_v3_get_state_size(b.get()));
    EXPECT_EQ(llama_v3_set_state_data(b.get(), image.data()), image_of(a.get()).size());
    EXPECT_EQ(b->logits.size(), 2u * shape.n_vocab);
    EXPECT_EQ(b->logits, a->logits);
}

// A batch too large for the work areas as a whole is evaluated in parts; its logits must land in
// the storage reserved at creation, whose size the image records and a restore checks, so that
// images move between contexts of the same settings whatever they evaluated.
TEST_F(State, ABatchEvaluatedInPartsKeepsTheLogitsCapacity) {
    // 512 rows of 10240 need the whole compute area of the size class: the batch goes in parts
    const model_shape wide = { 4, 10240, 16, 32, 0 };
    const std::string wide_path = temp_path("wide.bin");
    write_file(wide_path, file_bytes(wide, default_vocab(wide.n_vocab), make_weights(wide, GGML_V3_TYPE_F32, 3)));
    llama_v3_context_params p = small_params(1024);
    p.n_batch = 512;
    p.logits_all = true;
    context_ptr a(llama_v3_init_from_file(wide_path.c_str(), p));
    context_ptr fresh(llama_v3_init_from_file(wide_path.c_str(), p));
    std::remove(wide_path.c_str());
    ASSERT_NE(a, nullptr);
    ASSERT_NE(fresh, nullptr);
    const std::vector<int> tokens(512, 3);
    ASSERT_LT(llama_v3_batch_limit(*a, true, 512, 0), 512) << "the batch fits";
    ASSERT_EQ(llama_v3_eval(a.get(), tokens.data(), 512, 0, 1), 0);

    EXPECT_EQ(a->logits.size(), 512u * wide.n_vocab);
    EXPECT_EQ(a->logits.capacity(), 1024u * wide.n_vocab);
    EXPECT_EQ(llama_v3_get_state_size(a.get()), llama_v3_get_state_size(fresh.get()));
    std::vector<uint8_t> image = image_of(a.get());
    image.resize(llama_v3_get_state_size(fresh.get()));
    EXPECT_EQ(llama_v3_set_state_data(fresh.get(), image.data()), image_of(a.get()).size());
    EXPECT_TRUE(fresh->logits == a->logits);
}

TEST_F(State, ADamagedImageIsRefusedAndTheContextStaysAsItWas) {
    context_ptr a = open();
    ASSERT_EQ(llama_v3_eval(a.get(), prompt.data(), 3, 0, 1), 0);
    const std::vector<uint8_t> good = image_of(a.get());
    context_ptr b = open();
    const llama_v3_token t = 4;
    ASSERT_EQ(llama_v3_eval(b.get(), &t, 1, 0, 1), 0);
    const std::vector<float> logits_before = b->logits;

    const size_t logits_cap_at = 8 + 65536;
    const size_t kv_ntok_at = logits_cap_at + 16 + 4 * shape.n_vocab + 8 + 8;
    struct damage {
        size_t offset;
        uint64_t value;
        size_t width;
    };
    for (const damage & d : { damage{ 0, 70000, 8 },                    // generator text longer than its field
                              damage{ 8, 0x41414141, 4 },               // generator text that does not parse
                              damage{ logits_cap_at, 7, 8 },             // another logits capacity
                              damage{ logits_cap_at + 8, 1u << 20, 8 },  // more logits than their capacity
                              damage{ logits_cap_at + 16 + 4 * shape.n_vocab, 3, 8 }, // embeddings not kept here
                              damage{ kv_ntok_at - 8, 12345, 8 },        // another cache size
                              damage{ kv_ntok_at, 33, 4 },               // more positions than the context
                              damage{ kv_ntok_at, uint64_t(-1), 4 } }) { // negative positions
        std::vector<uint8_t> image(llama_v3_get_state_size(b.get()));
        memcpy(image.data(), good.data(), good.size());
        memcpy(image.data() + d.offset, &d.value, d.width);
        log_capture log;
        EXPECT_EQ(llama_v3_set_state_data(b.get(), image.data()), 0u) << d.offset;
        EXPECT_TRUE(log.has("llama_v3_set_state_data: state data")) << log.text();
        EXPECT_EQ(b->logits, logits_before);
        EXPECT_EQ(llama_v3_get_kv_cache_token_count(b.get()), 1);
    }
}

// An image may come without cache data (kv_size 0); its position count still becomes the cache's
// fill, so it is held to the context like one with data.
TEST_F(State, AnImageWithoutCacheDataCannotClaimPositionsBeyondTheContext) {
    context_ptr a = open();
    ASSERT_EQ(llama_v3_eval(a.get(), prompt.data(), 3, 0, 1), 0);
    std::vector<uint8_t> image = image_of(a.get());
    context_ptr b = open();
    const llama_v3_token t = 4;
    ASSERT_EQ(llama_v3_eval(b.get(), &t, 1, 0, 1), 0);

    const size_t kv_size_at = 8 + 65536 + 16 + 4 * shape.n_vocab + 8;
    image.resize(llama_v3_get_state_size(b.get()));
    const uint64_t no_cache = 0;
    memcpy(image.data() + kv_size_at, &no_cache, 8);
    for (const int32_t kv_ntok : { 33, 1 << 30, -1 }) {
        memcpy(image.data() + kv_size_at + 8, &kv_ntok, 4);
        log_capture log;
        EXPECT_EQ(llama_v3_set_state_data(b.get(), image.data()), 0u) << kv_ntok;
        EXPECT_TRUE(log.has("cached positions in a context of 32")) << log.text();
        EXPECT_EQ(llama_v3_get_kv_cache_token_count(b.get()), 1);
    }
}

TEST_F(State, SessionFileRestoresTokensAndState) {
    context_ptr a = open();
    ASSERT_EQ(llama_v3_eval(a.get(), prompt.data(), (int) prompt.size(), 0, 1), 0);
    ASSERT_TRUE(llama_v3_save_session_file(a.get(), session.c_str(), prompt.data(), prompt.size()));

    context_ptr b = open();
    std::vector<llama_v3_token> tokens(prompt.size(), -1);
    size_t n_tokens = 0;
    {
        log_capture log;
        EXPECT_FALSE(llama_v3_load_session_file(b.get(), session.c_str(), tokens.data(), prompt.size() - 1, &n_tokens));
        EXPECT_TRUE(log.has("llama_v3_load_session_file_internal : token count in session file exceeded capacity! "
                            "5 > 4\n"))
            << log.text();
        EXPECT_EQ(llama_v3_get_kv_cache_token_count(b.get()), 0);
    }
    ASSERT_TRUE(llama_v3_load_session_file(b.get(), session.c_str(), tokens.data(), prompt.size(), &n_tokens));
    EXPECT_EQ(n_tokens, prompt.size());
    EXPECT_EQ(tokens, prompt);
    EXPECT_EQ(b->logits, a->logits);
    EXPECT_EQ(llama_v3_get_kv_cache_token_count(b.get()), (int) prompt.size());

    // no tokens at all
    ASSERT_TRUE(llama_v3_save_session_file(a.get(), session.c_str(), nullptr, 0));
    ASSERT_TRUE(llama_v3_load_session_file(b.get(), session.c_str(), tokens.data(), 0, &n_tokens));
    EXPECT_EQ(n_tokens, 0u);
}

TEST_F(State, SessionRefusalsNameTheirCause) {
    context_ptr a = open();
    ASSERT_EQ(llama_v3_eval(a.get(), prompt.data(), 2, 0, 1), 0);
    ASSERT_TRUE(llama_v3_save_session_file(a.get(), session.c_str(), prompt.data(), 2));
    std::vector<uint8_t> file;
    {
        FILE * f = fopen(session.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        int c;
        while ((c = fgetc(f)) != EOF) {
            file.push_back(uint8_t(c));
        }
        fclose(f);
    }
    std::vector<llama_v3_token> tokens(8);
    size_t n = 0;
    auto refused = [&](const bytes & data, const std::string & message, llama_v3_context * ctx) {
        write_file(session, data);
        log_capture log;
        EXPECT_FALSE(llama_v3_load_session_file(ctx, session.c_str(), tokens.data(), tokens.size(), &n));
        EXPECT_TRUE(log.has(message)) << log.text();
    };
    context_ptr b = open();
    bytes bad_magic = file;
    bad_magic[0] ^= 1;
    refused(bad_magic, "llama_v3_load_session_file_internal : unknown (magic, version) for session file: 6767736f, "
                       "00000001\n",
            b.get());
    refused(bytes(file.begin(), file.begin() + 30), "error loading session file: unexpectedly reached end of file\n",
            b.get());
    // cut inside the cached positions: the rest must not be taken as zeros
    refused(bytes(file.begin(), file.end() - 10), "error loading session file: state data runs past its end", b.get());
    bytes too_long = file;
    too_long.resize(64 + 8 + llama_v3_get_state_size(b.get()) + 1);
    refused(too_long, "the state size in session file is too big! max", b.get());
    // another context length is another hyper-parameter record
    context_ptr other = open(/*n_ctx=*/16);
    refused(file, "llama_v3_load_session_file_internal : model hparams didn't match from session file!\n", other.get());
    EXPECT_EQ(llama_v3_get_kv_cache_token_count(b.get()), 0);

    log_capture log;
    EXPECT_FALSE(llama_v3_save_session_file(a.get(), "/nonexistent/dir/s.bin", prompt.data(), 2));
    EXPECT_TRUE(log.has("failed to open /nonexistent/dir/s.bin")) << log.text();
}

// A save that cannot put the whole file on disk is a failure, wherever the writing stops: at the
// open, on a full device, in the first bytes, or in the last ones, which the stream still holds
// when the state has been handed over.
TEST_F(State, ASessionSaveCutShortIsAFailure) {
    context_ptr a = open();
    ASSERT_EQ(llama_v3_eval(a.get(), prompt.data(), 3, 0, 1), 0);
    ASSERT_TRUE(llama_v3_save_session_file(a.get(), session.c_str(), prompt.data(), 3));
    struct stat st;
    ASSERT_EQ(stat(session.c_str(), &st), 0);
    const size_t whole = (size_t) st.st_size;

    struct save_failure {
        const char * name;
        std::string path;
        size_t limit; // bytes the file may reach, 0 for no limit
        const char * message;
    };
    const std::string cut = temp_path("session-cut.bin");
    for (const save_failure & f : { save_failure{ "a directory", "/tmp", 0, "failed to open /tmp" },
                                    save_failure{ "under a file", session + "/x", 0, "failed to open" },
                                    save_failure{ "a full device", "/dev/full", 0, "write error: No space left" },
                                    save_failure{ "in the header", cut, 30, "write error: File too large" },
                                    save_failure{ "in the last byte", cut, whole - 1, "write error: File too large" } }) {
        log_capture log;
        bool saved;
        {
            std::unique_ptr<file_size_limit> limit(f.limit ? new file_size_limit(f.limit) : nullptr);
            saved = llama_v3_save_session_file(a.get(), f.path.c_str(), prompt.data(), 3);
        }
        EXPECT_FALSE(saved) << f.name;
        EXPECT_TRUE(log.has(std::string("llama_v3_save_session_file: ") + f.message)) << f.name << ": " << log.text();
    }
    std::remove(cut.c_str());
}

// A session path naming a pipe is refused before it is opened: measuring it stopped the process
// (here a writer holds it open; without one the open itself would wait for ever).
TEST_F(State, ASessionPathToNoRegularFileIsRefused) {
    context_ptr b = open();
    held_pipe pipe(temp_path("session.pipe"));
    ASSERT_TRUE(pipe.ok());
    std::vector<llama_v3_token> tokens(8);
    size_t n = 0;
    log_capture log;
    EXPECT_FALSE(llama_v3_load_session_file(b.get(), pipe.path.c_str(), tokens.data(), tokens.size(), &n));
    EXPECT_TRUE(log.has("error loading session file: failed to open " + pipe.path + ": not a regular file\n"))
        << log.text();
}

} // namespace
