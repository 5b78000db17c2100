// Sampler names: one table of (kind, canonical name, alternative names) serves all three lookups.

#include "sampling-params.h"

#include <algorithm>
#include <initializer_list>

namespace {

struct sampler_names {
    llama_sampler_type               type;
    const char *                     name;
    // The array behind each list lives as long as the static table, because the table's own
    // initialisation creates it.
    std::initializer_list<const char *> alt;
};

const sampler_names k_sampler_names[] = {
    { llama_sampler_type::TOP_K,       "top_k",       { "top-k" }                },
    { llama_sampler_type::TOP_P,       "top_p",       { "top-p", "nucleus" }     },
    { llama_sampler_type::TYPICAL_P,   "typical_p",   { "typical-p", "typical" } },
    { llama_sampler_type::MIN_P,       "min_p",       { "min-p" }                },
    { llama_sampler_type::TFS_Z,       "tfs_z",       { "tfs-z", "tfs" }         },
    { llama_sampler_type::TEMPERATURE, "temperature", { "temp" }                 },
};

// The result points into the static table, so it stays valid; null means the code is not in the
// table, which callers use as the validity test.
const sampler_names * find_by_type(llama_sampler_type type) {
    for (const sampler_names & s : k_sampler_names) {
        if (s.type == type) {
            return &s;
        }
    }
    return nullptr;
}

} // namespace

std::string llama_sampling_type_to_str(llama_sampler_type type) {
    const sampler_names * s = find_by_type(type);
    return s ? s->name : "";
}

// Output follows the order of names, not of the table. With allow_alt, { "temp", "bogus", "top_k"
// } gives TEMPERATURE, TOP_K; without it, only TOP_K.
std::vector<llama_sampler_type> llama_sampling_types_from_names(const std::vector<std::string> & names, bool allow_alt) {
    std::vector<llama_sampler_type> types;
    for (const std::string & name : names) {
        // canonical names first, so an alternative spelling can never shadow one
        const sampler_names * hit = nullptr;
        for (const sampler_names & s : k_sampler_names) {
            if (name == s.name) {
                hit = &s;
                break;
            }
        }
        for (const sampler_names & s : k_sampler_names) {
            // Tested on each round, so this loop does nothing after a canonical hit and ends right
            // after the first alternative that matches.
            if (hit || !allow_alt) {
                break;
            }
            if (std::find_if(s.alt.begin(), s.alt.end(), [&](const char * a) { return name == a; }) != s.alt.end()) {
                hit = &s;
            }
        }
        if (hit) {
            types.push_back(hit->type);
        }
    }
    return types;
}

std::vector<llama_sampler_type> llama_sampling_types_from_chars(const std::string & chars) {
    std::vector<llama_sampler_type> types;
    for (char c : chars) {
        // The enum has char as its fixed underlying type, so casting an arbitrary char is well
        // defined; the table lookup then drops codes without a sampler. "kxt" gives TOP_K,
        // TEMPERATURE, and "kk" gives TOP_K twice.
        const llama_sampler_type type = static_cast<llama_sampler_type>(c);
        if (find_by_type(type)) {
            types.push_back(type);
        }
    }
    return types;
}
