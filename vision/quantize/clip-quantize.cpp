// clip_model_quantize: a projector file rewritten with its two-dimensional weight matrices in a
// quantised type, every other tensor and every key copied. Everything that could refuse the job
// (the target type, each tensor's source type and row length, an output naming the input) is
// checked before the output file is opened; a failed write removes the partial file (never a device written to).
#include "clip-context.h"

#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

namespace {

const char * k_fn = "clip_model_quantize";

constexpr double k_mib = 1024.0 * 1024.0;

// Types the quantiser can write without an importance matrix and the encoder can multiply by.
bool is_target_type(int itype) {
    if (itype < 0 || itype >= GGML_TYPE_COUNT) {
        return false;
    }
    const ggml_type type = static_cast<ggml_type>(itype);
    if (ggml_blck_size(type) == 0 || type == GGML_TYPE_Q8_1 || type == GGML_TYPE_Q8_K ||
        ggml_quantize_requires_imatrix(type)) {
        return false;
    }
    return ggml_is_quantized(type) || type == GGML_TYPE_F16 || type == GGML_TYPE_BF16 || type == GGML_TYPE_F32;
}

// The type a tensor is written in: matrices whose name ends in "weight" take the target, except
// that the k-quant and later targets leave the position table (read by row) in q8_0.
ggml_type new_type_of(const ggml_tensor * t, ggml_type target, bool & quantize) {
    const std::string_view name(t->name);
    const std::string_view suffix("weight");
    quantize = name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix && ggml_n_dims(t) == 2;
    if (!quantize) {
        return t->type;
    }
    if (target >= GGML_TYPE_Q2_K && name.find("embd") != std::string_view::npos) {
        return GGML_TYPE_Q8_0;
    }
    return target;
}

struct output_file {
    std::string path;
    FILE *      file = nullptr;
    bool        keep = false;

    ~output_file() {
        if (file != nullptr) {
            fclose(file);
        }
        if (!keep) {
            remove(path.c_str());
        }
    }
    void write(const void * data, size_t n) {
        if (fwrite(data, 1, n, file) != n) {
            throw std::runtime_error(clip_format("%s: failed to write %s\n", k_fn, path.c_str()));
        }
    }
    void zeros(size_t n) {
        static const char pad[4096] = {};
        for (size_t done = 0; done < n;) {
            const size_t chunk = n - done < sizeof(pad) ? n - done : sizeof(pad);
            write(pad, chunk);
            done += chunk;
        }
    }
};

struct gguf_out_deleter {
    void operator()(gguf_context * p) const { gguf_free(p); }
};

bool quantize_file(const char * fname_inp, const char * fname_out, int itype) {
    if (!is_target_type(itype)) {
        fprintf(stderr, "%s: type %d is not a type the projector can be quantised to\n", k_fn, itype);
        return false;
    }
    const ggml_type target = static_cast<ggml_type>(itype);

    std::unique_ptr<clip_context, void (*)(clip_context *)> ctx(clip_model_load(fname_inp, 2), clip_free);
    if (!ctx) {
        return false;
    }
    const gguf_context * meta      = ctx->gguf_meta.get();
    const int            n_tensors = gguf_get_n_tensors(meta);
    std::vector<ggml_tensor *> tensors;
    // The loader keeps one record per description, in the file's order: walked, not searched by
    // name, which for a file of many tensors would be quadratic.
    ggml_context * weights = ctx->weights_ctx.get();
    ggml_tensor *  rec     = ggml_get_first_tensor(weights);
    for (int i = 0; i < n_tensors; i++, rec = ggml_get_next_tensor(weights, rec)) {
        tensors.push_back(rec);
    }

    for (const ggml_tensor * t : tensors) {
        bool            quantize = false;
        const ggml_type type     = new_type_of(t, target, quantize);
        if (!quantize) {
            continue;
        }
        if (t->type != GGML_TYPE_F32 && t->type != GGML_TYPE_F16) {
            fprintf(stderr, "Please use an input file in f32 or f16\n");
            return false;
        }
        if (t->ne[0] % ggml_blck_size(type) != 0) {
            fprintf(stderr, "%s: tensor %s has rows of %lld values, not a multiple of the %s block of %d\n", k_fn,
                    t->name, (long long) t->ne[0], ggml_type_name(type), ggml_blck_size(type));
            return false;
        }
    }

    std::unique_ptr<gguf_context, gguf_out_deleter> out(gguf_init_empty());
    gguf_set_kv(out.get(), meta);
    gguf_set_val_u32(out.get(), "general.quantization_version", 2);
    gguf_set_val_u32(out.get(), "general.file_type", uint32_t(itype));
    for (const ggml_tensor * t : tensors) {
        gguf_add_tensor(out.get(), t);
    }

    // Opening the input for writing would truncate it: every later failure would lose the model.
    struct stat in_st, out_st;
    if (stat(fname_inp, &in_st) == 0 && stat(fname_out, &out_st) == 0 && in_st.st_dev == out_st.st_dev &&
        in_st.st_ino == out_st.st_ino) {
        fprintf(stderr, "%s: output file %s is the input file\n", k_fn, fname_out);
        return false;
    }

    output_file file{fname_out};
    file.file = fopen(fname_out, "wb");
    if (file.file == nullptr) {
        fprintf(stderr, "%s: failed to open %s for writing\n", k_fn, fname_out);
        file.keep = true; // nothing of ours to remove
        return false;
    }
    // a device written to (/dev/full) is not a partial file: removing it would take the device away
    struct stat st;
    file.keep = fstat(fileno(file.file), &st) != 0 || !S_ISREG(st.st_mode);
    // The header's size does not depend on the tensor types: room for it now, its bytes at the end.
    const size_t meta_size = gguf_get_meta_size(out.get());
    file.zeros(meta_size);

    const size_t         alignment = gguf_get_alignment(out.get());
    const bool           is_host   = ggml_backend_buffer_is_host(ctx->weights_buffer.get());
    std::vector<uint8_t> host(512);
    std::vector<uint8_t> work(512);
    std::vector<float>   f32(512);
    size_t total_size_org = 0;
    size_t total_size_new = 0;
    for (ggml_tensor * t : tensors) {
        const size_t nbytes = ggml_nbytes(t);
        const void * data   = t->data;
        if (!is_host) {
            host.resize(nbytes);
            ggml_backend_tensor_get(t, host.data(), 0, nbytes);
            data = host.data();
        }
        bool            quantize = false;
        const ggml_type type     = new_type_of(t, target, quantize);
        size_t          new_size = nbytes;
        if (quantize) {
            const int64_t n = ggml_nelements(t);
            const float * src = static_cast<const float *>(data);
            if (t->type == GGML_TYPE_F16) {
                if (f32.size() < size_t(n)) {
                    f32.resize(size_t(n));
                }
                ggml_fp16_to_fp32_row(static_cast<const ggml_fp16_t *>(data), f32.data(), n);
                src = f32.data();
            }
            if (work.size() < size_t(n) * 4) {
                work.resize(size_t(n) * 4);
            }
            new_size = ggml_quantize_chunk(type, src, work.data(), 0, n / t->ne[0], t->ne[0], nullptr);
            if (new_size == 0) {
                return false; // the quantiser said why
            }
            data = work.data();
        }
        total_size_org += nbytes;
        total_size_new += new_size;
        gguf_set_tensor_type(out.get(), t->name, type);
        gguf_set_tensor_data(out.get(), t->name, data, new_size);
        file.write(data, new_size);
        file.zeros(GGML_PAD(new_size, alignment) - new_size);
        fprintf(stderr, "%s: n_dims = %d | quantize=%d | size = %f MB -> %f MB\n", t->name, ggml_n_dims(t),
                quantize ? 1 : 0, double(nbytes) / k_mib, double(new_size) / k_mib);
    }

    std::vector<uint8_t> header(meta_size);
    gguf_get_meta_data(out.get(), header.data());
    if (fseek(file.file, 0, SEEK_SET) != 0) {
        throw std::runtime_error(clip_format("%s: failed to seek in %s\n", k_fn, fname_out));
    }
    file.write(header.data(), header.size());
    const int closed = fclose(file.file);
    file.file        = nullptr;
    if (closed != 0) {
        throw std::runtime_error(clip_format("%s: failed to close %s\n", k_fn, fname_out));
    }
    file.keep = true;

    fprintf(stderr, "%s: original  size = %8.2f MB\n", k_fn, double(total_size_org) / k_mib);
    fprintf(stderr, "%s: quantized size = %8.2f MB\n", k_fn, double(total_size_new) / k_mib);
    return true;
}

}  // namespace

bool clip_model_quantize(const char * fname_inp, const char * fname_out, int itype) {
    if (fname_inp == nullptr || fname_out == nullptr) {
        fprintf(stderr, "%s: failed to quantise: no input or output name\n", k_fn);
        return false;
    }
    try {
        return quantize_file(fname_inp, fname_out, itype);
    } catch (const std::exception & e) {
        fprintf(stderr, "%s: failed to quantise: %s\n", k_fn, e.what());
        return false;
    }
}
