// The v3 GGUF container: reader, queries, in-memory building and writer. A file is outside input:
// every count, length, type and offset is checked against the file before anything is allocated
// for it, and a file that breaks the layout is refused as a failed read.
#include "gguf_v3.h"

#include "ggml_v3-impl.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

// Bytes of one packed value, indexed by type number. A 0 marks a type with no fixed size, which
// sends it to the string or array branch. The entries must keep the order of the type enum, and a
// size of 0 has to be ruled out before dividing by it.
const size_t k_type_size[GGUF_V3_TYPE_COUNT] = {
    1, 1, 2, 2, 4, 4, 4, 1, 0 /* string */, 0 /* array */, 8, 8, 8,
};

const char * const k_type_name[GGUF_V3_TYPE_COUNT] = {
    "u8", "i8", "u16", "i16", "u32", "i32", "f32", "bool", "str", "arr", "u64", "i64", "f64",
};

// Takes the raw number so that a type just read from a file can be tested before it is cast. The
// range test comes first, or an unknown type would index past the table.
bool is_fixed_size(uint32_t type) {
    return type < GGUF_V3_TYPE_COUNT && k_type_size[type] > 0;
}

} // namespace

// A view that owns nothing: data points into a std::string held by the same pair's arr_strs.
struct gguf_v3_str {
    uint64_t n;
    char *   data;
};

// One key with its value. The type decides which fields count: scalar for fixed-size types, str
// for a string, the arr_ fields for an array. Setting a key again with another type can leave old
// content in the other fields, so look at type first.
struct gguf_v3_kv {
    std::string       key;
    enum gguf_v3_type type = GGUF_V3_TYPE_UINT8;

    uint8_t                  scalar[8] = { 0 }; // the fixed-size value, little-endian
    std::string              str;
    enum gguf_v3_type        arr_type = GGUF_V3_TYPE_UINT8;
    uint64_t                 arr_n    = 0;
    std::vector<uint8_t>     arr_data;    // packed fixed-size elements
    std::vector<std::string> arr_strs;    // string elements
    // Must be rebuilt after a change to arr_strs. When the context's kv vector grows, its records
    // are moved, arr_strs hands over its element storage and these pointers stay good; a copied
    // record would still point into the original.
    std::vector<gguf_v3_str> arr_str_ptr; // the string elements as the array data callers read
};

// The reader fills name to offset. data and size are set by gguf_v3_add_tensor and
// gguf_v3_set_tensor_data, and stay NULL and 0 after a read.
struct gguf_v3_tensor_info {
    std::string       name;
    uint32_t          n_dims = 0;
    // Unused dimensions stay 1, so the element count can be taken as the product of all slots
    // whatever n_dims is.
    uint64_t          ne[GGML_V3_MAX_DIMS] = { 1, 1, 1, 1 };
    enum ggml_v3_type type   = GGML_V3_TYPE_F32;
    // Counted from the start of the data section, not of the file.
    uint64_t          offset = 0;
    const void *      data   = NULL;
    size_t            size   = 0;
};

// The header counts follow the sizes of kv and infos when pairs or tensors are added; the writer
// takes its counts from the vectors themselves.
struct gguf_v3_context {
    struct {
        char     magic[4];
        uint32_t version;
        uint64_t n_tensors;
        uint64_t n_kv;
    } header;

    std::vector<gguf_v3_kv>          kv;
    std::vector<gguf_v3_tensor_info> infos;

    // Must be a power of two, because pad_to masks with it. The reader replaces the default when
    // the file holds general.alignment.
    size_t alignment = GGUF_V3_DEFAULT_ALIGNMENT;
    size_t offset    = 0; // file offset of the data section
    // Computed by the reader as the sum of the padded tensor sizes.
    size_t size      = 0; // bytes of the data section
    // Borrowed: it points into the tensor context given out through params.ctx, so it is good for
    // as long as that context lives. It stays NULL when no data was loaded.
    void * data      = NULL;
};

namespace {

// Rounds x up to a multiple of alignment, which must be a power of two. With alignment 32, 70
// becomes 101 & ~31 = 96, while 96 and 0 stay as they are.
size_t pad_to(size_t x, size_t alignment) {
    return (x + alignment - 1) & ~(alignment - 1);
}

// A file read that counts its position and knows how many bytes remain.
struct file_reader {
    FILE * file;
    // Has to match the position of file. Code that seeks on its own must add the distance here, as
    // gguf_v3_init_from_file does for the padding.
    size_t offset;
    size_t file_size;

    // Gives 0 instead of wrapping round when offset has moved past the end, which skipping the
    // padding of a short file can cause.
    size_t remaining() const { return offset < file_size ? file_size - offset : 0; }

    // A request larger than the rest of the file is refused before anything is read, so the
    // position does not move. Reading 0 bytes succeeds.
    bool read(void * dst, size_t n) {
        if (n > remaining()) {
            return false;
        }
        const size_t got = fread(dst, 1, n, file);
        // Advances by what really arrived, so the count stays right after a short read as well.
        offset += got;
        return got == n;
    }
    // Copies the bytes straight into the value, so T must be a plain type whose size equals the
    // field's width in the file.
    template <typename T> bool read(T * value) { return read(value, sizeof(T)); }

    // A count stored in 32 bits in version 1, in 64 bits otherwise.
    bool read_count(uint64_t * value, bool is_v1) {
        if (is_v1) {
            // Starts at 0 so that a refused read still stores a defined number in the caller's
            // value.
            uint32_t v32 = 0;
            const bool ok = read(&v32);
            *value        = v32;
            return ok;
        }
        return read(value);
    }

    // The length is held against the remaining bytes before the string is sized, so a false length
    // cannot cause a huge allocation. Length 0 gives an empty string. The text may contain zero
    // bytes, and callers using c_str() see it up to the first one.
    bool read_str(std::string * s, bool is_v1) {
        uint64_t n = 0;
        if (!read_count(&n, is_v1) || n > remaining()) {
            return false;
        }
        s->assign(n, '\0');
        return read(&(*s)[0], n);
    }
};

// Makes the views match arr_strs again. Call it once the strings are final, since assigning to a
// string can move its characters.
void rebuild_str_ptrs(gguf_v3_kv & kv) {
    kv.arr_str_ptr.resize(kv.arr_strs.size());
    for (size_t i = 0; i < kv.arr_strs.size(); ++i) {
        kv.arr_str_ptr[i] = { kv.arr_strs[i].size(), &kv.arr_strs[i][0] };
    }
}

// Reads key, type number and then a value whose form depends on the type. Version 1 differs in the
// width of lengths and counts, not in the order. On false the pair is left half filled, and the
// caller drops the whole context.
bool read_kv(file_reader & in, gguf_v3_kv & kv, bool is_v1) {
    uint32_t type = 0;
    if (!in.read_str(&kv.key, is_v1) || !in.read(&type) || type >= GGUF_V3_TYPE_COUNT) {
        return false;
    }
    kv.type = (enum gguf_v3_type) type;
    if (is_fixed_size(type)) {
        return in.read(kv.scalar, k_type_size[type]);
    }
    if (type == GGUF_V3_TYPE_STRING) {
        return in.read_str(&kv.str, is_v1);
    }
    // Only the array type gets here: the other types either have a fixed size or are strings. An
    // array stores its element type, its count and then the elements.
    uint32_t arr_type = 0;
    uint64_t n        = 0;
    if (!in.read(&arr_type) || !in.read_count(&n, is_v1)) {
        return false;
    }
    // Array counts reach callers as int (gguf_v3_get_arr_n, gguf_v3_set_kv): a longer array would come
    // back cut or negative.
    if (n > INT32_MAX) {
        return false;
    }
    // Stored before the element type has been checked; an unsupported one is refused further down.
    kv.arr_type = (enum gguf_v3_type) arr_type;
    kv.arr_n    = n;
    if (is_fixed_size(arr_type)) {
        // Dividing the remaining bytes avoids the overflow that n times the size could have. With
        // 100 bytes left, an f32 array may have 100 / 4 = 25 elements, and 26 are refused.
        if (n > in.remaining() / k_type_size[arr_type]) {
            return false;
        }
        kv.arr_data.resize(n * k_type_size[arr_type]);
        return in.read(kv.arr_data.data(), kv.arr_data.size());
    }
    if (arr_type != GGUF_V3_TYPE_STRING) {
        return false; // no arrays of arrays, no unknown element types
    }
    // every string takes at least its length field
    if (n > in.remaining() / (is_v1 ? 4 : 8)) {
        return false;
    }
    // The count is bounded by now: 80 bytes left allow at most 10 strings with 8-byte lengths. The
    // length of each string is checked separately in read_str.
    kv.arr_strs.resize(n);
    for (uint64_t i = 0; i < n; ++i) {
        if (!in.read_str(&kv.arr_strs[i], is_v1)) {
            return false;
        }
    }
    // Must follow the loop, because filling the strings settles where their characters live.
    rebuild_str_ptrs(kv);
    return true;
}

// Reads name, number of dimensions, that many extents, type and offset. The extents are 32 bits
// wide in version 1, but the offset is 64 bits in every version.
bool read_info(file_reader & in, gguf_v3_tensor_info & info, bool is_v1) {
    uint32_t type = 0;
    // n_dims is checked before the loop below uses it to index ne, which has GGML_V3_MAX_DIMS
    // slots.
    if (!in.read_str(&info.name, is_v1) || !in.read(&info.n_dims) || info.n_dims > GGML_V3_MAX_DIMS) {
        return false;
    }
    for (uint32_t j = 0; j < info.n_dims; ++j) {
        if (!in.read_count(&info.ne[j], is_v1)) {
            return false;
        }
    }
    if (!in.read(&type) || !in.read(&info.offset)) {
        return false;
    }
    // the defined types, without the two retired slots
    if (type >= GGML_V3_TYPE_COUNT || ggml_v3_blck_size((enum ggml_v3_type) type) == 0) {
        return false;
    }
    info.type = (enum ggml_v3_type) type;
    return true;
}

// Stops a bad index before it reaches the vector, including the -1 that gguf_v3_find_key gives for
// a missing key.
void check_key_id(const struct gguf_v3_context * ctx, int key_id) {
    GGML_V3_ASSERT(key_id >= 0 && key_id < gguf_v3_get_n_kv(ctx));
}

// Finds the pair for key or appends an empty one, so setting a key twice replaces the value and
// keeps its place in the list. The reference is good until the next pair is added, since the
// vector may then move.
gguf_v3_kv & kv_for_key(struct gguf_v3_context * ctx, const char * key) {
    const int idx = gguf_v3_find_key(ctx, key);
    if (idx >= 0) {
        return ctx->kv[idx];
    }
    ctx->kv.emplace_back();
    ctx->kv.back().key = key;
    ctx->header.n_kv   = ctx->kv.size();
    return ctx->kv.back();
}

// The size of T must equal k_type_size[type], because the writer outputs that many bytes of
// scalar, and must not exceed 8.
template <typename T> void set_scalar(struct gguf_v3_context * ctx, const char * key, enum gguf_v3_type type, T val) {
    gguf_v3_kv & kv = kv_for_key(ctx, key);
    kv.type         = type;
    // Clears what a wider value left behind: a u8 set over a u64 leaves one value byte and seven
    // zeros.
    memset(kv.scalar, 0, sizeof(kv.scalar));
    memcpy(kv.scalar, &val, sizeof(val));
}

// Copies the bytes out because scalar is a plain byte array with no alignment promised for T.
// Neither index nor type is checked here; that is up to the caller.
template <typename T> T get_scalar(const struct gguf_v3_context * ctx, int key_id) {
    T v;
    memcpy(&v, ctx->kv[key_id].scalar, sizeof(v));
    return v;
}

// A file's boolean byte is true for any value but 0; copied into a bool as it is, a 2 would be a bool
// that is neither.
template <> bool get_scalar<bool>(const struct gguf_v3_context * ctx, int key_id) {
    return get_scalar<uint8_t>(ctx, key_id) != 0;
}

// The writer's output: storage (or none, to only count), capacity and bytes written.
struct gguf_v3_buf {
    // NULL means counting mode: nothing is stored, but offset still adds up the bytes.
    void * data;
    size_t size;
    size_t offset;
};

// Size 0 selects counting mode. Otherwise the caller must free data, using the pointer in the
// struct, since buf_write may have moved it.
gguf_v3_buf buf_init(size_t size) {
    return { size > 0 ? malloc(size) : NULL, size, 0 };
}

// Appends n bytes. When they do not fit, the capacity becomes one and a half times what is needed:
// 1000 bytes at offset 16000 need 17000, so a 16384-byte buffer grows to 25500.
void buf_write(gguf_v3_buf * buf, const void * val, size_t n) {
    if (buf->offset + n > buf->size) {
        buf->size = (size_t) (1.5 * (double) (buf->offset + n));
        if (buf->data) {
            void * grown = realloc(buf->data, buf->size);
            GGML_V3_ASSERT(grown != NULL);
            buf->data = grown;
        }
    }
    if (buf->data && n > 0) { // an empty array has no element storage to copy from
        memcpy((char *) buf->data + buf->offset, val, n);
    }
    // Advances in counting mode too, which is how gguf_v3_get_meta_size learns the size.
    buf->offset += n;
}

// Writes in pieces of at most 64 bytes: 100 zeros go out as 64 and then 36. For n = 0 nothing is
// written.
void buf_write_zeros(gguf_v3_buf * buf, size_t n) {
    static const char zeros[64] = { 0 };
    while (n > 0) {
        const size_t k = n < sizeof(zeros) ? n : sizeof(zeros);
        buf_write(buf, zeros, k);
        n -= k;
    }
}

// Callers name T explicitly because it fixes the width in the file; deduced from an enum or a
// size_t, it would depend on the platform.
template <typename T> void buf_write_val(gguf_v3_buf * buf, T val) {
    buf_write(buf, &val, sizeof(val));
}

// A 64-bit length followed by the bytes without a terminator, the form read_str takes when is_v1
// is false.
void gguf_v3_buf_write_str(gguf_v3_buf * buf, const std::string & s) {
    buf_write_val<uint64_t>(buf, s.size());
    buf_write(buf, s.data(), s.size());
}

// The one place that lays out the container, shared by the file writer and both metadata functions
// so that their sizes agree. The field order has to match read_kv and read_info.
void gguf_v3_write_to_buf(const struct gguf_v3_context * ctx, gguf_v3_buf * buf, bool only_meta) {
    buf_write(buf, ctx->header.magic, sizeof(ctx->header.magic));
    buf_write_val<uint32_t>(buf, ctx->header.version);
    buf_write_val<uint64_t>(buf, ctx->infos.size());
    buf_write_val<uint64_t>(buf, ctx->kv.size());

    for (const gguf_v3_kv & kv : ctx->kv) {
        gguf_v3_buf_write_str(buf, kv.key);
        buf_write_val<uint32_t>(buf, kv.type);
        if (is_fixed_size(kv.type)) {
            buf_write(buf, kv.scalar, k_type_size[kv.type]);
        } else if (kv.type == GGUF_V3_TYPE_STRING) {
            gguf_v3_buf_write_str(buf, kv.str);
        } else if (kv.type == GGUF_V3_TYPE_ARRAY) {
            buf_write_val<uint32_t>(buf, kv.arr_type);
            buf_write_val<uint64_t>(buf, kv.arr_n);
            if (is_fixed_size(kv.arr_type)) {
                buf_write(buf, kv.arr_data.data(), kv.arr_data.size());
            } else if (kv.arr_type == GGUF_V3_TYPE_STRING) {
                for (const std::string & s : kv.arr_strs) {
                    gguf_v3_buf_write_str(buf, s);
                }
            } else {
                GGML_V3_ASSERT(false && "invalid type");
            }
        } else {
            GGML_V3_ASSERT(false && "invalid type");
        }
    }

    for (const gguf_v3_tensor_info & info : ctx->infos) {
        gguf_v3_buf_write_str(buf, info.name);
        buf_write_val<uint32_t>(buf, info.n_dims);
        for (uint32_t j = 0; j < info.n_dims; ++j) {
            buf_write_val<uint64_t>(buf, info.ne[j]);
        }
        buf_write_val<uint32_t>(buf, info.type);
        buf_write_val<uint64_t>(buf, info.offset);
    }

    // Brings the start of the data section to an aligned position, the same one the reader works
    // out. With 100 bytes so far and alignment 32, 28 zeros lead to 128. This also runs for
    // only_meta, so the metadata size includes the padding.
    buf_write_zeros(buf, pad_to(buf->offset, ctx->alignment) - buf->offset);
    if (only_meta) {
        return;
    }

    size_t offset = 0;
    for (size_t i = 0; i < ctx->infos.size(); ++i) {
        const gguf_v3_tensor_info * info = &ctx->infos[i];
        // The position reached must equal the offset already written in the tensor's info. Sizes
        // of 100 and 40 with alignment 32 give offsets 0 and 128 and a section of 192 bytes.
        GGML_V3_ASSERT(offset == info->offset);
        buf_write(buf, info->data, info->size);
        const size_t padded = pad_to(info->size, ctx->alignment);
        buf_write_zeros(buf, padded - info->size);
        offset += padded;
    }
}

} // namespace

// The caller owns the result and releases it with gguf_v3_free.
struct gguf_v3_context * gguf_v3_init_empty(void) {
    struct gguf_v3_context * ctx = new gguf_v3_context();
    memcpy(ctx->header.magic, GGUF_V3_MAGIC, sizeof(ctx->header.magic));
    ctx->header.version   = GGUF_V3_VERSION;
    ctx->header.n_tensors = 0;
    ctx->header.n_kv      = 0;
    return ctx;
}

// Reads header, pairs and tensor infos, checks that the tensors fit the file, and then builds ggml
// tensors if params.ctx is set. On failure it returns NULL and leaves *params.ctx untouched.
struct gguf_v3_context * gguf_v3_init_from_file(const char * fname, struct gguf_v3_init_params params) {
    static const char * const fn = "gguf_v3_init_from_file";
    // The size is measured by seeking, and opening a pipe with no writer would wait for one.
    struct stat st;
    // A path that stat cannot look up goes on to fopen, whose failure returns NULL without a
    // message.
    if (stat(fname, &st) == 0 && !S_ISREG(st.st_mode)) {
        fprintf(stderr, "%s: %s is not a regular file\n", fn, fname);
        return NULL;
    }
    FILE * file = fopen(fname, "rb");
    if (!file) {
        return NULL;
    }
    fseek(file, 0, SEEK_END);
    const long end = ftell(file);
    fseek(file, 0, SEEK_SET);
    // If ftell fails, the size is taken as 0 and the first read is refused.
    file_reader in = { file, 0, end > 0 ? (size_t) end : 0 };

    // Zeroed so that the message below prints defined characters when the file is shorter than
    // four bytes.
    char magic[4] = { 0 };
    if (!in.read(magic, sizeof(magic)) || memcmp(magic, GGUF_V3_MAGIC, sizeof(magic)) != 0) {
        fprintf(stderr, "%s: invalid magic characters '%c%c%c%c'\n", fn, magic[0], magic[1], magic[2], magic[3]);
        fclose(file);
        return NULL;
    }

    struct gguf_v3_context * ctx = gguf_v3_init_empty();
    // One exit for every failure after this point: the file, the tensor context and ctx go.
    auto fail = [&](const char * what) -> struct gguf_v3_context * {
        if (what) {
            fprintf(stderr, "%s: %s\n", fn, what);
        }
        fclose(file);
        gguf_v3_free(ctx);
        return NULL;
    };

    bool ok = in.read(&ctx->header.version);
    // Meaningful only if the version was read; ok carries a failure on to the check below.
    const bool is_v1 = ctx->header.version == 1;
    ok = ok && in.read_count(&ctx->header.n_tensors, is_v1) && in.read_count(&ctx->header.n_kv, is_v1);
    if (is_v1) {
        fprintf(stderr, "%s: GGUFv1 is deprecated. please update if possible.\n", fn);
    }
    // Each pair and each info takes some bytes of the file: the counts cannot exceed what remains.
    if (!ok || ctx->header.n_kv > in.remaining() / 8 || ctx->header.n_tensors > in.remaining() / 8) {
        return fail("failed to read header");
    }

    // Grown as they are read: a record in memory is many times larger than its smallest form in the
    // file, so a count that lies must not size the arrays up front. A file of honest counts may still
    // need more memory than the host gives (millions of empty strings): that fails the read too.
    const char * reading = "failed to read key-value pairs: out of memory";
    try {
        for (uint64_t i = 0; i < ctx->header.n_kv; ++i) {
            // Added first and read in place. Nothing else is appended during read_kv, so the
            // reference to the last pair holds.
            ctx->kv.emplace_back();
            if (!read_kv(in, ctx->kv.back(), is_v1)) {
                return fail("failed to read key-value pairs");
            }
        }
        // Changed between the loops so that the handler below names the stage at which memory ran
        // out.
        reading = "failed to read tensor info: out of memory";
        for (uint64_t i = 0; i < ctx->header.n_tensors; ++i) {
            ctx->infos.emplace_back();
            if (!read_info(in, ctx->infos.back(), is_v1)) {
                return fail("failed to read tensor info");
            }
        }
    } catch (const std::bad_alloc &) {
        return fail(reading);
    }

    // Has to come before the padding is computed. If the key occurs twice, the first one counts.
    const int alignment_idx = gguf_v3_find_key(ctx, "general.alignment");
    if (alignment_idx >= 0) {
        // A value of any type other than u32 becomes 0 and is refused by the next check.
        const uint32_t alignment = ctx->kv[alignment_idx].type == GGUF_V3_TYPE_UINT32
                                       ? gguf_v3_get_val_u32(ctx, alignment_idx)
                                       : 0;
        // A power of two shares no bit with the number below it: 32 & 31 is 0, while 48 & 47 is 32
        // and is refused. Zero needs its own test, as it would pass the mask.
        if (alignment == 0 || (alignment & (alignment - 1)) != 0) {
            return fail("failed to read key-value pairs: general.alignment is not a power of two");
        }
        ctx->alignment = alignment;
    }

    const size_t pad = pad_to(in.offset, ctx->alignment) - in.offset;
    if (pad > 0) {
        // Seeks instead of reading, so a file without tensors may end right after its metadata.
        // The reader does not see the seek, so its offset is moved by hand: at 1000 with alignment
        // 32 the pad is 24.
        fseek(file, (long) pad, SEEK_CUR);
        in.offset += pad;
    }
    ctx->offset = in.offset;

    for (const gguf_v3_tensor_info & info : ctx->infos) {
        // Number of elements, valid only while fits is true. Once an extent or the product exceeds
        // 64 signed bits, fits stays false and the multiplication is skipped.
        int64_t ne = 1;
        bool    fits = true;
        for (int j = 0; j < GGML_V3_MAX_DIMS; ++j) {
            fits = fits && info.ne[j] <= (uint64_t) INT64_MAX && !__builtin_mul_overflow(ne, (int64_t) info.ne[j], &ne);
        }
        // Not 0, since read_info refuses types without a block size, so the remainder below cannot
        // divide by zero.
        const int blck = ggml_v3_blck_size(info.type);
        if (fits && ne % blck != 0) {
            fprintf(stderr, "%s: tensor '%s' of type %d (%s) number of elements (%ld) is not a multiple of block size (%d)\n",
                    fn, info.name.c_str(), (int) info.type, ggml_v3_type_name(info.type), (long) ne, blck);
            // The message with the details is already printed, so fail only cleans up.
            return fail(NULL);
        }
        // every tensor's data lies inside the data section, which lies inside the file
        const size_t row = fits && ne <= (int64_t) (SIZE_MAX / ggml_v3_type_size(info.type)) ? ggml_v3_row_size(info.type, ne) : SIZE_MAX;
        // The reader stands at the start of the data section, so this is the space for all
        // tensors. row is compared first, which keeps avail - row from wrapping: with 1000 bytes
        // available and a row of 200, the offset may be at most 800. A size that overflowed is
        // SIZE_MAX and fails here.
        const size_t avail = in.remaining();
        if (!fits || row > avail || info.offset > avail - row) {
            return fail("failed to read tensor info: tensor data outside the file");
        }
        // Adds up sizes and ignores offsets, so a file with gaps between tensors can pass the
        // check above and still place one beyond ctx->size. That case is caught when the data
        // pointers are set.
        ctx->size += pad_to(row, ctx->alignment);
    }
    // The section is allocated and zero-filled whole: of what it counts, only the last tensor's
    // padding (less than one alignment) may be missing from the file.
    if (ctx->size > in.remaining() + (ctx->alignment - 1)) {
        return fail("failed to read tensor info: data section larger than the file");
    }

    // Without params.ctx the caller gets the metadata alone, and ctx->data stays NULL.
    if (params.ctx == NULL) {
        fclose(file);
        return ctx;
    }
    // A tensor keeps GGML_V3_MAX_NAME - 1 bytes of its name, up to the first zero byte: a name it
    // cannot hold whole would be found by another name, or another tensor's data by this one.
    for (const gguf_v3_tensor_info & info : ctx->infos) {
        if (info.name.size() >= GGML_V3_MAX_NAME || info.name.find('\0') != std::string::npos) {
            fprintf(stderr, "%s: tensor '%s' has a name of %zu bytes, which a tensor cannot hold (%d at most, "
                    "no zero byte)\n", fn, info.name.c_str(), info.name.size(), GGML_V3_MAX_NAME - 1);
            return fail(NULL);
        }
    }

    const size_t overhead = ggml_v3_tensor_overhead();
    struct ggml_v3_context * ctx_data = NULL;
    // With no_alloc the memory holds just the tensor records. Otherwise it also holds the data
    // section and one more record for the tensor that wraps it, so 3 tensors need room for 4.
    if (params.no_alloc) {
        ctx_data = ggml_v3_init({ ctx->infos.size() * overhead, NULL, true });
    } else {
        ctx_data = ggml_v3_init({ ctx->size + (ctx->infos.size() + 1) * overhead, NULL, false });
    }
    if (ctx_data == NULL) {
        return fail("failed to read tensor data");
    }
    // From here on the tensor context exists as well and must be freed before fail releases the
    // rest.
    auto fail_data = [&](const char * what) -> struct gguf_v3_context * {
        ggml_v3_free(ctx_data);
        return fail(what);
    };

    if (!params.no_alloc) {
        // the whole data section in one read; tensors point into it
        const size_t n = ctx->size < in.remaining() ? ctx->size : in.remaining();
        struct ggml_v3_tensor * data = ggml_v3_new_tensor_1d(ctx_data, GGML_V3_TYPE_I8, (int64_t) ctx->size);
        if (data == NULL || !in.read(data->data, n)) {
            return fail_data("failed to read tensor data");
        }
        if (ctx->size > n) {
            memset((char *) data->data + n, 0, ctx->size - n); // the padding of the last tensor may be absent
        }
        ctx->data = data->data;
        // Keeps the tensors created below from getting storage of their own, for which the context
        // has no room; their data pointers are set by hand.
        ggml_v3_set_no_alloc(ctx_data, true);
    }

    for (const gguf_v3_tensor_info & info : ctx->infos) {
        const int64_t ne[GGML_V3_MAX_DIMS] = { (int64_t) info.ne[0], (int64_t) info.ne[1], (int64_t) info.ne[2],
                                               (int64_t) info.ne[3] };
        // A tensor stored with 0 dimensions becomes a one-dimensional tensor of one element, since
        // its unused extents are 1.
        struct ggml_v3_tensor * cur = ggml_v3_new_tensor(ctx_data, info.type, info.n_dims > 0 ? info.n_dims : 1, ne);
        if (cur == NULL) {
            return fail_data("failed to read the tensor data");
        }
        ggml_v3_set_name(cur, info.name.c_str());
        if (!params.no_alloc) {
            // only the data section was read: a tensor placed past it has no data to point at
            if (info.offset > ctx->size || ggml_v3_nbytes(cur) > ctx->size - info.offset) {
                return fail_data("failed to read tensor data: tensor data outside the data section");
            }
            cur->data = (char *) ctx->data + info.offset;
        }
    }
    // Gives the flag back its requested value after the loading branch turned it on. The finished
    // tensor context then passes to the caller, who must free it separately from the returned ctx.
    ggml_v3_set_no_alloc(ctx_data, params.no_alloc);
    *params.ctx = ctx_data;
    fclose(file);
    return ctx;
}

// Frees the metadata only. The tensor context from loading, and memory that tensor infos point to,
// belong to the caller. NULL is allowed.
void gguf_v3_free(struct gguf_v3_context * ctx) {
    delete ctx;
}

// type must be below GGUF_V3_TYPE_COUNT, as it indexes the table directly.
const char * gguf_v3_type_name(enum gguf_v3_type type) {
    return k_type_name[type];
}

int gguf_v3_get_version(const struct gguf_v3_context * ctx) {
    return (int) ctx->header.version;
}

size_t gguf_v3_get_alignment(const struct gguf_v3_context * ctx) {
    return ctx->alignment;
}

size_t gguf_v3_get_data_offset(const struct gguf_v3_context * ctx) {
    return ctx->offset;
}

void * gguf_v3_get_data(const struct gguf_v3_context * ctx) {
    return ctx->data;
}

int gguf_v3_get_n_kv(const struct gguf_v3_context * ctx) {
    return (int) ctx->kv.size();
}

// A linear search that returns the first match, or -1 if there is none.
int gguf_v3_find_key(const struct gguf_v3_context * ctx, const char * key) {
    for (size_t i = 0; i < ctx->kv.size(); ++i) {
        if (ctx->kv[i].key == key) {
            return (int) i;
        }
    }
    return -1;
}

// The pointer belongs to the context and can become stale when pairs are added, as a short key is
// stored inside the record that moves.
const char * gguf_v3_get_key(const struct gguf_v3_context * ctx, int key_id) {
    check_key_id(ctx, key_id);
    return ctx->kv[key_id].key.c_str();
}

enum gguf_v3_type gguf_v3_get_kv_type(const struct gguf_v3_context * ctx, int key_id) {
    check_key_id(ctx, key_id);
    return ctx->kv[key_id].type;
}

enum gguf_v3_type gguf_v3_get_arr_type(const struct gguf_v3_context * ctx, int key_id) {
    check_key_id(ctx, key_id);
    GGML_V3_ASSERT(ctx->kv[key_id].type == GGUF_V3_TYPE_ARRAY);
    return ctx->kv[key_id].arr_type;
}

// For a string array the result points to gguf_v3_str records, otherwise to the packed elements.
// The number of elements comes from gguf_v3_get_arr_n.
const void * gguf_v3_get_arr_data(const struct gguf_v3_context * ctx, int key_id) {
    check_key_id(ctx, key_id);
    GGML_V3_ASSERT(ctx->kv[key_id].type == GGUF_V3_TYPE_ARRAY);
    const gguf_v3_kv & kv = ctx->kv[key_id];
    return kv.arr_type == GGUF_V3_TYPE_STRING ? (const void *) kv.arr_str_ptr.data() : (const void *) kv.arr_data.data();
}

// Meant for string arrays, as arr_strs is empty for other element types; i must be at least 0 and
// below the array's count.
const char * gguf_v3_get_arr_str(const struct gguf_v3_context * ctx, int key_id, int i) {
    check_key_id(ctx, key_id);
    GGML_V3_ASSERT(ctx->kv[key_id].type == GGUF_V3_TYPE_ARRAY);
    return ctx->kv[key_id].arr_strs[i].c_str();
}

int gguf_v3_get_arr_n(const struct gguf_v3_context * ctx, int key_id) {
    check_key_id(ctx, key_id);
    GGML_V3_ASSERT(ctx->kv[key_id].type == GGUF_V3_TYPE_ARRAY);
    // The cast loses nothing for arrays read from a file, because read_kv refuses counts above
    // INT32_MAX.
    return (int) ctx->kv[key_id].arr_n;
}

// Generates one getter per fixed-size type. The stored type must match exactly, with no
// conversion: asking for an i32 where a u32 is stored trips the assert.
#define GGUF_V3_GETTER(suffix, T, TYPE)                                              \
    T gguf_v3_get_val_##suffix(const struct gguf_v3_context * ctx, int key_id) {     \
        check_key_id(ctx, key_id);                                                   \
        GGML_V3_ASSERT(ctx->kv[key_id].type == TYPE);                                \
        return get_scalar<T>(ctx, key_id);                                           \
    }

GGUF_V3_GETTER(u8, uint8_t, GGUF_V3_TYPE_UINT8)
GGUF_V3_GETTER(i8, int8_t, GGUF_V3_TYPE_INT8)
GGUF_V3_GETTER(u16, uint16_t, GGUF_V3_TYPE_UINT16)
GGUF_V3_GETTER(i16, int16_t, GGUF_V3_TYPE_INT16)
GGUF_V3_GETTER(u32, uint32_t, GGUF_V3_TYPE_UINT32)
GGUF_V3_GETTER(i32, int32_t, GGUF_V3_TYPE_INT32)
GGUF_V3_GETTER(f32, float, GGUF_V3_TYPE_FLOAT32)
GGUF_V3_GETTER(u64, uint64_t, GGUF_V3_TYPE_UINT64)
GGUF_V3_GETTER(i64, int64_t, GGUF_V3_TYPE_INT64)
GGUF_V3_GETTER(f64, double, GGUF_V3_TYPE_FLOAT64)
GGUF_V3_GETTER(bool, bool, GGUF_V3_TYPE_BOOL)

#undef GGUF_V3_GETTER

const char * gguf_v3_get_val_str(const struct gguf_v3_context * ctx, int key_id) {
    check_key_id(ctx, key_id);
    GGML_V3_ASSERT(ctx->kv[key_id].type == GGUF_V3_TYPE_STRING);
    return ctx->kv[key_id].str.c_str();
}

// Gives the raw bytes of a fixed-size value; the caller picks the width from gguf_v3_get_kv_type.
// Strings and arrays do not live in scalar and are refused.
const void * gguf_v3_get_val_data(const struct gguf_v3_context * ctx, int key_id) {
    check_key_id(ctx, key_id);
    GGML_V3_ASSERT(ctx->kv[key_id].type != GGUF_V3_TYPE_ARRAY);
    GGML_V3_ASSERT(ctx->kv[key_id].type != GGUF_V3_TYPE_STRING);
    return ctx->kv[key_id].scalar;
}

int gguf_v3_get_n_tensors(const struct gguf_v3_context * ctx) {
    return (int) ctx->infos.size();
}

int gguf_v3_find_tensor(const struct gguf_v3_context * ctx, const char * name) {
    for (size_t i = 0; i < ctx->infos.size(); ++i) {
        if (ctx->infos[i].name == name) {
            return (int) i;
        }
    }
    return -1;
}

// Relative to the data section: add gguf_v3_get_data_offset to get the position in the file. The
// index must be below gguf_v3_get_n_tensors.
size_t gguf_v3_get_tensor_offset(const struct gguf_v3_context * ctx, int i) {
    return ctx->infos[i].offset;
}

const char * gguf_v3_get_tensor_name(const struct gguf_v3_context * ctx, int i) {
    return ctx->infos[i].name.c_str();
}

enum ggml_v3_type gguf_v3_get_tensor_type(const struct gguf_v3_context * ctx, int i) {
    return ctx->infos[i].type;
}

// Generates one setter per fixed-size type. Each creates the key or replaces its value, whatever
// type it had before.
#define GGUF_V3_SETTER(suffix, T, TYPE)                                                  \
    void gguf_v3_set_val_##suffix(struct gguf_v3_context * ctx, const char * key, T val) {  \
        set_scalar(ctx, key, TYPE, val);                                                   \
    }

GGUF_V3_SETTER(u8, uint8_t, GGUF_V3_TYPE_UINT8)
GGUF_V3_SETTER(i8, int8_t, GGUF_V3_TYPE_INT8)
GGUF_V3_SETTER(u16, uint16_t, GGUF_V3_TYPE_UINT16)
GGUF_V3_SETTER(i16, int16_t, GGUF_V3_TYPE_INT16)
GGUF_V3_SETTER(u32, uint32_t, GGUF_V3_TYPE_UINT32)
GGUF_V3_SETTER(i32, int32_t, GGUF_V3_TYPE_INT32)
GGUF_V3_SETTER(f32, float, GGUF_V3_TYPE_FLOAT32)
GGUF_V3_SETTER(u64, uint64_t, GGUF_V3_TYPE_UINT64)
GGUF_V3_SETTER(i64, int64_t, GGUF_V3_TYPE_INT64)
GGUF_V3_SETTER(f64, double, GGUF_V3_TYPE_FLOAT64)
GGUF_V3_SETTER(bool, bool, GGUF_V3_TYPE_BOOL)

#undef GGUF_V3_SETTER

void gguf_v3_set_val_str(struct gguf_v3_context * ctx, const char * key, const char * val) {
    gguf_v3_kv & kv = kv_for_key(ctx, key);
    kv.type         = GGUF_V3_TYPE_STRING;
    kv.str          = val;
}

// For fixed-size element types; strings go through gguf_v3_set_arr_str. The elements are copied,
// so the caller's buffer is no longer needed afterwards.
void gguf_v3_set_arr_data(struct gguf_v3_context * ctx, const char * key, enum gguf_v3_type type, const void * data,
                          int n) {
    gguf_v3_kv & kv = kv_for_key(ctx, key);
    kv.type         = GGUF_V3_TYPE_ARRAY;
    kv.arr_type     = type;
    kv.arr_n        = (uint64_t) n;
    // Drops the strings of an earlier value, along with the views that pointed into them.
    kv.arr_strs.clear();
    kv.arr_str_ptr.clear();
    // For example, 3 elements of type f32 take 12 bytes.
    const size_t nbytes = (size_t) n * (type < GGUF_V3_TYPE_COUNT ? k_type_size[type] : 0);
    kv.arr_data.assign((const uint8_t *) data, (const uint8_t *) data + nbytes);
}

void gguf_v3_set_arr_str(struct gguf_v3_context * ctx, const char * key, const char ** data, int n) {
    gguf_v3_kv & kv = kv_for_key(ctx, key);
    kv.type         = GGUF_V3_TYPE_ARRAY;
    kv.arr_type     = GGUF_V3_TYPE_STRING;
    kv.arr_n        = (uint64_t) n;
    kv.arr_data.clear();
    // Copies each text up to its zero byte, so the views must be rebuilt on the new strings.
    kv.arr_strs.assign(data, data + n);
    rebuild_str_ptrs(kv);
}

// Merges the pairs of src into ctx through the public setters: a key present in both takes the
// value from src, and other keys of ctx stay.
void gguf_v3_set_kv(struct gguf_v3_context * ctx, struct gguf_v3_context * src) {
    for (int i = 0; i < gguf_v3_get_n_kv(src); ++i) {
        const gguf_v3_kv & kv  = src->kv[i];
        const char *       key = kv.key.c_str();
        switch (kv.type) {
            case GGUF_V3_TYPE_UINT8: gguf_v3_set_val_u8(ctx, key, get_scalar<uint8_t>(src, i)); break;
            case GGUF_V3_TYPE_INT8: gguf_v3_set_val_i8(ctx, key, get_scalar<int8_t>(src, i)); break;
            case GGUF_V3_TYPE_UINT16: gguf_v3_set_val_u16(ctx, key, get_scalar<uint16_t>(src, i)); break;
            case GGUF_V3_TYPE_INT16: gguf_v3_set_val_i16(ctx, key, get_scalar<int16_t>(src, i)); break;
            case GGUF_V3_TYPE_UINT32: gguf_v3_set_val_u32(ctx, key, get_scalar<uint32_t>(src, i)); break;
            case GGUF_V3_TYPE_INT32: gguf_v3_set_val_i32(ctx, key, get_scalar<int32_t>(src, i)); break;
            case GGUF_V3_TYPE_FLOAT32: gguf_v3_set_val_f32(ctx, key, get_scalar<float>(src, i)); break;
            case GGUF_V3_TYPE_UINT64: gguf_v3_set_val_u64(ctx, key, get_scalar<uint64_t>(src, i)); break;
            case GGUF_V3_TYPE_INT64: gguf_v3_set_val_i64(ctx, key, get_scalar<int64_t>(src, i)); break;
            case GGUF_V3_TYPE_FLOAT64: gguf_v3_set_val_f64(ctx, key, get_scalar<double>(src, i)); break;
            case GGUF_V3_TYPE_BOOL: gguf_v3_set_val_bool(ctx, key, get_scalar<bool>(src, i)); break;
            case GGUF_V3_TYPE_STRING: gguf_v3_set_val_str(ctx, key, kv.str.c_str()); break;
            case GGUF_V3_TYPE_ARRAY:
                if (kv.arr_type == GGUF_V3_TYPE_STRING) {
                    // A temporary list of pointers into src; the setter copies the texts before
                    // the list goes away.
                    std::vector<const char *> texts;
                    for (const std::string & s : kv.arr_strs) {
                        texts.push_back(s.c_str());
                    }
                    gguf_v3_set_arr_str(ctx, key, texts.data(), (int) kv.arr_n);
                } else if (kv.arr_type == GGUF_V3_TYPE_ARRAY) {
                    GGML_V3_ASSERT(false && "nested arrays not supported");
                } else {
                    gguf_v3_set_arr_data(ctx, key, kv.arr_type, kv.arr_data.data(), (int) kv.arr_n);
                }
                break;
            case GGUF_V3_TYPE_COUNT: GGML_V3_ASSERT(false && "invalid type"); break;
            default: break;
        }
    }
}

// Appends a tensor right behind the previous one. The data is not copied: the pointer is kept, so
// the tensor's memory must stay valid until the file is written.
void gguf_v3_add_tensor(struct gguf_v3_context * ctx, const struct ggml_v3_tensor * tensor) {
    gguf_v3_tensor_info info;
    info.name   = tensor->name;
    info.n_dims = (uint32_t) ggml_v3_n_dims(tensor);
    for (uint32_t j = 0; j < info.n_dims; ++j) {
        info.ne[j] = (uint64_t) tensor->ne[j];
    }
    info.type = tensor->type;
    info.data = tensor->data;
    info.size = ggml_v3_nbytes(tensor);
    if (!ctx->infos.empty()) {
        const gguf_v3_tensor_info & prev = ctx->infos.back();
        // Writing relies on this packing: a tensor of 100 bytes at offset 0 with alignment 32 puts
        // the next one at 128. The first tensor keeps offset 0.
        info.offset = prev.offset + pad_to(prev.size, ctx->alignment);
    }
    ctx->infos.push_back(info);
    ctx->header.n_tensors = ctx->infos.size();
}

// Changes the type alone. Size and later offsets stay as they were until gguf_v3_set_tensor_data
// supplies the size for the new type.
void gguf_v3_set_tensor_type(struct gguf_v3_context * ctx, const char * name, enum ggml_v3_type type) {
    const int idx = gguf_v3_find_tensor(ctx, name);
    if (idx < 0) {
        GGML_V3_ASSERT(false && "tensor not found");
    }
    ctx->infos[idx].type = type;
}

// Replaces the data pointer and size and then shifts the tensors behind it. The data is borrowed
// until the file is written.
void gguf_v3_set_tensor_data(struct gguf_v3_context * ctx, const char * name, const void * data, size_t size) {
    const int idx = gguf_v3_find_tensor(ctx, name);
    if (idx < 0) {
        GGML_V3_ASSERT(false && "tensor not found");
    }
    ctx->infos[idx].data = data;
    ctx->infos[idx].size = size;
    // Runs in ascending order because each offset builds on the one just updated. With three
    // tensors of 100 bytes and alignment 32, shrinking the second to 40 moves the third from 256
    // to 192.
    for (size_t i = (size_t) idx + 1; i < ctx->infos.size(); ++i) {
        ctx->infos[i].offset = ctx->infos[i - 1].offset + pad_to(ctx->infos[i - 1].size, ctx->alignment);
    }
}

// Builds the whole output in memory and writes it in one call, so tensor data is held a second
// time meanwhile. An existing file is emptied on opening. Failures are reported on stderr, not to
// the caller.
void gguf_v3_write_to_file(const struct gguf_v3_context * ctx, const char * fname, bool only_meta) {
    FILE * file = fopen(fname, "wb");
    if (!file) {
        fprintf(stderr, "%s: failed to open %s for writing\n", "gguf_v3_write_to_file", fname);
        return;
    }
    gguf_v3_buf buf = buf_init(16 * 1024);
    gguf_v3_write_to_buf(ctx, &buf, only_meta);
    const bool written = fwrite(buf.data, 1, buf.offset, file) == buf.offset;
    free(buf.data);
    // a file cut short (a full disk) is as much a failure as one never opened
    if (fclose(file) != 0 || !written) {
        fprintf(stderr, "%s: failed to write %s\n", "gguf_v3_write_to_file", fname);
    }
}

// Runs the writer in counting mode, so there is no storage to free. The result includes the
// padding up to the data section.
size_t gguf_v3_get_meta_size(const struct gguf_v3_context * ctx) {
    gguf_v3_buf buf = buf_init(0);
    gguf_v3_write_to_buf(ctx, &buf, true);
    return buf.offset;
}

// data must have room for gguf_v3_get_meta_size bytes, taken with no change to the context in
// between.
void gguf_v3_get_meta_data(const struct gguf_v3_context * ctx, void * data) {
    gguf_v3_buf buf = buf_init(16 * 1024);
    gguf_v3_write_to_buf(ctx, &buf, true);
    memcpy(data, buf.data, buf.offset);
    free(buf.data);
}
