// Zip checkpoints: the torch-written fixture's records and values, the pickle interpreter on
// pickles built here (memo classes, sizes, refusals, truncation), and damaged archives.
#include "model/model-loader.h"
#include "model/zip-reader.h"
#include "model_file_helpers.h"
#include "util/log.h"

#include "test-names.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <unordered_map>

namespace {

// The fixture tests compare the loader's records with a table rebuilt here, and its values with
// the fixture's formula. The pickle tests assemble opcodes with the pickle builder and feed them
// to parse_data_pkl beside an invented member list, so they need no archive; describe() turns the
// records into text for a single comparison. The archive tests wrap such pickles in a zip inside a
// scratch folder, some damaged on purpose. Tests that check messages raise the log level and
// capture stdout around the call, then set the level back to 0.
const int64_t ckpt_shapes[4][4] = {{4}, {2, 4}, {2, 2, 3}, {2, 1, 3, 3}};
// How many columns of the matching ckpt_shapes row count; the rest of the row is zero padding.
const int     ckpt_ranks[4]     = {1, 2, 3, 4};

struct ckpt_tensor {
    std::string          name;
    ggml_type            type;
    std::vector<int64_t> ne; // as recorded, fastest first
    int                  key; // storage key, position in the state dictionary
};

// The order matters, because the test compares this list with the loader's records index by index.
std::vector<ckpt_tensor> ckpt_tensors() {
    std::vector<ckpt_tensor> out;
    for (int i = 0; i < 40; ++i) {
        // The shapes repeat every four tensors and are turned from slowest-first to fastest-first:
        // i = 6 takes {2, 2, 3} and records {3, 2, 2}.
        std::vector<int64_t> ne(ckpt_shapes[i % 4], ckpt_shapes[i % 4] + ckpt_ranks[i % 4]);
        std::reverse(ne.begin(), ne.end());
        out.push_back({"model.diffusion_model.input_blocks." + std::to_string(i) + ".0.in_layers.0.weight", GGML_TYPE_F32,
                       ne, 1 + i});
    }
    out.push_back({"first_stage_model.decoder.conv_in.weight", GGML_TYPE_F16, {3, 3, 2, 2}, 41});
    out.push_back({"first_stage_model.decoder.conv_in.bias", GGML_TYPE_F32, {2}, 42});
    // Three 4 x 4 projections fused into one tensor of 48 elements; the loading test expects them
    // back as separate q, k and v.
    out.push_back({"cond_stage_model.model.transformer.resblocks.0.attn.in_proj_weight", GGML_TYPE_F16, {4, 12}, 43});
    out.push_back({"cond_stage_model.model.transformer.resblocks.0.attn.in_proj_bias", GGML_TYPE_F32, {12}, 44});
    out.push_back({"cond_stage_model.model.token_embedding.weight", GGML_TYPE_F16, {768, 3}, 45});
    out.push_back({"model.diffusion_model.out.2.weight", GGML_TYPE_F16, {4, 3, 2}, 46});
    return out;
}

TEST(CkptReader, RecordsTheTorchCheckpoint) {
    const std::string path = fixture_path("tiny.ckpt");
    ModelLoader       loader;
    ASSERT_TRUE(loader.init_from_ckpt_file(path, "p."));
    const std::vector<ckpt_tensor> expected = ckpt_tensors(); // the int64 tensor is not recorded
    // An assertion that stops the test, since the loop below indexes the records by position in
    // the expected list.
    ASSERT_EQ(loader.storages().size(), expected.size());
    std::unique_ptr<ZipReader> zip = ZipReader::open(path);
    ASSERT_NE(zip, nullptr);
    for (size_t i = 0; i < expected.size(); ++i) {
        const TensorStorage & ts = loader.storages()[i];
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(ts.name, "p." + expected[i].name);
        EXPECT_EQ(ts.type, expected[i].type);
        EXPECT_EQ(ts.n_dims, (int) expected[i].ne.size());
        EXPECT_EQ(std::vector<int64_t>(ts.ne, ts.ne + ts.n_dims), expected[i].ne);
        // The entry number is used as an index on the next line, so a negative one has to end the
        // test here.
        ASSERT_GE(ts.zip_entry, 0);
        EXPECT_EQ(zip->entries()[ts.zip_entry].name, "tiny/data/" + std::to_string(expected[i].key));
        EXPECT_EQ(ts.offset, 0u);
        // Together with the zero offset this says that each recorded tensor covers its member
        // completely.
        EXPECT_EQ(ts.stored_nbytes(), zip->entries()[ts.zip_entry].size);
    }
    // The dispatcher does not reach checkpoints.
    ModelLoader other;
    EXPECT_FALSE(other.init_from_file(path));
}

TEST(CkptReader, LoadsTheGeneratorsValuesWithTheFusedProjectionSplit) {
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_ckpt_file(fixture_path("tiny.ckpt")));
    EXPECT_EQ(loader.get_sd_version(), SD_VERSION_1X);
    const auto values = load_all_f32(loader);
    // For each loaded name, the salt that selects a tensor's series of values and the index at
    // which this tensor starts in it. The fused weight has one salt, 202, with q, k and v starting
    // at 0, 16 and 32; the v bias starts at 8 of 12.
    const std::map<std::string, std::pair<int, int64_t>> salt_and_start = {
        {"model.diffusion_model.input_blocks.0.0.in_layers.0.weight", {100, 0}},
        {"model.diffusion_model.input_blocks.39.0.in_layers.0.weight", {139, 0}},
        {"first_stage_model.decoder.conv_in.weight", {200, 0}},
        {"first_stage_model.decoder.conv_in.bias", {201, 0}},
        {"cond_stage_model.transformer.text_model.encoder.layers.0.self_attn.q_proj.weight", {202, 0}},
        {"cond_stage_model.transformer.text_model.encoder.layers.0.self_attn.k_proj.weight", {202, 16}},
        {"cond_stage_model.transformer.text_model.encoder.layers.0.self_attn.v_proj.weight", {202, 32}},
        {"cond_stage_model.transformer.text_model.encoder.layers.0.self_attn.v_proj.bias", {203, 8}},
        {"cond_stage_model.transformer.text_model.embeddings.token_embedding.weight", {204, 0}},
        {"model.diffusion_model.out.2.weight", {205, 0}},
    };
    // 40 block weights, 2 first-stage tensors, 6 from splitting the fused weight and bias in
    // three, then the token embedding and the output weight.
    EXPECT_EQ(values.size(), 40u + 2 + 6 + 2);
    for (const auto & entry : salt_and_start) {
        ASSERT_EQ(values.count(entry.first), 1u) << entry.first;
        const std::vector<float> & got = values.at(entry.first);
        for (size_t k = 0; k < got.size(); ++k) {
            // The comparison is exact, also for tensors stored as F16, so the fixture's values
            // must survive the trip through half precision.
            ASSERT_EQ(got[k], fixture_value(entry.second.first, entry.second.second + (int64_t) k)) << entry.first;
        }
    }
}

// ---- pickles built here, in the layout torch.save writes ----

struct pickle {
    // Opcode 0x80 with protocol number 2 opens the stream. The methods append to it and return the
    // builder, so a chain of calls reads in stream order.
    std::string b = std::string("\x80\x02", 2);

    pickle & op(uint8_t c) { b += (char) c; return *this; }
    // Lowest byte first, as the four-byte arguments of the pickle opcodes are laid out.
    pickle & u32(uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            b += (char) ((v >> (8 * i)) & 0xff);
        }
        return *this;
    }
    // The length goes in front and there is no terminator, so the text may hold any bytes.
    pickle & text(const std::string & s) { op('X').u32((uint32_t) s.size()); b += s; return *this; }
    // Both names end at a line feed, so neither may contain one.
    pickle & global(const std::string & module, const std::string & name) { op('c'); b += module + "\n" + name + "\n"; return *this; }
    // Takes the shortest integer opcode that fits: 6 becomes K 06, 300 becomes M 2C 01, and 65536
    // or more takes the four-byte J. J is signed, so a value from 2^31 on would read back as
    // negative.
    pickle & value(uint32_t v) {
        if (v < 256) {
            return op('K').op((uint8_t) v);
        }
        if (v < 65536) {
            return op('M').op(v & 0xff).op(v >> 8);
        }
        return op('J').u32(v);
    }
    // Slots below 256 use the one-byte form and larger ones the four-byte form; get() must follow
    // the same split. Storing leaves the object on the stack.
    pickle & put(uint32_t slot) { return slot < 256 ? op('q').op((uint8_t) slot) : op('r').u32(slot); }
    pickle & get(uint32_t slot) { return slot < 256 ? op('h').op((uint8_t) slot) : op('j').u32(slot); }
    // Up to three items have opcodes that take them straight off the stack. Longer tuples collect
    // down to the last mark, so the caller has to write '(' before the items, as tensor() does.
    pickle & tuple(size_t n) {
        static const uint8_t ops[] = {')', 0x85, 0x86, 0x87};
        return n < 4 ? op(ops[n]) : op('t');
    }
    // One state-dictionary entry. The storage class comes by GLOBAL (class_slot put after it when
    // not 0) or, for is_memo, by getting class_slot. The tensor begins storage_offset elements into
    // its storage; its strides are the contiguous ones unless given.
    pickle & tensor(const std::string & name, const std::string & cls, uint32_t class_slot, bool is_memo, const std::string & key,
                    uint32_t numel, const std::vector<uint32_t> & sizes, uint32_t storage_offset = 0,
                    std::vector<uint32_t> strides = {}) {
        if (strides.empty()) {
            strides.assign(sizes.size(), 1);
            for (size_t i = sizes.size(); i-- > 1;) {
                // Sizes {2, 3, 4} give strides {12, 4, 1}. A size of 0 counts as 1 here so that it
                // does not turn the outer strides into 0.
                strides[i - 1] = strides[i] * std::max<uint32_t>(sizes[i], 1);
            }
        }
        // Two marks: the outer one opens the arguments of the rebuild call, the inner one the
        // tuple that identifies the storage.
        text(name).global("torch._utils", "_rebuild_tensor_v2").op('(').op('(').text("storage");
        // The class name is ignored in this case; the slot must have been filled by an earlier
        // entry of the same pickle.
        if (is_memo) {
            get(class_slot);
        } else {
            global("torch", cls);
            if (class_slot != 0) {
                put(class_slot);
            }
        }
        // The first 't' closes the storage tuple, 'Q' turns it into the storage object by
        // persistent id, and the offset follows as the next argument of the rebuild call.
        text(key).text("cpu").value(numel).op('t').op('Q').value(storage_offset);
        if (sizes.size() > 3) {
            op('(');
        }
        for (uint32_t s : sizes) {
            value(s);
        }
        tuple(sizes.size());
        if (strides.size() > 3) {
            op('(');
        }
        for (uint32_t s : strides) {
            value(s);
        }
        // After the strides come False and an empty tuple, the last two arguments; 't' closes the
        // argument tuple at the outer mark and 'R' makes the call.
        tuple(strides.size()).op(0x89).op(')').op('t').op('R');
        return *this;
    }
    pickle & stop() { return op('.'); }
};

// The order of the list matters: a member's position is the entry number that the records carry.
std::vector<ZipEntryInfo> entries_of(std::initializer_list<std::pair<const char *, uint64_t>> list) {
    std::vector<ZipEntryInfo> out;
    for (const auto & e : list) {
        out.push_back({std::string("a/") + e.first, e.second});
    }
    return out;
}

// data/0 holds 6 floats or 12 halves, data/1 holds 3 floats, data/2 holds 24 halves and data/4 one
// float. As data.pkl takes position 0, data/0 shows up as @1 in the expected texts.
const std::vector<ZipEntryInfo> entries = entries_of({{"data.pkl", 0},
                                                      {"data/0", 24},
                                                      {"data/1", 12},
                                                      {"data/2", 48},
                                                      {"data/3", 0},
                                                      {"data/4", 4}});

// Uses file index 3 and the prefix "x." so that both can be recognised in the records. The verdict
// is checked without stopping, and the records are returned either way.
std::vector<TensorStorage> parse(const pickle & p, bool expect_ok = true) {
    ModelLoader loader;
    EXPECT_EQ(loader.parse_data_pkl((const uint8_t *) p.b.data(), p.b.size(), entries, "a/", 3, "x."), expect_ok);
    return loader.storages();
}

// One line per record: its own text (name, type, number of dimensions, sizes padded with ones to
// five), then the entry number after @.
std::string describe(const std::vector<TensorStorage> & records) {
    std::string out;
    for (const TensorStorage & ts : records) {
        out += ts.to_string() + " @" + std::to_string(ts.zip_entry) + "\n";
    }
    return out;
}

TEST(PickleReader, OneTensorOfEachStorageClass) {
    pickle p;
    p.tensor("a", "FloatStorage", 0, false, "0", 6, {2, 3}).tensor("b", "HalfStorage", 0, false, "2", 24, {2, 3, 4}).stop();
    const auto records = parse(p);
    EXPECT_EQ(describe(records), "x.a | f32 | 2 [3, 2, 1, 1, 1] @1\n"
                                 "x.b | f16 | 3 [4, 3, 2, 1, 1] @3\n");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].file_index, 3u);
}

TEST(PickleReader, ClassesMetAgainByMemoKeepTheirType) {
    // The memo uses pass an empty class name, so the type can come from the slot alone. Slot 300
    // needs the four-byte put and get.
    pickle p;
    // Float, Half, then both again by memo, one of them past 255 slots.
    p.tensor("f1", "FloatStorage", 7, false, "1", 3, {3})
        .tensor("h1", "HalfStorage", 300, false, "0", 12, {12})
        .tensor("f2", "", 7, true, "1", 3, {3})
        .tensor("h2", "", 300, true, "2", 24, {4, 6})
        .stop();
    EXPECT_EQ(describe(parse(p)), "x.f1 | f32 | 1 [3, 1, 1, 1, 1] @2\n"
                                  "x.h1 | f16 | 1 [12, 1, 1, 1, 1] @1\n"
                                  "x.f2 | f32 | 1 [3, 1, 1, 1, 1] @2\n"
                                  "x.h2 | f16 | 2 [6, 4, 1, 1, 1] @3\n");
}

TEST(PickleReader, OtherStorageClassesAreNotRecordedAndDoNotHoldUpLaterNames) {
    pickle p;
    p.tensor("half_first", "HalfStorage", 0, false, "0", 12, {12})
        .tensor("ints", "IntStorage", 0, false, "1", 3, {3})       // 4-byte elements: sizes match F32
        .tensor("bf16", "BFloat16Storage", 0, false, "0", 12, {12}) // 2-byte elements: sizes match F16
        .tensor("after", "FloatStorage", 0, false, "1", 3, {3})
        .stop();
    // Since byte counts cannot tell these classes apart, the name of the class has to decide, and
    // "after" must be recorded under its own name.
    EXPECT_EQ(describe(parse(p)), "x.half_first | f16 | 1 [12, 1, 1, 1, 1] @1\n"
                                  "x.after | f32 | 1 [3, 1, 1, 1, 1] @2\n");
}

struct sizes_case {
    const char *          label;
    uint32_t              numel;
    std::vector<uint32_t> sizes;
    const char *          recorded; // empty: not recorded
    // Counted in elements, while offset below is in bytes: an offset of 2 floats is recorded as 8.
    uint32_t              storage_offset = 0;
    uint64_t              offset         = 0; // bytes into the member, when recorded
    std::vector<uint32_t> strides        = {}; // empty: the contiguous ones
};
TEST_ROW_NAME(sizes_case, label)

class PickleSizes : public testing::TestWithParam<sizes_case> {};

TEST_P(PickleSizes, Recorded) {
    pickle p;
    // One element needs the 4-byte member data/4; the other cases use data/0 with its 24 bytes.
    p.tensor("t", "FloatStorage", 0, false, GetParam().numel == 1 ? "4" : "0", GetParam().numel, GetParam().sizes,
             GetParam().storage_offset, GetParam().strides)
        .stop();
    const auto records = parse(p);
    EXPECT_EQ(describe(records), GetParam().recorded);
    for (const TensorStorage & ts : records) {
        EXPECT_EQ(ts.offset, GetParam().offset);
    }
}

// The bounds follow from the six floats of data/0. A {2, 2} view at offset 2 ends at 2 + 4 = 6 and
// fits, while at offset 3 it would end at 7. A count of 5 means 20 bytes, not the member's 24.
// Five sizes fit in four dimensions if the last is 1, which is dropped. Sizes {2, 2} with strides
// {3, 1} touch elements 0, 1, 3 and 4: inside the storage, but not one run of bytes.
const sizes_case sizes_cases[] = {
    {"scalar", 1, {}, "x.t | f32 | 1 [1, 1, 1, 1, 1] @5\n"},
    {"zero_and_non_divisor_passed_over", 6, {0, 4, 2, 3}, "x.t | f32 | 2 [3, 2, 1, 1, 1] @1\n"},
    {"five_ending_in_ones", 6, {2, 3, 1, 1, 1}, "x.t | f32 | 4 [1, 1, 3, 2, 1] @1\n"},
    {"five_not_ending_in_ones", 6, {2, 1, 1, 3, 1}, ""},
    {"six_sizes", 6, {1, 1, 1, 2, 1, 3}, ""},
    {"more_elements_than_stored", 6, {6, 6}, ""},
    {"count_not_matching_the_member", 5, {5}, ""},
    // views part-way into their storage
    {"view_at_an_offset", 6, {2, 2}, "x.t | f32 | 2 [2, 2, 1, 1, 1] @1\n", 2, 8},
    {"view_ending_at_the_storage_end", 6, {3}, "x.t | f32 | 1 [3, 1, 1, 1, 1] @1\n", 3, 12},
    {"view_past_the_storage_end", 6, {2, 2}, "", 3},
    {"offset_past_the_storage", 6, {1}, "", 7},
    // strides: only the contiguous layout is a plain byte range
    {"contiguous_strides", 6, {2, 3}, "x.t | f32 | 2 [3, 2, 1, 1, 1] @1\n", 0, 0, {3, 1}},
    {"size_one_dimension_with_any_stride", 6, {2, 1, 3}, "x.t | f32 | 3 [3, 1, 2, 1, 1] @1\n", 0, 0, {3, 9, 1}},
    {"transposed_2d", 6, {3, 2}, "", 0, 0, {1, 3}},
    {"gapped_rows_within_the_storage", 6, {2, 2}, "", 0, 0, {3, 1}},
    {"stride_reaching_past_the_storage", 6, {2, 3}, "", 0, 0, {5, 1}},
    {"fewer_strides_than_sizes", 6, {2, 3}, "", 0, 0, {1}},
    {"transposed_five_ending_in_ones", 6, {2, 3, 1, 1, 1}, "", 0, 0, {1, 2, 1, 1, 1}},
};

INSTANTIATE_TEST_SUITE_P(Sizes, PickleSizes, testing::ValuesIn(sizes_cases),
                         test_names::param_name);

TEST(PickleReader, StridedViewsAreDroppedWithAMessageAndLaterTensorsRead) {
    pickle p;
    // "w" reads a 2 x 3 storage as its 3 x 2 transpose, so its elements are not in storage order;
    // "b" follows to show that reading goes on.
    p.tensor("w", "FloatStorage", 0, false, "0", 6, {3, 2}, 0, {1, 3}).tensor("b", "FloatStorage", 0, false, "1", 3, {3});
    // A rebuild call cut before its strides, then one more tensor.
    p.text("c").global("torch._utils", "_rebuild_tensor_v2").op('(').op('(').text("storage").global("torch", "FloatStorage");
    // The entry stops after its sizes, leaving its call unfinished when "d" begins. "d" must still
    // be recorded, with nothing carried over from "c".
    p.text("1").text("cpu").value(3).op('t').op('Q').value(0).value(3).tuple(1);
    p.tensor("d", "FloatStorage", 0, false, "1", 3, {3}).stop();
    set_sd_log_level(1);
    testing::internal::CaptureStdout();
    const auto records = parse(p);
    const std::string log = testing::internal::GetCapturedStdout();
    set_sd_log_level(0);
    EXPECT_EQ(describe(records), "x.b | f32 | 1 [3, 1, 1, 1, 1] @2\n"
                                 "x.d | f32 | 1 [3, 1, 1, 1, 1] @2\n");
    EXPECT_NE(log.find("tensor 'x.w' is a view with strides of its own: not loaded"), std::string::npos) << log;
    EXPECT_NE(log.find("tensor 'x.c' has no strides: not loaded"), std::string::npos) << log;
}

TEST(PickleReader, EmptyOrMissingMembersRecordNothing) {
    pickle p;
    // data/3 exists but holds no bytes, and no member is called data/9. Both tensors are passed
    // over while the parse itself still succeeds.
    p.tensor("empty", "FloatStorage", 0, false, "3", 0, {0}).tensor("nokey", "FloatStorage", 0, false, "9", 6, {6}).stop();
    EXPECT_EQ(describe(parse(p)), "");
}

struct refused_case {
    const char * label;
    // A std::string and not a C string, since pickles contain zero bytes.
    std::string  bytes;
    // What parse_data_pkl returns. It can be true although nothing is recorded, as for empty
    // input.
    bool         result;
    const char * message; // empty: none expected
};
TEST_ROW_NAME(refused_case, label)

class PickleRefused : public testing::TestWithParam<refused_case> {};

TEST_P(PickleRefused, RecordsNothing) {
    set_sd_log_level(1);
    testing::internal::CaptureStdout();
    ModelLoader loader;
    const std::string & b = GetParam().bytes;
    EXPECT_EQ(loader.parse_data_pkl((const uint8_t *) b.data(), b.size(), entries, "a/", 0, ""), GetParam().result);
    const std::string log = testing::internal::GetCapturedStdout();
    set_sd_log_level(0);
    // Several rows hold a complete tensor before the bad part, so this also checks that a refusal
    // leaves no earlier record behind.
    EXPECT_TRUE(loader.storages().empty()) << describe(loader.storages());
    EXPECT_NE(log.find(GetParam().message), std::string::npos) << log;
}

// One recordable tensor without the closing stop, so the tail is read as the next opcodes.
std::string good_then(const std::string & tail) {
    pickle p;
    p.tensor("a", "FloatStorage", 0, false, "0", 6, {6});
    return p.b + tail;
}

// A tensor whose count matched its Half member, then a Float class (by GLOBAL or by memo) among its
// sizes or its strides: recorded as F32 it would cover twice the member.
std::string class_among_the_sizes(bool by_memo, bool among_strides = false) {
    pickle p;
    // Puts the Float class in slot 9 for the by_memo variant to fetch later.
    p.tensor("a", "FloatStorage", 9, false, "0", 6, {6});
    p.text("b").global("torch._utils", "_rebuild_tensor_v2").op('(').op('(').text("storage").global("torch", "HalfStorage");
    // 24 halves fill the 48 bytes of data/2 exactly; read as floats they would need 96.
    p.text("2").text("cpu").value(24).op('t').op('Q').value(0);
    // For the strides variant the sizes tuple is finished first, so the class that follows lands
    // among the strides.
    if (among_strides) {
        p.value(24).tuple(1);
    }
    if (by_memo) {
        p.get(9);
    } else {
        p.global("torch", "FloatStorage");
    }
    // Completes whichever tuple was interrupted: size 24, or stride 1.
    p.value(among_strides ? 1 : 24).tuple(1).stop();
    return p.b;
}

// protocol_3 replaces the two header bytes of a good stream, hence substr(2), so the version
// number is the one difference. Unknown opcodes are refused outright, while an empty stream is
// accepted and merely gives no records.
const refused_case refused_cases[] = {
    {"protocol_3", std::string("\x80\x03", 2) + good_then(".").substr(2), false, "Unsupported protocol"},
    {"no_proto_opcode", "(X\x01\0\0\0a.", true, ""},
    {"empty", "", true, ""},
    {"non_opcode_byte", good_then("\xff."), false, "no opcode"},
    {"protocol_4_only_opcode", good_then("\x93."), false, "no opcode"},
    {"float_class_among_half_sizes", class_among_the_sizes(false), false, "changes the element type of 'b'"},
    {"float_class_by_memo_among_half_sizes", class_among_the_sizes(true), false, "changes the element type of 'b'"},
    {"float_class_among_half_strides", class_among_the_sizes(false, true), false, "changes the element type of 'b'"},
};

INSTANTIATE_TEST_SUITE_P(Pickles, PickleRefused, testing::ValuesIn(refused_cases),
                         test_names::param_name);

TEST(PickleReader, TruncatedArgumentsEndTheParseInsideTheData) {
    // Each tail asks for more bytes than are left. The first claims a text of 0x7FFFFFFF bytes;
    // the LONG1 row announces 9 bytes and has one. Literals with zero bytes need an explicit
    // length, or they would end at the first zero.
    const std::string tails[] = {
        std::string("X\xff\xff\xff\x7f", 5),  // text length past the end
        std::string("X\x05\0\0", 4),          // length itself cut
        "ctorch\nFloatStor",                  // GLOBAL without its line feeds
        "c" + std::string(600, 'm') + "\nx\n", // module line longer than 512
        "J\x01\x02",                          // BININT cut
        std::string("\x8a\x09\x01", 3),       // LONG1 bytes past the end
    };
    for (const std::string & tail : tails) {
        const std::string b = good_then(tail);
        // An exact-size copy so that any read past the end is caught by the sanitizers.
        std::vector<uint8_t> exact(b.begin(), b.end());
        ModelLoader          loader;
        // A cut argument ends the parse without counting as a refusal, so the tensor read before
        // it stays recorded; an unknown opcode, by contrast, discards it.
        EXPECT_TRUE(loader.parse_data_pkl(exact.data(), exact.size(), entries, "a/", 0, ""));
        EXPECT_EQ(describe(loader.storages()), "a | f32 | 1 [6, 1, 1, 1, 1] @1\n");
    }
}

TEST(PickleReader, VeryLongNamesAreCut) {
    pickle p;
    p.tensor(std::string(700, 'n'), "FloatStorage", 0, false, "0", 6, {6}).stop();
    set_sd_log_level(1);
    testing::internal::CaptureStdout();
    const auto records = parse(p);
    const std::string log = testing::internal::GetCapturedStdout();
    set_sd_log_level(0);
    EXPECT_NE(log.find("tensor name very large"), std::string::npos);
    ASSERT_EQ(records.size(), 1u);
    // The limit of 511 characters applies to the name in the pickle; the prefix is added on top,
    // giving 513.
    EXPECT_EQ(records[0].name, "x." + std::string(511, 'n'));
}

// ---- archives ----

std::string float_bytes(int salt, int n) {
    // Builds a member's content: the first n values of the salt's series as raw four-byte floats.
    std::string out;
    for (int k = 0; k < n; ++k) {
        const float v = fixture_value(salt, k);
        out.append((const char *) &v, 4);
    }
    return out;
}

TEST(CkptReader, EveryPickleOfAnArchiveIsRead) {
    // Runs once with stored and once with deflated members; the records must be the same for both.
    for (bool is_deflated : {false, true}) {
        scratch_dir dir;
        pickle      a, b;
        // Both pickles use key "0". What tells their storages apart is the folder of each pickle,
        // which leads to entries 1 and 3.
        a.tensor("first", "FloatStorage", 0, false, "0", 6, {2, 3}).stop();
        b.tensor("cond_stage_model.model.transformer.resblocks.1.attn.in_proj_bias", "FloatStorage", 0, false, "0", 6, {6})
            .stop();
        write_bytes(dir.file("c.ckpt"),
                    zip_bytes({{"one/data.pkl", a.b}, {"one/data/0", float_bytes(1, 6)}, {"two/data.pkl", b.b},
                               {"two/data/0", float_bytes(2, 6)}},
                              is_deflated));
        ModelLoader loader;
        ASSERT_TRUE(loader.init_from_ckpt_file(dir.file("c.ckpt")));
        EXPECT_EQ(describe(loader.storages()), "first | f32 | 2 [3, 2, 1, 1, 1] @1\n"
                                               "cond_stage_model.model.transformer.resblocks.1.attn.in_proj_bias | f32 | 1 "
                                               "[6, 1, 1, 1, 1] @3\n");
        // The fused bias is one record of six elements and is split when loaded, so v receives
        // elements 4 and 5.
        const auto values = load_all_f32(loader);
        EXPECT_EQ(values.at("first"), (std::vector<float>{fixture_value(1, 0), fixture_value(1, 1), fixture_value(1, 2),
                                                          fixture_value(1, 3), fixture_value(1, 4), fixture_value(1, 5)}));
        // The split thirds are byte ranges of one member, read with the member's compression.
        EXPECT_EQ(values.at("cond_stage_model.transformer.text_model.encoder.layers.1.self_attn.v_proj.bias"),
                  (std::vector<float>{fixture_value(2, 4), fixture_value(2, 5)}));
    }
}

// The members under a folder by key are the members of the whole name, the first of equal names
// winning, as a lookup of folder + key among all names finds them.
TEST(ZipMemberIndex, FindsWhatAWholeNameLookupFinds) {
    // The pieces overlap on purpose: "data/" and "data" followed by "/" spell the same name, so a
    // folder can end in the middle of what looks like one component.
    const char * const pieces[] = {"a", "b/", "data/", "data", "/", "0", "1"};
    // A fixed seed and a generator of its own give the same names on every run, so a failure can
    // be repeated.
    uint32_t           state    = 777;
    auto               next     = [&state](uint32_t n) {
        state = state * 1664525u + 1013904223u;
        // Uses the upper bits, because the low bits of such a generator repeat after short
        // periods.
        return (state >> 16) % n;
    };
    auto text = [&](int max_pieces) {
        std::string out;
        // Draws from 0 up to and including max_pieces, so empty folders, keys and member names
        // occur as well.
        for (uint32_t i = 0, n = next((uint32_t) max_pieces + 1); i < n; ++i) {
            out += pieces[next(sizeof(pieces) / sizeof(pieces[0]))];
        }
        return out;
    };
    for (int round = 0; round < 300; ++round) {
        std::vector<ZipEntryInfo> members;
        for (uint32_t i = 0, n = next(12); i < n; ++i) {
            members.push_back({text(5), i}); // repeats and prefixes of each other come up often
        }
        std::unordered_map<std::string, size_t> whole;
        for (size_t i = 0; i < members.size(); ++i) {
            // emplace leaves an existing key alone, so the first of equal names keeps its index;
            // this map is the reference the index is checked against.
            whole.emplace(members[i].name, i);
        }
        ZipMemberIndex index(members);
        for (int probe = 0; probe < 40; ++probe) {
            const std::string base = text(3), key = text(3);
            const auto        it   = whole.find(base + key);
            const auto &      keys = index.under(base);
            const auto        got  = keys.find(key);
            // Whether the key exists has to agree before the positions can be compared.
            ASSERT_EQ(got != keys.end(), it != whole.end()) << "'" << base << "' + '" << key << "'";
            if (got != keys.end()) {
                ASSERT_EQ(got->second, it->second) << "'" << base << "' + '" << key << "'";
            }
        }
    }
}

// A pickle of many keys under a very long folder name: each key is looked up without the folder.
TEST(PickleReader, ManyKeysUnderALongFolderName) {
    // A folder name of 16 MiB. Joining it to each of the 100000 keys would copy more than a
    // terabyte, so a lookup that builds whole names would make this test crawl.
    const std::string         folder(16 << 20, 'f');
    std::vector<ZipEntryInfo> members = {{folder + "data.pkl", 0}, {folder + "data/0", 24}};
    pickle                    p;
    for (int i = 0; i < 100000; ++i) {
        p.text(""); // each a name and then a key that names no member
    }
    p.tensor("t", "FloatStorage", 0, false, "0", 6, {2, 3}).stop();
    ModelLoader loader;
    ASSERT_TRUE(loader.parse_data_pkl((const uint8_t *) p.b.data(), p.b.size(), members, folder, 0, ""));
    EXPECT_EQ(describe(loader.storages()), "t | f32 | 2 [3, 2, 1, 1, 1] @1\n");
}

// An archive of many small pickles: each one's storages are looked up among all members, which must
// not mean indexing every member again for each pickle.
TEST(CkptReader, ArchiveOfManyPicklesReadsEachOne) {
    const int   n_pickles = 40000;
    scratch_dir dir;
    std::vector<zip_member> members;
    for (int i = 0; i < n_pickles; ++i) {
        pickle p;
        // Just four of the pickles hold a tensor; the others consist of the header and a stop.
        if (i % 10000 == 0) {
            p.tensor("t" + std::to_string(i), "FloatStorage", 0, false, "0", 6, {2, 3});
            // The storage goes in before its own pickle, which fixes the expected entry numbers:
            // ahead of m10000/data/0 lie 10000 pickles and one earlier storage, hence @10001.
            members.push_back({"m" + std::to_string(i) + "/data/0", float_bytes(1, 6)});
        }
        members.push_back({"m" + std::to_string(i) + "/data.pkl", p.stop().b});
    }
    write_bytes(dir.file("many.ckpt"), zip_bytes(members, false));
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_ckpt_file(dir.file("many.ckpt")));
    EXPECT_EQ(describe(loader.storages()), "t0 | f32 | 2 [3, 2, 1, 1, 1] @0\n"
                                           "t10000 | f32 | 2 [3, 2, 1, 1, 1] @10001\n"
                                           "t20000 | f32 | 2 [3, 2, 1, 1, 1] @20002\n"
                                           "t30000 | f32 | 2 [3, 2, 1, 1, 1] @30003\n");
}

TEST(CkptReader, ViewsPartWayIntoASharedStorageLoadTheirOwnElements) {
    scratch_dir dir;
    pickle      p;
    // Both halves of one storage; the key is given again as text, as the second half's own.
    p.tensor("lo", "FloatStorage", 0, false, "0", 6, {3}).tensor("hi", "FloatStorage", 0, false, "0", 6, {3}, 3).stop();
    // The member is deflated, so the second half cannot be read by seeking to its offset in the
    // file.
    write_bytes(dir.file("v.ckpt"), zip_bytes({{"a/data.pkl", p.b}, {"a/data/0", float_bytes(1, 6)}}, true));
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_ckpt_file(dir.file("v.ckpt")));
    const auto values = load_all_f32(loader);
    EXPECT_EQ(values.at("lo"), (std::vector<float>{fixture_value(1, 0), fixture_value(1, 1), fixture_value(1, 2)}));
    EXPECT_EQ(values.at("hi"), (std::vector<float>{fixture_value(1, 3), fixture_value(1, 4), fixture_value(1, 5)}));
}

// Sets the sizes of one member in its local and central headers.
void patch_sizes(std::string & zip, const std::string & name, int64_t comp, int64_t size) {
    auto put32 = [&](size_t at, int64_t v) {
        // A negative value leaves that field as it is, which lets a caller change just one of the
        // two sizes.
        if (v < 0) {
            return;
        }
        for (int i = 0; i < 4; ++i) {
            zip[at + i] = (char) ((v >> (8 * i)) & 0xff);
        }
    };
    // Visits each "PK" and then tests for the full signature, because these two letters may also
    // occur inside member data.
    for (size_t at = 0; (at = zip.find("PK", at)) != std::string::npos; ++at) {
        // In a local header the name starts at byte 30, with the compressed size at 18 and the
        // full size at 22.
        if (zip.compare(at, 4, "PK\x03\x04") == 0 && zip.compare(at + 30, name.size(), name) == 0) {
            put32(at + 18, comp);
            put32(at + 22, size);
        } else if (zip.compare(at, 4, "PK\x01\x02") == 0 && zip.compare(at + 46, name.size(), name) == 0) {
            // The central header is laid out differently: name at 46, sizes at 20 and 24. Both
            // copies are patched so that they agree with each other.
            put32(at + 20, comp);
            put32(at + 24, size);
        }
    }
}

struct archive_case {
    const char * label;
    bool         is_deflated;
    int          damage; // 0 truncated, 1 member claims more than it can give, 2 cut short, 3 checksum
    // Part of the expected log text; it shows at which stage the archive was turned down.
    const char * message;
};
TEST_ROW_NAME(archive_case, label)

class DamagedArchive : public testing::TestWithParam<archive_case> {};

TEST_P(DamagedArchive, IsRefusedWithAMessage) {
    const archive_case & c = GetParam();
    pickle               p;
    p.tensor("t", "FloatStorage", 0, false, "0", 6, {6}).stop();
    const std::string pkl(p.b + std::string(3000, '.')); // room for the damage to land inside
    std::string       zip = zip_bytes({{"a/data.pkl", pkl}, {"a/data/0", float_bytes(1, 6)}}, c.is_deflated);
    // The first match is the name in the local header. It is 10 characters long and the data
    // follows it directly.
    const size_t      pkl_at = zip.find("a/data.pkl") + 10; // start of the member's data
    switch (c.damage) {
    case 0:
        // The central directory is at the end of a zip, so cutting off the second half removes it.
        zip.resize(zip.size() / 2);
        break;
    case 1:
        // Claims 200 MiB of content while the compressed size stays as it was.
        patch_sizes(zip, "a/data.pkl", -1, 200u << 20);
        break;
    case 2:
        // Deflated: 4 compressed bytes end the stream long before the content is complete. Stored:
        // the full size becomes 100 more than the compressed size, although the two must be equal
        // without compression.
        patch_sizes(zip, "a/data.pkl", c.is_deflated ? 4 : -1, c.is_deflated ? -1 : (int64_t) pkl.size() + 100);
        break;
    case 3:
        // Flips bits in one data byte while the headers and the recorded checksum stay unchanged.
        zip[pkl_at + 20] ^= 0x55;
        break;
    }
    scratch_dir dir;
    write_bytes(dir.file("d.ckpt"), zip);
    set_sd_log_level(1);
    testing::internal::CaptureStdout();
    ModelLoader loader;
    EXPECT_FALSE(loader.init_from_ckpt_file(dir.file("d.ckpt")));
    const std::string log = testing::internal::GetCapturedStdout();
    set_sd_log_level(0);
    EXPECT_TRUE(loader.storages().empty());
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
}

// The message depends on the stage: damage seen in the archive's structure fails at opening, while
// damage in the data appears when the pickle is read.
const archive_case archive_cases[] = {
    {"truncated_stored", false, 0, "failed to open"},
    {"truncated_deflated", true, 0, "failed to open"},
    {"claims_too_much_stored", false, 1, "claims"},
    {"claims_too_much_deflated", true, 1, "claims"},
    {"cut_short_stored", false, 2, "failed to open"},
    {"cut_short_deflated", true, 2, "cannot be read"},
    {"checksum_stored", false, 3, "cannot be read"},
    {"checksum_deflated", true, 3, "cannot be read"},
};

INSTANTIATE_TEST_SUITE_P(Archives, DamagedArchive, testing::ValuesIn(archive_cases),
                         test_names::param_name);

TEST(CkptReader, TensorOutsideItsMemberFailsTheLoad) {
    scratch_dir dir;
    pickle      p;
    p.tensor("t", "FloatStorage", 0, false, "0", 6, {6}).stop();
    write_bytes(dir.file("c.ckpt"), zip_bytes({{"a/data.pkl", p.b}, {"a/data/0", float_bytes(1, 6)}}, false));
    ModelLoader loader;
    // This records a range of 24 bytes. The loader keeps it while the file is replaced by one
    // whose member has 5 floats, or 20 bytes.
    ASSERT_TRUE(loader.init_from_ckpt_file(dir.file("c.ckpt")));
    // The same names against a shorter member: the recorded range no longer fits.
    write_bytes(dir.file("c.ckpt"), zip_bytes({{"a/data.pkl", p.b}, {"a/data/0", float_bytes(1, 5)}}, false));
    std::map<std::string, ggml_tensor *> none;
    // Room for one tensor header and its 24 bytes of data plus alignment. The final false makes
    // ggml allocate the data inside the context, so the load has somewhere to write.
    ggml_init_params params = {ggml_tensor_overhead() + 64, nullptr, false};
    ggml_context *   ctx    = ggml_init(params);
    none["t"]               = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 6);
    set_sd_log_level(1);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(loader.load_tensors(none, nullptr));
    const std::string log = testing::internal::GetCapturedStdout();
    set_sd_log_level(0);
    EXPECT_NE(log.find("lie outside member 'a/data/0'"), std::string::npos) << log;
    // Freed last, because the tensor in the map and its data live in this context.
    ggml_free(ctx);
}

} // namespace
