// Writes the whisper loader fuzz target's seeds: tiny files of width 1 (F32, F16, an English-sized
// vocabulary, one without tensors), two corruptions (a cut tensor, a wrong shape), and two files of
// a two-band filter bank (an English F16 one and one without tensors: a few KiB, most of it the
// header and the records the mutations should reach).
#include "tiny-whisper.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

tiny_whisper_config narrow() {
    tiny_whisper_config c;
    c.n_audio_ctx = 8;
    c.n_audio_state = 1;
    c.n_audio_head = 1;
    c.n_audio_layer = 1;
    c.n_text_ctx = 8;
    c.n_text_state = 1;
    c.n_text_head = 1;
    c.n_text_layer = 1;
    return c;
}

bool write(const std::string & dir, const char * name, const std::vector<uint8_t> & bytes) {
    const std::string path = dir + "/" + name;
    FILE * f = fopen(path.c_str(), "wb");
    const bool ok = f != nullptr && fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return f != nullptr && fclose(f) == 0 && ok;
}

} // namespace

int main(int argc, char ** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <seed dir>\n", argv[0]);
        return 1;
    }
    const std::string dir = argv[1];
    mkdir(dir.c_str(), 0755);

    tiny_whisper_config f32 = narrow();
    tiny_whisper_config f16 = narrow();
    f16.ftype = 1;
    tiny_whisper_config english = narrow();
    english.n_vocab = 51864;
    english.ftype = 1;
    tiny_whisper_config empty = narrow();
    empty.write_tensors = false;

    tiny_whisper_config small_f16 = english;
    small_f16.n_mels = 2;
    small_f16.n_fft = 4;
    tiny_whisper_config small_empty = small_f16;
    small_empty.write_tensors = false;

    const tiny_whisper_file base = tiny_whisper(f32);
    std::vector<uint8_t> cut(base.bytes.begin(), base.bytes.begin() + (base.tensors[5].data_offset + 1));
    std::vector<uint8_t> shape = base.bytes;
    const int32_t wrong = 2;
    memcpy(shape.data() + base.tensor("encoder.conv1.bias").offset + 12, &wrong, sizeof(wrong));

    bool ok = write(dir, "f32", base.bytes);
    ok = write(dir, "f16", tiny_whisper(f16).bytes) && ok;
    ok = write(dir, "english", tiny_whisper(english).bytes) && ok;
    ok = write(dir, "no-tensors", tiny_whisper(empty).bytes) && ok;
    ok = write(dir, "cut-tensor", cut) && ok;
    ok = write(dir, "wrong-shape", shape) && ok;
    ok = write(dir, "small-f16", tiny_whisper(small_f16).bytes) && ok;
    ok = write(dir, "small-no-tensors", tiny_whisper(small_empty).bytes) && ok;
    return ok ? 0 : 1;
}
