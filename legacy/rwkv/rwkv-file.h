// The RWKV v3 model file: a 24-byte header, then tensor records back to back up to the end of the
// file, every integer u32 little-endian, no padding. Read, skip and write functions over an open
// stream, which they never close; each returns false on failure, having reported it (rwkv-errors.h)
// with its kind of flag only: the operation that called it adds the category.
//
// Which files can be read: version 100 holds FP32 or FP16 data; the block formats Q4_0, Q4_1,
// Q5_0, Q5_1 and Q8_0 changed their layout with version 101, so quantised files must be 101 (and
// need quantising again otherwise). Q4_1_O, Q4_2 and Q4_3 are retired: no version reads them.
#pragma once

#include "ggml_v3.h"

#include <cstdint>
#include <cstdio>
#include <string>

#define RWKV_FILE_MAGIC 0x67676d66 // "fmgg" on disk

// A file's or a record's data type code, an index into the tables below.
enum rwkv_data_type : uint32_t {
    TYPE_FP32   = 0,
    TYPE_FP16   = 1,
    TYPE_Q4_0   = 2,
    TYPE_Q4_1   = 3,
    TYPE_Q4_1_O = 4, // retired
    TYPE_Q4_2   = 5, // retired
    TYPE_Q4_3   = 6, // retired
    TYPE_Q5_0   = 7,
    TYPE_Q5_1   = 8,
    TYPE_Q8_0   = 9,
    TYPE_COUNT  = 10, // also the code of "unknown"
};

// Name of each code, "unknown" last; the v3 type of each code, GGML_V3_TYPE_COUNT for none.
extern const char * const         rwkv_type_to_string[TYPE_COUNT + 1];
extern const enum ggml_v3_type    rwkv_type_to_ggml[TYPE_COUNT + 1];
// The code of every v3 type (and of GGML_V3_TYPE_COUNT), only to name v3 types in messages.
extern const enum rwkv_data_type  rwkv_type_from_ggml[GGML_V3_TYPE_COUNT + 1];

// Case-sensitive; TYPE_COUNT for a name that is not in the table.
enum rwkv_data_type rwkv_type_from_string(const char * name);
bool rwkv_is_file_version_in_range(uint32_t version);

struct rwkv_file_header {
    uint32_t magic;
    uint32_t version;
    uint32_t n_vocab;
    uint32_t n_embed;
    uint32_t n_layer;
    uint32_t data_type;
};

// On disk `height` follows only when dim_count is 2; a 1-D record reads as height 1.
struct rwkv_tensor_header {
    uint32_t dim_count;
    uint32_t key_length;
    uint32_t data_type;
    uint32_t width;
    uint32_t height;

    // Bytes of the record's data (64-bit: a valid header can describe more than 4 GiB).
    size_t size() const;
};

// A whole record; `data` is the caller's.
struct rwkv_tensor {
    rwkv_tensor_header header;
    std::string        name;
    uint8_t *          data;
};

static_assert(sizeof(rwkv_file_header) == 24, "the file header is read and written as one block");
static_assert(sizeof(rwkv_tensor_header) == 20, "the record header is read and written as one block");

bool rwkv_fread_uint32(FILE * file, uint32_t & value);
bool rwkv_fread_string(FILE * file, size_t length, std::string & text);
bool rwkv_fread_data(FILE * file, size_t length, void * buffer);
bool rwkv_fwrite_uint32(FILE * file, uint32_t value);
bool rwkv_fwrite_string(FILE * file, const std::string & text);
bool rwkv_fwrite_data(FILE * file, const void * data, size_t length);

// With `verify_data_type`, also refuses retired types and quantised types in a version-100 file.
bool rwkv_fread_file_header(FILE * file, rwkv_file_header & header, bool verify_data_type = true);
bool rwkv_fwrite_file_header(FILE * file, const rwkv_file_header & header);

bool rwkv_fread_tensor_header(FILE * file, rwkv_tensor_header & header);
bool rwkv_fwrite_tensor_header(FILE * file, const rwkv_tensor_header & header);
// Seeks over the name and data that follow a header just read; fails when they run past the end.
bool rwkv_fskip_tensor_data(FILE * file, const rwkv_tensor_header & header);
// The same once the name has been read: seeks over the data alone.
bool rwkv_fskip_data_after_name(FILE * file, const rwkv_tensor_header & header);
bool rwkv_fread_tensor_header_and_skip(FILE * file, rwkv_tensor_header & header);

// After the header: the name, then the data into `buffer`, or, with no buffer, a seek over it
// (`data` becomes null).
bool rwkv_fread_tensor_data(FILE * file, rwkv_tensor & output, void * buffer = nullptr);
bool rwkv_fread_tensor(FILE * file, rwkv_tensor & output, void * buffer = nullptr);
bool rwkv_fwrite_tensor(FILE * file, const rwkv_tensor & tensor);

// After the header: reads the name and the data into a new tensor of `ctx`. `tensor` is set as
// soon as the tensor exists.
bool rwkv_fread_ggml_v3_tensor_data(FILE * file, const rwkv_tensor_header & header, ggml_v3_context * ctx,
                                    std::string & name, ggml_v3_tensor *& tensor);
bool rwkv_fread_ggml_v3_tensor(FILE * file, ggml_v3_context * ctx, std::string & name, ggml_v3_tensor *& tensor);

// A tensor's bytes as the engine counts them everywhere it reads, copies or sizes one.
size_t rwkv_nbytes_old(const ggml_v3_tensor * tensor);
