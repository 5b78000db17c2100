// File and memory byte sources of the model reader.
#include "model/whisper-loader-source.h"

#include <algorithm>
#include <cstring>

whisper_loader_source whisper_memory_loader(whisper_memory_source & source) {
    whisper_loader_source loader;
    loader.context = &source;
    loader.read = [](void * ctx, void * output, size_t read_size) -> size_t {
        whisper_memory_source * src = static_cast<whisper_memory_source *>(ctx);
        const size_t n = std::min(read_size, src->size - std::min(src->offset, src->size));
        if (n > 0) {
            memcpy(output, src->buffer + src->offset, n);
        }
        src->offset += n;
        return n;
    };
    loader.eof = [](void * ctx) {
        const whisper_memory_source * src = static_cast<const whisper_memory_source *>(ctx);
        return src->offset >= src->size;
    };
    loader.close = [](void * ctx) { (void) ctx; };
    return loader;
}

whisper_loader_source whisper_file_loader(std::ifstream & file) {
    whisper_loader_source loader;
    loader.context = &file;
    loader.read = [](void * ctx, void * output, size_t read_size) -> size_t {
        std::ifstream * fin = static_cast<std::ifstream *>(ctx);
        fin->read(static_cast<char *>(output), (std::streamsize) read_size);
        return (size_t) fin->gcount();
    };
    // The stream's own flag is set only by a read that runs past the end; looking one byte ahead
    // makes the end visible at a record boundary, as for a buffer.
    loader.eof = [](void * ctx) {
        std::ifstream * fin = static_cast<std::ifstream *>(ctx);
        return !fin->good() || fin->peek() == std::ifstream::traits_type::eof();
    };
    loader.close = [](void * ctx) { static_cast<std::ifstream *>(ctx)->close(); };
    return loader;
}
