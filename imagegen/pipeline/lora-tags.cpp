// LoRA tags of a prompt and their application to a context: the weights hold, per name, the
// multiplier recorded in applied_loras, and each request adds only the differences to its tags.
#include "pipeline/lora-tags.h"

#include "module/lora.h"
#include "pipeline/stable-diffusion.h"
#include "util/log.h"
#include "util/paths.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <set>

namespace {

// The first "<lora:" name ":" multiplier ">" of text, name without ':' and multiplier without '>',
// both non-empty: [begin, end) of the tag and the two fields; false when there is none.
bool find_tag(const std::string & text, size_t & begin, size_t & end, std::string & name, std::string & multiplier) {
    static const std::string open = "<lora:";
    for (size_t at = text.find(open); at != std::string::npos; at = text.find(open, at + 1)) {
        const size_t name_begin = at + open.size();
        const size_t colon      = text.find(':', name_begin);
        if (colon == std::string::npos) {
            return false; // no later tag can have its colon either
        }
        const size_t close = text.find('>', colon + 1);
        if (close == std::string::npos) {
            return false;
        }
        if (colon == name_begin || close == colon + 1) {
            continue;
        }
        begin      = at;
        end        = close + 1;
        name       = text.substr(name_begin, colon - name_begin);
        multiplier = text.substr(colon + 1, close - colon - 1);
        return true;
    }
    return false;
}

} // namespace

bool lora_name_is_safe(const std::string & name) {
    return !name.empty() && name.find('/') == std::string::npos && name.find('\\') == std::string::npos &&
           name.find("..") == std::string::npos;
}

std::pair<std::unordered_map<std::string, float>, std::string> extract_and_remove_lora(std::string text) {
    std::unordered_map<std::string, float> filenames;
    size_t      begin = 0, end = 0;
    std::string name, multiplier_text;
    while (find_tag(text, begin, end, name, multiplier_text)) {
        text.erase(begin, end - begin);
        errno                  = 0;
        char *      rest       = nullptr;
        const float multiplier = strtof(multiplier_text.c_str(), &rest);
        if (rest == multiplier_text.c_str() || errno == ERANGE || !std::isfinite(multiplier)) {
            log_message("lora %s: multiplier '%s' is not a number; tag ignored", name.c_str(), multiplier_text.c_str());
            continue;
        }
        if (!lora_name_is_safe(name)) {
            log_message("lora name '%s' names no file of the lora folder; tag ignored", name.c_str());
            continue;
        }
        if (multiplier == 0.0f) {
            continue;
        }
        // Two finite multipliers can add up to infinity, which would turn every weight the LoRA
        // touches into inf or NaN for the rest of the context's life.
        const auto  known = filenames.find(name);
        const float sum   = (known != filenames.end() ? known->second : 0.0f) + multiplier;
        if (!std::isfinite(sum)) {
            log_message("lora %s: multipliers add up past the float range; tag ignored", name.c_str());
            continue;
        }
        filenames[name] = sum;
    }
    return {filenames, text};
}

bool StableDiffusionGGML::apply_lora_file(const std::string & file_path, const std::string & label, float multiplier) {
    const int64_t t0 = ggml_time_ms();
    LoraModel     lora(backend, weight_type, file_path);
    if (!lora.load_from_file()) {
        log_message("load lora tensors from %s failed", file_path.c_str());
        return false;
    }
    lora.multiplier = multiplier;
    const bool ok   = lora.apply(model_tensors, thread_count);
    lora.release_params_buffer();
    if (!ok) {
        log_message("applying lora '%s' failed", label.c_str());
        return false;
    }
    log_message("lora '%s' applied, taking %.2fs", label.c_str(), (ggml_time_ms() - t0) / 1000.0);
    return true;
}

bool StableDiffusionGGML::apply_lora(const std::string & lora_name, float multiplier) {
    if (!lora_name_is_safe(lora_name)) {
        log_message("lora name '%s' names no file of the lora folder", lora_name.c_str());
        return false;
    }
    const std::string st_file_path   = path_join(lora_directory, lora_name + ".safetensors");
    const std::string ckpt_file_path = path_join(lora_directory, lora_name + ".ckpt");
    std::string       file_path;
    if (file_exists(st_file_path)) {
        file_path = st_file_path;
    } else if (file_exists(ckpt_file_path)) {
        file_path = ckpt_file_path;
    } else {
        log_message("can not find %s or %s for lora %s", st_file_path.c_str(), ckpt_file_path.c_str(),
                    lora_name.c_str());
        return false;
    }
    return apply_lora_file(file_path, lora_name, multiplier);
}

bool StableDiffusionGGML::apply_lora_from_file(const std::string & lora_path, float multiplier) {
    if (!file_exists(lora_path)) {
        log_message("can not find %s for lora %s", lora_path.c_str(), lora_path.c_str());
        return false;
    }
    return apply_lora_file(lora_path, lora_path, multiplier);
}

std::string StableDiffusionGGML::apply_loras(const std::string & prompt) {
    auto result = extract_and_remove_lora(prompt);
    const std::unordered_map<std::string, float> & lora_f2m = result.first;
    for (const auto & kv : lora_f2m) {
        log_message("lora %s:%.2f", kv.first.c_str(), kv.second);
    }
    log_message("prompt after extract and remove lora: \"%s\"", result.second.c_str());

    const int64_t t0 = ggml_time_ms();
    if (!lora_f2m.empty() && weight_type > GGML_TYPE_F16) {
        log_message("In quantized models when applying LoRA, the images have poor quality.");
    }
    // Differences over the names in the weights and the names asked for: a dropped tag is taken
    // out again, and only what was really added is recorded.
    std::set<std::string> names;
    for (const auto & kv : lora_f2m) names.insert(kv.first);
    for (const auto & kv : applied_loras) names.insert(kv.first);
    for (const std::string & name : names) {
        const auto  wanted = lora_f2m.find(name);
        const auto  have   = applied_loras.find(name);
        const float target = wanted == lora_f2m.end() ? 0.0f : wanted->second;
        const float now    = have == applied_loras.end() ? 0.0f : have->second;
        if (target == now || !apply_lora(name, target - now)) {
            continue;
        }
        if (target == 0.0f) {
            applied_loras.erase(name);
        } else {
            applied_loras[name] = target;
        }
    }
    log_message("apply_loras completed, taking %.2fs", (ggml_time_ms() - t0) / 1000.0);
    return result.second;
}
