// Loading tiny projector files (see clip_fixture.h).
#include "clip_fixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>

clip_ptr load_clip(const std::string & path, int verbosity, std::string * log) {
    // GoogleTest allows one stderr capturer at a time, so a caller must not hold a capture of its
    // own across this call.
    testing::internal::CaptureStderr();
    clip_ptr ctx(clip_model_load(path.c_str(), verbosity));
    const std::string text = testing::internal::GetCapturedStderr();
    // The log is handed over even when the load gave null, so a test can check the message of a
    // refused file.
    if (log != nullptr) {
        *log = text;
    }
    return ctx;
}

clip_ptr load_projector(tiny_gguf & g, const tiny_projector_config & c, int verbosity, std::string * log) {
    tiny_projector(g, c);
    return load_clip(g.write(), verbosity, log);
}

clip_ptr load_edited(tiny_gguf & g, const std::function<void(tiny_projector_config &)> & config,
                     const std::function<void(tiny_gguf &)> & edit, int verbosity, std::string * log) {
    tiny_projector_config cfg;
    config(cfg);
    tiny_projector(g, cfg);
    // The edit runs after tiny_projector has filled g and before the write, so it sees the
    // finished keys and tensors and its changes reach the file.
    edit(g);
    return load_clip(g.write(), verbosity, log);
}

void rename_written_tensor(const std::string & path, const std::string & from, const std::string & to) {
    std::string bytes;
    {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // A name is stored as its 64-bit length and its bytes.
    const auto counted = [](const std::string & s) {
        const uint64_t n = s.size();
        return std::string(reinterpret_cast<const char *>(&n), sizeof(n)) + s;
    };
    // Searching with the length prefix keeps a short name from matching the start of a longer one:
    // "a.b" carries length 3, "a.b.c" length 5. Only the first match is renamed.
    const size_t at = bytes.find(counted(from));
    if (at == std::string::npos) {
        throw std::logic_error("no tensor " + from + " in " + path);
    }
    bytes.replace(at, counted(from).size(), counted(to));
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}
