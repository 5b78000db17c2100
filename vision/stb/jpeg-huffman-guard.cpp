// Walks a JPEG stream's markers the way the decoder does: length-delimited segments, garbage
// between segments skipped up to the next 0xFF, and entropy-coded data after each scan header
// passed over up to the first marker that is neither a stuffed 0xFF 0x00 nor a restart.
#include "stb/jpeg-huffman-guard.h"

namespace {

struct Reader {
    const uint8_t * bytes;
    size_t          n;
    size_t          pos = 0;

    bool at_end() const { return pos >= n; }
    // Past the end the decoder reads zeros; so does this walk.
    int get8() { return pos < n ? bytes[pos++] : (pos++, 0); }
    int get16() {
        const int hi = get8();
        return (hi << 8) | get8();
    }
};

constexpr int MARKER_DHT = 0xc4;
constexpr int MARKER_EOI = 0xd9;
constexpr int MARKER_SOI = 0xd8;

bool is_restart(int m) {
    return m >= 0xd0 && m <= 0xd7;
}

// The next marker: skips bytes up to a 0xFF, then fill bytes; stuffed zeros and restart markers
// belong to entropy-coded data (between segments the decoder refuses them on its own, so skipping
// them there only makes the walk look further). -1 at the end of the data.
int next_marker(Reader & r) {
    while (!r.at_end()) {
        if (r.get8() != 0xff) {
            continue;
        }
        int m = r.get8();
        while (m == 0xff && !r.at_end()) {
            m = r.get8();
        }
        if (m != 0x00 && m != 0xff && !is_restart(m)) {
            return m;
        }
    }
    return -1;
}

// One DHT segment, read table by table as the decoder does (it trusts the table sizes rather than
// the segment length, so the walk does too).
bool dht_fits(Reader & r) {
    int left = r.get16() - 2;
    while (left > 0 && !r.at_end()) {
        const int q = r.get8();
        if ((q >> 4) > 1 || (q & 15) > 3) {
            return true;  // refused by the decoder before it builds anything
        }
        int n_codes = 0;
        for (int i = 0; i < 16; i++) {
            n_codes += r.get8();
        }
        if (n_codes > 256) {
            return false;
        }
        r.pos += size_t(n_codes);
        left -= 17 + n_codes;
    }
    return true;
}

}  // namespace

bool jpeg_huffman_tables_fit(const uint8_t * bytes, size_t n_bytes) {
    Reader r{bytes, n_bytes};
    if (n_bytes < 2 || bytes[0] != 0xff) {
        return true;
    }
    int m = next_marker(r);
    if (m != MARKER_SOI) {
        return true;
    }
    m = next_marker(r);
    while (m != -1 && m != MARKER_EOI) {
        if (m == MARKER_DHT) {
            if (!dht_fits(r)) {
                return false;
            }
            m = next_marker(r);
        } else {
            // Every other segment, a scan header included, is read to its stated length; after a
            // scan header the search for the next marker passes over the entropy-coded data.
            const int len = r.get16();
            r.pos += size_t(len >= 2 ? len - 2 : 0);
            m = next_marker(r);
        }
    }
    return true;
}
