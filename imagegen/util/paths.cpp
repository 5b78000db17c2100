// Path helpers (see paths.h).
#include "util/paths.h"

#include <sys/stat.h>

bool is_directory(const std::string & path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string path_join(const std::string & first, const std::string & second) {
    if (first.empty()) {
        return second;
    }
    if (second.empty()) {
        return first;
    }
    const char last = first.back();
    if (last == '/' || last == '\\') {
        return first + second;
    }
    return first + "/" + second;
}
