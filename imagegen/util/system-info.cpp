// The exported system queries of image generation: the log callback, type names, the feature
// list of the tensor library and the physical core count from the Linux CPU topology.
#include "imagegen.h"

#include "ggml-cpu.h"
#include "util/log.h"

#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <thread>

// C entry points that answer from the logger, the tensor library and the operating system. The
// returned strings are not the caller's to free. Only the log callback and the system-info text
// leave state behind.
extern "C" void sd_set_log_callback(sd_log_cb_t cb, void * data) {
    set_sd_log_callback(cb, data);
}

extern "C" const char * sd_type_name(enum ggml_type type) {
    // Range-checked before the lookup, since C callers can pass any integer as the enum.
    if ((int) type < 0 || (int) type >= GGML_TYPE_COUNT) {
        return "unknown";
    }
    const char * name = ggml_type_name(type);
    return name != nullptr ? name : "unknown";
}

extern "C" const char * sd_get_system_info(void) {
    // Static so the pointer outlives the call; each call rewrites the same buffer.
    static char buffer[1024];
    const struct {
        const char * name;
        int          value;
    } flags[] = {
        {"BLAS", ggml_cpu_has_blas()},     {"SSE3", ggml_cpu_has_sse3()},
        {"AVX", ggml_cpu_has_avx()},       {"AVX2", ggml_cpu_has_avx2()},
        {"AVX512", ggml_cpu_has_avx512()}, {"AVX512_VBMI", ggml_cpu_has_avx512_vbmi()},
        {"AVX512_VNNI", ggml_cpu_has_avx512_vnni()}, {"FMA", ggml_cpu_has_fma()},
        {"NEON", ggml_cpu_has_neon()},     {"ARM_FMA", ggml_cpu_has_arm_fma()},
        {"F16C", ggml_cpu_has_f16c()},     {"FP16_VA", ggml_cpu_has_fp16_va()},
        {"WASM_SIMD", ggml_cpu_has_wasm_simd()}, {"VSX", ggml_cpu_has_vsx()},
    };
    std::string text = "System Info: \n";
    for (const auto & f : flags) {
        text += "    " + std::string(f.name) + " = " + std::to_string(f.value) + "\n";
    }
    // Cuts the list at 1023 characters rather than overrunning the buffer.
    snprintf(buffer, sizeof(buffer), "%s", text.c_str());
    return buffer;
}

extern "C" int32_t sd_get_num_physical_cores(void) {
    // One distinct sibling list per core.
    std::set<std::string> siblings;
    for (uint32_t cpu = 0; cpu < UINT32_MAX; ++cpu) {
        std::ifstream file("/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/thread_siblings");
        if (!file.is_open()) {
            // CPU numbers are tried from 0 and the first without a readable file ends the count.
            break;
        }
        std::string line;
        if (std::getline(file, line)) {
            // Threads of one core report the same mask, and the set keeps it once: 8 CPUs with two
            // threads per core leave 4 entries.
            siblings.insert(line);
        }
    }
    if (!siblings.empty()) {
        return (int32_t) siblings.size();
    }
    const unsigned n = std::thread::hardware_concurrency();
    // Without topology files, more than 4 hardware threads are taken as two per core: 12 gives 6,
    // 4 stays 4, and an unknown count (0) gives 4.
    return n == 0 ? 4 : (n <= 4 ? (int32_t) n : (int32_t) (n / 2));
}
