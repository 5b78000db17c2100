// Writes the loader fuzz target's seeds: a first split (with its split keys), a single-file model
// with scalar, string and array metadata and tensors of several types, and one small vocabulary of
// each tokeniser type (SentencePiece-style, byte-level BPE, WordPiece, older BPE).
#include "gguf.h"

#include <cstdio>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

// Builds one GGUF file in memory and writes it out, returning whether the write succeeded. Both
// variants share the metadata and the two tensors; `split` only adds the three split keys.
bool write_seed(const std::string & path, bool split) {
    gguf_context * g = gguf_init_empty();
    // The last field leaves allocation on, so the tensors' data lives in this 64 KiB context. F32
    // at 32 x 2 takes 256 bytes and Q4_0 takes two 18-byte blocks, which leaves ample room for the
    // tensor headers.
    const ggml_init_params params = { 1 << 16, nullptr, false };
    ggml_context * c = ggml_init(params);
    gguf_set_val_str(g, "general.architecture", "llama");
    gguf_set_val_u32(g, "llama.context_length", 5);
    gguf_set_val_f32(g, "llama.rope.freq_base", 1.5f);
    gguf_set_val_bool(g, "llama.attention.causal", true);
    gguf_set_val_u32(g, "general.file_type", 2);
    const char * tokens[] = { "a", "b" };
    gguf_set_arr_str(g, "tokenizer.ggml.tokens", tokens, 2);
    if (split) {
        gguf_set_val_u16(g, "split.no", 0);
        gguf_set_val_u16(g, "split.count", 2);
        // The total counts the whole set: the two tensors added below plus the two that the fuzz
        // target puts in its second split.
        gguf_set_val_i32(g, "split.tensors.count", 4);
    }
    for (int t = 0; t < 2; ++t) {
        // Q4_0 packs 32 elements to a block, so a row of 32 is exactly one block; a row length
        // that is not a multiple of 32 would be invalid for it.
        ggml_tensor * x = ggml_new_tensor_2d(c, t ? GGML_TYPE_Q4_0 : GGML_TYPE_F32, 32, 2);
        ggml_format_name(x, "s0_t%d", t);
        gguf_add_tensor(g, x);
    }
    // Passing false writes the tensor data as well as the metadata. The data still belongs to c,
    // so c may be freed only after this call.
    const bool ok = gguf_write_to_file(g, path.c_str(), false);
    gguf_free(g);
    ggml_free(c);
    return ok;
}

// One vocabulary row. The text is a borrowed pointer, here to string literals, and a row's
// position in its list becomes the token's id.
struct seed_token {
    const char * text;
    float score;
    int32_t type;
};

bool write_vocab_seed(const std::string & path, const char * model, const std::vector<seed_token> & tokens,
                      const std::vector<const char *> & merges) {
    gguf_context * g = gguf_init_empty();
    gguf_set_val_str(g, "general.architecture", "llama");
    gguf_set_val_str(g, "general.name", "code");
    gguf_set_val_str(g, "tokenizer.ggml.model", model);
    gguf_set_val_str(g, "tokenizer.ggml.pre", "llama3");
    // GGUF stores the vocabulary as three parallel arrays, so the rows are split into columns of
    // equal length in which index i always describes token i.
    std::vector<const char *> texts;
    std::vector<float> scores;
    std::vector<int32_t> types;
    for (const seed_token & t : tokens) {
        texts.push_back(t.text);
        scores.push_back(t.score);
        types.push_back(t.type);
    }
    gguf_set_arr_str(g, "tokenizer.ggml.tokens", texts.data(), (int) texts.size());
    gguf_set_arr_data(g, "tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, scores.data(), (int) scores.size());
    gguf_set_arr_data(g, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, types.data(), (int) types.size());
    // Without merges the key is left out entirely instead of being stored as an empty array.
    if (!merges.empty()) {
        gguf_set_arr_str(g, "tokenizer.ggml.merges", const_cast<const char **>(merges.data()), (int) merges.size());
    }
    // The same ids go into every vocabulary. In the SentencePiece list 1 and 2 are <s> and </s>,
    // in the WordPiece list [CLS] and [SEP]; in both BPE lists they fall on ordinary tokens.
    gguf_set_val_u32(g, "tokenizer.ggml.bos_token_id", 1);
    gguf_set_val_u32(g, "tokenizer.ggml.seperator_token_id", 2);
    gguf_set_val_u32(g, "tokenizer.ggml.cls_token_id", 1);
    gguf_set_val_bool(g, "tokenizer.ggml.add_bos_token", true);
    const bool ok = gguf_write_to_file(g, path.c_str(), false);
    gguf_free(g);
    return ok;
}

bool write_vocab_seeds(const std::string & dir) {
    // The bytes E2 96 81 are U+2581, the SentencePiece mark for a space. The literal is split
    // before "a" because a hex escape takes every hex digit that follows and would swallow the
    // letter.
    const std::vector<seed_token> spm = {
        { "<unk>", 0, 2 }, { "<s>", 0, 3 }, { "</s>", 0, 3 }, { "<0x0A>", 0, 6 }, { "<0xC3>", 0, 6 },
        { "\xE2\x96\x81" "a", -1, 1 }, { "b", -2, 1 }, { "ab", -1, 1 }, { "<|end|>", 0, 3 },
    };
    // C4 A0 and C4 8A are U+0120 and U+010A, the printable characters byte-level BPE uses for
    // space and newline.
    const std::vector<seed_token> bpe = {
        { "a", 0, 1 }, { "b", 0, 1 }, { "\xC4\xA0", 0, 1 }, { "\xC4\x8A", 0, 1 }, { "ab", 0, 1 },
        { "\xC4\xA0" "a", 0, 1 }, { "<|endoftext|>", 0, 3 }, { "<|im_end|>", 0, 3 },
    };
    const std::vector<seed_token> wpm = {
        { "[PAD]", 0, 3 }, { "[CLS]", 0, 3 }, { "[SEP]", 0, 3 }, { "\xE2\x96\x81" "a", 0, 1 }, { "b", 0, 1 },
        { "\xE2\x96\x81+", 0, 1 },
    };
    // Here a space is stored as itself and a raw byte as <0xC3>, unlike the byte-level list above.
    const std::vector<seed_token> old = {
        { "", 0, 1 }, { "a", 0, 1 }, { "b", 0, 1 }, { " ", 0, 1 }, { "<0xC3>", 0, 6 }, { "ab", 0, 1 },
    };
    // The chain stops at the first file that cannot be written. The third merge of the byte-level
    // list has two spaces between its parts, so that seed also carries a merge that is not a plain
    // pair.
    return write_vocab_seed(dir + "/vocab-spm.gguf", "llama", spm, {}) &&
           write_vocab_seed(dir + "/vocab-bpe.gguf", "gpt2", bpe, { "a b", "\xC4\xA0 a", "a  b" }) &&
           write_vocab_seed(dir + "/vocab-wpm.gguf", "bert", wpm, {}) &&
           write_vocab_seed(dir + "/vocab-bpe-old.gguf", "gpt2", old, { "a b" });
}

} // namespace

int main(int argc, char ** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s <seed dir> <corpus dir>\n", argv[0]);
        return 2;
    }
    // The results are not checked because the directories may exist already; if the seed directory
    // cannot be used, the first write fails and the exit code is 1. The corpus directory is only
    // created, and nothing is put in it here.
    mkdir(argv[1], 0755);
    mkdir(argv[2], 0755);
    const std::string dir = argv[1];
    return write_seed(dir + "/split0.gguf", true) && write_seed(dir + "/single.gguf", false) && write_vocab_seeds(dir)
               ? 0 : 1;
}
