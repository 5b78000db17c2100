// The state-dictionary pickle of a zip checkpoint, interpreted, never executed: nothing is
// imported, called or built. A five-phase machine picks out, per tensor, its name, storage class,
// storage member, element count, offset into the storage, sizes and strides, and passes over
// everything else:
//   0 waiting for a name -> 1 name seen, waiting for the storage key -> 2 member found, waiting for
//   the element count -> 3 collecting sizes until the size tuple closes -> 4 collecting strides
//   until the stride tuple closes.
// Records point at plain byte ranges, so a tensor whose strides are not the contiguous ones (a
// transposed or sliced view of its storage) is not recorded.
// Every protocol-2 opcode is stepped over by its argument length, so argument bytes are never read
// as opcodes; a byte that is no opcode refuses the whole pickle, and so does a storage class that
// would change a tensor's type after its element count was matched to its member.
#include "model/model-loader.h"
#include "util/log.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

namespace {

enum class arg : uint8_t {
    none,
    fixed,     // `size` bytes
    line,      // up to a line feed
    two_lines, // module line, name line
    counted,   // a little-endian length of `size` bytes, then that many bytes
};

struct opcode {
    arg     kind = arg::none;
    uint8_t size = 0;
    bool    is_known = false;
};

// Opcodes of protocols 0 to 2, and the two of protocol 4 a converted pickle may carry.
struct opcode_table {
    opcode op[256];

    constexpr void set(const char * codes, opcode o) {
        for (const char * p = codes; *p; ++p) {
            op[(uint8_t) *p] = o;
        }
    }

    constexpr opcode_table() : op() {
        set("(.012NQRabde}lo]stu)\x81\x85\x86\x87\x88\x89", {arg::none, 0, true});
        set("FILPSVgp", {arg::line, 0, true});
        set("ci", {arg::two_lines, 0, true});
        set("Khq\x80\x82", {arg::fixed, 1, true});
        set("M\x83", {arg::fixed, 2, true});
        set("Jjr\x84", {arg::fixed, 4, true});
        set("G\x95", {arg::fixed, 8, true});
        set("U\x8a\x8c", {arg::counted, 1, true});
        set("TX\x8b", {arg::counted, 4, true});
    }
};
constexpr opcode_table opcodes;

uint64_t read_le(const uint8_t * p, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) {
        v = (v << 8) | p[i];
    }
    return v;
}

enum class storage_class { none, f32, f16, other_storage, other };

storage_class classify(const std::string & name) {
    if (name == "FloatStorage") {
        return storage_class::f32;
    }
    if (name == "HalfStorage") {
        return storage_class::f16;
    }
    const std::string suffix = "Storage";
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        return storage_class::other_storage;
    }
    return storage_class::other;
}

constexpr size_t max_text = 511;  // longest name or key kept
constexpr size_t max_line = 512;  // a GLOBAL line must end within this
constexpr size_t max_sizes = 16;  // size or stride values kept for one tensor

class PickleTensorReader {
public:
    PickleTensorReader(const std::vector<ZipEntryInfo> & entries, ZipMemberIndex & index, const std::string & folder,
                       size_t file_index, const std::string & prefix)
        : entries_(entries), storages_(index.under(folder + "data/")), file_index_(file_index), prefix_(prefix) {}

    // False when the pickle is refused whole; records are then discarded by the caller.
    bool parse(const uint8_t * data, size_t size);

    std::vector<TensorStorage> records;

private:
    void text_step(const uint8_t * s, uint64_t n);
    bool class_step(storage_class c); // false when c would change the type the element count was checked in
    bool value_step(uint64_t v); // true when v was taken as the element count
    void offset_step(uint64_t v);
    void tuple_step();
    bool is_contiguous() const;
    bool refuse_type_change(size_t pos) const;
    void start_record();

    const std::vector<ZipEntryInfo> & entries_;
    const ZipMemberIndex::by_key &    storages_; // the folder's storage members by key
    size_t                            file_index_;
    std::string                       prefix_;

    int           phase_ = 0;
    uint64_t      entry_size_ = 0;
    uint32_t      element_count_ = 0;
    uint64_t      storage_offset_ = 0; // elements of the storage before the tensor's first one
    // Every size value in phase 3 (also those passed over), slowest first, and the strides after them.
    std::vector<uint64_t> sizes_;
    std::vector<uint64_t> strides_;
    TensorStorage record_;
    bool          is_other_storage_ = false;
    // "storage" was seen: the next storage class also sets global_type_, the type new names get.
    bool      read_global_type_ = false;
    ggml_type global_type_ = GGML_TYPE_F32;

    // Memo slots that hold a class, so a class met again by BINGET is recognised.
    std::unordered_map<uint64_t, storage_class> memo_classes_;
    storage_class last_global_ = storage_class::none; // class of the GLOBAL just before, for BINPUT
};

void PickleTensorReader::start_record() {
    record_           = TensorStorage();
    phase_            = 0;
    entry_size_       = 0;
    element_count_    = 0;
    storage_offset_   = 0;
    is_other_storage_ = false;
    sizes_.clear();
    strides_.clear();
}

void PickleTensorReader::text_step(const uint8_t * s, uint64_t n) {
    if (n > max_text + 1) {
        log_message("tensor name very large");
    }
    const std::string text((const char *) s, (size_t) (n < max_text ? n : max_text));
    if (phase_ == 4) {
        log_message("tensor '%s' has no strides: not loaded", record_.name.c_str());
        start_record();
    }
    if (text == "storage") {
        read_global_type_ = true;
        return;
    }
    if (text == "state_dict") {
        return;
    }
    if (phase_ == 1) {
        const auto it = storages_.find(text);
        if (it != storages_.end()) {
            record_.zip_entry = (int) it->second;
            entry_size_       = entries_[it->second].size;
            phase_            = entry_size_ != 0 ? 2 : 0;
        } else {
            phase_ = 0;
        }
    }
    if (!read_global_type_ && phase_ == 0) {
        start_record();
        record_.name = text;
        record_.type = global_type_;
        phase_       = 1;
    }
}

bool PickleTensorReader::class_step(storage_class c) {
    const bool sets_global = read_global_type_;
    read_global_type_      = false; // any class ends the wait for the storage class
    if (c == storage_class::f32 || c == storage_class::f16) {
        const ggml_type t = c == storage_class::f32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
        if (phase_ >= 3 && t != record_.type) {
            return false; // the member holds the count in the old type: the new one would read past it
        }
        if (sets_global) {
            global_type_ = t;
        }
        record_.type = t;
    } else if (c == storage_class::other_storage) {
        is_other_storage_ = true; // data of another element type: never recorded as F32 or F16
    }
    return true;
}

bool PickleTensorReader::value_step(uint64_t v) {
    if (phase_ == 2) {
        if (!is_other_storage_ && v <= UINT32_MAX && ggml_type_size(record_.type) * v == entry_size_) {
            element_count_ = (uint32_t) v;
            phase_         = 3;
            return true;
        }
        phase_ = 0;
    } else if (phase_ == 3) {
        if (record_.n_dims == SD_MAX_DIMS || sizes_.size() == max_sizes) {
            start_record(); // a sixth size, or values past any tensor: not one this reader can hold
        } else {
            sizes_.push_back(v);
            if (v != 0 && element_count_ % v == 0) {
                record_.ne[record_.n_dims++] = (int64_t) v;
            }
        }
    } else if (phase_ == 4) {
        if (strides_.size() == max_sizes) {
            start_record();
        } else {
            strides_.push_back(v);
        }
    }
    return false;
}

// The value after a tensor's storage: a view may begin part-way into a storage it shares.
void PickleTensorReader::offset_step(uint64_t v) {
    if (phase_ == 3) {
        storage_offset_ = v;
    }
}

bool PickleTensorReader::refuse_type_change(size_t pos) const {
    log_message("pickle refused: storage class at %zu changes the element type of '%s' after its element count",
                pos, record_.name.c_str());
    return false;
}

// Each size above 1 steps by the product of the sizes after it, as the contiguous layout does
// (a size 0 counting as 1); the step of a size-1 dimension is never taken.
bool PickleTensorReader::is_contiguous() const {
    if (strides_.size() != sizes_.size()) {
        return false;
    }
    uint64_t step = 1;
    for (size_t i = sizes_.size(); i-- > 0;) {
        if (sizes_[i] > 1 && strides_[i] != step) {
            return false;
        }
        // Past 32 bits no stride value can match any more.
        step = step > UINT32_MAX ? step : step * std::max<uint64_t>(sizes_[i], 1);
    }
    return true;
}

void PickleTensorReader::tuple_step() {
    if (phase_ == 4) {
        if (is_contiguous()) {
            records.push_back(record_);
        } else {
            log_message("tensor '%s' is a view with strides of its own: not loaded", record_.name.c_str());
        }
        start_record();
        return;
    }
    if (phase_ != 3) {
        return;
    }
    TensorStorage & r = record_;
    // Sizes arrive slowest first; five are kept only when the last two are 1, as in safetensors.
    bool is_valid = true;
    if (r.n_dims == 5) {
        is_valid = r.ne[3] == 1 && r.ne[4] == 1;
        r.n_dims = 4;
    }
    if (r.n_dims == 0) {
        r.n_dims = 1;
    }
    // The storage must hold every element from the offset on.
    const uint64_t room  = storage_offset_ <= element_count_ ? element_count_ - storage_offset_ : 0;
    uint64_t       count = 1;
    is_valid             = is_valid && storage_offset_ <= element_count_;
    for (int i = 0; i < r.n_dims && is_valid; ++i) {
        count *= (uint64_t) r.ne[i];
        is_valid = count <= room;
    }
    if (is_valid) {
        r.reverse_dims();
        r.file_index = file_index_;
        r.name       = prefix_ + r.name;
        r.offset     = storage_offset_ * ggml_type_size(r.type);
        phase_       = 4; // recorded once its strides are known
        return;
    }
    start_record();
}

bool PickleTensorReader::parse(const uint8_t * data, size_t size) {
    bool   skip_next_value = false; // the storage offset after BINPERSID is no size
    bool   skip_next_op    = false; // the tuple closing a storage description
    size_t pos             = 2;
    while (pos < size) {
        const uint8_t  code = data[pos];
        const opcode & op   = opcodes.op[code];
        if (!op.is_known) {
            log_message("pickle refused: byte 0x%02x at %zu is no opcode", code, pos);
            return false;
        }
        // The argument: [arg_begin, arg_begin + arg_size), the opcode ending at next.
        const size_t arg_begin = pos + 1;
        size_t       arg_at    = arg_begin; // the argument's payload (a text, the last line)
        size_t       arg_size  = 0;
        size_t       next      = 0;
        const size_t left      = size - arg_begin;
        switch (op.kind) {
        case arg::none:
            next = arg_begin;
            break;
        case arg::fixed:
            if (left < op.size) {
                return true;
            }
            arg_size = op.size;
            next     = arg_begin + arg_size;
            break;
        case arg::counted: {
            if (left < op.size) {
                return true;
            }
            const uint64_t n = read_le(data + arg_begin, op.size);
            if (n > left - op.size) {
                return true;
            }
            arg_at   = arg_begin + op.size;
            arg_size = (size_t) n;
            next     = arg_at + arg_size;
            break;
        }
        case arg::line:
        case arg::two_lines: {
            const size_t limit = op.kind == arg::two_lines ? max_line : left;
            next               = arg_begin;
            for (int line = 0; line < (op.kind == arg::two_lines ? 2 : 1); ++line) {
                const size_t   window = std::min(limit, size - next);
                const uint8_t * end   = (const uint8_t *) memchr(data + next, '\n', window);
                if (end == nullptr) {
                    return true;
                }
                arg_at   = next;
                arg_size = (size_t) (end - (data + next));
                next     = (size_t) (end - data) + 1;
            }
            break;
        }
        }
        const uint8_t * argp = data + arg_at;

        const storage_class global_before = last_global_;
        last_global_                      = storage_class::none;
        const bool skip_value             = skip_next_value;
        skip_next_value                   = false;
        if (skip_next_op) {
            skip_next_op = false;
        } else if (code == '.') {
            break;
        } else {
            switch (code) {
            case 'J': case 'K': case 'M':
                // An accepted element count is followed by the tuple closing the storage
                // description, which must not end the record.
                if (skip_value) {
                    offset_step(read_le(argp, op.size));
                } else {
                    skip_next_op = value_step(read_le(argp, op.size));
                }
                break;
            case 'Q':
                skip_next_value = true;
                break;
            case 'X':
                text_step(argp, arg_size);
                break;
            case 'c':
                last_global_ = classify(std::string((const char *) argp, arg_size));
                if (!class_step(last_global_)) {
                    return refuse_type_change(pos);
                }
                break;
            case 'h': case 'j': {
                const auto it = memo_classes_.find(read_le(argp, op.size));
                if (it != memo_classes_.end() && !class_step(it->second)) {
                    return refuse_type_change(pos);
                }
                break;
            }
            case 'q': case 'r':
                if (global_before != storage_class::none) {
                    memo_classes_[read_le(argp, op.size)] = global_before;
                }
                break;
            case 't': case ')': case 0x85: case 0x86: case 0x87:
                tuple_step();
                break;
            default:
                break;
            }
        }
        pos = next;
    }
    return true;
}

} // namespace

ZipMemberIndex::ZipMemberIndex(const std::vector<ZipEntryInfo> & entries) {
    sorted_.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        sorted_.emplace_back(entries[i].name, i);
    }
    std::sort(sorted_.begin(), sorted_.end());
}

const ZipMemberIndex::by_key & ZipMemberIndex::under(const std::string & base) {
    const auto known = by_base_.find(base);
    if (known != by_base_.end()) {
        return known->second;
    }
    by_key & keys = by_base_[base];
    // Names beginning with base sort together, from base itself on.
    for (auto it = std::lower_bound(sorted_.begin(), sorted_.end(), std::make_pair(std::string_view(base), size_t(0)));
         it != sorted_.end() && it->first.substr(0, base.size()) == base; ++it) {
        keys.emplace(it->first.substr(base.size()), it->second); // positions ascend: the first stays
    }
    return keys;
}

bool ModelLoader::parse_data_pkl(const uint8_t * data, size_t size, const std::vector<ZipEntryInfo> & entries,
                                 const std::string & folder, size_t file_index, const std::string & prefix) {
    ZipMemberIndex index(entries);
    return parse_data_pkl(data, size, entries, index, folder, file_index, prefix);
}

bool ModelLoader::parse_data_pkl(const uint8_t * data, size_t size, const std::vector<ZipEntryInfo> & entries,
                                 ZipMemberIndex & index, const std::string & folder, size_t file_index,
                                 const std::string & prefix) {
    if (size < 1 || data[0] != 0x80) {
        return true; // no PROTO opcode: not a pickle this reader knows
    }
    if (size < 2 || data[1] != 2) {
        log_message("Unsupported protocol\n");
        return false;
    }
    PickleTensorReader reader(entries, index, folder, file_index, prefix);
    if (!reader.parse(data, size)) {
        return false;
    }
    storages_.insert(storages_.end(), reader.records.begin(), reader.records.end());
    return true;
}
