// The RWKV v2 quantiser: streams an FP32 or FP16 model file record by record into a file of the same
// format, every matrix but the embedding and the head quantised to one v2 block format (in the
// legacy block layout, which the engine reads by default); everything else is copied. Progress and
// a value histogram go to standard output, failures to standard error with the location line.
//
// The input is outside input: records are read whole or refused (a record cut short, a dimension
// count other than 1 or 2, a shape that is not positive, more values than an int counts, rows that
// are not whole blocks of the chosen format, or a key or data running past the end of the file).
// A copied record of a block type is copied at its real size (2 bytes a value would misplace every
// later record).
#include "rwkv-v2-context.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

struct file_closer {
    void operator()(FILE * file) const { fclose(file); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

using quantize_fn = size_t (*)(const float * src, void * dst, int n, int k, int64_t * hist);

struct output_format {
    const char *      name;
    enum ggml_v2_type type;
    int32_t           code; // written as the data type
    quantize_fn       quantize;
};

const output_format k_output_formats[] = {
    { "Q4_0", GGML_V2_TYPE_Q4_0, 2, ggml_v2_quantize_q4_0_v2 }, { "Q4_1", GGML_V2_TYPE_Q4_1, 3, ggml_v2_quantize_q4_1_v2 },
    { "Q4_2", GGML_V2_TYPE_Q4_2, 5, ggml_v2_quantize_q4_2_v2 }, { "Q5_0", GGML_V2_TYPE_Q5_0, 7, ggml_v2_quantize_q5_0_v2 },
    { "Q5_1", GGML_V2_TYPE_Q5_1, 8, ggml_v2_quantize_q5_1_v2 }, { "Q8_0", GGML_V2_TYPE_Q8_0, 9, ggml_v2_quantize_q8_0_v2 },
};

bool read_i32(FILE * file, int32_t * dest) {
    RWKV_V2_ENSURE(fread(dest, 4, 1, file) == 1, "Failed to read an int32 value from a file");
    return true;
}

bool write_bytes(FILE * file, const void * data, size_t size, const char * path) {
    RWKV_V2_ENSURE(fwrite(data, 1, size, file) == size, "Failed to write %s", path);
    return true;
}

bool write_i32(FILE * file, int32_t value, const char * path) {
    return write_bytes(file, &value, sizeof(value), path);
}

size_t file_size_of(FILE * file) {
    const long here = ftell(file);
    if (here < 0 || fseek(file, 0, SEEK_END) != 0) {
        return 0;
    }
    const long end = ftell(file);
    fseek(file, here, SEEK_SET);
    return end < 0 ? 0 : size_t(end);
}

size_t remaining_bytes(FILE * file, size_t file_size) {
    const long here = ftell(file);
    return here < 0 || size_t(here) > file_size ? 0 : file_size - size_t(here);
}

// Buffers reused (grown) from record to record.
struct record_buffers {
    std::vector<uint8_t> data;
    std::vector<float>   values;
    std::vector<uint8_t> work;
};

struct totals {
    uint64_t in_bytes  = 0;
    uint64_t out_bytes = 0;
    int64_t  hist[16]  = {};
};

// One record after its first three fields: shape, name, data, then its output.
bool quantize_record(FILE * in, FILE * out, size_t in_size, const char * out_path, const output_format & format,
                     int32_t dim_count, int32_t key_length, int32_t parameter_data_type, record_buffers & buf,
                     totals & sum) {
    RWKV_V2_ENSURE(parameter_data_type >= 0 && parameter_data_type < RWKV_V2_FORMAT_TYPE_COUNT,
                   "Invalid parameter data type %d", parameter_data_type);
    const enum ggml_v2_type parameter_ggml_v2_type = rwkv_v2_format_type_to_ggml[parameter_data_type];
    RWKV_V2_ENSURE(parameter_ggml_v2_type != GGML_V2_TYPE_UNKNOWN, "Invalid parameter data type %d",
                   parameter_data_type);
    RWKV_V2_ENSURE(dim_count == 1 || dim_count == 2, "Unsupported dimension count %d", dim_count);

    int32_t ne[2] = { 1, 1 };
    for (int32_t i = 0; i < dim_count; ++i) {
        if (!read_i32(in, &ne[i])) {
            return false;
        }
    }
    RWKV_V2_ENSURE(ne[0] > 0 && ne[1] > 0, "Non-positive parameter shape %d x %d", ne[0], ne[1]);
    RWKV_V2_ENSURE(int64_t(ne[0]) * ne[1] <= INT32_MAX, "Parameter of %d x %d values is too large", ne[0], ne[1]);
    const int32_t nelements = ne[0] * ne[1];

    RWKV_V2_ENSURE(key_length >= 0, "Negative key length %d", key_length);
    RWKV_V2_ENSURE(size_t(key_length) <= remaining_bytes(in, in_size), "Failed to read parameter key");
    std::string name(size_t(key_length), '\0');
    RWKV_V2_ENSURE(fread(&name[0], 1, name.size(), in) == name.size(), "Failed to read parameter key");

    printf("%48s - [%5d, %5d], type = %6s ", name.c_str(), ne[0], ne[1], ggml_v2_type_name(parameter_ggml_v2_type));
    sum.in_bytes += uint64_t(double(nelements) * double(ggml_v2_type_sizef(parameter_ggml_v2_type)));

    const bool   is_quantized = dim_count == 2 && name != "emb.weight" && name != "head.weight";
    int32_t      data_type    = parameter_data_type;
    const size_t element_size = parameter_data_type == 0 ? 4 : 2;
    if (is_quantized) {
        RWKV_V2_ENSURE(parameter_data_type == 0 || parameter_data_type == 1,
                       "Unsupported parameter data type %d, only FP32 and FP16 can be quantized", parameter_data_type);
        const int block = ggml_v2_blck_size(format.type);
        RWKV_V2_ENSURE(ne[0] % block == 0, "Parameter %s has rows of %d values, not whole blocks of %s", name.c_str(),
                       ne[0], format.name);
        data_type = format.code;
    } else {
        // Copied records of block types are not whole elements of 2 bytes: copy their real size.
        RWKV_V2_ENSURE(parameter_data_type == 0 || parameter_data_type == 1 || ne[0] % ggml_v2_blck_size(parameter_ggml_v2_type) == 0,
                       "Parameter %s has rows of %d values, not whole blocks of %s", name.c_str(), ne[0],
                       ggml_v2_type_name(parameter_ggml_v2_type));
    }
    const size_t data_bytes = parameter_data_type <= 1
                                  ? size_t(nelements) * element_size
                                  : size_t(nelements) / size_t(ggml_v2_blck_size(parameter_ggml_v2_type)) *
                                        ggml_v2_type_size(parameter_ggml_v2_type);
    RWKV_V2_ENSURE(data_bytes <= remaining_bytes(in, in_size), "Failed to read parameter data");
    buf.data.resize(data_bytes);
    RWKV_V2_ENSURE(fread(buf.data.data(), 1, data_bytes, in) == data_bytes, "Failed to read parameter data");

    if (!write_i32(out, dim_count, out_path) || !write_i32(out, key_length, out_path) ||
        !write_i32(out, data_type, out_path)) {
        return false;
    }
    for (int32_t i = 0; i < dim_count; ++i) {
        if (!write_i32(out, ne[i], out_path)) {
            return false;
        }
    }
    if (!write_bytes(out, name.data(), name.size(), out_path)) {
        return false;
    }

    if (!is_quantized) {
        printf("size = %8.3f MB\n", double(data_bytes) / 1024.0 / 1024.0);
        sum.out_bytes += data_bytes;
        return write_bytes(out, buf.data.data(), data_bytes, out_path);
    }

    buf.values.resize(size_t(nelements));
    if (parameter_data_type == 0) {
        memcpy(buf.values.data(), buf.data.data(), data_bytes);
    } else {
        const auto * half = reinterpret_cast<const ggml_v2_fp16_t *>(buf.data.data());
        for (int32_t i = 0; i < nelements; ++i) {
            buf.values[size_t(i)] = ggml_v2_fp16_to_fp32(half[i]);
        }
    }
    printf("quantizing... ");
    int64_t hist[16] = {};
    buf.work.resize(size_t(nelements) * 4);
    const size_t written = format.quantize(buf.values.data(), buf.work.data(), nelements, ne[0], hist);
    if (!write_bytes(out, buf.work.data(), written, out_path)) {
        return false;
    }
    sum.out_bytes += written;
    printf("size = %8.2f MB -> %8.2f MB | hist: ", double(nelements) * 4 / 1024.0 / 1024.0,
           double(written) / 1024.0 / 1024.0);
    for (int i = 0; i < 16; ++i) {
        sum.hist[i] += hist[i];
        printf("%5.3f ", double(float(hist[i]) / float(nelements)));
    }
    printf("\n");
    return true;
}

bool quantize_file(const char * in_path, const char * out_path, const output_format & format) {
    // The first context of the process fills the half-precision table the FP16 records need.
    ggml_v2_init_params params = { 0, nullptr, false };
    ggml_v2_free(ggml_v2_init(params));

    printf("Loading model from '%s'\n", in_path);
    // Opening a pipe with no writer would wait for one for ever.
    struct stat in_stat, out_stat;
    RWKV_V2_ENSURE(stat(in_path, &in_stat) != 0 || S_ISREG(in_stat.st_mode), "%s is not a regular file", in_path);
    file_ptr finp(fopen(in_path, "rb"));
    RWKV_V2_ENSURE(finp, "Failed to open %s for reading", in_path);
    // Opening the input for writing would truncate it before a record is read.
    RWKV_V2_ENSURE(fstat(fileno(finp.get()), &in_stat) == 0, "Failed to stat %s", in_path);
    const bool is_input = stat(out_path, &out_stat) == 0 && out_stat.st_dev == in_stat.st_dev &&
                          out_stat.st_ino == in_stat.st_ino;
    RWKV_V2_ENSURE(!is_input, "Output file %s is the input file", out_path);
    file_ptr fout(fopen(out_path, "wb"));
    RWKV_V2_ENSURE(fout, "Failed to open %s for writing", out_path);
    FILE *       in      = finp.get();
    FILE *       out     = fout.get();
    const size_t in_size = file_size_of(in);

    int32_t magic = 0, format_version = 0, n_vocab = 0, n_embed = 0, n_layer = 0, data_type = 0;
    if (!read_i32(in, &magic)) {
        return false;
    }
    RWKV_V2_ENSURE(magic == RWKV_V2_FILE_MAGIC, "Unexpected magic value %d", magic);
    if (!write_i32(out, magic, out_path) || !read_i32(in, &format_version)) {
        return false;
    }
    RWKV_V2_ENSURE(format_version == RWKV_V2_FILE_VERSION, "Unsupported file version %d", format_version);
    if (!write_i32(out, format_version, out_path) || !read_i32(in, &n_vocab) || !read_i32(in, &n_embed) ||
        !read_i32(in, &n_layer) || !read_i32(in, &data_type)) {
        return false;
    }
    RWKV_V2_ENSURE(data_type == 0 || data_type == 1, "Unsupported data type %d, only FP32 and FP16 can be quantized",
                   data_type);
    if (!write_i32(out, n_vocab, out_path) || !write_i32(out, n_embed, out_path) ||
        !write_i32(out, n_layer, out_path) || !write_i32(out, format.code, out_path)) {
        return false;
    }

    totals         sum;
    record_buffers buf;
    while (true) {
        int32_t head[3];
        // The end of the input, even inside these three fields, ends the records.
        if (fread(head, 4, 3, in) != 3) {
            break;
        }
        if (!quantize_record(in, out, in_size, out_path, format, head[0], head[1], head[2], buf, sum)) {
            return false;
        }
    }

    printf("original size     = %8.2f MB\n", double(sum.in_bytes) / 1024.0 / 1024.0);
    printf("quantized size    = %8.2f MB\n", double(sum.out_bytes) / 1024.0 / 1024.0);
    printf("compression ratio = %8.2f\n", double(sum.in_bytes) / double(sum.out_bytes));
    int64_t hist_total = 0;
    for (int64_t count : sum.hist) {
        hist_total += count;
    }
    printf("hist: ");
    for (int64_t count : sum.hist) {
        printf("%5.3f ", double(float(count) / float(hist_total)));
    }
    printf("\n");
    RWKV_V2_ENSURE(fflush(out) == 0, "Failed to write %s", out_path);
    return true;
}

} // namespace

extern "C" bool rwkv_v2_quantize_model_file(const char * model_file_path_in, const char * model_file_path_out,
                                            const char * format_name) {
    const output_format * format = nullptr;
    for (const output_format & f : k_output_formats) {
        if (strcmp(f.name, format_name) == 0) {
            format = &f;
        }
    }
    const int format_type = format == nullptr ? -1 : int(format->type);
    RWKV_V2_ENSURE(format_type != -1, "Unsupported format \"%s\"", format_name);
    try {
        return quantize_file(model_file_path_in, model_file_path_out, *format);
    } catch (const std::bad_alloc &) {
        rwkv_v2_report_failure(__LINE__, "std::bad_alloc", "Out of memory while quantizing %s", model_file_path_in);
        return false;
    }
}
