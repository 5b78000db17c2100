// Path helpers (see paths.h).
#include "util/paths.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <memory>

// Stateless helpers over the POSIX file calls. A failed stat, whatever its reason, counts as "no",
// and a failed search gives an empty string, so callers get no error detail.
bool is_directory(const std::string & path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool file_exists(const std::string & path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string path_join(const std::string & first, const std::string & second) {
    if (first.empty()) {
        return second;
    }
    if (second.empty()) {
        return first;
    }
    // back() needs a non-empty string, which the first test above ensures.
    const char last = first.back();
    if (last == '/' || last == '\\') {
        return first + second;
    }
    return first + "/" + second;
}

namespace {

struct dir_closer {
    void operator()(DIR * dir) const { closedir(dir); }
};

} // namespace

std::string get_full_path(const std::string & directory, const std::string & name) {
    // Closed however the search ends: naming the entry found can run out of memory.
    const std::unique_ptr<DIR, dir_closer> dir(opendir(directory.c_str()));
    if (dir == nullptr) {
        return "";
    }
    while (const dirent * entry = readdir(dir.get())) {
        if (strcasecmp(entry->d_name, name.c_str()) == 0) {
            // Returns the spelling on disk, which a case-sensitive file system needs to open it.
            // If two entries differ only in case, readdir's order decides.
            return directory + "/" + entry->d_name;
        }
    }
    return "";
}
