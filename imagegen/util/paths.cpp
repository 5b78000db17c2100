// Path helpers (see paths.h).
#include "util/paths.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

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
    const char last = first.back();
    if (last == '/' || last == '\\') {
        return first + second;
    }
    return first + "/" + second;
}

std::string get_full_path(const std::string & directory, const std::string & name) {
    DIR * dir = opendir(directory.c_str());
    if (dir == nullptr) {
        return "";
    }
    std::string found;
    while (const dirent * entry = readdir(dir)) {
        if (strcasecmp(entry->d_name, name.c_str()) == 0) {
            found = directory + "/" + entry->d_name;
            break;
        }
    }
    closedir(dir);
    return found;
}
