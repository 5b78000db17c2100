// Refuses processors without the instruction sets the whole library is compiled for. This file is
// built without those flags (qlfn_portable_sources), and its check runs from an early constructor,
// before any static initialiser of the library can execute an AVX instruction, so the user gets a
// clear message instead of an illegal-instruction signal.
#include "ggml-base.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

const char * ggml_isa_missing_text(struct ggml_isa_features f, char * text, size_t size) {
    const struct {
        bool         is_present;
        const char * name;
    } needs[] = {{f.has_avx, "AVX"}, {f.has_avx2, "AVX2"}, {f.has_fma, "FMA"}, {f.has_f16c, "F16C"}};
    size_t len = 0;
    text[0] = '\0';
    for (const auto & n : needs) {
        if (!n.is_present) {
            len += snprintf(text + len, len < size ? size - len : 0, "%s%s", len ? " " : "", n.name);
        }
    }
    return len ? text : nullptr;
}

static struct ggml_isa_features this_processor(void) {
    __builtin_cpu_init();
    struct ggml_isa_features f;
    // __builtin_cpu_supports also requires the OS to save the AVX register state.
    f.has_avx  = __builtin_cpu_supports("avx");
    f.has_avx2 = __builtin_cpu_supports("avx2");
    f.has_fma  = __builtin_cpu_supports("fma");
    // F16C has no __builtin_cpu_supports name: CPUID leaf 1, ECX bit 29.
    unsigned eax, ebx, ecx, edx;
    __asm__ volatile("cpuid" : "=a"(eax), "=b"(ebx), "=c"(ecx), "=d"(edx) : "a"(1), "c"(0));
    f.has_f16c = (ecx >> 29) & 1;
    return f;
}

const char * ggml_cpu_missing_isa(void) {
    // Function-local static: computed once, also when called before the constructor ran.
    static char text[32];
    static const char * missing = ggml_isa_missing_text(this_processor(), text, sizeof(text));
    return missing;
}

// Priority 101 runs before the library's ordinary static initialisers.
__attribute__((constructor(101))) static void ggml_cpu_check_at_load(void) {
    const char * missing = ggml_cpu_missing_isa();
    if (missing != nullptr) {
        fprintf(stderr,
                "libqlfn: this processor lacks %s; the library is built for x86-64 with AVX2, FMA "
                "and F16C and cannot run here\n",
                missing);
        fflush(stderr);
        _exit(EXIT_FAILURE);
    }
}
