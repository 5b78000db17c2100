// Reading, skipping and writing the RWKV v3 model file (layout in rwkv-file.h). A damaged file
// fails a check here; nothing it declares is allocated or sought before the file is known to hold
// it, so a forged length cannot make us allocate more than the file backs.
#include "rwkv-file.h"

#include "rwkv-errors.h"

#include "ggml_v3-impl.h"

#include <algorithm>
#include <cstring>
#include <sys/types.h>

const char * const rwkv_type_to_string[TYPE_COUNT + 1] = {
    "FP32", "FP16", "Q4_0", "Q4_1", "Q4_1_O", "Q4_2", "Q4_3", "Q5_0", "Q5_1", "Q8_0", "unknown",
};

const enum ggml_v3_type rwkv_type_to_ggml[TYPE_COUNT + 1] = {
    GGML_V3_TYPE_F32,   GGML_V3_TYPE_F16,   GGML_V3_TYPE_Q4_0,  GGML_V3_TYPE_Q4_1,
    GGML_V3_TYPE_COUNT, GGML_V3_TYPE_COUNT, GGML_V3_TYPE_COUNT, GGML_V3_TYPE_Q5_0,
    GGML_V3_TYPE_Q5_1,  GGML_V3_TYPE_Q8_0,  GGML_V3_TYPE_COUNT,
};

// The v3 library's retired numbers 4 and 5 once were Q4_2 and Q4_3; every type past Q8_0, and the
// count itself, has no code here.
const enum rwkv_data_type rwkv_type_from_ggml[GGML_V3_TYPE_COUNT + 1] = {
    TYPE_FP32,  TYPE_FP16,  TYPE_Q4_0,  TYPE_Q4_1,  TYPE_Q4_2,  TYPE_Q4_3,  TYPE_Q5_0,  TYPE_Q5_1,
    TYPE_Q8_0,  TYPE_COUNT, TYPE_COUNT, TYPE_COUNT, TYPE_COUNT, TYPE_COUNT, TYPE_COUNT, TYPE_COUNT,
    TYPE_COUNT, TYPE_COUNT, TYPE_COUNT, TYPE_COUNT, TYPE_COUNT, TYPE_COUNT,
};
static_assert(GGML_V3_TYPE_COUNT == 21, "one code per v3 type and one for the count");

// Where the two refusals of old formats send the user.
static const char * const k_format_notes = "legacy/rwkv/rwkv-file.h (the formats each file version can read)";

enum rwkv_data_type rwkv_type_from_string(const char * name) {
    for (uint32_t code = 0; code < TYPE_COUNT; ++code) {
        if (strcmp(name, rwkv_type_to_string[code]) == 0) {
            return rwkv_data_type(code);
        }
    }
    return TYPE_COUNT;
}

bool rwkv_is_file_version_in_range(uint32_t version) {
    return version == 100 || version == 101;
}

size_t rwkv_tensor_header::size() const {
    const enum ggml_v3_type type = data_type < TYPE_COUNT ? rwkv_type_to_ggml[data_type] : GGML_V3_TYPE_COUNT;
    if (type == GGML_V3_TYPE_COUNT) {
        return 0;
    }
    // Two u32 extents and the block ratio can pass 64 bits; a size that large saturates, so the
    // end-of-file checks refuse it instead of a wrapped small one slipping through.
    const unsigned __int128 bytes = (unsigned __int128) width * height * ggml_v3_type_size(type) /
                                    (unsigned) ggml_v3_blck_size(type);
    return bytes > SIZE_MAX ? SIZE_MAX : size_t(bytes);
}

// Bytes from the position to the end of a seekable stream; SIZE_MAX when the stream cannot tell.
static size_t rwkv_bytes_left(FILE * file) {
    const off_t here = ftello(file);
    if (here < 0 || fseeko(file, 0, SEEK_END) != 0) {
        return SIZE_MAX;
    }
    const off_t end = ftello(file);
    if (fseeko(file, here, SEEK_SET) != 0 || end < here) {
        return SIZE_MAX;
    }
    return size_t(end - here);
}

bool rwkv_fread_uint32(FILE * file, uint32_t & value) {
    return fread(&value, sizeof(value), 1, file) == 1;
}

bool rwkv_fread_string(FILE * file, size_t length, std::string & text) {
    // Grown as bytes arrive, so a forged length costs no more memory than the stream delivers.
    constexpr size_t chunk_bytes = 1 << 16;
    text.clear();
    if (length == 0) {
        return false;
    }
    while (text.size() < length) {
        const size_t done = text.size();
        const size_t want = std::min(chunk_bytes, length - done);
        text.resize(done + want);
        if (fread(&text[done], 1, want, file) != want) {
            return false;
        }
    }
    return true;
}

bool rwkv_fread_data(FILE * file, size_t length, void * buffer) {
    return length != 0 && fread(buffer, 1, length, file) == length;
}

bool rwkv_fwrite_uint32(FILE * file, uint32_t value) {
    return fwrite(&value, sizeof(value), 1, file) == 1;
}

bool rwkv_fwrite_string(FILE * file, const std::string & text) {
    return !text.empty() && fwrite(text.data(), 1, text.size(), file) == text.size();
}

bool rwkv_fwrite_data(FILE * file, const void * data, size_t length) {
    return length != 0 && fwrite(data, 1, length, file) == length;
}

bool rwkv_fread_file_header(FILE * file, rwkv_file_header & header, bool verify_data_type) {
    RWKV_ENSURE(RWKV_ERR_FILE_READ, rwkv_fread_data(file, sizeof(struct rwkv_file_header), &header));
    RWKV_ENSURE(RWKV_ERR_FILE_MAGIC, header.magic == 0x67676d66);
    RWKV_ENSURE(RWKV_ERR_FILE_VERSION, rwkv_is_file_version_in_range(header.version),
                "Unsupported file version %d", int(header.version));
    RWKV_ENSURE(RWKV_ERR_DATA_TYPE, header.data_type < TYPE_COUNT, "Model data type out of range (%d > %d)",
                int(header.data_type), int(TYPE_COUNT) - 1);

    if (verify_data_type) {
        // The variable shadows the enum's name so the location line reads as the rule it checks.
        const enum ggml_v3_type ggml_v3_type = rwkv_type_to_ggml[header.data_type];
        const char * const      type_name    = rwkv_type_to_string[header.data_type];
        RWKV_ENSURE(RWKV_ERR_DATA_TYPE, ggml_v3_type != GGML_V3_TYPE_COUNT,
                    "Models in %s format cannot be loaded anymore because the format was removed.\n"
                    "You need to quantize the model into another format or use an older version of Ombrevane.\n"
                    "See %s for more info",
                    type_name, k_format_notes);
        RWKV_ENSURE(RWKV_ERR_DATA_TYPE, (!ggml_v3_is_quantized(ggml_v3_type) || header.version == 101),
                    "The quantized model file in %s format was created with an old version of Ombrevane and can "
                    "not be loaded anymore.\n"
                    "You need to requantize the model or use an older version of Ombrevane.\n"
                    "See %s for more info",
                    type_name, k_format_notes);
    }
    return true;
}

bool rwkv_fwrite_file_header(FILE * file, const rwkv_file_header & header) {
    RWKV_ENSURE(RWKV_ERR_FILE_WRITE, rwkv_fwrite_data(file, &header, sizeof(struct rwkv_file_header)));
    return true;
}

bool rwkv_fread_tensor_header(FILE * file, rwkv_tensor_header & header) {
    header.height = 1;
    RWKV_ENSURE(RWKV_ERR_FILE_READ,
                rwkv_fread_data(file, sizeof(struct rwkv_tensor_header) - sizeof(uint32_t), &header));
    RWKV_ENSURE(RWKV_ERR_SHAPE, header.dim_count == 1 || header.dim_count == 2,
                "Tensor has an invalid shape (%d dimensions)", int(header.dim_count));
    RWKV_ENSURE(RWKV_ERR_DATA_TYPE, header.data_type < TYPE_COUNT, "Tensor data type out of range (%d > %d)",
                int(header.data_type), int(TYPE_COUNT) - 1);
    RWKV_ENSURE(RWKV_ERR_DATA_TYPE, rwkv_type_to_ggml[header.data_type] != GGML_V3_TYPE_COUNT,
                "Tensor data type (%s) is no longer supported", rwkv_type_to_string[header.data_type]);
    if (header.dim_count == 2) {
        RWKV_ENSURE(RWKV_ERR_FILE_READ, rwkv_fread_uint32(file, header.height));
    }
    return true;
}

bool rwkv_fwrite_tensor_header(FILE * file, const rwkv_tensor_header & header) {
    RWKV_ENSURE(RWKV_ERR_FILE_WRITE,
                rwkv_fwrite_data(file, &header,
                                 sizeof(struct rwkv_tensor_header) - (header.dim_count == 1 ? sizeof(uint32_t) : 0)));
    return true;
}

bool rwkv_fskip_tensor_data(FILE * file, const rwkv_tensor_header & header) {
    // A seek past the end succeeds on a regular file: a record that runs past it is a short file.
    const size_t data_bytes = header.size();
    const size_t left       = rwkv_bytes_left(file);
    if (data_bytes > left || header.key_length > left - data_bytes) {
        return false;
    }
    const uint64_t skip = uint64_t(header.key_length) + data_bytes;
    return skip <= uint64_t(INT64_MAX) && fseeko(file, off_t(skip), SEEK_CUR) == 0;
}

bool rwkv_fskip_data_after_name(FILE * file, const rwkv_tensor_header & header) {
    rwkv_tensor_header data_only = header;
    data_only.key_length         = 0;
    return rwkv_fskip_tensor_data(file, data_only);
}

bool rwkv_fread_tensor_header_and_skip(FILE * file, rwkv_tensor_header & header) {
    RWKV_ENSURE(RWKV_ERR_NONE, rwkv_fread_tensor_header(file, header));
    RWKV_ENSURE(RWKV_ERR_DATA, rwkv_fskip_tensor_data(file, header));
    return true;
}

bool rwkv_fread_tensor_data(FILE * file, rwkv_tensor & output, void * buffer) {
    RWKV_ENSURE(RWKV_ERR_FILE_READ, rwkv_fread_string(file, output.header.key_length, output.name));
    if (buffer != nullptr) {
        const size_t data_size = output.header.size();
        RWKV_ENSURE(RWKV_ERR_FILE_READ, rwkv_fread_data(file, data_size, buffer));
        output.data = static_cast<uint8_t *>(buffer);
    } else {
        output.data = nullptr;
        RWKV_ENSURE(RWKV_ERR_FILE_READ, rwkv_fskip_data_after_name(file, output.header));
    }
    return true;
}

bool rwkv_fread_tensor(FILE * file, rwkv_tensor & output, void * buffer) {
    RWKV_ENSURE(RWKV_ERR_NONE, rwkv_fread_tensor_header(file, output.header));
    RWKV_ENSURE(RWKV_ERR_NONE, rwkv_fread_tensor_data(file, output, buffer));
    return true;
}

bool rwkv_fwrite_tensor(FILE * file, const rwkv_tensor & tensor) {
    RWKV_ENSURE(RWKV_ERR_NONE, rwkv_fwrite_tensor_header(file, tensor.header));
    RWKV_ENSURE(RWKV_ERR_NONE, rwkv_fwrite_string(file, tensor.name));
    RWKV_ENSURE(RWKV_ERR_NONE, rwkv_fwrite_data(file, tensor.data, tensor.header.size()));
    return true;
}

size_t rwkv_nbytes_old(const ggml_v3_tensor * tensor) {
    const size_t by_elements = size_t(ggml_v3_nelements(tensor)) * ggml_v3_type_size(tensor->type) /
                               size_t(ggml_v3_blck_size(tensor->type));
    return std::max(by_elements, size_t(tensor->ne[3]) * tensor->nb[3]);
}

bool rwkv_fread_ggml_v3_tensor_data(FILE * file, const rwkv_tensor_header & header, ggml_v3_context * ctx,
                                    std::string & name, ggml_v3_tensor *& tensor) {
    RWKV_ENSURE(RWKV_ERR_FILE_READ, rwkv_fread_string(file, header.key_length, name), "Failed to read tensor name");

    const enum ggml_v3_type ggml_v3_type =
        header.data_type < TYPE_COUNT ? rwkv_type_to_ggml[header.data_type] : GGML_V3_TYPE_COUNT;
    RWKV_ENSURE(RWKV_ERR_UNSUPPORTED, ggml_v3_type != GGML_V3_TYPE_COUNT, "Unsupported tensor data type %s from %s",
                rwkv_type_to_string[std::min<uint32_t>(header.data_type, TYPE_COUNT)], name.c_str());

    // A row that is not whole blocks has no place in the v3 tensor record (its data would be sized
    // short of what the record declares).
    RWKV_ENSURE(RWKV_ERR_DIMENSION, header.width % uint32_t(ggml_v3_blck_size(ggml_v3_type)) == 0,
                "Tensor %s has rows of %u values, not whole blocks of %s", name.c_str(), header.width,
                rwkv_type_to_string[header.data_type]);

    // A forged shape would ask for more than the file holds, and the v3 library stops the process
    // when its arena is full: the first is a short read, the second a failed allocation.
    const size_t data_bytes = header.size();
    RWKV_ENSURE(RWKV_ERR_FILE_READ, data_bytes <= rwkv_bytes_left(file), "Failed to read tensor data from %s",
                name.c_str());
    // Data placed in the context's scratch area costs the arena only the tensor record; the scratch
    // area refuses (null) what it cannot hold by itself.
    const bool   is_data_in_arena = !ggml_v3_get_no_alloc(ctx) && ctx->scratch.data == nullptr;
    const size_t arena_bytes      = ggml_v3_tensor_overhead() + (is_data_in_arena ? data_bytes + GGML_V3_MEM_ALIGN : 0);
    tensor                        = nullptr;
    if (arena_bytes <= ggml_v3_get_mem_size(ctx) - ggml_v3_used_mem(ctx)) {
        tensor = header.dim_count == 1 ? ggml_v3_new_tensor_1d(ctx, ggml_v3_type, header.width)
                                       : ggml_v3_new_tensor_2d(ctx, ggml_v3_type, header.width, header.height);
    }
    RWKV_ENSURE(RWKV_ERR_ALLOC, tensor, "Failed to allocate tensor");
    ggml_v3_set_name(tensor, name.c_str());

    RWKV_ENSURE(RWKV_ERR_FILE_READ, rwkv_fread_data(file, rwkv_nbytes_old(tensor), tensor->data),
                "Failed to read tensor data from %s", name.c_str());
    return true;
}

bool rwkv_fread_ggml_v3_tensor(FILE * file, ggml_v3_context * ctx, std::string & name, ggml_v3_tensor *& tensor) {
    rwkv_tensor_header header;
    RWKV_ENSURE(RWKV_ERR_NONE, rwkv_fread_tensor_header(file, header), "Invalid tensor header");
    return rwkv_fread_ggml_v3_tensor_data(file, header, ctx, name, tensor);
}
