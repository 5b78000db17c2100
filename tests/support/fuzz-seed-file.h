// For fuzz seed writers whose inputs are a file followed by option bytes: the file a fixture wrote,
// copied under the seed's name with the options after it, and the folder the seeds go to.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/stat.h>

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

// The seed folder a seed writer is given as its argument, made when missing; empty, after a usage
// line, when none is given.
inline std::string fuzz_seed_folder(int argc, char ** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s <seed folder>\n", argv[0]);
        return "";
    }
    mkdir(argv[1], 0755);
    return argv[1];
}
