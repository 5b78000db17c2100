// Loading tiny projector files in the vision tests: the file, the loaded context, and what the
// load printed on standard error.
#pragma once

#include "clip.h"
#include "clip-context.h"
#include "tiny-projector.h"

#include <functional>
#include <memory>
#include <string>

struct clip_free_deleter {
    void operator()(clip_context * ctx) const { clip_free(ctx); }
};
using clip_ptr = std::unique_ptr<clip_context, clip_free_deleter>;

// clip_model_load of path with its standard error captured into log (when not null).
clip_ptr load_clip(const std::string & path, int verbosity = 0, std::string * log = nullptr);

// Writes the configuration's file into g and loads it.
clip_ptr load_projector(tiny_gguf & g, const tiny_projector_config & c, int verbosity = 0, std::string * log = nullptr);

// The default configuration changed by config, written into g after edit changed the keys or
// tensors, and loaded.
clip_ptr load_edited(tiny_gguf & g, const std::function<void(tiny_projector_config &)> & config,
                     const std::function<void(tiny_gguf &)> & edit, int verbosity, std::string * log);

// Renames the tensor `from` in the written file at path to `to`, which may be longer than a tensor
// record holds or hold zero bytes (the writer refuses both). The header grows by the difference in
// length, which must be a multiple of the data alignment for every tensor offset to stay valid.
void rename_written_tensor(const std::string & path, const std::string & from, const std::string & to);
