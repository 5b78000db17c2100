/* The exported records as a C compiler lays them out: every field's offset and every record's
   size is part of the contract with the front end. Compiled as C, run by ctest. */
#include "qlfn-text.h"

#include <stddef.h>
#include <stdio.h>

static int failures = 0;

static void check(const char * what, size_t got, size_t want) {
    if (got != want) {
        fprintf(stderr, "%s: %zu, expected %zu\n", what, got, want);
        failures++;
    }
}

#define AT(record, field, offset) check(#record "." #field, offsetof(struct record, field), offset)
#define SIZE(record, size) check("sizeof " #record, sizeof(struct record), size)

int main(void) {
    SIZE(logit_bias, 8);
    AT(logit_bias, token_id, 0);
    AT(logit_bias, bias, 4);

    SIZE(generation_outputs, 16);
    AT(generation_outputs, status, 0);
    AT(generation_outputs, stop_reason, 4);
    AT(generation_outputs, text, 8);

    SIZE(token_count_outputs, 16);
    AT(token_count_outputs, count, 0);
    AT(token_count_outputs, ids, 8);

    SIZE(load_model_inputs, 184);
    AT(load_model_inputs, threads, 0);
    AT(load_model_inputs, batch_threads, 4);
    AT(load_model_inputs, requested_context, 8);
    AT(load_model_inputs, kv_cache_on_host, 12);
    AT(load_model_inputs, quantised_matmul, 13);
    AT(load_model_inputs, row_split, 14);
    AT(load_model_inputs, executable_path, 16);
    AT(load_model_inputs, model_file, 24);
    AT(load_model_inputs, lora_filename, 32);
    AT(load_model_inputs, lora_base, 40);
    AT(load_model_inputs, mmproj_filename, 48);
    AT(load_model_inputs, use_mmap, 56);
    AT(load_model_inputs, use_mlock, 57);
    AT(load_model_inputs, smart_context, 58);
    AT(load_model_inputs, context_shift, 59);
    AT(load_model_inputs, opencl_selection, 60);
    AT(load_model_inputs, gpu_device, 64);
    AT(load_model_inputs, vulkan_devices, 72);
    AT(load_model_inputs, eval_batch_size, 80);
    AT(load_model_inputs, debug_level, 84);
    AT(load_model_inputs, forced_version, 88);
    AT(load_model_inputs, gpu_layers, 92);
    AT(load_model_inputs, rope_freq_scale, 96);
    AT(load_model_inputs, rope_freq_base, 100);
    AT(load_model_inputs, flash_attention, 104);
    AT(load_model_inputs, tensor_split, 108);
    AT(load_model_inputs, k_cache_type, 172);
    AT(load_model_inputs, v_cache_type, 176);

    SIZE(generation_inputs, 576);
    AT(generation_inputs, seed, 0);
    AT(generation_inputs, prompt, 8);
    AT(generation_inputs, memory_text, 16);
    AT(generation_inputs, images, 24);
    AT(generation_inputs, context_length, 56);
    AT(generation_inputs, token_budget, 60);
    AT(generation_inputs, temperature, 64);
    AT(generation_inputs, top_k, 68);
    AT(generation_inputs, top_a, 72);
    AT(generation_inputs, top_p, 76);
    AT(generation_inputs, min_p, 80);
    AT(generation_inputs, typical_p, 84);
    AT(generation_inputs, tail_free_z, 88);
    AT(generation_inputs, repeat_penalty, 92);
    AT(generation_inputs, repeat_window, 96);
    AT(generation_inputs, repeat_slope, 100);
    AT(generation_inputs, presence_penalty, 104);
    AT(generation_inputs, mirostat_mode, 108);
    AT(generation_inputs, mirostat_eta, 112);
    AT(generation_inputs, mirostat_tau, 116);
    AT(generation_inputs, sampler_sequence, 120);
    AT(generation_inputs, sampler_count, 148);
    AT(generation_inputs, eos_allowed, 152);
    AT(generation_inputs, eos_ignored, 153);
    AT(generation_inputs, show_special_tokens, 154);
    AT(generation_inputs, stop_texts, 160);
    AT(generation_inputs, stream_tokens, 288);
    AT(generation_inputs, grammar_text, 296);
    AT(generation_inputs, keep_grammar_state, 304);
    AT(generation_inputs, quiet, 305);
    AT(generation_inputs, dyn_temp_range, 308);
    AT(generation_inputs, dyn_temp_exponent, 312);
    AT(generation_inputs, smoothing_factor, 316);
    AT(generation_inputs, logit_biases, 320);
    AT(generation_inputs, banned_texts, 448);

    if (failures == 0) {
        printf("record layouts: all fields at their offsets\n");
    }
    return failures == 0 ? 0 : 1;
}
