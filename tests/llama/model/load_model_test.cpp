// The exported load end to end on tiny llama files: progress and cancellation, the default
// progress dots, vocabulary-only mode, the failure lines of each step, tensor checks and the
// metadata print; split sets against the single file, and overrides against stored values.
#include "context-slots.h"
#include "failing-requests.h"
#include "../loader/model_fixture.h"
#include "../runtime/runtime_fixture.h"
#include "../tiny_model.h"

#include "llama.h"
#include "model/llama-model.h"
#include "model/llama-print-meta.h"

#include "ggml-backend.h"
#include "test-names.h"
#include "test-sanitizers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>

#include <memory>
#include <new>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using model_ptr = std::unique_ptr<llama_model, decltype(&llama_free_model)>;

// A null from the library becomes an empty pointer, for which the deleter is not called. A loaded
// model is freed when the returned pointer goes out of scope, so what the load was given by
// address only has to outlive the load itself.
model_ptr load(const std::string & path, llama_model_params params) {
    return model_ptr(llama_load_model_from_file(path.c_str(), params), llama_free_model);
}

// Only the choice between mapping and reading is set; everything else keeps the library default,
// so callers add their own settings to the returned copy.
llama_model_params params_with(bool use_mmap) {
    llama_model_params p = llama_model_default_params();
    p.use_mmap = use_mmap;
    return p;
}

// testing::Bool() supplies false and true, so each suite using this gets one "read" and one
// "mapped" variant.
std::string mapped_or_read(const testing::TestParamInfo<bool> & info) { return info.param ? "mapped" : "read"; }

// Reaches the callback through progress_callback_user_data as a bare pointer, so the record must
// live until the load has returned.
struct progress_record {
    std::vector<float> calls;
    // With SIZE_MAX no real call index ever matches, so a default record lets the load run to its
    // end.
    size_t stop_at = SIZE_MAX; // the call (0-based) that returns false
};

// Returning false asks the loader to cancel. The value is stored before the comparison, so the
// cancelling call is recorded too: with stop_at 0 the first call makes the size 1, 1 - 1 equals 0,
// and the load stops with one entry.
bool record_progress(float progress, void * user_data) {
    auto * r = static_cast<progress_record *>(user_data);
    r->calls.push_back(progress);
    return r->calls.size() - 1 != r->stop_at;
}

// The search resumes one character after each hit, so overlapping matches count as well: "aa"
// occurs twice in "aaa".
size_t count_of(const std::string & text, const std::string & what) {
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) {
        ++n;
    }
    return n;
}

// Other tests here build on these defaults: several expect a mapping without asking for one, and
// others expect corrupt data to go unnoticed until checks are switched on.
TEST(LoadModel, DefaultParameters) {
    const llama_model_params p = llama_model_default_params();
    EXPECT_EQ(p.n_gpu_layers, 0);
    EXPECT_EQ(p.split_mode, LLAMA_SPLIT_MODE_LAYER);
    EXPECT_TRUE(p.use_mmap);
    EXPECT_FALSE(p.use_mlock);
    EXPECT_FALSE(p.vocab_only);
    EXPECT_FALSE(p.check_tensors);
    EXPECT_EQ(p.progress_callback, nullptr);
    EXPECT_EQ(p.kv_overrides, nullptr);
}

TEST(LoadModel, ProgressRisesFromZeroToOneOncePerTensor) {
    tiny_gguf g;
    tiny_llama_config cfg;
    // Without an output matrix the file holds 20 tensors instead of 21, yet 21 are loaded.
    cfg.output = false; // the embedding is loaded twice, the second time as the output
    tiny_llama(g, cfg);
    log_capture log;
    progress_record rec;
    llama_model_params p = llama_model_default_params();
    p.progress_callback = record_progress;
    p.progress_callback_user_data = &rec;
    model_ptr model = load(g.write(), p);
    ASSERT_NE(model, nullptr) << log.text;
    // One call comes before each tensor load, one more for the embedding's second load and one at
    // the end: 20 stored tensors give 22 calls.
    ASSERT_EQ(rec.calls.size(), g.tensors.size() + 2);
    EXPECT_EQ(rec.calls.front(), 0.0f);
    EXPECT_EQ(rec.calls.back(), 1.0f);
    // Covers all calls but the first and the last. Progress may repeat a value but not fall, and
    // 1.0 is kept for the final call, so a callback can take it as the sign that loading is done.
    for (size_t i = 1; i + 1 < rec.calls.size(); ++i) {
        EXPECT_LE(rec.calls[i - 1], rec.calls[i]);
        EXPECT_LT(rec.calls[i], 1.0f);
    }
}

// A cancelled load gives null like a failed one; only the log tells them apart.
TEST(LoadModel, CancelledAtTheFirstOrTheLastCall) {
    tiny_gguf g;
    tiny_llama(g, {});
    const std::string & path = g.write();
    // This file has an output matrix, so its 21 tensors give calls 0 to 20 and the closing call is
    // number 21. Stopping at tensors.size() therefore cancels when all the data is already loaded,
    // and must still give null.
    for (size_t stop_at : { (size_t) 0, g.tensors.size() }) {
        log_capture log;
        progress_record rec;
        rec.stop_at = stop_at;
        llama_model_params p = llama_model_default_params();
        p.progress_callback = record_progress;
        p.progress_callback_user_data = &rec;
        EXPECT_EQ(load(path, p), nullptr);
        // The loader must not call back again after a false: stopping at call 0 leaves one entry,
        // stopping at call 21 leaves 22.
        EXPECT_EQ(rec.calls.size(), stop_at + 1);
        EXPECT_NE(log.text.find("llama_load_model_from_file: cancelled model load\n"), std::string::npos);
        EXPECT_EQ(log.text.find("failed to load model"), std::string::npos);
    }
}

TEST(LoadModel, DefaultProgressPrintsDotsAndOneNewline) {
    tiny_gguf g;
    tiny_llama(g, {});
    log_capture log;
    model_ptr model = load(g.write(), llama_model_default_params());
    ASSERT_NE(model, nullptr) << log.text;
    // every call whose whole percentage rose prints one dot; the final call also ends the line
    const std::string tail = log.text.substr(log.text.rfind("MiB\n") + 4);
    // At least one dot and the newline. At most each of the 21 tensor calls and the final call
    // prints a dot, which with the newline makes 23 characters, or tensors.size() + 2.
    EXPECT_GE(tail.size(), 2u);
    EXPECT_LE(tail.size(), g.tensors.size() + 2);
    // The first character that is not a dot must be the last one, so neither another log line nor
    // an early newline can sit among the dots.
    EXPECT_EQ(tail.find_first_not_of('.'), tail.size() - 1);
    EXPECT_EQ(tail.back(), '\n');
}

// The load stops after the vocabulary: the token count is known, while the other hyperparameters
// keep their initial values, no tensor is created, no buffer is allocated and the progress
// callback is not called.
TEST(LoadModel, VocabularyOnly) {
    tiny_gguf g;
    tiny_llama(g, {});
    log_capture log;
    progress_record rec;
    llama_model_params p = llama_model_default_params();
    p.vocab_only = true;
    p.progress_callback = record_progress;
    p.progress_callback_user_data = &rec;
    model_ptr model = load(g.write(), p);
    ASSERT_NE(model, nullptr) << log.text;
    EXPECT_TRUE(rec.calls.empty());
    // The vocabulary size is filled in although n_embd below stays 0, so a caller can rely on the
    // token count but not on the model's dimensions.
    EXPECT_EQ(model->hparams.n_vocab, 16u);
    EXPECT_EQ(model->vocab.id_to_token.size(), 16u);
    EXPECT_EQ(model->hparams.n_embd, 0u);
    EXPECT_EQ(model->type, MODEL_UNKNOWN);
    EXPECT_TRUE(model->ctxs.empty());
    EXPECT_TRUE(model->bufs.empty());
    EXPECT_EQ(model->token_embd, nullptr);
    EXPECT_NE(log.text.find("llama_model_load: vocab only - skipping tensors\n"), std::string::npos);
}

// One way to spoil a valid file. The edit is a plain function pointer, so the lambdas in the table
// must not capture anything.
struct failure_case {
    const char * name;
    void (*edit)(tiny_gguf & g);
    const char * message; // the text after "llama_model_load: error loading model: "
};

TEST_ROW_NAME(failure_case, name)

class LoadModelFails : public testing::TestWithParam<failure_case> {};

// Each row changes a file that would otherwise load, so the error can only come from that edit.
// The expected text is joined to the prefix before the search, so it must start right after it,
// while the end of the line may hold more than the row states.
TEST_P(LoadModelFails, WithBothErrorLines) {
    tiny_gguf g;
    tiny_llama(g, {});
    GetParam().edit(g);
    log_capture log;
    EXPECT_EQ(load(g.write(), llama_model_default_params()), nullptr);
    EXPECT_NE(log.text.find(std::string("llama_model_load: error loading model: ") + GetParam().message),
              std::string::npos) << log.text;
    EXPECT_NE(log.text.find("llama_load_model_from_file: failed to load model\n"), std::string::npos);
}

// The rows fail at successive steps: architecture, hyperparameters, vocabulary, the vocabulary
// size check, then the tensors. The block count 4000000000 still fits in 32 unsigned bits but not
// in 32 signed ones, and it has to be refused by comparing it with the 21 tensors present, before
// anything is sized by it.
INSTANTIATE_TEST_SUITE_P(Cases, LoadModelFails, testing::Values(
    failure_case{ "unknownArch", [](tiny_gguf & g) { gguf_set_val_str(g.meta, "general.architecture", "foo"); },
                  "error loading model architecture: unknown model architecture: 'foo'" },
    failure_case{ "missingKey", [](tiny_gguf & g) { gguf_remove_key(g.meta, "llama.context_length"); },
                  "error loading model hyperparameters: key not found in model: llama.context_length" },
    failure_case{ "unknownTokenizer", [](tiny_gguf & g) { gguf_set_val_str(g.meta, "tokenizer.ggml.model", "xyz"); },
                  "error loading model vocabulary: unknown tokenizer: 'xyz'" },
    failure_case{ "shortScores", [](tiny_gguf & g) {
                      // Three scores against 16 tokens: reading one score per token would run past
                      // the end of the array, so the lengths must be compared first.
                      const float scores[3] = {};
                      gguf_set_arr_data(g.meta, "tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, scores, 3);
                  }, "error loading model vocabulary: key tokenizer.ggml.scores has 3 entries but the vocabulary has 16 tokens" },
    failure_case{ "vocabSize", [](tiny_gguf & g) { gguf_set_val_u32(g.meta, "llama.vocab_size", 17); },
                  "vocab size mismatch" },
    failure_case{ "tooManyBlocks", [](tiny_gguf & g) { gguf_set_val_u32(g.meta, "llama.block_count", 4000000000u); },
                  "model declares 4000000000 blocks but holds only 21 tensors" },
    failure_case{ "gptj", [](tiny_gguf & g) {
                      // The hyperparameter keys carry the architecture's name as prefix, so they
                      // have to be written again under "gptj". Without them the load would already
                      // stop at a missing key and never reach the step that rejects an
                      // architecture it has a name for but cannot build.
                      gguf_set_val_str(g.meta, "general.architecture", "gptj");
                      gguf_set_val_u32(g.meta, "gptj.context_length", 128);
                      gguf_set_val_u32(g.meta, "gptj.embedding_length", 32);
                      gguf_set_val_u32(g.meta, "gptj.feed_forward_length", 64);
                      gguf_set_val_u32(g.meta, "gptj.attention.head_count", 4);
                      gguf_set_val_u32(g.meta, "gptj.block_count", 2);
                  }, "unknown architecture" }),
    test_names::param_name);

TEST(LoadModel, MissingFileGivesNull) {
    log_capture log;
    EXPECT_EQ(load("/nonexistent/model.gguf", llama_model_default_params()), nullptr);
    EXPECT_NE(log.text.find("llama_load_model_from_file: failed to load model\n"), std::string::npos);
}

// What the load allocates before its steps catch their failures: the model record and the path's
// copy. Either refused gives null with both error lines, and the next load works.
TEST(LoadModel, RecordsTheHostRefusesGiveNull) {
    SKIP_UNDER_ADDRESS_SANITIZER("an operator new that throws when no memory is left");
    tiny_gguf g;
    tiny_llama(g, tiny_llama_config{});
    const std::string path = g.write();
    // The standard library keeps short strings inside the string object, up to 15 characters in
    // libstdc++. With a shorter path there would be no allocation of strlen + 1 bytes to refuse.
    ASSERT_GT(path.size(), 15u) << "a path this short is copied without an allocation";
    const char * file = path.c_str();
    // The hook picks a request by its exact size: the model record first, then the path's copy
    // with its terminating zero.
    for (const size_t size : { sizeof(llama_model), strlen(file) + 1 }) {
        SCOPED_TRACE(size);
        llama_model * model = nullptr;
        bool has_thrown = false;
        {
            log_capture log;
            // Armed after the log capture exists and directly before the call, so that the test's
            // own allocations do not use up the refusal.
            failing_requests::next_of_size = size;
            try {
                // Called directly and not through load(), whose std::string parameter would be
                // built from this pointer with an allocation of the same strlen + 1 bytes and
                // would take the refusal meant for the library.
                model = llama_load_model_from_file(file, llama_model_default_params());
            } catch (const std::bad_alloc &) {
                // Catching here turns an escaped exception into a failed expectation, so the
                // second size still gets its turn.
                has_thrown = true;
            }
            // The hook clears the size once it has refused a request. A value left over means that
            // no such allocation took place, and the other expectations would then prove nothing
            // about it. The exchange also disarms the hook for what follows.
            EXPECT_EQ(failing_requests::next_of_size.exchange(0), 0u) << "nothing of that size was allocated";
            EXPECT_FALSE(has_thrown) << "std::bad_alloc left llama_load_model_from_file";
            EXPECT_EQ(model, nullptr);
            EXPECT_NE(log.text.find("llama_model_load: error loading model: std::bad_alloc\n"
                                    "llama_load_model_from_file: failed to load model\n"), std::string::npos)
                << log.text;
        }
        llama_free_model(model);
        log_capture quiet;
        // A refused load must leave nothing behind that stops a later one, so the same file is
        // loaded again with the hook off.
        EXPECT_NE(load(file, llama_model_default_params()), nullptr);
    }
}

// Each request of a load refused in turn, with the model read and with it mapped: whichever step
// the throw stops, the load gives null and leaves every context slot free (the process has only
// GGML_MAX_CONTEXTS).
TEST(LoadModel, ARefusalAtAnyRequestKeepsNoContext) {
    SKIP_UNDER_ADDRESS_SANITIZER("an operator new that throws when no memory is left");
    tiny_gguf g;
    tiny_llama(g, tiny_llama_config{});
    const std::string path = g.write();
    for (const bool use_mmap : { false, true }) {
        SCOPED_TRACE(use_mmap ? "mapped" : "read");
        // Taken before the first refusal and compared after every round, so one slot lost in a
        // single round already shows.
        const int slots_before = context_slots::free_count();
        log_capture log;
        bool completed = false;
        // Round n refuses the nth request, so the refusal moves one allocation further into the
        // load each time. The loop ends with the first round in which the load makes fewer than n
        // requests; the upper limit only keeps a load that never completes from looping forever.
        for (long n = 1; !completed && n <= 100000; ++n) {
            // Only this thread's requests are counted, so allocations on other threads cannot
            // shift which step the nth request falls in.
            failing_requests::only_thread = std::this_thread::get_id();
            failing_requests::nth_request = n;
            llama_model * model = llama_load_model_from_file(path.c_str(), params_with(use_mmap));
            // Zero means that the nth request was reached and refused. Anything else is what
            // remained of the count when the load finished untouched. Disarming here, before the
            // expectations, keeps their own allocations from being refused.
            completed = failing_requests::nth_request.exchange(0) != 0;
            failing_requests::only_thread = std::thread::id();
            // Null and refusal must go together both ways: a refused load may not return a
            // half-built model, and an untouched one may not fail.
            EXPECT_EQ(model == nullptr, !completed) << "request " << n << " refused";
            llama_free_model(model);
            // Stops at the first lost slot, since later rounds would go on using up the process's
            // limited supply and hide which request lost it.
            ASSERT_EQ(context_slots::free_count(), slots_before) << "request " << n << " refused";
        }
        // Tells a sweep that covered the whole load from one that stopped at the limit.
        EXPECT_TRUE(completed);
    }
}

// The parameter is use_mmap, as file data reaches the tensor checks by different routes when it is
// mapped and when it is read.
class LoadModelChecks : public testing::TestWithParam<bool> {};

TEST_P(LoadModelChecks, OneCorruptTensorIsNamedThenTheLoadFails) {
    tiny_gguf g;
    tiny_llama(g, {});
    g.find("blk.1.attn_q.weight")->poison = true;
    const std::string & path = g.write();

    llama_model_params p = params_with(GetParam());
    {
        log_capture log;
        // The inner scope ends this capture before the checked load, so the count below sees the
        // messages of one load only.
        EXPECT_NE(load(path, p), nullptr) << "without checks the data is not looked at";
    }
    p.check_tensors = true;
    log_capture log;
    EXPECT_EQ(load(path, p), nullptr);
    // Exactly one line shows that the sound tensors are not reported along with the corrupt one.
    EXPECT_EQ(count_of(log.text, "has invalid data"), 1u) << log.text;
    EXPECT_NE(log.text.find("load_all_data: tensor 'blk.1.attn_q.weight' has invalid data\n"), std::string::npos);
    EXPECT_NE(log.text.find("error loading model: found tensors with invalid data"), std::string::npos);
}

// The report must follow the order of loading however the checks are spread over threads: the
// embedding is named before the last block's matrix. Both are named since the first bad tensor
// does not end the load, and the closing error appears once for the whole file.
TEST_P(LoadModelChecks, EveryCorruptTensorIsNamedInLoadOrder) {
    // more tensors than hardware threads: tasks are collected while loading goes on
    tiny_gguf g;
    tiny_llama_config cfg;
    cfg.n_layer = 4;
    tiny_llama(g, cfg);
    g.find("token_embd.weight")->poison = true;
    g.find("blk.3.ffn_up.weight")->poison = true;
    llama_model_params p = params_with(GetParam());
    p.check_tensors = true;
    log_capture log;
    EXPECT_EQ(load(g.write(), p), nullptr);
    const size_t first = log.text.find("load_all_data: tensor 'token_embd.weight' has invalid data\n");
    const size_t last  = log.text.find("load_all_data: tensor 'blk.3.ffn_up.weight' has invalid data\n");
    ASSERT_NE(first, std::string::npos) << log.text;
    ASSERT_NE(last, std::string::npos) << log.text;
    EXPECT_LT(first, last);
    EXPECT_EQ(count_of(log.text, "found tensors with invalid data"), 1u);
}

INSTANTIATE_TEST_SUITE_P(MmapOrRead, LoadModelChecks, testing::Bool(), mapped_or_read);

TEST(LoadModel, MetadataPrint) {
    tiny_gguf g;
    tiny_llama(g, {});
    log_capture log;
    model_ptr model = load(g.write(), llama_model_default_params());
    ASSERT_NE(model, nullptr) << log.text;
    // The figures follow from one another: 19.62 K parameters at 4 bytes each are about 78.5
    // thousand bytes, which prints as 0.07 MiB and 32 bits per weight. The 3 layers that could be
    // offloaded are the two blocks and the output.
    for (const char * line : {
             "llm_load_print_meta: format           = GGUF V3 (latest)\n",
             "llm_load_print_meta: arch             = llama\n",
             "llm_load_print_meta: vocab type       = SPM\n",
             "llm_load_print_meta: n_vocab          = 16\n",
             "llm_load_print_meta: n_head_kv        = 2\n",
             "llm_load_print_meta: n_gqa            = 2\n",
             "llm_load_print_meta: n_embd_k_gqa     = 16\n",
             "llm_load_print_meta: f_norm_rms_eps   = 1.0e-05\n",
             "llm_load_print_meta: rope scaling     = linear\n",
             "llm_load_print_meta: freq_base_train  = 10000.0\n",
             "llm_load_print_meta: freq_scale_train = 1\n",
             "llm_load_print_meta: rope_finetuned   = unknown\n",
             "llm_load_print_meta: model type       = ?B\n",
             "llm_load_print_meta: model ftype      = all F32",
             "llm_load_print_meta: model params     = 19.62 K\n",
             "llm_load_print_meta: model size       = 0.07 MiB (32.00 BPW) \n",
             "llm_load_print_meta: general.name     = tiny\n",
             "llm_load_print_meta: BOS token        = 1 '<s>'\n",
             "llm_load_print_meta: EOS token        = 2 '</s>'\n",
             "llm_load_print_meta: UNK token        = 0 '<unk>'\n",
             "llm_load_print_meta: LF token         = 3 '<0x0A>'\n",
             "llm_load_tensors: offloaded 0/3 layers to GPU\n",
         }) {
        EXPECT_NE(log.text.find(line), std::string::npos) << line;
    }
    // The file names no padding token, so its line has to be left out and not printed with a
    // placeholder id.
    EXPECT_EQ(log.text.find("PAD token"), std::string::npos);
}

} // namespace

namespace {

TEST(LoadModel, HeadOfTheMappingIsGivenBack) {
    // a vocabulary of a few thousand tokens puts several pages of metadata before the weights
    tiny_gguf g;
    tiny_llama_config cfg;
    cfg.n_vocab = 4000;
    tiny_llama(g, cfg);
    log_capture log;
    model_ptr model = load(g.write(), llama_model_default_params());
    ASSERT_NE(model, nullptr) << log.text;
    // A single file gives a single mapping, so index 0 below is the one that holds the weights.
    ASSERT_EQ(model->mappings.size(), 1u);
    const auto & ranges = model->mappings[0]->mapped_ranges;
    ASSERT_FALSE(ranges.empty());
    // A start above 0 shows that the metadata pages were unmapped once loading was over.
    EXPECT_GT(ranges.front().first, 0u);
    // Memory can only be unmapped in whole pages, so the kept range starts on a page boundary. The
    // page that holds the first weight stays mapped even if it also holds the end of the metadata.
    EXPECT_EQ(ranges.front().first % 4096, 0u);
    // the weights themselves stay readable
    std::vector<float> row(32);
    // Reads the first embedding row through the backend; had too much of the head been unmapped,
    // this access would fault.
    ggml_backend_tensor_get(model->token_embd, row.data(), 0, sizeof(float) * row.size());
    EXPECT_EQ(row[3], tiny_value("token_embd.weight", 3));
}

TEST(LoadModel, OverridesReachTheHyperParameters) {
    tiny_gguf g;
    tiny_llama(g, {});
    // A file without this key fails to load, so success here shows that an override can supply a
    // missing value and not merely replace a stored one.
    gguf_remove_key(g.meta, "llama.context_length");
    // The library gets no length for this array. The zeroed second element, with its empty key,
    // marks the end of the list.
    llama_model_kv_override overrides[2] = {};
    overrides[0].tag = LLAMA_KV_OVERRIDE_TYPE_INT;
    snprintf(overrides[0].key, sizeof(overrides[0].key), "llama.context_length");
    overrides[0].val_i64 = 8192;
    log_capture log;
    llama_model_params p = llama_model_default_params();
    p.kv_overrides = overrides;
    model_ptr model = load(g.write(), p);
    ASSERT_NE(model, nullptr) << log.text;
    EXPECT_EQ(model->hparams.n_ctx_train, 8192u);
}

TEST(LoadModel, WithMemoryLockAndReadFiles) {
    tiny_gguf g;
    tiny_llama(g, {});
    const std::string & path = g.write();
    for (bool use_mmap : { true, false }) {
        log_capture log;
        llama_model_params p = params_with(use_mmap);
        p.use_mlock = true;
        model_ptr model = load(path, p);
        ASSERT_NE(model, nullptr) << log.text;
        // A mapped load holds its lock over the mapping, a read load over the host buffer it
        // allocated; the other list stays empty in each case.
        EXPECT_EQ(model->mlock_mmaps.size(), use_mmap ? 1u : 0u);
        EXPECT_EQ(model->mlock_bufs.size(), use_mmap ? 0u : 1u);
    }
}

// A model loaded with memory locks unlocks what its locks still cover when it is freed, or when a
// cancelled or failed load gives it up: a lock over a host buffer before the buffer goes, a lock
// over a mapping without the head given back after loading and before the mapping goes.
struct locked_load {
    const char * name;
    bool         use_mmap;
    float        cancel_at; // the progress from which the callback cancels (above 1: never)
    bool         corrupt;   // a tensor fails the tensor checks
};

TEST_ROW_NAME(locked_load, name)

bool cancel_from(float progress, void * user_data) { return progress < *static_cast<const float *>(user_data); }

class LoadModelLocked : public testing::TestWithParam<locked_load> {};

// The proof is in the log: releasing a lock that covers memory already gone makes the system call
// fail and prints a munlock warning. The capture therefore has to span both the load and the
// freeing of the model.
TEST_P(LoadModelLocked, UnlocksWithoutAWarning) {
    const locked_load & c = GetParam();
    tiny_gguf g;
    tiny_llama_config cfg;
    cfg.n_vocab = 4000; // several pages of metadata before the weights
    // Each feed-forward matrix then has 65536 x 32 floats, which is 8 MiB, and three of them in
    // each of two blocks come to 48 MiB.
    cfg.n_ff = 65536;   // a host buffer above the size the C library still serves from its heap
    tiny_llama(g, cfg);
    // Rows that are not corrupt assign false here, leaving the tensor as it was made.
    g.find("blk.1.ffn_up.weight")->poison = c.corrupt;
    const std::string & path = g.write();
    const bool loads = c.cancel_at > 1.0f && !c.corrupt;
    log_capture log;
    {
        llama_model_params p = params_with(c.use_mmap);
        p.use_mlock = true;
        p.check_tensors = c.corrupt;
        // The callback reads this local through a pointer, so it is declared in the same block as
        // the load and outlives it.
        float cancel_at = c.cancel_at;
        p.progress_callback = cancel_from;
        p.progress_callback_user_data = &cancel_at;
        model_ptr model = load(path, p);
        // Both a cancelled and a corrupt load must give null; from then on only the log can show
        // how their locks were released.
        ASSERT_EQ(model != nullptr, loads) << log.text;
        if (loads) {
            // Both lists have the same type, so the conditional yields a reference to one of them
            // and no lock is copied or moved.
            const auto & locks = c.use_mmap ? model->mlock_mmaps : model->mlock_bufs;
            ASSERT_EQ(locks.size(), 1u);
            // Whether memory can be locked depends on the limits of the machine, so a refused lock
            // skips the test instead of failing it.
            if (locks[0]->lock_failed) {
                GTEST_SKIP() << "memory cannot be locked here";
            }
            // every weight stays inside what is locked
            const char * first = (const char *) locks[0]->addr;
            for (const auto & [name, t] : model->tensors_by_name) {
                // Compares both ends of each tensor with the locked range. After the head of a
                // mapping is given back, the lock must start no later than the first weight and
                // still reach the end of the last one.
                EXPECT_GE((const char *) t->data, first) << name;
                EXPECT_LE((const char *) t->data + ggml_nbytes(t), first + locks[0]->size) << name;
            }
        }
    }
    // Covers the rows whose load gave no model, where the lock itself cannot be asked whether it
    // failed.
    if (log.text.find("failed to mlock") != std::string::npos) {
        GTEST_SKIP() << "memory cannot be locked here";
    }
    // Searched only after the block above has destroyed the model, when each unlock has taken
    // place.
    EXPECT_EQ(log.text.find("failed to munlock"), std::string::npos) << log.text;
}

INSTANTIATE_TEST_SUITE_P(Cases, LoadModelLocked, testing::Values(
    locked_load{ "mapped", true, 2.0f, false },
    locked_load{ "read", false, 2.0f, false },
    locked_load{ "mappedCancelledHalfway", true, 0.5f, false },
    locked_load{ "mappedCancelledAtTheEnd", true, 1.0f, false },
    locked_load{ "mappedFailingTheChecks", true, 2.0f, true },
    locked_load{ "readCancelledHalfway", false, 0.5f, false }),
    test_names::param_name);

TEST(LoadModel, WeightsOfASmallerFileAlignment) {
    // with 8-byte alignment the mapped range may start off the 32 bytes a CPU buffer needs; the
    // weights are then copied into a buffer of their own
    int copied = 0;
    // The names are 1, 9, 17 and 25 characters long. Each step moves the data section by 8 bytes,
    // so the four files start their data at four different offsets within 32 bytes, and at most
    // one of them is aligned to 32.
    for (int extra = 0; extra < 4; ++extra) {
        tiny_gguf g;
        tiny_llama(g, {});
        gguf_set_val_u32(g.meta, "general.alignment", 8);
        gguf_set_val_str(g.meta, "general.name", std::string(1 + 8 * extra, 'n').c_str());
        log_capture log;
        model_ptr model = load(g.write(), llama_model_default_params());
        ASSERT_NE(model, nullptr) << log.text;
        std::vector<float> row(64);
        // The values must be right whether the tensor still points into the mapping or was copied
        // out of it.
        ggml_backend_tensor_get(model->layers[1].ffn_down, row.data(), 0, sizeof(float) * row.size());
        EXPECT_EQ(row[9], tiny_value("blk.1.ffn_down.weight", 9));
        const uint8_t * map_begin = (const uint8_t *) model->mappings.at(0)->addr;
        const uint8_t * base = (const uint8_t *) ggml_backend_buffer_get_base(model->bufs.at(0));
        // Adds 1 when the buffer starts outside the mapping, which means that the weights were
        // copied. The bounds come from the mapping itself, which the model keeps in both cases.
        copied += base < map_begin || base >= map_begin + model->mappings[0]->size;
    }
    EXPECT_GT(copied, 0); // the name lengths move the data section through every 8-byte offset
}

TEST(LoadModel, ByteLevelVocabulary) {
    tiny_gguf g;
    tiny_llama(g, {});
    gguf_set_val_str(g.meta, "tokenizer.ggml.model", "gpt2");
    // Each entry is a pair separated by a space, and its position is its rank. In " t 3" the
    // leading space belongs to the first half, so the separator must be looked for after the first
    // character, which gives the pair " t" and "3" with rank 2.
    const char * merges[] = { "t 1", "t1 2", " t 3", "t 1" };
    gguf_set_arr_str(g.meta, "tokenizer.ggml.merges", merges, 4);
    gguf_set_val_u32(g.meta, "tokenizer.ggml.bos_token_id", 3);
    gguf_set_val_u32(g.meta, "tokenizer.ggml.eos_token_id", 99); // outside the vocabulary: kept at 11
    log_capture log;
    model_ptr model = load(g.write(), llama_model_default_params());
    ASSERT_NE(model, nullptr) << log.text;
    EXPECT_EQ(model->vocab.type, LLAMA_VOCAB_TYPE_BPE);
    // Four entries but three pairs: the second "t 1" neither adds a pair nor replaces rank 0.
    EXPECT_EQ(model->vocab.bpe_ranks.size(), 3u); // the repeated pair keeps its first rank
    EXPECT_EQ(model->vocab.bpe_ranks.at({ " t", "3" }), 2);
    EXPECT_EQ(model->vocab.special_bos_id, 3);
    // Id 99 lies beyond the 16 tokens. It is reported and ignored, and the load goes on with the
    // default for this kind of vocabulary.
    EXPECT_EQ(model->vocab.special_eos_id, 11);
    EXPECT_NE(log.text.find("llm_load_print_meta: n_merges         = 3\n"), std::string::npos);
    EXPECT_NE(log.text.find("bad special token: 'tokenizer.ggml.eos_token_id' = 99d, using default id 11"),
              std::string::npos);
}

TEST(LoadModel, NoVocabularySkipsTheSizeCheck) {
    tiny_gguf g;
    tiny_llama(g, {});
    // A file with this tokenizer carries no tokens, so comparing the token count with the 16 rows
    // of the embedding would reject it; the load must leave that comparison out.
    gguf_set_val_str(g.meta, "tokenizer.ggml.model", "no_vocab");
    // With the token list removed below, this key states the vocabulary size in its place.
    gguf_set_val_u32(g.meta, "llama.vocab_size", 16);
    gguf_remove_key(g.meta, "tokenizer.ggml.tokens");
    log_capture log;
    model_ptr model = load(g.write(), llama_model_default_params());
    ASSERT_NE(model, nullptr) << log.text;
    EXPECT_EQ(model->vocab.type, LLAMA_VOCAB_TYPE_NONE);
    EXPECT_NE(log.text.find("vocab type       = no vocab"), std::string::npos);
}

} // namespace

namespace {

struct size_line_case {
    int64_t      n_elements;
    uint64_t     n_bytes;
    const char * params;
    const char * size;
};

// GoogleTest finds this overload through the argument's namespace and shows a row by its byte
// count instead of dumping the raw memory of the struct.
void PrintTo(const size_line_case & c, std::ostream * os) { *os << c.n_bytes << " bytes"; }

class ModelSizeLines : public testing::TestWithParam<size_line_case> {};

// Parameters are scaled by powers of 1000 and bytes by powers of 1024. The expected text includes
// the end of the line, so a value with extra digits or another unit after it does not match.
TEST_P(ModelSizeLines, UnitsAndBoundaries) {
    log_capture log;
    llm_print_model_size(GetParam().n_elements, GetParam().n_bytes);
    EXPECT_NE(log.text.find(std::string("llm_load_print_meta: model params     = ") + GetParam().params + "\n"),
              std::string::npos) << log.text;
    EXPECT_NE(log.text.find(std::string("llm_load_print_meta: model size       = ") + GetParam().size + " \n"),
              std::string::npos) << log.text;
}

// Bits per weight are bytes times 8 over parameters: 3500000000 x 8 / 7000000000 is 4.00. The unit
// is chosen before rounding, so one byte below 1 GiB prints as 1024.00 MiB and 999999 parameters
// print as 1000.00 K.
INSTANTIATE_TEST_SUITE_P(Cases, ModelSizeLines, testing::Values(
    size_line_case{ 1ll << 28, 1ull << 30, "268.44 M", "1.00 GiB (32.00 BPW)" },
    size_line_case{ 1ll << 28, (1ull << 30) - 1, "268.44 M", "1024.00 MiB (32.00 BPW)" },
    size_line_case{ 1000000000000ll, 500000000000ull, "1.00 T", "465.66 GiB (4.00 BPW)" },
    size_line_case{ 7000000000ll, 3500000000ull, "7.00 B", "3.26 GiB (4.00 BPW)" },
    size_line_case{ 999999, 3999996, "1000.00 K", "3.81 MiB (32.00 BPW)" }),
    test_names::param_name);

} // namespace

namespace {

class LoadSplitModel : public testing::TestWithParam<bool> {}; // mapped or read

TEST_P(LoadSplitModel, WeightsComeFromBothFiles) {
    // the tensors of one tiny model, the first half in the main file, the rest in the second
    tiny_gguf whole;
    tiny_llama(whole, {});
    const size_t n = whole.tensors.size();

    const llama_test::scratch_dir dir; // removed after the parts below removed their files
    const std::string prefix = dir.path("tiny");
    // Declared after the directory, so the parts are destroyed first and remove their files while
    // it still exists.
    tiny_gguf parts[2];
    for (int s = 0; s < 2; ++s) {
        if (s == 0) {
            // Only the first file carries the model's metadata; the second has nothing but the
            // split keys and its tensors.
            tiny_llama_metadata(parts[0], {});
        }
        gguf_set_val_u16(parts[s].meta, "split.no", (uint16_t) s);
        gguf_set_val_u16(parts[s].meta, "split.count", 2);
        // The count is that of the whole set and is the same in both files, not the number of
        // tensors in this one.
        gguf_set_val_i32(parts[s].meta, "split.tensors.count", (int32_t) n);
        // With 21 tensors n / 2 is 10, so the first file takes 0 to 9 and the second 10 to 20.
        for (size_t i = s == 0 ? 0 : n / 2; i < (s == 0 ? n / 2 : n); ++i) {
            parts[s].tensors.push_back(whole.tensors[i]);
        }
    }
    // The loader is given this path alone and finds the other file by its name, so both need the
    // same prefix and the numbered ending. The names count from 1, while split.no counts from 0.
    const std::string main_path = parts[0].write_as(prefix + "-00001-of-00002.gguf");
    parts[1].write_as(prefix + "-00002-of-00002.gguf");

    log_capture log;
    model_ptr model = load(main_path, params_with(GetParam()));
    ASSERT_NE(model, nullptr) << log.text;
    // one mapped buffer per file, or one allocated buffer for both
    EXPECT_EQ(model->bufs.size(), GetParam() ? 2u : 1u);
    EXPECT_EQ(model->mappings.size(), GetParam() ? 2u : 0u);
    std::vector<float> row(64);
    // One weight is read from each file, so a tensor looked up in the wrong file or at the wrong
    // offset would show a different value.
    ggml_backend_tensor_get(model->layers[1].ffn_up, row.data(), 0, sizeof(float) * row.size());
    EXPECT_EQ(row[11], tiny_value("blk.1.ffn_up.weight", 11));
    ggml_backend_tensor_get(model->token_embd, row.data(), 0, sizeof(float) * 32);
    EXPECT_EQ(row[1], tiny_value("token_embd.weight", 1));
}

INSTANTIATE_TEST_SUITE_P(MmapOrRead, LoadSplitModel, testing::Bool(), mapped_or_read);

} // namespace

namespace {

// A model cut into a set of split files at tensor positions (by tensor count or, as a size-based
// cut may leave it, with a first file of metadata only) loads into the same model as the single
// file: the same weights byte for byte and the same logits.
struct split_set {
    const char *        name;
    std::vector<size_t> firsts; // the first tensor of each file after the first
    bool                tied       = false; // no output matrix: the embedding is loaded twice
    bool                per_expert = false; // one tensor per expert, merged through views
};

TEST_ROW_NAME(split_set, name)

tiny_llama_config split_set_config(const split_set & s) {
    tiny_llama_config cfg;
    cfg.output = !s.tied;
    // Four experts, two of them used for each token. Stored one by one they raise the tensor count
    // from 21 to 41, enough for a cut at 7 or 20 to separate experts that the loader has to merge
    // again.
    if (s.per_expert) {
        cfg.n_expert      = 4;
        cfg.n_expert_used = 2;
        cfg.per_expert    = true;
    }
    return cfg;
}

// Gives one row of logits per token, or an empty result when the context cannot be made or
// decoding fails. Callers must check the size, since two failed runs would compare as equal. The
// context is gone on return, before the caller frees the model.
std::vector<std::vector<float>> prompt_logits(llama_model * model, const std::vector<llama_token> & tokens) {
    runtime_test::context_ptr ctx = runtime_test::new_context(model, runtime_test::small_params());
    if (ctx == nullptr) {
        return {};
    }
    runtime_test::token_batch batch = runtime_test::sequence_batch(tokens, 0, 0, true);
    if (llama_decode(ctx.get(), batch.view()) != 0) {
        return {};
    }
    std::vector<std::vector<float>> rows;
    for (int32_t i = 0; i < (int32_t) tokens.size(); ++i) {
        rows.push_back(runtime_test::logits_row(ctx.get(), i));
    }
    return rows;
}

// Copies the data out through the backend, so tensors compare by content wherever their buffers
// lie.
std::vector<uint8_t> tensor_bytes(const ggml_tensor * t) {
    std::vector<uint8_t> bytes(ggml_nbytes(t));
    ggml_backend_tensor_get(t, bytes.data(), 0, bytes.size());
    return bytes;
}

class LoadSplitSet : public testing::TestWithParam<std::tuple<split_set, bool>> {}; // rows x mapped or read

// Writes the same tensors once as a single file and once as a set, loads both in the same mode,
// then compares tensors, hyperparameters and logits.
TEST_P(LoadSplitSet, GivesTheModelOfTheSingleFile) {
    const split_set & set = std::get<0>(GetParam());
    const bool use_mmap = std::get<1>(GetParam());
    const tiny_llama_config cfg = split_set_config(set);

    tiny_gguf whole;
    tiny_llama(whole, cfg);
    const size_t n = whole.tensors.size();

    const llama_test::scratch_dir dir; // removed after the parts below removed their files
    const size_t n_split = set.firsts.size() + 1;
    // Kept until the end of the test because destroying a part removes its file, and the split
    // model may still be mapped from it.
    std::vector<std::unique_ptr<tiny_gguf>> parts;
    std::string main_path;
    for (size_t s = 0; s < n_split; ++s) {
        parts.emplace_back(new tiny_gguf);
        tiny_gguf & part = *parts.back();
        if (s == 0) {
            tiny_llama_metadata(part, cfg);
        }
        gguf_set_val_u16(part.meta, "split.no", (uint16_t) s);
        gguf_set_val_u16(part.meta, "split.count", (uint16_t) n_split);
        gguf_set_val_i32(part.meta, "split.tensors.count", (int32_t) n);
        const size_t first = s == 0 ? 0 : set.firsts[s - 1];
        // Each file ends where the next begins and the last one at n. For { 3, 12 } and 21 tensors
        // the ranges are 0 to 2, 3 to 11 and 12 to 20, so no tensor is left out or stored twice.
        const size_t end = s + 1 < n_split ? set.firsts[s] : n;
        // Stops the test on a badly written row before the iterators below are moved past the
        // tensor list.
        ASSERT_LE(first, end);
        ASSERT_LE(end, n);
        part.tensors.assign(whole.tensors.begin() + first, whole.tensors.begin() + end);
        char split_path[512];
        // Takes the number counted from 0 and builds the file name the loader will look for, so
        // the test does not repeat the naming pattern.
        llama_split_path(split_path, sizeof(split_path), dir.path("tiny").c_str(), (int) s, (int) n_split);
        const std::string & path = part.write_as(split_path);
        if (s == 0) {
            main_path = path;
        }
    }

    log_capture log;
    model_ptr single = load(whole.write(), params_with(use_mmap));
    ASSERT_NE(single, nullptr) << log.text;
    progress_record rec;
    llama_model_params p = params_with(use_mmap);
    p.use_mlock = true; // a failed lock only warns
    p.progress_callback = record_progress;
    p.progress_callback_user_data = &rec;
    model_ptr split = load(main_path, p);
    ASSERT_NE(split, nullptr) << log.text;

    EXPECT_NE(log.text.find("llama_model_loader: additional " + std::to_string(n_split - 1) + " GGUFs metadata loaded.\n"),
              std::string::npos);
    // Each file of the set has its own mapping and lock, the one with only metadata included.
    EXPECT_EQ(split->mlock_mmaps.size(), use_mmap ? n_split : 0u);
    // one call before each tensor loaded (the tied embedding twice), rising, and a last one of 1.0
    ASSERT_EQ(rec.calls.size(), n + (set.tied ? 2 : 1));
    for (size_t i = 1; i < rec.calls.size(); ++i) {
        EXPECT_LE(rec.calls[i - 1], rec.calls[i]);
    }
    EXPECT_EQ(rec.calls.back(), 1.0f);

    // Asserted before the loop because it indexes both lists with the same position.
    ASSERT_EQ(split->tensors_by_name.size(), single->tensors_by_name.size());
    for (size_t i = 0; i < split->tensors_by_name.size(); ++i) {
        const std::string & name = single->tensors_by_name[i].first;
        EXPECT_EQ(split->tensors_by_name[i].first, name);
        EXPECT_EQ(tensor_bytes(split->tensors_by_name[i].second), tensor_bytes(single->tensors_by_name[i].second))
            << name;
    }
    // Comparing the whole struct also covers fields added later, without a change to this test.
    EXPECT_EQ(memcmp(&split->hparams, &single->hparams, sizeof(llama_hparams)), 0);

    const std::vector<llama_token> tokens = runtime_test::prompt_tokens(6, cfg.n_vocab);
    const auto expected = prompt_logits(single.get(), tokens);
    // Rules out an empty result, which the next comparison would accept if both models failed to
    // decode.
    ASSERT_EQ(expected.size(), tokens.size()) << log.text;
    // The floats must match exactly, with no tolerance: equal weights put through the same
    // computation leave no room for a difference.
    EXPECT_EQ(prompt_logits(split.get(), tokens), expected);

    // The split model and its mappings go first, then the parts remove their files, and the
    // directory is removed last.
    split.reset();
    parts.clear();
}

std::string split_set_name(const testing::TestParamInfo<std::tuple<split_set, bool>> & info) {
    return test_names::identifier(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "_mapped" : "_read");
}

// the dense model holds 21 tensors (20 when tied), the per-expert one 41
INSTANTIATE_TEST_SUITE_P(Sets, LoadSplitSet, testing::Combine(testing::Values(
    split_set{ "TwoFiles", { 10 } },
    split_set{ "ThreeFiles", { 3, 12 } },
    split_set{ "MetadataOnlyFirstFile", { 0, 11 } },
    split_set{ "TiedEmbeddingAloneInAFile", { 1, 2 }, true },
    split_set{ "ExpertsOfALayerAcrossFiles", { 7, 20 }, false, true }), testing::Bool()),
    split_set_name);

} // namespace

namespace {

// An override of each kind gives the model of a file that stores that value under that key, and
// changes nothing else.
struct override_row {
    const char *            name;
    llama_model_kv_override kv;
};

TEST_ROW_NAME(override_row, name)

llama_model_kv_override kv_of(llama_model_kv_override_type tag, const char * key) {
    llama_model_kv_override o = {};
    o.tag = tag;
    snprintf(o.key, sizeof(o.key), "%s", key);
    return o;
}

// Like the three builders below, this ties a tag to its value member. The two must agree, since
// store() and the loader look at the tag to decide which member to read.
override_row int_row(const char * name, const char * key, int64_t v) {
    override_row r{ name, kv_of(LLAMA_KV_OVERRIDE_TYPE_INT, key) };
    r.kv.val_i64 = v;
    return r;
}

override_row float_row(const char * name, const char * key, double v) {
    override_row r{ name, kv_of(LLAMA_KV_OVERRIDE_TYPE_FLOAT, key) };
    r.kv.val_f64 = v;
    return r;
}

override_row bool_row(const char * name, const char * key, bool v) {
    override_row r{ name, kv_of(LLAMA_KV_OVERRIDE_TYPE_BOOL, key) };
    r.kv.val_bool = v;
    return r;
}

// A value longer than the field is cut here, and store() then writes the cut text, so both models
// still see the same string.
override_row str_row(const char * name, const char * key, const char * v) {
    override_row r{ name, kv_of(LLAMA_KV_OVERRIDE_TYPE_STR, key) };
    snprintf(r.kv.val_str, sizeof(r.kv.val_str), "%s", v);
    return r;
}

// Writes the value in the narrower type the file uses: 32-bit unsigned for integers and single
// precision for floats. A value such as 1e-3 is rounded by this cast, and the overridden model
// must arrive at the same rounded float to compare equal.
void store(gguf_context * meta, const llama_model_kv_override & o) {
    switch (o.tag) {
        case LLAMA_KV_OVERRIDE_TYPE_INT:   gguf_set_val_u32(meta, o.key, (uint32_t) o.val_i64); break;
        case LLAMA_KV_OVERRIDE_TYPE_FLOAT: gguf_set_val_f32(meta, o.key, (float) o.val_f64); break;
        case LLAMA_KV_OVERRIDE_TYPE_BOOL:  gguf_set_val_bool(meta, o.key, o.val_bool); break;
        case LLAMA_KV_OVERRIDE_TYPE_STR:   gguf_set_val_str(meta, o.key, o.val_str); break;
    }
}

class LoadModelOverride : public testing::TestWithParam<override_row> {};

// Two files start out identical. One stores the value and is loaded plainly, the other is left
// alone and loaded with the override, so any difference between the models comes from how the
// override was applied.
TEST_P(LoadModelOverride, GivesTheModelOfAFileStoringTheValue) {
    tiny_gguf plain, stored;
    tiny_llama(plain, {});
    tiny_llama(stored, {});
    store(stored.meta, GetParam().kv);

    log_capture log;
    // The empty second element ends the list, and the array stays in scope for the whole load that
    // reads it through the pointer.
    const llama_model_kv_override overrides[2] = { GetParam().kv, {} };
    llama_model_params p = llama_model_default_params();
    p.kv_overrides = overrides;
    model_ptr overridden = load(plain.write(), p);
    ASSERT_NE(overridden, nullptr) << log.text;
    model_ptr expected = load(stored.write(), llama_model_default_params());
    ASSERT_NE(expected, nullptr) << log.text;

    EXPECT_EQ(memcmp(&overridden->hparams, &expected->hparams, sizeof(llama_hparams)), 0);
    // The name, the type and the file type are kept outside the hyperparameters, so the comparison
    // above cannot see them.
    EXPECT_EQ(overridden->name, expected->name);
    EXPECT_EQ(overridden->type, expected->type);
    EXPECT_EQ(overridden->ftype, expected->ftype);
}

INSTANTIATE_TEST_SUITE_P(Kinds, LoadModelOverride, testing::Values(
    int_row("contextLength", "llama.context_length", 777),
    int_row("yarnOriginalContext", "llama.rope.scaling.original_context_length", 555),
    float_row("freqBase", "llama.rope.freq_base", 50000.0),
    float_row("scalingFactor", "llama.rope.scaling.factor", 4.0),
    float_row("scaleLinear", "llama.rope.scale_linear", 2.0),
    float_row("attnFactor", "llama.rope.scaling.attn_factor", 0.5),
    float_row("rmsEpsilon", "llama.attention.layer_norm_rms_epsilon", 1e-3),
    bool_row("ropeFinetuned", "llama.rope.scaling.finetuned", true),
    str_row("scalingType", "llama.rope.scaling.type", "yarn"),
    str_row("name", "general.name", "other"),
    int_row("fileType", "general.file_type", LLAMA_FTYPE_MOSTLY_Q8_0)),
    test_names::param_name);

} // namespace
