// The sample image and file helpers of gguf_builder.h.
#include "gguf_builder.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <unistd.h>

// Holds one table of tensors from which the offsets, the infos and the data bytes of the sample
// image are all derived, so the three agree. sample_meta writes the header, pairs and infos;
// sample_image pads that and appends the data. The nbytes column is written by hand and must match
// shape and type: 4 * 3 floats are 48 bytes, and 64 Q4_0 elements are two blocks of 18 bytes, so
// two rows take 72.
const std::vector<sample_tensor> k_sample_tensors = {
    { "blk.0.weight", { 4, 3 },        GGML_TYPE_F32,  48 },
    { "blk.0.bias",   { 5 },           GGML_TYPE_F16,  10 },
    { "blk.0.q",      { 64, 1, 1, 2 }, GGML_TYPE_Q4_0, 72 },
};

std::vector<uint64_t> sample_offsets(uint32_t alignment) {
    const uint64_t a = alignment != 0 ? alignment : 32;
    std::vector<uint64_t> offsets;
    uint64_t offset = 0;
    for (const sample_tensor & t : k_sample_tensors) {
        offsets.push_back(offset);
        // Rounds the size up to a multiple of a: with 32, 48 becomes 64 and 10 becomes 32, giving
        // the offsets 0, 64 and 96.
        offset += (t.nbytes + a - 1) / a * a;
    }
    return offsets;
}

namespace {

gguf_builder sample_meta(uint32_t version, uint32_t alignment) {
    gguf_builder b(version);
    // Must equal the number of pairs appended below, the repeated general.name included; otherwise
    // a reader takes infos for pairs or the reverse.
    const uint64_t n_kv = 16 + (alignment != 0 ? 1 : 0);
    b.header(k_sample_tensors.size(), n_kv);
    if (alignment != 0) {
        b.kv_u32("general.alignment", alignment);
    }
    b.key("u8", GGUF_TYPE_UINT8).u8(200);
    // Signed values are cast to the unsigned type of the same width, which keeps their two's
    // complement bits: -100 is written as 156.
    b.key("i8", GGUF_TYPE_INT8).u8((uint8_t) -100);
    b.key("u16", GGUF_TYPE_UINT16).u16(60000);
    b.key("i16", GGUF_TYPE_INT16).u16((uint16_t) -30000);
    b.key("u32", GGUF_TYPE_UINT32).u32(4000000000u);
    b.key("i32", GGUF_TYPE_INT32).u32((uint32_t) -2000000000);
    b.key("f32", GGUF_TYPE_FLOAT32).f32(1.5f);
    b.key("bool", GGUF_TYPE_BOOL).u8(1);
    b.kv_str("general.name", "sample model");
    b.key("u64", GGUF_TYPE_UINT64).u64(UINT64_C(18000000000000000000));
    b.key("i64", GGUF_TYPE_INT64).u64((uint64_t) INT64_C(-9000000000000000000));
    b.key("f64", GGUF_TYPE_FLOAT64).f64(-2.25);
    b.arr_head("arr.i32", GGUF_TYPE_INT32, 3).u32(1).u32(2).u32((uint32_t) -3);
    b.arr_head("arr.str", GGUF_TYPE_STRING, 3).str("a").str("").str("tokens");
    b.arr_head("arr.empty", GGUF_TYPE_FLOAT32, 0);
    b.kv_str("general.name", "duplicate key, kept second");
    const std::vector<uint64_t> offsets = sample_offsets(alignment);
    for (size_t i = 0; i < k_sample_tensors.size(); ++i) {
        const sample_tensor & t = k_sample_tensors[i];
        b.info(t.name, t.ne, t.type, offsets[i]);
    }
    return b;
}

} // namespace

size_t sample_meta_end(uint32_t version, uint32_t alignment) {
    return sample_meta(version, alignment).bytes.size();
}

std::vector<uint8_t> sample_image(uint32_t version, uint32_t alignment) {
    gguf_builder b = sample_meta(version, alignment);
    const size_t a = alignment != 0 ? alignment : 32;
    b.pad(a);
    // Taken after the padding, so positions count from the start of the data section, as the info
    // offsets do.
    const size_t data_begin = b.bytes.size();
    for (const sample_tensor & t : k_sample_tensors) {
        for (size_t i = 0; i < t.nbytes; ++i) {
            // Padding counts towards the position, so with alignment 32 the second tensor starts
            // with byte 64 and the third with 96.
            b.u8((uint8_t) ((b.bytes.size() - data_begin) % 251));
        }
        // The last tensor is padded too, so the image ends on an aligned boundary.
        b.pad(a);
    }
    return b.bytes;
}

std::string write_temp_file(const std::vector<uint8_t> & bytes, const std::string & name) {
    // The test run's scratch folder (TEST_TMPDIR under ctest), not the machine's /tmp: the sparse
    // files of the size tests stay out of it even when a test dies before removing them. Read from
    // the environment, as the fuzz seed writers that share this file have no test framework.
    const char *      scratch = getenv("TEST_TMPDIR");
    const char *      tmp     = getenv("TMPDIR");
    const std::string dir     = scratch != nullptr ? scratch : tmp != nullptr ? tmp : "/tmp";
    // The process id keeps test programs running at the same time from overwriting each other's
    // files.
    const std::string path    = dir + "/qlfn_gguf_" + std::to_string(getpid()) + "_" + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), (std::streamsize) bytes.size());
    return path;
}

// A file that cannot be opened gives an empty vector, not an error.
std::vector<uint8_t> read_file(const std::string & path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
