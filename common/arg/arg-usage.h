// Usage text of the command-line options, showing a record's values as the defaults.
#pragma once

#include "params/gpt-params.h"

// Prints the usage text to standard output; argv[0] names the program. argc is not read.
void gpt_params_print_usage(int argc, char ** argv, const gpt_params & params);
