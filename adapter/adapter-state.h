// Process-wide state of the text adapter: one text model per process, so what the loader learns
// about it lives here for every later request. All of it is written on the caller's thread by
// the load entry and read by the loaders and the generation loop.
#pragma once

#include "load/file-format.h"

#include <string>
#include <vector>

// Filled in place by each identification and never reset (the loader relies on it:
// a field an identification does not write keeps the earlier value).
extern FileFormatExtraMeta file_format_meta;

// The program's directory, ending in a separator; the RWKV vocabulary files are read from it.
extern std::string executable_path;

// Token texts of an RWKV model, index = token id. Both vocabulary readers append to it.
extern std::vector<std::string> rwkv_vocab;
