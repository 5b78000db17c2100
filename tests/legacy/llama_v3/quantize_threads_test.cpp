// The v3 model quantiser when a thread of its widening to single precision cannot be started:
// the call fails through its return value once the threads already started are joined.
#include "failing-requests.h"
#include "llama_v3.h"
#include "test-sanitizers.h"
#include "v3-model-file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

namespace {

TEST(QuantizeThreads, ThreadNotStartedFailsTheCall) {
    SKIP_UNDER_ADDRESS_SANITIZER("an operator new of its own");
#if !defined(__SANITIZE_ADDRESS__)
    v3_test::model_shape shape;
    shape.n_vocab = 256;
    shape.n_embd  = 256;
    shape.n_mult  = 256;
    shape.n_head  = 4;
    shape.n_layer = 1;
    const std::string in = v3_test::temp_path("threads-in.bin");
    const std::string out = v3_test::temp_path("threads-out.bin");
    v3_test::write_file(in, v3_test::file_bytes(shape, v3_test::default_vocab(shape.n_vocab),
                                                v3_test::make_weights(shape, GGML_V3_TYPE_F16, 3)));
    llama_v3_model_quantize_params params = llama_v3_model_quantize_default_params();
    params.ftype = LLAMA_V3_FTYPE_MOSTLY_Q8_0;
    params.nthread = 3;

    // After the token embedding's single-precision copy, the list of its three threads grows
    // from two to four entries: that growth fails with two threads running.
    failing_requests::only_thread  = std::this_thread::get_id();
    failing_requests::after_size   = (size_t) shape.n_embd * shape.n_vocab * sizeof(float);
    failing_requests::next_of_size = 4 * sizeof(std::thread);
    EXPECT_EQ(llama_v3_model_quantize(in.c_str(), out.c_str(), &params), 1);
    EXPECT_EQ(failing_requests::next_of_size.exchange(0), 0u) << "the threads' list never grew to four entries";
    failing_requests::after_size  = 0;
    failing_requests::only_thread = std::thread::id();

    EXPECT_EQ(llama_v3_model_quantize(in.c_str(), out.c_str(), &params), 0);
    std::remove(in.c_str());
    std::remove(out.c_str());
#endif
}

} // namespace
