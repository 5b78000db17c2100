// libFuzzer target for outside GPT-family model files: each input is loaded as a GPT-2 file by the
// v3 and the first-generation loaders and, when a load succeeds, one token is evaluated. Failures
// are expected; a crash, an out-of-bounds access or an allocation beyond what the input backs is
// not. The loaders print to stdout and stderr: the replay closes both (-close_fd_mask=3).
#include "fuzz-input-file.h"
#include "gpt2.h"

#include <cstdint>
#include <vector>

namespace {

fuzz_input_file g_input;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    g_input.open("gpt-model");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    const char * path = g_input.write(data, size);
    std::vector<float> logits;
    uint64_t mem_per_token = 0;
    {
        gpt2_model model;
        gpt_vocab  vocab;
        model.hparams.n_ctx = 16;
        if (gpt2_model_load(path, model, vocab, 203, 0) == LOAD_SUCCESS) {
            gpt2_eval(model, 1, 0, { 0 }, logits, mem_per_token, true);
        }
        if (model.ctx != nullptr) {
            ggml_v3_free(model.ctx);
        }
    }
    {
        gpt2_v1_model model;
        gpt_vocab     vocab;
        model.hparams.n_ctx = 16;
        mem_per_token = 0;
        if (legacy_gpt2_model_load(path, model, vocab, 200) == LOAD_SUCCESS) {
            legacy_gpt2_eval(model, 1, 0, { 0 }, logits, mem_per_token, 200);
        }
        if (model.ctx != nullptr) {
            ggml_v1_free(model.ctx);
        }
    }
    return 0;
}
