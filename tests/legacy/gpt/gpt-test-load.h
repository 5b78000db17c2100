// A model record loaded from a tiny file for the GPT-family engines' tests: the loader's result and
// what it printed, the record's tensor context freed at the end whatever the library.
#pragma once

#include "gpt-file.h"
#include "gpt-test-files.h"
#include "test-names.h"

#include "ggml_v1.h"
#include "ggml_v2.h"
#include "ggml_v3.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace gpt_test {

inline void free_context(ggml_v1_context * ctx) { ggml_v1_free(ctx); }
inline void free_context(ggml_v2_context * ctx) { ggml_v2_free(ctx); }
inline void free_context(ggml_v3_context * ctx) { ggml_v3_free(ctx); }

// `load(path, model, vocab)` reads the file written from `file` into `model`, whose context length
// is preset to `preset_ctx` first (the caller's request, as the adapter sets it).
template <typename Model> struct loaded_model {
    Model       model;
    gpt_vocab   vocab;
    LoadResult  result = LOAD_FAIL;
    std::string out, err;

    template <typename Load> loaded_model(const bytes & file, int32_t preset_ctx, Load load) {
        model.hparams.n_ctx = preset_ctx;
        const std::string path = save_file("loaded-model.bin", file);
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        result = LoadResult(load(path, model, vocab));
        out = testing::internal::GetCapturedStdout();
        err = testing::internal::GetCapturedStderr();
        std::remove(path.c_str());
    }
    ~loaded_model() {
        if (model.ctx != nullptr) {
            free_context(model.ctx);
        }
    }
    loaded_model(const loaded_model &) = delete;
    loaded_model & operator=(const loaded_model &) = delete;
};

// Loads each of `paths` in turn into one record, its context freed after every load as the
// adapter's release does (the record itself lives on, as the adapter's does); the last result.
template <typename Model, typename Load>
LoadResult load_in_turn(Load load, const std::vector<std::string> & paths, gpt_vocab & vocab) {
    Model      model;
    LoadResult result = LOAD_FAIL;
    for (const std::string & path : paths) {
        model.hparams.n_ctx = 16;
        vocab               = gpt_vocab();
        result              = LoadResult(load(path, model, vocab));
        if (model.ctx != nullptr) {
            free_context(model.ctx);
            model.ctx = nullptr;
        }
    }
    return result;
}

// A row of the v2 engines' logits tables: the weights' type and block layout.
struct v2_weight_case {
    const char * name;
    stored       as;
    bool         is_newer_layout;
    // Of the largest logit: the F16 cache and half-precision GELU bound the float cases; the
    // quantised ones meet their activations as 8-bit rows, whatever their own precision (errors
    // seen: 4e-4 and 8e-4 for floats, 1.4e-2 to 2.4e-2 for every block type).
    double tolerance;
};
TEST_ROW_NAME(v2_weight_case, name)

} // namespace gpt_test
