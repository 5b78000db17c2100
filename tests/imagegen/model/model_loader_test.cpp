// The source dispatcher: paths that are not regular files, given as the model or as a part of a
// diffusers directory, are refused before any reader opens them.
#include "model/model-loader.h"
#include "model_file_helpers.h"
#include "util/log.h"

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

} // namespace
