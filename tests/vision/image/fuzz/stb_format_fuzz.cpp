// Fuzz target: any byte string through the stb_image path of one format (the build picks it). Each
// input either fails or gives samples that match the size its header stated.
#include "decode/image-decoder.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    rgb_image   img;
    std::string why;
    // A few bytes can state tens of megapixels, which take seconds to decode under the sanitizers:
    // such inputs are only probed.
    if (!stb_read(data, size, false, &img, &why) || int64_t(img.width) * img.height > (1 << 20)) {
        return 0;
    }
    if (stb_read(data, size, true, &img, &why) &&
        img.samples.size() != size_t(img.width) * size_t(img.height) * 3) {
        abort();
    }
    return 0;
}
