// The llama_v2 engine's two tokenizers over the context's vocabulary: the current one merges
// adjacent pieces by vocabulary score (ties to the leftmost pair) and falls back to the byte tokens
// 3..258; the legacy one picks, over raw bytes, the segmentation with the largest sum of squared
// token lengths. And the id-to-text lookup. Special ids are fixed: 1, 2, 13.
#include "llama-v2-impl.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <queue>

namespace {

struct llama_v2_sp_symbol {
    using index = int;
    index prev;
    index next;
    const char * text;
    size_t len;
};

// A not-a-number score (from a file) ranks lowest, so the queue keeps a strict order.
float rank_of(float score) {
    return std::isnan(score) ? -std::numeric_limits<float>::infinity() : score;
}

struct llama_v2_sp_bigram {
    struct comparator {
        bool operator()(const llama_v2_sp_bigram & l, const llama_v2_sp_bigram & r) const {
            const float sl = rank_of(l.score);
            const float sr = rank_of(r.score);
            return (sl < sr) || (sl == sr && l.left > r.left);
        }
    };
    using queue_storage = std::vector<llama_v2_sp_bigram>;
    using queue = std::priority_queue<llama_v2_sp_bigram, queue_storage, comparator>;
    llama_v2_sp_symbol::index left;
    llama_v2_sp_symbol::index right;
    float score;
    size_t size;
};

// Bytes of the piece a byte starts, from its high four bits (continuation bytes are not checked).
size_t utf8_len(char src) {
    static const size_t lookup[] = { 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4 };
    return lookup[static_cast<uint8_t>(src) >> 4];
}

} // namespace

struct llama_v2_tokenizer {
    explicit llama_v2_tokenizer(const llama_v2_vocab & vocab) : vocab_(vocab) {}

    void tokenize(const std::string & text, std::vector<llama_v2_vocab::id> & output) {
        // split string into utf8 chars
        int index = 0;
        size_t offs = 0;
        while (offs < text.size()) {
            llama_v2_sp_symbol sym;
            const size_t char_len = std::min(text.size() - offs, utf8_len(text[offs]));
            sym.text = text.c_str() + offs;
            sym.len = char_len;
            offs += char_len;
            sym.prev = index - 1;
            sym.next = offs == text.size() ? -1 : index + 1;
            index++;
            symbols_.emplace_back(sym);
        }

        // seed the work queue with all possible 2-character tokens.
        for (size_t i = 1; i < symbols_.size(); ++i) {
            try_add_bigram(i - 1, i);
        }

        // keep substituting the highest frequency pairs for as long as we can.
        while (!work_queue_.empty()) {
            auto bigram = work_queue_.top();
            work_queue_.pop();

            auto & left_sym = symbols_[bigram.left];
            auto & right_sym = symbols_[bigram.right];

            // if one of the symbols already got merged, skip it.
            if (left_sym.len == 0 || right_sym.len == 0 || left_sym.len + right_sym.len != bigram.size) {
                continue;
            }

            // merge the right sym into the left one
            left_sym.len += right_sym.len;
            right_sym.len = 0;

            // remove the right sym from the chain
            left_sym.next = right_sym.next;
            if (right_sym.next >= 0) {
                symbols_[right_sym.next].prev = bigram.left;
            }

            // find more substitutions
            try_add_bigram(left_sym.prev, bigram.left);
            try_add_bigram(bigram.left, left_sym.next);
        }

        for (int i = 0; i != -1; i = symbols_[i].next) {
            auto & symbol = symbols_[i];
            auto token = vocab_.token_to_id.find(std::string(symbol.text, symbol.len));

            if (token == vocab_.token_to_id.end()) {
                // output any symbols that did not form tokens as bytes.
                for (int j = 0; j < (int) symbol.len; ++j) {
                    llama_v2_vocab::id token_id = static_cast<uint8_t>(symbol.text[j]) + 3;
                    output.push_back(token_id);
                }
            } else {
                output.push_back((*token).second);
            }
        }
    }

private:
    void try_add_bigram(int left, int right) {
        if (left == -1 || right == -1) {
            return;
        }

        const std::string text = std::string(symbols_[left].text, symbols_[left].len + symbols_[right].len);
        auto token = vocab_.token_to_id.find(text);

        if (token == vocab_.token_to_id.end()) {
            return;
        }

        if (static_cast<size_t>((*token).second) >= vocab_.id_to_token.size()) {
            return;
        }

        const auto & tok_score = vocab_.id_to_token[(*token).second];

        llama_v2_sp_bigram bigram;
        bigram.left = left;
        bigram.right = right;
        bigram.score = tok_score.score;
        bigram.size = text.size();
        work_queue_.push(bigram);
    }

    const llama_v2_vocab & vocab_;
    std::vector<llama_v2_sp_symbol> symbols_;
    llama_v2_sp_bigram::queue work_queue_;
};

// The ids into the caller's buffer, or the negative of their number (and a message naming the
// function) when it is too small.
static int copy_ids(const char * func, const std::vector<llama_v2_vocab::id> & res, llama_v2_token * tokens,
                    int n_max_tokens) {
    if (n_max_tokens < (int) res.size()) {
        fprintf(stderr, "%s: too many tokens\n", func);
        return -((int) res.size());
    }
    std::copy(res.begin(), res.end(), tokens);
    return (int) res.size();
}

static std::vector<llama_v2_vocab::id> llama_v2_tokenize_internal(const llama_v2_vocab & vocab,
                                                                   const std::string & text, bool bos) {
    llama_v2_tokenizer tokenizer(vocab);
    std::vector<llama_v2_vocab::id> output;

    if (text.empty()) {
        return output;
    }
    if (bos) {
        output.push_back(llama_v2_token_bos());
    }
    tokenizer.tokenize(text, output);
    return output;
}

int llama_v2_tokenize(struct llama_v2_context * ctx, const char * text, llama_v2_token * tokens, int n_max_tokens,
                      bool add_bos) {
    return copy_ids(__func__, llama_v2_tokenize_internal(ctx->vocab, text, add_bos), tokens, n_max_tokens);
}

std::vector<llama_v2_token> llama_v2_tokenize(struct llama_v2_context * ctx, const std::string & text, bool add_bos) {
    // every id covers at least one byte: this always suffices
    std::vector<llama_v2_token> res(text.size() + (int) add_bos);
    const int n = llama_v2_tokenize(ctx, text.c_str(), res.data(), res.size(), add_bos);
    res.resize(std::max(n, 0));
    return res;
}

// ---------------------------------------------------------------------------------------------
// Legacy tokenizer

std::vector<llama_v2_vocab::id> legacy_llama_v2_tokenize(const llama_v2_vocab & vocab, const std::string & text,
                                                         bool bos) {
    // The longest token text this tokenizer looks for.
    const int MAX_TOKEN_LEN = 18;
    std::vector<llama_v2_vocab::id> res;
    std::vector<int> score;
    std::vector<llama_v2_vocab::id> prev;
    const int len = (int) text.length();

    // Whether the first i bytes have a segmentation at all: a cover of the whole text must never lose
    // to a tail that starts where no token ends, or its head would be dropped.
    std::vector<bool> covered;

    score.resize(len + 1);
    prev.resize(len + 1);
    covered.resize(len + 1);
    covered[0] = true;

    // Forward pass
    for (int i = 0; i < len; i++) {
        const int max_len = std::min(len - i, MAX_TOKEN_LEN);
        for (int sub_len = 1; sub_len <= max_len; sub_len++) {
            auto sub = text.substr(i, sub_len);
            auto token = vocab.token_to_id.find(sub);
            if (token != vocab.token_to_id.end()) {
                const int token_score = sub.length() * sub.length();
                const int local_score = score[i] + token_score;
                const int next = i + sub_len;
                if (covered[i] > covered[next] || (covered[i] == covered[next] && score[next] < local_score)) {
                    score[next] = local_score;
                    prev[next] = (*token).second;
                    covered[next] = covered[i];
                }
            }
        }
    }

    // Backward pass
    int i = len;
    while (i > 0) {
        const llama_v2_vocab::id token_id = prev[i];
        if (token_id == 0) {
            // the callers take what was found (the text's tail) and go on
            printf("failed to tokenize string!\n");
            break;
        }
        res.push_back(token_id);
        const auto & token = vocab.id_to_token.at(token_id).text;
        i -= token.length();
    }

    if (bos) {
        res.push_back(llama_v2_token_bos());
    }

    // the backward pass collected the tokens last first
    std::reverse(res.begin(), res.end());

    return res;
}

int legacy_llama_v2_tokenize(struct llama_v2_context * ctx, const char * text, llama_v2_token * tokens,
                             int n_max_tokens, bool add_bos) {
    return copy_ids(__func__, legacy_llama_v2_tokenize(ctx->vocab, text, add_bos), tokens, n_max_tokens);
}

std::vector<llama_v2_token> legacy_llama_v2_tokenize(struct llama_v2_context * ctx, const std::string & text,
                                                     bool add_bos) {
    std::vector<llama_v2_token> res(8096);
    const int n = legacy_llama_v2_tokenize(ctx, text.c_str(), res.data(), res.size(), add_bos);
    // A text of more ids than the buffer holds gives its whole list, as the callers expect ids.
    if (n < 0) {
        return legacy_llama_v2_tokenize(ctx->vocab, text, add_bos);
    }
    res.resize(n);
    return res;
}

const char * llama_v2_token_to_str(const struct llama_v2_context * ctx, llama_v2_token token) {
    if (token < 0 || token >= llama_v2_n_vocab(ctx)) {
        return nullptr;
    }
    return ctx->vocab.id_to_token[token].text.c_str();
}

llama_v2_token llama_v2_token_bos(void) { return 1; }
llama_v2_token llama_v2_token_eos(void) { return 2; }
llama_v2_token llama_v2_token_nl(void) { return 13; }
