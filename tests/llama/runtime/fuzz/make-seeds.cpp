// Writes the state fuzz target's seeds: a valid input for each of its four readers, made by the
// context the target restores into.
#include "state-fuzz-model.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

// The target takes the first byte modulo N_READERS to pick the reader and hands on the rest, so
// the bytes after it must be the reader's input unchanged.
void write_seed(const std::string & path, uint8_t reader, const std::vector<uint8_t> & bytes) {
    std::ofstream f(path, std::ios::binary);
    f.put((char) reader);
    f.write((const char *) bytes.data(), (std::streamsize) bytes.size());
}

std::vector<uint8_t> read_all(const std::string & path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

} // namespace

int main(int argc, char ** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s <seed dir> <corpus dir>\n", argv[0]);
        return 2;
    }
    mkdir(argv[1], 0755);
    mkdir(argv[2], 0755);
    const std::string dir = argv[1];

    tiny_gguf g;
    state_fuzz::write_model(g);
    llama_model * model = llama_load_model_from_file(g.write().c_str(), llama_model_default_params());
    // A model that failed to load leaves ctx null too, so the one check below covers load, context
    // and decode.
    llama_context * ctx = model ? state_fuzz::new_context(model) : nullptr;
    if (ctx == nullptr || !state_fuzz::decode_history(ctx)) {
        fprintf(stderr, "%s: the fuzz target's context failed\n", argv[0]);
        return 1;
    }

    // The size call gives an upper bound for the buffer; the count written then trims it, so no
    // unused tail enters the seed.
    std::vector<uint8_t> blob(llama_state_get_size(ctx));
    blob.resize(llama_state_get_data(ctx, blob.data()));
    write_seed(dir + "/blob", state_fuzz::BLOB, blob);

    std::vector<uint8_t> seq(llama_state_seq_get_size(ctx, 1));
    seq.resize(llama_state_seq_get_data(ctx, seq.data(), 1));
    write_seed(dir + "/seq", state_fuzz::SEQ, seq);

    // The tokens decode_history gives sequence 1, at positions 0 to 2; three fit the target's
    // 64-token buffer.
    const llama_token history[3] = { 6, 7, 1 };
    const std::string tmp = dir + "/tmp.bin";
    bool ok = llama_state_save_file(ctx, tmp.c_str(), history, 3);
    // Read back at once, since the sequence save below reuses the same path.
    write_seed(dir + "/session", state_fuzz::SESSION, read_all(tmp));
    // The save stands left of && so that it runs even when the session save failed.
    ok = llama_state_seq_save_file(ctx, tmp.c_str(), 1, history, 3) > 0 && ok;
    write_seed(dir + "/seq-file", state_fuzz::SEQ_FILE, read_all(tmp));
    std::remove(tmp.c_str());

    llama_free(ctx);
    llama_free_model(model);
    return ok && !blob.empty() && !seq.empty() ? 0 : 1;
}
