// Replace-all: the engine's string helper under the adapter's name.
#include "util/string-replace.h"

#include "unicode/unicode.h"

void utreplace(std::string & text, const std::string & search, const std::string & replacement) {
    replace_all(text, search, replacement);
}
