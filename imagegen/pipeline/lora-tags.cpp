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
#include <cstring>
#include <set>
#include <string_view>
#include <vector>

namespace {

// The prompt as tags are cut out of it, scanned left to right. Every cut restarts the scan at the
// first place the cut can change (a cut can join the text around it into a new tag, or give an
// earlier "<lora:" a new colon), which gives the same tags as scanning the whole remaining prompt
// after each cut, in time linear in the prompt instead of cubic.
//
// The current text is buf[0, w) followed by buf[k, end): removing a tag moves only the text
// between the previous cut and this one, so no cut copies the rest of the prompt.
class tag_scanner {
  public:
    explicit tag_scanner(std::string text) : buf(std::move(text)) {}

    // The next tag's name and multiplier, both non-empty, the tag removed from the text; false
    // when there is none.
    bool next(std::string & name, std::string & multiplier) {
        for (;;) {
            size_t at = 0, colon = 0;
            if (has_pending) {
                // An earlier "<lora:" whose colon search reached the last cut: decided again first.
                has_pending = false;
                at          = pending.at;
                colon       = find(':', pending.colon);
            } else {
                at = find_open(scan_from);
                if (at == npos) {
                    return false;
                }
                colon = find(':', at + open.size());
            }
            if (colon == npos) {
                return false; // no later "<lora:" can have its colon either
            }
            // A tag needs a name and a multiplier; an empty one passes this "<lora:" over without
            // looking for its '>' (were there none, no later tag could close either).
            if (colon == at + open.size() || (colon + 1 < size() && at_pos(colon + 1) == '>')) {
                seen.push_back({at, colon});
                scan_from = std::max(scan_from, at + 1);
                continue;
            }
            const size_t close = find('>', colon + 1);
            if (close == npos) {
                return false;
            }
            name       = slice(at + open.size(), colon);
            multiplier = slice(colon + 1, close);
            cut(at, close + 1);
            return true;
        }
    }

    std::string text() && {
        buf.erase(w, k - w);
        return std::move(buf);
    }

  private:
    static constexpr size_t npos = std::string::npos;
    static constexpr std::string_view open = "<lora:";

    struct occurrence {
        size_t at;    // where its "<lora:" starts
        size_t colon; // its colon; for the pending one, where the search for it starts
    };

    std::string             buf;
    size_t                  w = 0, k = 0;  // the gap: buf[w, k) is not part of the text
    size_t                  scan_from = 0; // every "<lora:" before this one has been looked at
    std::vector<occurrence> seen;          // the "<lora:"s passed over, in text order
    occurrence              pending{};     // to be decided again before scanning on
    bool                    has_pending = false;

    size_t size() const { return buf.size() - (k - w); }
    char   at_pos(size_t i) const { return buf[i < w ? i : i + (k - w)]; }

    // Searches start at or after w (the cut moved the gap before them).
    size_t find(char c, size_t from) const {
        const size_t p = buf.find(c, from + (k - w));
        return p == npos ? npos : p - (k - w);
    }
    size_t find_open(size_t from) const {
        const size_t p = buf.find(open.data(), from + (k - w), open.size());
        return p == npos ? npos : p - (k - w);
    }
    std::string slice(size_t b, size_t e) const {
        if (b >= w) {
            return buf.substr(b + (k - w), e - b);
        }
        return buf.substr(b, std::min(e, w) - b) + (e > w ? buf.substr(k, e - w) : std::string());
    }

    // Removes [b, e) from the text and sets up where the scan goes on.
    void cut(size_t b, size_t e) {
        if (b >= w) {
            std::memmove(&buf[w], &buf[k], b - w); // the text up to the tag joins the front part
            k += e - w;
        } else {
            k += e - w; // a tag of an earlier "<lora:" starts in the front part
        }
        w = b;
        // A new "<lora:" can start up to five bytes before the cut; those bytes go behind the gap
        // so every search from there reads one piece of memory.
        const size_t back = std::min<size_t>(w, open.size() - 1);
        std::memmove(&buf[k - back], &buf[w - back], back);
        w -= back;
        k -= back;
        scan_from = w;
        // Only the last "<lora:" before the cut can have read past it (the next one's colon stops
        // every earlier colon search); it is decided again when its colon was at or past the
        // cut's position minus one.
        if (!seen.empty() && seen.back().colon + 1 >= b) {
            // No ':' lies between its name and b - 1, which is at or after w.
            pending     = {seen.back().at, std::max(seen.back().at + open.size(), b - 1)};
            has_pending = true;
            seen.pop_back();
        }
    }
};

} // namespace

bool lora_name_is_safe(const std::string & name) {
    return !name.empty() && name.find('/') == std::string::npos && name.find('\\') == std::string::npos &&
           name.find("..") == std::string::npos;
}

std::pair<std::unordered_map<std::string, float>, std::string> extract_and_remove_lora(std::string text) {
    std::unordered_map<std::string, float> filenames;
    tag_scanner scanner(std::move(text));
    std::string name, multiplier_text;
    while (scanner.next(name, multiplier_text)) {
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
    return {filenames, std::move(scanner).text()};
}

bool StableDiffusionGGML::apply_lora_file(const std::string & file_path, const std::string & label, float multiplier) {
    // An infinite or NaN multiplier would turn every weight the file touches into inf or NaN for
    // the rest of the context's life.
    if (!std::isfinite(multiplier)) {
        log_message("lora '%s': multiplier %f is not finite; not applied", label.c_str(), multiplier);
        return false;
    }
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
