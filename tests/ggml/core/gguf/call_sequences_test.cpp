// GGUF files through the flat interface in the orders a caller uses it: a file read and copied
// pair by pair and tensor by tensor into a new context (as the quantiser does), then written and
// read again; failed reads and writes followed by good ones; and a context edited between two
// writes.
#include "gguf_builder.h"
#include "test-names.h"

#include "ggml.h"
#include "gguf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Bytes of a fixed-size value.
size_t value_size(gguf_type type) {
    switch (type) {
        case GGUF_TYPE_UINT8:
        case GGUF_TYPE_INT8:
        case GGUF_TYPE_BOOL: return 1;
        case GGUF_TYPE_UINT16:
        case GGUF_TYPE_INT16: return 2;
        case GGUF_TYPE_UINT64:
        case GGUF_TYPE_INT64:
        case GGUF_TYPE_FLOAT64: return 8;
        default: return 4;
    }
}

// Every pair's key, type and value bytes as the file holds them, in order, for comparing
// contexts read from two files.
std::vector<std::string> pairs_of(const gguf_context * ctx) {
    std::vector<std::string> out;
    for (int i = 0; i < gguf_get_n_kv(ctx); ++i) {
        std::string row = std::string(gguf_get_key(ctx, i)) + ":" +
                          gguf_type_name(gguf_get_kv_type(ctx, i)) + "=";
        const gguf_type type = gguf_get_kv_type(ctx, i);
        if (type == GGUF_TYPE_STRING) {
            row += gguf_get_val_str(ctx, i);
        } else if (type == GGUF_TYPE_ARRAY) {
            row += std::string(gguf_type_name(gguf_get_arr_type(ctx, i))) + "[" +
                   std::to_string(gguf_get_arr_n(ctx, i)) + "]";
            for (int j = 0; j < gguf_get_arr_n(ctx, i); ++j) {
                if (gguf_get_arr_type(ctx, i) == GGUF_TYPE_STRING) {
                    row += std::string(" ") + gguf_get_arr_str(ctx, i, j);
                } else if (gguf_get_arr_type(ctx, i) == GGUF_TYPE_INT32) {
                    row += " " + std::to_string(
                                     static_cast<const int32_t *>(gguf_get_arr_data(ctx, i))[j]);
                }
            }
        } else {
            const uint8_t * p = static_cast<const uint8_t *>(gguf_get_val_data(ctx, i));
            for (size_t b = 0; b < value_size(type); ++b) {
                row += std::to_string(p[b]) + ",";
            }
        }
        out.push_back(row);
    }
    return out;
}

// A file read with its data: the GGUF context and the tensor context.
struct read_file_ctx {
    explicit read_file_ctx(const std::string & path) {
        ggml_context * t = nullptr;
        meta.reset(gguf_init_from_file(path.c_str(), {false, &t}));
        tensors.reset(t);
    }
    gguf_ptr meta;
    ggml_ptr tensors;
};

// Each tensor's name, type, shape and data bytes.
struct tensor_row {
    std::string name;
    ggml_type type;
    std::vector<int64_t> ne;
    std::vector<uint8_t> data;
    bool operator==(const tensor_row & o) const {
        return name == o.name && type == o.type && ne == o.ne && data == o.data;
    }
};

std::vector<tensor_row> tensors_of(const read_file_ctx & f) {
    std::vector<tensor_row> out;
    for (int i = 0; i < gguf_get_n_tensors(f.meta.get()); ++i) {
        const char * name = gguf_get_tensor_name(f.meta.get(), i);
        const ggml_tensor * t = ggml_get_tensor(f.tensors.get(), name);
        EXPECT_NE(t, nullptr) << name;
        if (!t) {
            continue;
        }
        const uint8_t * d = static_cast<const uint8_t *>(t->data);
        out.push_back(
            {name, t->type, {t->ne[0], t->ne[1], t->ne[2], t->ne[3]}, {d, d + ggml_nbytes(t)}});
    }
    return out;
}

// Removes the files it was given when the test ends.
struct scratch_files {
    ~scratch_files() {
        for (const std::string & p : paths) {
            std::remove(p.c_str());
        }
    }
    std::string add(const std::string & p) {
        paths.push_back(p);
        return p;
    }
    std::vector<std::string> paths;
};

// The pairs a lookup finds: the first of each key (a file may repeat one).
std::vector<std::string> first_of_each_key(const std::vector<std::string> & pairs) {
    std::vector<std::string> out, keys;
    for (const std::string & p : pairs) {
        const std::string key = p.substr(0, p.find(':'));
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
            keys.push_back(key);
            out.push_back(p);
        }
    }
    return out;
}

// What the quantiser does: a new context takes every pair of the file read and each of its
// tensors, and is written to path.
bool write_copy(const read_file_ctx & src, const std::string & path) {
    gguf_ptr copy(gguf_init_empty());
    gguf_set_kv(copy.get(), src.meta.get());
    for (int i = 0; i < gguf_get_n_tensors(src.meta.get()); ++i) {
        gguf_add_tensor(copy.get(), ggml_get_tensor(src.tensors.get(),
                                                    gguf_get_tensor_name(src.meta.get(), i)));
    }
    return gguf_write_to_file(copy.get(), path.c_str(), false);
}

struct copy_case {
    const char * name;
    uint32_t version;
    uint32_t alignment; // 0: the default
};
TEST_ROW_NAME(copy_case, name)

class GgufCopy : public testing::TestWithParam<copy_case> {};

// A file copied as the quantiser copies a model reads back into the pairs that lookups found in
// it and the same tensors at the same offsets; a copy of the copy is the same file, and the
// source reads as before.
TEST_P(GgufCopy, ReadsBackAsTheFileItWasCopiedFrom) {
    const copy_case & c = GetParam();
    scratch_files files;
    const std::vector<uint8_t> image = sample_image(c.version, c.alignment);
    const std::string in = files.add(write_temp_file(image, std::string("copy_in_") + c.name));
    const std::string out = files.add(write_temp_file({}, std::string("copy_out_") + c.name));
    const std::string out2 = files.add(write_temp_file({}, std::string("copy_out2_") + c.name));

    read_file_ctx src(in);
    ASSERT_NE(src.meta, nullptr);
    ASSERT_NE(src.tensors, nullptr);
    ASSERT_TRUE(write_copy(src, out));

    read_file_ctx back(out);
    ASSERT_NE(back.meta, nullptr);
    ASSERT_NE(back.tensors, nullptr);
    EXPECT_EQ(gguf_get_version(back.meta.get()), 3);
    EXPECT_EQ(gguf_get_alignment(back.meta.get()), gguf_get_alignment(src.meta.get()));
    EXPECT_EQ(pairs_of(back.meta.get()), first_of_each_key(pairs_of(src.meta.get())));
    EXPECT_TRUE(tensors_of(back) == tensors_of(src));
    for (int i = 0; i < gguf_get_n_tensors(src.meta.get()); ++i) {
        EXPECT_EQ(gguf_get_tensor_offset(back.meta.get(), i),
                  gguf_get_tensor_offset(src.meta.get(), i))
            << i;
    }
    const std::vector<uint8_t> written = read_file(out);
    ASSERT_TRUE(write_copy(back, out2));
    EXPECT_EQ(read_file(out2), written);

    // the metadata block of a copy is the written file's head, up to its data section
    gguf_ptr copy(gguf_init_empty());
    gguf_set_kv(copy.get(), back.meta.get());
    for (int i = 0; i < gguf_get_n_tensors(back.meta.get()); ++i) {
        gguf_add_tensor(copy.get(), ggml_get_tensor(back.tensors.get(),
                                                    gguf_get_tensor_name(back.meta.get(), i)));
    }
    const size_t meta_size = gguf_get_meta_size(copy.get());
    EXPECT_EQ(meta_size, gguf_get_data_offset(back.meta.get()));
    std::vector<uint8_t> meta(meta_size);
    gguf_get_meta_data(copy.get(), meta.data());
    ASSERT_LE(meta_size, written.size());
    EXPECT_EQ(meta, std::vector<uint8_t>(written.begin(), written.begin() + (long) meta_size));

    // the source read again, after the copies were written from it, is as it was
    read_file_ctx again(in);
    ASSERT_NE(again.meta, nullptr);
    EXPECT_EQ(pairs_of(again.meta.get()), pairs_of(src.meta.get()));
    EXPECT_TRUE(tensors_of(again) == tensors_of(src));
}

const copy_case k_copies[] = {
    {"v1", 1, 0}, {"v2", 2, 0}, {"v3", 3, 0}, {"v3_aligned_64", 3, 64}, {"v2_aligned_16", 2, 16},
};
INSTANTIATE_TEST_SUITE_P(Versions, GgufCopy, testing::ValuesIn(k_copies), test_names::param_name);

// A read that fails gives no context and leaves the caller's tensor context pointer null; the
// next read of a good file works.
TEST(GgufCalls, AFailedReadLeavesNothingForTheNextRead) {
    scratch_files files;
    const std::vector<uint8_t> image = sample_image(3);
    const std::string good = files.add(write_temp_file(image, "seq_good"));
    const std::string cut = files.add(write_temp_file(
        std::vector<uint8_t>(image.begin(), image.begin() + (long) sample_meta_end(3) - 3),
        "seq_cut"));
    // only a read of the data finds a data section cut short
    const std::string cut_data = files.add(
        write_temp_file(std::vector<uint8_t>(image.begin(), image.end() - 40), "seq_cut_data"));
    const std::string bad_magic =
        files.add(write_temp_file({'G', 'G', 'U', 'X', 3, 0, 0, 0}, "seq_magic"));

    for (const std::string & path : {files.add(good + ".missing"), cut, bad_magic}) {
        for (bool no_alloc : {false, true}) {
            ggml_context * t = nullptr;
            EXPECT_EQ(gguf_init_from_file(path.c_str(), {no_alloc, &t}), nullptr) << path;
            EXPECT_EQ(t, nullptr) << path;
        }
        EXPECT_EQ(gguf_init_from_file(path.c_str(), {false, nullptr}), nullptr) << path;
    }
    ggml_context * t = nullptr;
    EXPECT_EQ(gguf_init_from_file(cut_data.c_str(), {false, &t}), nullptr);
    EXPECT_EQ(t, nullptr);
    gguf_free(nullptr);

    read_file_ctx f(good);
    ASSERT_NE(f.meta, nullptr);
    ASSERT_NE(f.tensors, nullptr);
    EXPECT_EQ(gguf_get_n_tensors(f.meta.get()), (int) k_sample_tensors.size());
    // only the metadata: no tensor context is made
    gguf_ptr meta_only(gguf_init_from_file(good.c_str(), {true, nullptr}));
    ASSERT_NE(meta_only, nullptr);
    EXPECT_EQ(pairs_of(meta_only.get()), pairs_of(f.meta.get()));
}

// A write that cannot open its file reports false and leaves the context as it was; edits between
// two writes show in the second file only, and two writes of one context give the same bytes.
TEST(GgufCalls, EditsBetweenWritesShowInTheLaterFileOnly) {
    scratch_files files;
    const std::string a = files.add(write_temp_file({}, "edit_a"));
    const std::string b = files.add(write_temp_file({}, "edit_b"));
    const std::string c = files.add(write_temp_file({}, "edit_c"));

    ggml_ptr tctx(ggml_init({1 << 16, nullptr, false}));
    ggml_tensor * x = ggml_new_tensor_1d(tctx.get(), GGML_TYPE_F32, 6);
    ggml_set_name(x, "x");
    for (int i = 0; i < 6; ++i) {
        static_cast<float *>(x->data)[i] = (float) i;
    }
    gguf_ptr ctx(gguf_init_empty());
    gguf_set_val_u32(ctx.get(), "general.count", 7);
    gguf_set_val_str(ctx.get(), "general.name", "first");
    gguf_add_tensor(ctx.get(), x);

    EXPECT_FALSE(gguf_write_to_file(ctx.get(), (a + ".missing-dir/x.gguf").c_str(), false));
    ASSERT_TRUE(gguf_write_to_file(ctx.get(), a.c_str(), false));
    ASSERT_TRUE(gguf_write_to_file(ctx.get(), b.c_str(), false));
    EXPECT_EQ(read_file(a), read_file(b));

    gguf_set_val_str(ctx.get(), "general.count", "seven"); // same key, another type: still one pair
    gguf_remove_key(ctx.get(), "general.name");
    gguf_remove_key(ctx.get(), "general.absent");
    gguf_set_val_str(ctx.get(), "general.name", "second");
    EXPECT_EQ(gguf_get_n_kv(ctx.get()), 2);
    ASSERT_TRUE(gguf_write_to_file(ctx.get(), c.c_str(), false));

    read_file_ctx first(a), second(c);
    ASSERT_NE(first.meta, nullptr);
    ASSERT_NE(second.meta, nullptr);
    EXPECT_EQ(pairs_of(first.meta.get()),
              (std::vector<std::string>{"general.count:u32=7,0,0,0,", "general.name:str=first"}));
    EXPECT_EQ(pairs_of(second.meta.get()),
              (std::vector<std::string>{"general.count:str=seven", "general.name:str=second"}));
    EXPECT_TRUE(tensors_of(first) == tensors_of(second));
}

} // namespace
