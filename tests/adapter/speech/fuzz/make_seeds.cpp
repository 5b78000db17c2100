// Writes the WAV fuzz target's seeds: 16-bit mono and stereo at several rates, 8-bit, 24-bit,
// float, three channels and a file with no frames.
#include "tiny-wav.h"

#include <cstdio>
#include <string>
#include <vector>

#include <sys/stat.h>

int main(int argc, char ** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <seed dir>\n", argv[0]);
        return 1;
    }
    const std::string dir = argv[1];
    mkdir(dir.c_str(), 0755);
    const struct {
        const char *         name;
        std::vector<uint8_t> bytes;
    } seeds[] = {
        { "mono-16k", tiny_wav(16000, 1, 16, 400) },   { "stereo-44k", tiny_wav(44100, 2, 16, 300) },
        { "mono-8k", tiny_wav(8000, 1, 16, 200) },     { "eight-bit", tiny_wav(16000, 1, 8, 100) },
        { "float", tiny_wav(16000, 1, 32, 100, 3) },   { "three-channels", tiny_wav(16000, 3, 16, 100) },
        { "rate-1000", tiny_wav(1000, 1, 16, 50) },    { "no-frames", tiny_wav(16000, 1, 16, 0) },
        { "twenty-four-bit", tiny_wav(16000, 1, 24, 100) },
    };
    for (const auto & s : seeds) {
        FILE * f = fopen((dir + "/" + s.name).c_str(), "wb");
        if (f == nullptr || fwrite(s.bytes.data(), 1, s.bytes.size(), f) != s.bytes.size() || fclose(f) != 0) {
            return 1;
        }
    }
    return 0;
}
