// Writes the LoRA fuzz target's seeds: valid adapters for its tiny model (F32, F16 and mixed
// factors either way round, a header alone) from which mutations reach every check of the reader.
#include "tiny-lora.h"

#include <cstdio>
#include <string>

#include <sys/stat.h>

int main(int argc, char ** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s <seed dir> <corpus dir>\n", argv[0]);
        return 2;
    }
    mkdir(argv[1], 0755);
    mkdir(argv[2], 0755);
    const std::string dir = argv[1];
    try {
        tiny_lora f32;
        f32.add_factors("blk.0.attn_q.weight", 8, 8, 2);
        f32.write(dir + "/f32.ggla");

        tiny_lora f16;
        f16.r = 1;
        f16.alpha = 3;
        f16.add_factors("blk.0.ffn_down.weight", 16, 8, 1, 1, 1);
        f16.add_factors("output.weight", 8, 4, 1, 1, 0);
        f16.write(dir + "/f16.ggla");

        // an F32 first factor with an F16 second: mutations cannot reach this pairing, since a
        // record's type also sets its size and so every later offset
        tiny_lora mixed;
        mixed.add_factors("blk.1.ffn_up.weight", 8, 16, 2, 0, 1);
        mixed.write(dir + "/mixed.ggla");

        tiny_lora header_only;
        header_only.write(dir + "/header.ggla");
    } catch (const std::exception & e) {
        fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
