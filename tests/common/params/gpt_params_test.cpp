// Defaults of the general parameter record and of its sampling settings, and the sampler-name
// lookups the option parser relies on.

#include "params/gpt-params.h"

#include "cpu/cpu-cores.h"

#include <gtest/gtest.h>

namespace {

// Pins the defaults of the general parameter record and of its sampling settings, then the
// conversions between sampler names, letters and types. Plain values go through tables of name,
// actual and expected value, so one loop checks many fields and a failure names its field. Sampler
// sequences are turned into strings by the helper here, which works because each enumerator's
// value is its letter, so a whole order compares as text such as "kfypmt". A changed default has
// to be changed here too, and the usage tests match several of the same values in the help text.
std::string as_chars(const std::vector<llama_sampler_type> & types) {
    std::string s;
    for (llama_sampler_type t : types) {
        s += static_cast<char>(t);
    }
    return s;
}

TEST(GptParams, DefaultNumbers) {
    const gpt_params p;
    // All 32 bits set, the value -1 takes when converted to a 32-bit unsigned number.
    EXPECT_EQ(p.seed, 0xFFFFFFFFu);
    // Kept out of the table because the value depends on the machine's processor.
    EXPECT_EQ(p.n_threads, cpu_get_num_math());
    // Widening to int64_t lets signed fields, enums and counts share one table, with -1 staying
    // -1. The task counts need their explicit cast because braces reject an implicit narrowing
    // conversion.
    struct { const char * name; int64_t got, want; } ints[] = {
        { "n_threads_draft", p.n_threads_draft, -1 },       { "n_threads_batch", p.n_threads_batch, -1 },
        { "n_threads_batch_draft", p.n_threads_batch_draft, -1 }, { "n_predict", p.n_predict, -1 },
        { "ctx_size", p.ctx_size, 512 },                    { "batch_size", p.batch_size, 2048 },
        { "ubatch_size", p.ubatch_size, 512 },              { "keep", p.keep, 0 },
        { "draft", p.draft, 5 },                            { "chunks", p.chunks, -1 },
        { "parallel", p.parallel, 1 },                      { "sequences", p.sequences, 1 },
        { "n_gpu_layers", p.n_gpu_layers, -1 },             { "n_gpu_layers_draft", p.n_gpu_layers_draft, -1 },
        { "split_mode", p.split_mode, 1 },                  { "main_gpu", p.main_gpu, 0 },
        { "grp_attn_n", p.grp_attn_n, 1 },                  { "grp_attn_w", p.grp_attn_w, 512 },
        { "print_token_count", p.print_token_count, -1 },   { "yarn_orig_ctx", p.yarn_orig_ctx, 0 },
        { "numa", p.numa, 0 },                              { "rope_scaling", p.rope_scaling, -1 },
        { "pooling", p.pooling, -1 },                       { "top_k", p.top_k, 40 },
        { "rep_penalty_range", p.rep_penalty_range, 64 },   { "mirostat", p.mirostat, 0 },
        { "control_vector_layer_start", p.control_vector_layer_start, -1 },
        { "control_vector_layer_end", p.control_vector_layer_end, -1 },
        { "ppl_stride", p.ppl_stride, 0 },                  { "ppl_output_type", p.ppl_output_type, 0 },
        { "hellaswag_tasks", (int64_t) p.hellaswag_tasks, 400 },
        { "winogrande_tasks", (int64_t) p.winogrande_tasks, 0 },
        { "multiple_choice_tasks", (int64_t) p.multiple_choice_tasks, 0 },
    };
    for (const auto & c : ints) {
        // EXPECT rather than ASSERT, so a single run reports all the wrong defaults in the table.
        EXPECT_EQ(c.got, c.want) << c.name;
    }
    // Exact comparison is sound here, since no arithmetic is involved: a field initialised from
    // 0.1f holds the same bits as the 0.1f in the table. Several of these fields have a namesake
    // in the sampling settings with another default: min_p is 0.0 here but 0.05 there, so the two
    // sets must not be merged or copied across blindly.
    struct { const char * name; float got, want; } floats[] = {
        { "p_split", p.p_split, 0.1f },             { "rope_freq_base", p.rope_freq_base, 0.0f },
        { "rope_freq_scale", p.rope_freq_scale, 0.0f }, { "yarn_ext_factor", p.yarn_ext_factor, -1.0f },
        { "yarn_attn_factor", p.yarn_attn_factor, 1.0f }, { "yarn_beta_fast", p.yarn_beta_fast, 32.0f },
        { "yarn_beta_slow", p.yarn_beta_slow, 1.0f },   { "defrag_thold", p.defrag_thold, -1.0f },
        { "top_p", p.top_p, 0.95f },                { "min_p", p.min_p, 0.0f },
        { "tfs", p.tfs, 1.0f },                     { "typical_p", p.typical_p, 1.0f },
        { "temp", p.temp, 0.8f },                   { "smoothing_factor", p.smoothing_factor, 0.0f },
        { "rep_penalty", p.rep_penalty, 1.1f },     { "rep_penalty_slope", p.rep_penalty_slope, 1.0f },
        { "presence_penalty", p.presence_penalty, 0.0f }, { "mirostat_tau", p.mirostat_tau, 5.0f },
        { "mirostat_eta", p.mirostat_eta, 0.1f },   { "dynatemp_range", p.dynatemp_range, 0.0f },
        { "dynatemp_exponent", p.dynatemp_exponent, 1.0f },
    };
    for (const auto & c : floats) {
        EXPECT_EQ(c.got, c.want) << c.name;
    }
    // Walks the whole array, so a partly initialised one fails as well.
    for (float t : p.tensor_split) {
        EXPECT_EQ(t, 0.0f);
    }
    EXPECT_EQ(p.eval_callback, nullptr);
    EXPECT_EQ(p.eval_callback_user_data, nullptr);
}

TEST(GptParams, DefaultFlagsAndTexts) {
    const gpt_params p;
    // the four flags that start set; every other boolean starts clear
    EXPECT_TRUE(p.cont_batching);
    EXPECT_TRUE(p.use_mmap);
    EXPECT_TRUE(p.display_prompt);
    EXPECT_TRUE(p.warmup);
    // These are copies of the flags taken in a fixed order, and the failure message gives only the
    // position: "flag 18" is flash_attn, counting from 0. Adding a flag in the middle shifts the
    // numbers after it.
    const bool clear[] = {
        p.hellaswag, p.winogrande, p.multiple_choice, p.kl_divergence, p.random_prompt, p.color,
        p.interactive, p.interactive_specials, p.special, p.conversation, p.chatml, p.prompt_cache_all,
        p.prompt_cache_ro, p.embedding, p.escape, p.interactive_first, p.multiline_input, p.simple_io,
        p.flash_attn, p.in_prefix_bos, p.ignore_eos, p.instruct, p.logits_all, p.mlock, p.verbose_prompt,
        p.infill, p.dump_kv_cache, p.no_kv_offload, p.check_tensors, p.sparams.penalize_nl,
        p.sparams.use_penalty_tokens,
    };
    // sizeof gives bytes, which equals the number of flags only because a bool takes one byte on
    // the usual platforms. Another element type would need a division by the element size.
    for (size_t i = 0; i < sizeof(clear); ++i) {
        EXPECT_FALSE(clear[i]) << "flag " << i;
    }
    EXPECT_EQ(p.alias, "unknown");
    EXPECT_EQ(p.cache_type_k, "f16");
    EXPECT_EQ(p.cache_type_v, "f16");
    // Pointers into p avoid copying the strings and stay valid because p lives to the end of the
    // test.
    const std::string * empty[] = {
        &p.model, &p.model_draft, &p.model_url, &p.hf_repo, &p.hf_file, &p.prompt, &p.prompt_file,
        &p.prompt_cache, &p.in_prefix, &p.in_suffix, &p.logdir, &p.lookup_cache_static,
        &p.lookup_cache_dynamic, &p.logits_file, &p.lora_base, &p.mmproj, &p.rpc_servers,
        &p.sparams.grammar, &p.sparams.cfg_negative_prompt,
    };
    for (const std::string * s : empty) {
        // On failure the message shows the unexpected text, not the name of the field that holds
        // it.
        EXPECT_TRUE(s->empty()) << *s;
    }
    EXPECT_TRUE(p.reverse_prompt.empty() && p.kv_overrides.empty() && p.lora_adapters.empty());
    EXPECT_TRUE(p.control_vectors.empty() && p.image.empty());
}

// Builds the sampling settings on their own rather than through the general record, so these are
// the type's own defaults.
TEST(GptParams, DefaultSampling) {
    const llama_sampling_params s;
    EXPECT_EQ(s.n_prev, 64);
    EXPECT_EQ(s.n_probs, 0);
    EXPECT_EQ(s.min_keep, 0);
    EXPECT_EQ(s.top_k, 40);
    EXPECT_EQ(s.top_p, 0.95f);
    EXPECT_EQ(s.min_p, 0.05f);
    EXPECT_EQ(s.tfs, 1.0f);
    EXPECT_EQ(s.typical_p, 1.0f);
    EXPECT_EQ(s.temp, 0.8f);
    EXPECT_EQ(s.dynatemp_range, 0.0f);
    EXPECT_EQ(s.dynatemp_exp, 1.0f);
    EXPECT_EQ(s.repeat_last_n, 64);
    // A penalty of 1.0 leaves the logits unchanged, since it is applied as a factor or a divisor.
    // The outer record's rep_penalty starts at 1.1 instead.
    EXPECT_EQ(s.repeat_penalty, 1.0f);
    EXPECT_EQ(s.frequency_penalty, 0.0f);
    EXPECT_EQ(s.presence_penalty, 0.0f);
    EXPECT_EQ(s.mirostat, 0);
    EXPECT_EQ(s.mirostat_ent, 5.0f);
    EXPECT_EQ(s.mirostat_lr, 0.1f);
    EXPECT_EQ(s.seed, 0xFFFFFFFFu);
    EXPECT_EQ(s.cfg_scale, 1.0f);
    EXPECT_TRUE(s.logit_bias.empty() && s.penalty_tokens.empty());
    // The order matters as well as the set: the sampling chain runs in this sequence, and the help
    // prints it in the same order.
    EXPECT_EQ(as_chars(s.sampling_seq), "kfypmt");
}

TEST(GptParams, SamplerNames) {
    std::string names;
    for (char c : std::string("kfypmt")) {
        // Each name gets its own separator, so this string ends in ";" while the list in the help
        // text does not.
        names += llama_sampling_type_to_str(static_cast<llama_sampler_type>(c)) + ";";
    }
    EXPECT_EQ(names, "top_k;tfs_z;typical_p;top_p;min_p;temperature;");
    // A letter that belongs to no sampler gives an empty name instead of an error.
    EXPECT_EQ(llama_sampling_type_to_str(static_cast<llama_sampler_type>('x')), "");

    // Mixes full names, alternative spellings, repeats, a name in the wrong case and an unknown
    // one, so that one input shows how each kind is treated.
    const std::vector<std::string> mixed = { "temp", "top_k", "nucleus", "Top_K", "typical", "tfs", "min-p",
                                             "top-p", "tfs_z", "top_k", "bogus" };
    // With alternatives allowed, "temp" gives t, "nucleus" and "top-p" both give p, and "tfs"
    // gives f. "Top_K" and "bogus" are dropped without an error, so matching is case-sensitive;
    // repeats are kept, leaving 9 of the 11 names.
    EXPECT_EQ(as_chars(llama_sampling_types_from_names(mixed, true)), "tkpyfmpfk");
    // Without alternatives only the exact names count: top_k, tfs_z and the second top_k. Even
    // "temp" is dropped, because the full name is "temperature".
    EXPECT_EQ(as_chars(llama_sampling_types_from_names(mixed, false)), "kfk");
    // Unknown letters, here x and the dash, are skipped, while the doubled m stays doubled.
    EXPECT_EQ(as_chars(llama_sampling_types_from_chars("kx-pymmft")), "kpymmft");
    // No letters means no samplers; the default order is not put in their place.
    EXPECT_EQ(as_chars(llama_sampling_types_from_chars("")), "");
}

} // namespace
