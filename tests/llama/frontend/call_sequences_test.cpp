// The exported engine functions in the orders a front end calls them: a failed load or context
// followed by a good one, two models and two contexts side by side, a cache cleared and used
// again, draws repeated after a restore, session and sequence files refused and then taken, LoRA
// adapters refused and applied, the quantiser run twice, tokens and pieces fetched with the size
// a first call asked for, and a grammar copy that outlives its source. Only the flat interface is
// used; each outcome is compared with what a fresh object gives.
#include "../quantize/quantize_fixture.h"
#include "../runtime/state_fixture.h"
#include "../vocab/vocab_fixture.h"

#include "test-names.h"
#include "tiny-lora.h"

#include "llama.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace state_test;

using grammar_ptr = std::unique_ptr<llama_grammar, decltype(&llama_grammar_free)>;

std::vector<llama_token_data> candidates_of(const std::vector<float> & logits) {
    std::vector<llama_token_data> c;
    for (size_t i = 0; i < logits.size(); ++i) {
        c.push_back({(llama_token) i, logits[i], 0.0f});
    }
    return c;
}

// n draws from the same logits with the context's generator.
std::vector<llama_token> draws(llama_context * ctx, const std::vector<float> & logits, int n) {
    std::vector<llama_token> out;
    for (int i = 0; i < n; ++i) {
        std::vector<llama_token_data> c = candidates_of(logits);
        llama_token_data_array a = {c.data(), c.size(), false};
        llama_sample_temp(ctx, &a, 1.5f, 0.0f);
        out.push_back(llama_sample_token(ctx, &a));
    }
    return out;
}

bool all_finite(const std::vector<float> & row) {
    for (float v : row) {
        if (!std::isfinite(v)) {
            return false;
        }
    }
    return !row.empty();
}

// Rows of two runs whose cache cells lie in another order: the sums over the cells may round
// apart in their last bits.
void expect_close(const std::vector<std::vector<float>> & got,
                  const std::vector<std::vector<float>> & want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_LE(max_abs_diff(got[i], want[i]), 1e-5 * max_abs(want[i])) << "row " << i;
    }
}

// The reference model in a private folder, loaded with the default parameters; the logits of a
// fresh context over a fixed prompt and four steps after it are the yardstick.
class FrontEnd : public testing::Test {
protected:
    void SetUp() override {
        write_reference_llama(g_, reference_config());
        path_ = g_.write_as(dir_.path("model.gguf"));
        model_ = load(path_, true);
        ASSERT_NE(model_, nullptr);
        prompt_ = prompt_tokens(12, llama_n_vocab(model_.get()));
        next_ = prompt_tokens(4, llama_n_vocab(model_.get()), 99);
        want_ = run(model_.get());
        ASSERT_EQ(want_.size(), 5u);
        ASSERT_TRUE(all_finite(want_[0]));
    }

    model_ptr load(const std::string & path, bool use_mmap) {
        llama_model_params p = llama_model_default_params();
        p.use_mmap = use_mmap;
        log_capture quiet;
        return model_ptr(llama_load_model_from_file(path.c_str(), p), llama_free_model);
    }

    context_ptr context(llama_model * model, uint32_t n_seq_max = 1) {
        llama_context_params p = small_params(64);
        p.n_seq_max = n_seq_max;
        log_capture quiet;
        return new_context(model, p);
    }

    // The last prompt row, then one row per step.
    std::vector<std::vector<float>> continue_from_prompt(llama_context * ctx,
                                                         llama_seq_id seq = 0) {
        decode_prompt(ctx, prompt_, 0, seq);
        std::vector<std::vector<float>> rows = {logits_row(ctx, (int32_t) prompt_.size() - 1)};
        for (auto & r : step(ctx, next_, (llama_pos) prompt_.size(), seq)) {
            rows.push_back(r);
        }
        return rows;
    }

    std::vector<std::vector<float>> run(llama_model * model) {
        context_ptr ctx = context(model);
        EXPECT_NE(ctx, nullptr);
        if (!ctx) {
            return {};
        }
        return continue_from_prompt(ctx.get());
    }

    temp_dir dir_;
    tiny_gguf g_;
    std::string path_;
    model_ptr model_{nullptr, llama_free_model};
    std::vector<llama_token> prompt_, next_;
    std::vector<std::vector<float>> want_;
};

TEST_F(FrontEnd, AFailedLoadLeavesTheNextLoadWorking) {
    write_file(dir_.path("not-a-model.gguf"), std::vector<uint8_t>(64, 0x5a));
    {
        log_capture log;
        EXPECT_EQ(llama_load_model_from_file(dir_.path("missing.gguf").c_str(),
                                             llama_model_default_params()),
                  nullptr);
        EXPECT_EQ(llama_load_model_from_file(dir_.path("not-a-model.gguf").c_str(),
                                             llama_model_default_params()),
                  nullptr);
        EXPECT_NE(log.text.find("failed to load model"), std::string::npos) << log.text;
    }
    llama_free_model(nullptr);
    llama_free(nullptr);

    model_ptr again = load(path_, true);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(run(again.get()), want_);
}

struct load_case {
    const char * name;
    bool use_mmap;
    bool use_mlock;
    bool check_tensors;
    int32_t n_gpu_layers;
    llama_split_mode split_mode;
};
TEST_ROW_NAME(load_case, name)

class FrontEndLoad : public FrontEnd, public testing::WithParamInterface<load_case> {};

// Each way of loading the file, beside the model loaded by default and after a vocabulary-only
// load, decodes as that model does; without a GPU, layers asked for one stay on the CPU.
TEST_P(FrontEndLoad, DecodesAsTheDefaultLoad) {
    const load_case & c = GetParam();
    llama_model_params vocab = llama_model_default_params();
    vocab.vocab_only = true;
    model_ptr words(nullptr, llama_free_model);
    {
        log_capture quiet;
        words.reset(llama_load_model_from_file(path_.c_str(), vocab));
    }
    ASSERT_NE(words, nullptr);
    EXPECT_EQ(llama_n_vocab(words.get()), llama_n_vocab(model_.get()));

    llama_model_params p = llama_model_default_params();
    p.use_mmap = c.use_mmap;
    p.use_mlock = c.use_mlock;
    p.check_tensors = c.check_tensors;
    p.n_gpu_layers = c.n_gpu_layers;
    p.split_mode = c.split_mode;
    model_ptr model(nullptr, llama_free_model);
    {
        log_capture quiet;
        model.reset(llama_load_model_from_file(path_.c_str(), p));
    }
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(run(model.get()), want_);
    EXPECT_EQ(llama_model_size(model.get()), llama_model_size(model_.get()));
    words.reset();
    EXPECT_EQ(run(model.get()), want_);
}

const load_case k_loads[] = {
    {"read", false, false, false, 0, LLAMA_SPLIT_MODE_LAYER},
    {"mapped_and_locked", true, true, false, 0, LLAMA_SPLIT_MODE_LAYER},
    {"read_and_locked", false, true, false, 0, LLAMA_SPLIT_MODE_LAYER},
    {"checked", true, false, true, 0, LLAMA_SPLIT_MODE_LAYER},
    {"all_layers_to_gpus_by_layer", true, false, false, 99, LLAMA_SPLIT_MODE_LAYER},
    {"all_layers_to_one_gpu", true, false, false, 99, LLAMA_SPLIT_MODE_NONE},
    {"all_layers_split_by_row", false, false, false, 99, LLAMA_SPLIT_MODE_ROW},
};
INSTANTIATE_TEST_SUITE_P(Params, FrontEndLoad, testing::ValuesIn(k_loads), test_names::param_name);

bool stop_loading(float, void *) {
    return false;
}

// A cancelled load and one with an override leave nothing to the next load of the file.
TEST_F(FrontEnd, ACancelledOrOverriddenLoadLeavesNothingToTheNext) {
    llama_model_params cancelled = llama_model_default_params();
    cancelled.progress_callback = stop_loading;
    std::vector<llama_model_kv_override> overrides(2);
    overrides[0].tag = LLAMA_KV_OVERRIDE_TYPE_FLOAT;
    snprintf(overrides[0].key, sizeof(overrides[0].key), "llama.attention.layer_norm_rms_epsilon");
    overrides[0].val_f64 = 0.5;
    overrides[1].key[0] = 0;
    llama_model_params overridden = llama_model_default_params();
    overridden.kv_overrides = overrides.data();
    {
        log_capture quiet;
        EXPECT_EQ(llama_load_model_from_file(path_.c_str(), cancelled), nullptr);
    }
    model_ptr again = load(path_, true);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(run(again.get()), want_);

    model_ptr changed(nullptr, llama_free_model);
    {
        log_capture quiet;
        changed.reset(llama_load_model_from_file(path_.c_str(), overridden));
    }
    ASSERT_NE(changed, nullptr);
    const std::vector<std::vector<float>> rows = run(changed.get());
    ASSERT_EQ(rows.size(), want_.size());
    EXPECT_NE(rows, want_) << "the override reached the model";
    changed.reset();
    again.reset();
    model_ptr last = load(path_, true);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(run(last.get()), want_);
}

// A second load of the file, read instead of mapped, beside the first; it still decodes as the
// first did once the first model and its context are gone.
TEST_F(FrontEnd, ASecondModelOutlivesTheFirst) {
    model_ptr second = load(path_, false);
    ASSERT_NE(second, nullptr);
    context_ptr first_ctx = context(model_.get());
    context_ptr ctx = context(second.get());
    ASSERT_NE(first_ctx, nullptr);
    ASSERT_NE(ctx, nullptr);
    decode_prompt(first_ctx.get(), prompt_);
    decode_prompt(ctx.get(), prompt_);
    EXPECT_EQ(logits_row(ctx.get(), (int32_t) prompt_.size() - 1), want_[0]);

    first_ctx.reset();
    model_.reset();
    const std::vector<std::vector<float>> rows = step(ctx.get(), next_, (llama_pos) prompt_.size());
    EXPECT_EQ(rows, std::vector<std::vector<float>>(want_.begin() + 1, want_.end()));
    EXPECT_EQ(run(second.get()), want_);
}

TEST_F(FrontEnd, TwoContextsInterleavedGiveWhatEachGivesAlone) {
    context_ptr a = context(model_.get());
    context_ptr b = context(model_.get());
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // b decodes another prompt between each of a's calls
    const std::vector<llama_token> other = prompt_tokens(9, llama_n_vocab(model_.get()), 5);
    decode_prompt(b.get(), other);
    decode_prompt(a.get(), prompt_);
    std::vector<std::vector<float>> rows_a = {logits_row(a.get(), (int32_t) prompt_.size() - 1)};
    std::vector<std::vector<float>> rows_b;
    for (size_t i = 0; i < next_.size(); ++i) {
        rows_b.push_back(step(b.get(), {next_[i]}, (llama_pos) (other.size() + i))[0]);
        rows_a.push_back(step(a.get(), {next_[i]}, (llama_pos) (prompt_.size() + i))[0]);
    }
    EXPECT_EQ(rows_a, want_);

    context_ptr alone = context(model_.get());
    ASSERT_NE(alone, nullptr);
    decode_prompt(alone.get(), other);
    EXPECT_EQ(step(alone.get(), next_, (llama_pos) other.size()), rows_b);
}

TEST_F(FrontEnd, ARefusedContextLeavesTheModelUsable) {
    llama_context_params quantised_v = small_params(64);
    quantised_v.type_v = GGML_TYPE_Q8_0;
    llama_context_params no_batch = small_params(64);
    no_batch.n_batch = 0;
    no_batch.n_ubatch = 0;
    {
        log_capture log;
        EXPECT_EQ(llama_new_context_with_model(model_.get(), quantised_v), nullptr);
        EXPECT_EQ(llama_new_context_with_model(model_.get(), no_batch), nullptr);
        EXPECT_EQ(llama_new_context_with_model(nullptr, small_params(64)), nullptr);
        EXPECT_NE(log.text.find("V cache quantization requires flash_attn"), std::string::npos)
            << log.text;
        EXPECT_NE(log.text.find("n_batch and n_ubatch cannot both be zero"), std::string::npos)
            << log.text;
        EXPECT_NE(log.text.find("model cannot be NULL"), std::string::npos) << log.text;
    }
    EXPECT_EQ(run(model_.get()), want_);
}

// After a clear, and after removing every sequence, the same calls give the first run's rows;
// one allocated batch serves every call.
TEST_F(FrontEnd, AClearedCacheGivesTheFirstRunAgain) {
    context_ptr ctx = context(model_.get());
    ASSERT_NE(ctx, nullptr);
    llama_batch batch = llama_batch_init((int32_t) prompt_.size(), 0, 1);
    auto run_with_batch = [&] {
        batch.n_tokens = (int32_t) prompt_.size();
        for (int32_t i = 0; i < batch.n_tokens; ++i) {
            batch.token[i] = prompt_[i];
            batch.pos[i] = i;
            batch.n_seq_id[i] = 1;
            batch.seq_id[i][0] = 0;
            batch.logits[i] = i + 1 == batch.n_tokens;
        }
        EXPECT_EQ(llama_decode(ctx.get(), batch), 0);
        std::vector<std::vector<float>> rows = {logits_row(ctx.get(), batch.n_tokens - 1)};
        for (size_t i = 0; i < next_.size(); ++i) {
            batch.n_tokens = 1;
            batch.token[0] = next_[i];
            batch.pos[0] = (llama_pos) (prompt_.size() + i);
            batch.logits[0] = true;
            EXPECT_EQ(llama_decode(ctx.get(), batch), 0);
            rows.push_back(logits_row(ctx.get(), 0));
        }
        return rows;
    };
    const int32_t n_used = (int32_t) (prompt_.size() + next_.size());
    EXPECT_EQ(run_with_batch(), want_);
    EXPECT_EQ(llama_get_kv_cache_used_cells(ctx.get()), n_used);

    // a view made once and refreshed after each change; freed without a refresh, or twice
    llama_kv_cache_view unused = llama_kv_cache_view_init(ctx.get(), 1);
    llama_kv_cache_view_free(&unused);
    llama_kv_cache_view view = llama_kv_cache_view_init(ctx.get(), 1);
    llama_kv_cache_view_update(ctx.get(), &view);
    EXPECT_EQ(view.used_cells, n_used);
    EXPECT_EQ(view.token_count, n_used);
    ASSERT_EQ(view.n_cells, (int32_t) llama_n_ctx(ctx.get()));
    EXPECT_EQ(view.cells[n_used - 1].pos, n_used - 1);
    EXPECT_EQ(view.max_contiguous_idx, n_used);

    llama_kv_cache_clear(ctx.get());
    EXPECT_EQ(llama_get_kv_cache_used_cells(ctx.get()), 0);
    llama_kv_cache_view_update(ctx.get(), &view);
    EXPECT_EQ(view.used_cells, 0);
    EXPECT_EQ(view.token_count, 0);
    EXPECT_EQ(view.cells[0].pos, -1);
    EXPECT_EQ(view.cells_sequences[0], -1);
    EXPECT_EQ(view.max_contiguous, view.n_cells);
    EXPECT_EQ(run_with_batch(), want_);
    llama_kv_cache_view_update(ctx.get(), &view);
    EXPECT_EQ(view.used_cells, n_used);
    EXPECT_EQ(view.cells_sequences[0], 0);
    llama_kv_cache_view_free(&view);
    llama_kv_cache_view_free(&view);

    EXPECT_TRUE(llama_kv_cache_seq_rm(ctx.get(), -1, -1, -1));
    EXPECT_EQ(llama_get_kv_cache_used_cells(ctx.get()), 0);
    EXPECT_EQ(llama_kv_cache_seq_pos_max(ctx.get(), 0), 0)
        << "no cell: 0, as for one at position 0";
    EXPECT_EQ(run_with_batch(), want_);
    llama_batch_free(batch);
}

// A copied sequence continues as its source would; keeping it alone, and removing its last steps,
// leave it to continue the same way again.
TEST_F(FrontEnd, ACopiedSequenceKeptAloneContinuesAsItsSource) {
    context_ptr ctx = context(model_.get(), 2);
    ASSERT_NE(ctx, nullptr);
    const std::vector<std::vector<float>> after(want_.begin() + 1, want_.end());
    const llama_pos n_prompt = (llama_pos) prompt_.size();
    decode_prompt(ctx.get(), prompt_, 0, 0);
    llama_kv_cache_seq_cp(ctx.get(), 0, 1, -1, -1);
    EXPECT_EQ(llama_get_kv_cache_used_cells(ctx.get()), n_prompt);
    EXPECT_EQ(llama_get_kv_cache_token_count(ctx.get()), 2 * n_prompt);
    EXPECT_EQ(step(ctx.get(), next_, n_prompt, 1), after);

    llama_kv_cache_seq_keep(ctx.get(), 1);
    EXPECT_EQ(llama_kv_cache_seq_pos_max(ctx.get(), 0), 0);
    EXPECT_EQ(llama_kv_cache_seq_pos_max(ctx.get(), 1), n_prompt + 3);
    EXPECT_EQ(llama_get_kv_cache_token_count(ctx.get()), n_prompt + 4);

    EXPECT_TRUE(llama_kv_cache_seq_rm(ctx.get(), 1, n_prompt, -1));
    EXPECT_EQ(llama_get_kv_cache_used_cells(ctx.get()), n_prompt);
    EXPECT_EQ(step(ctx.get(), next_, n_prompt, 1), after);
    EXPECT_TRUE(llama_kv_cache_seq_rm(ctx.get(), 1, n_prompt, -1));
    EXPECT_EQ(step(ctx.get(), next_, n_prompt, 1), after) << "a second removal and run";
}

// The generator is part of the state: draws after a restore repeat the draws after the save, in
// the same and in a fresh context, and a reseed repeats the draws after the first seed.
TEST_F(FrontEnd, DrawsRepeatAfterARestoreAndAReseed) {
    context_ptr ctx = context(model_.get());
    ASSERT_NE(ctx, nullptr);
    llama_set_rng_seed(ctx.get(), 42);
    decode_prompt(ctx.get(), prompt_);
    const std::vector<float> logits = logits_row(ctx.get(), (int32_t) prompt_.size() - 1);
    const std::vector<uint8_t> blob = save_state(ctx.get());
    const std::vector<llama_token> first = draws(ctx.get(), logits, 32);
    EXPECT_NE(draws(ctx.get(), logits, 32), first) << "the generator moves on";

    log_capture log;
    ASSERT_EQ(llama_state_set_data(ctx.get(), blob.data()), blob.size()) << log.text;
    EXPECT_EQ(logits_row(ctx.get(), (int32_t) prompt_.size() - 1), logits);
    EXPECT_EQ(draws(ctx.get(), logits, 32), first);

    context_ptr fresh = context(model_.get());
    ASSERT_NE(fresh, nullptr);
    ASSERT_EQ(llama_state_set_data(fresh.get(), blob.data()), blob.size()) << log.text;
    EXPECT_EQ(draws(fresh.get(), logits, 32), first);

    llama_set_rng_seed(fresh.get(), 42);
    const std::vector<llama_token> seeded = draws(fresh.get(), logits, 32);
    llama_set_rng_seed(fresh.get(), 42);
    EXPECT_EQ(draws(fresh.get(), logits, 32), seeded);
}

// A control vector belongs to its context: another context decodes as the reference did, the
// vector switched off gives the reference again, a refused apply leaves it off, and the same
// vector applied again gives its first rows.
TEST_F(FrontEnd, AControlVectorComesAndGoesInItsOwnContextOnly) {
    context_ptr ctx = context(model_.get());
    ASSERT_NE(ctx, nullptr);
    const int32_t n_embd = llama_n_embd(model_.get());
    std::vector<float> vec((size_t) n_embd);
    for (int32_t i = 0; i < n_embd; ++i) {
        vec[(size_t) i] = 0.25f * (float) ((i % 7) - 3);
    }
    ASSERT_EQ(llama_control_vector_apply(ctx.get(), vec.data(), vec.size(), n_embd, 1, 1), 0);
    const std::vector<std::vector<float>> steered = continue_from_prompt(ctx.get());
    ASSERT_EQ(steered.size(), want_.size());
    EXPECT_NE(steered, want_);
    EXPECT_EQ(run(model_.get()), want_) << "another context of the model";

    EXPECT_EQ(llama_control_vector_apply(ctx.get(), nullptr, 0, n_embd, 1, 1), 0);
    llama_kv_cache_clear(ctx.get());
    EXPECT_EQ(continue_from_prompt(ctx.get()), want_);

    {
        log_capture log;
        EXPECT_EQ(llama_control_vector_apply(ctx.get(), vec.data(), vec.size(), n_embd + 1, 1, 1),
                  1);
        EXPECT_NE(log.text.find("control vector n_embd does not match model"), std::string::npos)
            << log.text;
    }
    llama_kv_cache_clear(ctx.get());
    EXPECT_EQ(continue_from_prompt(ctx.get()), want_);

    ASSERT_EQ(llama_control_vector_apply(ctx.get(), vec.data(), vec.size(), n_embd, 1, 1), 0);
    llama_kv_cache_clear(ctx.get());
    EXPECT_EQ(continue_from_prompt(ctx.get()), steered);
}

struct beam_record {
    std::vector<llama_token> committed; // the common prefixes, in order
    std::vector<llama_token> last;      // the winning beam's tokens at the final call
    int calls = 0;
};

void record_beams(void * data, llama_beams_state state) {
    auto * r = static_cast<beam_record *>(data);
    ++r->calls;
    const llama_beam_entry & first = state.beams[0];
    if (state.last_call) {
        r->last.assign(first.tokens, first.tokens + first.n_tokens);
        return;
    }
    r->committed.insert(r->committed.end(), first.tokens,
                        first.tokens + state.common_prefix_length);
}

// A beam search leaves the prompt and its committed tokens in the cache; searched again from the
// same prompt, after a clear or in another context, it finds the same beams, and decoding goes on
// after it.
TEST_F(FrontEnd, BeamSearchesFromOnePromptAgree) {
    auto search = [&](llama_context * ctx) {
        token_batch b = sequence_batch(prompt_, 0, 0, false);
        EXPECT_EQ(llama_decode(ctx, b.view()), 0);
        beam_record r;
        llama_beam_search(ctx, record_beams, &r, 3, (int32_t) prompt_.size(), 6);
        EXPECT_EQ(llama_get_kv_cache_used_cells(ctx),
                  (int32_t) (prompt_.size() + r.committed.size()));
        return r;
    };
    context_ptr ctx = context(model_.get());
    ASSERT_NE(ctx, nullptr);
    const beam_record first = search(ctx.get());
    EXPECT_GE(first.calls, 2);
    EXPECT_EQ(first.committed.size() + first.last.size(), 6u);

    llama_kv_cache_clear(ctx.get());
    const beam_record again = search(ctx.get());
    EXPECT_EQ(again.committed, first.committed);
    EXPECT_EQ(again.last, first.last);

    context_ptr other = context(model_.get());
    ASSERT_NE(other, nullptr);
    const beam_record there = search(other.get());
    EXPECT_EQ(there.committed, first.committed);
    EXPECT_EQ(there.last, first.last);

    // both contexts go on from the committed tokens alike
    const llama_pos n_past = (llama_pos) (prompt_.size() + first.committed.size());
    EXPECT_EQ(step(ctx.get(), next_, n_past), step(other.get(), next_, n_past));
}

// A session refused for the caller's token capacity leaves the context and the caller's tokens
// as they were; the same file then loads with room for exactly its tokens and goes on as the
// saving context did.
TEST_F(FrontEnd, ASessionRefusedForItsCapacityIsTakenWithEnoughRoom) {
    const std::string file = dir_.path("session.bin");
    {
        context_ptr ctx = context(model_.get());
        ASSERT_NE(ctx, nullptr);
        decode_prompt(ctx.get(), prompt_);
        log_capture log;
        ASSERT_TRUE(llama_state_save_file(ctx.get(), file.c_str(), prompt_.data(), prompt_.size()))
            << log.text;
    }
    context_ptr ctx = context(model_.get());
    ASSERT_NE(ctx, nullptr);
    const std::vector<llama_token> other = prompt_tokens(5, llama_n_vocab(model_.get()), 3);
    decode_prompt(ctx.get(), other);
    const std::vector<float> before = logits_row(ctx.get(), 4);

    std::vector<llama_token> tokens(prompt_.size() - 1, -7);
    size_t n = 12345;
    {
        log_capture log;
        EXPECT_FALSE(
            llama_state_load_file(ctx.get(), file.c_str(), tokens.data(), tokens.size(), &n));
        EXPECT_FALSE(llama_state_load_file(ctx.get(), dir_.path("missing.bin").c_str(),
                                           tokens.data(), tokens.size(), &n));
        EXPECT_NE(log.text.find("error loading session file"), std::string::npos) << log.text;
    }
    EXPECT_EQ(n, 12345u);
    EXPECT_EQ(tokens, std::vector<llama_token>(prompt_.size() - 1, -7));
    EXPECT_EQ(llama_get_kv_cache_used_cells(ctx.get()), 5);
    EXPECT_EQ(logits_row(ctx.get(), 4), before);

    tokens.assign(prompt_.size(), -7);
    log_capture log;
    ASSERT_TRUE(llama_state_load_file(ctx.get(), file.c_str(), tokens.data(), tokens.size(), &n))
        << log.text;
    EXPECT_EQ(n, prompt_.size());
    EXPECT_EQ(tokens, prompt_);
    EXPECT_EQ(llama_get_kv_cache_used_cells(ctx.get()), (int32_t) prompt_.size());
    EXPECT_EQ(logits_row(ctx.get(), (int32_t) prompt_.size() - 1), want_[0]);
    EXPECT_EQ(step(ctx.get(), next_, (llama_pos) prompt_.size()),
              std::vector<std::vector<float>>(want_.begin() + 1, want_.end()));
}

// A sequence file saved from sequence 0 goes into sequence 1 of another context after loads
// that failed there; the other sequence is untouched and sequence 1 continues as 0 did.
TEST_F(FrontEnd, ASequenceFileIsTakenUnderAnotherIdAfterFailedLoads) {
    const std::string file = dir_.path("seq.bin");
    {
        context_ptr ctx = context(model_.get());
        ASSERT_NE(ctx, nullptr);
        decode_prompt(ctx.get(), prompt_);
        log_capture log;
        ASSERT_GT(
            llama_state_seq_save_file(ctx.get(), file.c_str(), 0, prompt_.data(), prompt_.size()),
            0u)
            << log.text;
    }
    context_ptr ctx = context(model_.get(), 2);
    ASSERT_NE(ctx, nullptr);
    const std::vector<llama_token> other = prompt_tokens(5, llama_n_vocab(model_.get()), 3);
    decode_prompt(ctx.get(), other, 0, 0);

    std::vector<llama_token> tokens(prompt_.size());
    size_t n = 0;
    {
        log_capture log;
        EXPECT_EQ(llama_state_seq_load_file(ctx.get(), dir_.path("missing.bin").c_str(), 1,
                                            tokens.data(), tokens.size(), &n),
                  0u);
        EXPECT_EQ(llama_state_seq_load_file(ctx.get(), file.c_str(), 1, tokens.data(),
                                            tokens.size() - 1, &n),
                  0u);
        EXPECT_NE(log.text.find("error loading sequence state file"), std::string::npos)
            << log.text;
    }
    EXPECT_EQ(llama_get_kv_cache_used_cells(ctx.get()), 5);
    EXPECT_EQ(llama_kv_cache_seq_pos_max(ctx.get(), 1), 0);

    log_capture log;
    ASSERT_GT(
        llama_state_seq_load_file(ctx.get(), file.c_str(), 1, tokens.data(), tokens.size(), &n), 0u)
        << log.text;
    EXPECT_EQ(n, prompt_.size());
    EXPECT_EQ(tokens, prompt_);
    EXPECT_EQ(llama_kv_cache_seq_pos_max(ctx.get(), 0), 4);
    EXPECT_EQ(llama_kv_cache_seq_pos_max(ctx.get(), 1), (llama_pos) prompt_.size() - 1);
    expect_close(step(ctx.get(), next_, (llama_pos) prompt_.size(), 1),
                 std::vector<std::vector<float>>(want_.begin() + 1, want_.end()));

    context_ptr alone = context(model_.get());
    ASSERT_NE(alone, nullptr);
    decode_prompt(alone.get(), other);
    const std::vector<llama_token> after = prompt_tokens(2, llama_n_vocab(model_.get()), 8);
    expect_close(step(ctx.get(), after, 5, 0), step(alone.get(), after, 5, 0));
}

// Refused adapters leave the weights as they were: a context made before them and one made after
// decode as the reference did. An accepted one changes both, equally.
TEST_F(FrontEnd, RefusedAdaptersChangeNothingAndAnAcceptedOneReachesEveryContext) {
    model_ptr model = load(path_, false);
    ASSERT_NE(model, nullptr);
    context_ptr before = context(model.get());
    ASSERT_NE(before, nullptr);

    tiny_lora good;
    good.add_factors("blk.0.attn_q.weight", 128, 128, 2);
    good.add_factors("blk.1.ffn_up.weight", 128, (int32_t) reference_config().n_ff, 2);
    good.write(dir_.path("good.lora"));
    tiny_lora bad_version = good;
    bad_version.version = 2;
    bad_version.write(dir_.path("bad-version.lora"));
    std::vector<uint8_t> cut = good.bytes();
    cut.resize(cut.size() - 8);
    write_file(dir_.path("cut.lora"), cut);
    {
        log_capture log;
        for (const char * name : {"missing.lora", "bad-version.lora", "cut.lora"}) {
            EXPECT_EQ(llama_model_apply_lora_from_file(model.get(), dir_.path(name).c_str(), 1.0f,
                                                       nullptr, 2),
                      1)
                << name;
        }
        // a good adapter over a base model that cannot be read
        EXPECT_EQ(llama_model_apply_lora_from_file(model.get(), dir_.path("good.lora").c_str(),
                                                   1.0f, dir_.path("missing.gguf").c_str(), 2),
                  1);
        EXPECT_NE(log.text.find("failed to apply lora adapter"), std::string::npos) << log.text;
    }
    EXPECT_EQ(continue_from_prompt(before.get()), want_);
    EXPECT_EQ(run(model.get()), want_);

    {
        log_capture log;
        ASSERT_EQ(llama_model_apply_lora_from_file(model.get(), dir_.path("good.lora").c_str(),
                                                   1.0f, nullptr, 2),
                  0)
            << log.text;
    }
    const std::vector<std::vector<float>> adapted = run(model.get());
    ASSERT_EQ(adapted.size(), want_.size());
    EXPECT_NE(adapted, want_);
    EXPECT_TRUE(all_finite(adapted[0]));
    llama_kv_cache_clear(before.get());
    EXPECT_EQ(continue_from_prompt(before.get()), adapted);

    // the mapped model of the fixture cannot take it and stays as it was
    {
        log_capture log;
        EXPECT_EQ(llama_model_apply_lora_from_file(model_.get(), dir_.path("good.lora").c_str(),
                                                   1.0f, nullptr, 2),
                  1);
    }
    EXPECT_EQ(run(model_.get()), want_);
}

// The quantiser run twice writes the same file, which loads and decodes close to the original;
// a refused run leaves no output behind, and the next run still works.
TEST_F(FrontEnd, QuantisingTwiceWritesOneFileAndARefusedRunLeavesNone) {
    llama_model_quantize_params params = llama_model_quantize_default_params();
    params.target_ftype = LLAMA_FTYPE_MOSTLY_Q8_0;
    params.thread_count = 2;
    const std::string out1 = dir_.path("q1.gguf"), out2 = dir_.path("q2.gguf"),
                      bad = dir_.path("bad.gguf");
    {
        log_capture log;
        EXPECT_EQ(llama_model_quantize(dir_.path("missing.gguf").c_str(), bad.c_str(), &params),
                  1u);
        EXPECT_NE(log.text.find("failed to quantize"), std::string::npos) << log.text;
        EXPECT_EQ(llama_model_quantize(path_.c_str(), path_.c_str(), &params), 1u);
    }
    EXPECT_FALSE(quantize_test::exists(bad));
    EXPECT_TRUE(quantize_test::files_starting_with(dir_.path(""), "bad").empty());
    EXPECT_EQ(run(model_.get()), want_) << "the refused run left the input as it was";

    {
        log_capture log;
        ASSERT_EQ(llama_model_quantize(path_.c_str(), out1.c_str(), &params), 0u) << log.text;
        ASSERT_EQ(llama_model_quantize(path_.c_str(), out2.c_str(), &params), 0u) << log.text;
    }
    EXPECT_EQ(read_file(out1), read_file(out2));

    model_ptr q = load(out1, true);
    ASSERT_NE(q, nullptr);
    const std::vector<std::vector<float>> rows = run(q.get());
    ASSERT_EQ(rows.size(), want_.size());
    // 8-bit blocks keep each weight within 1/254 of its block's largest; the logits move by a
    // few hundredths of their scale at most
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_LE(max_abs_diff(rows[i], want_[i]), 0.05 * max_abs(want_[i]) + 1e-3) << "row " << i;
    }

    // quantised again, to another type, over the file the loaded model maps: the model keeps
    // the weights it mapped, and the new file loads as the new type
    params.target_ftype = LLAMA_FTYPE_MOSTLY_Q4_0;
    {
        log_capture log;
        ASSERT_EQ(llama_model_quantize(path_.c_str(), out1.c_str(), &params), 0u) << log.text;
    }
    EXPECT_NE(read_file(out1), read_file(out2));
    EXPECT_EQ(run(q.get()), rows);
    model_ptr q4 = load(out1, true);
    ASSERT_NE(q4, nullptr);
    const std::vector<std::vector<float>> rows4 = run(q4.get());
    ASSERT_EQ(rows4.size(), want_.size());
    EXPECT_NE(rows4, rows);
}

// ---- the vocabulary: tokens, pieces and grammars ----

class FrontEndVocab : public testing::Test {
protected:
    model_ptr model = load_tiny_vocab(tiny_vocab_spm());
};

// A first call with no room returns minus the count and writes nothing; a second with exactly
// that room gives what a large buffer gives.
TEST_F(FrontEndVocab, TokensAndPiecesComeWithTheRoomAFirstCallAsked) {
    ASSERT_NE(model, nullptr);
    const std::string text = "hello world";
    for (bool add_special : {false, true}) {
        const int32_t need = llama_tokenize(model.get(), text.data(), (int32_t) text.size(),
                                            nullptr, 0, add_special, false);
        ASSERT_LT(need, 0);
        std::vector<llama_token> exact((size_t) -need - 1, -5);
        EXPECT_EQ(llama_tokenize(model.get(), text.data(), (int32_t) text.size(), exact.data(),
                                 (int32_t) exact.size(), add_special, false),
                  need);
        EXPECT_EQ(exact, std::vector<llama_token>((size_t) -need - 1, -5))
            << "nothing written on refusal";
        exact.resize((size_t) -need);
        EXPECT_EQ(llama_tokenize(model.get(), text.data(), (int32_t) text.size(), exact.data(),
                                 (int32_t) exact.size(), add_special, false),
                  -need);
        EXPECT_EQ(exact, tokenize(model.get(), text, add_special));
    }

    std::string joined;
    for (llama_token t : tokenize(model.get(), text)) {
        const int32_t need = llama_token_to_piece(model.get(), t, nullptr, 0, false);
        ASSERT_LT(need, 0) << t;
        std::vector<char> exact((size_t) -need);
        ASSERT_EQ(llama_token_to_piece(model.get(), t, exact.data(), (int32_t) exact.size(), false),
                  -need);
        joined.append(exact.begin(), exact.end());
    }
    EXPECT_EQ(joined, " " + text) << "the space put in front of the text comes back";
    EXPECT_EQ(tokenize(model.get(), ""), std::vector<llama_token>{});
    EXPECT_EQ(tokenize(model.get(), "", true),
              std::vector<llama_token>{llama_token_bos(model.get())});
}

// The same with a chat: a first call without a buffer gives the length, and buffers of that
// length or one byte less are filled up to their end and no further.
TEST_F(FrontEndVocab, AChatIsFormattedIntoTheRoomAFirstCallAsked) {
    ASSERT_NE(model, nullptr);
    const llama_chat_message chat[] = {
        {"system", "be brief"}, {"user", "hello"}, {"assistant", "hi"}, {"user", "and again"}};
    for (const char * tmpl : {"chatml", "llama2", "gemma"}) {
        const int32_t n = llama_chat_apply_template(model.get(), tmpl, chat, 4, true, nullptr, 0);
        ASSERT_GT(n, 0) << tmpl;
        std::vector<char> big((size_t) n + 16, 'x');
        ASSERT_EQ(llama_chat_apply_template(model.get(), tmpl, chat, 4, true, big.data(),
                                            (int32_t) big.size()),
                  n);
        EXPECT_EQ(big[(size_t) n], '\0') << tmpl;
        const std::string text(big.data(), (size_t) n);
        for (int32_t room : {n, n - 1}) {
            std::vector<char> exact((size_t) room);
            EXPECT_EQ(
                llama_chat_apply_template(model.get(), tmpl, chat, 4, true, exact.data(), room), n);
            EXPECT_EQ(std::string(exact.begin(), exact.end()), text.substr(0, (size_t) room))
                << tmpl;
        }
        EXPECT_EQ(llama_chat_apply_template(model.get(), tmpl, chat, 4, true, big.data(),
                                            (int32_t) big.size()),
                  n)
            << "a second call gives the first's text";
        EXPECT_EQ(std::string(big.data(), (size_t) n), text);
    }
}

using E = llama_grammar_element;

// root ::= "hello" " world"?
std::vector<E> hello_rule() {
    std::vector<E> root;
    for (char c : std::string(" hello")) {
        root.push_back({LLAMA_GRETYPE_CHAR, (uint32_t) c});
    }
    root.push_back({LLAMA_GRETYPE_ALT, 0});
    for (char c : std::string(" hello world")) {
        root.push_back({LLAMA_GRETYPE_CHAR, (uint32_t) c});
    }
    root.push_back({LLAMA_GRETYPE_END, 0});
    return root;
}

// The ids whose logit the grammar leaves finite.
std::vector<llama_token> allowed(llama_context * ctx, const llama_grammar * g, int32_t n_vocab) {
    std::vector<llama_token_data> c = candidates_of(std::vector<float>((size_t) n_vocab, 1.0f));
    llama_token_data_array a = {c.data(), c.size(), false};
    llama_sample_grammar(ctx, &a, g);
    std::vector<llama_token> out;
    for (const llama_token_data & d : c) {
        if (std::isfinite(d.logit)) {
            out.push_back(d.id);
        }
    }
    return out;
}

// A copy advances alone and outlives its source, whose rules were freed with it; a grammar made
// again from the same rules follows the same steps as the copy.
TEST_F(FrontEndVocab, AGrammarCopyOutlivesItsSourceAndAdvancesAlone) {
    ASSERT_NE(model, nullptr);
    context_ptr ctx(nullptr, llama_free);
    {
        log_capture quiet;
        ctx.reset(llama_new_context_with_model(model.get(), small_params(64)));
    }
    ASSERT_NE(ctx, nullptr);
    const int32_t n_vocab = llama_n_vocab(model.get());
    const llama_token hello = token_id(model.get(), WORD_START + "hello");
    const llama_token world = token_id(model.get(), WORD_START + "wor");
    const llama_token l = token_id(model.get(), "l"), d = token_id(model.get(), "d");
    const llama_token eos = llama_token_eos(model.get());
    ASSERT_GE(hello, 0);
    ASSERT_GE(world, 0);
    ASSERT_GE(l, 0);
    ASSERT_GE(d, 0);

    std::vector<E> rule = hello_rule();
    const E * rules[] = {rule.data()};
    grammar_ptr source(llama_grammar_init(rules, 1, 0), llama_grammar_free);
    ASSERT_NE(source, nullptr);
    llama_grammar_accept_token(ctx.get(), source.get(), hello);
    grammar_ptr copy(llama_grammar_copy(source.get()), llama_grammar_free);
    ASSERT_NE(copy, nullptr);

    const std::vector<llama_token> after_hello = allowed(ctx.get(), source.get(), n_vocab);
    EXPECT_NE(std::find(after_hello.begin(), after_hello.end(), eos), after_hello.end());
    EXPECT_NE(std::find(after_hello.begin(), after_hello.end(), world), after_hello.end());
    llama_grammar_accept_token(ctx.get(), source.get(), eos);
    EXPECT_EQ(allowed(ctx.get(), copy.get(), n_vocab), after_hello)
        << "the source's step left the copy alone";

    // the source and its rules go; the rule array the caller passed goes too
    source.reset();
    rule.assign(rule.size(), E{LLAMA_GRETYPE_END, 0});

    std::vector<E> fresh_rule = hello_rule();
    const E * fresh_rules[] = {fresh_rule.data()};
    grammar_ptr fresh(llama_grammar_init(fresh_rules, 1, 0), llama_grammar_free);
    ASSERT_NE(fresh, nullptr);
    llama_grammar_accept_token(ctx.get(), fresh.get(), hello);
    for (llama_token t : {world, l, d}) {
        llama_grammar_accept_token(ctx.get(), copy.get(), t);
        llama_grammar_accept_token(ctx.get(), fresh.get(), t);
        EXPECT_EQ(allowed(ctx.get(), copy.get(), n_vocab), allowed(ctx.get(), fresh.get(), n_vocab))
            << t;
    }
    const std::vector<llama_token> at_end = allowed(ctx.get(), copy.get(), n_vocab);
    EXPECT_NE(std::find(at_end.begin(), at_end.end(), eos), at_end.end());
    EXPECT_EQ(std::find(at_end.begin(), at_end.end(), hello), at_end.end());
    llama_grammar_accept_token(ctx.get(), copy.get(), eos);
    llama_grammar_free(nullptr);
}

} // namespace
