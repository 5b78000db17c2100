// Path helpers of the image-generation code: directory test and joining with one separator.
#pragma once

#include <string>

// True when the path exists and is a directory (symbolic links followed).
bool is_directory(const std::string & path);
// True when the path exists and is a regular file (symbolic links followed).
bool file_exists(const std::string & path);

// second when first is empty, first when second is empty; otherwise first and second with one
// "/" between them unless first already ends in "/" or "\".
std::string path_join(const std::string & first, const std::string & second);

// directory + "/" + the first entry of directory whose name equals name ignoring ASCII case;
// empty when the directory cannot be read or nothing matches.
std::string get_full_path(const std::string & directory, const std::string & name);
