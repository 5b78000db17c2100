// libFuzzer target for the projector quantiser. Each input is a projector file followed by one
// byte, the target type code (read as signed, so negative codes are tried too). The file is
// quantised into a folder of its own; an output the quantiser reports written must load, and (when
// its sizes keep it quick) encode an image of its size. A refusal must leave no output behind.
#include "fuzz-projector.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string g_in_path;
std::string g_out_dir;
std::string g_out_path;
constexpr auto check = fuzz_check;

bool exists(const std::string & path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    char dir[] = "/tmp/qlfn-clip-quantize-fuzz-XXXXXX";
    check(mkdtemp(dir) != nullptr);
    g_out_dir  = dir;
    g_in_path  = g_out_dir + "/in.gguf";
    g_out_path = g_out_dir + "/out.gguf";
    atexit([] {
        unlink(g_in_path.c_str());
        unlink(g_out_path.c_str());
        rmdir(g_out_dir.c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const size_t file_size = size - 1;
    const int    itype     = (int8_t) data[file_size];
    FILE * f = fopen(g_in_path.c_str(), "wb");
    check(f != nullptr && fwrite(data, 1, file_size, f) == file_size && fclose(f) == 0);
    bool small_grid = false;
    if (!fuzz_projector_is_quick(g_in_path.c_str(), small_grid)) {
        return 0;
    }
    if (!clip_model_quantize(g_in_path.c_str(), g_out_path.c_str(), itype)) {
        check(!exists(g_out_path)); // a failed run leaves no output behind
        return 0;
    }
    // the output has the input's keys: it is as quick as the input
    clip_context * ctx = clip_model_load(g_out_path.c_str(), 0);
    if (ctx == nullptr) {
        fprintf(stderr, "the quantised projector does not load\n");
        __builtin_trap();
    }
    fuzz_projector_encode_square(ctx);
    clip_free(ctx);
    unlink(g_out_path.c_str());
    return 0;
}
