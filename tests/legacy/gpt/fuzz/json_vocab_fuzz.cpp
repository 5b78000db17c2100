// libFuzzer target for outside vocabulary files and prompt texts: the input is written as a JSON
// vocabulary file and read back; its entries (the first two as special tokens) then tokenise the
// input itself. The reader must stay inside the text, the splitter must give back every byte in
// non-empty words, and every id must come from the vocabulary.
#include "gpt-vocab.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    const std::string input(reinterpret_cast<const char *>(data), size);
    static const std::string path = "/tmp/qlfn-json-vocab-fuzz-" + std::to_string(getpid()) + ".json";
    FILE * f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return 0;
    }
    fwrite(input.data(), 1, input.size(), f);
    fclose(f);
    const auto entries = json_parse(path);
    remove(path.c_str());

    gpt_vocab     vocab;
    std::set<int> ids;
    for (const auto & [text, id] : entries) {
        vocab.token_to_id[text] = id;
        vocab.id_to_token[id]   = text;
        ids.insert(id);
        if (vocab.special_tokens.size() < 2) {
            vocab.add_special_token(text);
        }
    }

    std::vector<std::string> words;
    gpt_split_words(input, words);
    std::string joined;
    for (const std::string & w : words) {
        if (w.empty()) {
            abort();
        }
        joined += w;
    }
    if (joined != input) {
        abort();
    }
    for (int id : gpt_tokenize(vocab, input)) {
        if (ids.count(id) == 0) {
            abort();
        }
    }
    return 0;
}
