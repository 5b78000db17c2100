// Debugging aids of the adapter: lists printed as "[a,b,c]\n" on standard output.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The float list prints at most its first 21 values.
void print_vec(const std::vector<std::string> & texts);
void print_tok_vec(const std::vector<int32_t> & ids);
void print_tok_vec(const std::vector<float> & values);
