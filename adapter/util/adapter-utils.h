// Small operations shared across the adapter: replace-all on strings, the transposed-weights test
// of the oldest GPT-J and GPT-2 loaders, the stopwatch that times requests, and debug printers.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// Replaces every occurrence of `search` in `text`; the search resumes after each replacement, so
// inserted text is never re-scanned. An empty search text changes nothing.
void utreplace(std::string & text, const std::string & search, const std::string & replacement);

// True for the tensor names whose weights the oldest GPT-J and GPT-2 files store transposed.
bool should_transpose_layer(const std::string & name);

// The stopwatch: started at library load and by timer_start; timer_check answers the seconds
// since then at millisecond resolution.
void   timer_start();
double timer_check();
// The stopwatch arithmetic: whole milliseconds between the two points, in seconds.
double timer_seconds_between(std::chrono::steady_clock::time_point start,
                             std::chrono::steady_clock::time_point now);

// Debugging aids: "[a,b,c]\n" on standard output. The float list prints at most its first 21 values.
void print_vec(const std::vector<std::string> & texts);
void print_tok_vec(const std::vector<int32_t> & ids);
void print_tok_vec(const std::vector<float> & values);
