// Token to text. Byte-pair tokens are decoded from their byte-level form back to the bytes they
// stand for; SentencePiece-style and WordPiece tokens turn U+2581 into spaces; byte tokens give
// their one byte. After loading, every call answers from the piece cache. The older conversion,
// kept for vocabularies on the older tokeniser, skips the byte-level decoding and the cache.
// Ids outside the vocabulary give no text.
#include "vocab/llama-vocab.h"

#include "llama-impl.h"
#include "model/llama-model.h"
#include "unicode/unicode.h"

#include <climits>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace {

// U+2585, the text of an unknown token.
const char UNKNOWN_PIECE[] = "\xE2\x96\x85";

// What opens the text written for a byte-level code point outside the byte alphabet.
const char UNKNOWN_BYTE_MARK[] = "[UNK_BYTE_0x";

// A negative length is no room at all.
int32_t copy_piece(const char * piece, size_t n, char * buf, int32_t length) {
    if (length < 0 || n > (size_t) length) {
        return -(int32_t) n;
    }
    if (n > 0) {
        memcpy(buf, piece, n);
    }
    return (int32_t) n;
}

int32_t copy_piece(const std::string & piece, char * buf, int32_t length) {
    return copy_piece(piece.data(), piece.size(), buf, length);
}

// The byte of a "<0xXX>" text: up to two hexadecimal digits from position 3. The caller has
// checked the text's length.
uint8_t byte_token_value(const std::string & text) {
    unsigned value = 0;
    for (size_t i = 3; i < 5 && i < text.size(); ++i) {
        const char c = text[i];
        const int digit = c >= '0' && c <= '9' ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (digit < 0) {
            break;
        }
        value = value * 16 + (unsigned) digit;
    }
    return (uint8_t) value;
}

// A byte token as its byte; a text too short to hold one gives no text.
int32_t byte_piece(const std::string & text, char * buf, int32_t length) {
    if (text.size() < 3) {
        return 0;
    }
    if (length < 1) {
        return -1;
    }
    buf[0] = (char) byte_token_value(text);
    return 1;
}

int32_t unknown_piece(char * buf, int32_t length) {
    if (length < 3) {
        return -3;
    }
    memcpy(buf, UNKNOWN_PIECE, 3);
    return 3;
}

// Byte-level text back to its bytes. A code point outside the byte alphabet is written as
// "[UNK_BYTE_0x" + its UTF-8 bytes in hexadecimal + the whole token text + "]". Since each marker
// repeats the text, a long text of such code points grows with the square of its length: one whose
// piece would be longer than a 32-bit length can tell is refused before anything is built.
std::string llama_byte_level_decode(const std::string & text) {
    const std::vector<uint32_t> cpts = unicode_cpts_from_utf8(text);
    std::vector<int> bytes(cpts.size()); // the byte of each code point; -1 outside the alphabet
    size_t n_decoded = 0;
    for (size_t i = 0; i < cpts.size() && n_decoded <= (size_t) INT32_MAX; ++i) {
        const std::string utf8 = unicode_cpt_to_utf8(cpts[i]);
        try {
            bytes[i] = unicode_utf8_to_byte(utf8);
            n_decoded += 1;
        } catch (const std::out_of_range &) {
            bytes[i] = -1;
            n_decoded += strlen(UNKNOWN_BYTE_MARK) + 2 * utf8.size() + text.size() + 1;
        }
    }
    if (n_decoded > (size_t) INT32_MAX) {
        throw std::length_error(llama_format("a token text of %zu bytes decodes to more than %d bytes", text.size(),
                                             INT32_MAX));
    }
    std::string decoded;
    decoded.reserve(n_decoded);
    for (size_t i = 0; i < cpts.size(); ++i) {
        if (bytes[i] >= 0) {
            decoded += (char) bytes[i];
            continue;
        }
        decoded += UNKNOWN_BYTE_MARK;
        for (const char c : unicode_cpt_to_utf8(cpts[i])) {
            decoded += llama_format("%02x", (uint8_t) c);
        }
        decoded += text + "]";
    }
    return decoded;
}

} // namespace

int32_t llama_token_to_piece_old(const llama_vocab & vocab, llama_token token, char * buf, int32_t length) {
    if (!vocab.is_valid_id(token)) {
        return 0;
    }
    LLAMA_ASSERT(vocab.type != LLAMA_VOCAB_TYPE_NONE);
    const llama_vocab::token_data & data = vocab.id_to_token[token];
    switch (data.type) {
        case LLAMA_TOKEN_TYPE_NORMAL: {
            if (vocab.type != LLAMA_VOCAB_TYPE_SPM) {
                return copy_piece(data.text, buf, length);
            }
            std::string piece = data.text;
            llama_unescape_whitespace(piece);
            return copy_piece(piece, buf, length);
        }
        case LLAMA_TOKEN_TYPE_UNKNOWN: return unknown_piece(buf, length);
        case LLAMA_TOKEN_TYPE_BYTE:    return byte_piece(data.text, buf, length);
        default:                       return 0;
    }
}

int32_t llama_token_to_piece(const llama_vocab & vocab, llama_token token, char * buf, int32_t length, bool special) {
    if (vocab.use_older_tokenizer) {
        return llama_token_to_piece_old(vocab, token, buf, length);
    }
    if (!special) {
        LLAMA_ASSERT(vocab.type != LLAMA_VOCAB_TYPE_NONE);
    }
    if (!vocab.is_valid_id(token)) {
        return 0;
    }
    const llama_vocab::token_data & data = vocab.id_to_token[token];
    if (!special && data.type == LLAMA_TOKEN_TYPE_CONTROL) {
        return 0;
    }
    if (!vocab.cache_token_to_piece.empty()) {
        return copy_piece(vocab.cache_token_to_piece[token], buf, length);
    }

    const bool verbatim = data.type == LLAMA_TOKEN_TYPE_USER_DEFINED || (special && data.type == LLAMA_TOKEN_TYPE_CONTROL);
    switch (vocab.type) {
        case LLAMA_VOCAB_TYPE_BPE:
            if (data.type == LLAMA_TOKEN_TYPE_NORMAL) {
                return copy_piece(llama_byte_level_decode(data.text), buf, length);
            }
            return verbatim ? copy_piece(data.text, buf, length) : 0;
        case LLAMA_VOCAB_TYPE_SPM:
        case LLAMA_VOCAB_TYPE_WPM:
            if (data.type == LLAMA_TOKEN_TYPE_NORMAL) {
                std::string piece = data.text;
                llama_unescape_whitespace(piece);
                return copy_piece(piece, buf, length);
            }
            if (verbatim) {
                return copy_piece(data.text, buf, length);
            }
            if (data.type == LLAMA_TOKEN_TYPE_UNKNOWN) {
                return unknown_piece(buf, length);
            }
            // a WordPiece vocabulary has no byte tokens: such a type gives no text
            if (data.type == LLAMA_TOKEN_TYPE_BYTE && vocab.type == LLAMA_VOCAB_TYPE_SPM) {
                return byte_piece(data.text, buf, length);
            }
            return 0;
        case LLAMA_VOCAB_TYPE_NONE:
            break;
    }
    llama_log_warn("%s: Unknown Tokenization Error 3\n", "llama_token_to_piece");
    return 0;
}

std::string llama_token_piece(const llama_vocab & vocab, llama_token token, bool special) {
    std::string piece(8, '\0');
    int32_t n_tokens =
        llama_token_to_piece(vocab, token, piece.data(), (int32_t) piece.size(), special);
    if (n_tokens < 0) {
        piece.resize((size_t) -n_tokens);
        const int32_t check = llama_token_to_piece(vocab, token, piece.data(), (int32_t) piece.size(), special);
        LLAMA_ASSERT(check == -n_tokens);
        n_tokens = check;
    }
    piece.resize((size_t) n_tokens);
    return piece;
}

int32_t llama_token_to_piece(const struct llama_model * model, llama_token token, char * buf, int32_t length,
                             bool special) {
    return llama_token_to_piece(model->vocab, token, buf, length, special);
}

int32_t llama_token_to_piece_old(const struct llama_model * model, llama_token token, char * buf, int32_t length) {
    return llama_token_to_piece_old(model->vocab, token, buf, length);
}
