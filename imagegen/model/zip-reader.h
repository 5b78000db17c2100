// A read-only view of a zip archive for the checkpoint reader and the loader: member names and
// sizes, and exact reads of a member or of a byte range in it. Archives are outside input: members
// that claim more bytes than their compression method can give from their compressed size, or that
// use a method other than stored or deflate, refuse the whole archive at open; reads that come up
// short or fail the member's check fail.
#pragma once

#include "model/model-loader.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class ZipReader {
public:
    // Null, after a message, when the path does not open as a trustworthy archive.
    static std::unique_ptr<ZipReader> open(const std::string & path);
    ~ZipReader();

    const std::vector<ZipEntryInfo> & entries() const { return entries_; }

    // Exactly entries()[i].size bytes into dst, the member's checksum verified.
    bool read(size_t i, void * dst);
    // Bytes [offset, offset + n) of member i into dst; the range must lie inside the member.
    bool read_range(size_t i, uint64_t offset, void * dst, uint64_t n);

private:
    struct impl;
    explicit ZipReader(std::unique_ptr<impl> p);

    std::unique_ptr<impl>     impl_;
    std::vector<ZipEntryInfo> entries_;
};
