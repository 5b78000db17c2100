// A model record that held a larger model: the adapter keeps one record per engine for the life of
// the process and only frees its tensor context between loads, so a later load into it must know
// only its own tensors. A file whose header counts one layer fewer than its records hold is
// refused at the first record of the extra layer; after a two-layer model it must be refused the
// same way (the old layer's names pointed into the freed context).
#include "gpt-neox.h"
#include "gpt-test-load.h"
#include "gpt2-test-model.h"
#include "gpt2.h"
#include "gptj-test-model.h"
#include "gptj.h"
#include "mpt-test-model.h"
#include "mpt.h"
#include "neox-test-model.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace {

using namespace gpt_test;

using paths_t = std::vector<std::string>;

struct reuse_case {
    const char * name;
    bytes        file;       // a model of two layers
    size_t       n_layer_at; // byte offset of the header's layer count
    // The last result of loading the paths in turn into one record.
    std::function<LoadResult(const paths_t &)> load;
};
TEST_ROW_NAME(reuse_case, name)

template <typename Model, typename Load> std::function<LoadResult(const paths_t &)> in_turn(Load load) {
    return [load](const paths_t & paths) {
        gpt_vocab vocab;
        return load_in_turn<Model>(load, paths, vocab);
    };
}

class GptReusedRecord : public testing::TestWithParam<reuse_case> {};

TEST_P(GptReusedRecord, KnowsOnlyTheTensorsOfTheModelNowLoaded) {
    const bytes & whole = GetParam().file;
    bytes one_layer = whole;
    int32_t n_layer = 0;
    memcpy(&n_layer, one_layer.data() + GetParam().n_layer_at, 4);
    ASSERT_EQ(n_layer, 2);
    n_layer = 1;
    memcpy(one_layer.data() + GetParam().n_layer_at, &n_layer, 4);
    const std::string whole_path = save_file("reused-record-whole.bin", whole);
    const std::string short_path = save_file("reused-record-short.bin", one_layer);

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const LoadResult whole_result = GetParam().load({ whole_path });
    const LoadResult fresh = GetParam().load({ short_path });
    const std::string fresh_err = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    const LoadResult reused = GetParam().load({ whole_path, short_path });
    const std::string reused_err = testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    std::remove(whole_path.c_str());
    std::remove(short_path.c_str());

    ASSERT_EQ(whole_result, LOAD_SUCCESS);
    EXPECT_EQ(fresh, LOAD_FAIL);
    EXPECT_NE(fresh_err.find("unknown tensor"), std::string::npos) << fresh_err;
    EXPECT_EQ(reused, fresh);
    EXPECT_EQ(reused_err, fresh_err);
}

// n_layer is the fifth header word of GPT-2, GPT-J and GPT-NeoX files, the fourth of MPT files.
INSTANTIATE_TEST_SUITE_P(
    Engines, GptReusedRecord,
    testing::Values(
        reuse_case{ "gpt2_v1", gpt2_file(make_gpt2_weights(stored::f16, 3, true)), 20,
                    in_turn<gpt2_v1_model>([](const std::string & p, gpt2_v1_model & m, gpt_vocab & v) {
                        return legacy_gpt2_model_load(p, m, v, 200);
                    }) },
        reuse_case{ "gpt2_v2", gpt2_file(make_gpt2_v2_weights(stored::f32, 3)), 20,
                    in_turn<gpt2_v2_model>([](const std::string & p, gpt2_v2_model & m, gpt_vocab & v) {
                        return gpt2_v2_model_load(p, m, v, 201, 0);
                    }) },
        reuse_case{ "gpt2_v3", gpt2_file(make_gpt2_weights(stored::f32, 3)), 20,
                    in_turn<gpt2_model>([](const std::string & p, gpt2_model & m, gpt_vocab & v) {
                        return gpt2_model_load(p, m, v, 203, 0);
                    }) },
        reuse_case{ "gptj_v1", gptj_file(make_gptj_weights(stored::f16, 3, true)), 20,
                    in_turn<gptj_v1_model>([](const std::string & p, gptj_v1_model & m, gpt_vocab & v) {
                        return legacy_gptj_model_load(p, m, v, 101);
                    }) },
        reuse_case{ "gptj_v2", gptj_file(make_gptj_v2_weights(stored::f32, 3)), 20,
                    in_turn<gptj_v2_model>([](const std::string & p, gptj_v2_model & m, gpt_vocab & v) {
                        return gptj_v2_model_load(p, m, v, 0);
                    }) },
        reuse_case{ "gptj_v3", gptj_file(make_gptj_weights(stored::f32, 3)), 20,
                    in_turn<gptj_model>([](const std::string & p, gptj_model & m, gpt_vocab & v) {
                        return gptj_model_load(p, m, v, 0);
                    }) },
        reuse_case{ "neox_v2", neox_file(make_neox_v2_f32_weights()), 20,
                    in_turn<gpt_neox_v2_model>([](const std::string & p, gpt_neox_v2_model & m, gpt_vocab & v) {
                        return gpt_neox_v2_model_load(p, m, v, 403);
                    }) },
        reuse_case{ "neox_v3", neox_file(make_neox_weights(stored::f32, 5, 1)), 20,
                    in_turn<gpt_neox_model>([](const std::string & p, gpt_neox_model & m, gpt_vocab & v) {
                        return gpt_neox_model_load(p, m, v, 405, 0);
                    }) },
        reuse_case{ "mpt", mpt_file(make_mpt_weights(stored::f32, 5, 0.0f)), 16,
                    in_turn<mpt_model>([](const std::string & p, mpt_model & m, gpt_vocab & v) {
                        return mpt_model_load(p, m, v, 0) ? LOAD_SUCCESS : LOAD_FAIL;
                    }) }),
    test_names::param_name);

} // namespace
