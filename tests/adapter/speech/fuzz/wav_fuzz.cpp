// libFuzzer target for WAV bytes: whatever the conversion accepts comes back as 16 kHz samples no
// more than 16 times the bytes' frame count, every one finite.
#include "speech/wav-memory.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    std::vector<float> samples;
    if (!speech_decode_wav(bytes, false, samples)) {
        return 0;
    }
    if (samples.size() > 16 * (size / 2) + 16) {
        abort();
    }
    for (float s : samples) {
        if (!std::isfinite(s) || std::fabs(s) > 1.0f) {
            abort();
        }
    }
    return 0;
}
