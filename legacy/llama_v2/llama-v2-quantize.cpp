// The llama_v2 quantiser: reads an older LLaMA file (split models too) through the loader, without a
// mapping and one tensor at a time, and writes one "ggjt" v2 file whose two-dimensional weights are
// re-encoded in one block type of the v2 library's newer layout. Worker threads take 16384-element
// chunks from a shared counter (the v3 quantiser's runner). The output is written under a temporary name and renamed only when
// the run succeeds, so a failed run never leaves a half-written model under the asked-for name.
// It stays apart from the v3 quantiser it resembles: other block types and library, no k-quant
// mixing or requantising, and its lines go to the standard streams rather than the v3 log.
#include "llama-v2-impl.h"
#include "llama-v3-quantize.h" // the chunk runner, shared with the v3 quantiser

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int k_hist_bins = 16;

bool ends_with(const std::string & s, const std::string & suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Target block types. Q4_2 and Q4_3 exist only in the legacy layout, which a "ggjt" v2 file cannot
// hold, so their file types are refused like any unknown one.
bool target_type_of(llama_v2_ftype ftype, ggml_v2_type & type) {
    switch (ftype) {
        case LLAMA_V2_FTYPE_MOSTLY_Q4_0: type = GGML_V2_TYPE_Q4_0; return true;
        case LLAMA_V2_FTYPE_MOSTLY_Q4_1: type = GGML_V2_TYPE_Q4_1; return true;
        case LLAMA_V2_FTYPE_MOSTLY_Q8_0: type = GGML_V2_TYPE_Q8_0; return true;
        case LLAMA_V2_FTYPE_MOSTLY_Q5_0: type = GGML_V2_TYPE_Q5_0; return true;
        case LLAMA_V2_FTYPE_MOSTLY_Q5_1: type = GGML_V2_TYPE_Q5_1; return true;
        default:                         return false;
    }
}

// The output under construction: removed unless the run commits it. A device is written in
// place: a file renamed over it would take its place (/dev/null for every process, when written
// to as root). Other kinds of non-files are refused.
struct temporary_output {
    std::string path;
    std::string final_path;
    bool is_committed = false;
    bool is_in_place = false;

    static std::string temporary_path(const std::string & out) { return out + ".tmp"; }

    explicit temporary_output(const std::string & out) : path(temporary_path(out)), final_path(out) {
        struct stat st;
        if (stat(out.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
            if (!S_ISCHR(st.st_mode)) {
                throw llama_v3_format("output file %s is not a regular file", out.c_str());
            }
            path = out;
            is_in_place = true;
        }
    }
    ~temporary_output() {
        if (!is_committed && !is_in_place) {
            unlink(path.c_str());
        }
    }
    void commit() {
        if (is_in_place) {
            is_committed = true;
            return;
        }
        if (rename(path.c_str(), final_path.c_str()) != 0) {
            throw llama_v3_format("failed to rename %s to %s", path.c_str(), final_path.c_str());
        }
        is_committed = true;
    }
};

struct quantize_run {
    ggml_v2_type target = GGML_V2_TYPE_Q4_0;
    int nthread = 1;
    std::vector<int64_t> hist_all = std::vector<int64_t>(k_hist_bins, 0);
    size_t total_size_org = 0;
    size_t total_size_new = 0;
    std::vector<std::thread> workers; // lives for the run, only grows

    size_t quantize(const float * src, uint8_t * dst, size_t nelements, int64_t * hist);
};

size_t quantize_run::quantize(const float * src, uint8_t * dst, size_t nelements, int64_t * hist) {
    return llama_v3_quantize_in_chunks(nelements, nthread, workers, hist, [&](size_t first, size_t n, int64_t * h) {
        // The chunk's start counts in int: past 2^31 values the offsets go into the pointers.
        const size_t block_offset = first / static_cast<size_t>(ggml_v2_blck_size(target)) * ggml_v2_type_size(target);
        return ggml_v2_quantize_chunk(target, src + first, dst + block_offset, 0, static_cast<int>(n), h);
    });
}

void write_tensor(llama_v2_file & file, const llama_v2_load_tensor & tensor, ggml_v2_type new_type,
                  const void * new_data, size_t new_size) {
    LLAMA_V2_ASSERT(new_type <= GGML_V2_TYPE_Q8_0);
    file.write_u32((uint32_t) tensor.ne.size());
    file.write_u32((uint32_t) tensor.name.size());
    file.write_u32(new_type);
    file.write_raw(tensor.ne.data(), sizeof(tensor.ne[0]) * tensor.ne.size());
    file.write_raw(tensor.name.data(), tensor.name.size());
    llama_v3_write_data_gap(file);
    LLAMA_V2_ASSERT(new_size == llama_v2_calc_tensor_size(tensor.ne, new_type));
    file.write_raw(new_data, new_size);
}

void llama_v2_model_quantize_internal(const std::string & fname_inp, const std::string & fname_out,
                                      enum llama_v2_ftype ftype, int nthread) {
    quantize_run run;
    if (!target_type_of(ftype, run.target)) {
        throw llama_v3_format("invalid output file type %d\n", (int) ftype);
    }
    run.nthread = nthread > 0 ? nthread : (int) std::thread::hardware_concurrency();

    // The half-precision tables are filled by the library's first context.
    ggml_v2_free(ggml_v2_init({ 1024, nullptr, false }));

    llama_v2_model_loader loader(fname_inp, /*use_mmap*/ false, /*vocab_only*/ false);
    // Writing over the input (or one of its parts) while it is read would destroy it; so would
    // the temporary file, which a failed run also removes.
    for (size_t i = 0; i < loader.file_loaders.size(); i++) {
        const std::string part = i == 0 ? fname_inp : fname_inp + "." + std::to_string(i);
        for (const std::string & written : { fname_out, temporary_output::temporary_path(fname_out) }) {
            if (llama_v3_is_same_file(part.c_str(), written.c_str())) {
                throw llama_v3_format("output file %s is the input file %s", written.c_str(), part.c_str());
            }
        }
    }

    temporary_output output(fname_out);
    llama_v2_file file(output.path.c_str(), "wb");
    fprintf(stderr, "llama: saving model to %s\n", fname_out.c_str());

    const llama_v2_file_loader & first = *loader.file_loaders.at(0);
    file.write_u32(LLAMA_V2_FILE_MAGIC_GGJT);
    file.write_u32(LLAMA_V2_FILE_VERSION);
    for (uint32_t v : { first.hparams.n_vocab, first.hparams.n_embd, first.hparams.n_mult, first.hparams.n_head,
                        first.hparams.n_layer, first.hparams.n_rot }) {
        file.write_u32(v);
    }
    file.write_u32(ftype);
    if (first.file_version == LLAMA_V2_FILE_VERSION_GGML) {
        fprintf(stderr, "llama: WARNING: input is an old file that doesn't have scores; will add dummy scores\n");
    }
    for (uint32_t i = 0; i < first.hparams.n_vocab; i++) {
        const auto & entry = first.vocab.id_to_token.at(i);
        file.write_u32((uint32_t) entry.text.size());
        file.write_raw(entry.text.data(), entry.text.size());
        file.write_raw(&entry.score, sizeof(entry.score));
    }

    size_t idx = 0;
    for (llama_v2_load_tensor & tensor : loader.tensors_map.tensors) {
        std::vector<uint8_t> read_data(tensor.size);
        tensor.data = read_data.data();
        loader.load_data_for(tensor);

        printf("[%4zu/%4zu] %36s - %16s, type = %6s, ", ++idx, loader.tensors_map.tensors.size(), tensor.name.c_str(),
               llama_v3_format_tensor_shape(tensor.ne).c_str(), ggml_v2_type_name(tensor.type));

        const bool is_quantized_here = ends_with(tensor.name, "weight") && tensor.ne.size() == 2;
        ggml_v2_type new_type;
        const void * new_data;
        size_t new_size;
        std::vector<float> f32_conv;
        std::vector<uint8_t> work;
        if (!is_quantized_here) {
            new_type = tensor.type;
            new_data = tensor.data;
            new_size = tensor.size;
            printf("size = %8.3f MB\n", tensor.size / 1024.0 / 1024.0);
        } else {
            new_type = run.target;
            const size_t nelements = (size_t) tensor.ne.at(0) * tensor.ne.at(1);
            const float * f32_data;
            if (tensor.type == GGML_V2_TYPE_F32) {
                f32_data = (const float *) tensor.data;
            } else if (tensor.type == GGML_V2_TYPE_F16) {
                f32_conv.resize(nelements);
                const ggml_v2_fp16_t * f16_data = (const ggml_v2_fp16_t *) tensor.data;
                for (size_t i = 0; i < nelements; i++) {
                    f32_conv[i] = ggml_v2_fp16_to_fp32(f16_data[i]);
                }
                f32_data = f32_conv.data();
            } else {
                throw llama_v3_format("type %s unsupported for integer quantization", ggml_v2_type_name(tensor.type));
            }
            // The block quantisers take whole blocks per row and an int count of values.
            if (tensor.ne.at(0) % ggml_v2_blck_size(new_type) != 0 || nelements > (size_t) INT_MAX) {
                throw llama_v3_format("llama: tensor '%s' of %s cannot be quantized to %s", tensor.name.c_str(),
                                      llama_v3_format_tensor_shape(tensor.ne).c_str(), ggml_v2_type_name(new_type));
            }

            printf("quantizing .. ");
            fflush(stdout);

            work.resize(nelements * 4);
            new_data = work.data();
            std::vector<int64_t> hist_cur(k_hist_bins, 0);
            new_size = run.quantize(f32_data, work.data(), nelements, hist_cur.data());

            printf("size = %8.2f MB -> %8.2f MB | hist: ", tensor.size / 1024.0 / 1024.0, new_size / 1024.0 / 1024.0);
            for (int j = 0; j < k_hist_bins; j++) {
                run.hist_all[j] += hist_cur[j];
                printf("%5.3f ", hist_cur[j] / double(nelements));
            }
            printf("\n");
        }
        run.total_size_org += tensor.size;
        run.total_size_new += new_size;
        write_tensor(file, tensor, new_type, new_data, new_size);
        tensor.data = nullptr;
    }

    printf("%s: model size  = %8.2f MB\n", "llama_v2_model_quantize_internal", run.total_size_org / 1024.0 / 1024.0);
    printf("%s: quant size  = %8.2f MB\n", "llama_v2_model_quantize_internal", run.total_size_new / 1024.0 / 1024.0);
    int64_t sum_all = 0;
    for (int64_t c : run.hist_all) {
        sum_all += c;
    }
    printf("%s: hist: ", "llama_v2_model_quantize_internal");
    for (int64_t c : run.hist_all) {
        printf("%5.3f ", c / double(sum_all));
    }
    printf("\n");

    if (fflush(file.fp) != 0) {
        throw std::runtime_error(llama_v3_format("write error: %s", strerror(errno)));
    }
    output.commit();
}

} // namespace

int llama_v2_model_quantize(const char * fname_inp, const char * fname_out, enum llama_v2_ftype ftype, int nthread) {
    try {
        llama_v2_model_quantize_internal(fname_inp, fname_out, ftype, nthread);
        return 0;
    } catch (const std::string & err) {
        fprintf(stderr, "%s: failed to quantize: %s\n", __func__, err.c_str());
        return 1;
    } catch (const std::bad_alloc &) {
        // a tensor's buffers (or a worker's) larger than the host gives
        fprintf(stderr, "%s: failed to quantize: out of memory\n", __func__);
        return 1;
    } catch (const std::system_error & err) {
        // a worker thread the system refused to start; the file layer's errors are not of this kind
        fprintf(stderr, "%s: failed to quantize: %s\n", __func__, err.what());
        return 1;
    }
}
