// The exported model load: open the file set, identify the architecture, read the
// hyper-parameters and the vocabulary, print the metadata, then create, place and fill the
// weights. Every failure ends as a null model with the reason on the log; nothing half-loaded
// is returned and the model's destructor releases whatever was taken.
#include "llama.h"

#include "llama-impl.h"
#include "loader/llama-model-loader.h"
#include "model/llama-model-load.h"
#include "model/llama-model.h"
#include "model/llama-print-meta.h"
#include "vocab/llama-vocab.h"
#include "weights/llama-load-tensors.h"

#include <exception>
#include <memory>
#include <new>
#include <stdexcept>

// Stores the architecture before testing it, so model.arch is set even when this throws. Both the
// model load and the quantiser run it ahead of llm_read_hyperparams.
void llm_read_arch(llama_model_loader & ml, llama_model & model) {
    model.arch = ml.get_arch();
    if (model.arch == LLM_ARCH_UNKNOWN) {
        throw std::runtime_error("unknown model architecture: '" + ml.get_arch_name() + "'");
    }
}

namespace {

// Cancelling is kept apart from failing because the caller logs the one as information and the
// other as an error, though both end in a null model.
constexpr int llama_load_ok        = 0;
constexpr int llama_load_failed    = -1;
constexpr int llama_load_cancelled = -2;

// Runs one step, prefixing its failure with what it was doing.
template <typename F>
void load_step(const char * what, F && step) {
    try {
        step();
    } catch (const std::exception & e) {
        // The new exception is a runtime_error whatever the step threw, so even a bad_alloc inside
        // a step reaches llama_model_load's handler as text with the step's prefix.
        throw std::runtime_error(std::string(what) + e.what());
    }
}

// Turns exceptions into a status code. The loader is a local that ends with this call, so whatever
// the weights still need afterwards must be held by the model.
int llama_model_load(const std::string & fname, llama_model & model, const llama_model_params & params) {
    try {
        llama_model_loader ml(fname, params.use_mmap, params.check_tensors, params.kv_overrides);

        model.hparams.vocab_only = params.vocab_only;

        load_step("error loading model architecture: ", [&] { llm_read_arch(ml, model); });
        load_step("error loading model hyperparameters: ", [&] { llm_read_hyperparams(ml, model); });
        load_step("error loading model vocabulary: ", [&] { llm_load_vocab(ml, model); });

        llm_load_print_meta(ml, model);

        // Runs after the print, so the log already shows n_vocab when the two counts disagree. A
        // model without a vocabulary has no token table to compare and is exempt.
        if (model.vocab.type != LLAMA_VOCAB_TYPE_NONE && model.hparams.n_vocab != model.vocab.id_to_token.size()) {
            throw std::runtime_error("vocab size mismatch");
        }

        // This counts as success: the caller gets hyper-parameters and vocabulary, while layers
        // stays empty and the weight fields stay null.
        if (params.vocab_only) {
            llama_log_info("%s: vocab only - skipping tensors\n", "llama_model_load");
            return llama_load_ok;
        }

        if (!llm_load_tensors(ml, model, params.n_gpu_layers, params.split_mode, params.main_gpu, params.tensor_split,
                              params.use_mlock, params.progress_callback, params.progress_callback_user_data)) {
            return llama_load_cancelled;
        }
    } catch (const std::exception & err) {
        llama_log_error("%s: error loading model: %s\n", "llama_model_load", err.what());
        return llama_load_failed;
    }
    return llama_load_ok;
}

// Prints at most one dot per call, when the whole percentage has grown past the one kept in
// user_data. With 4 stored, 0.057 gives 5 and a dot, then 0.059 gives 5 again and nothing. It
// returns true each time, so it never cancels a load.
bool llama_default_progress_callback(float progress, void * user_data) {
    unsigned * cur_percentage_p = (unsigned *) user_data;
    const unsigned percentage = (unsigned) (int) (100.0f * progress);
    if (percentage > *cur_percentage_p) {
        *cur_percentage_p = percentage;
        llama_log_info(".");
        if (percentage >= 100) {
            llama_log_info("\n");
        }
    }
    return true;
}

} // namespace

struct llama_model_params llama_model_default_params(void) {
    llama_model_params params = {};
    params.split_mode = LLAMA_SPLIT_MODE_LAYER;
    params.use_mmap   = true;
    return params;
}

bool llama_supports_gpu_offload(void) {
    return true;
}

struct llama_model * llama_load_model_from_file(const char * path_model, struct llama_model_params params) {
    ggml_time_init();

    unsigned cur_percentage = 0;
    // params is a by-value copy, so the caller's struct keeps its null callback. The counter
    // outlives the load, which finishes inside this function.
    if (params.progress_callback == nullptr) {
        params.progress_callback_user_data = &cur_percentage;
        params.progress_callback = llama_default_progress_callback;
    }

    // The model record and the path's copy are made before the load catches its own failures.
    std::unique_ptr<llama_model> model;
    // Starts as failed so that a bad_alloc from creating the model or copying the path falls into
    // the failure branch below.
    int status = llama_load_failed;
    try {
        model.reset(new llama_model);
        status = llama_model_load(path_model, *model, params);
    } catch (const std::bad_alloc & err) {
        llama_log_error("%s: error loading model: %s\n", "llama_model_load", err.what());
    }
    if (status == llama_load_failed) {
        llama_log_error("%s: failed to load model\n", "llama_load_model_from_file");
        return nullptr;
    }
    if (status == llama_load_cancelled) {
        llama_log_info("%s: cancelled model load\n", "llama_load_model_from_file");
        return nullptr;
    }
    // Ownership passes to the caller, who gives it back through llama_free_model.
    return model.release();
}
