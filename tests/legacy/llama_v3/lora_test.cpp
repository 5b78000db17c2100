// LoRA adapters: the product of each complete pair, scaled by alpha / r, is added to its weight
// (from the weight itself or from a base model file's copy); records arrive in any order, and
// malformed adapters are refused with their message.
#include "held-pipe.h"
#include "llama-v3-impl.h"
#include "v3-log-capture.h"
#include "v3-model-file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <unistd.h>

using namespace v3_test;

namespace {

// Appends v least significant byte first, whatever the host's byte order. The cast to uint32_t
// comes before the shift so that negative values have well-defined bytes: -4, which the
// rank_negative row writes, becomes FC FF FF FF.
void put_i32(bytes & out, int32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(uint8_t(uint32_t(v) >> (8 * i)));
    }
}

// One matrix as it will stand in an adapter file. The fields are written independently of each
// other, so a test can make the declared type, sizes or dimension count disagree with the values.
// The defaults let a well-formed record be built from its first four members alone.
struct lora_record {
    std::string name;
    int32_t ne0, ne1;
    std::vector<float> values;
    int32_t ftype = 0;
    int32_t n_dims = 2;
};

// Serialises a 16-byte header and then each record in the order given, so the caller decides
// whether A or B of a pair arrives first. Nothing is checked here: a wrong magic, a rank of 0 or
// an incomplete pair is written as asked.
bytes adapter_bytes(int32_t r, int32_t alpha, const std::vector<lora_record> & records,
                    uint32_t magic = LLAMA_V3_FILE_MAGIC_GGLA) {
    bytes out;
    put_i32(out, (int32_t) magic);
    put_i32(out, 1);
    put_i32(out, r);
    put_i32(out, alpha);
    for (const lora_record & rec : records) {
        put_i32(out, rec.n_dims);
        put_i32(out, (int32_t) rec.name.size());
        put_i32(out, rec.ftype);
        put_i32(out, rec.ne0);
        put_i32(out, rec.ne1);
        // Further dimensions are written with size 1, so a record with n_dims 3 has a complete
        // header and is refused for its dimension count, not because its fields have run out.
        for (int32_t i = 2; i < rec.n_dims; ++i) {
            put_i32(out, 1);
        }
        out.insert(out.end(), rec.name.begin(), rec.name.end());
        // The padding aligns the data to 32 bytes counted from the start of the file, not of the
        // record. With a 34-character name, the first record's 20 header bytes and name end at 16
        // + 20 + 34 = 70, so 26 zeros follow and the data starts at 96.
        while (out.size() % 32 != 0) {
            out.push_back(0);
        }
        // The amount of data follows from values, not from ne0 x ne1, so a test that changes a
        // size must also resize values unless the mismatch is what it wants.
        const uint8_t * p = (const uint8_t *) rec.values.data();
        out.insert(out.end(), p, p + rec.values.size() * 4);
    }
    return out;
}

// A fixed seed gives the same matrix on each run, so a failing element can be reproduced. Values
// lie in [-0.5, 0.5), which keeps an element of a rank 4 product within 4 x 0.25 = 1.
std::vector<float> random_values(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> uni(-0.5f, 0.5f);
    std::vector<float> v(n);
    for (float & x : v) {
        x = uni(rng);
    }
    return v;
}

// A model file whose tensor data is left as holes (zero blocks): weights of hundreds of megabytes
// at no cost in disk or time.
void write_sparse_model(const std::string & path, const model_shape & shape, const std::vector<tensor_record> & tensors) {
    // An empty tensor list gives just the header and vocabulary; the tensor records are then
    // written by hand so that their data can be skipped.
    const bytes head = file_bytes(shape, default_vocab(shape.n_vocab), {});
    FILE * f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(head.data(), 1, head.size(), f);
    for (const tensor_record & t : tensors) {
        bytes rec;
        put_i32(rec, (int32_t) t.ne.size());
        put_i32(rec, (int32_t) t.name.size());
        put_i32(rec, (int32_t) t.type);
        for (uint32_t d : t.ne) {
            put_i32(rec, (int32_t) d);
        }
        rec.insert(rec.end(), t.name.begin(), t.name.end());
        fwrite(rec.data(), 1, rec.size(), f);
        // (-pos & 31) is the distance to the next multiple of 32, for example 26 at position 70,
        // and 0 when already aligned. Seeking over the padding and the data writes nothing, so the
        // skipped range reads back as zeros.
        fseek(f, (-ftell(f) & 31) + (long) llama_v3_calc_tensor_size(t.ne, t.type), SEEK_CUR);
    }
    // A seek past the end does not lengthen a file by itself, so the last tensor's data would be
    // absent without ftruncate. The flush comes first because ftruncate works on the descriptor
    // and knows nothing of bytes still in the stream's buffer.
    const long end = ftell(f);
    fflush(f);
    EXPECT_EQ(ftruncate(fileno(f), end), 0);
    fclose(f);
}

// Gives each test a fresh F32 model file, the weights it was made from as the reference for
// comparisons, and a well-formed pair a, b for the first layer's wq. Tests copy and damage a and b
// instead of building records from nothing. Entries 4 and 5 of weights are that layer's wq and wk,
// so a change in the order of make_weights breaks the comparisons.
class Lora : public testing::Test {
  protected:
    void SetUp() override {
        weights = make_weights(shape, GGML_V3_TYPE_F32, 21);
        model_path = temp_path("model.bin");
        write_file(model_path, file_bytes(shape, default_vocab(shape.n_vocab), weights));
        a = { "layers.0.attention.wq.weight.loraA", (int32_t) rank, (int32_t) shape.n_embd,
              random_values(rank * shape.n_embd, 1) };
        b = { "layers.0.attention.wq.weight.loraB", (int32_t) rank, (int32_t) shape.n_embd,
              random_values(rank * shape.n_embd, 2) };
    }
    // The three paths are removed whether or not the test wrote them; removing an absent file
    // merely fails, and the result is ignored.
    void TearDown() override {
        std::remove(model_path.c_str());
        std::remove(lora_path.c_str());
        std::remove(q8_path.c_str());
    }

    // An empty path means the fixture's F32 model. The check is EXPECT and not ASSERT because a
    // fatal assertion cannot be used in a function that returns a value, so a failed load still
    // hands the caller a null pointer.
    context_ptr open(bool use_mmap = false, const std::string & path = "") {
        llama_v3_context_params p = small_params();
        p.use_mmap = use_mmap;
        context_ptr ctx(llama_v3_init_from_file((path.empty() ? model_path : path).c_str(), p));
        EXPECT_NE(ctx, nullptr);
        return ctx;
    }

    // Each call overwrites the same adapter file, so one context can be given several adapters in
    // turn. A null base makes the loaded weights themselves the start of the sum.
    int apply(llama_v3_context * ctx, const bytes & adapter, const char * base = nullptr) {
        write_file(lora_path, adapter);
        return llama_v3_apply_lora_from_file(ctx, lora_path.c_str(), base, 2);
    }

    // W + s * product(A, B): element (i0, i1) gains s * (row i0 of A) . (row i1 of B)
    std::vector<float> expected_wq(float scale) const {
        std::vector<float> w = weights[4].values; // layers.0.attention.wq.weight
        const uint32_t n = shape.n_embd;
        for (uint32_t i1 = 0; i1 < n; ++i1) {
            for (uint32_t i0 = 0; i0 < n; ++i0) {
                // The dot product is summed in double and narrowed once, so the reference adds
                // little rounding of its own. For i0 = 3, i1 = 1 with rank 4 and n = 32 it pairs
                // a.values[12..15] with b.values[4..7] and adds the result to w[35].
                double dot = 0.0;
                for (uint32_t k = 0; k < rank; ++k) {
                    dot += (double) a.values[i0 * rank + k] * b.values[i1 * rank + k];
                }
                w[i1 * n + i0] += float(scale * dot);
            }
        }
        return w;
    }

    // The same model with its matrices in Q8_0; removed with the fixture.
    std::string write_q8_model() {
        std::vector<tensor_record> q8 = weights;
        for (tensor_record & t : q8) {
            // One-dimensional tensors keep their F32 type; only the matrices are switched.
            if (t.ne.size() == 2) {
                t.type = GGML_V3_TYPE_Q8_0;
            }
        }
        write_file(q8_path, file_bytes(shape, default_vocab(shape.n_vocab), q8));
        return q8_path;
    }

    // Finds a weight by name and returns it as floats whatever its stored type, so quantised and
    // plain models are compared in the same way. An unknown name gives an empty vector, which
    // cannot equal a reference weight.
    static std::vector<float> data_of(const llama_v3_context * ctx, const char * name) {
        for (const auto & named : ctx->model.tensors_by_name) {
            if (named.first == name) {
                const ggml_v3_tensor * t = named.second;
                std::vector<float> out(ggml_v3_nelements(t));
                if (t->type == GGML_V3_TYPE_F32) {
                    // F32 data is copied bit for bit, which is what allows the exact EXPECT_EQ
                    // checks on weights that must not have changed.
                    memcpy(out.data(), t->data, out.size() * 4);
                } else {
                    ggml_v3_internal_get_type_traits(t->type).to_float(t->data, out.data(), (int) out.size());
                }
                return out;
            }
        }
        return {};
    }

    model_shape shape;
    std::vector<tensor_record> weights;
    std::string model_path;
    std::string lora_path = temp_path("adapter.bin");
    std::string q8_path = temp_path("q8.bin");
    const uint32_t rank = 4;
    lora_record a, b;
};

TEST_F(Lora, AddsTheScaledProductOfEachPairInEitherOrder) {
    for (int32_t alpha : { 8, 4 }) { // scale 2.00, then 1.00 (no scaling node)
        // The adapter changes the weights in place, so each scale needs a newly loaded model; in a
        // shared one the second product would land on top of the first.
        context_ptr ctx = open();
        log_capture log;
        // B is written before A here, while most other tests write A first. With rank 4, alpha 8
        // gives 8 / 4 = 2.00 and alpha 4 gives 1.00, the values the log line must show.
        ASSERT_EQ(apply(ctx.get(), adapter_bytes((int32_t) rank, alpha, { b, a })), 0) << log.text();
        EXPECT_TRUE(log.has(llama_v3_format("r = 4, alpha = %d, scaling = %.2f\n", alpha, alpha / 4.0)))
            << log.text();
        const std::vector<float> want = expected_wq(alpha / 4.0f);
        const std::vector<float> got = data_of(ctx.get(), "layers.0.attention.wq.weight");
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            // The tolerance covers the difference between the library's float arithmetic and the
            // reference's double sums.
            ASSERT_NEAR(got[i], want[i], 1e-5) << i;
        }
        // other weights are untouched
        EXPECT_EQ(data_of(ctx.get(), "layers.0.attention.wk.weight"), weights[5].values);
    }
}

TEST_F(Lora, ALoneMatrixIsNeverApplied) {
    context_ptr ctx = open();
    lora_record empty_suffix = a;
    // The name has the lora marker but no letter after it, so it must count neither as the missing
    // B nor as a second A. An incomplete pair is no error: the call returns 0 and the weight stays
    // bit for bit the same.
    empty_suffix.name = "layers.0.attention.wq.weight.lora";
    ASSERT_EQ(apply(ctx.get(), adapter_bytes((int32_t) rank, 8, { a, empty_suffix })), 0);
    EXPECT_EQ(data_of(ctx.get(), "layers.0.attention.wq.weight"), weights[4].values);
}

TEST_F(Lora, BaseModelWeightsAreSummedAndConvertedToTheLoadedType) {
    // the loaded model is quantised; the sum comes from the F32 base file's weights
    context_ptr ctx = open(false, write_q8_model());
    log_capture log;
    // The base is the F32 file the quantised model was made from, and alpha 4 over rank 4 gives
    // scale 1. Summing in F32 and converting afterwards is why the warning about quantised models
    // must be absent.
    ASSERT_EQ(apply(ctx.get(), adapter_bytes((int32_t) rank, 4, { a, b }), model_path.c_str()), 0) << log.text();
    EXPECT_FALSE(log.has("warning: using a lora adapter with a quantized model"));
    const std::vector<float> want = expected_wq(1.0f);
    const std::vector<float> got = data_of(ctx.get(), "layers.0.attention.wq.weight");
    for (size_t i = 0; i < want.size(); ++i) {
        // Q8_0 scales each block by its largest magnitude over 127, and rounding costs up to half
        // a step. A limit of 0.01 therefore holds for blocks with magnitudes up to 0.01 x 2 x 127
        // = 2.54.
        ASSERT_NEAR(got[i], want[i], 0.01) << i; // one Q8_0 rounding of the sum
    }
}

// A quantised base weight's sum stays in its block type, which converts only into that same type.
TEST_F(Lora, AQuantisedBaseOfAnotherTypeIsRefused) {
    context_ptr ctx = open(); // F32 weights
    log_capture log;
    EXPECT_EQ(apply(ctx.get(), adapter_bytes((int32_t) rank, 4, { a, b }), write_q8_model().c_str()), 1);
    EXPECT_TRUE(log.has("llama_v3_apply_lora_from_file_internal: error: the base weight 'layers.0.attention.wq.weight' "
                        "of type q8_0 cannot be summed into the model's f32\n"))
        << log.text();
    // The refusal must come before anything is written, so the comparison is exact.
    EXPECT_EQ(data_of(ctx.get(), "layers.0.attention.wq.weight"), weights[4].values);
}

TEST_F(Lora, QuantisedWeightWithoutBaseWarnsOnce) {
    context_ptr ctx = open(false, write_q8_model());
    // The second pair reuses the same matrices under the next layer's names. Two quantised weights
    // are thus adapted in one call, which is what could make the warning appear twice.
    lora_record a2 = a, b2 = b;
    a2.name = "layers.1.attention.wq.weight.loraA";
    b2.name = "layers.1.attention.wq.weight.loraB";
    log_capture log;
    ASSERT_EQ(apply(ctx.get(), adapter_bytes((int32_t) rank, 4, { a, b, a2, b2 })), 0) << log.text();
    const std::string warning = "warning: using a lora adapter with a quantized model";
    const size_t first = log.text().find(warning);
    EXPECT_NE(first, std::string::npos);
    // Searching again from one past the first hit finds a repeat anywhere later in the log.
    EXPECT_EQ(log.text().find(warning, first + 1), std::string::npos);
}

TEST_F(Lora, MalformedAdaptersAreRefusedWithTheirMessage) {
    context_ptr ctx = open();
    struct refusal {
        const char * name;
        bytes adapter;
        const char * message;
    };
    // Each record starts as a copy of a valid one and gets a single kind of defect below, so the
    // message can be traced to that defect. The one named cut stays intact; its bytes are removed
    // after serialising.
    lora_record not_lora = a, unknown = a, f_type = a, dims = a, shape_mismatch = a, f16 = a, cut = a, rank_mismatch = b;
    not_lora.name = "layers.0.attention.wq.weight";
    unknown.name = "layers.9.attention.wq.weight.loraA";
    f_type.ftype = 2;
    dims.n_dims = 3;
    shape_mismatch.ne1 = 16;
    // The data shrinks together with ne1. Otherwise surplus bytes would follow the record and be
    // read as the next one's header.
    shape_mismatch.values.resize(rank * 16);
    f16.ftype = 1;
    // Half as many floats fill the same bytes as the declared 2-byte elements: 64 floats are 256
    // bytes, or 4 x 32 halves. The record is then complete, and only its type is wrong.
    f16.values.resize(rank * shape.n_embd / 2);
    // The file header still says rank 4; it is B's own first size of 2 that disagrees with A's 4.
    rank_mismatch.ne0 = 2;
    rank_mismatch.values.resize(2 * shape.n_embd);
    // Both records carry the A name, so no pair completes before the damaged one is reached.
    // Dropping 5 bytes leaves 507 of its 512 data bytes, and its header remains readable.
    bytes cut_bytes = adapter_bytes((int32_t) rank, 4, { a, cut });
    cut_bytes.resize(cut_bytes.size() - 5);
    const refusal refusals[] = {
        { "bad_magic", adapter_bytes(4, 4, { a, b }, LLAMA_V3_FILE_MAGIC_GGJT), "bad file magic\n" },
        { "rank_zero", adapter_bytes(0, 4, { a, b }), "invalid lora rank 0\n" },
        { "rank_negative", adapter_bytes(-4, 4, { a, b }), "invalid lora rank -4\n" },
        { "not_lora", adapter_bytes(4, 4, { not_lora }),
          "error: 'layers.0.attention.wq.weight' is not a lora tensor\n" },
        { "unknown", adapter_bytes(4, 4, { unknown }),
          "unknown tensor 'layers.9.attention.wq.weight.loraA' in lora adapter\n" },
        { "data_type", adapter_bytes(4, 4, { f_type }), "invalid tensor data type '2'\n" },
        { "dimensions", adapter_bytes(4, 4, { dims }), "unsupported tensor dimension 3\n" },
        { "shape", adapter_bytes(4, 4, { shape_mismatch, b }),
          "incompatible tensor dimensions (32 and 16); are you sure that this adapter is for this model?\n" },
        { "f16_matrix", adapter_bytes(4, 4, { f16, b }),
          "error: the lora matrices of 'layers.0.attention.wq.weight' must be F32\n" },
        { "ranks", adapter_bytes(4, 4, { a, rank_mismatch }),
          "error: the lora matrices of 'layers.0.attention.wq.weight' have different ranks (4 and 2)\n" },
        { "cut_short", cut_bytes,
          "tensor 'layers.0.attention.wq.weight.loraA' of 4 x 32 is not backed by the file or too large\n" },
    };
    // One context takes all the bad adapters in turn, so the single comparison after the loop
    // shows that none of them left a trace in the weight. The log is captured anew for each row,
    // or an earlier row's message could satisfy a later check.
    for (const refusal & r : refusals) {
        log_capture log;
        EXPECT_EQ(apply(ctx.get(), r.adapter), 1) << r.name;
        EXPECT_TRUE(log.has(std::string("llama_v3_apply_lora_from_file_internal: ") + r.message))
            << r.name << ": " << log.text();
    }
    EXPECT_EQ(data_of(ctx.get(), "layers.0.attention.wq.weight"), weights[4].values);

    log_capture log;
    EXPECT_EQ(llama_v3_apply_lora_from_file(ctx.get(), temp_path("absent").c_str(), nullptr, 1), 1);
    EXPECT_TRUE(log.has("failed to open"));
}

// An adapter path naming a pipe is refused before it is opened (with no writer the open would wait
// for ever; here the pipe holds a wrong magic, which a reader taking it for a file would report).
TEST_F(Lora, AnAdapterPathToNoRegularFileIsRefused) {
    context_ptr ctx = open();
    held_pipe pipe(temp_path("lora.pipe"), "xxxx");
    ASSERT_TRUE(pipe.ok());
    log_capture log;
    EXPECT_EQ(llama_v3_apply_lora_from_file(ctx.get(), pipe.path.c_str(), nullptr, 1), 1);
    EXPECT_TRUE(log.has("failed to open '" + pipe.path + "': not a regular file")) << log.text();
}

TEST_F(Lora, BaseFileRefusalsReachTheFlatEntry) {
    context_ptr ctx = open();
    model_shape wide = shape;
    // Only the vocabulary size differs, so output.weight has another shape in the base file than
    // in the loaded model.
    wide.n_vocab = 48;
    const std::string other = temp_path("other.bin");
    write_file(other, file_bytes(wide, default_vocab(wide.n_vocab), make_weights(wide, GGML_V3_TYPE_F32, 3)));
    // A's second size matches the weight's first (n_embd) and B's second matches the weight's
    // second (n_vocab). The pair fits the loaded model, which leaves the base file as the one
    // thing to refuse.
    lora_record out_a = { "output.weight.loraA", (int32_t) rank, (int32_t) shape.n_embd,
                          random_values(rank * shape.n_embd, 5) };
    lora_record out_b = { "output.weight.loraB", (int32_t) rank, (int32_t) shape.n_vocab,
                          random_values(rank * shape.n_vocab, 6) };
    log_capture log;
    EXPECT_EQ(apply(ctx.get(), adapter_bytes((int32_t) rank, 4, { out_a, out_b }), other.c_str()), 1);
    // The message carries the outer function's name, not the _internal one: a failure raised while
    // the base tensor is looked up has to come back through the flat call as a logged line and a
    // return value of 1.
    EXPECT_TRUE(log.has("llama_v3_apply_lora_from_file: failed to apply lora adapter: llama: tensor 'output.weight' "
                        "has wrong shape"))
        << log.text();
    std::remove(other.c_str());
}

// A base file must hold every weight the adapter changes, each once: a weight it lacks, or one
// adapted by a second pair (the base loader makes each of its tensors once), is refused with its
// line; the pairs applied before stay applied.
TEST_F(Lora, BaseWeightsMissingOrAdaptedTwiceAreRefused) {
    std::vector<tensor_record> without_wq = weights;
    // The erase is done on a copy; the fixture's weights keep their order, so weights[4] below is
    // still wq.
    without_wq.erase(without_wq.begin() + 4); // layers.0.attention.wq.weight
    const std::string lacking = temp_path("base-without-wq.bin");
    write_file(lacking, file_bytes(shape, default_vocab(shape.n_vocab), without_wq));
    {
        context_ptr ctx = open();
        log_capture log;
        EXPECT_EQ(apply(ctx.get(), adapter_bytes((int32_t) rank, 4, { a, b }), lacking.c_str()), 1);
        EXPECT_TRUE(log.has("llama_v3_apply_lora_from_file_internal: error: tensor 'layers.0.attention.wq.weight' "
                            "not found in base model\n"))
            << log.text();
        EXPECT_EQ(data_of(ctx.get(), "layers.0.attention.wq.weight"), weights[4].values);
    }
    {
        context_ptr ctx = open();
        log_capture log;
        // The first a, b completes a pair and is applied; the following b, a completes a second
        // pair for the same weight and is refused. The call returns 1, yet the weight holds
        // exactly one product at scale 1, not zero and not two.
        EXPECT_EQ(apply(ctx.get(), adapter_bytes((int32_t) rank, 4, { a, b, b, a }), model_path.c_str()), 1);
        EXPECT_TRUE(log.has("llama_v3_apply_lora_from_file_internal: error: tensor 'layers.0.attention.wq.weight' "
                            "is adapted twice\n"))
            << log.text();
        const std::vector<float> want = expected_wq(1.0f);
        const std::vector<float> got = data_of(ctx.get(), "layers.0.attention.wq.weight");
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            ASSERT_NEAR(got[i], want[i], 1e-5) << i;
        }
    }
    std::remove(lacking.c_str());
}

// The product of a pair is made in the 1 GiB working buffer: one of a weight with 2^28 + 2^16
// elements (4 bytes each) cannot be, and the adapter is refused with the weight unchanged.
TEST(LoraWorkingBuffer, AProductLargerThanTheBufferIsRefused) {
    model_shape wide;
    wide.n_vocab = 256;
    // 256 x 4097 = 1048832 is a multiple of 256, as Q2_K needs for its 256-element blocks. Times
    // 256 rows that makes 268500992 elements, whose F32 product takes 262144 bytes more than 1
    // GiB.
    wide.n_embd = 256 * 4097;
    wide.n_head = 1;
    // Without layers the model consists of the three tensors listed below, which keeps the load
    // small although the embedding is over a million wide.
    wide.n_layer = 0;
    wide.ftype = LLAMA_V3_FTYPE_MOSTLY_Q2_K;
    const std::vector<tensor_record> tensors = {
        { "tok_embeddings.weight", { wide.n_embd, wide.n_vocab }, GGML_V3_TYPE_Q2_K, {} },
        { "norm.weight", { wide.n_embd }, GGML_V3_TYPE_F32, {} },
        { "output.weight", { wide.n_embd, wide.n_vocab }, GGML_V3_TYPE_Q2_K, {} },
    };
    const std::string path = temp_path("wide.bin"), adapter = temp_path("wide.lora");
    write_sparse_model(path, wide, tensors);
    model_ptr model(llama_v3_load_model_from_file(path.c_str(), small_params()));
    ASSERT_NE(model, nullptr);
    // Rank 1 keeps the adapter file at about 4 MB although its product is over 1 GiB. Each product
    // element would be 0.5 x 0.5 = 0.25, so applying it even in part would disturb the all-zero
    // weight.
    const lora_record a = { "output.weight.loraA", 1, (int32_t) wide.n_embd, std::vector<float>(wide.n_embd, 0.5f) };
    const lora_record b = { "output.weight.loraB", 1, (int32_t) wide.n_vocab, std::vector<float>(wide.n_vocab, 0.5f) };
    write_file(adapter, adapter_bytes(1, 1, { a, b }));
    log_capture log;
    // The adapter goes to the model directly, so no context with its cache and buffers has to be
    // made for this width.
    EXPECT_EQ(llama_v3_model_apply_lora_from_file(model.get(), adapter.c_str(), nullptr, 2), 1);
    EXPECT_TRUE(log.has("llama_v3_apply_lora_from_file_internal: error: the product for 'output.weight' "
                        "(1048832 x 256) does not fit the lora working buffer\n"))
        << log.text();
    const uint8_t * data = (const uint8_t *) model->output->data;
    // The raw bytes are compared rather than decoded values: the holes in the file read as zeros,
    // and they must still be zeros after the refusal.
    EXPECT_TRUE(std::all_of(data, data + ggml_v3_nbytes(model->output), [](uint8_t c) { return c == 0; }));
    std::remove(path.c_str());
    std::remove(adapter.c_str());
}

TEST_F(Lora, AMappedModelIsAdaptedInPrivatePagesAndItsFileStaysAsItWas) {
    const std::vector<float> want = expected_wq(1.0f);
    {
        context_ptr ctx = open(/*use_mmap=*/true);
        // Without this check a fall-back to ordinary reading would let the test pass while saying
        // nothing about mappings.
        ASSERT_NE(ctx->model.mapping, nullptr);
        log_capture log;
        ASSERT_EQ(apply(ctx.get(), adapter_bytes((int32_t) rank, 4, { a, b })), 0) << log.text();
        const std::vector<float> got = data_of(ctx.get(), "layers.0.attention.wq.weight");
        for (size_t i = 0; i < want.size(); ++i) {
            ASSERT_NEAR(got[i], want[i], 1e-5) << i;
        }
        EXPECT_EQ(data_of(ctx.get(), "layers.0.attention.wk.weight"), weights[5].values);
    }
    // The first context is gone by now, so this load sees what the file holds. Had the adapter
    // been written through the mapping, wq would come back with the product added.
    context_ptr again = open(/*use_mmap=*/true);
    EXPECT_EQ(data_of(again.get(), "layers.0.attention.wq.weight"), weights[4].values);
}

} // namespace
