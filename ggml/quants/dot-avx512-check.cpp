// Whether the AVX-512 block dots (dot-avx512.h) can run here. Built with the library's AVX2 flags
// only, as it runs before anything has been checked.
#include "dot-avx512.h"
#include "float/dot-f16-avx512.h"

bool quant_has_avx512_dots() {
    static const bool has = [] {
        // Needed when the first caller is a static initialiser; __builtin_cpu_supports also
        // requires the OS to save the AVX-512 register state.
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vnni") &&
               __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("bmi2");
    }();
    return has;
}

bool quant_has_avx512_gfni_dots() {
    static const bool has = quant_has_avx512_dots() && __builtin_cpu_supports("gfni");
    return has;
}

bool quant_has_avx512f() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f");
    }();
    return has;
}
