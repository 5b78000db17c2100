// Memory running out inside the generation entries: allocations spread over a whole request are
// failed one at a time. Each failed request gives null instead of letting std::bad_alloc out,
// frees its work memory (a context left behind keeps its arena and one of the process's
// GGML_MAX_CONTEXTS slots for good, until no context can be made at all), and the model works
// afterwards.
#include "failing-requests.h"
#include "pipeline_helpers.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace pipeline_test;

void free_images(sd_image_t * images, int count) {
    if (images == nullptr) {
        return;
    }
    for (int i = 0; i < count; ++i) {
        free(images[i].data);
    }
    free(images);
}

struct entry_case {
    const char * name;
    std::function<sd_image_t *(sd_ctx_t * ctx, const std::vector<uint8_t> & source)> call; // one image
};
TEST_ROW_NAME(entry_case, name)

const entry_case k_entries[] = {
    { "txt2img",
      [](sd_ctx_t * ctx, const std::vector<uint8_t> &) {
          return txt2img(ctx, "a tiny cat", "blurry", -1, 7.0f, 64, 64, EULER, 2, 7, 1, nullptr, 0.0f);
      } },
    { "img2img",
      [](sd_ctx_t * ctx, const std::vector<uint8_t> & source) {
          const sd_image_t init{64, 64, 3, const_cast<uint8_t *>(source.data())};
          return img2img(ctx, init, "a tiny cat", "blurry", -1, 7.0f, 64, 64, EULER, 2, 0.5f, 7, 1);
      } },
};

class GenerateMemory : public ::testing::TestWithParam<entry_case> {};

TEST_P(GenerateMemory, FailedAllocationsGiveNullAndKeepNoWorkMemory) {
    if (!failing_requests::is_installed()) {
        GTEST_SKIP() << "needs an operator new of its own, which AddressSanitizer keeps";
    }
    const entry_case & entry = GetParam();
    ctx_ptr            ctx   = load_tiny_sd1(1);
    ASSERT_NE(ctx, nullptr);
    std::vector<uint8_t> source((size_t) 64 * 64 * 3);
    for (size_t i = 0; i < source.size(); ++i) {
        source[i] = (uint8_t) ((i * 37) % 256);
    }

    // The requests a whole call makes once the model's compute buffers exist, counted down from a
    // count it cannot reach.
    sd_image_t * first = entry.call(ctx.get(), source);
    ASSERT_NE(first, nullptr);
    const std::vector<uint8_t> first_bytes(first[0].data, first[0].data + 64 * 64 * 3);
    free_images(first, 1);
    const long unreachable = 1L << 40;
    failing_requests::nth_request = unreachable;
    sd_image_t * second = entry.call(ctx.get(), source);
    const long   n_requests = unreachable - failing_requests::nth_request.exchange(0);
    ASSERT_NE(second, nullptr);
    free_images(second, 1);
    ASSERT_GT(n_requests, 0);

    // A failed request can leave less to do for the next (a compute buffer to reserve again), so
    // the last points may lie past a call's end; most must be reached.
    const int slots_before = free_context_slots();
    const int n_points     = 24;
    int       n_reached    = 0;
    for (int i = 0; i < n_points; ++i) {
        const long k = 1 + (long) i * n_requests / n_points;
        sd_image_t * images = nullptr;
        failing_requests::nth_request = k;
        EXPECT_NO_THROW(images = entry.call(ctx.get(), source)) << "request " << k << " of " << n_requests;
        n_reached += failing_requests::nth_request.exchange(0) == 0 ? 1 : 0;
        free_images(images, 1);
    }
    EXPECT_GE(n_reached, n_points / 2);
    EXPECT_EQ(free_context_slots(), slots_before) << "failed requests kept work contexts";

    sd_image_t * after = entry.call(ctx.get(), source);
    ASSERT_NE(after, nullptr) << "works afterwards";
    EXPECT_EQ(std::vector<uint8_t>(after[0].data, after[0].data + 64 * 64 * 3), first_bytes);
    free_images(after, 1);
}

INSTANTIATE_TEST_SUITE_P(Entries, GenerateMemory, ::testing::ValuesIn(k_entries), test_names::param_name);

// A controlled request that runs out of memory halfway must not leave the guidance of its control
// image behind: the next request, with another control image, gives what a fresh model gives.
TEST(GenerateMemory, AFailedControlledRequestLeavesNoHintForTheNext) {
    if (!failing_requests::is_installed()) {
        GTEST_SKIP() << "needs an operator new of its own, which AddressSanitizer keeps";
    }
    ctx_ptr ctx = load_tiny_sd1_controlled(1), fresh = load_tiny_sd1_controlled(1);
    ASSERT_TRUE(ctx && fresh);
    std::vector<uint8_t> stripes((size_t) 64 * 64 * 3), noise(stripes.size());
    for (size_t i = 0; i < stripes.size(); ++i) {
        stripes[i] = (uint8_t) ((i / 3) % 64 < 32 ? 255 : 0);
        noise[i]   = (uint8_t) ((i * 13) % 256);
    }
    const sd_image_t failing_hint{64, 64, 3, stripes.data()}, next_hint{64, 64, 3, noise.data()};
    const auto run = [](sd_ctx_t * c, const sd_image_t & hint) {
        sd_image_t * images = txt2img(c, "a tiny cat", "blurry", -1, 5.0f, 64, 64, EULER, 2, 9, 1, &hint, 0.8f);
        std::vector<uint8_t> bytes;
        if (images != nullptr) {
            bytes.assign(images[0].data, images[0].data + 64 * 64 * 3);
        }
        free_images(images, 1);
        return bytes;
    };
    const std::vector<uint8_t> want = run(fresh.get(), next_hint);
    ASSERT_FALSE(want.empty());

    const long unreachable = 1L << 40;
    failing_requests::nth_request = unreachable;
    ASSERT_FALSE(run(ctx.get(), failing_hint).empty());
    const long n_requests = unreachable - failing_requests::nth_request.exchange(0);
    ASSERT_GT(n_requests, 0);
    // Points spread over the whole request, most of them inside the sampling.
    const int n_points = 12;
    for (int i = 0; i < n_points; ++i) {
        const long k = 1 + (long) i * n_requests / n_points;
        failing_requests::nth_request = k;
        const bool failed = run(ctx.get(), failing_hint).empty();
        failing_requests::nth_request = 0;
        EXPECT_EQ(run(ctx.get(), next_hint), want) << "after request " << k << " of " << n_requests << " failed"
                                                   << (failed ? "" : " (the call still succeeded)");
    }
}

// The model's paths are copied before the load: a copy that fails gives null.
TEST(SdContextMemory, APathCopyThatFailsGivesNull) {
    if (!failing_requests::is_installed()) {
        GTEST_SKIP() << "needs an operator new of its own, which AddressSanitizer keeps";
    }
    const std::string & path = tiny_sd1().path;
    ASSERT_GT(path.size(), 15u) << "a path this short is copied without a request";
    sd_ctx_t * ctx = nullptr;
    failing_requests::nth_request = 1;
    EXPECT_NO_THROW(ctx = new_sd_ctx(path.c_str(), "", "", "", "", "", false, false, false, 1, GGML_TYPE_COUNT, 0, 0,
                                     false));
    EXPECT_EQ(failing_requests::nth_request.exchange(0), 0);
    EXPECT_EQ(ctx, nullptr);
    free_sd_ctx(ctx);
}

} // namespace
