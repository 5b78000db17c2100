// The model-file readers: what safetensors, GGUF and diffusers sources record, the file-kind tests
// and the dispatcher, and safetensors headers that must be refused with a message.
#include "model/model-loader.h"
#include "model_file_helpers.h"
#include "util/log.h"

#include "gguf.h"

#include "failing-requests.h"
#include "irregular-paths.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace {

// What the reader should have recorded for one fixture tensor. The extents are in ggml's order,
// innermost first, and padded with ones to five. The offset counts from the data area and not from
// the start of the file, so the expectations hold whatever the length of the JSON header; the test
// adds the start of the area itself.
struct expected_record {
    const char *           name;
    ggml_type              type;
    bool                   is_bf16;
    int                    n_dims;
    std::array<int64_t, 5> ne;
    uint64_t               data_offset; // from the start of the data area
};

TEST(SafetensorsReader, RecordsTheFixtureInKeyOrder) {
    const std::string path = fixture_path("tiny.safetensors");
    ModelLoader       loader;
    ASSERT_TRUE(loader.init_from_file(path, "p."));
    // The fixture's data area is 384 bytes and ends the file, so its start follows from the file
    // size without parsing the header. The last tensor in the area, p.flat5, confirms it: it
    // starts at 288 and takes 24 values of 4 bytes, which ends at 384.
    const uint64_t data_start = std::filesystem::file_size(path) - 384;
    // Keys in byte order (upper case first); "betas" is a training tensor and is skipped.
    const expected_record expected[] = {
        {"p.Upper.bias", GGML_TYPE_F32, false, 1, {3, 1, 1, 1, 1}, 64},
        {"p.conv.weight", GGML_TYPE_F32, true, 4, {3, 3, 2, 4, 1}, 80},
        {"p.flat5", GGML_TYPE_F32, false, 4, {1, 4, 3, 2, 1}, 288},
        {"p.model.diffusion_model.time_embed.0.weight", GGML_TYPE_F16, false, 2, {4, 8, 1, 1, 1}, 0},
        {"p.scalar", GGML_TYPE_F32, false, 1, {1, 1, 1, 1, 1}, 76},
        {"p.vol", GGML_TYPE_F16, false, 3, {4, 3, 2, 1, 1}, 240},
    };
    // An assertion and not an expectation, because the loop below indexes the records by the
    // expected count.
    ASSERT_EQ(loader.storages().size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        const TensorStorage & ts = loader.storages()[i];
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(ts.name, expected[i].name);
        EXPECT_EQ(ts.type, expected[i].type);
        EXPECT_EQ(ts.is_bf16, expected[i].is_bf16);
        EXPECT_EQ(ts.n_dims, expected[i].n_dims);
        // All five extents are compared, so the ones past n_dims must have been set to 1 and not
        // left over from the reading.
        EXPECT_EQ(std::vector<int64_t>(ts.ne, ts.ne + 5), std::vector<int64_t>(expected[i].ne.begin(), expected[i].ne.end()));
        EXPECT_EQ(ts.offset, data_start + expected[i].data_offset);
        // A record of a plain file has -1 here, as its offset is already a position in the file
        // and not in an archive member.
        EXPECT_EQ(ts.zip_entry, -1);
        EXPECT_EQ(ts.file_index, 0u);
    }
    // Index 1 is p.conv.weight, recorded as F32 with the BF16 flag. Its 3 * 3 * 2 * 4 = 72 values
    // take 144 bytes in the file at 2 bytes each, but 288 once widened to F32. Reads have to use
    // the first size, destinations the second.
    const TensorStorage & bf16 = loader.storages()[1];
    EXPECT_EQ(bf16.stored_nbytes(), 144u);
    EXPECT_EQ(bf16.nbytes(), 288u);
    EXPECT_EQ(loader.files(), std::vector<std::string>{path});
}

TEST(SafetensorsReader, DiffusersDirectoryGivesEachPartItsPrefix) {
    ModelLoader loader;
    // The prefix passed in must not show up in the names: each part of the directory has its own
    // (unet, vae, te).
    ASSERT_TRUE(loader.init_from_file(fixture_path("diffusers"), "ignored."));
    std::vector<std::string> names;
    for (const TensorStorage & ts : loader.storages()) {
        // The name and the file index are joined so that one comparison checks names, order and
        // the file each tensor will be read from. The indices also fix the order of the parts:
        // unet, then vae, then text encoder.
        names.push_back(ts.name + "@" + std::to_string(ts.file_index));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"unet.down_blocks.1.resnets.1.conv1.bias@0",
                                               "unet.time_embedding.linear_1.weight@0",
                                               "vae.decoder.mid_block.attentions.0.to_q.weight@1",
                                               "te.text_model.embeddings.token_embedding.weight@2"}));
}

TEST(SafetensorsReader, DiffusersTextEncoderPositionIdsArePassedOver) {
    scratch_dir dir;
    // The unet and vae parts come from the fixture unchanged, so that the text encoder written
    // below is the one part that differs.
    for (const char * part : {"unet", "vae"}) {
        std::filesystem::create_directories(dir.file(part));
        const std::string file = std::string(part) + "/diffusion_pytorch_model.safetensors";
        std::filesystem::copy_file(fixture_path("diffusers/" + file), dir.file(file));
    }
    std::filesystem::create_directories(dir.file("text_encoder"));
    // Text encoders saved with their position buffer hold it as 64-bit integers.
    write_bytes(dir.file("text_encoder/model.safetensors"),
                safetensors_of({{"text_model.embeddings.position_ids", "I64", {1, 77}, std::string(8 * 77, '\0')},
                                {"text_model.embeddings.token_embedding.weight", "F16", {3, 1024}, ""}}));
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(dir.path));
    // Two records of the unet, one of the vae and the token embedding. The I64 buffer adds none
    // and does not fail the file either, although an I64 tensor under another name is refused (see
    // the dtype_i64 row).
    ASSERT_EQ(loader.storages().size(), 4u);
    EXPECT_EQ(loader.storages().back().name, "te.text_model.embeddings.token_embedding.weight");
    // The part written here must still count as a 2.x text encoder, whose token embedding is 1024
    // wide.
    EXPECT_EQ(loader.get_sd_version(), SD_VERSION_2X);
}

// A diffusers directory is taken with all its parts or not at all. A caller that gets false must
// not use the loader as if it were empty: the records of the parts read before the failure are
// still in it.
TEST(SafetensorsReader, DiffusersDirectoryMissingAPartFails) {
    scratch_dir dir;
    std::filesystem::create_directories(dir.file("unet"));
    std::filesystem::copy_file(fixture_path("diffusers/unet/diffusion_pytorch_model.safetensors"),
                               dir.file("unet/diffusion_pytorch_model.safetensors"));
    ModelLoader loader;
    EXPECT_FALSE(loader.init_from_file(dir.path));
    EXPECT_EQ(loader.storages().size(), 2u); // what was read stays
    // Just one file exists, yet two are listed: a part's path is entered before it is known
    // whether the part can be read.
    EXPECT_EQ(loader.files().size(), 2u);
}

TEST(GgufReader, RecordsDescriptionsWhateverTheFileName) {
    scratch_dir    dir;
    // Room for both tensors with their data, as the last argument (no_alloc) is false: 4 * 4096
    // bytes for the 4096 floats of a, and another 4096 that cover the 204 bytes of b and the
    // padding.
    ggml_init_params params = {4 * ggml_tensor_overhead() + 4 * 4096 + 4096, nullptr, false};
    ggml_context * ctx = ggml_init(params);
    // Made with four extents, but the trailing ones are not dimensions: the record below must say
    // n_dims 1.
    ggml_tensor *  a   = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 4096, 1, 1, 1);
    ggml_tensor *  b   = ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, 64, 3);
    ggml_set_name(a, "a");
    ggml_set_name(b, "b");
    // Only the descriptions are checked, but the file gets the data too.
    memset(a->data, 0, ggml_nbytes(a));
    memset(b->data, 0, ggml_nbytes(b));
    gguf_context * gguf = gguf_init_empty();
    gguf_add_tensor(gguf, a);
    gguf_add_tensor(gguf, b);
    // A GGUF file under a safetensors name. Loading it shows that the dispatcher goes by the
    // content and not by the extension.
    const std::string path = dir.file("model.safetensors");
    // With only_meta false the tensor data are written as well. The gguf context merely points at
    // the data in ctx, so ctx must live until this call is done.
    ASSERT_TRUE(gguf_write_to_file(gguf, path.c_str(), false));
    gguf_free(gguf);
    ggml_free(ctx);

    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(path, "x."));
    ASSERT_EQ(loader.storages().size(), 2u);
    const TensorStorage & ra = loader.storages()[0];
    const TensorStorage & rb = loader.storages()[1];
    EXPECT_EQ(ra.name, "x.a");
    EXPECT_EQ(ra.n_dims, 1);
    EXPECT_EQ(ra.ne[0], 4096);
    EXPECT_EQ(rb.type, GGML_TYPE_Q8_0);
    EXPECT_EQ(rb.n_dims, 2);
    // Q8_0 packs 32 values into 34 bytes, so a row of 64 takes 2 blocks and the 3 rows take 204
    // bytes.
    EXPECT_EQ(rb.nbytes(), 3u * 2 * 34);
    // Tensor data are aligned after the header: b follows a's 16 KiB.
    EXPECT_EQ(rb.offset - ra.offset, 4096u * 4);
    // The tensor that lies last must end inside the file, which catches offsets that are right
    // relative to each other but count from the wrong start.
    const std::string bytes = read_bytes(path);
    EXPECT_LE(rb.offset + rb.nbytes(), bytes.size());
}

// A GGUF v3 file without key-value pairs holding one-dimensional F32 tensors of the given names and
// sizes, laid out one after another in a zero-filled data area (cut to data_bytes when given).
std::string gguf_of(const std::vector<std::pair<std::string, uint64_t>> & tensors, int64_t data_bytes = -1) {
    // The layout by hand: magic, version, tensor count and key-value count, then for each tensor
    // the name's length, the name, the number of dimensions, one extent, the type and the offset
    // in the data area. Writing it here allows sizes and names that the ggml writer could not
    // produce from real tensors.
    std::string out = "GGUF";
    // Appends the low n bytes of v, least significant first, as GGUF stores its integers: put(3,
    // 4) gives the bytes 3, 0, 0, 0.
    auto put = [&out](uint64_t v, int n) {
        for (int i = 0; i < n; ++i) {
            out += (char) (v >> (8 * i));
        }
    };
    put(3, 4);
    put(tensors.size(), 8);
    put(0, 8);
    uint64_t offset = 0;
    for (const auto & t : tensors) {
        put(t.first.size(), 8);
        out += t.first;
        put(1, 4);
        put(t.second, 8);
        put(GGML_TYPE_F32, 4);
        put(offset, 8);
        // Each tensor starts at a multiple of 32, the default GGUF alignment. Four floats take 16
        // bytes and move the offset by 32; eight floats take exactly 32 and also move it by 32.
        offset += (4 * t.second + 31) / 32 * 32;
    }
    // The header is padded to a multiple of 32 too, since the data area starts there. A caller
    // that declares an enormous tensor must pass data_bytes, or this would try to allocate the
    // whole declared size.
    out.resize((out.size() + 31) / 32 * 32 + (data_bytes < 0 ? offset : (uint64_t) data_bytes), '\0');
    return out;
}

// Writes the bytes as m.gguf in the directory, expects the loader to refuse them, and returns what
// it logged.
std::string refused_gguf_log(const scratch_dir & dir, const std::string & bytes) {
    write_bytes(dir.file("m.gguf"), bytes);
    ModelLoader loader;
    // The level is raised before the capture and put back to 0 after it, so that the messages
    // reach the captured output of this load and do not clutter the other tests.
    set_sd_log_level(1);
    testing::internal::CaptureStdout();
    // An expectation, because gtest's ASSERT macros return without a value and cannot be used in a
    // function that returns one.
    EXPECT_FALSE(loader.init_from_file(dir.file("m.gguf")));
    const std::string log = testing::internal::GetCapturedStdout();
    set_sd_log_level(0);
    return log;
}

// The descriptions are read without the data, so a range the file does not hold is refused here:
// it would fail the load later, and a size no file backs overflowed the sizing of the load first.
TEST(GgufReader, DataPastTheEndOfTheFileIsRefused) {
    // In both rows a takes bytes 0 to 16 and b starts at 32. In the first, b needs 32 bytes and so
    // 64 in all, one more than the 63 present. In the second, b claims 2^62 bytes and the area
    // ends where b would begin. So a is in range each time, and the message has to name b.
    const struct {
        const char *                                    label;
        std::vector<std::pair<std::string, uint64_t>> tensors;
        int64_t                                         data_bytes;
    } rows[] = {
        {"last_byte_missing", {{"a", 4}, {"b", 8}}, 63},
        {"size_no_file_holds", {{"a", 4}, {"b", uint64_t(1) << 60}}, 32},
    };
    for (const auto & row : rows) {
        SCOPED_TRACE(row.label);
        scratch_dir       dir;
        const std::string log = refused_gguf_log(dir, gguf_of(row.tensors, row.data_bytes));
        EXPECT_NE(log.find("tensor 'b' lies past the end of '" + dir.file("m.gguf") + "'"), std::string::npos) << log;
    }
}

TEST(GgufReader, NamesTooLongForATensorRecordAreRefused) {
    // GGML_MAX_NAME counts the terminating zero, so the longest name that fits has GGML_MAX_NAME -
    // 1 characters. This one is 21 over that.
    const std::string long_name(GGML_MAX_NAME + 20, 'n');
    const struct {
        const char *                                    label;
        std::vector<std::pair<std::string, uint64_t>> tensors;
    } rows[] = {
        {"long_name", {{"a", 4}, {long_name, 8}}},
        // Cut to the record's length the long name would equal the short one after it.
        {"long_name_then_its_prefix", {{long_name, 8}, {long_name.substr(0, GGML_MAX_NAME - 1), 4}}},
    };
    for (const auto & row : rows) {
        SCOPED_TRACE(row.label);
        scratch_dir       dir;
        const std::string log = refused_gguf_log(dir, gguf_of(row.tensors));
        // The message has to give the name in full, not cut to the length that fits.
        EXPECT_NE(log.find("tensor name '" + long_name + "' is too long"), std::string::npos) << log;
    }
}

// Each description is taken in the file's order, not searched for by name, which made a file of
// many tensors quadratic (200,000 tensors: minutes).
TEST(GgufReader, ManyTensorsAreRecordedInFileOrder) {
    constexpr int n = 200000;
    std::vector<std::pair<std::string, uint64_t>> tensors;
    for (int i = 0; i < n; ++i) {
        // The sizes run through 1 to 8 again and again, so a description taken from the
        // neighbouring tensor shows up in the extent as well as in the name. Each of them rounds
        // up to 32 bytes of data, which keeps the file small: 6.4 million bytes of data for
        // 200,000 tensors.
        tensors.emplace_back("t." + std::to_string(i), 1 + i % 8);
    }
    scratch_dir dir;
    write_bytes(dir.file("m.gguf"), gguf_of(tensors));
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(dir.file("m.gguf"), "p."));
    ASSERT_EQ(loader.storages().size(), size_t(n));
    for (int i = 0; i < n; ++i) {
        const TensorStorage & ts = loader.storages()[size_t(i)];
        // Asserted, so that a slip in the order ends the test at the first wrong record and does
        // not print one failure for each of the rest.
        ASSERT_EQ(ts.name, "p." + tensors[size_t(i)].first) << i;
        ASSERT_EQ(ts.ne[0], int64_t(tensors[size_t(i)].second)) << i;
    }
}

TEST(ModelLoaderDispatch, UnknownFormatsFail) {
    scratch_dir dir;
    write_bytes(dir.file("text"), "not a model file at all");
    // A safetensors length field that says 2, with nothing after it. The length is passed to the
    // string's constructor because the literal contains zero bytes, at the first of which it would
    // otherwise end.
    write_bytes(dir.file("short"), std::string("\x02\0\0\0\0\0\0\0", 8));
    set_sd_log_level(1);
    // The third name is never written: a path that does not exist gets the same answer as content
    // that no reader knows.
    for (const char * name : {"text", "short", "missing"}) {
        ModelLoader loader;
        testing::internal::CaptureStdout();
        EXPECT_FALSE(loader.init_from_file(dir.file(name))) << name;
        EXPECT_NE(testing::internal::GetCapturedStdout().find("unknown format"), std::string::npos) << name;
    }
    set_sd_log_level(0);
}

TEST(ModelLoaderDispatch, FileKindTests) {
    scratch_dir dir;
    // The member a is a number and no tensor description, yet the probe says yes below. It looks
    // at the header as a whole and leaves the members to the reader.
    write_bytes(dir.file("ok"), safetensors_bytes("{\"a\":1}", 0));
    write_bytes(dir.file("two"), safetensors_bytes("{}", 0));
    // The JSON stops after the colon. The length field and the file size agree, so it is the
    // parsing that has to turn this one down.
    write_bytes(dir.file("bad"), safetensors_bytes("{\"a\":", 4));
    write_bytes(dir.file("gguf"), "GGUF");
    write_bytes(dir.file("ggu"), "GGU");
    EXPECT_TRUE(is_safetensors_file(fixture_path("tiny.safetensors")));
    EXPECT_TRUE(is_safetensors_file(dir.file("ok")));
    EXPECT_FALSE(is_safetensors_file(dir.file("two"))); // a header of 2 bytes or less
    EXPECT_FALSE(is_safetensors_file(dir.file("bad")));
    EXPECT_FALSE(is_safetensors_file(dir.file("missing")));
    // Four bytes are enough: the probe goes by the magic and asks for nothing after it, so a yes
    // does not mean that the file can be loaded.
    EXPECT_TRUE(is_gguf_file(dir.file("gguf")));
    EXPECT_FALSE(is_gguf_file(dir.file("ggu")));
    EXPECT_FALSE(is_zip_file(dir.file("gguf")));
    EXPECT_TRUE(is_zip_file(fixture_path("tiny.ckpt")));
}

TEST(SafetensorsReader, EmptyHeaderAndMetadataOnlyLoadNothing) {
    scratch_dir dir;
    // The entry betas has neither dtype nor shape nor offsets. It must be passed over by its name
    // before its members are checked, or the file would be refused as holding an invalid tensor.
    write_bytes(dir.file("meta"), safetensors_bytes("{\"__metadata__\":{\"x\":\"y\"},\"betas\":{}}", 0));
    ModelLoader loader;
    // Finding no tensor is a success. Callers that need some have to look at the storages.
    EXPECT_TRUE(loader.init_from_safetensors_file(dir.file("meta")));
    EXPECT_TRUE(loader.storages().empty());
}

// One header that the reader must refuse. The number of data bytes after the header is part of the
// case, since the ranges are checked against it. header_length overrides the length field in front
// of the header, and -1 keeps the true one. The message is a part of the log that has to appear,
// chosen to tell the reasons for refusal apart.
struct bad_header {
    const char * label;
    std::string  header;
    size_t       data_bytes;
    int64_t      header_length;
    const char * message;
};
TEST_ROW_NAME(bad_header, label)

class SafetensorsRefused : public testing::TestWithParam<bad_header> {};

TEST_P(SafetensorsRefused, WithAMessage) {
    const bad_header & c = GetParam();
    scratch_dir        dir;
    // A good member first: it stays recorded, the file fails as a whole.
    const std::string header = c.header.empty() || c.header[0] != '{'
                                   ? c.header
                                   : "{\"a\":{\"dtype\":\"F32\",\"shape\":[1],\"data_offsets\":[0,4]}," + c.header.substr(1);
    // The member put in front covers bytes 0 to 4 of the data area. That is why the members in the
    // table start at offset 4.
    write_bytes(dir.file("t"), safetensors_bytes(header, c.data_bytes, c.header_length));
    set_sd_log_level(1);
    testing::internal::CaptureStdout();
    ModelLoader loader;
    EXPECT_FALSE(loader.init_from_safetensors_file(dir.file("t")));
    const std::string log = testing::internal::GetCapturedStdout();
    set_sd_log_level(0);
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
    // At most the good member may have been recorded. Headers that fail as a whole leave nothing,
    // and the faulty member itself must never be among the records.
    EXPECT_LE(loader.storages().size(), 1u);
}

// Wraps a member's body as the only member z of a header object, so that each row shows just what
// is wrong with it.
#define MEMBER(body) "{\"z\":{" body "}}"
// Most rows are right in all but one point, so that no other check can refuse them first. The
// shape [-1,-4] multiplies to 4 values, which just fill the 16 bytes from 4 to 20. The shape
// [2,3,4,5,1] has 120 values, and its range from 4 to 484 is exactly 480 bytes. The offset 4.0 is
// refused for being written as a fraction, although its value is whole.
const bad_header bad_headers[] = {
    {"length_past_file", "{}", 0, 1000, "invalid safetensor file"},
    {"length_equal_file", "{}", 0, 10, "invalid safetensor file"},
    {"not_json", "{\"z\":", 8, -1, "not a JSON object"},
    {"json_array", "[1,2,3]", 8, -1, "not a JSON object"},
    {"json_number", "12345", 8, -1, "not a JSON object"},
    {"dtype_i64", MEMBER("\"dtype\":\"I64\",\"shape\":[1],\"data_offsets\":[4,12]"), 12, -1, "unsupported dtype 'I64'"},
    {"dtype_lower", MEMBER("\"dtype\":\"f32\",\"shape\":[1],\"data_offsets\":[4,8]"), 8, -1, "unsupported dtype"},
    {"dtype_missing", MEMBER("\"shape\":[1],\"data_offsets\":[4,8]"), 8, -1, "invalid tensor 'z'"},
    {"dtype_number", MEMBER("\"dtype\":3,\"shape\":[1],\"data_offsets\":[4,8]"), 8, -1, "invalid tensor 'z'"},
    {"member_not_object", "{\"z\":[1]}", 8, -1, "invalid tensor 'z'"},
    {"shape_negative", MEMBER("\"dtype\":\"F32\",\"shape\":[-1,-4],\"data_offsets\":[4,20]"), 20, -1, "invalid tensor 'z'"},
    {"shape_fraction", MEMBER("\"dtype\":\"F32\",\"shape\":[1.5],\"data_offsets\":[4,8]"), 8, -1, "invalid tensor 'z'"},
    {"shape_string", MEMBER("\"dtype\":\"F32\",\"shape\":[\"1\"],\"data_offsets\":[4,8]"), 8, -1, "invalid tensor 'z'"},
    {"shape_not_array", MEMBER("\"dtype\":\"F32\",\"shape\":1,\"data_offsets\":[4,8]"), 8, -1, "invalid tensor 'z'"},
    {"shape_six", MEMBER("\"dtype\":\"F32\",\"shape\":[1,1,1,1,1,1],\"data_offsets\":[4,8]"), 8, -1, "invalid tensor 'z'"},
    {"shape_five_not_one", MEMBER("\"dtype\":\"F32\",\"shape\":[2,3,4,5,1],\"data_offsets\":[4,484]"), 484, -1,
     "invalid tensor 'z'"},
    {"offsets_negative", MEMBER("\"dtype\":\"F32\",\"shape\":[1],\"data_offsets\":[-4,0]"), 8, -1, "invalid tensor 'z'"},
    {"offsets_fraction", MEMBER("\"dtype\":\"F32\",\"shape\":[1],\"data_offsets\":[4.0,8]"), 8, -1, "invalid tensor 'z'"},
    {"offsets_string", MEMBER("\"dtype\":\"F32\",\"shape\":[1],\"data_offsets\":[\"4\",8]"), 8, -1, "invalid tensor 'z'"},
    {"offsets_three", MEMBER("\"dtype\":\"F32\",\"shape\":[1],\"data_offsets\":[4,8,12]"), 12, -1, "invalid tensor 'z'"},
    {"offsets_missing", MEMBER("\"dtype\":\"F32\",\"shape\":[1]"), 8, -1, "invalid tensor 'z'"},
    {"begin_after_end", MEMBER("\"dtype\":\"F32\",\"shape\":[0],\"data_offsets\":[8,4]"), 8, -1, "invalid tensor 'z'"},
    {"end_past_data", MEMBER("\"dtype\":\"F32\",\"shape\":[2],\"data_offsets\":[4,12]"), 8, -1, "invalid tensor 'z'"},
    {"range_size_mismatch", MEMBER("\"dtype\":\"F32\",\"shape\":[2],\"data_offsets\":[4,8]"), 8, -1, "invalid tensor 'z'"},
    {"bf16_size_mismatch", MEMBER("\"dtype\":\"BF16\",\"shape\":[2],\"data_offsets\":[4,12]"), 12, -1,
     "invalid tensor 'z'"},
    // 2^32 * 2^32 * 4 bytes wraps to 0 in 64 bits: must not match the empty range.
    {"product_overflow", MEMBER("\"dtype\":\"F32\",\"shape\":[4294967296,4294967296],\"data_offsets\":[4,4]"), 8, -1,
     "overflows"},
    // A zero extent empties the tensor, but 2^62 * 2 still wraps the signed counts taken later.
    {"empty_hides_overflow", MEMBER("\"dtype\":\"F32\",\"shape\":[0,2,4611686018427387904],\"data_offsets\":[4,4]"),
     8, -1, "overflows"},
    {"huge_size", MEMBER("\"dtype\":\"F32\",\"shape\":[18446744073709551615],\"data_offsets\":[4,4]"), 8, -1,
     "invalid tensor 'z'"},
};
#undef MEMBER

// Each row becomes a test of its own under its label, so a failure names the header that caused
// it.
INSTANTIATE_TEST_SUITE_P(Headers, SafetensorsRefused, testing::ValuesIn(bad_headers),
                         test_names::param_name);

TEST(SafetensorsReader, HeaderLengthOverTheCapIsRefusedBeforeReading) {
    scratch_dir dir;
    const std::string path = dir.file("sparse");
    // One byte over the cap of 100 MiB, the smallest length that must be refused.
    const uint64_t    n    = (100ull << 20) + 1;
    write_bytes(path, safetensors_bytes("", 0, (int64_t) n));
    // The header needs 8 + n bytes and the file gets n + 64, so the length passes the check
    // against the file size and the cap alone can refuse it. Extending the file with truncate
    // writes no data, which keeps the test cheap.
    ASSERT_EQ(truncate(path.c_str(), (off_t) (n + 64)), 0); // a sparse file longer than N
    ModelLoader loader;
    EXPECT_FALSE(loader.init_from_safetensors_file(path));
    // The probe must apply the same cap, since it reads the header too.
    EXPECT_FALSE(is_safetensors_file(path));
}

// One way of reading a safetensors header. The quick probe and the full reader are put behind the
// same signature, so the test below can treat them alike.
struct header_reader {
    const char * name;
    bool (*read)(const std::string & path); // true when the file was taken
};
TEST_ROW_NAME(header_reader, name)

const header_reader header_readers[] = {
    {"probe", [](const std::string & path) { return is_safetensors_file(path); }},
    {"read", [](const std::string & path) { return ModelLoader().init_from_safetensors_file(path, "p."); }},
};

class SafetensorsOutOfMemory : public testing::TestWithParam<header_reader> {};

// Memory that runs out part-way through the header, at each of its requests in turn and for good:
// the file is not taken, nothing but the answer leaves the reader, and the process goes on.
TEST_P(SafetensorsOutOfMemory, FromAnyRequestOnIsAFailedRead) {
    // Without the replaced operator new no request can be made to fail, and the loop below would
    // prove nothing.
    if (!failing_requests::is_installed()) {
        GTEST_SKIP() << "needs an operator new of its own, which AddressSanitizer keeps";
    }
    scratch_dir       dir;
    const std::string path = dir.file("m.safetensors");
    write_bytes(path, safetensors_of({{"first.weight", "F32", {2, 3}, ""}, {"second.bias", "F16", {4}, ""}}));
    const auto read = GetParam().read;
    // A dry run counts the requests. The counter starts at a number it cannot reach and goes down
    // by one with each request, so what is missing from it afterwards is how many requests one
    // read makes. The exchange with 0 reads the counter and disarms it in one step.
    const long unreachable = 1L << 40;
    failing_requests::nth_request = unreachable;
    ASSERT_TRUE(read(path));
    const long n_requests = unreachable - failing_requests::nth_request.exchange(0);
    // With a count of zero the loop would not run and the test would pass without having tried
    // anything.
    ASSERT_GT(n_requests, 0);

    for (long k = 1; k <= n_requests; ++k) {
        // Each attempt runs in a child process, because a failure that ends the process, such as
        // an exception leaving a noexcept function, must cost one expectation and not the whole
        // test run.
        const int answer = answer_in_child([&] {
            failing_requests::keeps_refusing = true;
            // Set last, as this arms the counter: from here on, request k and the ones after it
            // fail.
            failing_requests::nth_request    = k;
            bool is_taken   = true;
            bool has_thrown = false;
            try {
                is_taken = read(path);
            } catch (const std::bad_alloc &) {
                // An exception that gets out is a failure of the test even though the file was not
                // taken: callers rely on the returned value alone.
                has_thrown = true;
            }
            // Everything is switched off again before the answer is handed back, so that code
            // running after the read can allocate.
            failing_requests::is_refusing_all = false;
            failing_requests::keeps_refusing  = false;
            failing_requests::nth_request     = 0;
            return !is_taken && !has_thrown;
        });
        EXPECT_EQ(answer, 1) << "from request " << k << " of " << n_requests << " on (-1: the process ended)";
    }
    // A plain read still works at the end, so the refusals above came from the failed requests and
    // not from the file.
    EXPECT_TRUE(read(path));
}

INSTANTIATE_TEST_SUITE_P(Readers, SafetensorsOutOfMemory, testing::ValuesIn(header_readers), test_names::param_name);

} // namespace
