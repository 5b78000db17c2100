// The speech adapter: one whisper model for the process, loaded with the device-selection
// variables set, and transcriptions of base64 WAV audio (converted to 16 kHz mono) with a fixed
// set of parameters, returned as the joined segment texts.
#include "qlfn-speech.h"
#include "speech/wav-memory.h"
#include "util/base64.h"
#include "util/device-environment.h"
#include "util/exclusive-call.h"

#include "whisper.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

namespace {

whisper_context * speech_context = nullptr;
int               speech_debug_mode = 0;
std::string       speech_output;

const whisper_generation_outputs k_failed = { 0, "" };

// Held while a load or a transcription runs: a transcription uses the context's one default state.
std::atomic<bool> is_speech_busy{ false };

// A failed load keeps no model, wherever it failed: requests are then refused until a load succeeds.
void release_speech_model() {
    whisper_free(speech_context);
    speech_context = nullptr;
}

bool whispertype_load_model(const whisper_load_model_inputs inputs) {
    publish_device_environment(inputs.opencl_selection, inputs.vulkan_devices);
    printf("\nLoading Whisper Model: %s", inputs.model_filename != nullptr ? inputs.model_filename : "");
    speech_debug_mode = inputs.debug_mode;
    if (speech_debug_mode != 1) {
        whisper_log_set(cb_log_disable, nullptr);
    }
    whisper_context_params params = whisper_context_default_params();
    params.use_gpu = true;
    params.flash_attn = false;
    release_speech_model(); // one model at a time, and none left at the freed one should the load throw
    speech_context = whisper_init_from_file_with_params(inputs.model_filename, params);
    if (speech_context == nullptr) {
        printf("\nWhisper Load Error: Failed to initialize whisper context!\n");
        return false;
    }
    printf("\nWhisper Load Complete.\n");
    return true;
}

whisper_generation_outputs whispertype_generate(const whisper_generation_inputs inputs) {
    if (speech_context == nullptr) {
        printf("\nWarning: QLFN whisper not initialized!\n");
        return k_failed;
    }
    if (!inputs.quiet) {
        printf("\nWhisper Transcribe Generating...");
    }
    const std::string prompt = inputs.prompt != nullptr ? inputs.prompt : "";
    std::vector<float> samples;
    {
        const std::vector<uint8_t> bytes = qlfn_base64_decode(inputs.audio_data != nullptr ? inputs.audio_data : "");
        if (!speech_decode_wav(bytes, speech_debug_mode == 1, samples)) {
            printf("\nWhisper: Failed to read input wav data!\n");
            return k_failed;
        }
    }

    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.strategy = WHISPER_SAMPLING_GREEDY;
    params.n_threads = 4;
    params.translate = false;
    params.no_timestamps = true;
    params.print_special = false;
    params.print_progress = false;
    params.print_realtime = false;
    params.print_timestamps = false;
    params.offset_ms = 0;
    params.duration_ms = 0;
    params.token_timestamps = false;
    params.timestamp_threshold = 0.01f;
    params.max_len = 100;
    params.split_on_word = false;
    params.double_speed = false;
    params.debug_mode = false;
    params.audio_ctx = 0;
    params.speaker_turn_detection = false;
    params.suppress_regex = nullptr;
    params.initial_prompt = prompt.c_str();
    params.language = "auto";
    params.detect_language = false;
    params.temperature = 0.0f;
    params.temperature_increment = 0.2f;
    params.entropy_threshold = 2.4f;
    params.logprob_threshold = -1.0f;
    params.greedy.best_of = -1;
    params.beam_search.beam_size = -1;

    if (whisper_full_parallel(speech_context, params, samples.data(), (int) samples.size(), 1) != 0) {
        printf("\nWhisper: Failed to process audio!\n");
        return k_failed;
    }
    if (!inputs.quiet && speech_debug_mode == 1) {
        whisper_print_timings(speech_context);
    }
    std::string text;
    const int n_segments = whisper_full_n_segments(speech_context);
    for (int i = 0; i < n_segments; ++i) {
        text += whisper_full_get_segment_text(speech_context, i);
    }
    speech_output = std::move(text);
    if (!inputs.quiet) {
        printf("\nWhisper Transcribe Output: %s", speech_output.c_str());
    }
    return { 1, speech_output.c_str() };
}

} // namespace

// Nothing thrown inside (memory running out) leaves the C interface.
bool whisper_load_model(const whisper_load_model_inputs inputs) {
    const exclusive_call call(is_speech_busy);
    if (!call.is_held()) {
        printf("\nWhisper Load Error: refused: a transcription or another load is still running; the loaded model "
               "stays\n");
        return false;
    }
    try {
        return whispertype_load_model(inputs);
    } catch (const std::exception & e) {
        printf("\nWhisper Load Error: %s\n", e.what());
    } catch (...) {
        printf("\nWhisper Load Error: failed to load the model\n");
    }
    // The throw may come before the old model was released (publishing the device list).
    release_speech_model();
    return false;
}

whisper_generation_outputs whisper_generate(const whisper_generation_inputs inputs) {
    const exclusive_call call(is_speech_busy);
    if (!call.is_held()) {
        // The running call and its result text stay as they are.
        printf("\nWhisper: refused: another transcription or a model load is still running\n");
        return k_failed;
    }
    try {
        return whispertype_generate(inputs);
    } catch (const std::exception & e) {
        printf("\nWhisper: Failed to process audio! (%s)\n", e.what());
    } catch (...) {
        printf("\nWhisper: Failed to process audio!\n");
    }
    return k_failed;
}
