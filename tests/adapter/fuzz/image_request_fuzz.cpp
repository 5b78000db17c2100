// Fuzz target: one image request through the adapter's checks, prompt cleaning, LoRA tag
// extraction and source decoding, stopping before any network runs. The input is a header of
// request numbers, then zero-separated texts: prompt, negative prompt, sampler name; the rest is
// the source image's bytes (base64-encoded here, so the decoder sees what the fuzzer varies; an
// empty rest is a text-to-image request), or with a flag the base64 text itself, as a front end
// may send it malformed. A prepared request must hold a source of exactly
// width x height x 3 bytes and prompts of at most 800 bytes up to 0x7F; its LoRA tags must leave the
// text a rescan after every cut leaves, and name only tags the rescan finds.
#include "image/image-adapter.h"
#include "lora-rescan-reference.h"

#include "pipeline/lora-tags.h"
#include "util/strings.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct header {
    int16_t width;
    int16_t height;
    int16_t steps;
    uint8_t strength; // / 200
    uint8_t flags; // quiet, source sent as text
};

std::string next_text(const uint8_t *& data, size_t & size) {
    const void * end  = memchr(data, 0, size);
    const size_t n    = end ? (size_t) ((const uint8_t *) end - data) : size;
    std::string  text((const char *) data, n);
    const size_t used = end ? n + 1 : n;
    data += used;
    size -= used;
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    header h{};
    if (size < sizeof(h)) {
        return 0;
    }
    memcpy(&h, data, sizeof(h));
    data += sizeof(h);
    size -= sizeof(h);
    const std::string prompt = next_text(data, size), negative = next_text(data, size), sampler = next_text(data, size);
    const bool        as_text = (h.flags & 2) != 0;
    const std::string source  = size == 0 ? std::string()
                                : as_text ? std::string((const char *) data, size)
                                          : base64_encode(data, (uint32_t) size);

    sd_generation_inputs in{};
    in.prompt           = prompt.c_str();
    in.negative_prompt  = negative.c_str();
    in.init_image       = source.c_str();
    in.denoise_strength = h.strength / 200.0f;
    in.cfg_scale        = 7.0f;
    in.steps            = h.steps;
    in.width            = h.width;
    in.height           = h.height;
    in.seed             = 1;
    in.sampler_name     = sampler.c_str();
    in.clip_skip        = -1;
    in.quiet            = h.flags & 1;

    image_request request;
    if (!prepare_image_request(in, request)) {
        return 0;
    }
    if (request.prompt.size() > 800 || request.negative_prompt.size() > 800) abort();
    for (char c : request.prompt) {
        if ((unsigned char) c > 0x7F) abort();
    }
    if (request.sample_method < 0 || request.sample_method >= N_SAMPLE_METHODS) abort();
    if (request.mode == 1 && request.source.size() != (size_t) in.width * in.height * 3) abort();
    const auto tags = extract_and_remove_lora(request.prompt);
    const auto rescanned = lora_rescanning_reference(request.prompt);
    if (tags.second != rescanned.second) abort();
    for (const auto & tag : tags.first) {
        // Tags of one name are summed, so a total may be 0, but never infinite or NaN.
        if (!lora_name_is_safe(tag.first) || !std::isfinite(tag.second)) abort();
        if (rescanned.first.count(tag.first) == 0) abort();
    }
    return 0;
}
