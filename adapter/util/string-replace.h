// Replace-all on strings, as the adapter's text handling uses it.
#pragma once

#include <string>

// Replaces every occurrence of `search` in `text`; the search resumes after each replacement, so
// inserted text is never re-scanned. An empty search text changes nothing.
void utreplace(std::string & text, const std::string & search, const std::string & replacement);
