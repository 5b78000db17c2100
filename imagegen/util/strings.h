// String helpers of the image-generation code: prefix, suffix and substring tests, printf-style
// formatting into a std::string, and in-place character replacement.
#pragma once

#include <string>

bool starts_with(const std::string & text, const std::string & prefix);
bool ends_with(const std::string & text, const std::string & suffix);
bool contains(const std::string & text, const std::string & part);

std::string format(const char * fmt, ...) __attribute__((format(printf, 1, 2)));

void replace_all_chars(std::string & text, char from, char to);
