// File-system helpers of the common library: the model cache directory, creating a directory
// path, and judging whether a text is usable as one file name. Paths are only built and tested
// here (stat, mkdir); nothing is ever run.
#pragma once

#include <string>

// True when every directory of the path exists or was created. Only prefixes that end before a
// '/' are made, so a path is expected to end with '/'.
bool fs_create_directory_with_parents(const std::string & path);

// LLAMA_CACHE, else $XDG_CACHE_HOME/Corvane, else $HOME/.cache/Corvane, always ending in '/'.
// Throws std::runtime_error when no home directory can be found at all.
std::string fs_get_cache_directory();

// True when the UTF-8 text is acceptable as one file name on common file systems.
bool fs_validate_filename(const std::string & filename);
