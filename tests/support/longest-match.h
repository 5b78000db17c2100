// The plain longest match from the left that tokeniser tests compare against: at each position
// every end from the word's end down is looked up, and the first hit is taken.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The ids of the word's pieces; find gives a text's id or -1. A position where no piece starts is
// passed over by one byte and clears *covered.
template <class Find>
std::vector<int32_t> longest_match_pieces(const std::string & word, Find && find, bool * covered = nullptr) {
    std::vector<int32_t> ids;
    if (covered != nullptr) {
        *covered = true;
    }
    for (size_t i = 0; i < word.size();) {
        size_t j = word.size();
        for (; j > i; --j) {
            const int32_t id = find(word.substr(i, j - i));
            if (id >= 0) {
                ids.push_back(id);
                break;
            }
        }
        if (j == i && covered != nullptr) {
            *covered = false;
        }
        i = j > i ? j : i + 1;
    }
    return ids;
}
