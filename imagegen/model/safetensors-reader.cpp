// The safetensors reader: an 8-byte little-endian header length N, N bytes of JSON describing each
// tensor (dtype, shape slowest first, byte range in the data area), then the data. Only the header
// is read, by parser events into plain records. Every header value is outside input: kinds, signs,
// products and ranges are checked before a record is made, and the header length is capped before
// anything is allocated.
#include "model/model-loader.h"
#include "util/log.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <map>
#include <memory>
#include <new>
#include <vector>

namespace {

using json = nlohmann::json;

// Far above any real header (a few hundred KiB for the largest models), far below memory.
constexpr uint64_t max_header_bytes = 100ull << 20;

struct file_closer {
    void operator()(FILE * f) const { fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

int64_t file_length(FILE * f) {
    if (fseeko(f, 0, SEEK_END) != 0) {
        return -1;
    }
    const int64_t size = ftello(f);
    return fseeko(f, 0, SEEK_SET) == 0 ? size : -1;
}

enum class header_status { ok, bad_file, bad_size_read, bad_text_read };

// Reads N and the header text; the data area starts at 8 + N and holds data_bytes bytes.
header_status read_header(FILE * f, std::string & text, uint64_t & data_bytes) {
    const int64_t size = file_length(f);
    if (size <= 8) {
        return header_status::bad_file;
    }
    uint8_t n_bytes[8];
    if (fread(n_bytes, 1, sizeof(n_bytes), f) != sizeof(n_bytes)) {
        return header_status::bad_size_read;
    }
    const uint64_t n = read_u64(n_bytes);
    if (n >= (uint64_t) size || n > max_header_bytes) {
        return header_status::bad_file;
    }
    text.resize(n);
    if (n > 0 && fread(&text[0], 1, n, f) != n) {
        return header_status::bad_text_read;
    }
    data_bytes = (uint64_t) size - 8 - n;
    return header_status::ok;
}

// A JSON number or other value as the checks see it.
struct header_value {
    enum kind_t { other, unsigned_int, signed_int, text } kind = other;
    uint64_t    u = 0; // unsigned_int
    int64_t     i = 0; // signed_int
    std::string s;     // text
};

// An array field of a member (shape, data_offsets): whether it was given, whether as an array,
// its element count and its first `kept` elements.
struct header_list {
    bool                      is_given = false;
    bool                      is_array = false;
    std::vector<header_value> values;
    size_t                    count = 0;

    void start(bool array) {
        is_given = true;
        is_array = array;
        values.clear();
        count = 0;
    }
    void add(const header_value & v, size_t kept) {
        if (count++ < kept) {
            values.push_back(v);
        }
    }
};

// What the header says of one member: only the three fields the reader looks at. A field given
// twice keeps its last value, as does a member.
struct member_desc {
    bool         is_object = false;
    bool         has_dtype = false;
    header_value dtype;
    header_list  shape;   // the first SD_MAX_DIMS + 1 elements kept
    header_list  offsets; // the first three kept
};

// The header read by events into plain records, never into a document tree: the library's
// document values allocate while they are destroyed, so memory running out part-way through a
// header would end the process instead of failing the read.
class header_events : public nlohmann::json_sax<json> {
public:
    std::map<std::string, member_desc> members; // in key order
    bool                               is_object = false;

    bool null() override { return value(header_value{}); }
    bool boolean(bool) override { return value(header_value{}); }
    bool number_integer(number_integer_t v) override {
        header_value h;
        h.kind = header_value::signed_int;
        h.i    = v;
        return value(h);
    }
    bool number_unsigned(number_unsigned_t v) override {
        header_value h;
        h.kind = header_value::unsigned_int;
        h.u    = v;
        return value(h);
    }
    bool number_float(number_float_t, const string_t &) override { return value(header_value{}); }
    bool string(string_t & v) override {
        header_value h;
        h.kind = header_value::text;
        h.s    = v;
        return value(h);
    }
    bool binary(binary_t &) override { return value(header_value{}); }
    bool start_object(std::size_t) override { return open(true); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t & k) override {
        if (roles_.back() == role::root) {
            member_key_ = k;
        } else if (roles_.back() == role::member) {
            field_ = k == "dtype" ? field::dtype : k == "shape" ? field::shape : k == "data_offsets" ? field::offsets
                                                                                                  : field::none;
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) override { return false; }

private:
    enum class role { root, member, shape, offsets, other };
    enum class field { none, dtype, shape, offsets };

    std::vector<role> roles_;
    std::string       member_key_;
    member_desc *     member_ = nullptr;
    field             field_  = field::none;

    // A value in the innermost container; a container's role is given by where it opens.
    role place(const header_value & v, bool is_container, bool is_array) {
        if (roles_.empty()) {
            is_object = is_container && !is_array;
            return is_object ? role::root : role::other;
        }
        switch (roles_.back()) {
        case role::root:
            member_            = &members[member_key_];
            *member_           = member_desc{};
            member_->is_object = is_container && !is_array;
            return member_->is_object ? role::member : role::other;
        case role::member:
            if (field_ == field::dtype) {
                member_->has_dtype = true;
                member_->dtype     = v;
            } else if (field_ == field::shape || field_ == field::offsets) {
                (field_ == field::shape ? member_->shape : member_->offsets).start(is_array);
                return !is_array ? role::other : field_ == field::shape ? role::shape : role::offsets;
            }
            return role::other;
        case role::shape:
            member_->shape.add(v, SD_MAX_DIMS + 1);
            return role::other;
        case role::offsets:
            member_->offsets.add(v, 3);
            return role::other;
        case role::other:
            return role::other;
        }
        return role::other;
    }

    bool value(const header_value & v) {
        place(v, false, false);
        return true;
    }
    bool open(bool is_object) {
        const role r = place(header_value{}, true, !is_object);
        roles_.push_back(r);
        return true;
    }
    bool close() {
        roles_.pop_back();
        return true;
    }
};

bool is_size(const header_value & v) {
    return v.kind == header_value::unsigned_int || (v.kind == header_value::signed_int && v.i >= 0);
}

uint64_t size_of(const header_value & v) {
    return v.kind == header_value::unsigned_int ? v.u : (uint64_t) v.i;
}

// One tensor member into a record; false (after the message) rejects the whole file.
bool parse_tensor(const std::string & key, const member_desc & desc, uint64_t header_end, uint64_t data_bytes,
                  TensorStorage & ts) {
    if (!desc.is_object || !desc.has_dtype || desc.dtype.kind != header_value::text) {
        log_message("invalid tensor '%s': no dtype text", key.c_str());
        return false;
    }
    const std::string & dtype = desc.dtype.s;
    const ggml_type     type  = str_to_ggml_type(dtype);
    if (type == GGML_TYPE_COUNT) {
        log_message("unsupported dtype '%s'", dtype.c_str());
        return false;
    }

    // No shape is an empty one.
    if ((desc.shape.is_given && !desc.shape.is_array) || desc.shape.count > SD_MAX_DIMS) {
        log_message("invalid tensor '%s'", key.c_str());
        return false;
    }
    for (const header_value & v : desc.shape.values) {
        if (!is_size(v) || size_of(v) > (uint64_t) INT64_MAX) {
            log_message("invalid tensor '%s': sizes must be integers of at least 0", key.c_str());
            return false;
        }
    }
    const std::vector<header_value> & offsets = desc.offsets.values;
    if (!desc.offsets.is_given || !desc.offsets.is_array || desc.offsets.count != 2 ||
        offsets[0].kind != header_value::unsigned_int || offsets[1].kind != header_value::unsigned_int) {
        log_message("invalid tensor '%s': data_offsets must be two unsigned integers", key.c_str());
        return false;
    }
    const uint64_t begin = offsets[0].u;
    const uint64_t end   = offsets[1].u;
    if (begin > end || end > data_bytes) {
        log_message("invalid tensor '%s': data range [%llu, %llu) outside the %llu data bytes", key.c_str(),
                    (unsigned long long) begin, (unsigned long long) end, (unsigned long long) data_bytes);
        return false;
    }

    int n_dims = (int) desc.shape.values.size();
    for (int i = 0; i < n_dims; ++i) {
        ts.ne[i] = (int64_t) size_of(desc.shape.values[i]);
    }
    if (n_dims == 5) {
        if (ts.ne[3] != 1 || ts.ne[4] != 1) {
            log_message("invalid tensor '%s'", key.c_str());
            return false;
        }
        n_dims = 4;
    }
    if (n_dims == 0) {
        n_dims = 1;
    }
    ts.type   = type;
    ts.n_dims = n_dims;
    ts.offset = header_end + begin;
    ts.reverse_dims();

    // The product is formed with overflow checks so no huge shape can match a small range. A zero
    // extent empties the tensor but must not hide the others: later element counts multiply them in
    // 64-bit signed arithmetic in any order, so their product must fit there as well.
    uint64_t span     = 1;
    bool     is_empty = false;
    for (int64_t size : ts.ne) {
        is_empty = is_empty || size == 0;
        if (size != 0 && (__builtin_mul_overflow(span, (uint64_t) size, &span) || span > (uint64_t) INT64_MAX)) {
            log_message("invalid tensor '%s': element count overflows", key.c_str());
            return false;
        }
    }
    const uint64_t count = is_empty ? 0 : span;
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(count, (uint64_t) ggml_type_size(type), &bytes)) {
        log_message("invalid tensor '%s': byte count overflows", key.c_str());
        return false;
    }
    ts.is_bf16 = dtype == "BF16";
    const uint64_t expected = ts.is_bf16 ? 2 * (end - begin) : end - begin;
    if (bytes != expected) {
        log_message("invalid tensor '%s'", key.c_str());
        return false;
    }
    return true;
}

} // namespace

uint64_t read_u64(const uint8_t * bytes) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) {
        v = (v << 8) | bytes[i];
    }
    return v;
}

ggml_type str_to_ggml_type(const std::string & dtype) {
    if (dtype == "F16") {
        return GGML_TYPE_F16;
    }
    if (dtype == "F32" || dtype == "BF16") {
        return GGML_TYPE_F32;
    }
    return GGML_TYPE_COUNT;
}

bool is_safetensors_file(const std::string & path) {
    file_ptr f(fopen(path.c_str(), "rb"));
    if (!f) {
        return false;
    }
    try {
        std::string text;
        uint64_t    data_bytes = 0;
        if (read_header(f.get(), text, data_bytes) != header_status::ok || text.size() <= 2) {
            return false;
        }
        return json::accept(text);
    } catch (const std::bad_alloc &) {
        log_message("out of memory reading the safetensors header of '%s'", path.c_str());
        return false;
    }
}

bool ModelLoader::init_from_safetensors_file(const std::string & path, const std::string & prefix) {
    log_message("init from '%s'", path.c_str());
    // A failed allocation anywhere in the header is a failed read, as any other refusal.
    try {
        const size_t file_index = files_.size();
        files_.push_back(path);

        file_ptr f(fopen(path.c_str(), "rb"));
        if (!f) {
            log_message("failed to open '%s'", path.c_str());
            return false;
        }
        std::string text;
        uint64_t    data_bytes = 0;
        switch (read_header(f.get(), text, data_bytes)) {
        case header_status::ok:
            break;
        case header_status::bad_file:
            log_message("invalid safetensor file '%s'", path.c_str());
            return false;
        case header_status::bad_size_read:
            log_message("read safetensors header size failed: '%s'", path.c_str());
            return false;
        case header_status::bad_text_read:
            log_message("read safetensors header failed: '%s'", path.c_str());
            return false;
        }

        header_events header;
        if (!json::sax_parse(text, &header) || !header.is_object) {
            log_message("invalid safetensor file '%s': the header is not a JSON object", path.c_str());
            return false;
        }
        const uint64_t header_end = 8 + text.size();
        // Members are kept sorted by key, so tensors are recorded in name order.
        for (const auto & [key, desc] : header.members) {
            if (key == "__metadata__" || is_unused_tensor(key)) {
                continue;
            }
            TensorStorage ts;
            ts.name       = prefix + key;
            ts.file_index = file_index;
            if (!parse_tensor(key, desc, header_end, data_bytes, ts)) {
                return false;
            }
            storages_.push_back(ts);
        }
        return true;
    } catch (const std::bad_alloc &) {
        log_message("out of memory reading the safetensors header of '%s'", path.c_str());
        return false;
    }
}
