// Fuzz target: any bytes as a prompt, through the emphasis parser and the CLIP tokenizer (with the
// built-in merges), as conditioning does it.
#include "model/model-loader.h"
#include "networks/clip/clip-tokenizer.h"
#include "networks/clip/prompt-attention.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    static CLIPTokenizer * tokenizer = [] {
        auto * t = new CLIPTokenizer();
        t->load_from_merges(ModelLoader().load_merges());
        return t;
    }();
    const std::string prompt((const char *) data, size);
    const auto        on_word = [](const std::string & text, size_t & pos, std::vector<int32_t> & ids) {
        // Consume a leading "*" to exercise the callback path.
        if (pos < text.size() && text[pos] == '*') {
            ids.push_back(49408);
            ++pos;
            return true;
        }
        return false;
    };
    for (const auto & piece : parse_prompt_attention(prompt)) {
        for (int32_t id : tokenizer->encode(piece.first, on_word)) {
            if (id < 0 || id > 49408) {
                __builtin_trap();
            }
        }
    }
    return 0;
}
