// Creation and release of the image records and their batches.
#include "image/clip-image.h"

#include <new>

// Null when the record cannot be allocated, as every caller checks.
clip_image_u8 * clip_image_u8_init(void) {
    return new (std::nothrow) clip_image_u8();
}

clip_image_f32 * clip_image_f32_init(void) {
    return new (std::nothrow) clip_image_f32();
}

void clip_image_u8_free(clip_image_u8 * img) {
    delete img;
}

void clip_image_f32_free(clip_image_f32 * img) {
    delete img;
}

namespace {

// A batch owns its array only while it counts records: callers may hand in an empty batch whose
// pointer was never set (or points at their own records), which is not ours to release.
template <typename Batch>
void release_batch(Batch * batch) {
    if (batch->count > 0) {
        delete[] batch->images;
    }
    batch->images = nullptr;
    batch->count  = 0;
}

}  // namespace

void clip_image_u8_batch_free(clip_image_u8_batch * batch) {
    release_batch(batch);
}

void clip_image_f32_batch_free(clip_image_f32_batch * batch) {
    release_batch(batch);
}
