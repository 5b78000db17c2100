// The speech entries as a front end strings them together: transcribe, fail, transcribe again;
// reload the same model or another one; a failed load between good ones. A fresh load starts from
// the same state, so its first transcription equals the first one of any earlier load.
#include "device_environment.h"
#include "qlfn-speech.h"
#include "tiny-wav.h"
#include "tiny-whisper.h"
#include "util/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <unistd.h>

namespace {

struct model_file {
    std::string path;
    explicit model_file(uint32_t seed) {
        tiny_whisper_config c;
        c.ftype = 1;
        c.seed  = seed;
        path    = tiny_whisper(c).write();
    }
    ~model_file() { unlink(path.c_str()); }
};

bool load(const std::string & path, int debug_mode = 0) {
    whisper_load_model_inputs in = {};
    in.model_filename = path.c_str();
    in.reserved       = "";
    in.vulkan_devices = "";
    in.debug_mode     = debug_mode;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool ok = whisper_load_model(in);
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    return ok;
}

std::string base64_of(const std::vector<uint8_t> & bytes) {
    return base64_encode(bytes.data(), uint32_t(bytes.size()));
}

struct transcription {
    int         status;
    std::string text;
    const char * pointer;
};

transcription transcribe(const std::string & audio, const char * prompt = "") {
    const whisper_generation_inputs in = {prompt, audio.c_str(), true};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const whisper_generation_outputs out = whisper_generate(in);
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    EXPECT_NE(out.transcript, nullptr);
    return {out.status, out.transcript != nullptr ? out.transcript : "", out.transcript};
}

TEST(SpeechSequence, AFailedRequestKeepsTheLastTextAndTheNextOneRuns) {
    const adapter_test::device_environment environment;
    const model_file model(0);
    ASSERT_TRUE(load(model.path));
    const std::string audio = base64_of(tiny_wav(16000, 1, 16, 32000));
    const transcription first = transcribe(audio);
    ASSERT_EQ(first.status, 1);

    // A refused request returns the empty text; the last result's text stays where it was.
    const transcription refused = transcribe(base64_of(tiny_wav(16000, 1, 8, 1600)));
    EXPECT_EQ(refused.status, 0);
    EXPECT_EQ(refused.text, "");
    EXPECT_EQ(std::string(first.pointer), first.text);

    const transcription second = transcribe(audio, "hello");
    EXPECT_EQ(second.status, 1);
}

// A reload of the same file starts over: its first request equals the first request of the first
// load, whatever ran in between.
TEST(SpeechSequence, AReloadStartsOverWithEachModel) {
    const adapter_test::device_environment environment;
    const model_file a(0);
    const model_file b(5);
    const std::string audio = base64_of(tiny_wav(8000, 1, 16, 24000));
    const std::string other = base64_of(tiny_wav(44100, 2, 16, 60000));

    ASSERT_TRUE(load(a.path));
    const transcription a_first = transcribe(audio);
    ASSERT_EQ(a_first.status, 1);
    EXPECT_EQ(transcribe(other).status, 1);

    ASSERT_TRUE(load(b.path, 1));
    const transcription b_first = transcribe(audio);
    ASSERT_EQ(b_first.status, 1);

    ASSERT_TRUE(load(a.path));
    const transcription a_again = transcribe(audio);
    ASSERT_EQ(a_again.status, 1);
    EXPECT_EQ(a_again.text, a_first.text);

    ASSERT_TRUE(load(b.path));
    EXPECT_EQ(transcribe(audio).text, b_first.text);
}

TEST(SpeechSequence, AFailedLoadBetweenGoodOnesKeepsNoModelUntilTheNext) {
    const adapter_test::device_environment environment;
    const model_file model(0);
    const std::string audio = base64_of(tiny_wav(16000, 1, 16, 20000));
    ASSERT_TRUE(load(model.path));
    const transcription first = transcribe(audio);
    ASSERT_EQ(first.status, 1);

    // A file cut inside its first tensor: the load fails and no model answers.
    tiny_whisper_config c;
    c.ftype = 1;
    tiny_whisper_file file = tiny_whisper(c);
    file.bytes.resize(file.tensors[0].data_offset + 4);
    const std::string cut = file.write();
    EXPECT_FALSE(load(cut));
    unlink(cut.c_str());
    EXPECT_FALSE(load("/nonexistent/whisper.bin"));
    const transcription none = transcribe(audio);
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.text, "");

    ASSERT_TRUE(load(model.path));
    const transcription again = transcribe(audio);
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.text, first.text);
}

}  // namespace
