// The RWKV vocabulary readers. Plain lines are decoded in one pass, each character to the byte it
// stands for and every other byte kept as it is: replacing the 256 texts one after another would
// let bytes produced by an earlier replacement join a later text (0xC3 then 0xA9 would turn into
// 0xE9). The files come from outside, so lines are read in bounded pieces, and a world file with a
// piece holding no hexadecimal digit adds no token at all.
#include "load/rwkv-vocab.h"

#include "adapter-state.h"
#include "unicode/unicode.h"
#include "util/utf8.h"

#include "ggml.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>

#include <sys/stat.h>

const std::array<std::string, 256> special = [] {
    std::array<std::string, 256> table;
    for (int b = 0; b < 256; ++b) {
        table[b] = unicode_byte_to_utf8(uint8_t(b));
    }
    return table;
}();

namespace {

// Every text of `special` is one code point below U+0144; this maps it back to its byte.
constexpr uint32_t k_special_cp_end = 0x144;
constexpr int      k_no_byte = -1;

const std::array<int, k_special_cp_end> & special_bytes() {
    static const std::array<int, k_special_cp_end> inverse = [] {
        std::array<int, k_special_cp_end> inv;
        inv.fill(k_no_byte);
        for (int b = 0; b < 256; ++b) {
            uint32_t cp = 0;
            const size_t len = utf8_decode(special[b].data(), special[b].size(), cp);
            GGML_ASSERT(len == special[b].size() && cp < k_special_cp_end);
            inv[cp] = b;
        }
        return inv;
    }();
    return inverse;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A piece of one or two characters read as a string-to-integer conversion in base 16 reads it:
// leading blanks and a sign allowed, reading stopping at the first character that is no digit.
// False when no digit is read at all.
bool read_hex_piece(const char * p, size_t n, int & value) {
    size_t i = 0;
    while (i < n && is_blank(p[i])) {
        ++i;
    }
    bool negative = false;
    if (i < n && (p[i] == '+' || p[i] == '-')) {
        negative = p[i] == '-';
        ++i;
    }
    int v = 0;
    size_t digits = 0;
    for (; i < n && hex_digit(p[i]) >= 0; ++i, ++digits) {
        v = v << 4 | hex_digit(p[i]);
    }
    if (digits == 0) {
        return false;
    }
    value = negative ? -v : v;
    return true;
}

std::string printable(const std::string & piece) {
    std::string out;
    for (const char c : piece) {
        const unsigned char u = uint8_t(c);
        if (u >= 0x20 && u < 0x7F) {
            out += c;
        } else {
            char hex[8];
            snprintf(hex, sizeof(hex), "\\x%02X", u);
            out += hex;
        }
    }
    return out;
}

struct file_closer {
    void operator()(FILE * f) const { fclose(f); }
};

using line_decoder = bool (*)(const std::string &, std::string &, std::string &);

// Splits the stream at newline bytes and decodes each piece, the one after the last newline
// included. False with `error` set at the first bad line.
bool decode_lines(FILE * f, line_decoder decode, std::vector<std::string> & tokens, std::string & error) {
    std::string line;
    std::string token;
    std::string what;
    size_t line_no = 1;
    const auto finish_line = [&]() {
        if (!decode(line, token, what)) {
            error = "line " + std::to_string(line_no) + ": " + what;
            return false;
        }
        tokens.push_back(token);
        line.clear();
        ++line_no;
        return true;
    };

    char buf[1 << 16];
    size_t got;
    while ((got = fread(buf, 1, sizeof(buf), f)) > 0) {
        const char * p = buf;
        const char * end = buf + got;
        while (p < end) {
            const char * nl = static_cast<const char *>(memchr(p, '\n', size_t(end - p)));
            const char * stop = nl ? nl : end;
            if (line.size() + size_t(stop - p) > k_rwkv_vocab_max_line_bytes) {
                error = "line " + std::to_string(line_no) + " is longer than " +
                        std::to_string(k_rwkv_vocab_max_line_bytes) + " bytes";
                return false;
            }
            line.append(p, stop);
            if (!nl) {
                break;
            }
            if (!finish_line()) {
                return false;
            }
            p = nl + 1;
        }
    }
    if (ferror(f)) {
        error = std::string("read error: ") + strerror(errno);
        return false;
    }
    return finish_line();
}

}  // namespace

bool rwkv_decode_plain_line(const std::string & line, std::string & token, std::string & /*error*/) {
    const auto & bytes = special_bytes();
    token.clear();
    for (size_t i = 0; i < line.size();) {
        uint32_t cp = 0;
        const size_t len = utf8_decode(line.data() + i, line.size() - i, cp);
        if (len != 0 && cp < k_special_cp_end && bytes[cp] != k_no_byte) {
            token.push_back(char(bytes[cp]));
            i += len;
        } else {
            // Stands for no byte: kept as it is, a whole character or a byte that starts none.
            const size_t keep = len != 0 ? len : 1;
            token.append(line, i, keep);
            i += keep;
        }
    }
    return true;
}

bool rwkv_decode_world_line(const std::string & line, std::string & token, std::string & error) {
    token.clear();
    token.reserve(line.size() / 2 + 1);
    // Pairs of characters from the start; an odd line ends in a one-character piece.
    for (size_t i = 0; i < line.size(); i += 2) {
        const size_t n = std::min<size_t>(2, line.size() - i);
        int value = 0;
        if (!read_hex_piece(line.data() + i, n, value)) {
            error = "'" + printable(line.substr(i, n)) + "' at column " + std::to_string(i + 1) +
                    " holds no hexadecimal digit";
            return false;
        }
        token.push_back(char(value & 0xFF));
    }
    return true;
}

bool rwkv_read_vocab_file(const std::string & path, rwkv_vocab_kind kind, std::vector<std::string> & out) {
    const bool is_world = kind == rwkv_vocab_kind::world;
    // Opening a pipe with no writer would wait for one for ever.
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        printf("\nRWKV %svocab file %s is not a regular file; no token was read from it\n", is_world ? "world " : "",
               path.c_str());
        return false;
    }
    std::unique_ptr<FILE, file_closer> f(ggml_fopen(path.c_str(), "rb"));
    if (!f) {
        fputs(is_world ? "Unable to open RWKV world vocab file" : "Unable to open RWKV vocab file", stdout);
        return false;
    }
    std::vector<std::string> tokens;
    if (is_world) {
        tokens.emplace_back("<<UNUSED_TOKEN>>");
    }
    std::string error;
    if (!decode_lines(f.get(), is_world ? rwkv_decode_world_line : rwkv_decode_plain_line, tokens, error)) {
        printf("\nRWKV %svocab file %s is malformed: %s; no token was read from it\n",
               is_world ? "world " : "", path.c_str(), error.c_str());
        return false;
    }
    out.insert(out.end(), std::make_move_iterator(tokens.begin()), std::make_move_iterator(tokens.end()));
    return true;
}

namespace {

// An image load on another thread may set the directory meanwhile.
std::string executable_path_with(const char * file_name) {
    const std::lock_guard<std::mutex> lock(executable_path_mutex);
    return executable_path + file_name;
}

} // namespace

bool read_rwkv_vocab() {
    const std::string path = executable_path_with("rwkv_vocab.embd");
    printf("\nReading vocab from %s", path.c_str());
    return rwkv_read_vocab_file(path, rwkv_vocab_kind::plain, rwkv_vocab);
}

bool read_rwkv_world_vocab() {
    const std::string path = executable_path_with("rwkv_world_vocab.embd");
    printf("\nReading world vocab from %s", path.c_str());
    return rwkv_read_vocab_file(path, rwkv_vocab_kind::world, rwkv_vocab);
}
