/* The exported records as a C compiler lays them out: every field's offset and every record's
   size is part of the contract with the front end. Compiled as C, run by ctest. */
#include "imagegen.h"
#include "llava.h"
#include "qlfn-speech.h"
#include "qlfn-text.h"
#include "whisper.h"

#include <stddef.h>
#include <stdio.h>

/* Compares the sizes and field offsets this compiler gives the included headers with numbers
   written out by hand. The macros build a label and a sizeof or offsetof value, and check compares
   it with the expected number and counts mismatches in failures. A mismatch does not stop the run,
   so one run lists them all, and main turns the count into the exit status. The numbers hold for a
   target with 8-byte pointers and 4-byte int and float. */
static int failures = 0;

/* Returns after a mismatch, so a field that grew shows up together with the fields it pushed
   along. The plain int constants passed as want become size_t through this prototype, which %zu
   relies on. */
static void check(const char * what, size_t got, size_t want) {
    if (got != want) {
        fprintf(stderr, "%s: %zu, expected %zu\n", what, got, want);
        failures++;
    }
}

/* The stringised names join into one literal, so AT(logit_bias, bias, 4) is reported as
   "logit_bias.bias". The struct keyword is supplied here, as C needs it for a record with a tag
   and no typedef. A renamed field breaks the build instead of failing a check. */
#define AT(record, field, offset) check(#record "." #field, offsetof(struct record, field), offset)
#define SIZE(record, size) check("sizeof " #record, sizeof(struct record), size)
/* The same for a record named by a typedef alone. */
#define TYPE_AT(type, field, offset) check(#type "." #field, offsetof(type, field), offset)
#define TYPE_SIZE(type, size) check("sizeof " #type, sizeof(type), size)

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

    /* With a 4-byte v_cache_type at 176 the fields end at 180; the pointers inside align the
       record to 8, so its size rounds up to 184. */
    SIZE(load_model_inputs, 184);
    AT(load_model_inputs, threads, 0);
    AT(load_model_inputs, batch_threads, 4);
    AT(load_model_inputs, requested_context, 8);
    AT(load_model_inputs, kv_cache_on_host, 12);
    AT(load_model_inputs, quantised_matmul, 13);
    AT(load_model_inputs, row_split, 14);
    /* One-byte flags at 12, 13 and 14 leave byte 15 as padding, because a pointer must start on a
       multiple of 8. */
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
    /* tensor_split lies inside the record: 172 - 108 = 64 bytes, room for 16 four-byte values.
       Changing its length moves both cache types. */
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
    /* sampler_sequence takes 148 - 120 = 28 bytes, seven 4-byte entries, and its count follows the
       array. */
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
    /* Sixteen 8-byte logit_bias records fill 320 to 448, and the banned texts take the last 128
       bytes up to 576. A larger logit_bias would shift this field too. */
    AT(generation_inputs, banned_texts, 448);

    SIZE(whisper_load_model_inputs, 40);
    AT(whisper_load_model_inputs, model_filename, 0);
    AT(whisper_load_model_inputs, reserved, 8);
    AT(whisper_load_model_inputs, opencl_selection, 16);
    AT(whisper_load_model_inputs, vulkan_devices, 24);
    AT(whisper_load_model_inputs, debug_mode, 32);

    SIZE(whisper_generation_inputs, 24);
    AT(whisper_generation_inputs, prompt, 0);
    AT(whisper_generation_inputs, audio_data, 8);
    AT(whisper_generation_inputs, quiet, 16);

    SIZE(whisper_generation_outputs, 16);
    AT(whisper_generation_outputs, status, 0);
    AT(whisper_generation_outputs, transcript, 8);

    SIZE(whisper_context_params, 48);
    AT(whisper_context_params, use_gpu, 0);
    AT(whisper_context_params, flash_attn, 1);
    AT(whisper_context_params, gpu_device, 4);
    AT(whisper_context_params, dtw_token_timestamps, 8);
    AT(whisper_context_params, dtw_aheads_preset, 12);
    AT(whisper_context_params, dtw_n_top, 16);
    /* dtw_n_top ends at 20, so 4 bytes of padding come first. The field spans 16 bytes, up to 40,
       so it is embedded by value and not reached through a pointer. */
    AT(whisper_context_params, dtw_aheads, 24);
    AT(whisper_context_params, dtw_memory_size, 40);

    /* A 4-byte vlen at 48 ends at 52, and the 8-byte fields before it round the size up to 56.
       That padding is part of the stride in an array of these. */
    SIZE(whisper_token_data, 56);
    AT(whisper_token_data, id, 0);
    AT(whisper_token_data, tid, 4);
    AT(whisper_token_data, p, 8);
    AT(whisper_token_data, plog, 12);
    AT(whisper_token_data, pt, 16);
    AT(whisper_token_data, ptsum, 20);
    AT(whisper_token_data, t0, 24);
    AT(whisper_token_data, t1, 32);
    AT(whisper_token_data, t_dtw, 40);
    AT(whisper_token_data, vlen, 48);

    SIZE(sd_load_model_inputs, 72);
    AT(sd_load_model_inputs, model_path, 0);
    AT(sd_load_model_inputs, executable_path, 8);
    AT(sd_load_model_inputs, opencl_selection, 16);
    AT(sd_load_model_inputs, vulkan_devices, 24);
    AT(sd_load_model_inputs, thread_count, 32);
    AT(sd_load_model_inputs, quantize, 36);
    AT(sd_load_model_inputs, use_tiny_vae, 40);
    AT(sd_load_model_inputs, vae_path, 48);
    AT(sd_load_model_inputs, lora_path, 56);
    AT(sd_load_model_inputs, lora_power, 64);
    AT(sd_load_model_inputs, debug_mode, 68);

    SIZE(sd_generation_inputs, 64);
    AT(sd_generation_inputs, prompt, 0);
    AT(sd_generation_inputs, negative_prompt, 8);
    AT(sd_generation_inputs, init_image, 16);
    AT(sd_generation_inputs, denoise_strength, 24);
    AT(sd_generation_inputs, cfg_scale, 28);
    AT(sd_generation_inputs, steps, 32);
    AT(sd_generation_inputs, width, 36);
    AT(sd_generation_inputs, height, 40);
    AT(sd_generation_inputs, seed, 44);
    AT(sd_generation_inputs, sampler_name, 48);
    AT(sd_generation_inputs, clip_skip, 56);
    AT(sd_generation_inputs, quiet, 60);

    SIZE(sd_generation_outputs, 16);
    AT(sd_generation_outputs, status, 0);
    AT(sd_generation_outputs, base64_png, 8);

    TYPE_SIZE(sd_image_t, 24);
    TYPE_AT(sd_image_t, width, 0);
    TYPE_AT(sd_image_t, height, 4);
    TYPE_AT(sd_image_t, channel, 8);
    TYPE_AT(sd_image_t, data, 16);

    SIZE(llava_image_embed, 16);
    AT(llava_image_embed, embedding, 0);
    AT(llava_image_embed, n_positions, 8);

    SIZE(clip_image_u8_batch, 16);
    AT(clip_image_u8_batch, images, 0);
    AT(clip_image_u8_batch, count, 8);
    SIZE(clip_image_f32_batch, 16);
    AT(clip_image_f32_batch, images, 0);
    AT(clip_image_f32_batch, count, 8);

    if (failures == 0) {
        printf("record layouts: all fields at their offsets\n");
    }
    /* Exit statuses keep only the low 8 bits, so returning the raw count would make 256 mismatches
       look like success. */
    return failures == 0 ? 0 : 1;
}
