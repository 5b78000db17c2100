// The image adapter on a tiny 1.x model: the PNG it returns (chunks, CRCs, decodable pixels), the
// request count, sampler names, refusals that leave the last result, image-to-image sources, and
// calls refused while a request runs.
#include "image/image-adapter.h"
#include "image_request.h"
#include "adapter-state.h"
#include "device_environment.h"

#include "../../imagegen/model/model_file_helpers.h"
#include "../../imagegen/networks/network_helpers.h"
#include "../../imagegen/pipeline/pipeline_helpers.h"
#include "networks/tae.h"
#include "qlfn-text.h"
#include "util/base64.h"
#include "util/log.h"
#include "util/png-write.h"
#include "util/strings.h"
#include "failing-requests.h"
#include "heap-in-use.h"
#include "test-names.h"
#include "test-sanitizers.h"

#include <gtest/gtest.h>
#include <png.h>

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using pipeline_test::tiny_sd1;

sd_load_model_inputs load_inputs() {
    sd_load_model_inputs in{};
    in.model_path      = "";
    in.executable_path = "";
    in.vulkan_devices  = "";
    in.thread_count    = 2;
    in.vae_path        = "";
    in.lora_path       = "";
    in.debug_mode      = 0;
    return in;
}

sd_generation_inputs request(int width = 64, int height = 64) {
    return image_test::image_request(width, height, 7, "euler");
}

uint32_t be32(const uint8_t * p) {
    return (uint32_t) p[0] << 24 | (uint32_t) p[1] << 16 | (uint32_t) p[2] << 8 | p[3];
}

struct chunk {
    std::string type;
    size_t      length;
    bool        crc_ok;
};

std::vector<chunk> chunks_of(const std::vector<uint8_t> & png) {
    std::vector<chunk> list;
    for (size_t at = 8; at + 12 <= png.size();) {
        const uint32_t n = be32(&png[at]);
        if (at + 12 + n > png.size()) break;
        const uint32_t crc = png_crc32(&png[at + 4], 4 + n);
        list.push_back({std::string((const char *) &png[at + 4], 4), n, crc == be32(&png[at + 8 + n])});
        at += 12 + n;
    }
    return list;
}

// libpng's reading of the file as 8-bit RGB: empty when it refuses.
std::vector<uint8_t> decode_with_libpng(const std::vector<uint8_t> & png, uint32_t & w, uint32_t & h) {
    png_image image;
    memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return {};
    image.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return {};
    w = image.width;
    h = image.height;
    return pixels;
}

class ImageAdapter : public testing::Test {
protected:
    static void SetUpTestSuite() {
        sd_load_model_inputs in = load_inputs();
        in.model_path           = tiny_sd1().path.c_str();
        ASSERT_TRUE(sdtype_load_model_with(in, &tiny_sd1().layout));
    }
    static void TearDownTestSuite() { sdtype_unload(); }
};

TEST_F(ImageAdapter, ReturnsAPngWithTheParametersChunk) {
    const int32_t               before = get_total_img_gens();
    const sd_generation_outputs out    = sd_generate(request());
    ASSERT_EQ(out.status, 1);
    EXPECT_EQ(get_total_img_gens(), before + 1);
    const std::vector<uint8_t> png = qlfn_base64_decode(out.base64_png);
    ASSERT_GT(png.size(), 8u);
    EXPECT_EQ(memcmp(png.data(), "\x89PNG\r\n\x1a\n", 8), 0);
    const auto list = chunks_of(png);
    ASSERT_EQ(list.size(), 4u);
    const char * types[] = {"IHDR", "tEXt", "IDAT", "IEND"};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(list[i].type, types[i]);
        EXPECT_TRUE(list[i].crc_ok) << types[i];
    }
    EXPECT_EQ(list[1].length, 11u);
    EXPECT_EQ(memcmp(&png[8 + 25 + 8], "parameters\0", 11), 0);
    EXPECT_EQ(png.size(), list[2].length + 80);
    EXPECT_EQ(be32(&png[16]), 64u);
    EXPECT_EQ(png[8 + 8 + 9], 2); // colour type RGB
    uint32_t w = 0, h = 0;
    EXPECT_EQ(decode_with_libpng(png, w, h).size(), 64u * 64u * 3u);
    EXPECT_EQ(w, 64u);
    EXPECT_EQ(h, 64u);
}

TEST_F(ImageAdapter, RefusalsLeaveTheCountAndTheLastImage) {
    const sd_generation_outputs good = sd_generate(request());
    ASSERT_EQ(good.status, 1);
    const std::string last   = good.base64_png;
    const int32_t     before = get_total_img_gens();
    sd_generation_inputs bad_size = request(100, 64);
    sd_generation_inputs bad_steps = request();
    bad_steps.steps = 0;
    sd_generation_inputs bad_source = request();
    bad_source.init_image = "bm90IGFuIGltYWdl"; // "not an image"
    for (const sd_generation_inputs & in : {bad_size, bad_steps, bad_source}) {
        const sd_generation_outputs out = sd_generate(in);
        EXPECT_EQ(out.status, 0);
        EXPECT_STREQ(out.base64_png, "");
    }
    EXPECT_EQ(get_total_img_gens(), before);
    EXPECT_EQ(last, sd_generate(request()).base64_png); // same request, same image
}

// Text to image does not use the strength: whatever the front end leaves there, the image is
// the one of an in-range strength.
TEST_F(ImageAdapter, TextToImageIgnoresTheStrength) {
    const sd_generation_outputs reference = sd_generate(request());
    ASSERT_EQ(reference.status, 1);
    const std::string expected = reference.base64_png;
    const struct {
        const char * name;
        float        strength;
    } cases[] = {{"above one", 1.5f}, {"negative", -1.0f}, {"not a number", std::nanf("")}};
    for (const auto & c : cases) {
        sd_generation_inputs in = request();
        in.denoise_strength     = c.strength;
        const sd_generation_outputs out = sd_generate(in);
        EXPECT_EQ(out.status, 1) << c.name;
        EXPECT_EQ(std::string(out.base64_png), expected) << c.name;
    }
}

TEST_F(ImageAdapter, ImageToImageTakesRgbSourcesWithinItsBounds) {
    auto source = [](int w, int h, int channels) {
        std::vector<uint8_t> pixels((size_t) w * h * channels, 90);
        const std::vector<uint8_t> png = encode_png_with_parameters(pixels.data(), w, h, channels);
        return base64_encode(png.data(), (uint32_t) png.size());
    };
    struct row {
        int  w, h, channels;
        bool ok;
    } rows[] = {{96, 80, 3, true}, {1025, 64, 3, false}, {64, 63, 3, false}, {64, 64, 4, false}, {64, 64, 1, false}};
    for (const row & r : rows) {
        const std::string    text = source(r.w, r.h, r.channels);
        sd_generation_inputs in   = request();
        in.init_image             = text.c_str();
        EXPECT_EQ(sd_generate(in).status, r.ok ? 1 : 0) << r.w << "x" << r.h << "x" << r.channels;
    }
}

// A prompt on a page the request may not read yet: its first read of the prompt faults, and the
// fault handler holds the request there, inside its work and without any timing, until the test
// lets it go and opens the page.
struct prompt_gate {
    static inline std::atomic<bool> is_entered{ false };
    static inline std::atomic<bool> is_released{ false };
    static inline char *            page = nullptr;
    static inline size_t            size = 0;
    struct sigaction                previous {};

    explicit prompt_gate(const char * prompt) {
        // A gate of an earlier run of the test in this process left both set.
        is_entered  = false;
        is_released = false;
        size = (size_t) sysconf(_SC_PAGESIZE);
        page = static_cast<char *>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        strcpy(page, prompt);
        mprotect(page, size, PROT_NONE);
        struct sigaction action {};
        action.sa_sigaction = hold;
        action.sa_flags     = SA_SIGINFO;
        sigaction(SIGSEGV, &action, &previous);
    }
    ~prompt_gate() {
        sigaction(SIGSEGV, &previous, nullptr);
        munmap(page, size);
    }

    static void hold(int, siginfo_t * info, void *) {
        char * at = static_cast<char *>(info->si_addr);
        if (at < page || at >= page + size) {
            signal(SIGSEGV, SIG_DFL); // not ours: fault again, as without the gate
            return;
        }
        is_entered = true;
        while (!is_released.load()) {
        }
        mprotect(page, size, PROT_READ);
    }
};

TEST_F(ImageAdapter, ARequestOrALoadWhileARequestRunsIsRefusedAndLeavesItAlone) {
    SKIP_UNDER_ADDRESS_SANITIZER("its own handler of the request's first read");
    const sd_generation_outputs alone = sd_generate(request());
    ASSERT_EQ(alone.status, 1);
    const std::string expected = alone.base64_png;

    prompt_gate          gate("a small house");
    sd_generation_inputs held = request();
    held.prompt               = prompt_gate::page;
    sd_generation_outputs running = {};
    std::string           running_png;
    std::thread           request_thread([&] {
        running     = sd_generate(held);
        running_png = running.base64_png;
    });
    while (!prompt_gate::is_entered.load()) {
        std::this_thread::yield();
    }

    testing::internal::CaptureStdout();
    const sd_generation_outputs second = sd_generate(request());
    sd_load_model_inputs        reload = load_inputs();
    reload.model_path                  = "/nonexistent/model.gguf";
    const bool        loaded           = sd_load_model(reload);
    const std::string printed          = testing::internal::GetCapturedStdout();
    prompt_gate::is_released = true;
    request_thread.join();

    EXPECT_EQ(second.status, 0);
    EXPECT_STREQ(second.base64_png, "");
    EXPECT_FALSE(loaded);
    EXPECT_NE(printed.find("\nQLFN SD generate refused: another request or a model load is still running\n"),
              std::string::npos) << printed;
    EXPECT_NE(printed.find("\nQLFN SD load refused: a request or another load is still running; the loaded model stays\n"),
              std::string::npos) << printed;
    EXPECT_EQ(running.status, 1);
    EXPECT_EQ(running_png, expected);
    EXPECT_EQ(sd_generate(request()).base64_png, expected) << "the loaded model stays and requests run again";
}

TEST(ImageAdapterNames, MapToSamplers) {
    EXPECT_EQ(sample_method_of("k_dpmpp_2m"), DPMPP2M);
    EXPECT_EQ(sample_method_of("dpm++ 2m karras"), DPMPP2M);
    EXPECT_EQ(sample_method_of("Euler a"), EULER_A);
    EXPECT_EQ(sample_method_of("lcm"), LCM);
    EXPECT_EQ(sample_method_of("k_heun"), HEUN);
    EXPECT_EQ(sample_method_of("dpm2"), DPM2);
}

TEST(ImageAdapterState, RefusesBeforeALoadAndAfterAFailedOne) {
    const adapter_test::device_environment environment;
    sdtype_unload();
    EXPECT_EQ(sd_generate(request()).status, 0);
    sd_load_model_inputs in = load_inputs();
    in.model_path           = "/nonexistent/model.gguf";
    in.opencl_selection     = 123;
    in.vulkan_devices       = "012";
    EXPECT_FALSE(sd_load_model(in));
    EXPECT_STREQ(getenv("GGML_OPENCL_CONFIGURED"), "1");
    EXPECT_STREQ(getenv("GGML_OPENCL_PLATFORM"), "2");
    EXPECT_STREQ(getenv("GGML_OPENCL_DEVICE"), "3");
    EXPECT_STREQ(getenv("GGML_VK_VISIBLE_DEVICES"), "0,1,2");
    EXPECT_EQ(sd_generate(request()).status, 0);
}

// A front end reloads for hours: every load publishes the device variables, and the texts it
// hands the environment must not pile up with the count of loads.
TEST(ImageAdapterState, RepeatedLoadsKeepNoDeviceTextsPerLoad) {
    const adapter_test::device_environment environment;
    sd_load_model_inputs in = load_inputs();
    in.model_path           = "/nonexistent/model.gguf";
    in.opencl_selection     = 123;
    in.vulkan_devices       = "012";
    testing::internal::CaptureStdout();
    EXPECT_FALSE(sd_load_model(in)); // whatever a first load makes once
    const size_t before = heap_in_use_bytes();
    for (int i = 0; i < 2000; ++i) {
        sd_load_model(in);
    }
    const size_t after = heap_in_use_bytes();
    testing::internal::GetCapturedStdout();
    EXPECT_LT(after, before + 16 * 1024) << "2000 loads kept " << after - before << " bytes";
    EXPECT_STREQ(getenv("GGML_OPENCL_PLATFORM"), "2");
    EXPECT_STREQ(getenv("GGML_VK_VISIBLE_DEVICES"), "0,1,2");
}

// A load record without a Vulkan device list publishes no devices, as the text and speech loads do
// (the image load once read the null list).
TEST(ImageAdapterState, ANullDeviceListCountsAsEmpty) {
    const adapter_test::device_environment environment;
    sd_load_model_inputs in = load_inputs();
    in.model_path           = "/nonexistent/model.gguf";
    in.vulkan_devices       = nullptr;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(sd_load_model(in));
    testing::internal::GetCapturedStdout();
    EXPECT_STREQ(getenv("GGML_VK_VISIBLE_DEVICES"), "0");
}

// The load record's own options, each against the same request on the plain tiny model: a LoRA
// file named at load changes the weights only with a power above 0, and the tiny autoencoder is
// the file "taesd.embd" in the executable's folder (a load without that file fails).
TEST(ImageAdapterLoad, LoraAndTinyVaeOptionsReachTheModel) {
    scratch_dir       dir;
    const std::string folder = dir.path + "/";
    // A rank-2 update of the UNet's first query projection (32 -> 32).
    std::vector<float> up(64), down(64);
    for (size_t i = 0; i < 64; ++i) {
        up[i]   = 0.5f * (float) ((i * 7) % 13) - 2.5f;
        down[i] = 0.5f * (float) ((i * 5) % 11) - 2.5f;
    }
    const std::string key = "lora_unet_down_blocks_0_attentions_0_transformer_blocks_0_attn1_to_q";
    auto bytes_of = [](const std::vector<float> & v) { return std::string((const char *) v.data(), v.size() * 4); };
    const std::string lora = dir.file("style.safetensors");
    write_bytes(lora, safetensors_of({{key + ".lora_up.weight", "F32", {32, 2}, bytes_of(up)},
                                      {key + ".lora_down.weight", "F32", {2, 32}, bytes_of(down)}}));

    struct load_case {
        const char * name;
        const char * lora_path;
        float        lora_power;
        bool         use_tiny_vae;
        bool         has_taesd_file;
        bool         loads;
        bool         same_image; // as the plain model's
        const char * printed;
    } cases[] = {
        {"plain", "", 0.0f, false, false, true, true, ""},
        {"lora_power_zero", lora.c_str(), 0.0f, false, false, true, true, "With LoRA: "},
        {"lora_applied", lora.c_str(), 1.0f, false, false, true, false, "\nApply LoRA...\n"},
        // It would turn the weights it touches into NaN: refused, the model loads without it.
        {"lora_power_infinite", lora.c_str(), INFINITY, false, false, true, true, "\nApply LoRA...\n"},
        {"tiny_vae_missing", "", 0.0f, true, false, false, false, "\nError: QLFN SD Failed to create context!\n"},
        {"tiny_vae", "", 0.0f, true, true, true, false, "With TAE SD VAE: "},
    };
    std::string plain;
    for (const load_case & c : cases) {
        SCOPED_TRACE(c.name);
        if (c.has_taesd_file) {
            TinyAutoEncoder                      shapes(nullptr, GGML_TYPE_F32, false);
            std::map<std::string, ggml_tensor *> params;
            shapes.get_param_tensors(params);
            network_test::write_weights(params, folder + "taesd.embd");
        }
        sd_load_model_inputs in = load_inputs();
        in.model_path           = tiny_sd1().path.c_str();
        in.executable_path      = folder.c_str();
        in.lora_path            = c.lora_path;
        in.lora_power           = c.lora_power;
        in.use_tiny_vae         = c.use_tiny_vae;
        testing::internal::CaptureStdout();
        const bool        loaded  = sdtype_load_model_with(in, &tiny_sd1().layout);
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_NE(printed.find(c.printed), std::string::npos) << printed;
        EXPECT_EQ(printed.find("Apply LoRA") != std::string::npos, c.lora_power > 0.0f) << printed;
        ASSERT_EQ(loaded, c.loads);
        if (!loaded) {
            EXPECT_EQ(sd_generate(request()).status, 0);
            continue;
        }
        const sd_generation_outputs out = sd_generate(request());
        ASSERT_EQ(out.status, 1);
        if (plain.empty()) {
            plain = out.base64_png;
        }
        EXPECT_EQ(out.base64_png == plain, c.same_image);
    }
    sdtype_unload();
}

// A LoRA step that throws (memory running out) fails the load, and the load keeps no model: the
// weights may be half changed. The request that fails is the LoRA's own copy of its path, the
// second request of the path's length (the load copies the path first).
TEST(ImageAdapterLoad, ALoraStepThatThrowsLeavesNoModelLoaded) {
    if (!failing_requests::is_installed()) {
        GTEST_SKIP() << "allocations cannot be made to fail in this build";
    }
    const std::string & model = tiny_sd1().path;
    const size_t        slash = model.rfind('/');
    ASSERT_NE(slash, std::string::npos);
    // any file passes the LoRA's existence check; repeated slashes give the path a rare length
    const size_t target = 1237;
    ASSERT_LT(model.size(), target);
    const std::string lora = model.substr(0, slash) + std::string(target - model.size() + 1, '/') + model.substr(slash + 1);
    ASSERT_EQ(lora.size(), target);

    sd_load_model_inputs in = load_inputs();
    in.model_path           = model.c_str();
    in.lora_path            = lora.c_str();
    in.lora_power           = 0.5f;
    failing_requests::only_thread  = std::this_thread::get_id();
    failing_requests::after_size   = lora.size() + 1;
    failing_requests::next_of_size = lora.size() + 1;
    testing::internal::CaptureStdout();
    EXPECT_THROW(sdtype_load_model_with(in, &tiny_sd1().layout), std::bad_alloc);
    const std::string printed = testing::internal::GetCapturedStdout();
    failing_requests::after_size   = 0;
    failing_requests::next_of_size = 0;
    failing_requests::only_thread  = std::thread::id();
    EXPECT_NE(printed.find("\nApply LoRA...\n"), std::string::npos) << "the model loaded first: " << printed;

    testing::internal::CaptureStdout();
    const sd_generation_outputs out = sd_generate(request());
    const std::string refused = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.status, 0);
    EXPECT_NE(refused.find("\nWarning: QLFN image generation not initialized!\n"), std::string::npos) << refused;
    sdtype_unload();
}

// A reload that runs out of memory before it reached the old context fails all the same, and
// keeps no model: the old one no longer answers requests. Each row is the n-th request of the
// load, all made before the old context is freed.
struct early_failure {
    const char * name;
    long         nth_request;
};
TEST_ROW_NAME(early_failure, name)

const early_failure k_early_failures[] = {
    {"program_directory", 1},
    {"shared_directory_record", 2},
    {"model_path", 3},
};

class ImageReloadOutOfMemory : public testing::TestWithParam<early_failure> {};

TEST_P(ImageReloadOutOfMemory, LeavesNoModelLoaded) {
    if (!failing_requests::is_installed()) {
        GTEST_SKIP() << "allocations cannot be made to fail in this build";
    }
    sd_load_model_inputs in = load_inputs();
    in.model_path           = tiny_sd1().path.c_str();
    // long enough to be copied to the heap; the load reads no file from it
    in.executable_path = "/nonexistent/folder/of/the/front/end/program/";
    testing::internal::CaptureStdout();
    ASSERT_TRUE(sdtype_load_model_with(in, &tiny_sd1().layout));
    ASSERT_EQ(sd_generate(request()).status, 1);
    {
        const std::lock_guard<std::mutex> lock(executable_path_mutex);
        std::string().swap(executable_path); // so that its record of the folder asks for room too
    }
    failing_requests::only_thread = std::this_thread::get_id();
    failing_requests::nth_request = GetParam().nth_request;
    EXPECT_THROW(sdtype_load_model_with(in, &tiny_sd1().layout), std::bad_alloc);
    const bool was_refused        = failing_requests::nth_request == 0;
    failing_requests::nth_request = 0;
    failing_requests::only_thread = std::thread::id();
    const sd_generation_outputs out = sd_generate(request());
    const std::string printed       = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(was_refused);
    EXPECT_EQ(out.status, 0) << "the model before the failed load still answered";
    EXPECT_NE(printed.find("\nWarning: QLFN image generation not initialized!\n"), std::string::npos) << printed;
    sdtype_unload();
}

INSTANTIATE_TEST_SUITE_P(Points, ImageReloadOutOfMemory, testing::ValuesIn(k_early_failures), test_names::param_name);

// The adapter's own prints with a verbose load: the load dumps its context settings, a request
// prints its start line and, unless quiet, the dump of its call; quiet shortens the start line and
// drops the dump whatever the debug mode.
TEST(ImageAdapterMessages, QuietShortensTheStartAndDropsTheDumps) {
    const std::string    source_text = [] {
        std::vector<uint8_t>       pixels((size_t) 64 * 64 * 3, 90);
        const std::vector<uint8_t> png = encode_png_with_parameters(pixels.data(), 64, 64, 3);
        return base64_encode(png.data(), (uint32_t) png.size());
    }();
    sd_load_model_inputs in = load_inputs();
    in.model_path           = tiny_sd1().path.c_str();
    in.debug_mode           = 1;
    testing::internal::CaptureStdout();
    const bool        loaded = sdtype_load_model_with(in, &tiny_sd1().layout);
    const std::string load_printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(loaded);
    EXPECT_NE(load_printed.find("\nMODEL:" + tiny_sd1().path +
                                "\nVAE:\nTAESD:\nCNET:\nLORA:\nEMBD:\nVAE_DEC:0\nVAE_TILE:0\nFREE_PARAM:0\nTHREADS:2"
                                "\nWTYPE:1\nRNGTYPE:1\nSCHED:0\nCNETCPU:0\n\n"),
              std::string::npos)
        << load_printed;

    const char * const text_dump  = "\nTXT2IMG PROMPT:a small house\nNPROMPT:\nCLPSKP:-1\nCFGSCLE:2.000000\nW:64\nH:64"
                                    "\nSM:1\nSTEP:2\nSEED:7\nBATCH:1\nCIMG:";
    const char * const image_dump = "\nIMG2IMG PROMPT:a small house\nNPROMPT:\nCLPSKP:-1\nCFGSCLE:2.000000\nW:64\nH:64"
                                    "\nSM:1\nSTEP:2\nSEED:7\nBATCH:1\nCIMG:";
    const struct {
        const char * name;
        bool         quiet, image_to_image;
        const char * start;
        const char * dump;     // null: no dump of either kind
        const char * dump_end; // the strength the dump closes with
    } rows[] = {
        {"text, quiet", true, false, "\nGenerating (2 st.)\n", nullptr, nullptr},
        {"text, verbose", false, false, "\nGenerating Image (2 steps)\n", text_dump, "\nCSTR:0.900000\n\n"},
        {"image, quiet", true, true, "\nGenerating (2 st.)\n", nullptr, nullptr},
        {"image, verbose", false, true, "\nGenerating Image (2 steps)\n", image_dump, "\nSTR:0.500000\n\n"},
    };
    for (const auto & row : rows) {
        SCOPED_TRACE(row.name);
        sd_generation_inputs req = request();
        req.quiet                = row.quiet;
        req.init_image           = row.image_to_image ? source_text.c_str() : "";
        testing::internal::CaptureStdout();
        const sd_generation_outputs out     = sd_generate(req);
        const std::string           printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.status, 1);
        EXPECT_NE(printed.find(row.start), std::string::npos) << printed;
        if (row.dump != nullptr) {
            const size_t at = printed.find(row.dump);
            ASSERT_NE(at, std::string::npos) << printed;
            EXPECT_NE(printed.find(row.dump_end, at), std::string::npos) << printed;
        } else {
            EXPECT_EQ(printed.find("TXT2IMG"), std::string::npos) << printed;
            EXPECT_EQ(printed.find("IMG2IMG"), std::string::npos) << printed;
        }
    }
    sdtype_unload();
    set_sd_log_level(0);
}

} // namespace
