// libFuzzer target for outside GPT-family model files: each input is loaded by every loader (GPT-2
// and GPT-J of every generation, the v2 ones in both block layouts, GPT-NeoX of the v2 library
// under both block layouts and of the v3 library, MPT) and, when a load succeeds, one token is
// evaluated. Failures
// are expected; a crash, an out-of-bounds access or an allocation beyond what the input backs is
// not. The loaders print to stdout and stderr: the replay closes both (-close_fd_mask=3).
#include "fuzz-header-field.h"
#include "fuzz-input-file.h"
#include "gpt-neox.h"
#include "gpt2.h"
#include "gptj.h"
#include "mpt.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

fuzz_input_file g_input;

// The GPT-J and GPT-NeoX loaders keep a cache of the file's own context length, which no bytes of
// the file back: a header asking for a long one (that the shape check still admits) makes a valid
// but large allocation, beyond the fuzzer's memory limit. Those loaders skip such inputs.
bool has_long_cache(const uint8_t * data, size_t size) {
    const int32_t n_ctx = fuzz_header_field(data, size, 1), n_embd = fuzz_header_field(data, size, 2),
                  n_layer = fuzz_header_field(data, size, 4);
    return n_ctx > 1024 && n_embd > 0 && n_layer > 0 && (double) n_embd * n_layer * n_ctx < (double) INT32_MAX;
}

// Loads with `load`, evaluates token 0 with `eval` when that worked, frees the context.
template <typename Model, typename Load, typename Eval, typename Free>
void load_and_eval(Load load, Eval eval, Free free_ctx) {
    Model model;
    gpt_vocab vocab;
    model.hparams.n_ctx = 16;
    std::vector<float> logits;
    uint64_t mem_per_token = 0;
    if (load(model, vocab)) {
        eval(model, logits, mem_per_token);
    }
    if (model.ctx != nullptr) {
        free_ctx(model.ctx);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    g_input.open("gpt-model");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    const char * path = g_input.write(data, size);
    const bool long_cache = has_long_cache(data, size);
    const std::vector<int32_t> token = { 0 };
    const auto free_v3 = [](ggml_v3_context * ctx) { ggml_v3_free(ctx); };
    const auto free_v2 = [](ggml_v2_context * ctx) { ggml_v2_free(ctx); };
    const auto free_v1 = [](ggml_v1_context * ctx) { ggml_v1_free(ctx); };
    load_and_eval<gpt2_model>(
        [&](gpt2_model & m, gpt_vocab & v) { return gpt2_model_load(path, m, v, 203, 0) == LOAD_SUCCESS; },
        [&](gpt2_model & m, std::vector<float> & out, uint64_t & mpt) { gpt2_eval(m, 1, 0, token, out, mpt, true); },
        free_v3);
    load_and_eval<gpt2_v1_model>(
        [&](gpt2_v1_model & m, gpt_vocab & v) { return legacy_gpt2_model_load(path, m, v, 200) == LOAD_SUCCESS; },
        [&](gpt2_v1_model & m, std::vector<float> & out, uint64_t & mpt) { legacy_gpt2_eval(m, 1, 0, token, out, mpt, 200); },
        free_v1);
    for (const bool is_newer_layout : { false, true }) {
        SetQuantsUnshuffled(is_newer_layout);
        load_and_eval<gpt2_v2_model>(
            [&](gpt2_v2_model & m, gpt_vocab & v) { return gpt2_v2_model_load(path, m, v, 201, 0) == LOAD_SUCCESS; },
            [&](gpt2_v2_model & m, std::vector<float> & out, uint64_t & mpt) { gpt2_v2_eval(m, 1, 0, token, out, mpt, 201); },
            free_v2);
        load_and_eval<gptj_v2_model>(
            [&](gptj_v2_model & m, gpt_vocab & v) { return !long_cache && gptj_v2_model_load(path, m, v, 0) == LOAD_SUCCESS; },
            [&](gptj_v2_model & m, std::vector<float> & out, uint64_t & mpt) { gptj_v2_eval(m, 1, 0, token, out, mpt); },
            free_v2);
    }
    SetQuantsUnshuffled(false);
    load_and_eval<gptj_model>(
        [&](gptj_model & m, gpt_vocab & v) { return !long_cache && gptj_model_load(path, m, v, 0) == LOAD_SUCCESS; },
        [&](gptj_model & m, std::vector<float> & out, uint64_t & mpt) { gptj_eval(m, 1, 0, token, out, mpt, true); },
        free_v3);
    load_and_eval<gptj_v1_model>(
        [&](gptj_v1_model & m, gpt_vocab & v) { return !long_cache && legacy_gptj_model_load(path, m, v, 100) == LOAD_SUCCESS; },
        [&](gptj_v1_model & m, std::vector<float> & out, uint64_t & mpt) { legacy_gptj_eval(m, 1, 0, token, out, mpt, 100); },
        free_v1);
    load_and_eval<gpt_neox_model>(
        [&](gpt_neox_model & m, gpt_vocab & v) { return !long_cache && gpt_neox_model_load(path, m, v, 405, 0) == LOAD_SUCCESS; },
        [&](gpt_neox_model & m, std::vector<float> & out, uint64_t & mpt) { gpt_neox_eval(m, 1, 0, token, out, mpt, true); },
        free_v3);
    for (const int32_t format : {400, 401, 404}) {
        SetQuantsUnshuffled(format == 404);
        load_and_eval<gpt_neox_v2_model>(
            [&](gpt_neox_v2_model & m, gpt_vocab & v) {
                return !long_cache && gpt_neox_v2_model_load(path, m, v, format) == LOAD_SUCCESS;
            },
            [&](gpt_neox_v2_model & m, std::vector<float> & out, uint64_t & mpt) {
                gpt_neox_v2_eval(m, 1, 0, token, out, mpt);
            },
            free_v2);
    }
    SetQuantsUnshuffled(false);
    load_and_eval<mpt_model>(
        [&](mpt_model & m, gpt_vocab & v) { return mpt_model_load(path, m, v, 0); },
        [&](mpt_model & m, std::vector<float> & out, uint64_t & mpt) { mpt_eval(m, 1, 0, token, out, false, mpt, true); },
        free_v3);
    return 0;
}
