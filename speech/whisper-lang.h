// The language table: 100 languages, code to (id, full name), ids 0 to 99 without gaps, walked in
// code order. A language's token is the start-of-transcript id + 1 + its id.
#pragma once

#include <map>
#include <string>
#include <utility>

using whisper_lang_table_t = std::map<std::string, std::pair<int, std::string>>;

const whisper_lang_table_t & whisper_lang_table();

// The code of a language id, or null when the table has none (no log line).
const char * whisper_lang_code(int id);
