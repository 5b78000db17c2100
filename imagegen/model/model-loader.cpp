// The source dispatcher and the diffusers layout: a directory is a diffusers model, otherwise the
// file's first bytes decide between GGUF and safetensors. Zip checkpoints have a reader of their own
// (init_from_ckpt_file) that the dispatcher does not reach.
#include "model/model-loader.h"
#include "util/log.h"
#include "util/paths.h"

#include <sys/stat.h>

namespace {

// The readers open the path, and opening a pipe with no writer waits for one for ever: a path that
// exists but is no regular file is refused first. A missing one is left to the reader's message.
bool refuse_irregular(const std::string & path) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        log_message("'%s' is not a regular file", path.c_str());
        return true;
    }
    return false;
}

} // namespace

bool ModelLoader::init_from_file(const std::string & path, const std::string & prefix) {
    if (is_directory(path)) {
        log_message("load %s using diffusers format", path.c_str());
        return init_from_diffusers_file(path, prefix);
    }
    if (refuse_irregular(path)) {
        return false;
    }
    if (is_gguf_file(path)) {
        log_message("load %s using gguf format", path.c_str());
        return init_from_gguf_file(path, prefix);
    }
    if (is_safetensors_file(path)) {
        log_message("load %s using safetensors format", path.c_str());
        return init_from_safetensors_file(path, prefix);
    }
    log_message("unknown format %s", path.c_str());
    return false;
}

bool ModelLoader::init_from_diffusers_file(const std::string & dir, const std::string & /*prefix*/) {
    static const struct {
        const char * file;
        const char * prefix;
    } parts[] = {
        {"unet/diffusion_pytorch_model.safetensors", "unet."},
        {"vae/diffusion_pytorch_model.safetensors", "vae."},
        {"text_encoder/model.safetensors", "te."},
    };
    for (const auto & part : parts) {
        const std::string path = path_join(dir, part.file);
        if (refuse_irregular(path) || !init_from_safetensors_file(path, part.prefix)) {
            return false;
        }
    }
    return true;
}
