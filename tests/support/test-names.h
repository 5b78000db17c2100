// Readable names for parameterised tests. Listings and failures show each case by what it probes
// ("Formats/Dequantize.BitEqualToScalarDefinition/q4_0"), never by its index or a byte dump.
//
//   struct dequant_case { const char * name; ... };
//   TEST_ROW_NAME(dequant_case, name)             // GetParam() prints as the row's name
//   INSTANTIATE_TEST_SUITE_P(Formats, Dequantize, testing::ValuesIn(k_cases), test_names::param_name);
//
// Rows whose name follows from their contents get a PrintTo of their own beside the type instead.
// Plain values (counts, flags, codes) print as themselves, element types as their names.
#pragma once

#include "ggml.h"

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <tuple>

// Rows of type Row print as their field `field`. It defines PrintTo beside Row, where GoogleTest looks.
#define TEST_ROW_NAME(Row, field)                             \
    inline void PrintTo(const Row & row, std::ostream * os) { \
        *os << row.field;                                     \
    }

// Element types print as their names ("q4_0"); a code outside the table prints as its number.
inline void PrintTo(ggml_type type, std::ostream * os) {
    if (type >= 0 && type < GGML_TYPE_COUNT) {
        *os << ggml_type_name(type);
    } else {
        *os << "type_" << static_cast<int>(type);
    }
}

namespace test_names {

// A test name holds letters, digits and '_' only. A minus before a digit reads "minus", a point
// between digits "p"; any other run of characters becomes one '_' between words ("--temp hot" is
// "temp_hot").
inline std::string identifier(const std::string & text) {
    std::string out;
    bool        is_apart = false; // characters left out since the last word character
    for (size_t i = 0; i < text.size(); ++i) {
        const auto is_digit = [&](size_t j) { return j < text.size() && std::isdigit((unsigned char) text[j]); };
        const unsigned char c = static_cast<unsigned char>(text[i]);
        std::string piece;
        if (std::isalnum(c) || c == '_') {
            piece = static_cast<char>(c);
        } else if (c == '-' && is_digit(i + 1) && (i == 0 || !std::isalnum((unsigned char) text[i - 1]))) {
            piece = "minus";
        } else if (c == '.' && i > 0 && is_digit(i - 1) && is_digit(i + 1)) {
            piece = "p";
        } else {
            is_apart = true;
            continue;
        }
        if (is_apart && !out.empty() && out.back() != '_' && piece[0] != '_') {
            out += '_';
        }
        is_apart = false;
        out += piece;
    }
    return out.empty() ? "empty" : out;
}

// Name generator for INSTANTIATE_TEST_SUITE_P: the parameter as GoogleTest prints it, as an identifier.
// The parts of a combined parameter are joined by '_'.
struct param_name_fn {
    template <class Param>
    std::string operator()(const testing::TestParamInfo<Param> & info) const {
        return name_of(info.param);
    }

    template <class T>
    static std::string name_of(const T & value) {
        return identifier(testing::PrintToString(value));
    }
    template <class... T>
    static std::string name_of(const std::tuple<T...> & parts) {
        std::string name;
        std::apply([&](const auto &... part) { ((name += (name.empty() ? "" : "_") + name_of(part)), ...); }, parts);
        return name;
    }
};
inline constexpr param_name_fn param_name{};

} // namespace test_names
