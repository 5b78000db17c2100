// Creating a context from a file, a memory buffer or a caller's byte source, without a state; the
// choice of backend for the weights. The forms that also create the default state are in
// state/whisper-init-state.cpp.
#include "model/whisper-loader-source.h"
#include "model/whisper-model-load.h"

#include "ggml-cuda.h"

#include <fstream>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

ggml_backend_t whisper_backend_init(const whisper_context_params & params) {
    ggml_backend_t backend = nullptr;
    if (params.use_gpu) {
        WHISPER_LOG_INFO("%s: using CUDA backend\n", __func__);
        backend = ggml_backend_cuda_init(params.gpu_device);
        if (backend == nullptr) {
            WHISPER_LOG_ERROR("%s: ggml_backend_cuda_init() failed\n", __func__);
        }
    }
    return backend != nullptr ? backend : ggml_backend_cpu_init();
}

whisper_context::~whisper_context() {
    // The state's caches and buffers live on this context's backend, which the members below own.
    whisper_free_state(state);
}

void whisper_free(whisper_context * ctx) {
    delete ctx;
}

whisper_context * whisper_init_with_params_no_state_sized(whisper_loader_source * loader,
                                                          whisper_context_params params, int64_t source_size) {
    const char * fn = "whisper_init_with_params_no_state";
    ggml_time_init();

    if (params.flash_attn && params.dtw_token_timestamps) {
        WHISPER_LOG_WARN("%s: dtw_token_timestamps is not supported with flash_attn - disabling\n", fn);
        params.dtw_token_timestamps = false;
    }
    WHISPER_LOG_INFO("%s: use gpu    = %d\n", fn, params.use_gpu);
    WHISPER_LOG_INFO("%s: flash attn = %d\n", fn, params.flash_attn);
    WHISPER_LOG_INFO("%s: gpu_device = %d\n", fn, params.gpu_device);
    WHISPER_LOG_INFO("%s: dtw        = %d\n", fn, params.dtw_token_timestamps);

    // Nothing thrown inside (sizes from the file too large to allocate) leaves the C interface.
    std::unique_ptr<whisper_context> ctx;
    bool is_loaded = false;
    try {
        ctx.reset(new whisper_context);
        ctx->params = params;
        is_loaded = whisper_model_load(loader, *ctx, source_size);
    } catch (const std::exception & e) {
        WHISPER_LOG_ERROR("%s: failed to load the model: %s\n", fn, e.what());
    } catch (...) {
        WHISPER_LOG_ERROR("%s: failed to load the model\n", fn);
    }
    loader->close(loader->context);
    if (!is_loaded) {
        WHISPER_LOG_ERROR("%s: failed to load model\n", fn);
        return nullptr;
    }
    return ctx.release();
}

whisper_context * whisper_init_with_params_no_state(whisper_loader_source * loader, whisper_context_params params) {
    if (loader == nullptr) {
        WHISPER_LOG_ERROR("%s: no loader\n", __func__);
        return nullptr;
    }
    return whisper_init_with_params_no_state_sized(loader, params, WHISPER_SOURCE_SIZE_UNKNOWN);
}

namespace {

whisper_context * init_from_file_no_state(const char * path_model, whisper_context_params params) {
    // The size is measured by seeking, and opening a pipe with no writer would wait for one.
    struct stat st;
    if (stat(path_model, &st) == 0 && !S_ISREG(st.st_mode)) {
        WHISPER_LOG_ERROR("%s: '%s' is not a regular file\n", "whisper_init_from_file_with_params_no_state",
                          path_model);
        return nullptr;
    }
    std::ifstream fin(path_model, std::ios::binary | std::ios::ate);
    if (!fin) {
        WHISPER_LOG_ERROR("%s: failed to open '%s'\n", "whisper_init_from_file_with_params_no_state", path_model);
        return nullptr;
    }
    const std::streamoff size = fin.tellg();
    fin.seekg(0);
    whisper_loader_source loader = whisper_file_loader(fin);
    std::unique_ptr<whisper_context> ctx(whisper_init_with_params_no_state_sized(
        &loader, params, size >= 0 ? (int64_t) size : WHISPER_SOURCE_SIZE_UNKNOWN));
    if (ctx) {
        ctx->path_model = path_model;
    }
    return ctx.release();
}

} // namespace

// The file's stream buffer and the kept path are allocated outside the load, which catches its own.
whisper_context * whisper_init_from_file_with_params_no_state(const char * path_model, whisper_context_params params) {
    if (path_model == nullptr) {
        WHISPER_LOG_ERROR("%s: no model path\n", __func__);
        return nullptr;
    }
    WHISPER_LOG_INFO("%s: loading model from '%s'\n", __func__, path_model);
    try {
        return init_from_file_no_state(path_model, params);
    } catch (const std::exception & e) {
        WHISPER_LOG_ERROR("%s: failed to load '%s': %s\n", __func__, path_model, e.what());
        return nullptr;
    }
}

whisper_context * whisper_init_from_buffer_with_params_no_state(void * buffer, size_t buffer_size,
                                                                whisper_context_params params) {
    WHISPER_LOG_INFO("%s: loading model from buffer\n", __func__);
    if (buffer == nullptr && buffer_size > 0) {
        WHISPER_LOG_ERROR("%s: no buffer\n", __func__);
        return nullptr;
    }
    whisper_memory_source source = { static_cast<const uint8_t *>(buffer), buffer_size, 0 };
    whisper_loader_source loader = whisper_memory_loader(source);
    return whisper_init_with_params_no_state_sized(&loader, params, (int64_t) buffer_size);
}

whisper_context * whisper_init_from_file_no_state(const char * path_model) {
    return whisper_init_from_file_with_params_no_state(path_model, whisper_context_default_params());
}

whisper_context * whisper_init_from_buffer_no_state(void * buffer, size_t buffer_size) {
    return whisper_init_from_buffer_with_params_no_state(buffer, buffer_size, whisper_context_default_params());
}

whisper_context * whisper_init_no_state(whisper_loader_source * loader) {
    return whisper_init_with_params_no_state(loader, whisper_context_default_params());
}

// Without O_NONBLOCK, opening a pipe that has no writer would wait for one for ever.
bool is_file_exist(const char * file_name) {
    const int fd = open(file_name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    close(fd);
    return true;
}
