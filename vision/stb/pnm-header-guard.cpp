// Reads a binary PGM/PPM header ("P5"/"P6", then width, height and maximum value, separated by
// white space and '#' comments) the way the decoder does, checking each number before it overflows
// and that the samples it announces are all present.
#include "stb/decoder-guards.h"

#include <climits>

namespace {

bool is_space(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void skip_space_and_comments(guard_reader & r, int & c) {
    for (;;) {
        while (!r.at_end() && is_space(c)) {
            c = r.get8();
        }
        if (r.at_end() || c != '#') {
            return;
        }
        while (!r.at_end() && c != '\n' && c != '\r') {
            c = r.get8();
        }
    }
}

// The number at c, or -1 where the decoder's int would overflow.
int64_t read_number(guard_reader & r, int & c) {
    int64_t value = 0;
    while (!r.at_end() && c >= '0' && c <= '9') {
        if (value > (INT_MAX - 9) / 10) {
            return -1;
        }
        value = value * 10 + (c - '0');
        c     = r.get8();
    }
    return value;
}

}  // namespace

bool pnm_header_fits(const uint8_t * bytes, size_t n_bytes) {
    if (n_bytes < 2 || bytes[0] != 'P' || (bytes[1] != '5' && bytes[1] != '6')) {
        return true;
    }
    guard_reader r{bytes, n_bytes, 2};
    int     c = r.get8();
    int64_t numbers[3];  // width, height, maximum value
    for (int64_t & v : numbers) {
        skip_space_and_comments(r, c);
        if ((v = read_number(r, c)) < 0) {
            return false;
        }
    }
    // The decoder reads the samples without checking that they were there: a short file would
    // hand out whatever the fresh buffer held. The one separator after the maximum is consumed.
    if (numbers[0] > 65536 || numbers[1] > 65536) {
        return true;  // refused by the decoder's size limit before it reads a sample
    }
    const int64_t n_channels = bytes[1] == '6' ? 3 : 1;
    const int64_t n_sample_bytes = numbers[2] > 255 ? 2 : 1;
    const int64_t needed = numbers[0] * numbers[1] * n_channels * n_sample_bytes;
    return r.pos <= n_bytes && int64_t(n_bytes - r.pos) >= needed;
}
