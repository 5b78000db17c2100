// gpttype_load_model: the set-up every format shares (parameter record, batch and context sizes,
// RoPE values, device selection), then the engine of the format; and the release of a model.
#include "load/legacy-load.h"
#include "load/load-gguf.h"
#include "load/load-model.h"
#include "load/load-setup.h"

#include "adapter-state.h"
#include "format/by-file-format.h"

#include "clip.h"
#include "ggml_v2.h"
#include "ggml_v3.h"
#include "ggml_v3-cuda.h"
#include "ggml-cpu.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

// Threads beyond a few per core only contend, and every evaluation runs that many: an absurd
// count exhausts the process's threads or overflows the executor's task counters (both fatal).
// Four per hardware thread, never above 1024, still lets a caller oversubscribe on purpose.
int32_t clamp_thread_count(int32_t requested, const char * what) {
    const int64_t hardware = std::max(1u, std::thread::hardware_concurrency());
    const int32_t cap      = (int32_t) std::min<int64_t>(4 * hardware, 1024);
    const int32_t used     = std::clamp(requested, 1, cap);
    if (used != requested) {
        printf("\nUsing %d %s instead of %d (this machine runs %d at once)\n", used, what, requested, (int) hardware);
    }
    return used;
}

} // namespace

void release_text_model() {
    clip_image_u8_free(clip_img);
    clip_img = nullptr;
    clip_free(clip_ctx);
    clip_ctx = nullptr;
    llama_free(llama_ctx);
    llama_ctx = nullptr;
    llama_free_model(gguf_model);
    gguf_model = nullptr;
    clear_gguf_token_texts();
    release_legacy_models();
    n_vocab = 0;
    has_adapter_params = false;
    adapter_params.reset();
    // A new context holds nothing: no later request may reuse what the old one held.
    context_tokens.clear();
    smart_buffer.clear();
    // Embeddings made by the released projector are of no use to the next model.
    request_images.clear();
    n_past = 0;
}

LoadResult gpttype_load_model(const load_model_inputs & inputs, FileFormat format, FileFormatExtraMeta meta) {
    // A retry loads the same file again from nothing.
    release_text_model();

    ggml_time_init();
    adapter_params = std::make_unique<gpt_params>();
    has_adapter_params = true;
    gpt_params & params = *adapter_params;
    file_format      = format;
    file_format_meta = meta;
    if (inputs.threads > 0) {
        params.n_threads = inputs.threads;
    }
    params.n_threads_batch = inputs.batch_threads > 0 ? inputs.batch_threads : params.n_threads;
    params.n_threads       = clamp_thread_count(params.n_threads, "threads");
    params.n_threads_batch = clamp_thread_count(params.n_threads_batch, "batch_threads");

    const batch_sizes batch = load_batch_sizes(format, inputs.eval_batch_size);
    params.batch_size = batch.batch_size;
    if (batch.ubatch_size > 0) {
        params.ubatch_size = batch.ubatch_size;
    }

    params.flash_attn = inputs.flash_attention;
    params.model      = record_text(inputs.model_file);
    model_path        = params.model;
    use_smart_context = inputs.smart_context;
    use_context_shift = inputs.context_shift;
    debug_mode        = inputs.debug_level;

    params.ctx_size = load_context_size(format, inputs.requested_context, meta);
    loaded_context_size = params.ctx_size;
    const rope_values rope = load_rope_values(format, params.ctx_size, inputs.rope_freq_scale, inputs.rope_freq_base, meta);

    const char * system_info = llama_print_system_info();
    printf("System Info: %s\n", system_info ? system_info : "");
    // The older engines' GPU layers go to the v3 library's main device, chosen here once for all of
    // them; the GGUF engine takes its device from the model parameters instead.
    if (format != FF_GGUF && inputs.gpu_device > 0 && ggml_v3_cpu_has_gpublas()) {
        printf("CUBLAS v3: Set main device to %d\n", inputs.gpu_device);
        // The library counts its devices when it makes its first context: until then it would
        // take every device for one it does not have.
        ggml_v3_free(ggml_v3_init({ 0, nullptr, true }));
        ggml_v3_cuda_set_main_device(inputs.gpu_device);
    }

    // The v2 library's legacy block layout, unless the older LLaMA branch chooses the newer one.
    SetQuantsUnshuffled(false);

    LoadResult result = LOAD_FAIL;
    if (format == FF_GGUF) {
        result = load_gguf_model(inputs, rope);
    } else {
        result = load_legacy_model(inputs, format, params.ctx_size, rope);
    }
    if (result != LOAD_SUCCESS) {
        release_text_model();
    }
    return result;
}
