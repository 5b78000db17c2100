// Definitions of the adapter's process-wide state (see adapter-state.h).
#include "adapter-state.h"

FileFormatExtraMeta      file_format_meta;
std::string              executable_path;
std::vector<std::string> rwkv_vocab;
