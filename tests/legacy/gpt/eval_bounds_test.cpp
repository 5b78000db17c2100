// What every GPT-family engine refuses before it builds a graph: ids outside the vocabulary at
// evaluation (the row gathers would stop the process or read past the embedding), a header whose
// rotary count is odd (the rotary kernels turn pairs and stop on an odd count), and one with more
// layers than the evaluation graph holds (the library stops the process on the entry past it).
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

// Every fixture has 40 tokens.
constexpr int32_t k_fixture_vocab = 40;
// The expected messages further down spell out 40 and 39, so a fixture with another vocabulary
// size has to fail at compile time instead of in a puzzling text comparison.
static_assert(k_fixture_vocab == k_vocab && k_fixture_vocab == gptj_dims::k_vocab &&
              k_fixture_vocab == neox_dims::k_vocab && k_fixture_vocab == mpt_dims::k_vocab);

// Both flags start out false, so a failed load also reads as not evaluated. A test that expects a
// refusal from the evaluation must therefore check `loaded` too, or it could pass for the wrong
// reason.
struct eval_outcome {
    bool        loaded    = false;
    bool        evaluated = false;
    std::string err;
};

// Loads `file` with `load` and evaluates `ids` from position 0 with `eval` when it loaded; err is
// what the step that ended printed.
template <typename Model, typename Load, typename Eval>
eval_outcome load_and_eval(const bytes & file, Load load, Eval eval, const std::vector<int32_t> & ids) {
    loaded_model<Model> g(file, 16, load);
    eval_outcome out;
    out.loaded = g.result == LOAD_SUCCESS;
    out.err    = g.err;
    // The model is not touched after a failed load; err then holds the loader's message.
    if (!out.loaded) {
        return out;
    }
    std::vector<float> logits;
    uint64_t mem_per_token = 0;
    // Capturing starts only now, so the loader's output cannot mix with that of the evaluation,
    // which replaces err even when it printed nothing.
    testing::internal::CaptureStderr();
    out.evaluated = eval(g.model, ids, logits, mem_per_token);
    out.err       = testing::internal::GetCapturedStderr();
    return out;
}

// The fixture's weights, or with n_layer > 0 that many copies of its first layer.
template <typename Weights> Weights with_layers(Weights w, int n_layer) {
    if (n_layer > 0) {
        w.layers.assign((size_t) n_layer, w.layers.front());
    }
    return w;
}

// The std::function hides the model type of each engine, which lets one test body serve them all.
// Each call of `run` builds the file and loads it afresh, so calls share no model. With n_layer 0
// the fixture keeps its own layer count.
struct engine_case {
    const char * name;
    int         max_layers; // the most its evaluation graph holds
    std::function<eval_outcome(const std::vector<int32_t> &, int n_layer)> run;
};
TEST_ROW_NAME(engine_case, name)

using ids_t = std::vector<int32_t>;
using logits_t = std::vector<float>;

// Serves two rows of the table. A clip of 0 builds the graph without clamps, while 1 adds one per
// layer, which lowers the limit from 221 layers to 215.
eval_outcome run_mpt(float clip, const ids_t & ids, int n_layer) {
    return load_and_eval<mpt_model>(
        mpt_file(with_layers(make_mpt_weights(stored::f32, 5, clip), n_layer)),
        [](const std::string & p, mpt_model & m, gpt_vocab & v) { return mpt_model_load(p, m, v, 0) ? LOAD_SUCCESS : LOAD_FAIL; },
        [](mpt_model & m, const ids_t & x, logits_t & l, uint64_t & mpt) { return mpt_eval(m, 1, 0, x, l, false, mpt, true); },
        ids);
}

// Each limit is exact and tested from both sides: a value too high fails when that many layers are
// loaded, one too low fails because one layer more still loads. The limits follow from the graph's
// capacity and the nodes per layer, so adding an operation to an engine's layer can require a new
// number here.
const engine_case k_engines[] = {
    { "gpt2_v1", 81,
      [](const ids_t & ids, int n_layer) {
          // The same 200 goes to the load and to the evaluation. The gpt2_v3 row passes its number
          // to the load only.
          return load_and_eval<gpt2_v1_model>(
              gpt2_file(with_layers(make_gpt2_weights(stored::f16, 3, true), n_layer)),
              [](const std::string & p, gpt2_v1_model & m, gpt_vocab & v) { return legacy_gpt2_model_load(p, m, v, 200); },
              [](gpt2_v1_model & m, const ids_t & x, logits_t & l, uint64_t & mpt) {
                  return legacy_gpt2_eval(m, 1, 0, x, l, mpt, 200);
              },
              ids);
      } },
    { "gpt2_v2", 85,
      [](const ids_t & ids, int n_layer) {
          // The second generation has weight makers of its own, because its model and loader
          // differ from those of the other two rows.
          return load_and_eval<gpt2_v2_model>(
              gpt2_file(with_layers(make_gpt2_v2_weights(stored::f32, 3), n_layer)),
              [](const std::string & p, gpt2_v2_model & m, gpt_vocab & v) { return gpt2_v2_model_load(p, m, v, 201, 0); },
              [](gpt2_v2_model & m, const ids_t & x, logits_t & l, uint64_t & mpt) {
                  return gpt2_v2_eval(m, 1, 0, x, l, mpt, 201);
              },
              ids);
      } },
    { "gpt2_v3", 170,
      [](const ids_t & ids, int n_layer) {
          // Built by the same weight maker as gpt2_v1, but with 32-bit weights and without the
          // third argument. Its limit is twice that of gpt2_v2, 170 against 85.
          return load_and_eval<gpt2_model>(
              gpt2_file(with_layers(make_gpt2_weights(stored::f32, 3), n_layer)),
              [](const std::string & p, gpt2_model & m, gpt_vocab & v) { return gpt2_model_load(p, m, v, 203, 0); },
              [](gpt2_model & m, const ids_t & x, logits_t & l, uint64_t & mpt) {
                  return gpt2_eval(m, 1, 0, x, l, mpt, true);
              },
              ids);
      } },
    { "gptj_v1", 104,
      [](const ids_t & ids, int n_layer) {
          // As with gpt2_v1, load and evaluation receive the same number, here 101.
          return load_and_eval<gptj_v1_model>(
              gptj_file(with_layers(make_gptj_weights(stored::f16, 3, true), n_layer)),
              [](const std::string & p, gptj_v1_model & m, gpt_vocab & v) { return legacy_gptj_model_load(p, m, v, 101); },
              [](gptj_v1_model & m, const ids_t & x, logits_t & l, uint64_t & mpt) {
                  return legacy_gptj_eval(m, 1, 0, x, l, mpt, 101);
              },
              ids);
      } },
    { "gptj_v2", 104,
      [](const ids_t & ids, int n_layer) {
          // Neither the load nor the evaluation takes a format number here, unlike the row above.
          return load_and_eval<gptj_v2_model>(
              gptj_file(with_layers(make_gptj_v2_weights(stored::f32, 3), n_layer)),
              [](const std::string & p, gptj_v2_model & m, gpt_vocab & v) { return gptj_v2_model_load(p, m, v, 0); },
              [](gptj_v2_model & m, const ids_t & x, logits_t & l, uint64_t & mpt) {
                  return gptj_v2_eval(m, 1, 0, x, l, mpt);
              },
              ids);
      } },
    { "gptj_v3", 209,
      [](const ids_t & ids, int n_layer) {
          return load_and_eval<gptj_model>(
              gptj_file(with_layers(make_gptj_weights(stored::f32, 3), n_layer)),
              [](const std::string & p, gptj_model & m, gpt_vocab & v) { return gptj_model_load(p, m, v, 0); },
              [](gptj_model & m, const ids_t & x, logits_t & l, uint64_t & mpt) {
                  return gptj_eval(m, 1, 0, x, l, mpt, true);
              },
              ids);
      } },
    { "neox_v2", 80,
      [](const ids_t & ids, int n_layer) {
          // Only the loader is given the 403; the evaluation works from the loaded model.
          return load_and_eval<gpt_neox_v2_model>(
              neox_file(with_layers(make_neox_v2_f32_weights(), n_layer)),
              [](const std::string & p, gpt_neox_v2_model & m, gpt_vocab & v) {
                  return gpt_neox_v2_model_load(p, m, v, 403);
              },
              [](gpt_neox_v2_model & m, const ids_t & x, logits_t & l, uint64_t & mpt) {
                  return gpt_neox_v2_eval(m, 1, 0, x, l, mpt);
              },
              ids);
      } },
    { "neox_v3", 160,
      [](const ids_t & ids, int n_layer) {
          // Twice the layers of neox_v2 fit here, 160 against 80.
          return load_and_eval<gpt_neox_model>(
              neox_file(with_layers(make_neox_weights(stored::f32, 5, 1), n_layer)),
              [](const std::string & p, gpt_neox_model & m, gpt_vocab & v) {
                  return gpt_neox_model_load(p, m, v, 405, 0);
              },
              [](gpt_neox_model & m, const ids_t & x, logits_t & l, uint64_t & mpt) {
                  return gpt_neox_eval(m, 1, 0, x, l, mpt, true);
              },
              ids);
      } },
    { "mpt", 221, [](const ids_t & ids, int n_layer) { return run_mpt(0.0f, ids, n_layer); } },
    // a clamp more in every layer
    { "mpt_clip", 215, [](const ids_t & ids, int n_layer) { return run_mpt(1.0f, ids, n_layer); } },
};

// Adds nothing to the gtest base class. A separate name per test lets the same engine table be
// instantiated for ids and for layer counts independently.
class GptEvalIds : public testing::TestWithParam<engine_case> {};

TEST_P(GptEvalIds, OutsideTheVocabularyAreRefusedWithTheirIndex) {
    // The first id is valid and the second is the first one past the end. The message must then
    // name index 1, which shows that the whole batch is checked and the offender's own position
    // reported.
    const eval_outcome past = GetParam().run({ 1, k_fixture_vocab }, 0);
    // Without a loaded model the refusal below would say nothing about ids, so the test stops here
    // with the loader's message.
    ASSERT_TRUE(past.loaded) << past.err;
    EXPECT_FALSE(past.evaluated);
    EXPECT_NE(past.err.find("token id 40 at index 1 lies outside the vocabulary (0 .. 39)"), std::string::npos)
        << past.err;
    // A check against the upper end alone would let -1 through, so the lower end gets its own
    // case.
    const eval_outcome negative = GetParam().run({ -1 }, 0);
    EXPECT_FALSE(negative.evaluated);
    EXPECT_NE(negative.err.find("token id -1 at index 0"), std::string::npos) << negative.err;
    // Both ends of the valid range, 0 and 39, must still be accepted; a comparison off by one
    // would refuse the last token.
    EXPECT_TRUE(GetParam().run({ 0, k_fixture_vocab - 1 }, 0).evaluated);
}

// param_name turns each row's name into the test's suffix, so names must be unique and consist of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Engines, GptEvalIds, testing::ValuesIn(k_engines), test_names::param_name);

class GptGraphLayers : public testing::TestWithParam<engine_case> {};

// The most layers evaluate a batch of several ids (the larger graph); one more is refused at load
// with the counts, instead of stopping the process at the first evaluation.
TEST_P(GptGraphLayers, BeyondTheGraphAreRefusedAtLoad) {
    const int max_layers = GetParam().max_layers;
    // Loading alone would not prove the limit: the graph is built during evaluation, and an entry
    // too many would end the whole test process there.
    const eval_outcome most = GetParam().run({ 1, 2, 3 }, max_layers);
    ASSERT_TRUE(most.loaded) << most.err;
    EXPECT_TRUE(most.evaluated) << most.err;
    const eval_outcome over = GetParam().run({ 1, 2, 3 }, max_layers + 1);
    // load_and_eval returns before evaluating when the load fails, so the graph that would
    // overflow is never built.
    EXPECT_FALSE(over.loaded);
    // The message has to quote the refused count, for example 82 layers for gpt2_v1, whose limit
    // is 81. This ties the failure to the layer check rather than to some other load error.
    EXPECT_NE(over.err.find("its " + std::to_string(max_layers + 1) + " layers need a graph of"), std::string::npos)
        << over.err;
}

INSTANTIATE_TEST_SUITE_P(Engines, GptGraphLayers, testing::ValuesIn(k_engines), test_names::param_name);

// Holds a complete, valid model file. The test damages a copy of it, so the row itself stays
// intact.
struct rotary_case {
    const char * name;
    bytes        file; // n_rot is the header's sixth word
    std::function<LoadResult(const std::string &, gpt_vocab &)> load;
};
TEST_ROW_NAME(rotary_case, name)

class GptOddRotary : public testing::TestWithParam<rotary_case> {};

TEST_P(GptOddRotary, HeaderIsRefused) {
    bytes file = GetParam().file;
    int32_t n_rot = 0;
    // The count sits 24 bytes into the file, after six 4-byte words. memcpy reads it without
    // assuming anything about the alignment of the byte buffer.
    memcpy(&n_rot, file.data() + 24, 4);
    // Guards the edit that follows: the count has to stay positive after losing one, or the loader
    // could refuse it for being zero instead of odd.
    ASSERT_GT(n_rot, 1);
    // An even count becomes odd, 4 for instance becoming 3. Going down rather than up avoids
    // exceeding any upper limit the original count respected.
    n_rot -= 1;
    memcpy(file.data() + 24, &n_rot, 4);
    const std::string path = save_file("odd-rotary.bin", file);
    gpt_vocab vocab;
    // Standard output is captured only to keep the loader's progress text out of the test log.
    // gtest allows one capture per stream at a time, so both must be ended below, even though the
    // first text is thrown away.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const LoadResult result = GetParam().load(path, vocab);
    testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    // The temporary file goes before the checks, once the loader is done with it, so a failed
    // expectation does not leave it behind.
    std::remove(path.c_str());
    EXPECT_EQ(result, LOAD_FAIL);
    // The text must contain the changed count and the fixtures' context length of 16. A loader
    // that failed for another reason, such as a truncated file, would not print it.
    EXPECT_NE(err.find("n_rot " + std::to_string(n_rot) + ", n_ctx 16 describe no model"), std::string::npos) << err;
}

// Loads into a record that is freed again, whatever came of the load.
template <typename Model, typename Load> LoadResult load_once(Load load, const std::string & path, gpt_vocab & vocab) {
    // A list of one path reduces the shared helper for successive loads to a single load.
    return load_in_turn<Model>(load, { path }, vocab);
}

// Only the GPT-J and GPT-NeoX engines are listed; GPT-2 and MPT use no rotary positions.
INSTANTIATE_TEST_SUITE_P(
    Engines, GptOddRotary,
    testing::Values(
        rotary_case{ "gptj_v1", gptj_file(make_gptj_weights(stored::f16, 3, true)),
                     [](const std::string & p, gpt_vocab & v) {
                         // Two lambdas are nested here: the outer one hides the model type from
                         // rotary_case, and the inner one adds the loader's extra argument to the
                         // three that load_once supplies.
                         return load_once<gptj_v1_model>(
                             [](const std::string & q, gptj_v1_model & m, gpt_vocab & w) {
                                 return legacy_gptj_model_load(q, m, w, 101);
                             },
                             p, v);
                     } },
        rotary_case{ "gptj_v2", gptj_file(make_gptj_v2_weights(stored::f32, 3)),
                     [](const std::string & p, gpt_vocab & v) {
                         return load_once<gptj_v2_model>(
                             [](const std::string & q, gptj_v2_model & m, gpt_vocab & w) {
                                 return gptj_v2_model_load(q, m, w, 0);
                             },
                             p, v);
                     } },
        rotary_case{ "gptj_v3", gptj_file(make_gptj_weights(stored::f32, 3)),
                     [](const std::string & p, gpt_vocab & v) {
                         return load_once<gptj_model>(
                             [](const std::string & q, gptj_model & m, gpt_vocab & w) {
                                 return gptj_model_load(q, m, w, 0);
                             },
                             p, v);
                     } },
        rotary_case{ "neox_v2", neox_file(make_neox_v2_f32_weights()),
                     [](const std::string & p, gpt_vocab & v) {
                         // The format numbers in the GPT-NeoX rows, 403 and 405, match those in
                         // k_engines, so the same loader paths are tested.
                         return load_once<gpt_neox_v2_model>(
                             [](const std::string & q, gpt_neox_v2_model & m, gpt_vocab & w) {
                                 return gpt_neox_v2_model_load(q, m, w, 403);
                             },
                             p, v);
                     } },
        rotary_case{ "neox_v3", neox_file(make_neox_weights(stored::f32, 5, 1)),
                     [](const std::string & p, gpt_vocab & v) {
                         return load_once<gpt_neox_model>(
                             [](const std::string & q, gpt_neox_model & m, gpt_vocab & w) {
                                 return gpt_neox_model_load(q, m, w, 405, 0);
                             },
                             p, v);
                     } }),
    test_names::param_name);

} // namespace
