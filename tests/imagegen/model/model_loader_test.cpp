// The source dispatcher: paths that are not regular files, given as the model or as a part of a
// diffusers directory, are refused before any reader opens them.
#include "model/model-loader.h"
#include "model_file_helpers.h"
#include "util/log.h"

#include "context-slots.h"
#include "failing-requests.h"
#include "irregular-paths.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

// A pipe with no writer would keep the format probes waiting for ever.
TEST(ModelLoaderIrregular, ModelPathsThatAreNotFilesAreRefusedPromptly) {
    irregular_paths paths;
    const auto given = [&](const std::string & path) {
        ModelLoader loader;
        return loader.init_from_file(path) || !loader.storages().empty();
    };
    ASSERT_EQ(first_unrefused(paths, given), "");
    // Refused promptly above, so the pipe can be given here for the message.
    set_sd_log_level(1);
    testing::internal::CaptureStdout();
    ModelLoader loader;
    EXPECT_FALSE(loader.init_from_file(paths.pipe));
    const std::string out = testing::internal::GetCapturedStdout();
    set_sd_log_level(0);
    EXPECT_NE(out.find("'" + paths.pipe + "' is not a regular file"), std::string::npos) << out;
}

TEST(ModelLoaderIrregular, DiffusersPartThatIsAPipeIsRefusedPromptly) {
    scratch_dir dir;
    ASSERT_EQ(mkdir(dir.file("unet").c_str(), 0700), 0);
    const std::string part = dir.file("unet/diffusion_pytorch_model.safetensors");
    ASSERT_EQ(mkfifo(part.c_str(), 0600), 0);
    EXPECT_TRUE(refused_in_child([&] {
        ModelLoader loader;
        return loader.init_from_file(dir.path);
    }));
}

// The records of a GGUF file are kept after its tensor descriptions were read into a context of
// their own: each request of the read refused in turn frees that context (one of the process's
// slots) and the file's reader all the same.
TEST(ModelLoaderMemory, AGgufReadThatRunsOutOfMemoryKeepsNoContext) {
    if (!failing_requests::is_installed()) {
        GTEST_SKIP() << "needs an operator new of its own, which AddressSanitizer keeps";
    }
    scratch_dir       dir;
    const std::string path = dir.file("m.gguf");
    write_gguf_zeros(path, {{"first", {4, 2}}, {"second", {3}}, {"third", {2, 2, 2}}});
    const std::string prefix = "model.diffusion_model.long_enough_to_allocate.";
    const auto        read   = [&] {
        ModelLoader loader;
        return loader.init_from_file(path, prefix) && loader.storages().size() == 3;
    };
    const long unreachable = 1L << 40;
    failing_requests::nth_request = unreachable;
    ASSERT_TRUE(read());
    const long n_requests = unreachable - failing_requests::nth_request.exchange(0);
    ASSERT_GT(n_requests, 0);

    const int slots_before = context_slots::free_count();
    for (long k = 1; k <= n_requests; ++k) {
        failing_requests::nth_request = k;
        try {
            read();
        } catch (const std::bad_alloc &) {
        }
        failing_requests::nth_request = 0;
        ASSERT_EQ(context_slots::free_count(), slots_before) << "request " << k << " of " << n_requests << " refused";
    }
    EXPECT_TRUE(read());
}

} // namespace
