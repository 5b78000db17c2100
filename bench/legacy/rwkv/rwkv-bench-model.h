// The mid-sized random model both RWKV engines' benchmarks evaluate (n_embed 768, 4 blocks, ffn 3072,
// 4096 tokens, FP16 block matrices, a version-100 file, which both engines read), written to a
// temporary file that is removed with this object, and the byte counts a step reads.
#pragma once

#include "tiny-rwkv.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

struct rwkv_bench_file {
    std::string path;
    size_t      block_bytes = 0; // of the block matrices
    size_t      head_bytes  = 0; // of the F32 head

    explicit rwkv_bench_file(const std::string & name) {
        tiny_rwkv_options options;
        options.n_vocab     = 4096;
        options.n_embed     = 768;
        options.n_layer     = 4;
        options.ffn_size    = 3072;
        options.matrix_type = 1;
        options.version     = 100;
        const std::vector<uint8_t> bytes = tiny_rwkv_model(options);
        path = "/tmp/qlfn-" + name + "-" + std::to_string(getpid()) + ".bin";
        FILE * f = fopen(path.c_str(), "wb");
        if (f == nullptr || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
            std::abort();
        }
        fclose(f);
        const size_t n = options.n_embed, f_n = options.ffn_size;
        block_bytes = options.n_layer * (5 * n * n + 2 * n * f_n) * 2;
        head_bytes  = n * options.n_vocab * 4;
    }
    ~rwkv_bench_file() { unlink(path.c_str()); }
    rwkv_bench_file(const rwkv_bench_file &)             = delete;
    rwkv_bench_file & operator=(const rwkv_bench_file &) = delete;
};
