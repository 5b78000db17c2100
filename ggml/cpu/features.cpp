// The build-feature queries: each answers from the compiler's target macros or the build options,
// so they describe the code that was compiled, not the processor it runs on.
#include "ggml-cpu.h"

namespace {

// Turns a build flag into the int the public queries return, exactly 1 or 0, so callers may
// compare or print the value directly.
constexpr int has(bool b) { return b ? 1 : 0; }

#if defined(__AVX__)
// Every flag gets a definition in both branches of its #if, so the queries below need no
// conditionals of their own. With GCC or Clang, for example, -mavx2 defines both __AVX2__ and
// __AVX__, and then k_avx2 and k_avx are both true.
constexpr bool k_avx = true;
#else
constexpr bool k_avx = false;
#endif
#if defined(__AVX2__)
constexpr bool k_avx2 = true;
#else
constexpr bool k_avx2 = false;
#endif
#if defined(__AVXVNNI__)
constexpr bool k_avx_vnni = true;
#else
constexpr bool k_avx_vnni = false;
#endif
#if defined(__AVX512F__)
// Covers the AVX-512 foundation set only. VBMI, VNNI and BF16 have their own macros and flags, so
// a 1 here says nothing about them.
constexpr bool k_avx512 = true;
#else
constexpr bool k_avx512 = false;
#endif
#if defined(__AVX512VBMI__)
constexpr bool k_avx512_vbmi = true;
#else
constexpr bool k_avx512_vbmi = false;
#endif
#if defined(__AVX512VNNI__)
constexpr bool k_avx512_vnni = true;
#else
constexpr bool k_avx512_vnni = false;
#endif
#if defined(__AVX512BF16__)
constexpr bool k_avx512_bf16 = true;
#else
constexpr bool k_avx512_bf16 = false;
#endif
#if defined(__FMA__)
constexpr bool k_fma = true;
#else
constexpr bool k_fma = false;
#endif
#if defined(__F16C__)
constexpr bool k_f16c = true;
#else
constexpr bool k_f16c = false;
#endif
#if defined(__SSE3__)
constexpr bool k_sse3 = true;
#else
constexpr bool k_sse3 = false;
#endif
#if defined(__SSSE3__)
constexpr bool k_ssse3 = true;
#else
constexpr bool k_ssse3 = false;
#endif
// Defined for this file by the real CUDA layer (ggml/cuda/CMakeLists.txt), never by its stand-in;
// the backend's cuBLAS products count as BLAS.
#if defined(QLFN_WITH_CUDA)
constexpr bool k_cuda = true;
#else
constexpr bool k_cuda = false;
#endif

} // namespace

int ggml_cpu_has_avx(void) { return has(k_avx); }
int ggml_cpu_has_avx_vnni(void) { return has(k_avx_vnni); }
int ggml_cpu_has_avx2(void) { return has(k_avx2); }
int ggml_cpu_has_avx512(void) { return has(k_avx512); }
int ggml_cpu_has_avx512_vbmi(void) { return has(k_avx512_vbmi); }
int ggml_cpu_has_avx512_vnni(void) { return has(k_avx512_vnni); }
int ggml_cpu_has_avx512_bf16(void) { return has(k_avx512_bf16); }
int ggml_cpu_has_fma(void) { return has(k_fma); }
// A fixed answer: no macro is consulted, so the result is 0 whatever the target. The other queries
// that return a literal 0 work the same way.
int ggml_cpu_has_neon(void) { return 0; }
int ggml_cpu_has_sve(void) { return 0; }
int ggml_cpu_has_arm_fma(void) { return 0; }
int ggml_cpu_has_metal(void) { return 0; }
int ggml_cpu_has_f16c(void) { return has(k_f16c); }
int ggml_cpu_has_sse3(void) { return has(k_sse3); }
int ggml_cpu_has_ssse3(void) { return has(k_ssse3); }
int ggml_cpu_has_fp16_va(void) { return 0; }
int ggml_cpu_has_wasm_simd(void) { return 0; }
// Reads the same constant as ggml_cpu_has_cuda, so the two answers are equal in any build.
int ggml_cpu_has_blas(void) { return has(k_cuda); }
int ggml_cpu_has_cuda(void) { return has(k_cuda); }
int ggml_cpu_has_clblast(void) { return 0; }
int ggml_cpu_has_vulkan(void) { return 0; }
int ggml_cpu_has_kompute(void) { return 0; }
int ggml_cpu_has_sycl(void) { return 0; }
int ggml_cpu_has_rpc(void) { return 0; }
int ggml_cpu_has_vsx(void) { return 0; }
int ggml_cpu_has_matmul_int8(void) { return 0; }

// The || yields a bool that converts to 1 or 0. CLBlast, Vulkan, Kompute and SYCL are fixed at 0
// above, so the result currently equals ggml_cpu_has_cuda. RPC and Metal are not part of the test.
int ggml_cpu_has_gpublas(void) {
    return ggml_cpu_has_cuda() || ggml_cpu_has_clblast() || ggml_cpu_has_vulkan() || ggml_cpu_has_kompute() ||
           ggml_cpu_has_sycl();
}
