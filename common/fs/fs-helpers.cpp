// Cache directory, directory creation and file-name validation. The cache directory comes from
// the environment (or the password database as a last resort) and is only ever used as a path.
#include "fs/fs-helpers.h"

#include "text/string-helpers.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <pwd.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace {

enum class path_kind { missing, directory, other };

path_kind stat_path(const std::string & path) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
        return path_kind::missing;
    }
    return S_ISDIR(info.st_mode) ? path_kind::directory : path_kind::other;
}

// An environment value, with an empty one taken as unset: an empty LLAMA_CACHE or HOME would
// otherwise put the cache at the file-system root.
const char * env_value(const char * name) {
    const char * value = getenv(name);
    return value != nullptr && value[0] != '\0' ? value : nullptr;
}

std::string home_from_password_database() {
    std::vector<char> buf(16384);
    struct passwd pw;
    struct passwd * result = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) != 0 || result == nullptr ||
        pw.pw_dir == nullptr || pw.pw_dir[0] == '\0') {
        return std::string();
    }
    return pw.pw_dir;
}

void ensure_trailing_slash(std::string & path) {
    if (path.empty() || path.back() != '/') {
        path += '/';
    }
}

bool is_forbidden_code_point(uint32_t c) {
    if (c <= 0x1F || c == 0x7F || (0x80 <= c && c <= 0x9F)) {
        return true; // control characters
    }
    switch (c) {
        case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
        case 0x2215: // division slash, looks like '/'
        case 0x2216: // set minus, looks like '\'
        case 0xFEFF: // byte-order mark
        case 0xFF0E: // full-width full stop
        case 0xFFFD: // replacement character
            return true;
        default:
            return 0xD800 <= c && c <= 0xDFFF; // surrogates
    }
}

} // namespace

bool fs_create_directory_with_parents(const std::string & path) {
    if (path.empty()) {
        return false;
    }
    const path_kind whole = stat_path(path);
    if (whole != path_kind::missing) {
        return whole == path_kind::directory;
    }
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
        const std::string prefix = path.substr(0, pos);
        switch (stat_path(prefix)) {
            case path_kind::directory:
                break;
            case path_kind::other:
                return false;
            case path_kind::missing:
                // Another process may make the same directory between the check and mkdir.
                if (mkdir(prefix.c_str(), 0755) != 0 &&
                    !(errno == EEXIST && stat_path(prefix) == path_kind::directory)) {
                    return false;
                }
                break;
        }
    }
    return true;
}

std::string fs_get_cache_directory() {
    std::string dir;
    if (const char * cache = env_value("LLAMA_CACHE")) {
        dir = cache;
    } else {
        // XDG asks for relative values to be ignored.
        const char * xdg = env_value("XDG_CACHE_HOME");
        if (xdg != nullptr && xdg[0] == '/') {
            dir = xdg;
        } else {
            const char * home = env_value("HOME");
            std::string base = home != nullptr ? home : home_from_password_database();
            if (base.empty()) {
                throw std::runtime_error("fs_get_cache_directory: LLAMA_CACHE, XDG_CACHE_HOME and HOME "
                                         "are unset and the user has no home directory");
            }
            dir = base + "/.cache/";
        }
        ensure_trailing_slash(dir);
        dir += "Corvane";
    }
    ensure_trailing_slash(dir);
    return dir;
}

bool fs_validate_filename(const std::string & filename) {
    if (filename.empty() || filename.size() > 255) {
        return false;
    }
    for (size_t i = 0; i < filename.size();) {
        uint32_t cp;
        const size_t len = string_utf8_at(filename, i, cp);
        if (len == 0 || is_forbidden_code_point(cp)) {
            return false;
        }
        i += len;
    }
    if (filename.front() == ' ' || filename.back() == ' ' || filename.back() == '.') {
        return false;
    }
    return filename.find("..") == std::string::npos && filename != ".";
}
