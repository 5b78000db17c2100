// RWKV vocabulary files. RWKV model files carry no vocabulary; it comes from one of two text
// files in the program's directory, one token per line, the line number giving the token id:
// "rwkv_vocab.embd" writes each byte as its text in `special` (the byte-level alphabet),
// "rwkv_world_vocab.embd" writes the bytes as hexadecimal pairs (ids from 1; id 0 is unused).
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

// Entry b is the text that stands for the byte b in the plain vocabulary file: bytes 33..126,
// 161..172 and 174..255 stand for the code point of the same value, the other 68 for U+0100..U+0143.
extern const std::array<std::string, 256> special;

// Longest line either reader accepts; real tokens are a few hundred bytes at most.
constexpr size_t k_rwkv_vocab_max_line_bytes = 65536;

// One line of each file decoded to the token's bytes. A plain line's characters that stand for no
// byte, and bytes that start no character, are kept as they are (so the plain decoder never fails);
// a world line's pieces are read as base-16 numbers (blanks and a sign before the digits, reading
// up to the first non-digit) and give their low 8 bits. False, with what is wrong in `error`, for a
// world piece holding no hexadecimal digit.
bool rwkv_decode_plain_line(const std::string & line, std::string & token, std::string & error);
bool rwkv_decode_world_line(const std::string & line, std::string & token, std::string & error);

enum class rwkv_vocab_kind { plain, world };

// Appends the tokens of the file at `path` to `out`: every piece between newline bytes is one
// token, the piece after the last newline included (so a final newline gives one empty token).
// A world file's tokens follow the fixed "<<UNUSED_TOKEN>>" of id 0. False, with `out` unchanged
// and a message on standard output, when the file cannot be opened or read or holds an overlong
// line or a malformed world line.
bool rwkv_read_vocab_file(const std::string & path, rwkv_vocab_kind kind, std::vector<std::string> & out);

// The same for executable_path followed by the file name, into rwkv_vocab.
bool read_rwkv_vocab();
bool read_rwkv_world_vocab();
