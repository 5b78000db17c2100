// The GGUF context's lifetime and the tables every GGUF file shares: the value-type traits, the
// checked allocation, and the release of pairs and infos.
#include "gguf-impl.h"

#include <stdio.h>
#include <stdlib.h>

static const gguf_type_traits k_type_traits[GGUF_TYPE_COUNT] = {
    /* GGUF_TYPE_UINT8   */ { "u8",   1 },
    /* GGUF_TYPE_INT8    */ { "i8",   1 },
    /* GGUF_TYPE_UINT16  */ { "u16",  2 },
    /* GGUF_TYPE_INT16   */ { "i16",  2 },
    /* GGUF_TYPE_UINT32  */ { "u32",  4 },
    /* GGUF_TYPE_INT32   */ { "i32",  4 },
    /* GGUF_TYPE_FLOAT32 */ { "f32",  4 },
    /* GGUF_TYPE_BOOL    */ { "bool", 1 },
    /* GGUF_TYPE_STRING  */ { "str",  0 },
    /* GGUF_TYPE_ARRAY   */ { "arr",  0 },
    /* GGUF_TYPE_UINT64  */ { "u64",  8 },
    /* GGUF_TYPE_INT64   */ { "i64",  8 },
    /* GGUF_TYPE_FLOAT64 */ { "f64",  8 },
};

const gguf_type_traits * gguf_get_type_traits(enum gguf_type type) {
    return &k_type_traits[type];
}

const char * gguf_type_name(enum gguf_type type) {
    GGML_ASSERT(0 <= type && type < GGUF_TYPE_COUNT);
    return k_type_traits[type].name;
}

void * ggml_calloc(size_t count, size_t size) {
    if (count == 0 || size == 0) {
        printf("WARNING: Behavior may be unexpected when allocating 0 bytes for ggml_calloc!\n");
        return nullptr;
    }
    void * p = calloc(count, size);
    if (p == nullptr) {
        printf("%s: failed to allocate %6.2f MB\n", "ggml_calloc", (double) count * (double) size / (1024.0 * 1024.0));
        GGML_ASSERT(false);
    }
    return p;
}

void gguf_kv_free(gguf_kv * kv) {
    free(kv->key.data);
    if (kv->type == GGUF_TYPE_STRING) {
        free(kv->value.str.data);
    } else if (kv->type == GGUF_TYPE_ARRAY) {
        if (kv->value.arr.type == GGUF_TYPE_STRING && kv->value.arr.data != nullptr) {
            gguf_str * strs = static_cast<gguf_str *>(kv->value.arr.data);
            for (uint64_t i = 0; i < kv->value.arr.n; ++i) {
                free(strs[i].data);
            }
        }
        free(kv->value.arr.data);
    }
    *kv = gguf_kv{};
}

gguf_context * gguf_init_empty(void) {
    gguf_context * ctx = static_cast<gguf_context *>(ggml_calloc(1, sizeof(gguf_context)));
    ctx->magic[0] = 'G';
    ctx->magic[1] = 'G';
    ctx->magic[2] = 'U';
    ctx->magic[3] = 'F';
    ctx->version   = GGUF_VERSION;
    ctx->alignment = GGUF_DEFAULT_ALIGNMENT;
    return ctx;
}

void gguf_free(gguf_context * ctx) {
    if (ctx == nullptr) {
        return;
    }
    for (uint64_t i = 0; i < ctx->n_kv; ++i) {
        gguf_kv_free(&ctx->kv[i]);
    }
    free(ctx->kv);
    // The reader allocates the info array for the header's count, so names not yet read are null.
    if (ctx->infos != nullptr) {
        for (uint64_t i = 0; i < ctx->n_tensors; ++i) {
            free(ctx->infos[i].name.data);
        }
    }
    free(ctx->infos);
    gguf_index_free(ctx->index);
    free(ctx);
}
