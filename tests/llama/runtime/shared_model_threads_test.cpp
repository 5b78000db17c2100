// Contexts of one model decoding at once on threads of their own, each with a pool of workers (also
// at step and batch thread counts far apart), and models of one file loaded at once (their tensors
// checked on the loader's threads): every one gives the logits and state blob a context gives
// alone, and an abort raised from another thread ends only the context it was meant for. Written
// for the thread sanitizer as much as for the results: the model's tensors, the process-wide tables
// and the CPU executor are shared.
#include "runtime_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace runtime_test;

namespace {

struct run_result {
    std::vector<float>   logits; // last row of the prompt, then of each generated step
    std::vector<uint8_t> state;
    int32_t              status = 0;
};

constexpr int k_steps = 6;

// The engine's log while several threads write to it.
class locked_log {
public:
    locked_log() { llama_log_set(sink, this); }
    ~locked_log() { llama_log_set(nullptr, nullptr); }
    std::string text() {
        std::lock_guard<std::mutex> lock(mutex_);
        return text_;
    }

private:
    static void sink(ggml_log_level, const char * text, void * user_data) {
        auto * self = static_cast<locked_log *>(user_data);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->text_ += text;
    }
    std::mutex  mutex_;
    std::string text_;
};

// The prompt (a batch: n_threads_batch), then k_steps single tokens (n_threads), then the state blob.
run_result decode_run(llama_model * model, const std::vector<llama_token> & prompt, uint32_t n_threads,
                      uint32_t n_threads_batch) {
    run_result r;
    llama_context_params p = small_params(128);
    p.n_threads       = n_threads;
    p.n_threads_batch = n_threads_batch;
    context_ptr ctx = new_context(model, p);
    if (ctx == nullptr) {
        r.status = -100;
        return r;
    }
    token_batch batch = sequence_batch(prompt, 0, 0, false);
    r.status = llama_decode(ctx.get(), batch.view());
    if (r.status != 0) {
        return r;
    }
    std::vector<float> row = logits_row(ctx.get(), (int32_t) prompt.size() - 1);
    r.logits.insert(r.logits.end(), row.begin(), row.end());
    const uint32_t n_vocab = (uint32_t) llama_n_vocab(model);
    for (int s = 0; s < k_steps; ++s) {
        token_batch step = sequence_batch({ (llama_token) ((prompt.size() + 5 * s) % n_vocab) },
                                          (llama_pos) (prompt.size() + s), 0, true);
        r.status = llama_decode(ctx.get(), step.view());
        if (r.status != 0) {
            return r;
        }
        row = logits_row(ctx.get(), 0);
        r.logits.insert(r.logits.end(), row.begin(), row.end());
    }
    r.state.resize(llama_state_get_size(ctx.get()));
    r.state.resize(llama_state_get_data(ctx.get(), r.state.data()));
    return r;
}

class SharedModelThreads : public testing::Test {
protected:
    void SetUp() override {
        write_reference_llama(file_, reference_config(GGML_TYPE_Q8_0));
        path_  = file_.write();
        model_ = load_model(path_);
        ASSERT_NE(model_, nullptr);
        prompt_ = prompt_tokens(40, (uint32_t) llama_n_vocab(model_.get()));
        alone_  = decode_run(model_.get(), prompt_, 4, 4);
        ASSERT_EQ(alone_.status, 0) << log_.text();
    }

    // Runs `run` on three threads at once; each must give what the model's context gave alone.
    void expect_each_as_alone(const std::function<run_result()> & run) {
        constexpr int k_runs = 3;
        std::vector<run_result>  results(k_runs);
        std::vector<std::thread> threads;
        for (int i = 0; i < k_runs; ++i) {
            threads.emplace_back([&, i] { results[i] = run(); });
        }
        for (std::thread & t : threads) {
            t.join();
        }
        for (int i = 0; i < k_runs; ++i) {
            ASSERT_EQ(results[i].status, 0) << "run " << i << "\n" << log_.text();
            EXPECT_EQ(results[i].logits, alone_.logits) << "run " << i;
            EXPECT_EQ(results[i].state, alone_.state) << "run " << i;
        }
    }

    tiny_gguf                file_;
    std::string              path_;
    locked_log               log_;
    model_ptr                model_{ nullptr, llama_free_model };
    std::vector<llama_token> prompt_;
    run_result               alone_;
};

TEST_F(SharedModelThreads, ContextsDecodingAtOnceGiveWhatEachGivesAlone) {
    expect_each_as_alone([&] { return decode_run(model_.get(), prompt_, 4, 4); });
}

// Each context's prompt on one pool size and its steps on another, the counts of the three
// contexts far apart: a pool grown for the batch and then asked for fewer workers, and the reverse.
TEST_F(SharedModelThreads, ContextsOfDifferentStepAndBatchThreadCountsGiveWhatEachGivesAlone) {
    const uint32_t counts[][2] = { { 1, 15 }, { 15, 2 }, { 3, 7 } };
    std::atomic<int> next{ 0 };
    expect_each_as_alone([&] {
        const auto & c = counts[next.fetch_add(1) % 3];
        return decode_run(model_.get(), prompt_, c[0], c[1]);
    });
}

TEST_F(SharedModelThreads, ModelsLoadedAtOnceDecodeAsTheFirst) {
    expect_each_as_alone([&] {
        llama_model_params mp = llama_model_default_params();
        mp.check_tensors = true; // validated on threads of the loader's own
        model_ptr model(llama_load_model_from_file(path_.c_str(), mp), llama_free_model);
        if (model == nullptr) {
            run_result failed;
            failed.status = -200;
            return failed;
        }
        return decode_run(model.get(), prompt_, 4, 4);
    });
}

TEST_F(SharedModelThreads, AnAbortFromAnotherThreadEndsOnlyItsContext) {
    llama_context_params p = small_params(128);
    p.n_threads       = 4;
    p.n_threads_batch = 4;
    std::atomic<bool> is_stop_asked{ false };
    std::atomic<int>  n_rounds{ 0 };
    p.abort_callback = [](void * data) {
        auto * flag = static_cast<std::atomic<bool> *>(data);
        return flag->load();
    };
    p.abort_callback_data = &is_stop_asked;
    context_ptr stopped = new_context(model_.get(), p);
    ASSERT_NE(stopped, nullptr);

    run_result other;
    std::thread other_thread([&] { other = decode_run(model_.get(), prompt_, 4, 4); });
    std::thread stopper([&] {
        while (n_rounds.load() == 0) {
            std::this_thread::yield();
        }
        is_stop_asked = true;
    });
    // decodes until the stop arrives
    int32_t status = 0;
    for (int round = 0; round < 1000 && status == 0; ++round) {
        llama_kv_cache_clear(stopped.get());
        token_batch batch = sequence_batch(prompt_, 0, 0, false);
        status = llama_decode(stopped.get(), batch.view());
        n_rounds = round + 1;
    }
    stopper.join();
    other_thread.join();

    EXPECT_EQ(status, -3) << log_.text();
    ASSERT_EQ(other.status, 0) << log_.text();
    EXPECT_EQ(other.logits, alone_.logits);
    EXPECT_EQ(other.state, alone_.state);

    // the stopped context decodes again once the flag is down
    is_stop_asked = false;
    llama_kv_cache_clear(stopped.get());
    token_batch batch = sequence_batch(prompt_, 0, 0, false);
    EXPECT_EQ(llama_decode(stopped.get(), batch.view()), 0) << log_.text();
}

} // namespace
