// A YAML description of a run for front ends that log theirs: the build and processor features,
// the model and every user input of the parameter record; plus a one-line system-information
// text and a sortable timestamp for log file names. Writers print to a stream the caller opened
// and never close or flush it. Nothing inside the library calls these.
#pragma once

#include "params/gpt-params.h"

#include "llama.h"

#include <cstdio>
#include <string>
#include <vector>

// "name: [a, b, c]" (floats as %e); an empty list writes the name alone.
void yaml_dump_vector_float(FILE * stream, const char * prop_name, const std::vector<float> & data);
void yaml_dump_vector_int(FILE * stream, const char * prop_name, const std::vector<int> & data);

// One string property: a literal block for text with line breaks, a quoted and escaped line for
// text YAML would misread bare (blanks at either end, a ": " inside, a leading indicator
// character, control bytes, a carriage return, bytes that are no UTF-8), the plain text
// otherwise. Null reads as empty.
void yaml_dump_string_multiline(FILE * stream, const char * prop_name, const char * data);

void yaml_dump_non_result_info(FILE * stream, const gpt_params & params, const llama_context * lctx,
                               const std::string & timestamp, const std::vector<int> & prompt_tokens,
                               const char * model_desc);

// "system_info: n_threads = N (n_threads_batch = M) / H | <engine features>".
std::string gpt_params_get_system_info(const gpt_params & params);

// The local time as "2024_03_01-17_05_09.012345678".
std::string string_get_sortable_timestamp();
