// Loading tiny projector files (see clip_fixture.h).
#include "clip_fixture.h"

#include <gtest/gtest.h>

clip_ptr load_clip(const std::string & path, int verbosity, std::string * log) {
    testing::internal::CaptureStderr();
    clip_ptr ctx(clip_model_load(path.c_str(), verbosity));
    const std::string text = testing::internal::GetCapturedStderr();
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
    edit(g);
    return load_clip(g.write(), verbosity, log);
}
