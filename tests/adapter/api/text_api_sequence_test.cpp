// The text API across loads, as a front end drives it: a model loaded again (alone, with other
// options, or after a model of another engine) gives what it gave the first time; a failed load
// leaves every entry refusing, the last request's texts readable, and the next load working; a
// file forced to a format it is not is refused or loaded without harm to what follows; and the
// state one request sets up (stream, stop texts, bans, biases, grammar, abort) never reaches the
// next one.
#include "text_api_fixture.h"

#include "gpt2-test-model.h"
#include "gptj-test-model.h"
#include "mpt-test-model.h"
#include "neox-test-model.h"
#include "scratch_dir.h"
#include "test-names.h"
#include "tiny-projector.h"
#include "tiny-rwkv.h"
#include "tiny-wav.h"
#include "tiny-whisper.h"
#include "v2-tiny-model.h"
#include "v3-model-file.h"

#include "qlfn-speech.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <vector>

using namespace text_api_test;

namespace {

// What a front end keeps of one request: the result and the figures it reads after it.
struct outcome {
    int32_t     status;
    int32_t     stop_reason;
    std::string text;
    int32_t     count;
    int32_t     seed;
    int32_t     last_stop_reason;
};

bool operator==(const outcome & a, const outcome & b) {
    return a.status == b.status && a.stop_reason == b.stop_reason && a.text == b.text &&
           a.count == b.count && a.seed == b.seed && a.last_stop_reason == b.last_stop_reason;
}

std::ostream & operator<<(std::ostream & os, const outcome & o) {
    return os << "status " << o.status << ", stop " << o.stop_reason << ", text '" << o.text
              << "', count " << o.count << ", seed " << o.seed << ", last stop "
              << o.last_stop_reason;
}

outcome run_request(const generation_inputs & in) {
    testing::internal::CaptureStdout();
    const generation_outputs out = generate(in);
    const outcome o = { out.status,           out.stop_reason, out.text ? out.text : "",
                        get_last_token_count(), get_last_seed(), get_last_stop_reason() };
    testing::internal::GetCapturedStdout();
    return o;
}

std::vector<int32_t> counted(const char * text) {
    const token_count_outputs tc = token_count(text);
    return tc.ids ? std::vector<int32_t>(tc.ids, tc.ids + tc.count) : std::vector<int32_t>();
}

std::string as_text(const std::vector<uint8_t> & bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// The RWKV vocabulary of the tiny RWKV models: one letter per id, "a" to "p".
std::string rwkv_letters() {
    std::string text;
    for (char c = 'a'; c <= 'p'; ++c) {
        text += c;
        if (c != 'p') {
            text += '\n';
        }
    }
    return text;
}

std::string llama_v3_file() {
    v3_test::model_shape              shape;
    std::vector<v3_test::vocab_entry> vocab;
    for (const auto & [text, score] : text_api_test::letter_vocab()) {
        vocab.push_back({ text, score });
    }
    return as_text(
        v3_test::file_bytes(shape, vocab, v3_test::make_weights(shape, GGML_V3_TYPE_Q8_0, 17)));
}

// A GGJT v1 file of F32 weights (format 3) for the llama_v2 engine.
std::string llama_v2_file() {
    v2_test::shape shape;
    shape.n_vocab = 32;
    shape.n_layer = 1;
    const gpt_test::v2_block_layout    layout(false);
    const std::vector<v2_test::weight> ws = v2_test::make_weights(shape, GGML_V2_TYPE_F32, 23);
    v2_test::file_writer               w;
    w.header(LLAMA_V2_FILE_MAGIC_GGJT, 1, shape.n_vocab, shape.n_embd, shape.n_mult, shape.n_head,
             shape.n_layer, shape.head(), 0);
    for (const auto & [text, score] : text_api_test::letter_vocab()) {
        w.token(text, true, score);
    }
    for (const v2_test::weight & t : ws) {
        w.tensor(t.name, t.ne, t.type, t.data);
    }
    return as_text(w.out);
}

// The GPT-family files of the v3 library, as their engines' tests write them.
std::string gpt2_v3_file() {
    using namespace gpt_test;
    return as_text(gpt2_file(make_gpt2_weights(stored::f32, 21)));
}

std::string gptj_v3_file() {
    using namespace gpt_test;
    return as_text(gptj_file(make_gptj_weights(stored::f16, 5)));
}

std::string neox_v3_file() {
    using namespace gpt_test;
    return as_text(neox_file(make_neox_weights(stored::f16, 5, 0)));
}

std::string mpt_v3_file() {
    using namespace gpt_test;
    return as_text(mpt_file(make_mpt_weights(stored::f32, 31, 0.0f)));
}

std::string rwkv_file(uint32_t version) {
    tiny_rwkv_options options;
    options.version = version;
    return as_text(tiny_rwkv_model(options));
}

// One model file of each engine, the format it loads as, and a request it can run.
struct engine_row {
    const char * name;
    int32_t      forced;  // the format code to force, 0 when the header identifies the file
    int32_t      format;  // the format it loads as
    int32_t      context; // the load's and the requests' context
    const char * prompt;
    std::function<std::string()> bytes; // null: the text GGUF model of the fixture
    bool rotates; // its engine rotates keys by the load's RoPE values
};
TEST_ROW_NAME(engine_row, name)

const engine_row k_engines[] = {
    { "gguf", 0, 6, 512, "hello world", nullptr, true },
    { "gpt2_v3", 203, 203, gpt_test::k_ctx, "abc", gpt2_v3_file, false },
    { "gptj_v3", 104, 104, gpt_test::gptj_dims::k_ctx, "abc", gptj_v3_file, false },
    { "neox_v3", 406, 406, gpt_test::neox_dims::k_ctx, "abc", neox_v3_file, true },
    { "mpt", 500, 500, gpt_test::mpt_dims::k_seq, "abc", mpt_v3_file, false },
    { "llama_ggjt_v3", 0, 5, 64, "abc", llama_v3_file, true },
    { "llama_ggjt_v1", 0, 3, 64, "abc", llama_v2_file, false },
    { "rwkv_v3", 0, 301, 64, "abc", [] { return rwkv_file(101); }, false },
    { "rwkv_v2", 0, 300, 64, "abc", [] { return rwkv_file(100); }, false },
};

class EngineSequence : public testing::TestWithParam<engine_row> {
protected:
    void SetUp() override {
        dir_.write("rwkv_vocab.embd", rwkv_letters());
        const engine_row & row = GetParam();
        path_ = row.bytes ? dir_.write("model.bin", row.bytes()) : text_model_path();
    }

    load_model_inputs inputs(int32_t forced) const {
        load_model_inputs in = load_inputs(path_);
        in.executable_path = dir_.dir().c_str();
        in.requested_context = GetParam().context;
        in.forced_version = forced;
        return in;
    }

    // Loads the row's file as the front end does; the load's output goes into the failure text.
    bool load(const load_model_inputs & in) {
        const captured_load r = load_captured(in);
        log_ = r.out + r.err;
        return r.loaded;
    }

    generation_inputs row_request(int32_t budget = 4) const {
        generation_inputs in = request(GetParam().prompt, budget);
        in.context_length = GetParam().context;
        in.top_k = 0; // every token: the draw depends on the seed and all the logits
        return in;
    }

    scratch_dir dir_;
    std::string path_;
    std::string log_;
};

// Loading the model again, with other options, or after a model of another engine, gives the same
// token ids and the same text: nothing of the load or the requests before stays behind.
TEST_P(EngineSequence, AgainAfterAnotherModelItGivesWhatItGaveFirst) {
    const engine_row & row = GetParam();
    ASSERT_TRUE(load(inputs(row.forced))) << log_;
    const std::vector<int32_t> ids = counted(row.prompt);
    const outcome              first = run_request(row_request());
    ASSERT_EQ(first.status, 1) << first;
    EXPECT_EQ(first.count, 4);
    EXPECT_EQ(first.seed, 42);
    EXPECT_EQ(run_request(row_request()), first) << "the same request again";

    // A model of another engine, used with stop texts, bans, biases and a grammar.
    ASSERT_TRUE(load(load_inputs(row.format == 6 ? fixed_logit_model_path() : text_model_path())))
        << log_;
    generation_inputs other = request("ab", 6);
    other.stop_texts[0] = "zzz";
    other.banned_texts[0] = "q";
    other.logit_biases[0] = { 1, 0.5f };
    other.grammar_text = "root ::= [a-z ]+";
    other.keep_grammar_state = true;
    EXPECT_EQ(run_request(other).status, 1);

    ASSERT_TRUE(load(inputs(row.forced))) << log_;
    EXPECT_EQ(counted(row.prompt), ids);
    EXPECT_EQ(run_request(row_request()), first) << "after a model of another engine";

    load_model_inputs one_thread = inputs(row.forced);
    one_thread.threads = 1;
    one_thread.batch_threads = 1;
    one_thread.use_mmap = false;
    one_thread.smart_context = true;
    ASSERT_TRUE(load(one_thread)) << log_;
    EXPECT_EQ(run_request(row_request()), first) << "with other load options";
}

// A load that fails after this model leaves every entry refusing and the last request's texts
// readable; the next load of the model gives what it gave before.
TEST_P(EngineSequence, AFailedLoadAfterItRefusesUntilTheNextLoad) {
    const engine_row & row = GetParam();
    ASSERT_TRUE(load(inputs(row.forced))) << log_;
    generation_inputs streamed = row_request();
    streamed.stream_tokens = true;
    const outcome first = run_request(streamed);
    ASSERT_EQ(first.status, 1) << first;
    const int32_t streamed_count = get_stream_count();
    ASSERT_GT(streamed_count, 0);
    const std::string last_token = new_token(streamed_count - 1);
    const std::string pending = get_pending_output();
    EXPECT_EQ(pending, first.text);
    const int32_t total = get_total_gens();

    EXPECT_FALSE(load(load_inputs(dir_.path("missing.bin"))));
    testing::internal::CaptureStdout();
    const generation_outputs  refused = generate(row_request());
    const token_count_outputs none = token_count(row.prompt);
    const std::string         pending_after = get_pending_output();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(refused.status, 0);
    EXPECT_EQ(refused.stop_reason, STOP_NONE);
    EXPECT_EQ(refused.text, nullptr);
    EXPECT_TRUE(has_finished());
    EXPECT_EQ(get_last_stop_reason(), first.last_stop_reason);
    EXPECT_EQ(get_total_gens(), total);
    EXPECT_EQ(none.count, 0);
    EXPECT_EQ(none.ids, nullptr);
    EXPECT_EQ(pending_after, pending);
    EXPECT_EQ(get_stream_count(), streamed_count);
    ASSERT_NE(new_token(streamed_count - 1), nullptr);
    EXPECT_EQ(new_token(streamed_count - 1), last_token);

    ASSERT_TRUE(load(inputs(row.forced))) << log_;
    EXPECT_EQ(run_request(streamed), first);
    EXPECT_EQ(get_total_gens(), total + 1);
}

// Every format code forced on the file: the load answers, a loaded model runs a request or fails
// it, a refused one leaves nothing loaded; and the file's own code still loads it afterwards, with
// the text it gave first. A GGUF file loads only as GGUF, and only the GGUF loader reads it.
TEST_P(EngineSequence, EveryForcedFormatIsAnsweredAndTheRightOneStillLoads) {
    const engine_row & row = GetParam();
    ASSERT_TRUE(load(inputs(row.forced))) << log_;
    const outcome first = run_request(row_request());
    ASSERT_EQ(first.status, 1) << first;

    static const int32_t k_codes[] = { 1,   2,   3,   4,   5,   6,   100, 101, 102, 103,
                                       104, 200, 201, 202, 203, 300, 301, 400, 401, 402,
                                       403, 404, 405, 406, 500, 7,   999, -1 };
    for (const int32_t code : k_codes) {
        SCOPED_TRACE("forced to " + std::to_string(code));
        const bool loaded = load(inputs(code));
        if (row.format == 6 || code == 6) {
            EXPECT_EQ(loaded, row.format == 6 && code == 6) << log_;
        }
        testing::internal::CaptureStdout();
        const generation_outputs out = generate(row_request(2));
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(has_finished());
        if (loaded) {
            EXPECT_TRUE(out.status == 0 || out.text != nullptr);
        } else {
            EXPECT_EQ(out.status, 0);
            EXPECT_EQ(out.stop_reason, STOP_NONE);
            EXPECT_EQ(out.text, nullptr);
        }
    }

    ASSERT_TRUE(load(inputs(row.forced))) << log_;
    EXPECT_EQ(run_request(row_request()), first);
}

// Whatever request ran before, a request gives what it gives on a freshly loaded model: the
// context the engine keeps from one request to the next changes how much is evaluated, never
// the result.
TEST_P(EngineSequence, WhateverRanBeforeARequestGivesWhatAFreshLoadGives) {
    const engine_row & row = GetParam();
    const std::string  prompt = row.prompt;
    generation_inputs  target = row_request();
    target.top_k = 1;
    const std::string longer = prompt + "ba";
    generation_inputs target_longer = target;
    target_longer.prompt = longer.c_str();

    ASSERT_TRUE(load(inputs(row.forced))) << log_;
    const outcome fresh = run_request(target);
    ASSERT_EQ(fresh.status, 1) << fresh;
    ASSERT_TRUE(load(inputs(row.forced))) << log_;
    const outcome fresh_longer = run_request(target_longer);
    ASSERT_EQ(fresh_longer.status, 1) << fresh_longer;

    struct before_case {
        const char * name;
        std::function<void(generation_inputs &)> change;
    };
    const std::string continued = prompt + fresh.text;
    const std::string repeated = prompt + prompt + prompt + prompt + prompt + prompt;
    const before_case befores[] = {
        { "the same request", [](generation_inputs &) {} },
        { "its continuation", [&](generation_inputs & in) { in.prompt = continued.c_str(); } },
        { "a prompt longer than the context", [&](generation_inputs & in) {
             in.prompt = repeated.c_str();
             in.token_budget = in.context_length - 2;
         } },
        { "a tiny context", [](generation_inputs & in) { in.context_length = 3; } },
        { "no budget", [](generation_inputs & in) { in.token_budget = 0; } },
        { "a memory text", [](generation_inputs & in) { in.memory_text = "b"; } },
        { "an empty prompt", [](generation_inputs & in) { in.prompt = ""; } },
        { "a stop at once", [](generation_inputs & in) {
             in.stop_texts[0] = "a";
             in.stop_texts[1] = "b";
             in.stop_texts[2] = "c";
             in.stop_texts[3] = "l";
             in.stop_texts[4] = "o";
         } },
        { "mirostat", [](generation_inputs & in) { in.mirostat_mode = 2; } },
    };
    for (const before_case & b : befores) {
        SCOPED_TRACE(std::string("after ") + b.name);
        for (const generation_inputs * t : { &target, &target_longer }) {
            ASSERT_TRUE(load(inputs(row.forced))) << log_;
            generation_inputs before = row_request();
            b.change(before);
            run_request(before);
            EXPECT_EQ(run_request(*t), t == &target ? fresh : fresh_longer);
            // Twice: the target's own context is reused the second time.
            EXPECT_EQ(run_request(*t), t == &target ? fresh : fresh_longer);
        }
    }
}

// A custom RoPE base that is not a positive finite number, or an infinite scale, turns every
// rotation angle into NaN. The engines that rotate by the caller's values refuse such a load (the
// text would be drawn from NaN logits); the others never read them and load as before (GPT-J's
// v3 engine meets the NaN in its check of the logits and retries on the v2 library, which has no
// RoPE setting). A load with the automatic values works again afterwards.
TEST_P(EngineSequence, ACustomRopeOfNoUsableAngleIsRefusedWhereItRotates) {
    const engine_row & row = GetParam();
    ASSERT_TRUE(load(inputs(row.forced))) << log_;
    const outcome first = run_request(row_request());
    ASSERT_EQ(first.status, 1) << first;

    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // (A base of 0 is not among them: the GGUF engine reads it as the model's own base.)
    const std::pair<float, float> k_ropes[] = { { 1.0f, -1.0f }, { 1.0f, nan }, { 1.0f, inf },
                                                { inf, 10000.0f } };
    for (const auto & [scale, base] : k_ropes) {
        SCOPED_TRACE("scale " + std::to_string(scale) + ", base " + std::to_string(base));
        load_model_inputs in = inputs(row.forced);
        in.rope_freq_scale = scale;
        in.rope_freq_base = base;
        const bool loaded = load(in);
        EXPECT_EQ(loaded, !row.rotates) << log_;
        testing::internal::CaptureStdout();
        const generation_outputs out = generate(row_request());
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.status, loaded ? 1 : 0);
    }

    ASSERT_TRUE(load(inputs(row.forced))) << log_;
    EXPECT_EQ(run_request(row_request()), first);
}

INSTANTIATE_TEST_SUITE_P(Engines, EngineSequence, testing::ValuesIn(k_engines),
                         test_names::param_name);

} // namespace

// The state one request sets up never reaches the next: the stream list, the stop texts, the
// banned texts, the biases, the grammar, and an abort that came while no request ran.
TEST(TextApiSequence, ARequestKeepsNothingOfTheOneBefore) {
    ASSERT_NO_FATAL_FAILURE(ensure_loaded(fixed_logit_model_path()));
    const outcome plain = run_request(request("ab", 4));
    ASSERT_EQ(plain.text, "aaaa") << plain;

    generation_inputs streamed = request("ab", 8);
    streamed.stream_tokens = true;
    streamed.logit_biases[0] = { tiny_fixed::AB, 10.0f };
    streamed.stop_texts[0] = "ba";
    const outcome stopped = run_request(streamed);
    EXPECT_EQ(stopped.stop_reason, STOP_SEQUENCE) << stopped;
    EXPECT_EQ(stopped.text, "abab");
    EXPECT_EQ(get_stream_count(), 2);
    EXPECT_EQ(run_request(request("ab", 4)), plain) << "after stop texts, biases and streaming";
    EXPECT_EQ(get_stream_count(), 0);
    EXPECT_EQ(new_token(0), nullptr);

    generation_inputs banned = request("ab", 4);
    banned.banned_texts[0] = "a";
    EXPECT_EQ(run_request(banned).text, "bbbb");
    EXPECT_EQ(run_request(request("ab", 4)), plain) << "after banned texts";

    generation_inputs grammar = request("ab", 8);
    grammar.grammar_text = "root ::= \"abb\"";
    grammar.keep_grammar_state = true;
    grammar.eos_allowed = true;
    EXPECT_EQ(run_request(grammar).text, "abb");
    EXPECT_EQ(run_request(request("ab", 4)), plain) << "after a grammar";

    generation_inputs eos = request("ab", 8);
    eos.logit_biases[0] = { tiny_fixed::EOS, 100.0f };
    eos.eos_allowed = true;
    EXPECT_EQ(run_request(eos).stop_reason, STOP_EOS);
    EXPECT_EQ(run_request(request("ab", 4)), plain) << "after an end of stream";

    EXPECT_TRUE(abort_generate());
    EXPECT_EQ(run_request(request("ab", 4)), plain) << "after an abort between requests";
}

// With a projector the image changes the text; loaded again without one, the same request is the
// plain prompt's; loaded again with it, the image's text comes back.
TEST(TextApiSequence, AReloadWithoutTheProjectorDropsTheImageAndOneWithItBringsItBack) {
    tiny_gguf projector;
    tiny_projector(projector, tiny_projector_config{});
    const std::string projector_path = projector.write();
    load_model_inputs with = load_inputs(text_model_path());
    with.mmproj_filename = projector_path.c_str();
    const load_model_inputs without = load_inputs(text_model_path());

    const std::string image = base64(png_image(30, 20));
    generation_inputs pictured = request("hello", 6);
    pictured.images[2] = image.c_str();
    const generation_inputs plain = request("hello", 6);

    ASSERT_TRUE(load_captured(without).loaded);
    const outcome plain_first = run_request(plain);
    ASSERT_EQ(plain_first.status, 1) << plain_first;

    ASSERT_TRUE(load_captured(with).loaded);
    const outcome with_image = run_request(pictured);
    ASSERT_EQ(with_image.status, 1) << with_image;
    EXPECT_EQ(run_request(pictured), with_image) << "the same image again";

    ASSERT_TRUE(load_captured(without).loaded);
    EXPECT_EQ(run_request(pictured), plain_first) << "without a projector the image is not read";
    EXPECT_EQ(run_request(plain), plain_first);

    ASSERT_TRUE(load_captured(with).loaded);
    EXPECT_EQ(run_request(pictured), with_image) << "with the projector again";
}

// A speech model loaded and used beside the text model leaves the text requests as they were, and
// its transcriptions are not counted as text requests.
TEST(TextApiSequence, ASpeechModelBesideTheTextModelLeavesItsRequestsAlone) {
    ASSERT_TRUE(load_captured(load_inputs(text_model_path())).loaded);
    generation_inputs in = request("hello world", 6);
    in.top_k = 0;
    const outcome first = run_request(in);
    ASSERT_EQ(first.status, 1) << first;
    const int32_t total = get_total_gens();

    tiny_whisper_config config;
    config.ftype = 1;
    const std::string speech_path = tiny_whisper(config).write();
    whisper_load_model_inputs speech = {};
    speech.model_filename = speech_path.c_str();
    speech.reserved = "";
    speech.vulkan_devices = "";
    testing::internal::CaptureStdout();
    const bool speech_loaded = whisper_load_model(speech);
    const std::vector<uint8_t> wav = tiny_wav(16000, 1, 16, 16000);
    const std::string audio = base64(std::string(wav.begin(), wav.end()));
    const whisper_generation_inputs heard = { "", audio.c_str(), true };
    const whisper_generation_outputs transcribed = whisper_generate(heard);
    testing::internal::GetCapturedStdout();
    std::remove(speech_path.c_str());
    ASSERT_TRUE(speech_loaded);
    EXPECT_EQ(transcribed.status, 1);

    EXPECT_EQ(get_total_gens(), total);
    EXPECT_EQ(run_request(in), first) << "with a speech model beside it";
    ASSERT_TRUE(load_captured(load_inputs(text_model_path())).loaded);
    EXPECT_EQ(run_request(in), first) << "loaded again beside it";
}
