// The backend registry: a fixed table of named backends ("CPU" first, then the CUDA devices, after
// any that callers registered before the first query), created by name on request.
#include "backend/ggml-backend-impl.h"
#include "ggml-cuda.h"

#include <cstdio>
#include <cstring>

namespace {

// Keeps backends in a fixed array and creates them by index or by a "name:params" string. Each
// query first runs ggml_backend_registry_init, which adds the built-in entries once;
// ggml_backend_register does not, so entries a caller adds before the first query get the lower
// indices. Entries are only appended, so an index stays valid once given out.
struct ggml_backend_reg {
    char                       name[128];
    ggml_backend_init_fn       init_fn;
    ggml_backend_buffer_type_t default_buffer_type;
    void *                     user_data;
};

ggml_backend_reg ggml_backend_registry[GGML_REG_MAX_BACKENDS];
size_t ggml_backend_registry_count = 0;
bool ggml_backend_registry_initialized = false;

ggml_backend_t ggml_backend_reg_cpu_init(const char *, void *) {
    return ggml_backend_cpu_init();
}

void ggml_backend_registry_init(void) {
    if (ggml_backend_registry_initialized) {
        return;
    }
    // Set before the registrations, so a query made while they run returns here instead of
    // registering everything a second time.
    ggml_backend_registry_initialized = true;
    ggml_backend_register("CPU", ggml_backend_reg_cpu_init, ggml_backend_cpu_buffer_type(), NULL);
    ggml_backend_cuda_reg_devices();
}

} // namespace

void ggml_backend_register(const char * name, ggml_backend_init_fn init_fn,
                           ggml_backend_buffer_type_t default_buffer_type, void * user_data) {
    // A full table aborts instead of dropping the backend.
    GGML_ASSERT(ggml_backend_registry_count < GGML_REG_MAX_BACKENDS);
    ggml_backend_reg * reg = &ggml_backend_registry[ggml_backend_registry_count];
    memset(reg, 0, sizeof(*reg));
    // Names longer than 127 characters are cut to fit. Duplicates are accepted, but a lookup by
    // name finds the first one.
    snprintf(reg->name, sizeof(reg->name), "%s", name);
    reg->init_fn = init_fn;
    reg->default_buffer_type = default_buffer_type;
    reg->user_data = user_data;
    ggml_backend_registry_count++;
}

size_t ggml_backend_reg_get_count(void) {
    ggml_backend_registry_init();
    return ggml_backend_registry_count;
}

size_t ggml_backend_reg_find_by_name(const char * name) {
    ggml_backend_registry_init();
    for (size_t i = 0; i < ggml_backend_registry_count; i++) {
        if (strcmp(ggml_backend_registry[i].name, name) == 0) {
            return i;
        }
    }
    // SIZE_MAX means not found; index 0 is a valid entry.
    return SIZE_MAX;
}

ggml_backend_t ggml_backend_reg_init_backend_from_str(const char * backend_str) {
    ggml_backend_registry_init();

    // Only the first colon splits: "CPU:a:b" gives the name "CPU" and the params "a:b".
    const char * params = strchr(backend_str, ':');
    char backend_name[128];
    if (params == NULL) {
        snprintf(backend_name, sizeof(backend_name), "%s", backend_str);
        // Without a colon the init function gets an empty string, not NULL.
        params = "";
    } else {
        snprintf(backend_name, sizeof(backend_name), "%.*s", (int) (params - backend_str), backend_str);
        // Steps past the colon; params still points into backend_str, which must outlive the init
        // call.
        params++;
    }

    const size_t backend_i = ggml_backend_reg_find_by_name(backend_name);
    if (backend_i == SIZE_MAX) {
        fprintf(stderr, "%s: backend %s not found\n", "ggml_backend_reg_init_backend_from_str", backend_name);
        return NULL;
    }
    return ggml_backend_reg_init_backend(backend_i, params);
}

const char * ggml_backend_reg_get_name(size_t i) {
    ggml_backend_registry_init();
    GGML_ASSERT(i < ggml_backend_registry_count);
    // Points into the static table, so the caller must not free it.
    return ggml_backend_registry[i].name;
}

ggml_backend_t ggml_backend_reg_init_backend(size_t i, const char * params) {
    ggml_backend_registry_init();
    GGML_ASSERT(i < ggml_backend_registry_count);
    return ggml_backend_registry[i].init_fn(params, ggml_backend_registry[i].user_data);
}

ggml_backend_buffer_type_t ggml_backend_reg_get_default_buffer_type(size_t i) {
    ggml_backend_registry_init();
    GGML_ASSERT(i < ggml_backend_registry_count);
    return ggml_backend_registry[i].default_buffer_type;
}

ggml_backend_buffer_t ggml_backend_reg_alloc_buffer(size_t i, size_t size) {
    ggml_backend_registry_init();
    GGML_ASSERT(i < ggml_backend_registry_count);
    return ggml_backend_buft_alloc_buffer(ggml_backend_registry[i].default_buffer_type, size);
}
