// Decoding into image records: lossless formats round-trip exactly, every channel layout becomes
// RGB, and malformed, truncated or oversized inputs fail cleanly with the target left unchanged.
#include "decode/image-decoder.h"
#include "image/clip-image.h"
#include "image_fixture_helpers.h"
#include "irregular-paths.h"
#include "reference_decode_helpers.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <random>
#include <stdexcept>
#include <string>

#include <jpeglib.h>

namespace {

uint8_t gradient(int x, int y, int c) {
    return uint8_t(x * 7 + y * 13 + c * 50);
}

// A target that must survive a failed decode untouched.
clip_image_u8 sentinel_image() {
    return make_image(2, 1, [](int, int, int c) { return uint8_t(c + 1); });
}

bool same_image(const clip_image_u8 & a, const clip_image_u8 & b) {
    return a.width == b.width && a.height == b.height && a.pixels == b.pixels;
}

std::vector<uint8_t> read_bytes(const std::string & path) {
    std::FILE * f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        throw std::runtime_error("cannot open " + path);
    }
    std::vector<uint8_t> bytes(1 << 16);
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), f));
    std::fclose(f);
    return bytes;
}

// The seed images of the given extension (tools/images/make-image-seeds.py and older ones).
std::vector<std::string> seed_files(const std::string & extension) {
    std::vector<std::string> names;
    DIR * dir = opendir(QLFN_IMAGE_SEEDS);
    if (dir == nullptr) {
        throw std::runtime_error("no seed folder " QLFN_IMAGE_SEEDS);
    }
    while (const dirent * e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name.size() > extension.size() && name.compare(name.size() - extension.size(), extension.size(), extension) == 0) {
            names.push_back(name);
        }
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

int largest_difference(const clip_image_u8 & a, const clip_image_u8 & b) {
    int most = 0;
    for (size_t i = 0; i < a.pixels.size(); i++) {
        most = std::max(most, std::abs(int(a.pixels[i]) - int(b.pixels[i])));
    }
    return most;
}

struct LosslessCase {
    const char * name;
    const char * format;
    int          comp;
};

TEST_ROW_NAME(LosslessCase, name)

class LosslessDecode : public testing::TestWithParam<LosslessCase> {};

TEST_P(LosslessDecode, GivesTheRgbSamples) {
    const auto & p = GetParam();
    const int w = 13, h = 9;  // odd sizes: BMP rows carry padding, PNG filters see uneven rows
    const auto bytes = encode_image(p.format, w, h, p.comp, gradient);

    clip_image_u8 img;
    ASSERT_TRUE(clip_image_load_from_bytes(bytes.data(), bytes.size(), &img));
    // Grey inputs repeat the grey value in R, G and B; alpha is dropped.
    const bool is_grey = p.comp <= 2;
    const auto expected = make_image(w, h, [&](int x, int y, int c) { return gradient(x, y, is_grey ? 0 : c); });
    EXPECT_TRUE(same_image(img, expected));
}

INSTANTIATE_TEST_SUITE_P(Formats, LosslessDecode,
                         testing::Values(LosslessCase{"png_rgb", "png", 3}, LosslessCase{"png_grey", "png", 1},
                                         LosslessCase{"png_grey_alpha", "png", 2}, LosslessCase{"png_rgba", "png", 4},
                                         LosslessCase{"bmp_rgb", "bmp", 3}, LosslessCase{"tga_rgb", "tga", 3},
                                         LosslessCase{"tga_rgba", "tga", 4}, LosslessCase{"tga_raw_rgb", "tga_raw", 3}),
                         test_names::param_name);

TEST(ImageDecode, JpegGivesItsSizeAndNearbyColours) {
    const auto colour = [](int, int, int c) { return uint8_t(60 + 60 * c); };
    const auto bytes  = encode_image("jpg", 32, 16, 3, colour);
    clip_image_u8 img;
    ASSERT_TRUE(clip_image_load_from_bytes(bytes.data(), bytes.size(), &img));
    ASSERT_EQ(img.width, 32);
    ASSERT_EQ(img.height, 16);
    ASSERT_EQ(img.pixels.size(), size_t(32 * 16 * 3));
    for (size_t i = 0; i < img.pixels.size(); i++) {
        ASSERT_NEAR(img.pixels[i], colour(0, 0, int(i % 3)), 4) << "sample " << i;  // lossy at quality 100
    }
}

TEST(ImageDecode, ReplacesAnEarlierImage) {
    clip_image_u8 img = make_image(40, 40, gradient);
    const auto bytes  = encode_image("png", 3, 2, 3, gradient);
    ASSERT_TRUE(clip_image_load_from_bytes(bytes.data(), bytes.size(), &img));
    EXPECT_TRUE(same_image(img, make_image(3, 2, gradient)));
}

TEST(ImageDecode, FromFile) {
    const std::string path  = testing::TempDir() + "clip_image_decode_test.png";
    const auto        bytes = encode_image("png", 5, 4, 3, gradient);
    std::FILE * f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);

    clip_image_u8 img;
    ASSERT_TRUE(clip_image_load_from_file(path.c_str(), &img));
    EXPECT_TRUE(same_image(img, make_image(5, 4, gradient)));
    std::remove(path.c_str());
}

TEST(ImageDecode, MissingFileFailsWithItsName) {
    clip_image_u8 img = sentinel_image();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(clip_image_load_from_file("/nonexistent/dir/image.png", &img));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("clip_image_load_from_file: failed to load image '/nonexistent/dir/image.png'\n"),
              std::string::npos) << err;
    EXPECT_TRUE(same_image(img, sentinel_image()));
}

// Pipes, directories and devices are refused before opening: a pipe with no writer would wait.
TEST(ImageDecode, PathsThatAreNotFilesAreRefusedPromptly) {
    irregular_paths paths;
    const auto given = [&](const std::string & path) {
        clip_image_u8 img = sentinel_image();
        return clip_image_load_from_file(path.c_str(), &img) || !same_image(img, sentinel_image());
    };
    ASSERT_EQ(first_unrefused(paths, given), "");
    // Refused promptly above, so the pipe can be given here for the message.
    clip_image_u8 img = sentinel_image();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(clip_image_load_from_file(paths.pipe.c_str(), &img));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("clip_image_load_from_file: not a regular file\n"), std::string::npos) << err;
}

// ---- malformed input -------------------------------------------------------------------------

void put_be32(std::vector<uint8_t> & b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) {
        b[at + i] = uint8_t(v >> (24 - 8 * i));
    }
}

void put_le32(std::vector<uint8_t> & b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) {
        b[at + i] = uint8_t(v >> (8 * i));
    }
}

// The chunk checksum of PNG (CRC-32, reflected, polynomial 0xedb88320).
uint32_t png_crc(const uint8_t * p, size_t n) {
    uint32_t crc = 0xffffffffu;
    for (size_t i = 0; i < n; i++) {
        crc ^= p[i];
        for (int k = 0; k < 8; k++) {
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
        }
    }
    return ~crc;
}

// A valid 8 x 8 PNG whose header (width at byte 16, height at 20) then claims another size, with
// the header's checksum (bytes 29 to 32, over bytes 12 to 28) made to match.
std::vector<uint8_t> png_claiming(uint32_t w, uint32_t h) {
    auto b = encode_image("png", 8, 8, 3, gradient);
    put_be32(b, 16, w);
    put_be32(b, 20, h);
    put_be32(b, 29, png_crc(b.data() + 12, 17));
    return b;
}

// A valid 8 x 8 BMP whose info header (width at byte 18, height at 22) then claims another size.
std::vector<uint8_t> bmp_claiming(uint32_t w, uint32_t h) {
    auto b = encode_image("bmp", 8, 8, 3, gradient);
    put_le32(b, 18, w);
    put_le32(b, 22, h);
    return b;
}

std::vector<uint8_t> truncated(std::vector<uint8_t> b, size_t n) {
    b.resize(n);
    return b;
}

std::vector<uint8_t> text_bytes(const std::string & s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}

// A GIF header with a logical screen and one image descriptor of the given size, no pixel data.
std::vector<uint8_t> gif_claiming(uint16_t w, uint16_t h) {
    std::vector<uint8_t> b = text_bytes("GIF89a");
    const uint8_t screen[] = {uint8_t(w), uint8_t(w >> 8), uint8_t(h), uint8_t(h >> 8), 0, 0, 0};
    b.insert(b.end(), std::begin(screen), std::end(screen));
    const uint8_t desc[] = {0x2c, 0, 0, 0, 0, uint8_t(w), uint8_t(w >> 8), uint8_t(h), uint8_t(h >> 8), 0, 2};
    b.insert(b.end(), std::begin(desc), std::end(desc));
    return b;
}

// A 2 x 2 two-colour GIF: screen, palette, one image descriptor, its LZW data and the trailer.
const std::vector<uint8_t> kGif = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x02, 0x00, 0x02, 0x00, 0x80, 0x00,
                                   0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0x2c, 0x00, 0x00, 0x00, 0x00,
                                   0x02, 0x00, 0x02, 0x00, 0x00, 0x02, 0x02, 0x84, 0x51, 0x00, 0x3b};

// A 4 x 4 radiance picture with flat (not run-length coded) RGBE pixels, as rows narrower than 8
// are stored.
std::vector<uint8_t> hdr_flat() {
    std::vector<uint8_t> b = text_bytes("#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 4 +X 4\n");
    for (int i = 0; i < 16; i++) {
        b.insert(b.end(), {uint8_t(128 + i), 64, 32, 129});
    }
    return b;
}

size_t find_marker(const std::vector<uint8_t> & b, uint8_t marker) {
    for (size_t i = 0; i + 1 < b.size(); i++) {
        if (b[i] == 0xff && b[i + 1] == marker) {
            return i;
        }
    }
    throw std::runtime_error("marker not found");
}

// A Huffman table segment whose 16 code counts sum to 16 * 255: more codes than a table holds.
const std::vector<uint8_t> kOversizedDht = [] {
    std::vector<uint8_t> seg = {0xff, 0xc4, 0x00, 0x13, 0x00};
    seg.insert(seg.end(), 16, 0xff);
    return seg;
}();

// A valid JPEG whose first Huffman table claims too many codes.
std::vector<uint8_t> jpeg_with_oversized_table() {
    auto b = encode_image("jpg", 16, 16, 3, gradient);
    const size_t dht = find_marker(b, 0xc4);
    std::fill(b.begin() + dht + 5, b.begin() + dht + 21, 0xff);
    return b;
}

// A valid JPEG with an oversized table after its scan, where only a walk through the entropy-coded
// data finds it.
std::vector<uint8_t> jpeg_with_oversized_table_after_scan() {
    auto b = encode_image("jpg", 16, 16, 3, gradient);
    const size_t eoi = find_marker(b, 0xd9);
    b.insert(b.begin() + eoi, kOversizedDht.begin(), kOversizedDht.end());
    return b;
}

// A valid 16 x 16 JPEG whose frame header (height at 5 bytes past its marker, width at 7) then
// claims another size.
std::vector<uint8_t> jpeg_claiming(uint16_t w, uint16_t h) {
    auto         b   = encode_image("jpg", 16, 16, 3, gradient);
    const size_t sof = find_marker(b, 0xc0);
    b[sof + 5]       = uint8_t(h >> 8);
    b[sof + 6]       = uint8_t(h);
    b[sof + 7]       = uint8_t(w >> 8);
    b[sof + 8]       = uint8_t(w);
    return b;
}

struct MalformedCase {
    const char *         name;
    std::vector<uint8_t> bytes;
};

TEST_ROW_NAME(MalformedCase, name)

std::vector<MalformedCase> malformed_cases() {
    const auto png = encode_image("png", 8, 8, 3, gradient);
    const auto jpg = encode_image("jpg", 16, 16, 3, gradient);
    const auto bmp = encode_image("bmp", 8, 8, 3, gradient);
    const auto tga = encode_image("tga", 8, 8, 3, gradient);
    const auto tga_raw = encode_image("tga_raw", 8, 8, 3, gradient);
    return {
        {"not_an_image", text_bytes("this is plain text, not an image")},
        {"one_byte", {0x89}},
        {"png_signature_only", truncated(png, 8)},
        {"png_header_cut", truncated(png, 20)},
        {"png_data_cut", truncated(png, png.size() / 2)},
        {"png_zero_width", png_claiming(0, 8)},
        {"png_zero_height", png_claiming(8, 0)},
        {"png_more_pixels_than_data", png_claiming(64, 64)},
        {"png_side_over_limit", png_claiming(100000, 1)},
        {"png_pixels_over_limit", png_claiming(16384, 16384)},
        {"png_dimensions_overflow_32_bits", png_claiming(0x7fffffff, 0x7fffffff)},
        {"jpeg_cut", truncated(jpg, 100)},
        {"jpeg_markers_only", {0xff, 0xd8, 0xff, 0xd9}},
        {"jpeg_oversized_huffman_table", jpeg_with_oversized_table()},
        {"jpeg_oversized_huffman_table_after_scan", jpeg_with_oversized_table_after_scan()},
        {"bmp_cut", truncated(bmp, 40)},
        // Cut in the samples: stb_image reads missing bytes as 0, or leaves a raw TGA's rows as
        // uninitialised heap memory, and called the picture decoded.
        {"bmp_pixels_cut", truncated(bmp, bmp.size() - 30)},
        {"bmp_more_pixels_than_data", bmp_claiming(64, 64)},
        {"tga_rle_cut", truncated(tga, tga.size() - 3)},
        {"tga_raw_pixels_cut", truncated(tga_raw, tga_raw.size() - 30)},
        {"tga_raw_last_row_cut", truncated(tga_raw, tga_raw.size() - 1)},
        {"gif_descriptor_cut", truncated(kGif, 26)},
        {"hdr_flat_pixels_cut", truncated(hdr_flat(), hdr_flat().size() - 6)},
        {"bmp_negative_width", bmp_claiming(0x80000000u, 8)},
        {"bmp_most_negative_height", bmp_claiming(8, 0x80000000u)},
        {"bmp_huge", bmp_claiming(60000, 60000)},
        {"pnm_width_overflows_int", text_bytes("P6\n99999999999 2\n255\n")},
        {"pnm_pixels_missing", text_bytes("P6\n4 4\n255\n\x01\x02")},
        {"gif_zero_size", gif_claiming(0, 0)},
        {"gif_no_pixel_data", gif_claiming(8, 8)},
    };
}

class MalformedDecode : public testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedDecode, FailsAndLeavesTheTarget) {
    const auto & bytes = GetParam().bytes;
    clip_image_u8 img  = sentinel_image();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(clip_image_load_from_bytes(bytes.data(), bytes.size(), &img));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("clip_image_load_from_bytes: failed to decode image bytes\n"), std::string::npos) << err;
    EXPECT_TRUE(same_image(img, sentinel_image()));
}

INSTANTIATE_TEST_SUITE_P(Inputs, MalformedDecode, testing::ValuesIn(malformed_cases()), test_names::param_name);

// Sizes past the limit are refused from the header alone: the reason is the size check's, which
// runs before the decoders allocate pixel memory (a JPEG side has 16 bits, so 65000 stands in for
// 100000 there).
TEST(ImageDecode, OversizedHeadersAreRefusedBeforeDecoding) {
    const std::vector<std::pair<const char *, std::vector<uint8_t>>> cases = {
        {"png", png_claiming(100000, 100000)},
        {"png_wide", png_claiming(100000, 1)},
        {"jpeg", jpeg_claiming(65000, 65000)},
        {"bmp", bmp_claiming(60000, 60000)},
        {"gif", gif_claiming(16000, 16000)},
    };
    for (const auto & [name, bytes] : cases) {
        clip_image_u8 img = sentinel_image();
        testing::internal::CaptureStderr();
        EXPECT_FALSE(clip_image_load_from_bytes(bytes.data(), bytes.size(), &img)) << name;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("image dimensions exceed the decoding limit"), std::string::npos) << name << ": " << err;
        EXPECT_TRUE(same_image(img, sentinel_image())) << name;
    }
}

// One-pixel Radiance images at the ends of the shared-exponent range: the largest value a pixel can
// hold (255 x 2^119) saturates to 255, exponent 0 is black whatever the mantissas, and the smallest
// exponent leaves values far below one step. Each byte against round(v^(1 / 2.2) x 255), clamped.
struct HdrCase {
    const char * name;
    uint8_t      rgbe[4];
};

TEST_ROW_NAME(HdrCase, name)

class HdrExtremes : public testing::TestWithParam<HdrCase> {};

TEST_P(HdrExtremes, ToneMapsByTheFormulaAndSaturates) {
    const HdrCase &      c = GetParam();
    std::vector<uint8_t> b = text_bytes("#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 1 +X 1\n");
    b.insert(b.end(), c.rgbe, c.rgbe + 4);
    rgb_image   out;
    std::string why;
    ASSERT_TRUE(image_decode(b.data(), b.size(), &out, &why)) << why;
    ASSERT_EQ(out.width, 1);
    ASSERT_EQ(out.height, 1);
    ASSERT_EQ(out.samples.size(), 3u);
    for (int k = 0; k < 3; k++) {
        const double v    = c.rgbe[3] == 0 ? 0.0 : std::ldexp(double(c.rgbe[k]), c.rgbe[3] - 136);
        const double want = std::clamp(std::floor(std::pow(v, 1 / 2.2) * 255 + 0.5), 0.0, 255.0);
        EXPECT_NEAR(out.samples[k], want, 1.0) << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Pixels, HdrExtremes,
                         testing::Values(HdrCase{"largest_value", {255, 255, 255, 255}},
                                         HdrCase{"zero_exponent", {255, 128, 1, 0}},
                                         HdrCase{"smallest_exponent", {255, 128, 1, 1}},
                                         HdrCase{"one_and_past", {128, 255, 0, 129}},
                                         HdrCase{"zero_mantissas", {0, 0, 0, 200}}),
                         test_names::param_name);

// ---- files of other encoders -----------------------------------------------------------------

// How a seed image's samples relate to the gradient the seed generator drew.
enum class Drawn { exactly, lossy, lossy_grey, bilevel, tone_mapped };

struct SeedCase {
    const char * name;
    const char * file;
    Drawn        drawn;
};

TEST_ROW_NAME(SeedCase, name)

class SeedImage : public testing::TestWithParam<SeedCase> {};

TEST_P(SeedImage, DecodesToTheDrawnGradient) {
    const auto &  p     = GetParam();
    const auto    bytes = read_bytes(std::string(QLFN_IMAGE_SEEDS) + "/" + p.file);
    clip_image_u8 img;
    ASSERT_TRUE(clip_image_load_from_bytes(bytes.data(), bytes.size(), &img));
    ASSERT_EQ(img.width, 13);
    ASSERT_EQ(img.height, 9);
    ASSERT_EQ(img.pixels.size(), size_t(13 * 9 * 3));
    double error = 0;
    for (int y = 0; y < 9; y++) {
        for (int x = 0; x < 13; x++) {
            const uint8_t * px = &img.pixels[3 * (size_t(y) * 13 + x)];
            for (int c = 0; c < 3; c++) {
                const int drawn = gradient(x, y, c);
                const int got   = px[c];
                switch (p.drawn) {
                    case Drawn::exactly: ASSERT_EQ(got, drawn) << x << "," << y << "," << c; break;
                    case Drawn::lossy: error += std::abs(got - drawn); break;
                    case Drawn::lossy_grey: ASSERT_EQ(got, px[0]) << x << "," << y; break;
                    case Drawn::bilevel: ASSERT_TRUE(got == px[0] && (got == 0 || got == 255)) << x << "," << y; break;
                    case Drawn::tone_mapped: {
                        // Radiance mantissas of m / 256, brought to 8 bits with gamma 2.2.
                        const double expected = std::pow(drawn / 256.0, 1 / 2.2) * 255;
                        ASSERT_NEAR(got, expected, 1.0) << x << "," << y << "," << c;
                        break;
                    }
                }
            }
        }
    }
    // The gradient wraps at 256, so a few neighbours differ sharply and chroma subsampling smears
    // them; at quality 90 the samples stay close to the drawing on average.
    EXPECT_LE(error / (13 * 9 * 3), 4.0);
}

INSTANTIATE_TEST_SUITE_P(
    Files, SeedImage,
    testing::Values(SeedCase{"png_rgb", "netpbm-rgb.png", Drawn::exactly},
                    SeedCase{"png_16_bit", "netpbm-rgb16.png", Drawn::exactly},
                    SeedCase{"png_palette", "netpbm-palette.png", Drawn::exactly},
                    SeedCase{"png_interlaced", "netpbm-interlaced.png", Drawn::exactly},
                    SeedCase{"png_transparent_colour", "netpbm-transparent.png", Drawn::exactly},
                    SeedCase{"png_bilevel", "netpbm-bilevel.png", Drawn::bilevel},
                    SeedCase{"jpeg_baseline", "netpbm-baseline.jpg", Drawn::lossy},
                    SeedCase{"jpeg_progressive", "netpbm-progressive.jpg", Drawn::lossy},
                    SeedCase{"jpeg_arithmetic", "netpbm-arithmetic.jpg", Drawn::lossy},
                    SeedCase{"jpeg_grey", "netpbm-grey.jpg", Drawn::lossy_grey},
                    SeedCase{"hdr", "rgb.hdr", Drawn::tone_mapped}),
    test_names::param_name);

// PNG samples are those the earlier decoder gave, bit for bit, for every PNG seed and for the
// layouts the test encoder writes.
TEST(ImageDecode, PngMatchesTheEarlierDecoder) {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
    for (const auto & name : seed_files(".png")) {
        files.emplace_back(name, read_bytes(std::string(QLFN_IMAGE_SEEDS) + "/" + name));
    }
    for (int comp = 1; comp <= 4; comp++) {
        files.emplace_back("encoded with " + std::to_string(comp) + " channels", encode_image("png", 13, 9, comp, gradient));
    }
    ASSERT_GE(files.size(), size_t(10));
    for (const auto & [name, bytes] : files) {
        clip_image_u8 img, reference;
        ASSERT_TRUE(reference_decode(bytes, &reference)) << name;
        ASSERT_TRUE(clip_image_load_from_bytes(bytes.data(), bytes.size(), &img)) << name;
        EXPECT_TRUE(same_image(img, reference)) << name;
    }
}

// JPEG samples may differ from the earlier decoder's by the two decoders' rounding of the inverse
// transform, upsampling and colour conversion; the largest difference measured on these files is 2.
TEST(ImageDecode, JpegStaysNearTheEarlierDecoder) {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
    for (const auto & name : seed_files(".jpg")) {
        files.emplace_back(name, read_bytes(std::string(QLFN_IMAGE_SEEDS) + "/" + name));
    }
    files.emplace_back("encoded as RGB", encode_image("jpg", 32, 16, 3, gradient));
    files.emplace_back("encoded as grey", encode_image("jpg", 32, 16, 1, gradient));
    int most = 0, compared = 0;
    for (const auto & [name, bytes] : files) {
        clip_image_u8 img, reference;
        if (!reference_decode(bytes, &reference)) {
            continue;  // arithmetic coding, which the earlier decoder refused
        }
        ASSERT_TRUE(clip_image_load_from_bytes(bytes.data(), bytes.size(), &img)) << name;
        ASSERT_EQ(img.width, reference.width) << name;
        ASSERT_EQ(img.height, reference.height) << name;
        const int diff = largest_difference(img, reference);
        EXPECT_LE(diff, 3) << name;
        most = std::max(most, diff);
        compared++;
    }
    EXPECT_GE(compared, 5);
    RecordProperty("largest_difference", most);
}

// Four-channel ink as a JPEG of the given colour space (CMYK or YCCK), written by libjpeg with its
// Adobe marker; the samples hold inverted ink, as Adobe's writers store it.
std::vector<uint8_t> encode_ink_jpeg(int w, int h, J_COLOR_SPACE space) {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr       errors;
    cinfo.err = jpeg_std_error(&errors);
    jpeg_create_compress(&cinfo);
    unsigned char * out  = nullptr;
    unsigned long   size = 0;
    jpeg_mem_dest(&cinfo, &out, &size);
    cinfo.image_width      = JDIMENSION(w);
    cinfo.image_height     = JDIMENSION(h);
    cinfo.input_components = 4;
    cinfo.in_color_space   = JCS_CMYK;
    jpeg_set_defaults(&cinfo);
    jpeg_set_colorspace(&cinfo, space);
    jpeg_set_quality(&cinfo, 95, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<uint8_t> row(size_t(w) * 4);
    while (cinfo.next_scanline < cinfo.image_height) {
        const int y = int(cinfo.next_scanline);
        for (int x = 0; x < w; x++) {
            for (int c = 0; c < 4; c++) {
                row[size_t(x) * 4 + c] = uint8_t(255 - (c == 3 ? x * 5 : gradient(x, y, c) / 2));
            }
        }
        JSAMPROW p = row.data();
        jpeg_write_scanlines(&cinfo, &p, 1);
    }
    jpeg_finish_compress(&cinfo);
    std::vector<uint8_t> bytes(out, out + size);
    jpeg_destroy_compress(&cinfo);
    free(out);
    return bytes;
}

struct InkCase {
    const char *  name;
    J_COLOR_SPACE space;
};

TEST_ROW_NAME(InkCase, name)

class InkJpeg : public testing::TestWithParam<InkCase> {};

// Ink has no alpha: the file counts as colour, three channels, as the earlier decoder reported it
// (the image adapter takes only three-channel sources), and each channel times the key gives
// the colour the earlier decoder gave, within the two decoders' rounding.
TEST_P(InkJpeg, DecodesAsColourWithoutAlpha) {
    const std::vector<uint8_t> bytes = encode_ink_jpeg(24, 16, GetParam().space);
    clip_image_u8              reference;
    int                        reference_channels = 0;
    ASSERT_TRUE(reference_decode(bytes, &reference, &reference_channels));
    rgb_image   decoded;
    std::string why;
    ASSERT_TRUE(image_decode(bytes.data(), bytes.size(), &decoded, &why)) << why;
    EXPECT_EQ(decoded.channels, 3);
    EXPECT_EQ(decoded.channels, reference_channels);
    rgb_image probed;
    ASSERT_TRUE(image_probe(bytes.data(), bytes.size(), &probed, &why)) << why;
    EXPECT_EQ(probed.channels, 3);
    ASSERT_EQ(decoded.width, 24);
    ASSERT_EQ(decoded.height, 16);
    clip_image_u8 img;
    ASSERT_TRUE(clip_image_load_from_bytes(bytes.data(), bytes.size(), &img));
    EXPECT_EQ(img.pixels, decoded.samples);
    EXPECT_LE(largest_difference(img, reference), 3);
}

INSTANTIATE_TEST_SUITE_P(Spaces, InkJpeg,
                         testing::Values(InkCase{"cmyk", JCS_CMYK}, InkCase{"ycck", JCS_YCCK}),
                         test_names::param_name);

// Stray bytes in front of the end marker, which editors leave, do not touch the picture data.
TEST(ImageDecode, JpegWithStrayBytesBeforeAMarkerDecodes) {
    const auto clean = encode_image("jpg", 16, 16, 3, gradient);
    auto       b     = clean;
    b.insert(b.begin() + find_marker(b, 0xd9), {0x12, 0x34, 0x56});
    clip_image_u8 img, expected;
    testing::internal::CaptureStderr();
    const bool ok = clip_image_load_from_bytes(b.data(), b.size(), &img);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ok) << err;
    ASSERT_TRUE(clip_image_load_from_bytes(clean.data(), clean.size(), &expected));
    EXPECT_TRUE(same_image(img, expected));
}

TEST(ImageDecode, JpegSkipsApplicationData) {
    // Metadata may hold any bytes, a table marker among them: it is skipped by its length.
    auto b = encode_image("jpg", 16, 16, 3, gradient);
    std::vector<uint8_t> app = {0xff, 0xe1, 0x00, uint8_t(2 + kOversizedDht.size())};
    app.insert(app.end(), kOversizedDht.begin(), kOversizedDht.end());
    b.insert(b.begin() + 2, app.begin(), app.end());
    clip_image_u8 img;
    ASSERT_TRUE(clip_image_load_from_bytes(b.data(), b.size(), &img));
    EXPECT_EQ(img.width, 16);
}

// The decoders' own faults once found by fuzzing (the fuzz targets' regression inputs), and valid
// files of the formats whose decoder fuzzing found unsafe (seeds): refused with the failure value.
struct RefusedFileCase {
    const char * name;
    const char * folder;
    const char * file;
    const char * reason;
};

TEST_ROW_NAME(RefusedFileCase, name)

class RefusedFile : public testing::TestWithParam<RefusedFileCase> {};

constexpr const char * kUnsupported = "unsupported image format";

TEST_P(RefusedFile, FailsWithItsReason) {
    const auto & p     = GetParam();
    const auto   bytes = read_bytes(std::string(p.folder) + "/" + p.file);

    clip_image_u8 img = sentinel_image();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(clip_image_load_from_bytes(bytes.data(), bytes.size(), &img));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(p.reason), std::string::npos) << err;
    EXPECT_TRUE(same_image(img, sentinel_image()));
}

INSTANTIATE_TEST_SUITE_P(Findings, RefusedFile,
                         testing::Values(
                             // 16-bit samples overflowed the 8-bit conversion's buffer.
                             RefusedFileCase{"pgm_16bit", QLFN_IMAGE_REGRESSIONS, "pgm-16bit-overflow.pgm", kUnsupported},
                             RefusedFileCase{"pgm_16bit_short", QLFN_IMAGE_REGRESSIONS, "pgm-16bit-short.pgm", kUnsupported},
                             // Entropy data that drove the old JPEG decoder's bit count negative.
                             RefusedFileCase{"jpeg_negative_bit_count", QLFN_IMAGE_REGRESSIONS,
                                             "jpeg-negative-bit-count.jpg", "corrupt JPEG"},
                             // A PNG with damaged chunks that crashed the decoding fuzz target.
                             RefusedFileCase{"png_damaged_chunks", QLFN_IMAGE_REGRESSIONS, "png-crash-7a3a8f7e.png",
                                             "corrupt PNG"},
                             // A nearly transparent pixel made un-premultiplying convert a float out of
                             // the byte range.
                             RefusedFileCase{"psd_unpremultiply", QLFN_IMAGE_REGRESSIONS,
                                             "psd-unpremultiply-range.psd", kUnsupported},
                             // A short packet left a null buffer that was then read.
                             RefusedFileCase{"pic_short_packet", QLFN_IMAGE_REGRESSIONS, "pic-short-packet.pic",
                                             kUnsupported},
                             RefusedFileCase{"valid_psd", QLFN_IMAGE_SEEDS, "rgb.psd", kUnsupported},
                             RefusedFileCase{"valid_pic", QLFN_IMAGE_SEEDS, "rgb.pic", kUnsupported}),
                         test_names::param_name);

// The counterparts of the cut rows above: with every sample present, bytes a writer may leave off
// after them (a BMP's last row padding, the GIF trailer) are not missed.
TEST(ImageDecode, StbFormatsNeedOnlyTheirSamples) {
    const auto bmp = encode_image("bmp", 13, 9, 3, gradient);  // rows of 39 bytes, padded to 40
    const std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> pairs = {
        {bmp, truncated(bmp, bmp.size() - 1)},
        {kGif, truncated(kGif, kGif.size() - 1)},
        {hdr_flat(), hdr_flat()},
    };
    for (const auto & [whole, shortened] : pairs) {
        clip_image_u8 a, b;
        ASSERT_TRUE(clip_image_load_from_bytes(whole.data(), whole.size(), &a));
        ASSERT_TRUE(clip_image_load_from_bytes(shortened.data(), shortened.size(), &b));
        EXPECT_TRUE(same_image(a, b));
    }
}

TEST(ImageDecode, ValidPnmIsUnsupported) {
    const auto b = text_bytes("P6 # a comment\n3 1\n255\n\x01\x02\x03\x04\x05\x06\x07\x08\x09");
    clip_image_u8 img = sentinel_image();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(clip_image_load_from_bytes(b.data(), b.size(), &img));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("unsupported image format"), std::string::npos) << err;
    EXPECT_TRUE(same_image(img, sentinel_image()));
}

TEST(ImageDecode, RefusesMissingOrOversizedBuffers) {
    clip_image_u8 img = sentinel_image();
    const uint8_t one = 0;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(clip_image_load_from_bytes(nullptr, 16, &img));
    EXPECT_FALSE(clip_image_load_from_bytes(&one, 0, &img));
    // Refused on the length alone: the decoder's length is a signed 32-bit count.
    EXPECT_FALSE(clip_image_load_from_bytes(&one, size_t(INT_MAX) + 1, &img));
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(same_image(img, sentinel_image()));
}

// Byte flips in valid files of every format: each decode either fails or gives a consistent record.
TEST(ImageDecode, CorruptedBytesNeverGiveAnInconsistentImage) {
    std::mt19937 rng(1234);
    testing::internal::CaptureStderr();
    for (const char * format : {"png", "bmp", "tga", "jpg"}) {
        const auto valid = encode_image(format, 12, 10, 3, gradient);
        for (int trial = 0; trial < 300; trial++) {
            auto bytes = valid;
            const int n_flips = 1 + int(rng() % 4);
            for (int f = 0; f < n_flips; f++) {
                bytes[rng() % bytes.size()] = uint8_t(rng());
            }
            bytes.resize(1 + rng() % bytes.size());
            clip_image_u8 img;
            if (clip_image_load_from_bytes(bytes.data(), bytes.size(), &img)) {
                ASSERT_GT(img.width, 0);
                ASSERT_GT(img.height, 0);
                ASSERT_EQ(img.pixels.size(), size_t(img.width) * img.height * 3);
            }
        }
    }
    testing::internal::GetCapturedStderr();
}

}  // namespace
