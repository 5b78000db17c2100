// The model-file quantiser: an FP32 or FP16 file in, a version-101 file of one block format out.
// Two passes over the input: the first sizes one working buffer from the record headers, the
// second converts record by record through it, so memory stays at one tensor's worth.
#include "rwkv-errors.h"
#include "rwkv-file.h"
#include "rwkv.h"

#include "quants/quants.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <sys/stat.h>

namespace {

constexpr double k_mib = 1024.0 * 1024.0;
constexpr int    k_hist_bins = 16;

struct file_closer {
    FILE * file = nullptr;
    ~file_closer() {
        if (file != nullptr) {
            fclose(file);
        }
    }
};

bool is_quantized_record(const rwkv_tensor_header & header, const std::string & name) {
    return header.dim_count == 2 && (header.data_type == TYPE_FP32 || header.data_type == TYPE_FP16) &&
           name != "emb.weight" && name != "head.weight";
}

// The v3 type queries index their table unchecked; "no type" is not quantised.
bool rwkv_is_quantized(enum ggml_v3_type type) {
    return type < GGML_V3_TYPE_COUNT && ggml_v3_is_quantized(type);
}

// Bytes of `elements` values of `type`; the caller knows the count is whole blocks of it.
size_t bytes_of(enum ggml_v3_type type, uint64_t elements) {
    return size_t(elements / uint64_t(ggml_v3_blck_size(type)) * ggml_v3_type_size(type));
}

// The block quantisers and the row conversion take an int count of whole blocks, and every row
// must be whole blocks too: a row that ends inside a block could not be read back (the loader
// refuses such a record).
bool fits_blocks(enum ggml_v3_type type, const rwkv_tensor_header & header) {
    const uint64_t elements = uint64_t(header.width) * header.height;
    return elements <= uint64_t(INT_MAX) && header.width % uint32_t(ggml_v3_blck_size(type)) == 0;
}

}  // namespace

extern "C" bool rwkv_quantize_model_file(const char * model_file_path_in, const char * model_file_path_out,
                                         const char * type_name) {
    global_last_error = RWKV_ERR_NONE;

    const enum rwkv_data_type out_code = rwkv_type_from_string(type_name);
    const enum ggml_v3_type   out_type = rwkv_type_to_ggml[out_code];
    {
        // Named as the v3 query so the location line reads as the rule it checks; unlike that
        // query it does not index the type table with "no type".
        const auto ggml_v3_is_quantized = [](enum ggml_v3_type type) { return rwkv_is_quantized(type); };
        RWKV_ENSURE(RWKV_ERR_ARGS | RWKV_ERR_DATA_TYPE, ggml_v3_is_quantized(out_type),
                    "Unsupported output data type (%s)", rwkv_type_to_string[rwkv_type_from_ggml[out_type]]);
    }

    if (global_print_errors) {
        fprintf(stderr, "Loading model from '%s'\n", model_file_path_in);
    }

    // Opening a pipe with no writer would wait for one for ever.
    struct stat in_stat;
    RWKV_ENSURE(RWKV_ERR_FILE | RWKV_ERR_FILE_OPEN,
                stat(model_file_path_in, &in_stat) != 0 || S_ISREG(in_stat.st_mode), "%s is not a regular file",
                model_file_path_in);
    file_closer in_file{ fopen(model_file_path_in, "rb") };
    RWKV_ENSURE(RWKV_ERR_FILE | RWKV_ERR_FILE_OPEN, in_file.file, "Failed to open %s for reading",
                model_file_path_in);
    RWKV_ENSURE(RWKV_ERR_FILE | RWKV_ERR_FILE_STAT, fstat(fileno(in_file.file), &in_stat) == 0,
                "failed to stat file %s", model_file_path_in);
    // Opening the input for writing would truncate it before a record is read.
    struct stat out_stat;
    const bool  is_input = stat(model_file_path_out, &out_stat) == 0 && out_stat.st_dev == in_stat.st_dev &&
                          out_stat.st_ino == in_stat.st_ino;
    RWKV_ENSURE(RWKV_ERR_ARGS | RWKV_ERR_FILE, !is_input, "Output file %s is the input file", model_file_path_out);
    file_closer out_file{ fopen(model_file_path_out, "wb") };
    RWKV_ENSURE(RWKV_ERR_FILE | RWKV_ERR_FILE_OPEN, out_file.file, "Failed to open %s for writing",
                model_file_path_out);

    rwkv_file_header in_header;
    RWKV_ENSURE(RWKV_ERR_FILE, rwkv_fread_file_header(in_file.file, in_header), "Invalid file header");
    const enum ggml_v3_type in_type = rwkv_type_to_ggml[in_header.data_type];
    RWKV_ENSURE(RWKV_ERR_FILE, in_type == GGML_V3_TYPE_F32 || in_type == GGML_V3_TYPE_F16,
                "Unsupported input data type (%s); needs to be FP32 or FP16", rwkv_type_to_string[in_header.data_type]);

    rwkv_file_header out_header = in_header;
    out_header.version          = 101;
    out_header.data_type        = out_code;
    RWKV_ENSURE(RWKV_ERR_FILE, rwkv_fwrite_file_header(out_file.file, out_header), "Failed to write file header");

    // An empty context makes the v3 library fill its half-precision tables.
    ggml_v3_free(ggml_v3_init({ 0, nullptr, true }));

    // Sizing pass: the data area holds any record as read, or as F32 when it is FP16; the output
    // area holds any record's FP16 input or quantised output.
    size_t   max_in_bytes  = 0;
    size_t   max_out_bytes = 0;
    uint32_t max_key       = 0;
    const off_t file_size  = in_stat.st_size;
    while (ftello(in_file.file) < file_size) {
        rwkv_tensor_header header;
        RWKV_ENSURE(RWKV_ERR_FILE, rwkv_fread_tensor_header_and_skip(in_file.file, header));
        const uint64_t elements = uint64_t(header.width) * header.height;
        const size_t   size     = header.size();
        max_key                 = std::max(max_key, header.key_length);
        max_in_bytes            = std::max(max_in_bytes, size);
        if (header.data_type == TYPE_FP16) {
            // The skip succeeded, so the FP16 data lies in the file and doubling it cannot overflow.
            max_in_bytes  = std::max(max_in_bytes, 2 * size);
            max_out_bytes = std::max(max_out_bytes, size);
        }
        if (header.dim_count == 2 && fits_blocks(out_type, header)) {
            max_out_bytes = std::max(max_out_bytes, bytes_of(out_type, elements));
        }
    }

    RWKV_ENSURE(RWKV_ERR_FILE | RWKV_ERR_FILE_READ, fseeko(in_file.file, sizeof(struct rwkv_file_header), 0) == 0,
                "Failed to seek in file");
    std::unique_ptr<uint8_t[]> scratch(new (std::nothrow) uint8_t[max_in_bytes + max_out_bytes]);
    RWKV_ENSURE(RWKV_ERR_ALLOC, scratch.get(), "Failed to allocate buffer");
    uint8_t * const data_area = scratch.get();
    uint8_t * const out_data  = data_area + max_in_bytes;

    size_t  orig_total = 0;
    size_t  new_total  = 0;
    int64_t hist_all[k_hist_bins] = {};
    while (ftello(in_file.file) < file_size) {
        rwkv_tensor_header header;
        RWKV_ENSURE(RWKV_ERR_MODEL_PARAMS, rwkv_fread_tensor_header(in_file.file, header),
                    "Failed to read tensor header");
        std::string name;
        RWKV_ENSURE(RWKV_ERR_MODEL_PARAMS, rwkv_fread_string(in_file.file, header.key_length, name),
                    "Failed to read tensor name");

        const char * const in_type_name = rwkv_type_to_string[header.data_type];
        if (global_print_errors) {
            fprintf(stderr, "%*s - [%5d, %5d], type = %6s ", int(max_key), name.c_str(), int(header.width),
                    int(header.height), in_type_name);
        }

        const bool     is_fp16   = header.data_type == TYPE_FP16;
        const size_t   orig_size = header.size();
        const uint64_t elements  = uint64_t(header.width) * header.height;
        uint8_t *      data      = is_fp16 ? out_data : data_area;
        RWKV_ENSURE(RWKV_ERR_MODEL_PARAMS, rwkv_fread_data(in_file.file, orig_size, data),
                    "\nFailed to read tensor data of %s", name.c_str());

        rwkv_tensor tensor{ header, name, data };
        size_t      new_size = orig_size;
        if (is_quantized_record(header, name)) {
            // The block quantisers need rows of whole blocks; a matrix that is not made of them is damage.
            RWKV_ENSURE(RWKV_ERR_MODEL_PARAMS | RWKV_ERR_DIMENSION, fits_blocks(out_type, header),
                        "\nTensor %s has rows of %u values (%llu in all), not whole blocks of %s", name.c_str(),
                        header.width, (unsigned long long) elements, type_name);
            if (global_print_errors) {
                fprintf(stderr, "quantizing... ");
            }
            float * const f32 = reinterpret_cast<float *>(data_area);
            if (is_fp16) {
                ggml_v3_fp16_to_fp32_row(reinterpret_cast<const ggml_v3_fp16_t *>(out_data), f32, int(elements));
            }
            int64_t hist[k_hist_bins] = {};
            new_size = ggml_v3_quantize_chunk(out_type, f32, out_data, 0, int(elements), hist);
            tensor.data             = out_data;
            tensor.header.data_type = out_code;
            if (global_print_errors) {
                fprintf(stderr, "size = %8.2f MB -> %8.2f MB | hist: ", orig_size / k_mib, new_size / k_mib);
                for (int64_t count : hist) {
                    fprintf(stderr, "%5.3f ", count / double(elements));
                }
                fprintf(stderr, "\n");
            }
            for (int i = 0; i < k_hist_bins; ++i) {
                hist_all[i] += hist[i];
            }
        } else if (global_print_errors) {
            fprintf(stderr, "size = %8.3f MB\n", orig_size / k_mib);
        }

        RWKV_ENSURE(RWKV_ERR_FILE_WRITE, rwkv_fwrite_tensor(out_file.file, tensor), "Failed to write tensor %s",
                    name.c_str());
        orig_total += orig_size;
        new_total += new_size;
    }

    if (global_print_errors) {
        fprintf(stderr, "original size     = %8.2f MB\n", orig_total / k_mib);
        fprintf(stderr, "quantized size    = %8.2f MB\n", new_total / k_mib);
        fprintf(stderr, "compression ratio = %8.2f\n", orig_total / double(new_total));
        int64_t hist_sum = 0;
        for (int64_t count : hist_all) {
            hist_sum += count;
        }
        fprintf(stderr, "hist: ");
        for (int64_t count : hist_all) {
            fprintf(stderr, "%5.3f ", hist_sum == 0 ? 0.0 : count / double(hist_sum));
        }
        fprintf(stderr, "\n");
    }
    // Buffered bytes can still fail to reach the disk: a file cut short is no success.
    RWKV_ENSURE(RWKV_ERR_FILE | RWKV_ERR_FILE_WRITE, fflush(out_file.file) == 0, "Failed to write %s",
                model_file_path_out);
    return true;
}
