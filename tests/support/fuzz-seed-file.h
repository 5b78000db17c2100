// For fuzz seed writers whose inputs are a file followed by option bytes: the file a fixture wrote,
// copied under the seed's name with the options after it.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

inline bool fuzz_write_seed_file(const std::string & from, const std::string & to, const std::vector<uint8_t> & tail) {
    std::ifstream in(from, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.empty()) {
        return false;
    }
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    std::ofstream out(to, std::ios::binary);
    out.write(bytes.data(), (std::streamsize) bytes.size());
    return out.good();
}
