// The byte sources the model reader draws from: a file or a caller's memory buffer, each with the
// byte count it holds so that sizes read from the file can be checked against what is left.
#pragma once

#include "whisper.h"

#include <cstdint>
#include <fstream>

// Unknown size (a caller's own source).
constexpr int64_t WHISPER_SOURCE_SIZE_UNKNOWN = -1;

// A caller's buffer, read from offset 0; it stays the caller's and must outlive the load.
struct whisper_memory_source {
    const uint8_t * buffer;
    size_t          size;
    size_t          offset;
};

// The source over a memory record: read delivers at most the bytes left, eof is true exactly when
// the offset reaches the size, close does nothing.
whisper_loader_source whisper_memory_loader(whisper_memory_source & source);

// The source over an open binary file stream: read delivers what the stream delivers (a short read
// is reported as such), eof is true once no byte is left, close closes the file.
whisper_loader_source whisper_file_loader(std::ifstream & file);
