/* The speech entries the front end calls: load one whisper model, then transcribe base64-encoded
 * WAV audio into text. Records are passed by value; a result's text stays valid until the next
 * successful transcription. A call made while another load or transcription runs is refused (false,
 * or status 0) and leaves the running one alone. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#define QLFN_SPEECH_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

struct whisper_load_model_inputs {
    const char * model_filename;   /* path of the whisper model file */
    const char * reserved;         /* not read */
    int32_t      opencl_selection; /* above 0: platform (tens digit) and device (units digit) */
    const char * vulkan_devices;   /* one character per device index, may be empty */
    int32_t      debug_mode;       /* 1: keep the engine's log and print timings */
};

struct whisper_generation_inputs {
    const char * prompt;     /* initial prompt, may be empty */
    const char * audio_data; /* the whole WAV file, base64 */
    bool         quiet;      /* no progress or result prints */
};

struct whisper_generation_outputs {
    int32_t      status;     /* 1 success, 0 failure */
    const char * transcript; /* the joined segment texts; empty on failure */
};

QLFN_SPEECH_API bool whisper_load_model(const struct whisper_load_model_inputs inputs);
QLFN_SPEECH_API struct whisper_generation_outputs whisper_generate(const struct whisper_generation_inputs inputs);

#ifdef __cplusplus
}
#endif
