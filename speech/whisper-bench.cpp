// Reports on the machine rather than a model: the tensor library's CPU and build features, memory
// copy bandwidth and matrix-product throughput. Each text lives in a buffer of its function, kept
// until that function's next call.
#include "whisper-impl.h"

#include "ggml-cpu.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// printf into text, one line of at most 255 characters.
void whisper_append(std::string & text, const char * format, ...) WHISPER_ATTRIBUTE_FORMAT(2, 3);
// vsnprintf ends the line with a NUL even when it cuts it, so the append stays within the buffer.
// A cut line loses its tail, newline included.
void whisper_append(std::string & text, const char * format, ...) {
    char line[256];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    text += line;
}

// Memory from malloc has to go back through free; the default deleter of unique_ptr would use
// delete.
struct whisper_free_deleter {
    void operator()(void * p) const { free(p); }
};
using whisper_bytes_ptr = std::unique_ptr<char, whisper_free_deleter>;

// A source filled with i mod 256, a destination, and one untimed copy; false when either allocation fails.
bool whisper_bench_buffers(size_t size, whisper_bytes_ptr & src, whisper_bytes_ptr & dst) {
    // The new block is allocated before reset frees the old one, so refilling the pair holds three
    // blocks at its peak, not two.
    src.reset(static_cast<char *>(malloc(size)));
    dst.reset(static_cast<char *>(malloc(size)));
    if (!src || !dst) {
        return false;
    }
    for (size_t i = 0; i < size; ++i) {
        src.get()[i] = (char) (i % 256);
    }
    // Touches the destination's pages once, so the first timed copy doesn't also pay for mapping
    // them in.
    memcpy(dst.get(), src.get(), size);
    return true;
}

// Reading every destination byte gives the copies a visible result, so they can't be dropped as
// dead work. The signed cast makes the sum the same whether plain char is signed or not: one run
// of the values 0 to 255 adds up to -128.
double whisper_byte_sum(const char * p, size_t size) {
    double sum = 0.0;
    for (size_t i = 0; i < size; ++i) {
        sum += (signed char) p[i];
    }
    return sum;
}

} // namespace

const char * whisper_print_system_info(void) {
    // Static because the returned pointer refers to its characters; clearing it starts a new
    // report and ends the use of the previous one.
    static std::string s;
    s.clear();
    const struct {
        const char * name;
        int          value;
    } features[] = {
        { "AVX", ggml_cpu_has_avx() },         { "AVX2", ggml_cpu_has_avx2() },
        { "AVX512", ggml_cpu_has_avx512() },   { "FMA", ggml_cpu_has_fma() },
        { "NEON", ggml_cpu_has_neon() },       { "ARM_FMA", ggml_cpu_has_arm_fma() },
        { "METAL", ggml_cpu_has_metal() },     { "F16C", ggml_cpu_has_f16c() },
        { "FP16_VA", ggml_cpu_has_fp16_va() }, { "WASM_SIMD", ggml_cpu_has_wasm_simd() },
        { "BLAS", ggml_cpu_has_blas() },       { "SSE3", ggml_cpu_has_sse3() },
        { "SSSE3", ggml_cpu_has_ssse3() },     { "VSX", ggml_cpu_has_vsx() },
        { "CUDA", ggml_cpu_has_cuda() },       { "COREML", 0 },
    };
    for (const auto & f : features) {
        // Each entry ends with a separator, as in "AVX = 1 | AVX2 = 0 | ", so the last feature is
        // appended after the loop without one.
        s += std::string(f.name) + " = " + std::to_string(f.value) + " | ";
    }
    s += "OPENVINO = 0";
    return s.c_str();
}

// Times a plain copy twice on the calling thread, then the same copy split over 1 to n_threads
// threads. Failures are reported as text in the same string, after the lines already measured.
const char * whisper_bench_memcpy_str(int n_threads) {
    static std::string s;
    s.clear();
    if (n_threads < 1) {
        whisper_append(s, "memcpy: needs at least 1 thread, got %d\n", n_threads);
        return s.c_str();
    }
    // Every count up to n_threads is timed, each on a fresh pair of 1 GB buffers.
    if (n_threads > GGML_CPU_MAX_N_THREADS) {
        whisper_append(s, "memcpy: needs at most %d threads, got %d\n", GGML_CPU_MAX_N_THREADS, n_threads);
        return s.c_str();
    }
    ggml_time_init();

    // 20 copies of 1.024 GB move 20.48e9 bytes, so a total of 2 s prints 10.24 GB/s (decimal
    // gigabytes).
    const size_t size = 1024000000;
    const int n = 20;
    double sum = 0.0;
    whisper_bytes_ptr src;
    whisper_bytes_ptr dst;

    const char * labels[] = { "heat-up", " 1 thread" };
    // Both passes do the same work; the first brings the machine up to speed and is labelled
    // apart, so the second is the figure to compare.
    for (const char * label : labels) {
        if (!whisper_bench_buffers(size, src, dst)) {
            whisper_append(s, "memcpy: failed to allocate 2 x %zu bytes\n", size);
            return s.c_str();
        }
        double tsum = 0.0;
        for (int i = 0; i < n; ++i) {
            const int64_t t0 = ggml_time_us();
            memcpy(dst.get(), src.get(), size);
            const int64_t t1 = ggml_time_us();
            tsum += (t1 - t0) * 1e-6;
            // Changes one source byte after the clock has stopped, so that successive copies don't
            // all move identical data.
            const int value = rand() % 256;
            src.get()[rand() % size] = (char) value;
        }
        whisper_append(s, "memcpy: %7.2f GB/s (%s)\n", (double) (n * size) / (tsum * 1e9), label);
        sum += whisper_byte_sum(dst.get(), size);
    }

    // Each round moves the same 20 x size bytes whatever k is, which makes the printed rates
    // comparable.
    for (int k = 1; k <= n_threads; ++k) {
        if (!whisper_bench_buffers(size, src, dst)) {
            whisper_append(s, "memcpy: failed to allocate 2 x %zu bytes\n", size);
            return s.c_str();
        }
        char * from = src.get();
        char * to = dst.get();
        const auto copy_slice = [=](int th) {
            // Neighbouring slices share their boundary, so they cover the buffer without gap or
            // overlap even when k doesn't divide it: for k = 3 the cuts fall at 0, 341333333,
            // 682666666 and 1024000000. The product is formed in 64 bits, as th * size exceeds 32
            // bits.
            const int64_t i0 = (int64_t) th * size / k;
            const int64_t i1 = (int64_t) (th + 1) * size / k;
            for (int i = 0; i < n; ++i) {
                memcpy(to + i0, from + i0, i1 - i0);
                const int value = rand() % 256;
                from[i0 + rand() % (i1 - i0)] = (char) value;
            }
        };
        // The clock starts before the threads do and is read after the joins, so this rate
        // includes starting and joining them as well as the byte changes between copies.
        const int64_t t0 = ggml_time_us();
        std::vector<std::thread> threads;
        // k - 1 threads are started and the caller copies the last slice itself. With the room
        // reserved, adding a thread can't fail halfway on growing the vector.
        threads.reserve(k - 1);
        // A thread the system refuses ends the benchmark once the started ones are joined (an
        // unjoined one would end the process).
        bool is_refused   = false;
        char refusal[160] = "";
        for (int th = 0; th < k - 1 && !is_refused; ++th) {
            try {
                threads.emplace_back(copy_slice, th);
            } catch (const std::system_error & e) {
                is_refused = true;
                // Keeps the message in a plain array, since the exception is gone after the
                // handler and growing the report could throw while threads are still unjoined.
                snprintf(refusal, sizeof(refusal), "%s", e.what());
            }
        }
        if (!is_refused) {
            copy_slice(k - 1);
        }
        for (std::thread & t : threads) {
            t.join();
        }
        if (is_refused) {
            whisper_append(s, "memcpy: failed to start the threads of %d: %s\n", k, refusal);
            return s.c_str();
        }
        const double tsum = (ggml_time_us() - t0) * 1e-6;
        whisper_append(s, "memcpy: %7.2f GB/s (%2d thread)\n", (double) (n * size) / (tsum * 1e9), k);
        sum += whisper_byte_sum(dst.get(), size);
    }
    whisper_append(s, "sum:    %f\n", sum);
    return s.c_str();
}

// Returns 0 even when the text reports a failure; the outcome is only in what is printed.
int whisper_bench_memcpy(int n_threads) {
    fputs(whisper_bench_memcpy_str(n_threads), stderr);
    return 0;
}

// Times N x N products for seven weight types and writes three lines per size. The thread count is
// checked first, so no graph is planned with one the executor rejects.
const char * whisper_bench_ggml_mul_mat_str(int n_threads) {
    static std::string s;
    s.clear();
    if (!ggml_cpu_is_valid_n_threads(n_threads)) {
        whisper_append(s, "mul_mat: needs 1 to %d threads, got %d\n", GGML_CPU_MAX_N_THREADS, n_threads);
        return s.c_str();
    }
    ggml_time_init();

    const size_t N_max = 4096;
    // Room for the largest case: three 4096 x 4096 float matrices (201326592 bytes) plus the
    // tensor and graph records. Smaller sizes and the narrower types fit in the same block.
    const size_t n_bytes = 3 * N_max * N_max * sizeof(float) + 3 * ggml_tensor_overhead() + ggml_graph_overhead();
    whisper_bytes_ptr block(static_cast<char *>(malloc(n_bytes)));
    if (!block) {
        whisper_append(s, "mul_mat: failed to allocate %zu bytes\n", n_bytes);
        return s.c_str();
    }
    // The matrices are never filled separately, so their starting contents come from this pattern.
    for (size_t i = 0; i < n_bytes; ++i) {
        block.get()[i] = (char) (i % 256);
    }
    // Shared by all runs; it keeps its capacity when a smaller plan follows a larger one.
    std::vector<uint8_t> work;

    const ggml_type types[] = { GGML_TYPE_Q4_0, GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1,
                                GGML_TYPE_Q8_0, GGML_TYPE_F16,  GGML_TYPE_F32 };
    // All sizes are multiples of 32, the block length of the quantised types, whose rows must hold
    // whole blocks.
    for (size_t N : { 64, 128, 256, 512, 1024, 2048, 4096 }) {
        double gflops[7];
        int runs[7];
        for (int t = 0; t < 7; ++t) {
            // The context is built inside the caller's block with data allocation on, so each type
            // starts again from the block's beginning and ggml_free leaves the block itself to its
            // owner.
            ggml_init_params params = { n_bytes, block.get(), false };
            ggml_context * ctx = ggml_init(params);
            ggml_tensor * a = ggml_new_tensor_2d(ctx, types[t], N, N);
            ggml_tensor * b = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, N, N);
            ggml_tensor * c = ggml_mul_mat(ctx, a, b);
            ggml_cgraph * gf = ggml_new_graph(ctx);
            ggml_build_forward_expand(gf, c);

            const auto compute = [&]() {
                ggml_cplan plan = ggml_graph_plan(gf, n_threads);
                if (plan.work_size > 0) {
                    // Growing the vector may move it, so the plan gets the pointer anew after each
                    // resize.
                    work.resize(plan.work_size);
                    plan.work_data = work.data();
                }
                ggml_graph_compute(gf, &plan);
            };
            // An untimed run first, so that growing the work buffer and warming the caches don't
            // count.
            compute();
            int n_runs = 0;
            double tsum = 0.0;
            // Stops at 128 runs, or once more than 1 s has been measured over at least 3 runs:
            // products of 0.6 s pass 1 s at the second run but stop at the third, and products of
            // 0.3 s stop at the fourth.
            while (n_runs < 128) {
                const int64_t t0 = ggml_time_us();
                compute();
                tsum += (ggml_time_us() - t0) * 1e-6;
                n_runs++;
                if (tsum > 1.0 && n_runs >= 3) {
                    break;
                }
            }
            ggml_free(ctx);
            // A product takes about 2 * N^3 operations, a multiply and an add per inner step. For
            // N = 64 that is 524288, so 128 runs in 0.01 s give about 6.7 GFLOPS.
            gflops[t] = 1e-9 * (2.0 * N * N * N * n_runs) / tsum;
            runs[t] = n_runs;
        }
        // The indices follow the order of types, so a change there has to be made in these three
        // lines and in the array sizes too.
        whisper_append(s, "%4zu x %4zu: Q4_0 %7.1f GFLOPS (%3d runs) | Q4_1 %7.1f GFLOPS (%3d runs)\n", N, N, gflops[0],
                       runs[0], gflops[1], runs[1]);
        whisper_append(s,
                       "%4zu x %4zu: Q5_0 %7.1f GFLOPS (%3d runs) | Q5_1 %7.1f GFLOPS (%3d runs) | Q8_0 %7.1f GFLOPS "
                       "(%3d runs)\n",
                       N, N, gflops[2], runs[2], gflops[3], runs[3], gflops[4], runs[4]);
        whisper_append(s, "%4zu x %4zu: F16  %7.1f GFLOPS (%3d runs) | F32  %7.1f GFLOPS (%3d runs)\n", N, N, gflops[5],
                       runs[5], gflops[6], runs[6]);
    }
    return s.c_str();
}

int whisper_bench_ggml_mul_mat(int n_threads) {
    fputs(whisper_bench_ggml_mul_mat_str(n_threads), stderr);
    return 0;
}
