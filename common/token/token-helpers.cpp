// Token helpers (see token-helpers.h). Tokenising and token text call the engine once with a
// buffer sized for the common case (text length + 2 ids, 8 bytes of text) and once more only
// when the engine asks for more.
#include "token/token-helpers.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <unordered_map>

// Wraps the engine's buffer-filling calls in strings and vectors, and adds batch filling, KV cache
// printouts and embedding arithmetic. The wrappers share names with engine functions, and the
// argument list decides which is called: a pointer with a length reaches the engine, a std::string
// the wrapper. Conversions read a negative result as the size needed, negated, and repeat the call
// with exactly that much room. Both detokenisers build on llama_token_to_piece, both cache dumps
// walk the same flat cell array, and the embedding functions fall back to exact_dot when float
// squares leave their range. No state is kept between calls.
std::vector<llama_token> llama_tokenize(const struct llama_model * model, const std::string & text, bool add_special,
                                        bool parse_special) {
    const size_t n_max = text.size() + (add_special ? 2 : 0);
    if (n_max > size_t(INT32_MAX)) {
        throw std::length_error("llama_tokenize: text too long");
    }
    std::vector<llama_token> result(n_max);
    const int32_t n_tokens = llama_tokenize(model, text.data(), (int32_t) text.size(),
                                            result.data(), (int32_t) result.size(), add_special,
                                            parse_special);
    // With five slots offered and seven ids needed the engine returns -7; the vector grows to 7
    // and the second call must return 7.
    if (n_tokens < 0) {
        result.resize((size_t) -(int64_t) n_tokens);
        const int32_t check = llama_tokenize(model, text.data(), (int32_t) text.size(), result.data(),
                                             (int32_t) result.size(), add_special, parse_special);
        GGML_ASSERT(check == -n_tokens);
    } else {
        // Drops the unused slots, which would otherwise pass for tokens with id 0.
        result.resize((size_t) n_tokens);
    }
    return result;
}

std::vector<llama_token> llama_tokenize(const struct llama_context * ctx, const std::string & text, bool add_special,
                                        bool parse_special) {
    return llama_tokenize(llama_get_model(ctx), text, add_special, parse_special);
}

std::string llama_token_to_piece(const struct llama_context * ctx, llama_token token, bool special) {
    const llama_model * model = llama_get_model(ctx);
    std::vector<char> result(8, 0);
    // Despite its name, n_tokens counts bytes of text here. A 12-byte piece gives -12 and a second
    // call.
    const int n_tokens = llama_token_to_piece(model, token, result.data(), (int32_t) result.size(), special);
    if (n_tokens < 0) {
        result.resize((size_t) -n_tokens);
        const int check = llama_token_to_piece(model, token, result.data(), (int32_t) result.size(), special);
        GGML_ASSERT(check == -n_tokens);
        return std::string(result.data(), result.size());
    }
    // Built from the length, as the buffer is not treated as zero-terminated; a count of 0 gives
    // an empty string.
    return std::string(result.data(), (size_t) n_tokens);
}

std::string llama_detokenize_spm(const struct llama_context * ctx, const std::vector<llama_token> & tokens) {
    const llama_token bos = llama_token_bos(llama_get_model(ctx));
    // Index of the first token after an opening BOS. The empty test must come before tokens[0].
    // For BOS alone the index is 1, which the loop never reaches.
    const size_t      first = !tokens.empty() && tokens[0] == bos ? 1 : 0;
    std::string text;
    for (size_t i = 0; i < tokens.size(); ++i) {
        std::string piece = llama_token_to_piece(ctx, tokens[i], true);
        // Pieces " Hello" and " world" after a BOS join to the BOS text, then "Hello world": one
        // blank goes, later ones separate words.
        if (i == first && !piece.empty() && piece[0] == ' ') {
            piece.erase(0, 1);
        }
        text += piece;
    }
    return text;
}

std::string llama_detokenize_bpe(const struct llama_context * ctx, const std::vector<llama_token> & tokens) {
    std::string text;
    for (const llama_token t : tokens) {
        text += llama_token_to_piece(ctx, t, true);
    }
    return text;
}

bool llama_should_add_bos_token(const struct llama_model * model) {
    const int32_t add_bos = llama_add_bos_token(model);
    // An explicit 0 from the model wins even for a SentencePiece vocabulary; only -1 falls through
    // to the vocabulary type.
    return add_bos != -1 ? add_bos != 0 : llama_vocab_type(model) == LLAMA_VOCAB_TYPE_SPM;
}

void llama_batch_clear(struct llama_batch & batch) {
    // Resets the count alone; old entries stay in the arrays until llama_batch_add overwrites them
    // from index 0.
    batch.n_tokens = 0;
}

void llama_batch_add(struct llama_batch & batch, llama_token id, llama_pos pos, const std::vector<llama_seq_id> & seq_ids,
                     bool logits) {
    const int32_t i = batch.n_tokens;
    batch.token[i]    = id;
    batch.pos[i]      = pos;
    batch.n_seq_id[i] = (int32_t) seq_ids.size();
    for (size_t s = 0; s < seq_ids.size(); ++s) {
        // seq_id[i] must already have room for every id in seq_ids.
        batch.seq_id[i][s] = seq_ids[s];
    }
    batch.logits[i] = logits;
    batch.n_tokens++;
}

namespace {

// The count dump passes an empty end, since its rows begin with a line break; the sequence dump
// passes a newline because its legend follows.
void print_view_header(const llama_kv_cache_view & view, const char * end) {
    printf("=== Dumping KV cache. total cells %d, max sequences per cell %d, populated cells %d, total tokens in cache %d, "
           "largest empty slot=%d @ %d%s",
           view.n_cells, view.n_seq_max, view.used_cells, view.token_count, view.max_contiguous,
           view.max_contiguous_idx, end);
}

} // namespace

void llama_kv_cache_dump_view(const struct llama_kv_cache_view & view, int row_size) {
    static const char slot_chars[] = ".123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz+";
    print_view_header(view, "");
    const llama_seq_id * seqs = view.cells_sequences;
    // Cell i owns the n_seq_max entries from i * n_seq_max on, so the pointer moves in step with
    // i.
    for (int i = 0; i < view.n_cells; ++i, seqs += view.n_seq_max) {
        // row_size must not be zero, as it is the divisor.
        if (i % row_size == 0) {
            printf("\n%5d: ", i);
        }
        int count = 0;
        for (int j = 0; j < view.n_seq_max; ++j) {
            count += seqs[j] >= 0;
        }
        // Index 0 is '.', 10 is 'A', 61 is 'z'; 62 or more sequences show as '+'.
        putchar(slot_chars[count < 62 ? count : 62]);
    }
    printf("\n=== Done dumping\n");
}

void llama_kv_cache_dump_view_seqs(const struct llama_kv_cache_view & view, int row_size) {
    static const char slot_chars[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    // Leaves out the terminating zero, so 62 characters can be assigned.
    constexpr size_t  n_chars = sizeof(slot_chars) - 1;
    print_view_header(view, "\n");

    std::unordered_map<llama_seq_id, size_t> legend;
    const llama_seq_id * seqs = view.cells_sequences;
    for (int i = 0; i < view.n_cells && legend.size() < n_chars; ++i, seqs += view.n_seq_max) {
        for (int j = 0; j < view.n_seq_max && legend.size() < n_chars; ++j) {
            if (seqs[j] >= 0) {
                // emplace keeps an existing entry, so ids are numbered by first appearance: 5, 0,
                // 5 gives 5 index 0 and 0 index 1.
                legend.emplace(seqs[j], legend.size());
            }
        }
    }
    printf("=== Sequence legend: ");
    for (const auto & [seq, idx] : legend) {
        // Prints the index, not the character: index 10 appears in the cells as 'A'. The map's
        // order is unspecified.
        printf("%zu=%d, ", idx, seq);
    }
    printf("'+'=other sequence ids");

    seqs = view.cells_sequences;
    for (int i = 0; i < view.n_cells; ++i, seqs += view.n_seq_max) {
        if (i % row_size == 0) {
            printf("\n%5d: ", i);
        }
        for (int j = 0; j < view.n_seq_max; ++j) {
            const auto it = seqs[j] < 0 ? legend.end() : legend.find(seqs[j]);
            // The negative test comes first, so a free slot prints '.' and never '+'.
            putchar(seqs[j] < 0 ? '.' : it != legend.end() ? slot_chars[it->second] : '+');
        }
        putchar(' ');
    }
    printf("\n=== Done dumping\n");
}

namespace {

// Single-precision squares overflow for entries past about 1.8e19 and lose all or most of their
// digits below about 1e-19, which would turn a non-zero vector into zeros (or a wrong length)
// and a cosine into NaN. Products of two floats are exact in double precision.
bool is_out_of_float_range(double sum_of_squares) {
    // A zero sum counts as out of range too, so a zero vector also goes through exact_dot.
    return !std::isfinite(sum_of_squares) || sum_of_squares < (double) FLT_MIN;
}

double exact_dot(const float * a, const float * b, int n) {
    double sum = 0.0;
    for (int i = 0; i < n; ++i) {
        // Both factors are widened before multiplying; widening the product would keep a float
        // overflow.
        sum += (double) a[i] * (double) b[i];
    }
    return sum;
}

} // namespace

void llama_embd_normalize(const float * inp, float * out, int n) {
    double sum = 0.0;
    for (int i = 0; i < n; ++i) {
        sum += inp[i] * inp[i];
    }
    if (is_out_of_float_range(sum)) {
        const double exact = exact_dot(inp, inp, n);
        // For {3e-30, 4e-30} the float squares vanish, but exact is 2.5e-59 and the norm 5e-30,
        // giving {0.6, 0.8}.
        if (exact > 0.0 && std::isfinite(exact)) {
            // Its inverse may not be a float either: divide in double.
            const double norm = std::sqrt(exact);
            for (int i = 0; i < n; ++i) {
                out[i] = (float) (inp[i] / norm);
            }
            return;
        }
    }
    const double norm  = std::sqrt(sum);
    // A zero vector arrives here with norm 0; scale 0 avoids dividing by it.
    const float  scale = norm > 0.0 ? (float) (1.0 / norm) : 0.0f;
    for (int i = 0; i < n; ++i) {
        out[i] = inp[i] * scale;
    }
}

float llama_embd_similarity_cos(const float * embd1, const float * embd2, int n) {
    double sum = 0.0, sum1 = 0.0, sum2 = 0.0;
    for (int i = 0; i < n; ++i) {
        sum  += embd1[i] * embd2[i];
        sum1 += embd1[i] * embd1[i];
        sum2 += embd2[i] * embd2[i];
    }
    // Testing the two square sums suffices against overflow, since no product exceeds the larger
    // of its two squares. All three sums are then redone, so numerator and denominator stay
    // consistent.
    if (is_out_of_float_range(sum1) || is_out_of_float_range(sum2)) {
        sum  = exact_dot(embd1, embd2, n);
        sum1 = exact_dot(embd1, embd1, n);
        sum2 = exact_dot(embd2, embd2, n);
    }
    return (float) (sum / (std::sqrt(sum1) * std::sqrt(sum2)));
}
