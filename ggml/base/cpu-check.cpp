// Refuses processors without the instruction sets the whole library is compiled for. This file is
// built without those flags (qlfn_portable_sources), and its check runs from an early constructor,
// before any static initialiser of the library can execute an AVX instruction, so the user gets a
// clear message instead of an illegal-instruction signal.
#include "ggml-base.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

const char * ggml_cpu_missing_isa(void) {
    // Function-local static: computed once, also when called before the constructor ran.
    static const char * missing = [] {
        __builtin_cpu_init();
        static char text[64];
        text[0] = '\0';
        // __builtin_cpu_supports also requires the OS to save the AVX register state.
        if (!__builtin_cpu_supports("avx"))  strcat(text, " AVX");
        if (!__builtin_cpu_supports("avx2")) strcat(text, " AVX2");
        if (!__builtin_cpu_supports("fma"))  strcat(text, " FMA");
        // F16C has no __builtin_cpu_supports name; read CPUID leaf 1, ECX bit 29.
        unsigned eax, ebx, ecx, edx;
        __asm__ volatile("cpuid" : "=a"(eax), "=b"(ebx), "=c"(ecx), "=d"(edx) : "a"(1), "c"(0));
        if (!(ecx & (1u << 29))) strcat(text, " F16C");
        return text[0] ? (const char *) text + 1 : (const char *) nullptr;
    }();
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
