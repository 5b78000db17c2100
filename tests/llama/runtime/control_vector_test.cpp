// Control vectors applied to a context: the width check, the vectors a short array writes, zero
// vectors that change nothing, a vector added exactly to its layer's output (seen through the
// evaluation callback), and switching them off.
#include "state_fixture.h"
#include "test-sanitizers.h"

#include "context-slots.h"
#include "failing-requests.h"

#include "runtime/llama-context.h"

#include "ggml-backend.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>

using namespace state_test;

namespace {

// Keeps the values of one named graph tensor of the last computation.
struct tensor_watch {
    std::string        name;
    std::vector<float> values;

    static bool callback(ggml_tensor * t, bool ask, void * user_data) {
        auto * w = static_cast<tensor_watch *>(user_data);
        if (ask) {
            return w->name == t->name;
        }
        w->values.resize(ggml_nelements(t));
        ggml_backend_tensor_get(t, w->values.data(), 0, w->values.size() * sizeof(float));
        return true;
    }
};

std::vector<float> vector_values(size_t n, const std::string & seed) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = 0.25f * tiny_value(seed, (int64_t) i);
    }
    return v;
}

class ControlVector : public StateModel {
protected:
    // The logits of a 6-token prompt's last token, and "l_out-1" of every token.
    std::vector<float> run(llama_context * ctx) {
        llama_kv_cache_clear(ctx);
        decode_prompt(ctx, tokens(6));
        return logits_row(ctx, 5);
    }

    context_ptr watched(tensor_watch & watch) {
        llama_context_params p = small_params(64);
        p.eval_callback      = tensor_watch::callback;
        p.eval_callback_data = &watch;
        log_capture quiet;
        return new_context(model_.get(), p);
    }
};

TEST_F(ControlVector, AnotherWidthIsRefused) {
    context_ptr ctx = context();
    const std::vector<float> v(63, 1.0f);
    log_capture log;
    EXPECT_EQ(llama_control_vector_apply(ctx.get(), v.data(), v.size(), 63, 1, 1), 1);
    EXPECT_EQ(log.text, "llama_control_vector_apply: control vector n_embd does not match model\n");
    EXPECT_TRUE(ctx->cvec.layer_vectors.empty());
    EXPECT_EQ(ctx->cvec.first_layer, -1);
}

// The first apply allocates the records of its tensors and buffers: one the host refuses fails the
// apply (1, no exception) with the record as it was and no context kept, and the next apply makes
// the vectors.
TEST_F(ControlVector, RecordsTheHostRefusesFailTheApply) {
    SKIP_UNDER_ADDRESS_SANITIZER("an operator new that throws when no memory is left");
    const std::vector<float> v = vector_values(128, "refused");
    // a node of the layer count per buffer type; the first entry of the context list
    for (const size_t size : { size_t(48), sizeof(ggml_context *) }) {
        SCOPED_TRACE(size);
        context_ptr ctx = context();
        const int slots_before = context_slots::free_count();
        int32_t result = 0;
        bool has_thrown = false;
        {
            log_capture log;
            failing_requests::next_of_size = size;
            try {
                result = llama_control_vector_apply(ctx.get(), v.data(), v.size(), 128, 1, 1);
            } catch (const std::bad_alloc &) {
                has_thrown = true;
            }
            EXPECT_EQ(failing_requests::next_of_size.exchange(0), 0u) << "no record of that size was allocated";
            EXPECT_FALSE(has_thrown) << "std::bad_alloc left llama_control_vector_apply";
            EXPECT_EQ(result, 1);
            EXPECT_EQ(log.text, "llama_control_vector_init: failed to allocate the records of the control vector\n");
        }
        EXPECT_TRUE(ctx->cvec.layer_vectors.empty());
        EXPECT_TRUE(ctx->cvec.ctxs.empty());
        EXPECT_TRUE(ctx->cvec.bufs.empty());
        EXPECT_EQ(ctx->cvec.first_layer, -1);
        EXPECT_EQ(context_slots::free_count(), slots_before);

        ASSERT_EQ(llama_control_vector_apply(ctx.get(), v.data(), v.size(), 128, 1, 1), 0);
        ASSERT_EQ(ctx->cvec.layer_vectors.size(), 2u);
        std::vector<float> stored(128);
        ggml_backend_tensor_get(ctx->cvec.layer_vectors[1], stored.data(), 0, stored.size() * sizeof(float));
        EXPECT_EQ(stored, v);
    }
}

// A refused list entry comes before the tensor context it would hold: refusals beyond the
// library's 64 contexts keep none of them, and the apply after them still makes its vectors.
TEST_F(ControlVector, RefusedRecordsKeepNoContext) {
    SKIP_UNDER_ADDRESS_SANITIZER("an operator new that throws when no memory is left");
    const std::vector<float> v = vector_values(128, "kept");
    context_ptr ctx = context();
    for (int i = 0; i < GGML_MAX_CONTEXTS + 6; ++i) {
        log_capture log;
        int32_t result = 0;
        const failing_requests::refusal r = failing_requests::refuse_next_on_this_thread(sizeof(ggml_context *), [&] {
            result = llama_control_vector_apply(ctx.get(), v.data(), v.size(), 128, 1, 1);
        });
        ASSERT_TRUE(r.was_refused) << "no list entry was asked for";
        ASSERT_EQ(result, 1) << "refusal " << i << ": " << log.text;
    }
    log_capture log;
    ASSERT_EQ(llama_control_vector_apply(ctx.get(), v.data(), v.size(), 128, 1, 1), 0) << log.text;
    ASSERT_EQ(ctx->cvec.layer_vectors.size(), 2u);
}

TEST_F(ControlVector, ZeroVectorsChangeNothing) {
    context_ptr ctx = context();
    const std::vector<float> plain = run(ctx.get());
    const std::vector<float> zeros(128, 0.0f);
    ASSERT_EQ(llama_control_vector_apply(ctx.get(), zeros.data(), zeros.size(), 128, 0, 1), 0);
    ASSERT_EQ(ctx->cvec.layer_vectors.size(), 2u);
    EXPECT_EQ(ctx->cvec.layer_vectors[0], nullptr);
    EXPECT_EQ(run(ctx.get()), plain);
}

TEST_F(ControlVector, AVectorIsAddedToItsLayersOutput) {
    tensor_watch watch{ "l_out-1", {} };
    context_ptr ctx = watched(watch);
    ASSERT_NE(ctx, nullptr);
    const std::vector<float> plain_logits = run(ctx.get());
    const std::vector<float> plain = watch.values;
    ASSERT_EQ(plain.size(), 6u * 128u);

    const std::vector<float> v = vector_values(128, "steer");
    ASSERT_EQ(llama_control_vector_apply(ctx.get(), v.data(), v.size(), 128, 1, 1), 0);
    const std::vector<float> steered_logits = run(ctx.get());
    ASSERT_EQ(watch.values.size(), plain.size());
    for (size_t t = 0; t < 6; ++t) {
        for (size_t i = 0; i < 128; ++i) {
            ASSERT_EQ(watch.values[t * 128 + i], plain[t * 128 + i] + v[i]) << "token " << t << " value " << i;
        }
    }
    EXPECT_NE(steered_logits, plain_logits);

    // outside the range: no effect; null data: off, the values kept for a later range
    ASSERT_EQ(llama_control_vector_apply(ctx.get(), v.data(), v.size(), 128, 2, 5), 0);
    EXPECT_EQ(run(ctx.get()), plain_logits);
    ggml_tensor * kept = ctx->cvec.layer_vectors[1];
    ASSERT_EQ(llama_control_vector_apply(ctx.get(), nullptr, 0, 128, 1, 1), 0);
    EXPECT_EQ(ctx->cvec.first_layer, -1);
    EXPECT_EQ(ctx->cvec.last_layer, -1);
    EXPECT_EQ(run(ctx.get()), plain_logits);
    EXPECT_EQ(ctx->cvec.layer_vectors[1], kept);
    std::vector<float> stored(128);
    ggml_backend_tensor_get(kept, stored.data(), 0, stored.size() * sizeof(float));
    EXPECT_EQ(stored, v);
}

TEST_F(ControlVector, AShortArrayWritesOnlyWholeVectors) {
    // a model of 5 layers: data for layers 1 and 2 and half of 3
    tiny_gguf g;
    tiny_llama_config cfg = reference_config();
    cfg.n_layer = 5;
    write_reference_llama(g, cfg);
    model_ptr model = load_model(g.write());
    ASSERT_NE(model, nullptr);
    context_ptr ctx = new_context(model.get(), small_params(64));
    ASSERT_NE(ctx, nullptr);

    const std::vector<float> data = vector_values(128 * 2 + 64, "short");
    ASSERT_EQ(llama_control_vector_apply(ctx.get(), data.data(), data.size(), 128, 1, 4), 0);
    ASSERT_EQ(ctx->cvec.layer_vectors.size(), 5u);
    for (int il = 1; il < 5; ++il) {
        std::vector<float> got(128);
        ggml_backend_tensor_get(ctx->cvec.layer_vectors[il], got.data(), 0, got.size() * sizeof(float));
        std::vector<float> want(128, 0.0f);
        if (il <= 2) {
            want.assign(data.begin() + (il - 1) * 128, data.begin() + il * 128);
        }
        EXPECT_EQ(got, want) << "layer " << il;
    }

    // a later, shorter array rewrites layer 1 only and leaves layer 2
    const std::vector<float> one = vector_values(128, "again");
    ASSERT_EQ(llama_control_vector_apply(ctx.get(), one.data(), one.size(), 128, 1, 4), 0);
    std::vector<float> l1(128), l2(128);
    ggml_backend_tensor_get(ctx->cvec.layer_vectors[1], l1.data(), 0, 128 * sizeof(float));
    ggml_backend_tensor_get(ctx->cvec.layer_vectors[2], l2.data(), 0, 128 * sizeof(float));
    EXPECT_EQ(l1, one);
    EXPECT_EQ(l2, std::vector<float>(data.begin() + 128, data.begin() + 256));
    EXPECT_EQ(ctx->cvec.bufs.size(), 1u);
}

TEST(Guidance, BooksItsTimeAndLeavesEqualArraysAtTheirLogSoftmax) {
    tiny_gguf g;
    write_reference_llama(g, reference_config());
    model_ptr model = load_model(g.write());
    ASSERT_NE(model, nullptr);
    context_ptr ctx = new_context(model.get(), small_params(64));
    ASSERT_NE(ctx, nullptr);
    std::vector<float> a(64), b(64);
    for (int i = 0; i < 64; ++i) {
        a[i] = b[i] = 4.0f * tiny_value("guidance", i);
    }
    std::vector<float> want = a;
    llama_log_softmax(want.data(), want.size());
    llama_sample_apply_guidance(ctx.get(), a.data(), b.data(), 3.0f);
    for (int i = 0; i < 64; ++i) {
        EXPECT_NEAR(a[i], want[i], 1e-6f) << i;
        EXPECT_EQ(b[i], want[i]) << i;
    }
    // a call takes well under a microsecond: repeat until the clock moves
    ctx->t_sample_us = 0;
    for (int i = 0; i < 10000000 && ctx->t_sample_us == 0; ++i) {
        llama_sample_apply_guidance(ctx.get(), a.data(), b.data(), 3.0f);
    }
    EXPECT_GT(ctx->t_sample_us, 0);
    EXPECT_EQ(ctx->n_sample, 0);
}

} // namespace
