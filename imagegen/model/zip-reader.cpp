// ZipReader over libzip (see zip-reader.h). Only this file sees the library.
#include "model/zip-reader.h"
#include "util/log.h"

#include <zip.h>

#include <vector>

namespace {

// Deflate gives at most 258 bytes per 2 bits once warmed up (1032:1); the constant covers the
// block headers of short streams.
constexpr uint64_t deflate_max_ratio = 1032;

// Weighs a member's declared size against its compressed size before open lists it, because the
// listed size later bounds every read. Methods other than store and deflate are refused.
bool is_plausible_size(const zip_stat_t & st) {
    if (st.comp_method == ZIP_CM_STORE) {
        return st.size == st.comp_size;
    }
    if (st.comp_method == ZIP_CM_DEFLATE) {
        // Dividing the declared size avoids the overflow that multiplying the compressed size
        // could cause. With 10 compressed bytes, up to 12383 are accepted, since 12383 / 1032
        // rounds down to 11.
        return st.size / deflate_max_ratio <= st.comp_size + 1;
    }
    return false;
}

struct zip_file_closer {
    void operator()(zip_file_t * f) const { zip_fclose(f); }
};
using zip_file_ptr = std::unique_ptr<zip_file_t, zip_file_closer>;

// Reads exactly n bytes; false on an error or an early end.
bool read_exact(zip_file_t * f, void * dst, uint64_t n) {
    uint8_t * out = (uint8_t *) dst;
    while (n > 0) {
        // Asks for at most 1 GiB per call. zip_fread may also return less than asked, so the loop
        // continues until n is used up.
        const zip_uint64_t want = n < (1u << 30) ? n : (1u << 30);
        const zip_int64_t  got  = zip_fread(f, out, want);
        // Zero is the end of the data and a negative value an error; both fail here because bytes
        // are still owed.
        if (got <= 0) {
            return false;
        }
        out += got;
        n -= (uint64_t) got;
    }
    return true;
}

} // namespace

// Owns the libzip handle, so every early return in open also closes the archive. is_stored runs
// parallel to entries_, both indexed by libzip's member number.
struct ZipReader::impl {
    zip_t *     archive = nullptr;
    std::string path;
    std::vector<bool> is_stored;

    ~impl() {
        if (archive != nullptr) {
            // Closes without writing anything back, which suits an archive opened read-only.
            zip_discard(archive);
        }
    }
};

ZipReader::ZipReader(std::unique_ptr<impl> p) : impl_(std::move(p)) {}
// Defined here, where impl is complete, as the unique_ptr needs that to delete it.
ZipReader::~ZipReader() = default;

std::unique_ptr<ZipReader> ZipReader::open(const std::string & path) {
    auto p   = std::make_unique<impl>();
    p->path  = path;
    int err  = 0;
    // ZIP_CHECKCONS adds consistency checks on the archive's structure and makes opening fail when
    // they do.
    p->archive = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
    if (p->archive == nullptr) {
        zip_error_t error;
        zip_error_init_with_code(&error, err);
        log_message("'%s' does not open as a zip archive: %s", path.c_str(), zip_error_strerror(&error));
        // Released only after logging, since the message text belongs to the error object.
        zip_error_fini(&error);
        return nullptr;
    }
    std::vector<ZipEntryInfo> entries;
    const zip_int64_t n = zip_get_num_entries(p->archive, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        const zip_uint64_t need = ZIP_STAT_NAME | ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD;
        // A successful call may still leave fields unset; st.valid tells which ones were filled
        // in.
        if (zip_stat_index(p->archive, (zip_uint64_t) i, 0, &st) != 0 || (st.valid & need) != need) {
            log_message("zip archive '%s': member %lld has no readable description", path.c_str(), (long long) i);
            return nullptr;
        }
        if (!is_plausible_size(st)) {
            log_message("zip archive '%s': member '%s' claims %llu bytes from %llu compressed bytes (method %d)",
                        path.c_str(), st.name, (unsigned long long) st.size, (unsigned long long) st.comp_size,
                        (int) st.comp_method);
            // One implausible member refuses the whole archive, not just that member.
            return nullptr;
        }
        entries.push_back({st.name, st.size});
        p->is_stored.push_back(st.comp_method == ZIP_CM_STORE);
    }
    std::unique_ptr<ZipReader> reader(new ZipReader(std::move(p)));
    reader->entries_ = std::move(entries);
    return reader;
}

// Expects i to be below the number of entries and dst to have room for the member's full size.
bool ZipReader::read(size_t i, void * dst) {
    zip_file_ptr f(zip_fopen_index(impl_->archive, i, 0));
    uint8_t      extra = 0;
    // Reading past the declared end must give nothing: that is when the checksum is compared.
    if (!f || !read_exact(f.get(), dst, entries_[i].size) || zip_fread(f.get(), &extra, 1) != 0) {
        log_message("zip archive '%s': member '%s' is cut short or damaged", impl_->path.c_str(),
                    entries_[i].name.c_str());
        return false;
    }
    return true;
}

bool ZipReader::read_range(size_t i, uint64_t offset, void * dst, uint64_t n) {
    const uint64_t size = entries_[i].size;
    // Testing offset first keeps the subtraction from wrapping, and no sum is formed that could
    // overflow. For a member of 100 bytes, offset 90 with n = 20 fails because 20 > 10.
    if (offset > size || n > size - offset) {
        log_message("zip archive '%s': bytes [%llu, +%llu) lie outside member '%s' of %llu bytes", impl_->path.c_str(),
                    (unsigned long long) offset, (unsigned long long) n, entries_[i].name.c_str(),
                    (unsigned long long) size);
        return false;
    }
    // A request for the whole member goes through read, which also gets the checksum compared.
    if (offset == 0 && n == size) {
        return read(i, dst);
    }
    zip_file_ptr f(zip_fopen_index(impl_->archive, i, 0));
    bool         ok = (bool) f;
    // Stored members lie uncompressed in the archive, so libzip can seek in them directly.
    if (ok && impl_->is_stored[i]) {
        ok = zip_fseek(f.get(), (zip_int64_t) offset, SEEK_SET) == 0;
    } else if (ok) {
        // Compressed data is skipped by decompressing it.
        std::vector<uint8_t> skip(64 << 10);
        // Skips in steps of up to 64 KiB: an offset of 150000 takes 65536, 65536 and 18928 bytes.
        // Each call starts again at the member's beginning, so the cost grows with the offset.
        for (uint64_t left = offset; ok && left > 0;) {
            const uint64_t step = left < skip.size() ? left : skip.size();
            ok = read_exact(f.get(), skip.data(), step);
            left -= step;
        }
    }
    if (!ok || !read_exact(f.get(), dst, n)) {
        log_message("zip archive '%s': member '%s' is cut short or damaged", impl_->path.c_str(),
                    entries_[i].name.c_str());
        return false;
    }
    return true;
}

// Opens without ZIP_CHECKCONS or member checks, so a file accepted here can still be refused by
// ZipReader::open. Failure is silent, as not being an archive is an ordinary answer.
bool is_zip_file(const std::string & path) {
    int     err     = 0;
    zip_t * archive = zip_open(path.c_str(), ZIP_RDONLY, &err);
    if (archive == nullptr) {
        return false;
    }
    zip_discard(archive);
    return true;
}
