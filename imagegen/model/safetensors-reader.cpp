// The safetensors reader: an 8-byte little-endian header length N, N bytes of JSON describing each
// tensor (dtype, shape slowest first, byte range in the data area), then the data. Only the header
// is read. Every header value is outside input: kinds, signs, products and ranges are checked
// before a record is made, and the header length is capped before anything is allocated.
#include "model/model-loader.h"
#include "util/log.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <memory>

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

bool is_size(const json & v) {
    return v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0);
}

// One tensor member into a record; false (after the message) rejects the whole file.
bool parse_tensor(const std::string & key, const json & desc, uint64_t header_end, uint64_t data_bytes,
                  TensorStorage & ts) {
    if (!desc.is_object() || !desc.contains("dtype") || !desc["dtype"].is_string()) {
        log_message("invalid tensor '%s': no dtype text", key.c_str());
        return false;
    }
    const std::string dtype = desc["dtype"].get<std::string>();
    const ggml_type   type  = str_to_ggml_type(dtype);
    if (type == GGML_TYPE_COUNT) {
        log_message("unsupported dtype '%s'", dtype.c_str());
        return false;
    }

    json shape = json::array();
    if (desc.contains("shape")) {
        shape = desc["shape"];
    }
    if (!shape.is_array() || shape.size() > SD_MAX_DIMS) {
        log_message("invalid tensor '%s'", key.c_str());
        return false;
    }
    for (const json & v : shape) {
        if (!is_size(v) || v.get<uint64_t>() > (uint64_t) INT64_MAX) {
            log_message("invalid tensor '%s': sizes must be integers of at least 0", key.c_str());
            return false;
        }
    }
    const json offsets = desc.contains("data_offsets") ? desc["data_offsets"] : json();
    if (!offsets.is_array() || offsets.size() != 2 || !offsets[0].is_number_unsigned() ||
        !offsets[1].is_number_unsigned()) {
        log_message("invalid tensor '%s': data_offsets must be two unsigned integers", key.c_str());
        return false;
    }
    const uint64_t begin = offsets[0].get<uint64_t>();
    const uint64_t end   = offsets[1].get<uint64_t>();
    if (begin > end || end > data_bytes) {
        log_message("invalid tensor '%s': data range [%llu, %llu) outside the %llu data bytes", key.c_str(),
                    (unsigned long long) begin, (unsigned long long) end, (unsigned long long) data_bytes);
        return false;
    }

    int n_dims = (int) shape.size();
    for (int i = 0; i < n_dims; ++i) {
        ts.ne[i] = shape[i].get<int64_t>();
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
    std::string text;
    uint64_t    data_bytes = 0;
    if (read_header(f.get(), text, data_bytes) != header_status::ok || text.size() <= 2) {
        return false;
    }
    return !json::parse(text, nullptr, false).is_discarded();
}

bool ModelLoader::init_from_safetensors_file(const std::string & path, const std::string & prefix) {
    log_message("init from '%s'", path.c_str());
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

    const json header = json::parse(text, nullptr, false);
    if (header.is_discarded() || !header.is_object()) {
        log_message("invalid safetensor file '%s': the header is not a JSON object", path.c_str());
        return false;
    }
    const uint64_t header_end = 8 + text.size();
    // The object keeps its members sorted by key, so tensors are recorded in name order.
    for (const auto & member : header.items()) {
        const std::string & key = member.key();
        if (key == "__metadata__" || is_unused_tensor(key)) {
            continue;
        }
        TensorStorage ts;
        ts.name       = prefix + key;
        ts.file_index = file_index;
        if (!parse_tensor(key, member.value(), header_end, data_bytes, ts)) {
            return false;
        }
        storages_.push_back(ts);
    }
    return true;
}
