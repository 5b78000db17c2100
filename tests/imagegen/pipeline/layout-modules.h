// The modules a context of one layout makes (text or image conditioner, UNet, VAE with its
// encoder) on a backend with weights of one type, and the parameters they register under the
// names a load looks for: what the pipeline tests' model writer and the generation fuzz target's
// seed writer fill and write.
#pragma once

#include "pipeline/stable-diffusion.h"

#include <map>
#include <memory>
#include <string>

struct layout_modules {
    layout_modules(ggml_backend_t backend, const sd_model_layout & layout, ggml_type wtype)
        : unet(backend, wtype, layout.version, &layout.unet),
          vae(backend, wtype, false, layout.version == SD_VERSION_SVD, layout.vae) {
        if (layout.version == SD_VERSION_SVD) {
            vision = std::make_unique<FrozenCLIPVisionEmbedder>(backend, wtype, layout.vision);
            vision->get_param_tensors(params, "cond_stage_model.");
        } else {
            text = std::make_unique<FrozenCLIPEmbedderWithCustomWords>(backend, wtype, layout.version, -1,
                                                                       &layout.text, &layout.text2);
            text->get_param_tensors(params, "cond_stage_model.");
        }
        unet.get_param_tensors(params);
        vae.get_param_tensors(params);
    }

    std::unique_ptr<FrozenCLIPEmbedderWithCustomWords> text;
    std::unique_ptr<FrozenCLIPVisionEmbedder>          vision;
    UNetModel                                          unet;
    AutoEncoderKL                                      vae;
    std::map<std::string, ggml_tensor *>               params;
};
