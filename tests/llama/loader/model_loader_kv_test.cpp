// Typed metadata getters and overrides: kinds, GGUF types, required and optional keys, and the
// text form of values.
#include "loader/llama-model-loader.h"
#include "log_capture.h"
#include "model_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

using llama_test::gguf_file_builder;
using llama_test::log_capture;
using llama_test::scratch_dir;

namespace {

// The four kv_ helpers build one override each. Zeroing the struct and copying at most one byte
// less than the field keeps the key terminated; a longer key would be cut off.
llama_model_kv_override kv_int(const char * key, int64_t v) {
    llama_model_kv_override o = {};
    o.tag = LLAMA_KV_OVERRIDE_TYPE_INT;
    strncpy(o.key, key, sizeof(o.key) - 1);
    o.val_i64 = v;
    return o;
}

llama_model_kv_override kv_float(const char * key, double v) {
    llama_model_kv_override o = {};
    o.tag = LLAMA_KV_OVERRIDE_TYPE_FLOAT;
    strncpy(o.key, key, sizeof(o.key) - 1);
    o.val_f64 = v;
    return o;
}

llama_model_kv_override kv_bool(const char * key, bool v) {
    llama_model_kv_override o = {};
    o.tag = LLAMA_KV_OVERRIDE_TYPE_BOOL;
    strncpy(o.key, key, sizeof(o.key) - 1);
    o.val_bool = v;
    return o;
}

// The text value gets the same treatment as the key: cut to fit and always terminated.
llama_model_kv_override kv_str(const char * key, const char * v) {
    llama_model_kv_override o = {};
    o.tag = LLAMA_KV_OVERRIDE_TYPE_STR;
    strncpy(o.key, key, sizeof(o.key) - 1);
    strncpy(o.val_str, v, sizeof(o.val_str) - 1);
    return o;
}

// The zeroed entry that closes an override list; the loader receives a bare pointer without a
// length and needs it to find the end.
const llama_model_kv_override k_end = {};

class ModelLoaderKv : public ::testing::Test {
protected:
    // Writes one model with a key of nearly every kind the tests read. The fractions 0.5 and 0.25
    // are exact in binary, so they can be compared for equality. The feed-forward length, context
    // length and merges are left out, because some tests need absent keys.
    void SetUp() override {
        gguf_file_builder b;
        gguf_context * m = b.meta();
        gguf_set_val_str(m, "general.architecture", "llama");
        gguf_set_val_str(m, "general.name", "tiny");
        gguf_set_val_u32(m, "llama.embedding_length", 4096);
        gguf_set_val_i32(m, "llama.block_count", 32);        // stored with the wrong type on purpose
        gguf_set_val_f32(m, "llama.attention.layer_norm_rms_epsilon", 0.5f);
        gguf_set_val_bool(m, "llama.attention.causal", true);
        gguf_set_val_u16(m, "split.count", 0);
        gguf_set_val_u32(m, "llama.pooling_type", 2);
        const char * tokens[] = { "a", "b", "c" };
        gguf_set_arr_str(m, "tokenizer.ggml.tokens", tokens, 3);
        gguf_set_val_i8(m, "test.i8", -7);
        // The largest 64-bit value, which would come out as -1 if it were handled as signed.
        gguf_set_val_u64(m, "test.u64", 18446744073709551615ull);
        gguf_set_val_f64(m, "test.f64", 0.25);
        b.add_tensor("token_embd.weight", GGML_TYPE_F32, 4);
        b.write(dir.path("m.gguf"));
    }

    // Opens the fixture's model with the given overrides and adds the closing entry itself, so
    // callers pass only real ones. The list is gone when this returns, so the tests' later get_key
    // calls need the loader to hold its own copy.
    std::unique_ptr<llama_model_loader> open(const std::vector<llama_model_kv_override> & overrides = {}) {
        std::vector<llama_model_kv_override> list = overrides;
        list.push_back(k_end);
        return std::make_unique<llama_model_loader>(dir.path("m.gguf"), false, false, list.data());
    }

    scratch_dir dir;
    // Capturing starts before SetUp, so messages logged while a loader is constructed are
    // included.
    log_capture log;
};

// Reads a key into a throwaway value and returns the error text, or an empty string when the
// getter did not throw. T selects the getter and with it the GGUF type that is expected. A missing
// optional key also gives an empty string.
template <typename T>
std::string getter_error(llama_model_loader & ml, llm_kv kid, bool required) {
    T value{};
    try {
        ml.get_key(kid, value, required);
    } catch (const std::runtime_error & e) {
        return e.what();
    }
    return "";
}

} // namespace

TEST_F(ModelLoaderKv, ReadsEachTypeByKeyId) {
    auto ml = open();
    uint32_t n_embd = 0;
    float eps = 0;
    bool causal = false;
    std::string name;
    // Starts at 7 because the stored value is 0; a getter that returned true without writing would
    // be noticed.
    uint16_t split_count = 7;
    EXPECT_TRUE(ml->get_key(LLM_KV_EMBEDDING_LENGTH, n_embd));
    EXPECT_TRUE(ml->get_key(LLM_KV_ATTENTION_LAYERNORM_RMS_EPS, eps));
    EXPECT_TRUE(ml->get_key(LLM_KV_ATTENTION_CAUSAL, causal));
    EXPECT_TRUE(ml->get_key(LLM_KV_GENERAL_NAME, name));
    // Keys can be named by text as well as by id; the explicit std::string selects that overload.
    EXPECT_TRUE(ml->get_key(std::string("split.count"), split_count));
    EXPECT_EQ(n_embd, 4096u);
    EXPECT_EQ(eps, 0.5f);
    EXPECT_TRUE(causal);
    EXPECT_EQ(name, "tiny");
    EXPECT_EQ(split_count, 0);

    uint32_t n_tokens = 0;
    // Yields the number of elements, not the elements themselves.
    EXPECT_TRUE(ml->get_arr_n(LLM_KV_TOKENIZER_LIST, n_tokens));
    EXPECT_EQ(n_tokens, 3u);
}

TEST_F(ModelLoaderKv, OptionalKeyAbsentLeavesTheResult) {
    auto ml = open();
    // A caller can put its default in the variable first: an absent optional key returns false and
    // leaves 123 in place.
    uint32_t n_ff = 123;
    EXPECT_FALSE(ml->get_key(LLM_KV_FEED_FORWARD_LENGTH, n_ff, false));
    EXPECT_EQ(n_ff, 123u);
    EXPECT_EQ(getter_error<uint32_t>(*ml, LLM_KV_FEED_FORWARD_LENGTH, true),
              "key not found in model: llama.feed_forward_length");
}

TEST_F(ModelLoaderKv, WrongStoredTypeFailsEvenWhenOptional) {
    auto ml = open();
    // Optional only excuses a key that is absent. One that is present with another type is an
    // error either way, and there is no conversion even where the value 32 would fit.
    for (bool required : { true, false }) {
        EXPECT_EQ(getter_error<uint32_t>(*ml, LLM_KV_BLOCK_COUNT, required),
                  "key llama.block_count has wrong type i32 but expected type u32");
    }
    EXPECT_EQ(getter_error<float>(*ml, LLM_KV_EMBEDDING_LENGTH, false),
              "key llama.embedding_length has wrong type u32 but expected type f32");
    // The same key reads fine into a signed variable, since the variable's type decides what is
    // expected.
    int32_t n_layer = 0;
    EXPECT_TRUE(ml->get_key(LLM_KV_BLOCK_COUNT, n_layer));
    EXPECT_EQ(n_layer, 32);

    // An array read as a scalar, and a scalar read as an array.
    EXPECT_EQ(getter_error<std::string>(*ml, LLM_KV_TOKENIZER_LIST, true),
              "key tokenizer.ggml.tokens has wrong type arr but expected type str");
    uint32_t n = 0;
    try {
        ml->get_arr_n(LLM_KV_GENERAL_NAME, n);
        // Reached only when the call did not throw, so a wrongly accepted key cannot pass
        // unnoticed.
        ADD_FAILURE() << "get_arr_n accepted a string";
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "key general.name has wrong type str but expected type arr");
    }
    try {
        ml->get_arr_n(LLM_KV_TOKENIZER_MERGES, n);
        ADD_FAILURE() << "get_arr_n found a missing key";
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "key not found in model: tokenizer.ggml.merges");
    }
}

TEST_F(ModelLoaderKv, PoolingTypeIsUnspecifiedWhenAbsent) {
    auto ml = open();
    // Starts with a value other than the stored one, so that the stored 2, LLAMA_POOLING_TYPE_CLS,
    // can only come from the file.
    enum llama_pooling_type pooling = LLAMA_POOLING_TYPE_NONE;
    EXPECT_TRUE(ml->get_key(LLM_KV_POOLING_TYPE, pooling, false));
    EXPECT_EQ(pooling, LLAMA_POOLING_TYPE_CLS);

    auto other = open({ kv_str("llama.pooling_type", "x") });
    // a wrongly typed override leaves the file's value
    EXPECT_TRUE(other->get_key(LLM_KV_POOLING_TYPE, pooling, false));
    EXPECT_EQ(pooling, LLAMA_POOLING_TYPE_CLS);

    // Needs a file of its own because the fixture's file has the key. It contains no tensors and
    // is opened with a null override list, both of which the loader accepts.
    gguf_file_builder b;
    gguf_set_val_str(b.meta(), "general.architecture", "bert");
    b.write(dir.path("bert.gguf"));
    llama_model_loader bert(dir.path("bert.gguf"), false, false, nullptr);
    // Differs from the other optional keys: the result is false, yet the variable is overwritten,
    // here from CLS to UNSPECIFIED.
    EXPECT_FALSE(bert.get_key(LLM_KV_POOLING_TYPE, pooling, false));
    EXPECT_EQ(pooling, LLAMA_POOLING_TYPE_UNSPECIFIED);
}

TEST_F(ModelLoaderKv, OverrideOfTheRightKindSuppliesAMissingRequiredKey) {
    // The fixture's file has no context length, so without the override this required read would
    // throw.
    auto ml = open({ kv_int("llama.context_length", 8192) });
    uint32_t n_ctx = 0;
    EXPECT_TRUE(ml->get_key(LLM_KV_CONTEXT_LENGTH, n_ctx));
    EXPECT_EQ(n_ctx, 8192u);
    EXPECT_TRUE(log.contains("validate_override: Using metadata override (  int) 'llama.context_length' = 8192\n"));
}

TEST_F(ModelLoaderKv, OverridesOfEachKindReplaceTheFileValue) {
    // The integers are chosen to overflow their targets: 2^32 + 5 keeps its low 32 bits and
    // becomes 5, and 65537 keeps its low 16 bits and becomes 1.
    auto ml = open({ kv_int("llama.embedding_length", (int64_t(1) << 32) + 5),
                     kv_float("llama.attention.layer_norm_rms_epsilon", 0.125),
                     kv_bool("llama.attention.causal", false),
                     kv_str("general.name", "renamed"),
                     kv_int("split.count", 65536 + 1) });
    uint32_t n_embd = 0;
    // The variables start with values that differ from the overrides, so each check shows that the
    // getter wrote its result.
    float eps = 0;
    bool causal = true;
    std::string name;
    uint16_t split_count = 0;
    ml->get_key(LLM_KV_EMBEDDING_LENGTH, n_embd);
    ml->get_key(LLM_KV_ATTENTION_LAYERNORM_RMS_EPS, eps);
    ml->get_key(LLM_KV_ATTENTION_CAUSAL, causal);
    ml->get_key(LLM_KV_GENERAL_NAME, name);
    ml->get_key(std::string("split.count"), split_count);
    EXPECT_EQ(n_embd, 5u); // truncated to 32 bits
    EXPECT_EQ(eps, 0.125f);
    EXPECT_FALSE(causal);
    EXPECT_EQ(name, "renamed");
    EXPECT_EQ(split_count, 1);
    // The type name in brackets is padded to five characters, and a float is printed with six
    // decimals.
    EXPECT_TRUE(log.contains("validate_override: Using metadata override (float) 'llama.attention.layer_norm_rms_epsilon' = 0.125000\n"));
    EXPECT_TRUE(log.contains("validate_override: Using metadata override ( bool) 'llama.attention.causal' = false\n"));
    EXPECT_TRUE(log.contains("validate_override: Using metadata override (  str) 'general.name' = renamed\n"));
}

TEST_F(ModelLoaderKv, OverrideOfTheWrongKindWarnsAndTheFileCounts) {
    // The key is stored as u32, which takes an int override; a float one is not converted but
    // ignored with a warning.
    auto ml = open({ kv_float("llama.embedding_length", 1.0) });
    uint32_t n_embd = 0;
    ml->get_key(LLM_KV_EMBEDDING_LENGTH, n_embd);
    EXPECT_EQ(n_embd, 4096u);
    bool warned = false;
    // Walks the lines instead of using contains(), because the level has to be checked along with
    // the text.
    for (const auto & line : log.lines()) {
        if (line.second == "validate_override: Warning: Bad metadata override type for key 'llama.embedding_length', "
                           "expected int but got float\n") {
            warned = line.first == GGML_LOG_LEVEL_WARN;
        }
    }
    EXPECT_TRUE(warned);
}

TEST_F(ModelLoaderKv, FirstOfTwoOverridesOfAKeyWins) {
    // Later duplicates have no effect: of 1 and 2 the getter returns 1.
    auto ml = open({ kv_int("llama.embedding_length", 1), kv_int("llama.embedding_length", 2) });
    uint32_t n_embd = 0;
    ml->get_key(LLM_KV_EMBEDDING_LENGTH, n_embd);
    EXPECT_EQ(n_embd, 1u);
}

TEST_F(ModelLoaderKv, ArchitectureOverrideSelectsTheArchitecture) {
    // The architecture name is the prefix of the model's keys, so this override also changes which
    // keys are looked up: the file's llama.* entries no longer match the names built for qwen2.
    auto ml = open({ kv_str("general.architecture", "qwen2") });
    EXPECT_EQ(ml->get_arch(), LLM_ARCH_QWEN2);
    EXPECT_EQ(ml->key_names(LLM_KV_CONTEXT_LENGTH), "qwen2.context_length");
}

TEST_F(ModelLoaderKv, TextMapHoldsScalarsAsText) {
    // The map shows what the file contains, so the override is not reflected and the name stays
    // "tiny".
    auto ml = open({ kv_str("general.name", "not in the map") });
    const auto texts = ml->kv_text_map();
    EXPECT_EQ(texts.at("general.name"), "tiny");
    EXPECT_EQ(texts.at("llama.attention.causal"), "true");
    EXPECT_EQ(texts.at("llama.attention.layer_norm_rms_epsilon"), "0.500000");
    EXPECT_EQ(texts.at("llama.block_count"), "32");
    EXPECT_EQ(texts.at("test.i8"), "-7");
    EXPECT_EQ(texts.at("test.u64"), "18446744073709551615");
    EXPECT_EQ(texts.at("test.f64"), "0.250000");
    // Arrays are left out of the map altogether.
    EXPECT_EQ(texts.count("tokenizer.ggml.tokens"), 0u);
}

// The last argument is an element index into the data, so index 1 picks -300. A type that has no
// text form is named by its number, 9 for GGUF_TYPE_ARRAY, and does not throw.
TEST(GgufKvToStr, ElementsAndUnknownTypes) {
    const int16_t values[] = { 5, -300 };
    EXPECT_EQ(llama_gguf_kv_to_str(GGUF_TYPE_INT16, values, 1), "-300");
    const float f = 0.5f;
    EXPECT_EQ(llama_gguf_kv_to_str(GGUF_TYPE_FLOAT32, &f, 0), "0.500000");
    EXPECT_EQ(llama_gguf_kv_to_str(GGUF_TYPE_ARRAY, &f, 0), "unknown type 9");
}

// A file may hold any byte where a bool is stored; it reads as true, without touching an invalid
// bool object.
TEST(ModelLoaderKvBool, AnyNonZeroByteIsTrue) {
    scratch_dir dir;
    const std::string path = dir.path("b.gguf");
    {
        gguf_file_builder b;
        gguf_set_val_str(b.meta(), "general.architecture", "llama");
        // Stored as false, so a true result can come only from the byte patched below.
        gguf_set_val_bool(b.meta(), "llama.attention.causal", false);
        b.write(path);
    }
    // The whole file is read to find where the key's text lies; its distance from the start of the
    // image is also its offset in the file.
    std::vector<char> image(llama_test::file_size(path));
    // "r+b" allows writing in place without cutting the file to nothing first.
    FILE * f = fopen(path.c_str(), "r+b");
    ASSERT_EQ(fread(image.data(), 1, image.size(), f), image.size());
    const std::string key = "llama.attention.causal";
    const auto at = std::search(image.begin(), image.end(), key.begin(), key.end());
    ASSERT_NE(at, image.end());
    // key text, then the u32 value type, then the one value byte
    fseek(f, (long) (at - image.begin() + key.size() + 4), SEEK_SET);
    // 37 is neither 0 nor 1, so a comparison with 1 would wrongly give false.
    fputc(37, f);
    // Closing flushes the changed byte, which has to be on file before the loader opens it.
    fclose(f);

    log_capture log;
    llama_model_loader ml(path, false, false, nullptr);
    bool causal = false;
    EXPECT_TRUE(ml.get_key(LLM_KV_ATTENTION_CAUSAL, causal));
    EXPECT_TRUE(causal);
    // The text map has to agree with the getter about the odd byte.
    EXPECT_EQ(ml.kv_text_map().at(key), "true");
}
