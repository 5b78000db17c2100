// Writes the graph-builder fuzz target's seeds: one tiny model of every architecture (16-wide,
// one block; baichuan's 32 blocks make its 7B size class), and the variants whose optional
// tensors or keys the builders branch on.
#include "tiny-arch-model.h"

#include <cstdio>
#include <functional>
#include <string>

#include <sys/stat.h>

namespace {

tiny_arch_config small(const char * arch) {
    tiny_arch_config c;
    c.arch      = arch;
    c.n_vocab   = 16;
    c.n_embd    = 16;
    c.n_head    = 2;
    c.n_head_kv = 1;
    c.n_ff      = 32;
    c.n_layer   = 1;
    c.n_ctx     = 32;
    const std::string a = arch;
    if (a == "baichuan") {
        c.n_layer = 32;
    } else if (a == "deepseek2") {
        c.n_layer = 2; // a dense block, then an expert block
    }
    return c;
}

struct variant {
    const char *                            name;
    const char *                            arch;
    std::function<void(tiny_arch_config &)> edit;
};

const variant k_variants[] = {
    { "falcon-plain", "falcon", [](tiny_arch_config & c) { c.optional_tensors = false; c.output = false; } },
    { "gptneox-sequential", "gptneox", [](tiny_arch_config & c) { c.parallel_residual = false; c.n_rot = 4; } },
    { "mpt-plain", "mpt", [](tiny_arch_config & c) { c.optional_tensors = false; c.clamp_kqv = 2.0f; } },
    { "jina-bert-v2-plain", "jina-bert-v2", [](tiny_arch_config & c) { c.optional_tensors = false; } },
    { "stablelm-parallel", "stablelm", [](tiny_arch_config & c) { c.ffn_norm = false; c.optional_tensors = false; } },
    { "phi2-separate", "phi2", [](tiny_arch_config & c) { c.fused_qkv = false; } },
    { "phi3-no-factors", "phi3", [](tiny_arch_config & c) { c.optional_tensors = false; } },
    { "olmo-clamped", "olmo", [](tiny_arch_config & c) { c.clamp_kqv = 0.5f; c.output = false; } },
    { "llama-experts", "llama", [](tiny_arch_config & c) { c.n_expert = 4; c.n_expert_used = 2; } },
};

bool write(const std::string & dir, const std::string & name, const tiny_arch_config & c) {
    tiny_gguf g;
    tiny_arch_model(g, c);
    const std::string path = dir + "/" + name + ".gguf";
    // the fixture removes the file it wrote: keep it under the seed's name
    return std::rename(g.write_as(path + ".tmp").c_str(), path.c_str()) == 0;
}

} // namespace

int main(int argc, char ** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s <seed folder>\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    mkdir(dir.c_str(), 0755);
    for (int i = 0; i < k_tiny_arch_count; ++i) {
        if (!write(dir, k_tiny_archs[i], small(k_tiny_archs[i]))) {
            fprintf(stderr, "cannot write the seed of %s\n", k_tiny_archs[i]);
            return 1;
        }
    }
    for (const variant & v : k_variants) {
        tiny_arch_config c = small(v.arch);
        v.edit(c);
        if (!write(dir, v.name, c)) {
            fprintf(stderr, "cannot write the seed %s\n", v.name);
            return 1;
        }
    }
    return 0;
}
