// libFuzzer target for the llama_v2 engine's model quantiser. Each input is a model file quantised
// to the block type and with the thread count that the input's last byte and size pick. What it
// writes is read back as a caller would: every record of the input there with its name and shape,
// a weight matrix in the target type and anything else unchanged, and every tensor's data read.
// Refusals are expected; a crash, an out-of-bounds access, a hang or an output its own reader
// refuses is not. The file layer's errors leave the quantiser as exceptions, which a caller catches.
#include "fuzz-input-file.h"
#include "fuzz-touch.h"
#include "llama-v2-impl.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace {

fuzz_input_file g_in;
std::string g_dir;
std::string g_out_path; // a file of its own: the quantiser writes beside it and renames

// Q4_2 is refused: its layout has no place in the file the quantiser writes.
const struct {
    llama_v2_ftype ftype;
    ggml_v2_type type;
} k_targets[] = {
    { LLAMA_V2_FTYPE_MOSTLY_Q4_0, GGML_V2_TYPE_Q4_0 }, { LLAMA_V2_FTYPE_MOSTLY_Q4_1, GGML_V2_TYPE_Q4_1 },
    { LLAMA_V2_FTYPE_MOSTLY_Q4_2, GGML_V2_TYPE_Q4_2 }, { LLAMA_V2_FTYPE_MOSTLY_Q8_0, GGML_V2_TYPE_Q8_0 },
    { LLAMA_V2_FTYPE_MOSTLY_Q5_0, GGML_V2_TYPE_Q5_0 }, { LLAMA_V2_FTYPE_MOSTLY_Q5_1, GGML_V2_TYPE_Q5_1 },
};

void remove_output() {
    unlink(g_out_path.c_str());
    rmdir(g_dir.c_str());
}

bool ends_with(const std::string & s, const std::string & suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

void read_back(const char * in_path, ggml_v2_type target) {
    std::unique_ptr<llama_v2_model_loader> in, out;
    try {
        in.reset(new llama_v2_model_loader(in_path, false, false));
        out.reset(new llama_v2_model_loader(g_out_path, false, false));
    } catch (const std::string &) {
        fuzz_check(false); // the quantiser read the one and wrote the other
    } catch (const std::exception &) {
        fuzz_check(false);
    }
    const auto & before = in->tensors_map.tensors;
    auto & after = out->tensors_map.tensors;
    fuzz_check(before.size() == after.size());
    for (size_t i = 0; i < after.size(); ++i) {
        fuzz_check(after[i].name == before[i].name && after[i].ne == before[i].ne);
        const bool quantised = ends_with(before[i].name, "weight") && before[i].ne.size() == 2;
        fuzz_check(after[i].type == (quantised ? target : before[i].type));
        std::vector<uint8_t> bytes(after[i].size);
        after[i].data = bytes.data();
        try {
            out->load_data_for(after[i]);
        } catch (const std::string &) {
            fuzz_check(false);
        } catch (const std::exception &) {
            fuzz_check(false);
        }
        fuzz_touch(bytes.data(), bytes.size());
        after[i].data = nullptr;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    g_in.open("llama-v2-quantize-in");
    const char * tmp = getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/llama-v2-quantize-fuzz-XXXXXX";
    fuzz_check(mkdtemp(&dir[0]) != nullptr);
    g_dir = dir;
    g_out_path = g_dir + "/out.bin";
    atexit(remove_output);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    const char * in_path = g_in.write(data, size);
    const auto & target = k_targets[(size > 0 ? data[size - 1] : 0) % (sizeof(k_targets) / sizeof(k_targets[0]))];
    int rc = 1;
    try {
        rc = llama_v2_model_quantize(in_path, g_out_path.c_str(), target.ftype, (size & 1) ? 3 : 1);
    } catch (const std::exception &) {
    }
    if (rc == 0) {
        read_back(in_path, target.type);
    }
    unlink(g_out_path.c_str());
    return 0;
}
