// The pre-tokeniser: applies a vocabulary's list of expressions one after another, each to the
// pieces the one before left, and returns the pieces in byte-level form. Known expressions take
// the hand-written splitters; expressions with the category escapes \p{N}, \p{L}, \p{P} run as a
// byte regex over a text collapsed to one byte per code point; the rest run as a wide regex.
#include "unicode/unicode-split.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>
#include <regex>
#include <stdexcept>
#include <unordered_map>

const char * const UNICODE_REGEX_GPT2 =
    "'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)";
const char * const UNICODE_REGEX_LLAMA3 =
    "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|"
    "\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";
const char * const UNICODE_REGEX_LLAMA3_CLASSES =
    "(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}{1,3}|"
    " ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";

const char * const UNICODE_REGEX_TRAILING_SPACE = "\\s+$";

namespace {

struct category_escape {
    const char * escape;       // exact five-character text
    uint16_t category;
    char placeholder;          // the collapsed byte for non-ASCII code points of the category
    const char * ascii_ranges; // the ASCII members, in bracket-expression syntax
};

// Ordered by escape text.
constexpr category_escape CATEGORY_ESCAPES[] = {
    {"\\p{L}", codepoint_flags::LETTER, '\xD2', "A-Za-z"},
    {"\\p{N}", codepoint_flags::NUMBER, '\xD1', "0-9"},
    {"\\p{P}", codepoint_flags::PUNCTUATION, '\xD3', "!-#%-*,-/:-;?-@\\[-\\]_\\{\\}"},
};
constexpr char OTHER_PLACEHOLDER = '\xD0';
// Non-ASCII whitespace (U+00A0, U+3000, ...) must still match "\s" and fail "\S" in the byte
// engine, which knows only ASCII whitespace; no category escape names whitespace, and none of the
// expressions tells the vertical tab from other whitespace.
constexpr char WHITESPACE_PLACEHOLDER = '\x0B';

const category_escape * find_escape(const std::string & s, size_t at) {
    for (const auto & e : CATEGORY_ESCAPES) {
        if (s.compare(at, 5, e.escape) == 0) {
            return &e;
        }
    }
    return nullptr;
}

bool has_category_escape(const std::string & expr) {
    for (const auto & e : CATEGORY_ESCAPES) {
        if (expr.find(e.escape) != std::string::npos) {
            return true;
        }
    }
    return false;
}

enum class fast_split { none, gpt2, llama3 };

fast_split fast_split_for(const std::string & expr) {
    static const std::unordered_map<std::string, fast_split> known = {
        {UNICODE_REGEX_GPT2, fast_split::gpt2},
        {UNICODE_REGEX_LLAMA3, fast_split::llama3},
        {UNICODE_REGEX_LLAMA3_CLASSES, fast_split::llama3},
    };
    const auto it = known.find(expr);
    return it == known.end() ? fast_split::none : it->second;
}

// Compiled expressions are kept per thread: vocabularies use a handful of fixed expressions, and
// compiling one costs far more than splitting a prompt with it. Bounded so that odd callers with
// many distinct expressions cannot grow it without end.
template <class Regex, class Compile>
const Regex & cached_regex(const std::string & expr, Compile compile) {
    thread_local std::unordered_map<std::string, Regex> cache;
    auto it = cache.find(expr);
    if (it == cache.end()) {
        if (cache.size() >= 32) {
            cache.clear();
        }
        it = cache.emplace(expr, compile()).first;
    }
    return it->second;
}

// Matches are confined to each piece, so lookaheads see nothing past its end. Unmatched text
// becomes pieces of its own; zero-length matches give zero-length pieces.
template <class CharT, class Traits>
std::vector<size_t> regex_split_pieces(const std::basic_string<CharT> & text, const std::basic_regex<CharT, Traits> & re,
                                       const std::vector<size_t> & offsets) {
    using iterator = std::regex_iterator<const CharT *, CharT, Traits>;
    std::vector<size_t> out;
    out.reserve(offsets.size());
    size_t start = 0;
    for (size_t n : offsets) {
        const CharT * begin = text.data() + start;
        size_t p = 0;
        for (iterator it(begin, begin + n, re), end; it != end; ++it) {
            const size_t match_start = size_t((*it)[0].first - begin);
            const size_t match_len = size_t((*it)[0].length());
            if (match_start > p) {
                out.push_back(match_start - p);
            }
            out.push_back(match_len);
            p = match_start + match_len;
        }
        if (p < n) {
            out.push_back(n - p);
        }
        start += n;
    }
    return out;
}

// libstdc++'s regex executor recurses at least once per matched character (a few hundred bytes of
// stack each), so one long run in a prompt (a base64 blob, a line of 50 000 dashes) would overflow
// the thread's stack. Texts with such pieces are matched on a helper thread whose stack is sized
// for the longest one; short pieces, the common case, stay on the caller's thread.
constexpr size_t INLINE_PIECE_LIMIT = 1024;            // code points
constexpr size_t STACK_BYTES_PER_CPT = 1024;           // about four times what the executor uses
constexpr size_t MAX_HELPER_STACK = size_t(4) << 30;

template <class Work>
void run_with_stack(size_t stack_bytes, Work & work) {
    struct job {
        Work * work;
        std::exception_ptr error;
    } j{&work, nullptr};
    void * (*entry)(void *) = [](void * p) -> void * {
        auto * jp = static_cast<job *>(p);
        try {
            (*jp->work)();
        } catch (...) {
            jp->error = std::current_exception();
        }
        return nullptr;
    };
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int rc = pthread_attr_setstacksize(&attr, stack_bytes);
    pthread_t thread;
    if (rc == 0) {
        rc = pthread_create(&thread, &attr, entry, &j);
    }
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        throw std::runtime_error("Failed to process regex: cannot create a " + std::to_string(stack_bytes >> 20) +
                                 " MiB stack for a long piece");
    }
    pthread_join(thread, nullptr);
    if (j.error) {
        std::rethrow_exception(j.error);
    }
}

template <class CharT, class Traits>
std::vector<size_t> regex_split_pieces_safely(const std::basic_string<CharT> & text, const std::basic_regex<CharT, Traits> & re,
                                              const std::vector<size_t> & offsets) {
    size_t longest = 0;
    for (size_t n : offsets) {
        longest = std::max(longest, n);
    }
    if (longest <= INLINE_PIECE_LIMIT) {
        return regex_split_pieces(text, re, offsets);
    }
    if (longest > MAX_HELPER_STACK / STACK_BYTES_PER_CPT) {
        throw std::runtime_error("Failed to process regex: a piece of " + std::to_string(longest) +
                                 " code points is too long");
    }
    std::vector<size_t> out;
    auto work = [&] { out = regex_split_pieces(text, re, offsets); };
    run_with_stack(longest * STACK_BYTES_PER_CPT + (size_t(1) << 20), work);
    return out;
}

// The wide engine's classes follow the global locale, under which "\s" is ASCII whitespace only;
// the expressions mean every whitespace code point (U+00A0, U+3000, ...), as the hand-written
// splitters and the collapsed text take it.
struct unicode_wregex_traits : std::regex_traits<wchar_t> {
    bool isctype(wchar_t c, char_class_type f) const {
        const char_class_type space(std::ctype_base::space);
        return std::regex_traits<wchar_t>::isctype(c, f) ||
               ((f & space) == space && unicode_cpt_flags(uint32_t(c)).has(codepoint_flags::WHITESPACE));
    }
};

using unicode_wregex = std::basic_regex<wchar_t, unicode_wregex_traits>;

std::wstring to_wide(const std::vector<uint32_t> & cpts) {
    static_assert(sizeof(wchar_t) == 4, "the wide path needs 32-bit wide characters");
    std::wstring out;
    out.reserve(cpts.size());
    for (uint32_t cp : cpts) {
        if (cp > 0x10FFFF) {
            throw std::range_error("wstring_convert::from_bytes");
        }
        out.push_back(wchar_t(cp));
    }
    return out;
}

std::vector<size_t> split_collapsed(const std::string & collapsed, const std::string & expr, const std::vector<size_t> & offsets) {
    for (uint32_t cp : unicode_cpts_from_utf8(expr)) {
        if (cp > 0x7F) {
            throw std::runtime_error("Regex includes both unicode categories and non-ASCII characters - not supported");
        }
    }
    const auto & re = cached_regex<std::regex>(expr, [&] {
        return std::regex(unicode_collapse_regex(expr), std::regex_constants::ECMAScript);
    });
    return regex_split_pieces_safely(collapsed, re, offsets);
}

// "\s+$" matches only the whitespace run that ends a piece. The regex engine finds it by trying
// every start, each scanning to the end of its run, so a long run of whitespace that does not end
// its piece costs time quadratic in its length (a million spaces before a digit: hours). Scanning
// back from the piece's end finds the same run, with "\s" classed by the engine's own traits.
std::vector<size_t> split_trailing_space(const std::wstring & text, const std::vector<size_t> & offsets) {
    const unicode_wregex_traits traits;
    const wchar_t name = L's';
    const auto space = traits.lookup_classname(&name, &name + 1);
    std::vector<size_t> out;
    out.reserve(offsets.size());
    size_t start = 0;
    for (size_t n : offsets) {
        size_t k = n;
        while (k > 0 && traits.isctype(text[start + k - 1], space)) {
            --k;
        }
        // as the engine splits: the text before the run, then the run; an empty piece has no match
        if (k > 0) {
            out.push_back(k);
        }
        if (k < n) {
            out.push_back(n - k);
        }
        start += n;
    }
    return out;
}

std::vector<size_t> split_wide(const std::vector<uint32_t> & cpts, const std::string & expr, const std::vector<size_t> & offsets) {
    const std::wstring wtext = to_wide(cpts);
    if (expr == UNICODE_REGEX_TRAILING_SPACE) {
        return split_trailing_space(wtext, offsets);
    }
    const auto & re = cached_regex<unicode_wregex>(expr, [&] {
        return unicode_wregex(to_wide(unicode_cpts_from_utf8(expr)), std::regex_constants::ECMAScript);
    });
    return regex_split_pieces_safely(wtext, re, offsets);
}

// The byte-level alphabet as fixed-size records: every entry is one or two bytes of UTF-8.
struct byte_text {
    char bytes[2];
    uint8_t len;
};

std::array<byte_text, 256> byte_alphabet_texts() {
    std::array<byte_text, 256> out{};
    for (int b = 0; b < 256; ++b) {
        const std::string & s = unicode_byte_to_utf8(uint8_t(b));
        out[b].len = uint8_t(s.size());
        s.copy(out[b].bytes, s.size());
    }
    return out;
}

}  // namespace

std::string unicode_collapse_categories(const std::vector<uint32_t> & cpts) {
    std::string out(cpts.size(), OTHER_PLACEHOLDER);
    for (size_t i = 0; i < cpts.size(); ++i) {
        const uint32_t cp = cpts[i];
        if (cp < 0x80) {
            out[i] = char(cp);
            continue;
        }
        const codepoint_flags flags = unicode_cpt_flags(cp);
        if (flags.has(codepoint_flags::WHITESPACE)) {
            out[i] = WHITESPACE_PLACEHOLDER;
            continue;
        }
        const uint16_t category = flags.category();
        for (const auto & e : CATEGORY_ESCAPES) {
            if (e.category == category) {
                out[i] = e.placeholder;
            }
        }
    }
    return out;
}

std::string unicode_collapse_regex(const std::string & expr) {
    std::string out;
    out.reserve(expr.size() * 2);
    bool inside_brackets = false;
    for (size_t i = 0; i < expr.size(); ++i) {
        const char c = expr[i];
        const bool escaped = i > 0 && expr[i - 1] == '\\';
        if (c == '[' && !escaped) {
            inside_brackets = true;
        } else if (c == ']' && inside_brackets && !escaped) {
            inside_brackets = false;
        } else if (c == '\\' && i + 4 < expr.size() && expr[i + 1] == 'p' && expr[i + 2] == '{' && expr[i + 4] == '}') {
            if (const category_escape * e = find_escape(expr, i)) {
                if (!inside_brackets) {
                    out += '[';
                }
                out += e->placeholder;
                out += e->ascii_ranges;
                if (!inside_brackets) {
                    out += ']';
                }
                i += 4;
                continue;
            }
        }
        out += c;
    }
    return out;
}

std::vector<std::string> unicode_regex_split(const std::string & text, const std::vector<std::string> & regex_exprs) {
    const std::vector<uint32_t> cpts = unicode_cpts_from_utf8(text);
    if (cpts.empty()) {
        return {};
    }
    // Built once, when the first expression that needs it reaches the regex engine.
    std::string collapsed;

    std::vector<size_t> offsets = {cpts.size()};
    for (const auto & expr : regex_exprs) {
        const fast_split fast = fast_split_for(expr);
        if (fast != fast_split::none) {
            auto pieces = fast == fast_split::gpt2 ? unicode_fast_split_gpt2(cpts, offsets)
                                                   : unicode_fast_split_llama3(cpts, offsets);
            if (!pieces.empty()) {
                offsets = std::move(pieces);
                continue;
            }
        }
        try {
            if (!has_category_escape(expr)) {
                offsets = split_wide(cpts, expr, offsets);
                continue;
            }
            if (collapsed.empty()) {
                collapsed = unicode_collapse_categories(cpts);
            }
            offsets = split_collapsed(collapsed, expr, offsets);
        } catch (const std::regex_error & e) {
            fprintf(stderr, "Failed to process regex: '%s'\n", expr.c_str());
            fprintf(stderr, "Regex error: %s\n", e.what());
            throw std::runtime_error("Failed to process regex");
        }
    }

    static const auto alphabet = byte_alphabet_texts();
    std::vector<std::string> words;
    words.reserve(offsets.size());
    size_t start = 0;
    for (size_t n : offsets) {
        // Each code point takes at most 4 bytes of UTF-8 and each byte at most 2 of byte-level text:
        // short words are assembled on the stack and copied into their string once.
        char stack_buf[256];
        std::string long_buf;
        char * out = stack_buf;
        if (n * 8 > sizeof(stack_buf)) {
            long_buf.resize(n * 8);
            out = long_buf.data();
        }
        size_t len = 0;
        for (size_t i = start; i < start + n; ++i) {
            char utf8[4];
            const size_t k_end = unicode_cpt_to_utf8(cpts[i], utf8);
            for (size_t k = 0; k < k_end; ++k) {
                const byte_text & t = alphabet[uint8_t(utf8[k])];
                out[len] = t.bytes[0];
                out[len + 1] = t.bytes[1];
                len += t.len;
            }
        }
        words.emplace_back(out, len);
        start += n;
    }
    return words;
}
