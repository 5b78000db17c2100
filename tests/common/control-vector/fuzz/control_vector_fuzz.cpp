// libFuzzer target for control-vector files: each input is one file, loaded alone (strength 2) and
// then twice over as a set of two files. A load either fails (width -1, nothing held) or holds one
// row of its width for every layer up to the highest (none when no vector is named for a layer),
// and the pair holds exactly the sum of the two scaled copies.
#include "control-vector/control-vector.h"
#include "fuzz-input-file.h"

#include <cmath>

namespace {

fuzz_input_file g_file;

void check(bool cond) {
    if (!cond) {
        __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    g_file.open("control-vector");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    const std::string                      path(g_file.write(data, size));
    const llama_control_vector_load_result one = llama_control_vector_load_one({ 2.0f, path });
    if (one.n_embd == -1) {
        check(one.data.empty());
        return 0;
    }
    check(one.n_embd > 0 && one.data.size() % (size_t) one.n_embd == 0);
    const size_t n_layers = one.data.size() / (size_t) one.n_embd;
    // no rows when the file's vectors are all named otherwise than "direction.<L>"
    check(n_layers <= (size_t) LLAMA_CONTROL_VECTOR_MAX_LAYER);

    const llama_control_vector_load_result pair = llama_control_vector_load({ { 2.0f, path }, { -1.0f, path } });
    check(pair.n_embd == one.n_embd && pair.data.size() == one.data.size());
    for (size_t i = 0; i < one.data.size(); ++i) {
        // the file's value v gave 2v alone and 2v + (-v) in the pair; v may be NaN or infinite
        // (inf - inf is NaN), and 2v may overflow while -v does not
        const float twice = one.data[i];
        if (std::isnan(twice)) {
            check(std::isnan(pair.data[i]));
        } else if (std::isinf(twice)) {
            check(std::isnan(pair.data[i]) || pair.data[i] == twice);
        } else {
            check(pair.data[i] == twice + -(twice / 2.0f));
        }
    }
    return 0;
}
