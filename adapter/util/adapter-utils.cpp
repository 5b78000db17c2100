// Replace-all, the transposed-weights name test, the request stopwatch and the debug printers.
#include "util/adapter-utils.h"

#include "unicode/unicode.h"

#include <cstdio>
#include <sstream>

// Holds independent helpers for text, tensor names, timing and debug output. The replacement is
// passed on to the engine's replace_all. The timer functions share one process-wide start point,
// so a new timer_start moves it for every later timer_check. The list printers all go through one
// template and differ in how an element is formatted and how many are shown.
void utreplace(std::string & text, const std::string & search, const std::string & replacement) {
    replace_all(text, search, replacement);
}

bool should_transpose_layer(const std::string & name) {
    static const char * const k_transposed[] = {
        ".mlp.fc_in.weight", ".attn.out_proj.weight", ".attn.q_proj.weight", ".attn.k_proj.weight",
        ".attn.v_proj.weight", "/attn/c_attn/w", "/attn/c_proj/w", "/mlp/c_fc/w", "/mlp/c_proj/w",
    };
    for (const char * part : k_transposed) {
        // Matches anywhere in the name, so the layer prefix doesn't matter:
        // "h.0.attn.q_proj.weight" is accepted through ".attn.q_proj.weight".
        if (name.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

namespace {

// Set during static initialisation, so timer_check is meaningful before any timer_start.
std::chrono::steady_clock::time_point g_timer_start = std::chrono::steady_clock::now();

// The callback appends one element to the string it is given. Items beyond max_items are dropped
// without a mark in the output.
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

void timer_start() {
    g_timer_start = std::chrono::steady_clock::now();
}

double timer_seconds_between(std::chrono::steady_clock::time_point start,
                             std::chrono::steady_clock::time_point now) {
    // Integer division discards the partial millisecond: 1999999 ns becomes 1 ms, returned as
    // 0.001.
    const auto ms = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count() / 1000000;
    return double(ms) / 1000.0;
}

double timer_check() {
    return timer_seconds_between(g_timer_start, std::chrono::steady_clock::now());
}

void print_vec(const std::vector<std::string> & texts) {
    print_list(texts, texts.size(), [](std::string & out, const std::string & t) { out += t; });
}

void print_tok_vec(const std::vector<int32_t> & ids) {
    print_list(ids, ids.size(), [](std::string & out, int32_t id) { out += std::to_string(id); });
}

void print_tok_vec(const std::vector<float> & values) {
    print_list(values, 21, [](std::string & out, float v) {
        // A stream writes six significant digits, so 0.00001234 shows as 1.234e-05; std::to_string
        // would print 0.000012.
        std::ostringstream s;
        s << double(v);  // the stream's default format, as the debug output always had
        out += s.str();
    });
}
