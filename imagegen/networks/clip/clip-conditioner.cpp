// The CLIP conditioning modules (see clip-conditioner.h). Embedding files are outside input: only
// tensors of the encoder's width are taken, at most a prompt's worth of rows per file, a file
// giving no row fails, and a name applied once reuses its rows and ids. XL models take no
// embeddings (their second encoder has no rows for them).
#include "networks/clip/clip-conditioner.h"
#include "model/model-loader.h"
#include "networks/clip/prompt-attention.h"
#include "tensor/work-context.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/strings.h"

#include <sstream>

namespace {

// More rows than a 77-token prompt can hold are of no use.
constexpr int64_t max_embedding_rows = 75;

} // namespace

// Builds one text encoder, or two for XL, and creates their tensors in params_ctx, the first
// encoder's before the second's. Sizes passed as first and second replace the ones chosen by
// version, and second has an effect for XL alone. For a version other than 1.x, 2.x and XL the
// first encoder exists as an object, but its tensors are not created here.
FrozenCLIPEmbedderWithCustomWords::FrozenCLIPEmbedderWithCustomWords(ggml_backend_t backend, ggml_type wtype,
                                                                     SDVersion version, int clip_skip,
                                                                     const clip_text_config * first,
                                                                     const clip_text_config * second)
    : GGMLModule(backend, wtype), version(version) {
    // Zero or less selects the default of the version: 2 for 2.x and XL, 1 for the rest. XL hands
    // the same value to both encoders.
    if (clip_skip <= 0) {
        clip_skip = (version == SD_VERSION_2X || version == SD_VERSION_XL) ? 2 : 1;
    }
    const clip_text_config c1 = first ? *first : clip_text_config_of(version == SD_VERSION_2X ? OPEN_CLIP_VIT_H_14 : OPENAI_CLIP_VIT_L_14);
    const clip_text_config c2 = second ? *second : clip_text_config_of(OPEN_CLIP_VIT_BIGG_14);
    const bool is_xl          = version == SD_VERSION_XL;
    text_model                = std::make_unique<CLIPTextModel>(c1, clip_skip, !is_xl);
    if (is_xl) {
        text_model2 = std::make_unique<CLIPTextModel>(c2, clip_skip, false);
    }
    if (version == SD_VERSION_1X || version == SD_VERSION_2X || is_xl) {
        text_model->init(params_ctx, wtype);
        if (text_model2) {
            text_model2->init(params_ctx, wtype);
        }
    }
}

// Both encoders create their tensors in the one params_ctx, so the size has to cover the second
// one whenever it exists. The tensor count below follows the same rule.
size_t FrozenCLIPEmbedderWithCustomWords::get_params_mem_size() {
    return text_model->get_params_mem_size() + (text_model2 ? text_model2->get_params_mem_size() : 0);
}

size_t FrozenCLIPEmbedderWithCustomWords::get_params_num() {
    return text_model->get_params_num() + (text_model2 ? text_model2->get_params_num() : 0);
}

// Both encoders write into one map, so the extra "1." keeps their names apart: with prefix "p."
// the first gets "p.transformer.text_model" and the second "p.1.transformer.text_model".
void FrozenCLIPEmbedderWithCustomWords::get_param_tensors(std::map<std::string, ggml_tensor *> & tensors,
                                                          const std::string & prefix) {
    text_model->get_param_tensors(tensors, prefix + "transformer.text_model");
    if (text_model2) {
        text_model2->get_param_tensors(tensors, prefix + "1.transformer.text_model");
    }
}

// Changes both encoders together, because build_graph joins their outputs token by token. Unlike
// in the constructor, zero or less does not bring back the version's default.
void FrozenCLIPEmbedderWithCustomWords::set_clip_skip(int clip_skip) {
    if (clip_skip <= 0) {
        return;
    }
    text_model->set_clip_skip(clip_skip);
    if (text_model2) {
        text_model2->set_clip_skip(clip_skip);
    }
}

// Appends to ids one id per row of the embedding, reading the file only the first time a name
// succeeds. On failure ids, custom_rows and the counter stay as they were and the name is not
// recorded, so a later prompt tries the file again.
bool FrozenCLIPEmbedderWithCustomWords::load_embedding(const std::string & name, const std::string & path,
                                                       std::vector<int32_t> & ids) {
    const auto loaded = loaded_embeddings.find(name);
    if (loaded != loaded_embeddings.end()) {
        ids.insert(ids.end(), loaded->second.begin(), loaded->second.end());
        return true;
    }
    const int64_t hidden = text_model->config().hidden_size;
    ModelLoader   loader;
    if (!loader.init_from_file(path)) {
        log_message("embedding '%s' failed", name.c_str());
        return false;
    }
    // Freed however the load ends: keeping the rows can run out of memory after they were read.
    sd_context_ptr accepted_ctx;
    ggml_tensor *  embedding = nullptr;
    bool           refused   = false;
    auto on_new_tensor = [&](const TensorStorage & ts, ggml_tensor ** dst) -> bool {
        // The rows are later placed in a table as wide as the first encoder's hidden size, so a
        // tensor of another width cannot be used. The refused flag tells this deliberate stop from
        // a read error once the loader has returned.
        if (ts.ne[0] != hidden) {
            log_message("embedding wrong hidden size, got %i, expected %i", (int) ts.ne[0], (int) hidden);
            refused = true;
            return false;
        }
        const int64_t rows = ts.n_dims > 1 ? ts.ne[1] : 1;
        // The element count must equal width times rows, which turns away tensors with further
        // dimensions: [hidden, 2, 3] counts as 2 rows here but holds 6. A one-dimensional tensor
        // passes as a single row.
        if (rows < 1 || rows > max_embedding_rows || ts.element_count() != hidden * rows) {
            log_message("embedding '%s' has %lld rows, at most %lld are used", name.c_str(), (long long) rows,
                        (long long) max_embedding_rows);
            refused = true;
            return false;
        }
        accepted_ctx.reset(); // the last tensor of the file is the one applied
        ggml_init_params params = {ggml_tensor_overhead() + (size_t) (hidden * rows) * sizeof(float) + 64, nullptr, false};
        accepted_ctx.reset(ggml_init(params));
        // When memory runs out, embedding becomes null instead of pointing into the context just
        // freed. The callback then returns false without setting refused, so the load fails.
        embedding = accepted_ctx ? ggml_new_tensor_2d(accepted_ctx.get(), GGML_TYPE_F32, hidden, rows) : nullptr;
        *dst      = embedding;
        return embedding != nullptr;
    };
    // A refused tensor stops the loader after every earlier one was read whole, so the last one
    // accepted before it still applies; any other failure may have left it half read.
    const bool read_all = loader.load_tensors(on_new_tensor, nullptr);
    const bool ok       = (read_all || refused) && embedding != nullptr;
    if (!ok) {
        log_message("embedding '%s' failed", name.c_str());
        return false;
    }
    const float * data = (const float *) embedding->data;
    // The table ends with one row of zeros from its first use on. Without it the insert position
    // below, one row before the end, would not exist.
    if (custom_rows.empty()) {
        custom_rows.assign((size_t) hidden, 0.0f);
    }
    // New rows go in front of the zero row, so rows already handed out keep their index and the
    // zero row stays at index num_custom_embeddings. After files of 2 rows and 1 row the table has
    // 4 rows: 0 and 1, then 2, then zeros at 3.
    custom_rows.insert(custom_rows.end() - hidden, data, data + ggml_nelements(embedding));
    std::vector<int32_t> new_ids;
    for (int64_t r = 0; r < embedding->ne[1]; ++r) {
        // Custom ids continue where the vocabulary ends, and the counter counts rows, not files.
        // With V as the vocabulary size, a first file of 2 rows gets V and V + 1, and the next
        // file starts at V + 2. compute subtracts V again to find the row.
        new_ids.push_back((int32_t) text_model->config().vocab_size + num_custom_embeddings++);
    }
    loaded_embeddings[name] = new_ids;
    ids.insert(ids.end(), new_ids.begin(), new_ids.end());
    log_message("embedding '%s' applied, custom embeddings: %i", name.c_str(), num_custom_embeddings);
    return true;
}

// Tries to read the text from pos up to the next comma as the name of an embedding file. In "cat,
// my_style, dog" with pos 5 the comma is at 13, the name is "my_style", and on success pos becomes
// 13, leaving the comma to the caller. The whole stretch must match, so "my_style at dusk" does
// not find my_style. On false neither pos nor ids has changed.
bool FrozenCLIPEmbedderWithCustomWords::embedding_word_callback(const std::string & text, size_t & pos,
                                                                std::vector<int32_t> & ids) {
    if (embd_dir.empty()) {
        return false;
    }
    if (version == SD_VERSION_XL) {
        return false;
    }
    // The next comma from pos, found once per stretch of text so long prompts stay linear.
    if (comma_from == std::string::npos || pos < comma_from || (comma_at != std::string::npos && pos > comma_at)) {
        comma_from = pos;
        comma_at   = text.find(',', pos);
    }
    const size_t      end  = comma_at == std::string::npos ? text.size() : comma_at;
    // The cap of 512 limits what is copied on each call when no comma is near. The length test
    // below uses the untrimmed stretch, so spaces around the name count towards the 255.
    const std::string name = trim(text.substr(pos, std::min<size_t>(end - pos, 512)));
    if (name.empty() || end - pos > 255) {
        return false; // no file name is that long
    }
    std::string path;
    // The first extension that yields a path wins, so a .pt file hides a .safetensors file of the
    // same name, even if the .pt file then fails to load.
    for (const char * ext : {".pt", ".ckpt", ".safetensors"}) {
        path = get_full_path(embd_dir, name + ext);
        if (!path.empty()) {
            break;
        }
    }
    if (path.empty() || !load_embedding(name, path, ids)) {
        return false;
    }
    pos = end;
    return true;
}

// Turns a prompt into ids and weights that stay the same length at every step. Each piece from the
// emphasis parser is encoded separately and its weight is repeated for each of its ids, so an
// embedding of several rows is weighted as a whole. Encoding can load embedding files, which
// enlarges the custom row table kept for later calls to compute.
std::pair<std::vector<int>, std::vector<float>> FrozenCLIPEmbedderWithCustomWords::tokenize(const std::string & text,
                                                                                             size_t max_length, bool padding) {
    const auto pieces = parse_prompt_attention(text);
    std::stringstream ss;
    ss << "[";
    for (const auto & p : pieces) {
        ss << "['" << p.first << "', " << p.second << "], ";
    }
    ss << "]";
    log_message("parse '%s' to %s", text.c_str(), ss.str().c_str());

    if (version == SD_VERSION_XL && !embd_dir.empty()) {
        log_message("textual-inversion embeddings are not applied to XL models");
    }
    std::vector<int>   tokens  = {CLIP_BOS_TOKEN_ID};
    std::vector<float> weights = {1.0f};
    for (const auto & p : pieces) {
        // The cached comma positions belong to the text of one piece. Kept for the next piece,
        // they could cut a name at the wrong place.
        comma_from = std::string::npos;
        const std::vector<int32_t> ids = tokenizer.encode(
            p.first, [this](const std::string & t, size_t & pos, std::vector<int32_t> & out) {
                return embedding_word_callback(t, pos, out);
            });
        tokens.insert(tokens.end(), ids.begin(), ids.end());
        weights.insert(weights.end(), ids.size(), p.second);
    }
    if (max_length > 0) {
        // One place is kept for the end token. With max_length 77, a list of 80 ids including the
        // start token is cut to 76 and the end token makes 77, while a list of exactly 76 takes
        // the other branch and loses nothing.
        if (tokens.size() > max_length - 1) {
            tokens.resize(max_length - 1);
            weights.resize(max_length - 1);
            tokens.push_back(CLIP_EOS_TOKEN_ID);
            weights.push_back(1.0f);
        } else {
            tokens.push_back(CLIP_EOS_TOKEN_ID);
            weights.push_back(1.0f);
            if (padding) {
                // For 2.x the padding id is 0; the other versions repeat the end token. Pads get
                // weight 1, so they are not emphasised. Without padding a short prompt keeps its
                // own length.
                const int pad = version == SD_VERSION_2X ? 0 : CLIP_EOS_TOKEN_ID;
                tokens.resize(max_length, pad);
                weights.resize(max_length, 1.0f);
            }
        }
    }
    return {tokens, weights};
}

// Builds the graph for one run from the ids and the selection vectors that compute has already
// checked and filled. The pooled form runs the second encoder alone; otherwise the first encoder
// runs, and for XL the second one is joined to it.
ggml_cgraph * FrozenCLIPEmbedderWithCustomWords::build_graph(ggml_tensor * input_ids, ggml_tensor * input_ids2,
                                                             size_t pool_index, bool pooled) {
    ggml_cgraph * gf = ggml_new_graph(compute_ctx);
    input_ids2       = to_backend(input_ids2);
    ggml_tensor * out;
    if (pooled) {
        out = text_model2->forward(compute_ctx, input_ids2, nullptr, pool_index, true);
    } else {
        clip_custom_tokens custom;
        ggml_tensor *      ids = to_backend(input_ids);
        // A filled row_ids is the switch for the custom path. The uploads point into member
        // vectors, which outlive this function; local vectors would be gone before the graph runs.
        // The table has one row more than there are embeddings, for the zero row.
        if (!row_ids.empty()) {
            const int64_t hidden = text_model->config().hidden_size, n = (int64_t) ordinary_ids.size();
            custom.rows          = ggml_new_tensor_2d(compute_ctx, GGML_TYPE_F32, hidden, num_custom_embeddings + 1);
            custom.row_ids       = ggml_new_tensor_1d(compute_ctx, GGML_TYPE_I32, n);
            custom.is_ordinary   = ggml_new_tensor_2d(compute_ctx, GGML_TYPE_F32, 1, n);
            custom.is_custom     = ggml_new_tensor_2d(compute_ctx, GGML_TYPE_F32, 1, n);
            ids                  = ggml_new_tensor_1d(compute_ctx, GGML_TYPE_I32, n);
            register_upload(custom.rows, custom_rows.data());
            register_upload(custom.row_ids, row_ids.data());
            register_upload(custom.is_ordinary, is_ordinary.data());
            register_upload(custom.is_custom, is_custom.data());
            register_upload(ids, ordinary_ids.data());
        }
        out = text_model->forward(compute_ctx, ids, custom.rows ? &custom : nullptr, 0, false);
        if (text_model2) {
            ggml_tensor * out2 = text_model2->forward(compute_ctx, input_ids2, nullptr, 0, false);
            // Moves the hidden axis to the third place, giving [n_token, N, hidden], so that the
            // concat along axis 2 joins the features of each token and not the tokens. The permute
            // after it restores the order: 768 and 1280 features become [2048, n_token, N].
            auto tokens_last   = [&](ggml_tensor * h) {
                h = ggml_reshape_4d(compute_ctx, h, h->ne[0], h->ne[1], h->ne[2], h->ne[3]);
                return ggml_cont(compute_ctx, ggml_permute(compute_ctx, h, 2, 0, 1, 3));
            };
            out = ggml_concat(compute_ctx, tokens_last(out), tokens_last(out2), 2);
            out = ggml_cont(compute_ctx, ggml_permute(compute_ctx, out, 1, 2, 0, 3));
        }
    }
    ggml_build_forward_expand(gf, out);
    return gf;
}

// Checks the inputs, prepares the custom-row selection, then lets the base class run the graph.
// The order matters: build_graph relies on the encoders and ids tested here and reads the vectors
// filled below.
bool FrozenCLIPEmbedderWithCustomWords::compute(int n_threads, ggml_tensor * input_ids, ggml_tensor * input_ids2,
                                                size_t pool_index, bool pooled, ggml_tensor ** output,
                                                ggml_context * output_ctx) {
    if ((pooled || text_model2) && (text_model2 == nullptr || input_ids2 == nullptr)) {
        log_message("clip: %s needs the second text encoder and its ids", pooled ? "the pooled vector" : "XL conditioning");
        return false;
    }
    if (!pooled && input_ids == nullptr) {
        log_message("clip: no token ids");
        return false;
    }
    const int64_t vocab = text_model->config().vocab_size;
    // Ids past the vocabulary are custom rows; any id with no row would be read out of bounds.
    const bool has_custom   = num_custom_embeddings > 0 && version != SD_VERSION_XL;
    bool       names_custom = false;
    // A pooled run ignores input_ids, so they are not checked and cannot trigger the custom path.
    for (ggml_tensor * t : {pooled ? nullptr : input_ids, input_ids2}) {
        if (t == nullptr) {
            continue;
        }
        // Only the first sequence may name custom rows. With vocabulary size V and 3 rows loaded,
        // it accepts ids up to V + 2, while the second sequence stops at V - 1.
        const int64_t limit = t == input_ids && has_custom ? vocab + num_custom_embeddings : vocab;
        for (int64_t i = 0; i < ggml_nelements(t); ++i) {
            const int32_t id = ((const int32_t *) t->data)[i];
            if (id < 0 || id >= limit) {
                log_message("token id %d has no embedding row (%lld rows)", id, (long long) limit);
                return false;
            }
            names_custom = names_custom || (t == input_ids && id >= vocab);
        }
    }
    // Only a sequence that names a custom row takes the selecting path: ordinary positions read
    // the zero row there, so no value of an embedding file reaches them.
    row_ids.clear();
    // Each position gets an entry in all four vectors. With 3 custom rows, the ids 49406, 320, V +
    // 1, 49407 give row_ids 3, 3, 1, 3 and ordinary_ids 49406, 320, 0, 49407; is_ordinary is 1, 1,
    // 0, 1 and is_custom the reverse. The fill value 3 is the zero row, and the 0 in ordinary_ids
    // is just a valid index whose is_ordinary entry is 0.
    if (names_custom) {
        const int64_t n = ggml_nelements(input_ids);
        row_ids.assign((size_t) n, num_custom_embeddings);
        ordinary_ids.assign((size_t) n, 0);
        is_ordinary.assign((size_t) n, 1.0f);
        is_custom.assign((size_t) n, 0.0f);
        for (int64_t i = 0; i < n; ++i) {
            const int32_t id = ((const int32_t *) input_ids->data)[i];
            if (id >= vocab) {
                row_ids[(size_t) i]     = id - (int32_t) vocab;
                is_ordinary[(size_t) i] = 0.0f;
                is_custom[(size_t) i]   = 1.0f;
            } else {
                ordinary_ids[(size_t) i] = id;
            }
        }
    }
    return GGMLModule::compute([&]() { return build_graph(input_ids, input_ids2, pool_index, pooled); }, n_threads, true,
                               output, output_ctx);
}

FrozenCLIPVisionEmbedder::FrozenCLIPVisionEmbedder(ggml_backend_t backend, ggml_type wtype, const clip_vision_config & config)
    : GGMLModule(backend, wtype), vision_model(config) {
    vision_model.init(params_ctx, wtype);
}

// Runs a single forward pass of the vision model; its result is the graph's only output.
bool FrozenCLIPVisionEmbedder::compute(int n_threads, ggml_tensor * pixel_values, ggml_tensor ** output,
                                       ggml_context * output_ctx) {
    return GGMLModule::compute(
        [&]() {
            ggml_cgraph * gf = ggml_new_graph(compute_ctx);
            ggml_build_forward_expand(gf, vision_model.forward(compute_ctx, to_backend(pixel_values)));
            return gf;
        },
        n_threads, true, output, output_ctx);
}
