// The plain form of the prompt LoRA tag scan, for checking the linear one against: after every
// cut, look for the first tag of the whole remaining prompt again. Gives the names with their
// summed multipliers (no zero, no non-number) and the text left.
#pragma once

#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>

inline std::pair<std::map<std::string, float>, std::string> lora_rescanning_reference(std::string text) {
    static const std::string     open = "<lora:";
    std::map<std::string, float> sums;
    for (;;) {
        size_t found = std::string::npos, colon = 0, close = 0;
        for (size_t at = text.find(open); at != std::string::npos; at = text.find(open, at + 1)) {
            colon = text.find(':', at + open.size());
            if (colon == std::string::npos) {
                break;
            }
            close = text.find('>', colon + 1);
            if (close == std::string::npos) {
                break;
            }
            if (colon != at + open.size() && close != colon + 1) {
                found = at;
                break;
            }
        }
        if (found == std::string::npos) {
            return {sums, text};
        }
        const std::string name       = text.substr(found + open.size(), colon - found - open.size());
        const std::string multiplier = text.substr(colon + 1, close - colon - 1);
        text.erase(found, close + 1 - found);
        char *      rest = nullptr;
        const float m    = strtof(multiplier.c_str(), &rest);
        if (rest != multiplier.c_str() && std::isfinite(m) && m != 0.0f) {
            sums[name] += m;
        }
    }
}
