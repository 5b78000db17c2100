// Text to whisper token ids: the text is split into words (contractions, runs of letters, of digits,
// of other characters, each with an optional leading space, and runs of white space), and each word
// is cut from the left into the longest pieces that are token texts of the vocabulary.
#pragma once

#include "whisper-impl.h"

#include <string_view>
#include <vector>

// The words of a text in order (they cover it exactly). Character classes are those of the "C"
// locale: ASCII letters, digits and white space; every other byte is of the third kind.
std::vector<std::string_view> whisper_split_words(std::string_view text);

// The ids of a text; bytes no token covers are dropped after an "unknown token" error line each.
std::vector<whisper_token> whisper_vocab_tokenize(const whisper_vocab & vocab, std::string_view text);
