// Command-line option parser of the general parameter record: one pass over the argument vector,
// each argument matched by exact text against a fixed option table, value options taking the
// argument(s) after them. Errors are std::invalid_argument with a one-line message.
#pragma once

#include "params/gpt-params.h"

#include <string>

// Applies one argument (already normalised: '_' -> '-' after a leading "--"). False when arg is
// no known option; otherwise true, with i moved past the values it took and invalid_param set
// when a value is missing or malformed.
bool gpt_params_find_arg(int argc, char ** argv, const std::string & arg, gpt_params & params, int & i,
                         bool & invalid_param);

// Parses argv[1..argc) into params and post-processes it (model default, escapes, override
// terminator). Raises std::invalid_argument on the first unknown or invalid argument and
// std::runtime_error when the model cache directory cannot be made.
bool gpt_params_parse_ex(int argc, char ** argv, gpt_params & params);

// As gpt_params_parse_ex, but a failure prints its message (and for argument errors the usage
// text) and ends the process with status 1.
bool gpt_params_parse(int argc, char ** argv, gpt_params & params);

// Fills params.model when it is empty, from --hf-repo/--hf-file, --model-url or the fixed
// default path; std::invalid_argument when --hf-file ends in no file name ("", ".", "..").
void gpt_params_handle_model_default(gpt_params & params);

// Number of spellings the option table knows (for checks of its completeness).
size_t gpt_params_option_spelling_count();
