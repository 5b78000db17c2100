// Model family and weight type, told from the recorded tensor names and sizes alone.
#include "model/model-loader.h"
#include "util/strings.h"

// Judges a model by scanning storages_ in recorded order, with names as the init_* methods left
// them and no data read. Both methods report an unrecognised model with the COUNT value of their
// enum, so a caller must test for SD_VERSION_COUNT before indexing this table, which has no entry
// for it.
const char * const model_version_to_str[SD_VERSION_COUNT] = {"1.x", "2.x", "XL", "SVD"};

SDVersion ModelLoader::get_sd_version() const {
    static const char * const token_embedding_names[] = {
        "cond_stage_model.transformer.text_model.embeddings.token_embedding.weight",
        "cond_stage_model.model.token_embedding.weight",
        "text_model.embeddings.token_embedding.weight",
        "te.text_model.embeddings.token_embedding.weight",
        "conditioner.embedders.0.model.token_embedding.weight",
        "conditioner.embedders.0.transformer.text_model.embeddings.token_embedding.weight",
    };
    if (storages_.empty()) {
        return SD_VERSION_COUNT;
    }
    int64_t token_embedding_width = 1;
    for (const TensorStorage & ts : storages_) {
        // A second text encoder settles XL at once, even if a 768-wide embedding came earlier,
        // because widths are judged only after the loop.
        if (contains(ts.name, "conditioner.embedders.1") || contains(ts.name, "cond_stage_model.1")) {
            return SD_VERSION_XL;
        }
        if (contains(ts.name, "model.diffusion_model.input_blocks.8.0.time_mixer.mix_factor")) {
            return SD_VERSION_SVD;
        }
        for (const char * name : token_embedding_names) {
            if (ts.name == name) {
                // If several listed names are present, the last recorded one decides.
                token_embedding_width = ts.ne[0];
            }
        }
    }
    if (token_embedding_width == 768) {
        return SD_VERSION_1X;
    }
    if (token_embedding_width == 1024) {
        return SD_VERSION_2X;
    }
    return SD_VERSION_COUNT;
}

ggml_type ModelLoader::get_sd_wtype() const {
    for (const TensorStorage & ts : storages_) {
        if (!is_unused_tensor(ts.name) && contains(ts.name, ".weight") && contains(ts.name, "time_embed")) {
            return ts.type;
        }
    }
    return GGML_TYPE_COUNT;
}
