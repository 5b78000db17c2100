// Engine set-up from the general parameter record (see engine-setup.h).
#include "setup/engine-setup.h"

#include "control-vector/control-vector.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <vector>

struct llama_model_params llama_model_params_from_gpt_params(const gpt_params & params) {
    llama_model_params mparams = llama_model_default_params();
    // -1 means "not set" and leaves the library's default in place; any other value, 0 included,
    // overrides it.
    if (params.n_gpu_layers != -1) {
        mparams.n_gpu_layers = params.n_gpu_layers;
    }
    mparams.split_mode    = params.split_mode;
    mparams.main_gpu      = params.main_gpu;
    mparams.tensor_split  = params.tensor_split;
    mparams.rpc_servers   = params.rpc_servers.c_str();
    mparams.use_mmap      = params.use_mmap;
    mparams.use_mlock     = params.mlock;
    mparams.check_tensors = params.check_tensors;
    if (params.kv_overrides.empty()) {
        mparams.kv_overrides = nullptr;
    } else {
        // The engine gets a bare pointer without a length and reads entries until it meets an
        // empty key. Whoever fills kv_overrides must therefore append one such entry last;
        // string_parse_kv_override does not do it and refuses empty keys, so the end marker cannot
        // appear early.
        GGML_ASSERT(params.kv_overrides.back().key[0] == 0 && "KV overrides not terminated with empty key");
        mparams.kv_overrides = params.kv_overrides.data();
    }
    return mparams;
}

enum ggml_type cache_type_from_name(const std::string & name) {
    static const std::pair<const char *, ggml_type> k_types[] = {
        { "f32", GGML_TYPE_F32 },   { "f16", GGML_TYPE_F16 },       { "q8_0", GGML_TYPE_Q8_0 },
        { "q4_0", GGML_TYPE_Q4_0 }, { "q4_1", GGML_TYPE_Q4_1 },     { "iq4_nl", GGML_TYPE_IQ4_NL },
        { "q5_0", GGML_TYPE_Q5_0 }, { "q5_1", GGML_TYPE_Q5_1 },
    };
    for (const auto & [text, type] : k_types) {
        // The comparison is exact and case-sensitive: "f16" is found, while "F16" or a name with a
        // trailing space runs on to the exception.
        if (name == text) {
            return type;
        }
    }
    throw std::runtime_error("Invalid cache type: " + name);
}

struct llama_context_params llama_context_params_from_gpt_params(const gpt_params & params) {
    llama_context_params cparams = llama_context_default_params();
    cparams.seed               = params.seed;
    cparams.n_ctx              = (uint32_t) params.ctx_size;
    cparams.n_batch            = (uint32_t) params.batch_size;
    cparams.n_ubatch           = (uint32_t) params.ubatch_size;
    cparams.n_seq_max          = (uint32_t) params.parallel;
    cparams.n_threads          = (uint32_t) params.n_threads;
    // -1 lets batch processing use the same number of threads as generation, so n_threads 8 with
    // n_threads_batch -1 gives 8 for both.
    cparams.n_threads_batch    = (uint32_t) (params.n_threads_batch == -1 ? params.n_threads : params.n_threads_batch);
    cparams.rope_scaling_type  = params.rope_scaling;
    cparams.pooling_type       = params.pooling;
    cparams.rope_freq_base     = params.rope_freq_base;
    cparams.rope_freq_scale    = params.rope_freq_scale;
    cparams.yarn_ext_factor    = params.yarn_ext_factor;
    cparams.yarn_attn_factor   = params.yarn_attn_factor;
    cparams.yarn_beta_fast     = params.yarn_beta_fast;
    cparams.yarn_beta_slow     = params.yarn_beta_slow;
    cparams.yarn_orig_ctx      = (uint32_t) params.yarn_orig_ctx;
    cparams.defrag_thold       = params.defrag_thold;
    cparams.eval_callback      = params.eval_callback;
    cparams.eval_callback_data = params.eval_callback_user_data;
    // The only two assignments here that can throw. llama_init_from_gpt_params calls this function
    // with a model already loaded, which is why it wraps the call.
    cparams.type_k             = cache_type_from_name(params.cache_type_k);
    cparams.type_v             = cache_type_from_name(params.cache_type_v);
    cparams.logits_all         = params.logits_all;
    cparams.embeddings         = params.embedding;
    // The setting is a negative one in params and a positive one in the engine, hence the
    // inversion.
    cparams.offload_kv         = !params.no_kv_offload;
    cparams.flash_attn         = params.flash_attn;
    return cparams;
}

struct llama_model * llama_load_model_from_url(const char *, const char *, const struct llama_model_params &) {
    fprintf(stderr, "%s: Corvane built without libcurl, downloading from an url not supported.\n",
            "llama_load_model_from_url");
    return nullptr;
}

struct llama_model * llama_load_model_from_hf(const char *, const char *, const char *, const struct llama_model_params &) {
    fprintf(stderr, "%s: Corvane built without libcurl, downloading from Hugging Face not supported.\n",
            "llama_load_model_from_hf");
    return nullptr;
}

// The steps depend on each other: the context needs the model, the control vectors need the
// context, and the end-of-sequence id and the warm-up need the loaded vocabulary. Every failure
// from here on has to free what exists so far, the context before its model, because the caller
// receives only nulls.
std::tuple<struct llama_model *, struct llama_context *> llama_init_from_gpt_params(gpt_params & params) {
    static const char * const func = "llama_init_from_gpt_params";

    llama_model_params mparams = llama_model_params_from_gpt_params(params);
    // The adapters are added into the weights in place, which a read-only file mapping cannot take.
    if (!params.lora_adapters.empty()) {
        mparams.use_mmap = false;
    }

    llama_model * model = nullptr;
    // Both the repository and the file must be given for this source to be chosen. With one of
    // them missing the choice falls through to the url, and after that to the local path.
    if (!params.hf_repo.empty() && !params.hf_file.empty()) {
        model = llama_load_model_from_hf(params.hf_repo.c_str(), params.hf_file.c_str(), params.model.c_str(), mparams);
    } else if (!params.model_url.empty()) {
        model = llama_load_model_from_url(params.model_url.c_str(), params.model.c_str(), mparams);
    } else {
        model = llama_load_model_from_file(params.model.c_str(), mparams);
    }
    if (model == nullptr) {
        fprintf(stderr, "%s: error: failed to load model '%s'\n", func, params.model.c_str());
        return { nullptr, nullptr };
    }

    llama_context_params cparams;
    // Catches everything, cleans up and throws the same exception on, so the message with the bad
    // type name is kept.
    try {
        cparams = llama_context_params_from_gpt_params(params);
    } catch (...) {
        // an unknown cache type name reaches the caller, which never saw the model to free it
        llama_free_model(model);
        throw;
    }
    llama_context * lctx = llama_new_context_with_model(model, cparams);
    if (lctx == nullptr) {
        fprintf(stderr, "%s: error: failed to create context with model '%s'\n", func, params.model.c_str());
        llama_free_model(model);
        return { nullptr, nullptr };
    }

    if (!params.control_vectors.empty()) {
        // Layer numbers start at 1 here, and zero or less means "not set". For a model of 32
        // layers with neither end given, the range becomes 1 to 32.
        if (params.control_vector_layer_start <= 0) {
            params.control_vector_layer_start = 1;
        }
        if (params.control_vector_layer_end <= 0) {
            params.control_vector_layer_end = llama_n_layer(model);
        }
        const llama_control_vector_load_result cvec = llama_control_vector_load(params.control_vectors);
        // An n_embd of -1 marks a failed load. The test stands first so that the || stops there
        // and never applies the data of such a result.
        if (cvec.n_embd == -1 ||
            llama_control_vector_apply(lctx, cvec.data.data(), cvec.data.size(), cvec.n_embd,
                                       params.control_vector_layer_start, params.control_vector_layer_end) != 0) {
            llama_free(lctx);
            llama_free_model(model);
            return { nullptr, nullptr };
        }
    }

    // Adapters change the model's weights one after another, so when a later one fails the earlier
    // ones are already mixed in. The model is then freed and not returned half adapted.
    for (size_t i = 0; i < params.lora_adapters.size(); ++i) {
        const std::string & path  = std::get<0>(params.lora_adapters[i]);
        const float         scale = std::get<1>(params.lora_adapters[i]);
        // Only the first adapter is given the separate base model. The others pass null, which
        // makes the engine work from the weights as loaded and changed so far.
        const char * base = i == 0 && !params.lora_base.empty() ? params.lora_base.c_str() : nullptr;
        if (llama_model_apply_lora_from_file(model, path.c_str(), scale, base, params.n_threads) != 0) {
            fprintf(stderr, "%s: error: failed to apply lora adapter\n", func);
            llama_free(lctx);
            llama_free_model(model);
            return { nullptr, nullptr };
        }
    }

    if (params.ignore_eos) {
        // llama_sampling_prepare adds this to the token's logit, which makes it minus infinity and
        // keeps the token from being chosen. llama_sampling_init copies its settings, so the ban
        // reaches only sampling contexts created from params.sparams after this call.
        params.sparams.logit_bias[llama_token_eos(model)] = -INFINITY;
    }

    if (params.warmup) {
        std::vector<llama_token> tokens = { llama_token_bos(model), llama_token_eos(model) };
        // Decodes no more tokens than one batch may hold: with batch_size 1 only the
        // beginning-of-sequence token is run, otherwise both.
        const int32_t n = std::min<int32_t>((int32_t) tokens.size(), params.batch_size < 2 ? params.batch_size : 2);
        llama_decode(lctx, llama_batch_get_one(tokens.data(), n, 0, 0));
        // The warm-up tokens sit at positions 0 and 1 of sequence 0, where a real prompt would
        // start, so they have to go before the context is handed out.
        llama_kv_cache_clear(lctx);
        // Decoding may still be running in the background. Waiting for it before the reset keeps
        // the warm-up out of the timings the caller later reads.
        llama_synchronize(lctx);
        llama_reset_timings(lctx);
    }
    return { model, lctx };
}
