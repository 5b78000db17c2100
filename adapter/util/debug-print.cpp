// The debug printers: one bracketed list a line, built whole and written with one call.
#include "util/debug-print.h"

#include <cstdio>
#include <sstream>

namespace {

template <typename T, typename Print>
void print_list(const std::vector<T> & items, size_t max_items, Print print) {
    std::string out = "[";
    const size_t n = items.size() < max_items ? items.size() : max_items;
    for (size_t i = 0; i < n; ++i) {
        if (i > 0) {
            out += ',';
        }
        print(out, items[i]);
    }
    out += "]\n";
    fputs(out.c_str(), stdout);
}

}  // namespace

void print_vec(const std::vector<std::string> & texts) {
    print_list(texts, texts.size(), [](std::string & out, const std::string & t) { out += t; });
}

void print_tok_vec(const std::vector<int32_t> & ids) {
    print_list(ids, ids.size(), [](std::string & out, int32_t id) { out += std::to_string(id); });
}

void print_tok_vec(const std::vector<float> & values) {
    print_list(values, 21, [](std::string & out, float v) {
        std::ostringstream s;
        s << double(v);  // the stream's default format, as the debug output always had
        out += s.str();
    });
}
