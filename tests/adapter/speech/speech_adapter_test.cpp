// The speech adapter: WAV files made here (PCM of several sizes, rates and channel counts, float,
// cut and random bytes) through the conversion and the exported entries, against the adapter's
// messages and statuses, the resampling against a double-precision reference, and calls refused
// while a transcription runs.
#include "../text_api_fixture.h"
#include "device_environment.h"
#include "failing-requests.h"
#include "qlfn-speech.h"
#include "speech/wav-memory.h"
#include "test-names.h"
#include "test-sanitizers.h"
#include "tiny-wav.h"
#include "tiny-whisper.h"
#include "util/base64.h"
#include "whisper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

// Encodes as base64 with padding. `emit` takes a 24-bit group and writes its four 6-bit digits
// from the top; positions from `n_chars` on become '='. One byte 0xFF makes the group 0xFF0000, so
// the digits are 63 and 48, followed by "==". Empty input gives an empty string.
std::string base64(const std::vector<uint8_t> & b) {
    std::string s;
    const auto emit = [&](uint32_t v, int n_chars) {
        for (int k = 0; k < 4; ++k) {
            s += k < n_chars ? base64_alphabet[(v >> (18 - 6 * k)) & 63] : '=';
        }
    };
    size_t i = 0;
    // The bound is written as `i + 2 < size` because `size - 2` would wrap around for inputs of
    // fewer than two bytes. The loop leaves 0, 1 or 2 bytes over.
    for (; i + 2 < b.size(); i += 3) {
        emit((uint32_t) b[i] << 16 | (uint32_t) b[i + 1] << 8 | b[i + 2], 4);
    }
    // One byte left over has 8 bits and needs two digits; two bytes have 16 bits and need three.
    // The unused low bits are zero.
    if (b.size() - i == 1) {
        emit((uint32_t) b[i] << 16, 2);
    } else if (b.size() - i == 2) {
        emit((uint32_t) b[i] << 16 | (uint32_t) b[i + 1] << 8, 3);
    }
    return s;
}

// Each output sample j lies at input position j / 2, so even outputs are the inputs themselves and
// odd ones the mean of two neighbours. The last output lies at 3.5, past the final input, and has
// no right neighbour: it repeats in[3].
TEST(SpeechResample, EightKilohertzDoublesWithMeansBetween) {
    const std::vector<float> in = { 0.0f, 1.0f, 0.5f, -1.0f };
    const std::vector<float> out = speech_resample_16k(in, 8000);
    ASSERT_EQ(out.size(), 8u);
    for (size_t j = 0; j < in.size(); ++j) {
        EXPECT_FLOAT_EQ(out[2 * j], in[j]);
        if (j + 1 < in.size()) {
            EXPECT_FLOAT_EQ(out[2 * j + 1], 0.5f * (in[j] + in[j + 1]));
        }
    }
    EXPECT_FLOAT_EQ(out[7], in[3]);
}

// Linear interpolation is recomputed in double for every 37th output. For i = 37 the position is
// 101.98125, so the expected value is 0.01875 of in[101] plus 0.98125 of in[102]. The last index
// checked is 15984, at about 44055.9, so in[k + 1] stays inside the 44100 inputs. The seed is
// fixed, so a failure repeats.
TEST(SpeechResample, MatchesADoubleReference) {
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> in(44100);
    for (float & v : in) v = u(rng);
    const std::vector<float> out = speech_resample_16k(in, 44100);
    ASSERT_EQ(out.size(), 16000u);
    for (size_t i = 0; i < out.size(); i += 37) {
        const double p = i * 44100.0 / 16000.0;
        const size_t k = (size_t) p;
        const double want = (1.0 - (p - k)) * in[k] + (p - k) * in[k + 1];
        EXPECT_NEAR(out[i], want, 1e-6) << i;
    }
}

TEST(SpeechWav, ReadsFramesAndTellsTheFormat) {
    const std::vector<uint8_t> bytes = tiny_wav(44100, 2, 16, 441);
    wav_memory wav;
    ASSERT_TRUE(wav.open(bytes.data(), bytes.size()));
    EXPECT_EQ(wav.channels(), 2);
    EXPECT_EQ(wav.bits_per_sample(), 16);
    EXPECT_EQ(wav.sample_rate(), 44100);
    EXPECT_EQ(wav.total_frames(), 441);
    // Room for 500 stereo frames while the file holds 441: asking for too many must return the
    // number that was there.
    std::vector<int16_t> pcm(2 * 500, 7);
    EXPECT_EQ(wav.read_pcm_frames_s16(500, pcm.data()), 441u);
    // Samples are interleaved, so index 2 is the left channel of frame 1. The cast cuts the
    // fraction off: about 615.8 becomes 615.
    EXPECT_EQ(pcm[2], (int16_t) (0.3 * std::sin(2 * M_PI * 440.0 / 44100) * 32767));
    // Both channels are summed and divided by 65536, which averages and scales in one step. The
    // pair of -32768 sums to -65536, beyond 16 bits, and must come out as exactly -1.
    EXPECT_EQ(speech_to_mono({ 100, 300, -32768, -32768 }, 2), (std::vector<float>{ 400.0f / 65536, -1.0f }));
    // Starts with the right four letters but ends long before a full header.
    const std::vector<uint8_t> junk = { 'R', 'I', 'F', 'F', 1, 2, 3 };
    wav_memory bad;
    EXPECT_FALSE(bad.open(junk.data(), junk.size()));
}

// Edge files straight through the conversion: the refusals, and for each accepted file the count
// (the byte length over 2 x channels frames, resampled to floor(n x 16000 / rate)) and the first
// samples against the conversion's formula.
std::vector<uint8_t> with_samples(std::vector<uint8_t> b, const std::vector<int16_t> & s) {
    // Overwrites the sample data behind the 44 header bytes. The buffer does not grow, so the file
    // must have been made with at least as many samples (frames times channels) as `s` holds.
    memcpy(b.data() + 44, s.data(), 2 * s.size());
    return b;
}

// Four 32-bit float frames (format tag 3) carrying values that no output sample may have. The row
// using it expects a refusal for the sample size, so none of them gets as far as the output.
std::vector<uint8_t> float_extremes() {
    std::vector<uint8_t> b = tiny_wav(16000, 1, 32, 4, 3);
    const float v[4] = { NAN, INFINITY, -INFINITY, 2.5f };
    memcpy(b.data() + 44, v, sizeof(v));
    return b;
}

// One file and what the conversion must make of it. For an accepted file `count` must be at least
// the length of `head`, because the test indexes the samples by it. A refused row needs its own
// `message`: the default empty text is found in whatever was printed.
struct edge_wav {
    const char *         name;
    std::vector<uint8_t> bytes;
    bool                 ok;
    size_t               count; // samples at 16 kHz
    std::vector<float>   head;  // the first samples
    const char *         message = ""; // printed on refusal
};
TEST_ROW_NAME(edge_wav, name)

class SpeechEdgeWav : public ::testing::TestWithParam<edge_wav> {};

// The sizes are asserted before `head` is compared, so the indexing stays in range. The comparison
// is exact, without a tolerance, because the expected values are fractions over powers of two that
// a float holds exactly.
TEST_P(SpeechEdgeWav, RefusesOrConvertsByTheFormula) {
    const edge_wav & c = GetParam();
    std::vector<float> samples;
    testing::internal::CaptureStdout();
    const bool ok = speech_decode_wav(c.bytes, false, samples);
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_EQ(ok, c.ok) << printed;
    if (!ok) {
        EXPECT_NE(printed.find(c.message), std::string::npos) << printed;
        return;
    }
    ASSERT_EQ(samples.size(), c.count);
    for (size_t i = 0; i < c.head.size(); ++i) {
        EXPECT_EQ(samples[i], c.head[i]) << i;
    }
    // Range and finiteness are checked over the whole result, including the part that `head` does
    // not cover.
    for (float s : samples) {
        ASSERT_TRUE(std::isfinite(s) && std::fabs(s) <= 1.0f) << s;
    }
}

// The counts include the 44 header bytes, which appear as silence after the real samples: 22 extra
// frames in mono, 11 in stereo. One mono frame is 46 bytes, 23 frames, hence -1 followed by 0. Two
// stereo frames are 52 bytes over 4, so 13. At 384 kHz, 480 stereo frames are 1964 bytes, 491
// frames, and 491 / 24 rounds down to 20.
INSTANTIATE_TEST_SUITE_P(
    Edges, SpeechEdgeWav,
    ::testing::Values(
        // 44 header bytes: 22 frames of silence.
        edge_wav{ "header_only_mono_16k", tiny_wav(16000, 1, 16, 0), true, 22, { 0.0f, 0.0f } },
        edge_wav{ "one_frame_mono_16k", with_samples(tiny_wav(16000, 1, 16, 1), { -32768 }), true, 23, { -1.0f, 0.0f } },
        edge_wav{ "full_scale_mono", with_samples(tiny_wav(16000, 1, 16, 2), { 32767, -32768 }), true, 24,
                  { 32767.0f / 32768, -1.0f, 0.0f } },
        edge_wav{ "full_scale_stereo", with_samples(tiny_wav(16000, 2, 16, 2), { 32767, 32767, -32768, -32768 }), true,
                  13, { 65534.0f / 65536, -1.0f, 0.0f } },
        // One frame at the lowest rate: 23 frames become 368 samples, 16 copies of each.
        edge_wav{ "one_frame_at_1_khz", with_samples(tiny_wav(1000, 1, 16, 1), { 16384 }), true, 368,
                  { 0.5f, 0.5f - 0.5f / 16, 0.5f - 1.0f / 16 } },
        // 491 frames at the highest rate: floor(491 / 24) samples.
        edge_wav{ "stereo_at_384_khz", tiny_wav(384000, 2, 16, 480), true, 20, { 0.0f } },
        edge_wav{ "below_the_lowest_rate", tiny_wav(999, 1, 16, 100), false, 0, {},
                  "WAV sample rate 999 is outside 1000 to 384000" },
        edge_wav{ "above_the_highest_rate", tiny_wav(384001, 1, 16, 100), false, 0, {},
                  "WAV sample rate 384001 is outside 1000 to 384000" },
        edge_wav{ "eight_bit", tiny_wav(16000, 1, 8, 100), false, 0, {}, "WAV file must be 16-bit\n" },
        edge_wav{ "thirty_two_bit_pcm", tiny_wav(16000, 1, 32, 0), false, 0, {}, "WAV file must be 16-bit\n" },
        edge_wav{ "float_nan_inf_past_one", float_extremes(), false, 0, {}, "WAV file must be 16-bit\n" },
        edge_wav{ "eight_channels", tiny_wav(16000, 8, 16, 100), false, 0, {}, "WAV file must be mono or stereo\n" }),
    test_names::param_name);

// With debug on the conversion tells its resampling: the rate, the frame count taken from the byte
// length (44 header bytes included) and the count at 16 kHz; a 16 kHz file is not resampled and
// prints nothing.
TEST(SpeechWav, DebugPrintsTheResamplingOnlyWhenTheRateDiffers) {
    // The printed counts follow from the byte lengths: 800 mono frames plus 22 give 822, doubled
    // to 1644; 4410 stereo frames plus 11 give 4421, and 4421 x 16000 / 44100 is 1603.99, cut to
    // 1603. The output is compared whole, so one extra line would fail the row.
    const struct {
        const char * name;
        int          rate, channels, frames;
        const char * printed;
    } rows[] = {
        { "mono_16k", 16000, 1, 1600, "" },
        { "mono_8k", 8000, 1, 800, "\nResample wav from 8000 to 16000 (in size: 822, out size: 1644)" },
        { "stereo_44k", 44100, 2, 4410, "\nResample wav from 44100 to 16000 (in size: 4421, out size: 1603)" },
    };
    for (const auto & row : rows) {
        std::vector<float> samples;
        testing::internal::CaptureStdout();
        const bool ok = speech_decode_wav(tiny_wav(row.rate, row.channels, 16, row.frames), true, samples);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), row.printed) << row.name;
        EXPECT_TRUE(ok) << row.name;
    }
}

// Owns one model file on disk: writes it on construction and deletes it on destruction.
struct tiny_model_file {
    std::string path;
    // The process that wrote the file. A forked child inherits this value but gets another id from
    // getpid(), which is how the destructor tells the two apart.
    pid_t       writer = getpid();
    tiny_model_file() {
        tiny_whisper_config c;
        c.ftype = 1;
        path = tiny_whisper(c).write();
    }
    // A forked child that exits (a death test's) runs this too: only the writer removes the file.
    ~tiny_model_file() {
        if (getpid() == writer) {
            unlink(path.c_str());
        }
    }
};

// The file is written on the first call, shared by the tests that ask for it, and removed when the
// process ends. The returned reference stays valid until then, so its c_str() can be put into load
// inputs.
const std::string & model_path() {
    static tiny_model_file file;
    return file.path;
}

// Loads the shared model with debug off. Tests here call it first because the adapter's model is
// process-wide and an earlier test may have left none loaded.
bool load_tiny() {
    whisper_load_model_inputs in = {};
    static const std::string path = model_path();
    in.model_filename = path.c_str();
    in.reserved = "";
    in.vulkan_devices = "";
    in.debug_mode = 0;
    return whisper_load_model(in);
}

// A request and its expected outcome: status 1 for a transcription, 0 for a refusal. `message` is
// looked up only in rows with status 0.
struct wav_case {
    const char * name;
    std::string  audio; // base64
    int          status;
    const char *         message; // printed by the adapter (empty: none expected)
};
TEST_ROW_NAME(wav_case, name)

class SpeechGenerate : public ::testing::TestWithParam<wav_case> {};

// Sends the file through the exported entry with quiet off, so the messages are printed. Accepted
// rows check the status, the output line and a bound on the text's length, not the text itself.
TEST_P(SpeechGenerate, StatusAndMessages) {
    const wav_case & c = GetParam();
    ASSERT_TRUE(load_tiny());
    whisper_generation_inputs in = { "", c.audio.c_str(), false };
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const whisper_generation_outputs out = whisper_generate(in);
    const std::string printed = testing::internal::GetCapturedStdout();
    // Ends the capture and drops the engine's own log; a second capture cannot begin while one is
    // open.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.status, c.status) << printed;
    // A refusal also returns a readable string, so a caller may use the pointer without looking at
    // the status first.
    ASSERT_NE(out.transcript, nullptr);
    EXPECT_LT(strlen(out.transcript), 100000u);
    // A refused file prints its specific reason and then the general line; both are required.
    if (c.status == 0) {
        EXPECT_STREQ(out.transcript, "");
        EXPECT_NE(printed.find(c.message), std::string::npos) << printed;
        EXPECT_NE(printed.find("\nWhisper: Failed to read input wav data!\n"), std::string::npos) << printed;
    } else {
        EXPECT_NE(printed.find("\nWhisper Transcribe Output: "), std::string::npos) << printed;
    }
}

// The fixed seed gives the same 3000 bytes on each run, so the expected refusal does not depend on
// luck.
std::vector<uint8_t> random_bytes() {
    std::mt19937 rng(9);
    std::vector<uint8_t> b(3000);
    for (uint8_t & v : b) v = (uint8_t) rng();
    return b;
}

std::vector<uint8_t> truncated() {
    std::vector<uint8_t> b = tiny_wav(16000, 1, 16, 16000);
    // Only 30 of the 44 header bytes remain, so the cut falls inside the header and no sample data
    // is left.
    b.resize(30);
    return b;
}

std::vector<uint8_t> with_rate(uint32_t rate) {
    std::vector<uint8_t> b = tiny_wav(16000, 1, 16, 100);
    // Byte 24 of the header is where the sample rate is stored. Only that field changes; the
    // others keep what was written for 16000.
    memcpy(b.data() + 24, &rate, 4);
    return b;
}

// The two smallest stereo rows lie on either side of a limit. One frame at 1 kHz is 48 bytes, 12
// frames, and becomes 192 samples, enough to transcribe. A bare header at 384 kHz is 11 frames,
// and 11 / 24 rounds down to no samples at all, which has a message of its own.
INSTANTIATE_TEST_SUITE_P(
    Files, SpeechGenerate,
    ::testing::Values(wav_case{ "mono_16k", base64(tiny_wav(16000, 1, 16, 32000)), 1, "" },
                      wav_case{ "stereo_44k", base64(tiny_wav(44100, 2, 16, 88200)), 1, "" },
                      wav_case{ "mono_8k", base64(tiny_wav(8000, 1, 16, 16000)), 1, "" },
                      wav_case{ "short_0_1_s", base64(tiny_wav(16000, 1, 16, 1600)), 1, "" },
                      wav_case{ "eight_bit", base64(tiny_wav(16000, 1, 8, 1600)), 0, "WAV file must be 16-bit\n" },
                      wav_case{ "twenty_four_bit", base64(tiny_wav(16000, 1, 24, 1600)), 0, "WAV file must be 16-bit\n" },
                      wav_case{ "float", base64(tiny_wav(16000, 1, 32, 1600, 3)), 0, "WAV file must be 16-bit\n" },
                      wav_case{ "three_channels", base64(tiny_wav(16000, 3, 16, 1600)), 0,
                                "WAV file must be mono or stereo\n" },
                      wav_case{ "truncated", base64(truncated()), 0, "error: failed to open WAV file from stdin\n" },
                      wav_case{ "random_bytes", base64(random_bytes()), 0, "error: failed to open WAV file from stdin\n" },
                      wav_case{ "not_base64", "!!!", 0, "error: failed to open WAV file from stdin\n" },
                      wav_case{ "one_frame_1k_stereo", base64(tiny_wav(1000, 2, 16, 1)), 1, "" },
                      wav_case{ "absurd_rate", base64(with_rate(7)), 0, "WAV sample rate 7 is outside 1000 to 384000" },
                      wav_case{ "header_only_384k_stereo", base64(tiny_wav(384000, 2, 16, 0)), 0,
                                "WAV file holds no audio at 16 kHz\n" }),
    test_names::param_name);

// Less than one spectrogram frame (10 ms) at 16 kHz: the language detection that runs before the
// length check finds no frame at offset 0, so the transcription fails and the adapter says so.
TEST(SpeechAdapter, AudioShorterThanOneFrameFailsToProcess) {
    ASSERT_TRUE(load_tiny());
    // With the header counted these are 22 and 23 samples, where 10 ms is 160. Unlike a refused
    // file, the audio is read successfully, so the message is the one about processing.
    for (const int n_frames : { 0, 1 }) {
        const std::string audio = base64(tiny_wav(16000, 1, 16, n_frames));
        whisper_generation_inputs in = { "", audio.c_str(), false };
        testing::internal::CaptureStdout();
        const whisper_generation_outputs out = whisper_generate(in);
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.status, 0) << n_frames;
        EXPECT_STREQ(out.transcript, "") << n_frames;
        EXPECT_NE(printed.find("\nWhisper: Failed to process audio!\n"), std::string::npos) << printed;
    }
}

// A model whose text context no allocation holds (its logits rows need about 217 GB): the load
// fails with its message instead of throwing, and no context is left to transcribe with.
TEST(SpeechAdapter, TheSharedModelFileOutlivesAForkedChildThatExits) {
    // A death test's child, when forked rather than started afresh, exits normally and destroys
    // its copy of the file's owner.
    const std::string path = model_path();
    // Checked before the fork as well, so that a failure afterwards can only come from what the
    // child did.
    ASSERT_EQ(access(path.c_str(), F_OK), 0) << path;
    // A fatal failure inside a helper returns from the helper alone; this wrapper makes it end the
    // test too.
    ASSERT_NO_FATAL_FAILURE(text_api_test::fork_a_child_that_exits());
    EXPECT_EQ(access(path.c_str(), F_OK), 0) << path;
    EXPECT_TRUE(load_tiny());
}

// Loads a good model first, so the last check shows that the failed load also dropped that one.
// All dimensions but the text context are kept tiny, which leaves the context as the reason the
// allocation fails.
TEST(SpeechAdapter, ModelTooLargeToAllocateFailsToLoad) {
    SKIP_UNDER_ADDRESS_SANITIZER("a failed operator new to throw");
    ASSERT_TRUE(load_tiny());
    tiny_whisper_config c;
    c.n_text_ctx = 1 << 20;
    c.n_audio_ctx = 64;
    c.n_audio_state = c.n_text_state = 4;
    c.n_audio_head = c.n_text_head = 1;
    c.n_audio_layer = c.n_text_layer = 1;
    c.write_tensors = false;
    const std::string path = tiny_whisper(c).write();
    whisper_load_model_inputs in = {};
    in.model_filename = path.c_str();
    in.vulkan_devices = "";
    testing::internal::CaptureStdout();
    // Starts as true so that a throw, which would skip the assignment, also fails the check on the
    // result.
    bool loaded = true;
    EXPECT_NO_THROW(loaded = whisper_load_model(in));
    const std::string printed = testing::internal::GetCapturedStdout();
    unlink(path.c_str());
    EXPECT_FALSE(loaded);
    EXPECT_NE(printed.find("\nWhisper Load Error: Failed to initialize whisper context!\n"), std::string::npos)
        << printed;
    const std::string audio = base64(tiny_wav(16000, 1, 16, 32000));
    testing::internal::CaptureStdout();
    EXPECT_EQ(whisper_generate({ "", audio.c_str(), true }).status, 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("\nWarning: QLFN whisper not initialized!\n"),
              std::string::npos);
}

// A load that runs out of memory before it released the model loaded earlier (while publishing a
// long device list, the first request of the load) fails, and keeps no model all the same.
TEST(SpeechAdapter, ALoadThatThrowsBeforeReleasingTheOldModelKeepsNone) {
    if (!failing_requests::is_installed()) {
        GTEST_SKIP() << "allocations cannot be made to fail in this build";
    }
    const adapter_test::device_environment environment;
    ASSERT_TRUE(load_tiny());
    const std::string audio = base64(tiny_wav(16000, 1, 16, 32000));
    // Shows that the model answers before the failed load; otherwise the status 0 expected later
    // would prove nothing.
    ASSERT_EQ(whisper_generate({ "", audio.c_str(), true }).status, 1);

    whisper_load_model_inputs in = {};
    in.model_filename = model_path().c_str();
    in.reserved       = "";
    // Nine digits and eight commas make 17 characters, more than the 15 that libstdc++ keeps
    // inside the string object, so building the list must allocate. A shorter list would move the
    // first allocation to a later step of the load.
    in.vulkan_devices = "012345678"; // "0,1,...,8" outgrows the small-string room
    testing::internal::CaptureStdout();
    // Restricts the failure to this thread, so allocations elsewhere are left alone. The thread is
    // set before the count, which arms the failure, and the load follows at once so that its own
    // first allocation is the one refused.
    failing_requests::only_thread = std::this_thread::get_id();
    failing_requests::nth_request = 1;
    const bool loaded = whisper_load_model(in);
    // The count reaches 0 once the chosen request has been refused. It is read before the reset
    // below, which would otherwise hide whether that happened.
    const bool was_refused = failing_requests::nth_request == 0;
    failing_requests::nth_request = 0;
    // A default id belongs to no running thread. Both settings are cleared before the next
    // transcription, which has to allocate normally.
    failing_requests::only_thread = std::thread::id();
    const whisper_generation_outputs out = whisper_generate({ "", audio.c_str(), true });
    const std::string printed = testing::internal::GetCapturedStdout();
    // Asserted only after the capture has ended and the failure is disarmed, so an early return
    // leaves neither behind for later tests.
    ASSERT_TRUE(was_refused);
    EXPECT_FALSE(loaded);
    EXPECT_NE(printed.find("\nWhisper Load Error: std::bad_alloc\n"), std::string::npos) << printed;
    EXPECT_EQ(out.status, 0) << "the model before the failed load still answered";
    EXPECT_NE(printed.find("\nWarning: QLFN whisper not initialized!\n"), std::string::npos) << printed;
}

TEST(SpeechAdapter, QuietPrintsNothingAndNoModelWarns) {
    const adapter_test::device_environment environment;
    ASSERT_TRUE(load_tiny());
    const std::string audio = base64(tiny_wav(16000, 1, 16, 32000));
    whisper_generation_inputs in = { "hello", audio.c_str(), true };
    testing::internal::CaptureStdout();
    const whisper_generation_outputs out = whisper_generate(in);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(out.status, 1);

    whisper_load_model_inputs bad = {};
    bad.model_filename = "/nonexistent/model.bin";
    bad.vulkan_devices = "10";
    // The tens digit selects the platform and the units digit the device, so 345 gives 4 and 5
    // below. The device list "10" likewise becomes "1,0", in the order given.
    bad.opencl_selection = 345;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(whisper_load_model(bad));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("\nWhisper Load Error: Failed to initialize whisper context!\n"),
              std::string::npos);
    // The load failed, yet the device variables are set: they are published before the model is
    // opened.
    EXPECT_STREQ(getenv("GGML_OPENCL_CONFIGURED"), "1");
    EXPECT_STREQ(getenv("GGML_VK_VISIBLE_DEVICES"), "1,0");
    EXPECT_STREQ(getenv("GGML_OPENCL_PLATFORM"), "4");
    EXPECT_STREQ(getenv("GGML_OPENCL_DEVICE"), "5");
    testing::internal::CaptureStdout();
    // The same quiet request as above. Quiet silences a normal run but not the warning that no
    // model is loaded.
    const whisper_generation_outputs none = whisper_generate(in);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("\nWarning: QLFN whisper not initialized!\n"),
              std::string::npos);
    EXPECT_EQ(none.status, 0);
}

// Holds the engine's first warning once armed, until the test lets it go: a transcription of audio
// shorter than a second warns from inside its work and stays there, without any timing, while the
// test calls in from another thread.
struct warning_gate {
    // Set by the test once loading is done; warnings before that pass straight through. The flags
    // are atomic because the test and the transcribing thread both use them.
    std::atomic<bool> is_armed{ false };
    std::atomic<bool> is_entered{ false };
    std::atomic<bool> is_released{ false };

    // Receives the engine's log and prints nothing. The exchange stands last in the condition, so
    // information lines and warnings before arming do not use up the single hold. Later warnings
    // find the flag set and return at once. `data` must point to a living gate for as long as this
    // is installed.
    static void hold(enum ggml_log_level level, const char *, void * data) {
        auto * gate = static_cast<warning_gate *>(data);
        if (level == GGML_LOG_LEVEL_WARN && gate->is_armed.load() && !gate->is_entered.exchange(true)) {
            while (!gate->is_released.load()) {
                std::this_thread::yield();
            }
        }
    }
};

// Runs one transcription on a second thread, stops it at its first warning, and calls both entries
// from this thread meanwhile. Both must be refused at once, and the held transcription must end
// with the text it gives when run alone.
TEST(SpeechAdapter, ATranscriptionOrALoadWhileOneRunsIsRefusedAndLeavesItAlone) {
    const std::string audio = base64(tiny_wav(16000, 1, 16, 1600));
    ASSERT_TRUE(load_tiny());
    // Copied into a string at once, since the text belongs to the adapter and later calls may
    // replace it. The audio is 0.1 seconds long, which is what brings the warning about.
    const std::string alone = whisper_generate({ "", audio.c_str(), true }).transcript;

    // Debug mode keeps the log receiver installed here.
    warning_gate gate;
    whisper_log_set(warning_gate::hold, &gate);
    whisper_load_model_inputs in = {};
    in.model_filename = model_path().c_str();
    in.vulkan_devices = "";
    in.debug_mode = 1;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(whisper_load_model(in));
    testing::internal::GetCapturedStdout();
    // Armed only after the load: a warning from the load would be held on this thread, the one
    // that has to release it, and the test would hang.
    gate.is_armed = true;

    whisper_generation_outputs running = {};
    std::string running_text;
    std::thread request_thread([&] {
        running = whisper_generate({ "", audio.c_str(), true });
        // The text is copied on the same thread right after the call, before another request can
        // change it.
        running_text = running.transcript;
    });
    // Ends when the transcription is held inside its work. This relies on the warning, so the
    // audio must stay shorter than a second.
    while (!gate.is_entered.load()) {
        std::this_thread::yield();
    }

    testing::internal::CaptureStdout();
    const whisper_generation_outputs second = whisper_generate({ "", audio.c_str(), true });
    whisper_load_model_inputs missing = in;
    // A path that cannot be opened separates the two outcomes: a load that was let in would fail
    // with the initialization message and leave no model, while a refused one prints the refusal
    // and keeps it.
    missing.model_filename = "/nonexistent/model.bin";
    const bool loaded = whisper_load_model(missing);
    const std::string printed = testing::internal::GetCapturedStdout();
    // The order matters: release first, or the join never returns; join before removing the
    // receiver, because the thread may still log through the gate on this stack. No fatal
    // assertion stands between starting the thread and joining it, as returning with a joinable
    // thread would terminate the program.
    gate.is_released = true;
    request_thread.join();
    whisper_log_set(nullptr, nullptr);

    EXPECT_EQ(second.status, 0);
    EXPECT_STREQ(second.transcript, "");
    EXPECT_FALSE(loaded);
    EXPECT_NE(printed.find("\nWhisper: refused: another transcription or a model load is still running\n"),
              std::string::npos) << printed;
    EXPECT_NE(printed.find("\nWhisper Load Error: refused: a transcription or another load is still running; "
                           "the loaded model stays\n"),
              std::string::npos) << printed;
    EXPECT_EQ(running.status, 1);
    EXPECT_EQ(running_text, alone);
    EXPECT_STREQ(whisper_generate({ "", audio.c_str(), true }).transcript, alone.c_str())
        << "the loaded model stays and transcriptions run again";
}

} // namespace
