// The exported entries around a request: refusals without a model, of a request or a load
// while a request runs, token counting (refused during a load), and the stream list with
// streaming off.
#include "text_api_fixture.h"

#include "adapter-state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace text_api_test;

// The failed load comes first because an earlier test in the same process may have left a model
// loaded; afterwards none is, whatever ran before.
TEST(TextApi, WithoutAModelEveryEntryRefusesAndSaysSo) {
    ASSERT_FALSE(load_model(load_inputs("/nonexistent/model.gguf")));
    // Read after the failed load and compared below with the value after the refused request, so
    // the check holds whatever stop reason earlier tests left behind.
    const int32_t stop_before = get_last_stop_reason();
    testing::internal::CaptureStdout();
    const generation_outputs out = generate(request("ab"));
    // The abort reports true even with no model; the refusal shows only in the printed warning.
    EXPECT_TRUE(abort_generate());
    const token_count_outputs tc = token_count("ab");
    get_pending_output();
    const std::string printed = testing::internal::GetCapturedStdout();

    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.stop_reason, STOP_NONE);
    EXPECT_EQ(out.text, nullptr);
    EXPECT_TRUE(has_finished());
    EXPECT_EQ(get_last_stop_reason(), stop_before);
    EXPECT_EQ(tc.count, 0);
    EXPECT_EQ(tc.ids, nullptr);
    const std::string warning = "\nWarning: QLFN text generation not initialized!\n";
    // One warning for each of the four calls made under the capture, in order: generate,
    // abort_generate, token_count and get_pending_output. An extra line or a missing one fails the
    // comparison.
    EXPECT_EQ(printed, warning + warning + warning + warning);
}

TEST(TextApi, CountingAnEmptyTextGivesTheBos) {
    ASSERT_NO_FATAL_FAILURE(ensure_loaded(fixed_logit_model_path()));
    const token_count_outputs tc = token_count("");
    ASSERT_EQ(tc.count, 1);
    EXPECT_EQ(tc.ids[0], tiny_fixed::BOS);
    const token_count_outputs ab = token_count("abab<|end|>");
    // Four ids: the BOS at 0, the two "ab" pairs as one token each at 1 and 2, and the special
    // text at 3.
    ASSERT_EQ(ab.count, 4);
    EXPECT_EQ(ab.ids[1], tiny_fixed::AB);
    EXPECT_EQ(ab.ids[3], tiny_fixed::EOT) << "special texts become their tokens";
    const token_count_outputs none = token_count(nullptr);
    // A null text counts like the empty one and gives a single id.
    EXPECT_EQ(none.count, 1);
}

TEST(TextApi, WithoutStreamingTheTokenListStaysEmpty) {
    ASSERT_NO_FATAL_FAILURE(ensure_loaded(fixed_logit_model_path()));
    generation_inputs in = request("ab", 4);
    in.stream_tokens = false;
    const result r = run(in);
    EXPECT_EQ(r.text, "aaaa");
    // Only the token list depends on the streaming flag: the pending output below still holds the
    // whole text, and index 0 of an empty list gives null.
    EXPECT_EQ(get_stream_count(), 0);
    EXPECT_EQ(new_token(0), nullptr);
    EXPECT_STREQ(get_pending_output(), "aaaa");
}

namespace {

// Holds the first evaluation that polls it until the test lets it go: a request stays running,
// without any timing, while the test calls in from another thread.
struct evaluation_gate {
    // Set by the first poll. The test waits for it, so its own calls happen while the evaluation
    // is under way.
    std::atomic<bool> is_entered{ false };
    std::atomic<bool> is_released{ false };

    static bool poll(void * data) {
        auto * gate = static_cast<evaluation_gate *>(data);
        // The exchange returns the old value, so exactly one poll waits; later ones find true and
        // pass straight through.
        if (!gate->is_entered.exchange(true)) {
            while (!gate->is_released.load()) {
                std::this_thread::yield();
            }
        }
        // False lets the evaluation go on; true would abort it and cut the held request's text
        // short.
        return false;
    }
};

} // namespace

TEST(TextApi, ARequestWhileAnotherRunsIsRefusedAndLeavesItAlone) {
    ASSERT_NO_FATAL_FAILURE(ensure_loaded(fixed_logit_model_path()));
    evaluation_gate gate;
    // Set after ensure_loaded, since the callback belongs to the context of the loaded model.
    llama_set_abort_callback(llama_ctx, evaluation_gate::poll, &gate);

    generation_inputs first_in = request("abab", 6);
    first_in.stream_tokens = true;
    result first = {};
    std::thread first_thread([&] { first = run(first_in); });
    while (!gate.is_entered.load()) {
        std::this_thread::yield();
    }

    testing::internal::CaptureStderr();
    const generation_outputs second = generate(request("b", 4));
    const std::string err = testing::internal::GetCapturedStderr();
    // Read before the release; after it the first request could end at any moment and has_finished
    // could rightly be true.
    const bool finished_meanwhile = has_finished();
    // The release must come before the join, or the join would wait forever on the held poll.
    gate.is_released = true;
    first_thread.join();
    // The gate is a local of this test, so the context must drop its pointer before the test
    // returns and later requests poll again.
    llama_set_abort_callback(llama_ctx, nullptr, nullptr);

    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.stop_reason, STOP_NONE);
    EXPECT_EQ(second.text, nullptr);
    EXPECT_NE(err.find("generate: refused: another request or a model load is still running"), std::string::npos) << err;
    EXPECT_FALSE(finished_meanwhile) << "the running request is not finished by the refusal";
    EXPECT_EQ(first.status, 1);
    EXPECT_EQ(first.text, "aaaaaa");
    // Six tokens of one letter each: the refused request neither cleared the running request's
    // list nor added to it.
    EXPECT_EQ(get_stream_count(), 6);

    EXPECT_EQ(run(request("ab", 3)).text, "aaa") << "requests run again once it has ended";
}

TEST(TextApi, ALoadWhileARequestRunsIsRefusedAndKeepsTheModel) {
    ASSERT_NO_FATAL_FAILURE(ensure_loaded(fixed_logit_model_path()));
    evaluation_gate gate;
    llama_set_abort_callback(llama_ctx, evaluation_gate::poll, &gate);

    result running = {};
    std::thread request_thread([&] { running = run(request("abab", 6)); });
    while (!gate.is_entered.load()) {
        std::this_thread::yield();
    }

    testing::internal::CaptureStderr();
    // The path names a model that other tests load, so a false result comes from the running
    // request and not from a bad file.
    const bool loaded = load_model(load_inputs(text_model_path()));
    const std::string err = testing::internal::GetCapturedStderr();
    gate.is_released = true;
    request_thread.join();
    llama_set_abort_callback(llama_ctx, nullptr, nullptr);

    EXPECT_FALSE(loaded);
    EXPECT_NE(err.find("load_model: refused: a request or another load is still running"), std::string::npos) << err;
    EXPECT_EQ(running.status, 1);
    EXPECT_EQ(running.text, "aaaaaa");
    EXPECT_EQ(model_path, fixed_logit_model_path()) << "the loaded model stays";
    EXPECT_EQ(run(request("ab", 3)).text, "aaa");
}

namespace {

// Holds the first engine log line once armed, until the test lets it go: a load stays inside its
// work, without any timing, while the test calls in from another thread.
struct log_gate {
    // Tested before is_entered is exchanged, so a line logged before arming does not use up the
    // single hold.
    std::atomic<bool> is_armed{ false };
    std::atomic<bool> is_entered{ false };
    std::atomic<bool> is_released{ false };

    static void hold(enum ggml_log_level, const char *, void * data) {
        auto * gate = static_cast<log_gate *>(data);
        if (gate->is_armed.load() && !gate->is_entered.exchange(true)) {
            while (!gate->is_released.load()) {
                std::this_thread::yield();
            }
        }
    }
};

} // namespace

TEST(TextApi, PollingDuringALoadIsSafeAndTokenCountingIsRefused) {
    ASSERT_NO_FATAL_FAILURE(ensure_loaded(fixed_logit_model_path()));
    log_gate gate;
    // Both values are saved because earlier tests may have left a stream and a text; the checks
    // ask for no change, not for emptiness.
    const int32_t streamed_before = get_stream_count();
    const std::string pending_before = get_pending_output();
    llama_log_set(log_gate::hold, &gate);
    gate.is_armed = true;

    // Written by the load thread and read only after the join, which orders the two accesses.
    bool loaded = false;
    std::thread load_thread([&] { loaded = load_model(load_inputs(text_model_path())); });
    while (!gate.is_entered.load()) {
        std::this_thread::yield();
    }

    testing::internal::CaptureStderr();
    const token_count_outputs during = token_count("abab");
    const std::string err = testing::internal::GetCapturedStderr();
    const int32_t streamed = get_stream_count();
    const std::string pending = get_pending_output();
    // EXPECT and not ASSERT while the thread runs: a fatal failure would return here and destroy a
    // joinable std::thread, which terminates the program.
    EXPECT_TRUE(abort_generate()) << "with no request running it only marks the next request's start";
    gate.is_released = true;
    load_thread.join();
    // Null restores the default logger. The log callback is process-wide, so leaving it set would
    // keep a pointer to the dead gate.
    llama_log_set(nullptr, nullptr);

    EXPECT_EQ(during.count, 0);
    EXPECT_EQ(during.ids, nullptr);
    EXPECT_NE(err.find("token_count: refused: a model load is still running"), std::string::npos) << err;
    EXPECT_EQ(streamed, streamed_before) << "the last request's stream stays readable";
    EXPECT_EQ(pending, pending_before);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(model_path, text_model_path());
    EXPECT_GT(token_count("abab").count, 0) << "counting works again once the load has ended";
}
