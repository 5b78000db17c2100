// libFuzzer target for the RWKV model-file readers of both engines. Each input is read as a v3
// model file every way that engine reads one: the header (verified and not), the records skipped,
// read as records and read into v3 tensors, the whole file quantised, and loaded as a model (and,
// when it loads, evaluated one token and a run of two). Then the v2 engine: the file quantised and
// loaded, and what loads (the input or the quantiser's output) evaluated twice. Failures are
// expected; a crash, an out-of-bounds access or an allocation beyond what the input backs is not.
#include "rwkv-errors.h"
#include "rwkv-file.h"
#include "rwkv-v2.h"
#include "rwkv.h"

#include <stdio.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

int         g_in_fd  = -1;
int         g_out_fd = -1;
std::string g_in_path;
std::string g_out_path;

void check(bool cond) {
    if (!cond) {
        __builtin_trap();
    }
}

void read_records(FILE * file) {
    rwkv_file_header header;
    if (!rwkv_fread_file_header(file, header, false)) {
        return;
    }
    // Skipped, then read as records with no buffer: every accepted record lies in the input.
    const long start = ftell(file);
    rwkv_tensor_header skipped;
    while (rwkv_fread_tensor_header_and_skip(file, skipped)) {
    }
    check(fseek(file, start, SEEK_SET) == 0);
    rwkv_tensor record{};
    while (rwkv_fread_tensor(file, record, nullptr)) {
        check(record.name.size() == record.header.key_length && record.data == nullptr);
    }
}

void read_tensors(FILE * file, size_t input_bytes) {
    rwkv_file_header header;
    if (!rwkv_fread_file_header(file, header, true)) {
        return;
    }
    // An arena smaller than some records can ask for: their refusal must be a failure, not an abort.
    ggml_v3_context * ctx = ggml_v3_init({ input_bytes + 16 * ggml_v3_tensor_overhead(), nullptr, false });
    check(ctx != nullptr);
    std::string      name;
    ggml_v3_tensor * tensor = nullptr;
    while (rwkv_fread_ggml_v3_tensor(file, ctx, name, tensor)) {
        check(rwkv_nbytes_old(tensor) <= input_bytes);
    }
    ggml_v3_free(ctx);
}

// Every weight a loaded v2 model binds has the shape and type its graph computes with, so
// evaluation must succeed (whatever the values).
void load_and_evaluate_v2(const char * path) {
    rwkv_v2_context * ctx = rwkv_v2_init_from_file(path, 1);
    if (ctx == nullptr) {
        return;
    }
    std::vector<float> state(rwkv_v2_get_state_buffer_element_count(ctx));
    std::vector<float> logits(rwkv_v2_get_logits_buffer_element_count(ctx));
    check(rwkv_v2_eval(ctx, 0, nullptr, state.data(), logits.data()));
    check(rwkv_v2_eval(ctx, int32_t(logits.size()) - 1, state.data(), state.data(), logits.data()));
    rwkv_v2_free(ctx);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    g_in_fd  = memfd_create("rwkv-in", 0);
    g_out_fd = memfd_create("rwkv-out", 0);
    check(g_in_fd >= 0 && g_out_fd >= 0);
    g_in_path  = "/proc/self/fd/" + std::to_string(g_in_fd);
    g_out_path = "/proc/self/fd/" + std::to_string(g_out_fd);
    global_print_errors = false;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    global_last_error = 0;
    std::vector<uint8_t> copy(data, data + size);
    copy.push_back(0); // fmemopen cannot open an empty buffer
    for (auto reader : { +[](FILE * f, size_t) { read_records(f); }, +[](FILE * f, size_t n) { read_tensors(f, n); } }) {
        FILE * file = fmemopen(copy.data(), size, "rb");
        check(file != nullptr);
        reader(file, size);
        fclose(file);
    }

    check(ftruncate(g_in_fd, 0) == 0 && pwrite(g_in_fd, data, size, 0) == ssize_t(size));
    check(ftruncate(g_out_fd, 0) == 0);
    const char * const type = size > 0 && (data[size - 1] & 1) ? "Q4_1" : "Q8_0";
    rwkv_quantize_model_file(g_in_path.c_str(), g_out_path.c_str(), type);

    // Every weight a loaded model binds has the shape the graphs multiply with, so evaluation
    // must succeed (whatever the values).
    rwkv_context * ctx = rwkv_init_from_file(g_in_path.c_str(), 1);
    if (ctx != nullptr) {
        rwkv_set_print_errors(ctx, false);
        std::vector<float> state(rwkv_get_state_len(ctx)), logits(rwkv_get_logits_len(ctx));
        const uint32_t     tokens[2] = { 0, rwkv_get_n_vocab(ctx) - 1 };
        check(rwkv_eval(ctx, 1, tokens[0], nullptr, state.data(), logits.data()));
        check(rwkv_eval_sequence(ctx, 1, tokens, 2, state.data(), state.data(), logits.data()));
        rwkv_free(ctx);
    }

    const char * const v2_formats[] = { "Q4_0", "Q4_1", "Q4_2", "Q5_0", "Q5_1", "Q8_0" };
    check(ftruncate(g_out_fd, 0) == 0);
    const bool quantised =
        rwkv_v2_quantize_model_file(g_in_path.c_str(), g_out_path.c_str(), v2_formats[size > 0 ? data[0] % 6 : 0]);
    load_and_evaluate_v2(g_in_path.c_str());
    if (quantised) {
        load_and_evaluate_v2(g_out_path.c_str());
    }
    return 0;
}
