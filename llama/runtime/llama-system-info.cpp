// The build's feature text and the capability queries.
#include "llama.h"

#include <string>

namespace {

// One entry of the report: the label is printed as it stands, its " = " included, and the query's
// int follows it.
struct feature {
    const char * label;
    int (*query)(void);
};

// Table order is output order, so moving an entry changes the text that callers see. A query
// returning 1 for the first entry gives "AVX = 1 | ".
constexpr feature k_features[] = {
    { "AVX = ",         ggml_cpu_has_avx         },
    { "AVX_VNNI = ",    ggml_cpu_has_avx_vnni    },
    { "AVX2 = ",        ggml_cpu_has_avx2        },
    { "AVX512 = ",      ggml_cpu_has_avx512      },
    { "AVX512_VBMI = ", ggml_cpu_has_avx512_vbmi },
    { "AVX512_VNNI = ", ggml_cpu_has_avx512_vnni },
    { "AVX512_BF16 = ", ggml_cpu_has_avx512_bf16 },
    { "FMA = ",         ggml_cpu_has_fma         },
    { "NEON = ",        ggml_cpu_has_neon        },
    { "SVE = ",         ggml_cpu_has_sve         },
    { "ARM_FMA = ",     ggml_cpu_has_arm_fma     },
    { "F16C = ",        ggml_cpu_has_f16c        },
    { "FP16_VA = ",     ggml_cpu_has_fp16_va     },
    { "WASM_SIMD = ",   ggml_cpu_has_wasm_simd   },
    { "BLAS = ",        ggml_cpu_has_blas        },
    { "SSE3 = ",        ggml_cpu_has_sse3        },
    { "SSSE3 = ",       ggml_cpu_has_ssse3       },
    { "VSX = ",         ggml_cpu_has_vsx         },
    { "MATMUL_INT8 = ", ggml_cpu_has_matmul_int8 },
};

} // namespace

// The text lives in a function-local static string, so the pointer outlives the call, but the next
// call rewrites the buffer. Copy the text to keep it, and do not let calls overlap between
// threads.
const char * llama_print_system_info(void) {
    static std::string s;
    s.clear();
    for (const feature & f : k_features) {
        s += f.label;
        s += std::to_string(f.query());
        s += " | ";
    }
    // Fixed text with no query behind it, closed by the same separator as the table entries.
    s += "TILED_SGEMM = 1 | ";
    return s.c_str();
}

int64_t llama_time_us(void) {
    return ggml_time_us();
}

bool llama_supports_mmap(void) {
    return true;
}

bool llama_supports_mlock(void) {
    return true;
}
