// libFuzzer target for grammar rules as a caller passes them: each pair of input bytes is one
// element (type modulo 7, value), rules end at END elements (one is added at the end). Rules the
// checks accept must set up, and reject and accept the texts of a toy vocabulary for 16 steps
// without failing an assertion or running away.
#include "grammar/whisper-grammar.h"

#include "whisper.h"

#include <cstdint>
#include <string>
#include <vector>

namespace {

void quiet(enum ggml_log_level, const char *, void *) {}

const char * const k_vocab[] = { "a", "b", "ab", "0", "12", " x", "\xc3\xa9", "\xc3", "\xa9", "zz" };

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    whisper_log_set(quiet, nullptr);
    if (size < 2) {
        return 0;
    }
    const size_t n_start = data[0] % 4;
    std::vector<whisper_grammar_element> elements;
    for (size_t i = 1; i + 1 < size; i += 2) {
        elements.push_back({ (enum whisper_gretype) (data[i] % 7), (uint32_t) data[i + 1] });
    }
    elements.push_back({ WHISPER_GRETYPE_END, 0 });
    std::vector<const whisper_grammar_element *> rules = { elements.data() };
    for (size_t i = 0; i + 1 < elements.size(); ++i) {
        if (elements[i].type == WHISPER_GRETYPE_END) {
            rules.push_back(elements.data() + i + 1);
        }
    }
    if (!whisper_grammar_validate(rules.data(), rules.size(), n_start)) {
        return 0;
    }
    whisper_grammar g = whisper_grammar_init(rules.data(), rules.size(), n_start);
    for (int step = 0; step < 16 && !g.is_empty(); ++step) {
        std::vector<std::pair<std::vector<uint32_t>, whisper_partial_utf8>> decoded;
        for (const char * t : k_vocab) {
            decoded.push_back(decode_utf8(t, g.partial_utf8));
        }
        std::vector<whisper_grammar_candidate> candidates;
        for (size_t i = 0; i < decoded.size(); ++i) {
            candidates.push_back({ (whisper_token) i, decoded[i].first.data(), decoded[i].second });
        }
        const auto rejected = whisper_grammar_reject_candidates(*g.rules, g.stacks, candidates);
        std::vector<bool> is_rejected(decoded.size(), false);
        for (const auto & r : rejected) {
            is_rejected[r.id] = true;
        }
        size_t pick = decoded.size();
        for (size_t i = 0; i < decoded.size(); ++i) {
            if (!is_rejected[(i + step) % decoded.size()]) {
                pick = (i + step) % decoded.size();
                break;
            }
        }
        if (pick == decoded.size()) {
            break;
        }
        for (size_t k = 0; k + 1 < decoded[pick].first.size(); ++k) {
            g.stacks = whisper_grammar_accept(*g.rules, g.stacks, decoded[pick].first[k]);
        }
        g.partial_utf8 = decoded[pick].second;
    }
    return 0;
}
