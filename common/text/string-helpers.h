// Small text helpers of the common library: trimming, splitting, escape processing, a random
// prompt opening, the parser of one metadata override ("KEY=TYPE:VALUE") and a strict UTF-8
// reader. Stateless.
#pragma once

#include "llama.h"

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

// A copy without leading and trailing white space (blank, \t, \n, \v, \f, \r).
std::string string_strip(const std::string & str);

// The pieces between separators; empty pieces are kept, so there is always at least one.
std::vector<std::string> string_split(std::string input, char separator);

// Rewrites \n \r \t \' \" \\ and \xHH in place; other escapes and a final backslash stay.
void string_process_escapes(std::string & input);

// One of ten opening texts; advances the generator by one draw.
std::string string_random_prompt(std::mt19937 & rng);

// Appends one override parsed from "KEY=int:N", "KEY=float:X", "KEY=bool:true|false" or
// "KEY=str:TEXT" (KEY 1 to 127 bytes); false with a message on standard error when the text is
// malformed.
bool string_parse_kv_override(const char * data, std::vector<llama_model_kv_override> & overrides);

// The length of the UTF-8 sequence at s[i] (i < s.size()) in its shortest form and at most
// U+10FFFF, its code point in `cp`; 0 when the bytes there are no such sequence. An overlong form
// would let a '/' or a control character hide behind other bytes.
size_t string_utf8_at(const std::string & s, size_t i, uint32_t & cp);
