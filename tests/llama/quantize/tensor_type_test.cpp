// The quantiser's per-tensor type choice on a state built by hand (no file): single weights as a
// table of named cases, and the sequences whose result depends on a weight's running index.
#include "../loader/log_capture.h"

#include "model/llama-model.h"
#include "quantize/quantize-state.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Owns the pieces a type choice needs: a model with a few hyperparameters, the quantiser's
// parameters, the running state and a ggml context for the tensors. The state is declared after
// the model and the parameters, so it is destroyed before them. The unique_ptr rules out copying,
// and the declared destructor suppresses an implicit move, so the context has one owner.
struct fake_run {
    llama_model                 model;
    llama_model_quantize_params params = llama_model_quantize_default_params();
    std::unique_ptr<quantize_state> qs;
    ggml_context *              ctx = nullptr;

    // The defaults give 32 layers, which makes the layer limits easy to work out: an eighth is 4,
    // and seven eighths is 28. With n_head fixed at 32, n_head_kv sets the sharing ratio: 32 gives
    // 1, 8 gives 4, and 4 gives 8.
    explicit fake_run(llm_arch arch = LLM_ARCH_LLAMA, uint32_t n_layer = 32, uint32_t n_head_kv = 32,
                      uint32_t n_expert = 0) {
        model.arch               = arch;
        model.type               = MODEL_7B;
        model.hparams.n_layer    = n_layer;
        model.hparams.n_head     = 32;
        model.hparams.n_head_kv  = n_head_kv;
        model.hparams.n_expert   = n_expert;
        // The last field is no_alloc, so the context holds tensor headers only. A 4096 x 4096 F32
        // tensor would otherwise take 64 MiB per call to choose. The memory size leaves room for
        // 256 headers; they are not released until the destructor runs, so a test with more calls
        // on one fake_run needs a larger number here.
        const ggml_init_params ip = { 256 * ggml_tensor_overhead(), nullptr, true };
        ctx = ggml_init(ip);
        reset();
    }
    ~fake_run() { ggml_free(ctx); }

    // A fresh state as the quantiser sets it up for this model.
    void reset() {
        // Replacing the state puts the running counters back to their start, but tensors made
        // earlier stay in the context. Flags set on the old state are lost, so tests must set
        // has_output and has_imatrix after this call.
        qs.reset(new quantize_state(model, params));
        // The totals are what the running indexes are measured against when a rule speaks of the
        // first or last eighth. They equal the layer count because each family has one weight per
        // layer here.
        qs->n_attention_wv = (int) model.hparams.n_layer;
        qs->n_ffn_down = qs->n_ffn_gate = qs->n_ffn_up = (int) model.hparams.n_layer;
        // False would mean that the model has no output matrix of its own; the tied Gemma case
        // sets that to have token_embd.weight follow the output rules.
        qs->has_output = true;
    }

    // Asks for the type of one weight, starting from the file type's default. Only the tensor's
    // name and shape matter, since it has no data. The call advances the state's counters, so the
    // same name asked twice can give two answers: call it once per weight, in the order the
    // weights would be seen. ne0 is the row length, the dimension the super-block check looks at.
    ggml_type choose(const std::string & name, llama_ftype ftype, int64_t ne0 = 4096, int64_t ne1 = 4096) {
        ggml_tensor * t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ne0, ne1);
        ggml_set_name(t, name.c_str());
        return llama_tensor_get_type(*qs, llama_ftype_default_type(ftype), t, ftype);
    }

};

// The text of the runtime error f throws, or "" when it throws none.
template <typename F>
std::string error_of(F && f) {
    // Only runtime errors are turned into text. Another kind of exception passes through and fails
    // the test under its own name, instead of looking like a wrong message.
    try {
        f();
    } catch (const std::runtime_error & e) {
        return e.what();
    }
    return "";
}

// One row per rule: the inputs that select the rule, then the type it must give. The trailing
// fields have defaults that leave their rule switched off, so a row names only what it changes.
struct type_case {
    const char * label;
    llm_arch     arch;
    llama_ftype  ftype;
    const char * tensor;
    int64_t      ne0;
    ggml_type    expected;
    // Equal to the 32 heads, so no key/value heads are shared and the grouped-query rules stay out
    // of play.
    uint32_t     n_head_kv   = 32;
    uint32_t     n_expert    = 0;
    bool         has_output  = true;
    bool         has_imatrix = false;
    // GGML_TYPE_COUNT stands for no forced type, which leaves the output matrix to the ordinary
    // rules.
    ggml_type    forced_output = GGML_TYPE_COUNT;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// type_case. Without it a failing case would be printed as raw bytes.
void PrintTo(const type_case & c, std::ostream * os) { *os << c.label; }

class TensorTypeChoice : public testing::TestWithParam<type_case> {};

// Each case starts with a new state, so its weight has index 0 in its family and falls under the
// rules for the first layers. Rules that depend on later positions are covered by
// TensorTypeByLayer.
TEST_P(TensorTypeChoice, FirstWeightOfItsFamily) {
    const type_case & c = GetParam();
    fake_run run(c.arch, 32, c.n_head_kv, c.n_expert);
    run.params.output_type = c.forced_output;
    // The order matters here: the parameters are changed first, the state is rebuilt from them,
    // and only then are its flags set, because a rebuild would discard them.
    run.reset();
    run.qs->has_output  = c.has_output;
    run.qs->has_imatrix = c.has_imatrix;
    llama_test::log_capture log;
    // The streamed part is evaluated only when the comparison fails, so a passing case makes a
    // single call and moves the counters once.
    EXPECT_EQ(run.choose(c.tensor, c.ftype, c.ne0), c.expected)
        << "got " << ggml_type_name(run.choose(c.tensor, c.ftype, c.ne0));
}

constexpr llm_arch LLAMA  = LLM_ARCH_LLAMA;
constexpr llm_arch FALCON = LLM_ARCH_FALCON;
constexpr llm_arch GEMMA  = LLM_ARCH_GEMMA;

// These helpers take a row by value and return the changed copy, so that a table entry can be
// wrapped in place without spelling out the defaulted fields before the one it sets.
type_case with_imatrix(type_case c) { c.has_imatrix = true; return c; }
// 32 heads over 4 key/value heads gives a ratio of 8.
type_case gqa8(type_case c) { c.n_head_kv = 4; return c; }
type_case experts8(type_case c) { c.n_expert = 8; return c; }
type_case forced(type_case c, ggml_type t) { c.forced_output = t; return c; }

// Labels become test names directly, so they must be unique and use only letters, digits and
// underscores. Rows are 4096 values long, 16 times 256, unless the case needs rows that do not
// fill super-blocks: 4544 is 17 times 256 plus 192. It is still a multiple of 32, so the block
// types used as fallbacks can hold it. For example, forcedOutputFallsBack asks for Q4_K on such
// rows and must get Q5_0.
INSTANTIATE_TEST_SUITE_P(Cases, TensorTypeChoice, testing::Values(
    // output matrix
    type_case{ "outputQ5_1GetsQ6_K", LLAMA, LLAMA_FTYPE_MOSTLY_Q5_1, "output.weight", 4096, GGML_TYPE_Q6_K },
    type_case{ "outputQ8_0StaysQ8_0", LLAMA, LLAMA_FTYPE_MOSTLY_Q8_0, "output.weight", 4096, GGML_TYPE_Q8_0 },
    type_case{ "outputFalconQ8_0", FALCON, LLAMA_FTYPE_MOSTLY_Q4_K_M, "output.weight", 4096, GGML_TYPE_Q8_0 },
    type_case{ "outputOddRowsQ8_0", LLAMA, LLAMA_FTYPE_MOSTLY_Q4_K_M, "output.weight", 4544, GGML_TYPE_Q8_0 },
    type_case{ "outputVeryLowBitQ5_K", LLAMA, LLAMA_FTYPE_MOSTLY_IQ2_XXS, "output.weight", 4096, GGML_TYPE_Q5_K },
    type_case{ "outputIQ3_XXSQ5_K", LLAMA, LLAMA_FTYPE_MOSTLY_IQ3_XXS, "output.weight", 4096, GGML_TYPE_Q5_K },
    type_case{ "tiedEmbeddingGemmaQ6_K", GEMMA, LLAMA_FTYPE_MOSTLY_Q4_K_M, "token_embd.weight", 4096, GGML_TYPE_Q6_K,
               32, 0, false },
    forced(type_case{ "forcedOutputKept", LLAMA, LLAMA_FTYPE_MOSTLY_Q4_K_M, "output.weight", 4096, GGML_TYPE_Q4_0 },
           GGML_TYPE_Q4_0),
    forced(type_case{ "forcedOutputFallsBack", LLAMA, LLAMA_FTYPE_MOSTLY_Q4_K_M, "output.weight", 4544, GGML_TYPE_Q5_0 },
           GGML_TYPE_Q4_K),
    // token embedding
    type_case{ "embdQ5_1Default", LLAMA, LLAMA_FTYPE_MOSTLY_Q5_1, "token_embd.weight", 4096, GGML_TYPE_Q5_1 },
    type_case{ "embdIQ2_XXSQ2_K", LLAMA, LLAMA_FTYPE_MOSTLY_IQ2_XXS, "token_embd.weight", 4096, GGML_TYPE_Q2_K },
    type_case{ "embdIQ2_MIQ3_S", LLAMA, LLAMA_FTYPE_MOSTLY_IQ2_M, "token_embd.weight", 4096, GGML_TYPE_IQ3_S },
    type_case{ "embdIQ3_XXSIQ3_S", LLAMA, LLAMA_FTYPE_MOSTLY_IQ3_XXS, "token_embd.weight", 4096, GGML_TYPE_IQ3_S },
    // very-low-bit file types
    type_case{ "vlbAttnVQ2_K", LLAMA, LLAMA_FTYPE_MOSTLY_IQ2_XXS, "blk.0.attn_v.weight", 4096, GGML_TYPE_Q2_K },
    gqa8(type_case{ "vlbAttnVGqaQ4_K", LLAMA, LLAMA_FTYPE_MOSTLY_IQ2_XXS, "blk.0.attn_v.weight", 4096, GGML_TYPE_Q4_K }),
    type_case{ "vlbAttnVIQ2_SIQ3_S", LLAMA, LLAMA_FTYPE_MOSTLY_IQ2_S, "blk.0.attn_v.weight", 4096, GGML_TYPE_IQ3_S },
    experts8(type_case{ "vlbAttnKExpertsQ4_K", LLAMA, LLAMA_FTYPE_MOSTLY_IQ1_S, "blk.0.attn_k.weight", 4096,
                        GGML_TYPE_Q4_K }),
    type_case{ "vlbFfnDownFirstQ2_K", LLAMA, LLAMA_FTYPE_MOSTLY_IQ2_XXS, "blk.0.ffn_down.weight", 4096, GGML_TYPE_Q2_K },
    type_case{ "vlbAttnOutIQ1_SIQ2_XXS", LLAMA, LLAMA_FTYPE_MOSTLY_IQ1_S, "blk.0.attn_output.weight", 4096,
               GGML_TYPE_IQ2_XXS },
    type_case{ "vlbAttnOutIQ2_MIQ3_S", LLAMA, LLAMA_FTYPE_MOSTLY_IQ2_M, "blk.0.attn_output.weight", 4096,
               GGML_TYPE_IQ3_S },
    experts8(type_case{ "vlbAttnOutExpertsQ5_K", LLAMA, LLAMA_FTYPE_MOSTLY_IQ2_M, "blk.0.attn_output.weight", 4096,
                        GGML_TYPE_Q5_K }),
    type_case{ "vlbAttnQDefault", LLAMA, LLAMA_FTYPE_MOSTLY_IQ2_XXS, "blk.0.attn_q.weight", 4096, GGML_TYPE_IQ2_XXS },
    // attention values
    type_case{ "attnVQ2_KQ3_K", LLAMA, LLAMA_FTYPE_MOSTLY_Q2_K, "blk.0.attn_v.weight", 4096, GGML_TYPE_Q3_K },
    gqa8(type_case{ "attnVQ2_KGqaQ4_K", LLAMA, LLAMA_FTYPE_MOSTLY_Q2_K, "blk.0.attn_v.weight", 4096, GGML_TYPE_Q4_K }),
    type_case{ "attnVIQ3_XXSNoImatrix", LLAMA, LLAMA_FTYPE_MOSTLY_IQ3_XXS, "blk.0.attn_v.weight", 4096, GGML_TYPE_IQ3_S },
    with_imatrix(type_case{ "attnVIQ3_XXSImatrix", LLAMA, LLAMA_FTYPE_MOSTLY_IQ3_XXS, "blk.0.attn_v.weight", 4096,
                            GGML_TYPE_IQ3_XXS }),
    type_case{ "attnVQ3_K_LQ5_K", LLAMA, LLAMA_FTYPE_MOSTLY_Q3_K_L, "blk.0.attn_v.weight", 4096, GGML_TYPE_Q5_K },
    type_case{ "attnVQ4_K_SFirstQ5_K", LLAMA, LLAMA_FTYPE_MOSTLY_Q4_K_S, "blk.0.attn_v.weight", 4096, GGML_TYPE_Q5_K },
    gqa8(type_case{ "attnVIQ4_XSGqaQ5_K", LLAMA, LLAMA_FTYPE_MOSTLY_IQ4_XS, "blk.0.attn_v.weight", 4096,
                    GGML_TYPE_Q5_K }),
    experts8(type_case{ "attnVExpertsQ8_0", LLAMA, LLAMA_FTYPE_MOSTLY_Q4_K_M, "blk.0.attn_v.weight", 4096,
                        GGML_TYPE_Q8_0 }),
    experts8(type_case{ "attnKExpertsQ8_0", LLAMA, LLAMA_FTYPE_MOSTLY_Q4_K_M, "blk.0.attn_k.weight", 4096,
                        GGML_TYPE_Q8_0 }),
    experts8(type_case{ "attnKExpertsOddRowsQ8_0", LLAMA, LLAMA_FTYPE_MOSTLY_Q4_K_M, "blk.0.attn_k.weight", 4544,
                        GGML_TYPE_Q8_0 }),
    type_case{ "attnKIQ3_XSIQ3_XXS", LLAMA, LLAMA_FTYPE_MOSTLY_IQ3_XS, "blk.0.attn_k.weight", 4096, GGML_TYPE_IQ3_XXS },
    type_case{ "attnQIQ3_XXSIQ2_S", LLAMA, LLAMA_FTYPE_MOSTLY_IQ3_XXS, "blk.0.attn_q.weight", 4096, GGML_TYPE_IQ2_S },
    // down projections, first layer
    type_case{ "ffnDownQ2_KQ3_K", LLAMA, LLAMA_FTYPE_MOSTLY_Q2_K, "blk.0.ffn_down.weight", 4096, GGML_TYPE_Q3_K },
    type_case{ "ffnDownQ3_K_MQ5_K", LLAMA, LLAMA_FTYPE_MOSTLY_Q3_K_M, "blk.0.ffn_down.weight", 4096, GGML_TYPE_Q5_K },
    type_case{ "ffnDownQ3_K_LFalconQ4_K", FALCON, LLAMA_FTYPE_MOSTLY_Q3_K_L, "blk.0.ffn_down.weight", 4096,
               GGML_TYPE_Q4_K },
    type_case{ "ffnDownQ4_K_SQ5_K", LLAMA, LLAMA_FTYPE_MOSTLY_Q4_K_S, "blk.0.ffn_down.weight", 4096, GGML_TYPE_Q5_K },
    type_case{ "ffnDownQ4_K_MFalconQ6_K", FALCON, LLAMA_FTYPE_MOSTLY_Q4_K_M, "blk.0.ffn_down.weight", 4096,
               GGML_TYPE_Q6_K },
    type_case{ "ffnDownIQ4_XSQ5_K", LLAMA, LLAMA_FTYPE_MOSTLY_IQ4_XS, "blk.0.ffn_down.weight", 4096, GGML_TYPE_Q5_K },
    with_imatrix(type_case{ "ffnDownIQ4_XSImatrix", LLAMA, LLAMA_FTYPE_MOSTLY_IQ4_XS, "blk.0.ffn_down.weight", 4096,
                            GGML_TYPE_IQ4_XS }),
    type_case{ "ffnDownQ4_0Plain", LLAMA, LLAMA_FTYPE_MOSTLY_Q4_0, "blk.0.ffn_down.weight", 4096, GGML_TYPE_Q4_0 },
    with_imatrix(type_case{ "ffnDownQ4_0ImatrixQ4_1", LLAMA, LLAMA_FTYPE_MOSTLY_Q4_0, "blk.0.ffn_down.weight", 4096,
                            GGML_TYPE_Q4_1 }),
    with_imatrix(type_case{ "ffnDownQ5_0ImatrixQ5_1", LLAMA, LLAMA_FTYPE_MOSTLY_Q5_0, "blk.0.ffn_down.weight", 4096,
                            GGML_TYPE_Q5_1 }),
    // attention output, fused projections, gate and up
    type_case{ "attnOutQ2_KQ3_K", LLAMA, LLAMA_FTYPE_MOSTLY_Q2_K, "blk.0.attn_output.weight", 4096, GGML_TYPE_Q3_K },
    type_case{ "attnOutQ3_K_LFalconQ4_K", FALCON, LLAMA_FTYPE_MOSTLY_Q3_K_L, "blk.0.attn_output.weight", 4096,
               GGML_TYPE_Q4_K },
    type_case{ "attnOutFalconQ2_KDefault", FALCON, LLAMA_FTYPE_MOSTLY_Q2_K, "blk.0.attn_output.weight", 4096,
               GGML_TYPE_Q2_K },
    experts8(type_case{ "attnOutExpertsQ5_K", LLAMA, LLAMA_FTYPE_MOSTLY_Q4_K_M, "blk.0.attn_output.weight", 4096,
                        GGML_TYPE_Q5_K }),
    type_case{ "attnOutIQ3_XXSIQ3_S", LLAMA, LLAMA_FTYPE_MOSTLY_IQ3_XXS, "blk.0.attn_output.weight", 4096,
               GGML_TYPE_IQ3_S },
    type_case{ "attnQkvQ4_K_MQ5_K", LLAMA, LLAMA_FTYPE_MOSTLY_Q4_K_M, "blk.0.attn_qkv.weight", 4096, GGML_TYPE_Q5_K },
    type_case{ "attnQkvQ5_K_MQ6_K", LLAMA, LLAMA_FTYPE_MOSTLY_Q5_K_M, "blk.0.attn_qkv.weight", 4096, GGML_TYPE_Q6_K },
    type_case{ "ffnGateIQ3_XSFirstLayerDefault", LLAMA, LLAMA_FTYPE_MOSTLY_IQ3_XS, "blk.0.ffn_gate.weight", 4096,
               GGML_TYPE_IQ3_S },
    // super-block check
    type_case{ "oddRowsQ4_KToQ5_0", LLAMA, LLAMA_FTYPE_MOSTLY_Q4_K_M, "blk.0.attn_q.weight", 4544, GGML_TYPE_Q5_0 },
    type_case{ "oddRowsQ5_KToQ5_1", LLAMA, LLAMA_FTYPE_MOSTLY_Q5_K_M, "blk.0.attn_q.weight", 4544, GGML_TYPE_Q5_1 },
    type_case{ "oddRowsQ3_KToIQ4_NL", LLAMA, LLAMA_FTYPE_MOSTLY_Q3_K_M, "blk.0.attn_q.weight", 4544, GGML_TYPE_IQ4_NL },
    type_case{ "oddRowsQ5_1NoCheck", LLAMA, LLAMA_FTYPE_MOSTLY_Q5_1, "blk.0.attn_q.weight", 4544, GGML_TYPE_Q5_1 }),
    [](const auto & info) { return std::string(info.param.label); });

// One family's weights through a whole model, one code per weight in the order they are seen:
// 2 Q2_K, 3 Q3_K, 4 Q4_K, 5 Q5_K, 6 Q6_K, 8 Q8_0, p Q5_1, s IQ3_S, x IQ3_XXS, X IQ2_XXS, n IQ4_XS.
struct layer_case {
    const char * name;
    llama_ftype  ftype;
    const char * family;   // the name after "blk.N."
    // Sets both the number of weights asked for and the totals in the state, so the limits of the
    // first and last eighth move with it.
    uint32_t     n_layer;
    // Compared as a whole string, so its length must equal n_layer. The codes follow the order of
    // the calls, which for a reversed row means the last block comes first.
    const char * expected; // one code per layer
    llm_arch     arch      = LLM_ARCH_LLAMA;
    uint32_t     n_head_kv = 32; // of 32 heads
    // When not zero, the expert weights are placed by the block number in their name instead of by
    // the running index.
    uint32_t     n_expert  = 0;
    bool         big       = false;
    int64_t      ne0       = 4096;
    bool         reversed  = false; // weights stored from the last block to the first
};
TEST_ROW_NAME(layer_case, name)

char type_code(ggml_type t) {
    // Case matters in these codes: x and X are different types. A type without a code gives a
    // question mark, which no expected string contains, so it fails the comparison instead of
    // passing unseen. A new code must also be added to the legend above layer_case.
    switch (t) {
        case GGML_TYPE_Q2_K:    return '2';
        case GGML_TYPE_Q3_K:    return '3';
        case GGML_TYPE_Q4_K:    return '4';
        case GGML_TYPE_Q5_K:    return '5';
        case GGML_TYPE_Q6_K:    return '6';
        case GGML_TYPE_Q8_0:    return '8';
        case GGML_TYPE_Q5_1:    return 'p';
        case GGML_TYPE_IQ3_S:   return 's';
        case GGML_TYPE_IQ3_XXS: return 'x';
        case GGML_TYPE_IQ2_XXS: return 'X';
        case GGML_TYPE_IQ4_XS:  return 'n';
        default:                return '?';
    }
}

class TensorTypeByLayer : public testing::TestWithParam<layer_case> {};

// Runs one family through a single state, so the counters move as they would over a whole model.
// Collecting the codes into one string shows the full pattern of layers when a case fails, not
// just the first wrong layer.
TEST_P(TensorTypeByLayer, EveryLayerOfTheFamily) {
    const layer_case & c = GetParam();
    fake_run run(c.arch, c.n_layer, c.n_head_kv, c.n_expert);
    // Set after the constructor has already built the state and with no reset, so the 70B row
    // relies on the choice reading the model's current type.
    run.model.type = c.big ? MODEL_70B : MODEL_7B;
    llama_test::log_capture log;
    std::string got;
    for (uint32_t k = 0; k < c.n_layer; ++k) {
        // k is the order of the call and blk the number in the name. With 16 layers reversed, the
        // first call asks for block 15. As k is below n_layer, the unsigned subtraction cannot
        // wrap.
        const uint32_t blk = c.reversed ? c.n_layer - 1 - k : k;
        got += type_code(run.choose("blk." + std::to_string(blk) + "." + c.family, c.ftype, c.ne0));
    }
    EXPECT_EQ(got, c.expected);
}

// Sets all three fields at once, so a row that changes one of them must repeat the defaults for
// the others: 32 key/value heads and 0 experts.
layer_case shaped(layer_case c, llm_arch arch, uint32_t n_head_kv, uint32_t n_expert) {
    c.arch      = arch;
    c.n_head_kv = n_head_kv;
    c.n_expert  = n_expert;
    return c;
}
layer_case big(layer_case c) { c.big = true; return c; }
layer_case wide(layer_case c, int64_t ne0) { c.ne0 = ne0; return c; }
// Separates placing by name from placing by order. With 16 layers the blocks given more bits are
// 0, 1, 4, 7, 10, 13, 14 and 15. Seen from 15 down to 0 this reads 6664464464464466; placing by
// call order would give 6644644644644666.
layer_case backwards(layer_case c) { c.reversed = true; return c; }

// Limits use integer division. For 33 layers an eighth is 4 and seven eighths is 28, so layers 0
// to 3 and 28 to 32 get more bits, as does every third layer from 6 to 27. For 7 layers an eighth
// is 0, so nothing is raised at the start, and only layers 2, 5 and 6 are. In the 4544-wide row,
// Q6_K at layers 0, 3, 6, 9, 10 and 11 becomes Q8_0, and Q5_K elsewhere becomes Q5_1.
INSTANTIATE_TEST_SUITE_P(Rules, TensorTypeByLayer, testing::Values(
    // more bits: the first and last eighth and every third layer between, for uneven counts too
    layer_case{ "q4_k_m attn_v 33 layers", LLAMA_FTYPE_MOSTLY_Q4_K_M, "attn_v.weight", 33,
                "666644644644644644644644644666666" },
    layer_case{ "q4_k_m ffn_down 7 layers", LLAMA_FTYPE_MOSTLY_Q4_K_M, "ffn_down.weight", 7, "4464466" },
    layer_case{ "q4_k_s attn_v first four", LLAMA_FTYPE_MOSTLY_Q4_K_S, "attn_v.weight", 8, "55554444" },
    big(layer_case{ "q4_k_s attn_v 70B", LLAMA_FTYPE_MOSTLY_Q4_K_S, "attn_v.weight", 8, "55555555" }),
    shaped(layer_case{ "q3_k_m falcon ffn_down", LLAMA_FTYPE_MOSTLY_Q3_K_M, "ffn_down.weight", 16,
                       "5433433433433444" }, LLM_ARCH_FALCON, 32, 0),
    layer_case{ "iq3_xs ffn_gate middle layers", LLAMA_FTYPE_MOSTLY_IQ3_XS, "ffn_gate.weight", 10, "sxxxxxxxss" },
    layer_case{ "iq3_xxs ffn_down without imatrix", LLAMA_FTYPE_MOSTLY_IQ3_XXS, "ffn_down.weight", 16,
                "4433333333333333" },
    layer_case{ "iq2_xxs ffn_down first eighth", LLAMA_FTYPE_MOSTLY_IQ2_XXS, "ffn_down.weight", 17,
                "22XXXXXXXXXXXXXXX" },
    // GQA and expert adjustments
    shaped(layer_case{ "q2_k_s attn_v gqa 8", LLAMA_FTYPE_MOSTLY_Q2_K_S, "attn_v.weight", 4, "4444" },
           LLM_ARCH_LLAMA, 4, 0),
    layer_case{ "q2_k_s attn_v no gqa", LLAMA_FTYPE_MOSTLY_Q2_K_S, "attn_v.weight", 4, "2222" },
    shaped(layer_case{ "iq4_xs attn_v gqa 4", LLAMA_FTYPE_MOSTLY_IQ4_XS, "attn_v.weight", 4, "5555" },
           LLM_ARCH_LLAMA, 8, 0),
    shaped(layer_case{ "iq4_xs attn_v gqa 2", LLAMA_FTYPE_MOSTLY_IQ4_XS, "attn_v.weight", 4, "nnnn" },
           LLM_ARCH_LLAMA, 16, 0),
    shaped(layer_case{ "iq2_xxs attn_v 4 experts", LLAMA_FTYPE_MOSTLY_IQ2_XXS, "attn_v.weight", 4, "4444" },
           LLM_ARCH_LLAMA, 32, 4),
    shaped(layer_case{ "iq3_m ffn_down_exps 8 experts", LLAMA_FTYPE_MOSTLY_IQ3_M, "ffn_down_exps.weight", 16,
                       "44ss4ss4ss4ss444" }, LLM_ARCH_LLAMA, 32, 8),
    backwards(shaped(layer_case{ "q4_k_m ffn_down_exps by block", LLAMA_FTYPE_MOSTLY_Q4_K_M,
                                 "ffn_down_exps.weight", 16, "6664464464464466" }, LLM_ARCH_LLAMA, 32, 8)),
    // rows of 4544 values: each super-block type takes its fallback
    wide(layer_case{ "q5_k_m ffn_down 4544 wide", LLAMA_FTYPE_MOSTLY_Q5_K_M, "ffn_down.weight", 12,
                     "8pp8pp8pp888" }, 4544)),
    test_names::param_name);

// A plain test shares its suite name with the parameterised one without a clash, because the
// latter is registered under the prefix Cases/. A filter meant to select both has to allow for
// that prefix.
TEST(TensorTypeChoice, Q4KMAttentionValuesByLayer) {
    fake_run run;
    for (int i = 0; i < 32; ++i) {
        // For 32 layers the limits are 4 and 28, and counting every third layer after the first
        // eighth lands on multiples of 3: 6, 9 and so on up to 27. This short form holds for this
        // layer count only.
        const bool more = i < 4 || i >= 28 || i % 3 == 0;
        EXPECT_EQ(run.choose("blk." + std::to_string(i) + ".attn_v.weight", LLAMA_FTYPE_MOSTLY_Q4_K_M),
                  more ? GGML_TYPE_Q6_K : GGML_TYPE_Q4_K) << "layer " << i;
    }
    EXPECT_EQ(run.qs->i_attention_wv, 32);
    // Both types given out here are K types and none needed a fallback, so every weight is
    // counted.
    EXPECT_EQ(run.qs->n_k_quantized, 32);
}

// The up projections are asked for after all 32 down projections on the same state. If the two
// families shared an index, the up weights would start at 32 and miss the middle range from 4 to
// 27.
TEST(TensorTypeChoice, CountersPlaceTheLayersOfEachFamily) {
    fake_run run;
    std::vector<ggml_type> down_q4_k_s, up_iq3_xs;
    for (int i = 0; i < 32; ++i) {
        down_q4_k_s.push_back(run.choose("blk." + std::to_string(i) + ".ffn_down.weight", LLAMA_FTYPE_MOSTLY_Q4_K_S));
    }
    for (int i = 0; i < 32; ++i) {
        up_iq3_xs.push_back(run.choose("blk." + std::to_string(i) + ".ffn_up.weight", LLAMA_FTYPE_MOSTLY_IQ3_XS));
    }
    for (int i = 0; i < 32; ++i) {
        EXPECT_EQ(down_q4_k_s[i], i < 4 ? GGML_TYPE_Q5_K : GGML_TYPE_Q4_K) << "down " << i;
        EXPECT_EQ(up_iq3_xs[i], i >= 4 && i < 28 ? GGML_TYPE_IQ3_XXS : GGML_TYPE_IQ3_S) << "up " << i;
    }
    EXPECT_EQ(run.qs->i_ffn_down, 32);
    EXPECT_EQ(run.qs->i_ffn_up, 32);
    // No gate weight was asked for, so a count here would mean that another family had been taken
    // for it.
    EXPECT_EQ(run.qs->i_ffn_gate, 0);

    // Q3_K_M attention values: the first two are Q5_K; a 70B model lifts the rest to Q5_K too.
    run.reset();
    // The next three calls depend on their order: the running index, not the block in the name,
    // decides which two weights count as the first.
    EXPECT_EQ(run.choose("blk.0.attn_v.weight", LLAMA_FTYPE_MOSTLY_Q3_K_M), GGML_TYPE_Q5_K);
    EXPECT_EQ(run.choose("blk.1.attn_v.weight", LLAMA_FTYPE_MOSTLY_Q3_K_M), GGML_TYPE_Q5_K);
    EXPECT_EQ(run.choose("blk.2.attn_v.weight", LLAMA_FTYPE_MOSTLY_Q3_K_M), GGML_TYPE_Q4_K);
    // Changed between calls without a reset, so the index carries on at 3. The next weight is past
    // the first two, and Q5_K can then come only from the model type.
    run.model.type = MODEL_70B;
    EXPECT_EQ(run.choose("blk.3.attn_v.weight", LLAMA_FTYPE_MOSTLY_Q3_K_M), GGML_TYPE_Q5_K);

    // very-low-bit down projections count without reading the block from the name
    run.reset();
    // The same name eight times, with no block number in it, so only the counter can tell the
    // calls apart. An eighth of 32 layers is 4, hence the change after the fourth call.
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(run.choose("ffn_down_unnumbered.weight", LLAMA_FTYPE_MOSTLY_IQ2_XXS),
                  i < 4 ? GGML_TYPE_Q2_K : GGML_TYPE_IQ2_XXS) << i;
    }
}

TEST(TensorTypeChoice, ExpertWeightsArePlacedByTheBlockInTheirName) {
    fake_run run(LLAMA, 32, 32, 8);
    // Q4_K_M down projections take more bits in the first eighth: block 1 does, even as the
    // first weight seen, and block 10 does not, even as the second.
    EXPECT_EQ(run.choose("blk.1.ffn_down_exps.weight", LLAMA_FTYPE_MOSTLY_Q4_K_M), GGML_TYPE_Q6_K);
    // Block 10 lies outside the first 4 and the last 4 blocks and is not a multiple of 3, so it
    // keeps the default. Placed by call order it would have index 1 and get Q6_K.
    EXPECT_EQ(run.choose("blk.10.ffn_down_exps.weight", LLAMA_FTYPE_MOSTLY_Q4_K_M), GGML_TYPE_Q4_K);

    EXPECT_EQ(error_of([&] { run.choose("ffn_down_exps.weight", LLAMA_FTYPE_MOSTLY_Q4_K_M); }),
              "Failed to determine layer for tensor ffn_down_exps.weight");
    // 32 is the first number past the end for 32 layers, so this pins the upper limit as
    // exclusive.
    EXPECT_EQ(error_of([&] { run.choose("blk.32.ffn_gate_exps.weight", LLAMA_FTYPE_MOSTLY_Q4_K_M); }),
              "Bad layer 32 for tensor blk.32.ffn_gate_exps.weight. Must be in [0, 32)");
    // The sign has to be read as part of the number for the message to show -1 and not a missing
    // layer.
    EXPECT_EQ(error_of([&] { run.choose("blk.-1.ffn_up_exps.weight", LLAMA_FTYPE_MOSTLY_IQ3_XS); }),
              "Bad layer -1 for tensor blk.-1.ffn_up_exps.weight. Must be in [0, 32)");
    // numbers past the int range are not wrapped into it (2^32 would be block 0)
    EXPECT_EQ(error_of([&] { run.choose("blk.4294967296.ffn_down_exps.weight", LLAMA_FTYPE_MOSTLY_Q4_K_M); }),
              "Bad layer 4294967296 for tensor blk.4294967296.ffn_down_exps.weight. Must be in [0, 32)");
    // Twenty nines exceed even an unsigned 64-bit integer, yet the message must show the digits as
    // they stand in the name.
    const std::string huge = "blk.99999999999999999999.ffn_up_exps.weight";
    EXPECT_EQ(error_of([&] { run.choose(huge, LLAMA_FTYPE_MOSTLY_IQ3_XS); }),
              "Bad layer 99999999999999999999 for tensor " + huge + ". Must be in [0, 32)");
}

// One weight whose rows leave 192 values over after 17 super-blocks. The capture has to exist
// before the call, because the warning is written while the type is being chosen.
TEST(TensorTypeChoice, FallbackIsLoggedAndCounted) {
    fake_run run;
    llama_test::log_capture log;
    EXPECT_EQ(run.choose("blk.0.attn_q.weight", LLAMA_FTYPE_MOSTLY_Q4_K_M, 4544, 4544), GGML_TYPE_Q5_0);
    EXPECT_EQ(run.qs->n_fallback, 1);
    // The counter follows the type finally chosen: Q4_K was wanted, but Q5_0 is not a K type.
    EXPECT_EQ(run.qs->n_k_quantized, 0);
    EXPECT_EQ(log.text(), "\n\nllama_tensor_get_type : tensor cols 4544 x 4544 are not divisible by 256, required for "
                          "q4_K - using fallback quantization q5_0\n");
    // The entries are separate log messages, not lines of text: the warning comes in two pieces
    // that join into the text above. The assertion stops the test before the first entry is read
    // if the count is wrong.
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(log.lines()[0].first, GGML_LOG_LEVEL_WARN);
}

TEST(TensorTypeChoice, DefaultTypeOfEachFileType) {
    // File types are given as plain numbers, so a renumbered enumerator fails here, and values
    // that name no file type can be tried too. Those must give GGML_TYPE_COUNT. Several numbers
    // share one default, such as 11, 12 and 13 with Q3_K; they differ only in the per-tensor rules
    // applied on top.
    const std::pair<int, ggml_type> table[] = {
        { 0, GGML_TYPE_F32 },      { 1, GGML_TYPE_F16 },      { 2, GGML_TYPE_Q4_0 },     { 3, GGML_TYPE_Q4_1 },
        { 7, GGML_TYPE_Q8_0 },     { 8, GGML_TYPE_Q5_0 },     { 9, GGML_TYPE_Q5_1 },     { 10, GGML_TYPE_Q2_K },
        { 11, GGML_TYPE_Q3_K },    { 12, GGML_TYPE_Q3_K },    { 13, GGML_TYPE_Q3_K },    { 14, GGML_TYPE_Q4_K },
        { 15, GGML_TYPE_Q4_K },    { 16, GGML_TYPE_Q5_K },    { 17, GGML_TYPE_Q5_K },    { 18, GGML_TYPE_Q6_K },
        { 19, GGML_TYPE_IQ2_XXS }, { 20, GGML_TYPE_IQ2_XS },  { 21, GGML_TYPE_Q2_K },    { 22, GGML_TYPE_IQ3_S },
        { 23, GGML_TYPE_IQ3_XXS }, { 24, GGML_TYPE_IQ1_S },   { 25, GGML_TYPE_IQ4_NL },  { 26, GGML_TYPE_IQ3_S },
        { 27, GGML_TYPE_IQ3_S },   { 28, GGML_TYPE_IQ2_XS },  { 29, GGML_TYPE_IQ2_S },   { 30, GGML_TYPE_IQ4_XS },
        { 31, GGML_TYPE_IQ1_M },   { 32, GGML_TYPE_BF16 },    { 4, GGML_TYPE_COUNT },    { 5, GGML_TYPE_COUNT },
        { 6, GGML_TYPE_COUNT },    { 33, GGML_TYPE_COUNT },   { -1, GGML_TYPE_COUNT },   { 1024, GGML_TYPE_COUNT },
    };
    for (const auto & row : table) {
        EXPECT_EQ(llama_ftype_default_type((llama_ftype) row.first), row.second) << "file type " << row.first;
    }
}

// The three larger K types each have a fallback of their own, while the lower-bit super-block
// types share IQ4_NL.
TEST(TensorTypeChoice, FallbackTypes) {
    EXPECT_EQ(llama_tensor_fallback_type(GGML_TYPE_Q4_K), GGML_TYPE_Q5_0);
    EXPECT_EQ(llama_tensor_fallback_type(GGML_TYPE_Q5_K), GGML_TYPE_Q5_1);
    EXPECT_EQ(llama_tensor_fallback_type(GGML_TYPE_Q6_K), GGML_TYPE_Q8_0);
    for (ggml_type t : { GGML_TYPE_Q2_K, GGML_TYPE_Q3_K, GGML_TYPE_IQ4_XS, GGML_TYPE_IQ2_XXS, GGML_TYPE_IQ2_XS,
                         GGML_TYPE_IQ3_XXS, GGML_TYPE_IQ1_S, GGML_TYPE_IQ3_S, GGML_TYPE_IQ2_S, GGML_TYPE_IQ1_M }) {
        EXPECT_EQ(llama_tensor_fallback_type(t), GGML_TYPE_IQ4_NL) << ggml_type_name(t);
    }
    // GGML_TYPE_COUNT means there is no fallback. Q8_0 and IQ4_NL are themselves results of a
    // fallback, so for them the replacement ends after one step.
    for (ggml_type t : { GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q4_0, GGML_TYPE_Q8_0, GGML_TYPE_IQ4_NL }) {
        EXPECT_EQ(llama_tensor_fallback_type(t), GGML_TYPE_COUNT) << ggml_type_name(t);
    }
}

} // namespace
