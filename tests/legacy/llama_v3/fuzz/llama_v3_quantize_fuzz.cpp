// libFuzzer target for the v3 engine's model quantiser. Each input is a model file quantised twice:
// to a file type, with requantising, the output tensor and the thread count chosen by the input's
// last byte and size, and to F16 with requantising allowed. What it writes is read back as a caller would: every record of the input there
// with its name and shape and a type the file type allows, every tensor's data read, and the file
// loaded as a model whenever the input loads as one. Refusals are expected; a crash, an
// out-of-bounds access, a hang or an output its own reader refuses is not.
//
// Seeds are tiny models the tests' writer makes (seeds/quantize, written by the harness with
// QLFN_WRITE_SEEDS=<dir>): matrices of several types, vector tensors, both mixed projections, and
// matrices of whole k-quant blocks, which only the k-quant file types convert.
#include "fuzz-input-file.h"
#include "fuzz-touch.h"
#include "llama-v3-impl.h"
#include "v3-model-writer.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

fuzz_input_file g_in;
fuzz_input_file g_out;

const llama_v3_ftype k_ftypes[] = {
    LLAMA_V3_FTYPE_ALL_F32,       LLAMA_V3_FTYPE_MOSTLY_F16,    LLAMA_V3_FTYPE_MOSTLY_Q4_0,
    LLAMA_V3_FTYPE_MOSTLY_Q4_1,   LLAMA_V3_FTYPE_MOSTLY_Q8_0,   LLAMA_V3_FTYPE_MOSTLY_Q5_0,
    LLAMA_V3_FTYPE_MOSTLY_Q5_1,   LLAMA_V3_FTYPE_MOSTLY_Q2_K,   LLAMA_V3_FTYPE_MOSTLY_Q3_K_S,
    LLAMA_V3_FTYPE_MOSTLY_Q3_K_M, LLAMA_V3_FTYPE_MOSTLY_Q3_K_L, LLAMA_V3_FTYPE_MOSTLY_Q4_K_S,
    LLAMA_V3_FTYPE_MOSTLY_Q4_K_M, LLAMA_V3_FTYPE_MOSTLY_Q5_K_S, LLAMA_V3_FTYPE_MOSTLY_Q5_K_M,
    LLAMA_V3_FTYPE_MOSTLY_Q6_K,
};

void quiet(enum llama_v3_log_level, const char *, void *) {}

bool loads_as_model(const char * path) {
    llama_v3_context_params p = llama_v3_context_default_params();
    p.use_mmap = false;
    llama_v3_model * model = llama_v3_load_model_from_file(path, p);
    if (model == nullptr) {
        return false;
    }
    llama_v3_free_model(model);
    return true;
}

// The quantiser's output against its input: the same records in the same order, each either kept
// or re-encoded in a block type, and every byte of their data in the file.
void read_back(const char * in_path, const char * out_path) {
    std::unique_ptr<llama_v3_model_loader> in, out;
    try {
        in.reset(new llama_v3_model_loader(in_path, false));
    } catch (const std::exception &) {
        fuzz_check(false); // the quantiser read it
    }
    try {
        out.reset(new llama_v3_model_loader(out_path, false));
    } catch (const std::exception &) {
        fuzz_check(false);
    }
    fuzz_check(out->file_loader->file_version == LLAMA_V3_FILE_VERSION_GGJT_V3);
    fuzz_check(out->file_loader->hparams.n_vocab == in->file_loader->hparams.n_vocab);
    const auto & before = in->tensors_map.tensors;
    auto & after = out->tensors_map.tensors;
    fuzz_check(before.size() == after.size());
    for (size_t i = 0; i < after.size(); ++i) {
        fuzz_check(after[i].name == before[i].name && after[i].ne == before[i].ne);
        fuzz_check(after[i].type == before[i].type || after[i].ne.size() == 2);
        std::vector<uint8_t> bytes(after[i].size);
        after[i].data = bytes.data();
        try {
            out->load_data_for(after[i]);
        } catch (const std::exception &) {
            fuzz_check(false);
        }
        fuzz_touch(bytes.data(), bytes.size());
        after[i].data = nullptr;
    }
}

void write_seed(const std::string & path, const v3_test::bytes & file) {
    FILE * f = fopen(path.c_str(), "wb");
    fuzz_check(f != nullptr && fwrite(file.data(), 1, file.size(), f) == file.size());
    fclose(f);
}

// The k-quant file types take only matrices of whole 256-value blocks in both extents: value
// projections, whose types the mixing file types choose by layer, and a matrix of the plain target
// type, in the smallest k-quant type other than the target (a record already of the target type is
// copied). The files are of the unaligned kind, so a longer first vocabulary entry gives the size
// its low bits: odd (requantising allowed), and with three threads for one of them. The last byte
// (of the norm's data) picks the file type.
void write_kquant_seeds(const std::string & dir) {
    v3_test::model_shape s;
    s.n_vocab = 8;
    s.n_layer = 2;
    const auto records = [](ggml_v3_type type, std::vector<const char *> matrices) {
        std::mt19937 rng(12);
        std::uniform_real_distribution<float> uni(-1.0f, 1.0f);
        std::vector<v3_test::tensor_record> out;
        for (const char * name : matrices) {
            out.push_back({ name, { 256, 256 }, type, std::vector<float>(256 * 256) });
        }
        out.push_back({ "norm.weight", { 32 }, GGML_V3_TYPE_F32, std::vector<float>(32) });
        for (v3_test::tensor_record & t : out) {
            for (float & v : t.values) {
                v = uni(rng);
            }
        }
        return out;
    };
    const char * wv0 = "layers.0.attention.wv.weight";
    const char * wv1 = "layers.1.attention.wv.weight";
    const char * w1  = "layers.0.feed_forward.w1.weight";
    const struct {
        const char * name;
        uint8_t ftype_index; // in k_ftypes
        size_t size_bits;    // the file size's low three bits
        std::vector<v3_test::tensor_record> records;
    } seeds[] = {
        { "kquant-q2_k.bin", 7, 1, records(GGML_V3_TYPE_Q3_K, { wv0, w1 }) },
        { "kquant-q3_k_l.bin", 10, 3, records(GGML_V3_TYPE_Q2_K, { wv0, wv1, w1 }) },
        { "kquant-q5_k_m.bin", 14, 5, records(GGML_V3_TYPE_Q2_K, { wv0, wv1, w1 }) },
    };
    for (const auto & seed : seeds) {
        std::vector<v3_test::vocab_entry> vocab = v3_test::default_vocab(s.n_vocab);
        const size_t size = v3_test::file_bytes(s, vocab, seed.records, LLAMA_V3_FILE_MAGIC_GGML).size();
        vocab[0].text.append((seed.size_bits - size) & 7, 'x');
        v3_test::bytes file = v3_test::file_bytes(s, vocab, seed.records, LLAMA_V3_FILE_MAGIC_GGML);
        file.back() = seed.ftype_index;
        write_seed(dir + "/" + seed.name, file);
    }
}

// Tiny models of a few types, and one of the unversioned kind the quantiser adds scores to: the
// embeddings, a norm, the output and one of each projection the k-quant types widen.
void write_seeds(const std::string & dir) {
    v3_test::model_shape s;
    s.n_vocab = 8;
    s.n_layer = 1;
    const auto records = [&](ggml_v3_type matrix_type) {
        std::mt19937 rng(11);
        std::uniform_real_distribution<float> uni(-1.0f, 1.0f);
        std::vector<v3_test::tensor_record> out;
        for (const char * name : { "tok_embeddings.weight", "norm.weight", "output.weight",
                                   "layers.0.attention.wv.weight", "layers.0.attention.wo.weight",
                                   "layers.0.feed_forward.w2.weight" }) {
            const bool is_norm = std::string(name) == "norm.weight";
            v3_test::tensor_record t{ name, is_norm ? std::vector<uint32_t>{ 32 } : std::vector<uint32_t>{ 32, 2 },
                                      is_norm ? GGML_V3_TYPE_F32 : matrix_type,
                                      std::vector<float>(is_norm ? 32 : 64) };
            for (float & v : t.values) {
                v = uni(rng);
            }
            out.push_back(t);
        }
        return out;
    };
    const struct {
        const char * name;
        ggml_v3_type type;
        uint32_t magic;
    } seeds[] = {
        { "f32.bin", GGML_V3_TYPE_F32, LLAMA_V3_FILE_MAGIC_GGJT },
        { "f16.bin", GGML_V3_TYPE_F16, LLAMA_V3_FILE_MAGIC_GGJT },
        { "q4_0.bin", GGML_V3_TYPE_Q4_0, LLAMA_V3_FILE_MAGIC_GGJT },
        { "q8_0.bin", GGML_V3_TYPE_Q8_0, LLAMA_V3_FILE_MAGIC_GGJT },
        { "ggml-f16.bin", GGML_V3_TYPE_F16, LLAMA_V3_FILE_MAGIC_GGML },
    };
    for (const auto & seed : seeds) {
        write_seed(dir + "/" + seed.name,
                   v3_test::file_bytes(s, v3_test::default_vocab(s.n_vocab), records(seed.type), seed.magic));
    }
    write_kquant_seeds(dir);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    g_in.open("llama-v3-quantize-in");
    g_out.open("llama-v3-quantize-out");
    llama_v3_log_set(quiet, nullptr);
    llama_v3_backend_init(false);
    if (const char * dir = getenv("QLFN_WRITE_SEEDS")) {
        write_seeds(dir);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    const char * in_path = g_in.write(data, size);
    // Parameters the input picks, then the conversion every readable input allows (to F16, other
    // block types dequantised), so that a model seed reaches the read-back unchanged.
    llama_v3_model_quantize_params picked = llama_v3_model_quantize_default_params();
    const uint8_t last = size > 0 ? data[size - 1] : 0;
    picked.ftype = k_ftypes[last % (sizeof(k_ftypes) / sizeof(k_ftypes[0]))];
    picked.allow_requantize = size & 1;
    picked.quantize_output_tensor = (size >> 1) & 1;
    picked.nthread = (size >> 2) & 1 ? 3 : 1;
    llama_v3_model_quantize_params to_f16 = llama_v3_model_quantize_default_params();
    to_f16.ftype = LLAMA_V3_FTYPE_MOSTLY_F16;
    to_f16.allow_requantize = true;
    to_f16.nthread = 1;
    int input_loads = -1; // not yet tried
    for (const llama_v3_model_quantize_params & p : { picked, to_f16 }) {
        const char * out_path = g_out.write(nullptr, 0);
        if (llama_v3_model_quantize(in_path, out_path, &p) != 0) {
            continue;
        }
        read_back(in_path, out_path);
        if (input_loads < 0) {
            input_loads = loads_as_model(in_path);
        }
        if (input_loads) {
            fuzz_check(loads_as_model(out_path));
        }
    }
    return 0;
}
