// Loading an RWKV v3 model into an instance, creating and cloning contexts over it, moving block
// matrices to the GPU, and freeing. Every tensor context is sized by replaying its construction on
// descriptions (rwkv_future_ctx) plus fixed margins, so nothing grows while a graph is built or run.
#include "rwkv-errors.h"
#include "rwkv-graph.h"
#include "rwkv-instance.h"

#include "ggml_v3-cuda.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unordered_map>

// ---------------------------------------------------------------------------------------------
// The estimate. Per-record costs are the v3 library's object and tensor records (368 bytes); the
// margins below absorb what the classes leave out.

namespace {

// Every charge below is counted in whole records of this size; a call that may create a helper
// tensor as well is charged two of them.
constexpr size_t k_tensor_record_bytes = 368;
// The two margins are added once per context, not per tensor: 64 MiB on top of the tensor data and
// 128 MiB on top of the records.
constexpr size_t k_scratch_margin      = 64u << 20;
constexpr size_t k_memory_margin       = 128u << 20;

// Adds 15 and clears the low four bits, so 0 stays 0, 16 stays 16 and 17 becomes 32. Used for
// tensor data, which is charged in steps of 16 bytes.
size_t round_up_16(size_t bytes) {
    return (bytes + 15) & ~size_t(15);
}

}  // namespace

// Quantised types store blocks of elements, so the type size is the bytes of one block and the
// element count is divided by the block length. Multiplying first keeps the division exact for
// whole blocks: 64 x 2 elements of Q4_0 (32 elements in 18 bytes) give 128 * 18 / 32 = 72 bytes.
size_t rwkv_future_tensor::size(enum ggml_v3_type type, size_t width, size_t height) {
    // A type no record can have (the sizing pass meets it before the loading pass refuses it).
    if (type >= GGML_V3_TYPE_COUNT) {
        // Returning here keeps an out-of-range type away from the library's per-type lookups
        // below. alloc still counts one object and one record for such a tensor, only with no
        // data.
        return 0;
    }
    return width * height * ggml_v3_type_size(type) / size_t(ggml_v3_blck_size(type));
}

// Describes a tensor without charging this context, for tensors whose memory belongs to another
// one, unlike alloc.
rwkv_future_tensor rwkv_future_ctx::declare(enum ggml_v3_type type, size_t width, size_t height) {
    return { type, width, height };
}

// Mirrors how the library creates a tensor: the record goes into the arena (memory), the data into
// the scratch area or, with use_scratch false, into the arena too. A single I32 outside scratch
// therefore adds 368 + 16 = 384 bytes to memory and nothing to scratch.
rwkv_future_tensor rwkv_future_ctx::alloc(enum ggml_v3_type type, size_t width, size_t height, bool use_scratch) {
    objects += 1;
    memory += k_tensor_record_bytes;
    (use_scratch ? scratch : memory) += round_up_16(rwkv_future_tensor::size(type, width, height));
    return { type, width, height };
}

// For operations whose result has its operand's type and shape but its own data.
rwkv_future_tensor rwkv_future_tensor::dup(rwkv_future_ctx & ctx) const {
    return ctx.alloc(type, width, height);
}

// A view shares its source's data, so scratch does not grow. The charge is two objects and 2 * 368
// + 16 = 752 bytes, a figure rwkv_new_context_impl relies on for its state views.
rwkv_future_tensor rwkv_future_tensor::view(rwkv_future_ctx & ctx) const {
    ctx.objects += 2;
    ctx.memory += 2 * k_tensor_record_bytes + 16;
    return *this;
}

// Costs the same as a full view whatever the new shape is; view() is called for its charge and its
// result is dropped.
rwkv_future_tensor rwkv_future_tensor::subview(rwkv_future_ctx & ctx, size_t new_width, size_t new_height) const {
    view(ctx);
    return { type, new_width, new_height };
}

// The result writes into its operand's data, so one record is the whole cost.
rwkv_future_tensor rwkv_future_tensor::inplace(rwkv_future_ctx & ctx) const {
    ctx.objects += 1;
    ctx.memory += k_tensor_record_bytes;
    return *this;
}

// Writing other into this tensor's data needs no new data of its own, so the shape of other does
// not affect the charge.
rwkv_future_tensor rwkv_future_tensor::set_inplace(rwkv_future_ctx & ctx, const rwkv_future_tensor & other) const {
    (void) other;
    ctx.objects += 2;
    ctx.memory += 2 * k_tensor_record_bytes + 32;
    return *this;
}

// An element-wise result takes the left operand's shape and type; other may be smaller and
// repeated, and so does not enter the sum.
rwkv_future_tensor rwkv_future_tensor::consume(rwkv_future_ctx & ctx, const rwkv_future_tensor & other) const {
    (void) other;
    return dup(ctx);
}

// Matrix product with this as the weight: the library multiplies along the shared width and
// returns F32 whatever the weight's type. A weight 4 wide and 6 high times a 4 x 1 vector gives 6
// x 1, that is height by other.height.
rwkv_future_tensor rwkv_future_tensor::combine(rwkv_future_ctx & ctx, const rwkv_future_tensor & other) const {
    return ctx.alloc(GGML_V3_TYPE_F32, height, other.height);
}

// A mapped function costs what a view does in the arena, but also needs result data of its own in
// scratch.
rwkv_future_tensor rwkv_future_tensor::fn(rwkv_future_ctx & ctx) const {
    ctx.objects += 2;
    ctx.memory += 2 * k_tensor_record_bytes + 16;
    ctx.scratch += round_up_16(size(type, width, height));
    return *this;
}

// ---------------------------------------------------------------------------------------------
// Tensor contexts.

rwkv_ggml_v3_context::rwkv_ggml_v3_context(const rwkv_future_ctx & future) {
    // Scratch and arena are allocated separately, and ctx is set only after both succeed. Callers
    // therefore need to test just ctx after construction to learn whether any step failed.
    const size_t scratch_bytes = future.scratch + k_scratch_margin;
    scratch.reset(new (std::nothrow) uint8_t[scratch_bytes]);
    if (!scratch) {
        return;
    }
    // The arena is ours too: the v3 library stops the process when it cannot allocate one itself.
    static_assert(__STDCPP_DEFAULT_NEW_ALIGNMENT__ % GGML_V3_MEM_ALIGN == 0, "arena alignment");
    // The extra 32 bytes per object leave room for bookkeeping beside the records. The total is
    // padded to the library's alignment because the buffer is handed over as it is.
    const size_t arena_bytes = GGML_V3_PAD(future.memory + 32 * future.objects + k_memory_margin, GGML_V3_MEM_ALIGN);
    arena.reset(new (std::nothrow) uint8_t[arena_bytes]);
    if (!arena) {
        return;
    }
    // Given a buffer, the library works inside it and does not free it, so arena must outlive ctx.
    // The false asks for tensors with data, not bare records.
    ctx = ggml_v3_init({ arena_bytes, arena.get(), false });
    if (ctx == nullptr) {
        return;
    }
    // From here on the data of new tensors is taken from scratch while their records stay in the
    // arena, which is the split that rwkv_future_ctx::alloc counts.
    ggml_v3_set_scratch(ctx, { 0, scratch_bytes, scratch.get() });
}

// This body runs before the members are destroyed, so the context is freed while its arena still
// exists. A moved-from object has a null ctx and frees nothing.
rwkv_ggml_v3_context::~rwkv_ggml_v3_context() {
    if (ctx != nullptr) {
        ggml_v3_free(ctx);
    }
}

// Moving the unique_ptrs leaves both buffers at their addresses, so tensor pointers taken before
// the move stay valid. Callers depend on this when they build in a local context and move it into
// place.
rwkv_ggml_v3_context::rwkv_ggml_v3_context(rwkv_ggml_v3_context && other) noexcept
    : scratch(std::move(other.scratch)), arena(std::move(other.arena)), ctx(other.ctx) {
    // Without this both objects would free the same context.
    other.ctx = nullptr;
}

// The old context is freed before its buffers are replaced, because its bookkeeping lies in the
// old arena. Assigning a default-constructed object thus releases everything held, which is how
// rwkv_free uses it.
rwkv_ggml_v3_context & rwkv_ggml_v3_context::operator=(rwkv_ggml_v3_context && other) noexcept {
    if (this != &other) {
        if (ctx != nullptr) {
            ggml_v3_free(ctx);
        }
        ctx       = other.ctx;
        other.ctx = nullptr;
        scratch   = std::move(other.scratch);
        arena     = std::move(other.arena);
    }
    return *this;
}

// ---------------------------------------------------------------------------------------------
// Loading.

namespace {

// Closes the file on any early return taken by the checks in rwkv_instance_from_file.
struct rwkv_file {
    FILE * file = nullptr;
    explicit rwkv_file(FILE * opened) : file(opened) {}
    ~rwkv_file() {
        if (file != nullptr) {
            fclose(file);
        }
    }
    // A copy would close the same FILE twice.
    rwkv_file(const rwkv_file &)             = delete;
    rwkv_file & operator=(const rwkv_file &) = delete;
};

using parameter_map = std::unordered_map<std::string, ggml_v3_tensor *>;

// Weights of one block (the fields of rwkv_layer).
constexpr size_t k_block_parameters = sizeof(rwkv_layer) / sizeof(ggml_v3_tensor *);
// The block-count check in rwkv_set_params divides by this number. A weight added to rwkv_layer
// trips the assertion, and then also needs a binding and a shape check below.
static_assert(k_block_parameters == 18, "one pointer per weight of a block");

// An absent name and a null entry are treated alike. dest is written only on success.
bool rwkv_set_parameter(const parameter_map & parameters, const std::string & key, ggml_v3_tensor *& dest) {
    const auto found = parameters.find(key);
    ggml_v3_tensor * const tensor = found == parameters.end() ? nullptr : found->second;
    RWKV_ENSURE(RWKV_ERR_PARAM_MISSING, tensor, "Model parameter %s not found", key.c_str());
    dest = tensor;
    return true;
}

// Joins the two parts into the full record name, such as "blocks.3." and "att.key.weight".
bool rwkv_set_block_parameter(const parameter_map & parameters, const char * prefix, const char * suffix,
                              ggml_v3_tensor *& dest) {
    return rwkv_set_parameter(parameters, std::string(prefix) + suffix, dest);
}

// One location line per failed binding names it, so a missing weight is found from the log alone.
#define RWKV_SET(key, dest) RWKV_ENSURE(RWKV_ERR_PARAM_MISSING, rwkv_set_parameter(parameters, key, dest))
// Takes parameters and prefix from the scope it is used in, so it works only inside the block loop
// below.
#define RWKV_SET_BLOCK(suffix, dest)                                                                 \
    RWKV_ENSURE(RWKV_ERR_PARAM_MISSING, rwkv_set_block_parameter(parameters, prefix, suffix, dest))

// Points the model's fields at the loaded tensors by name and stops at the first name that is
// missing. Records with names not listed here are ignored. It tests presence only; types and
// shapes are left to rwkv_check_shapes.
bool rwkv_set_params(rwkv_model & model, const parameter_map & parameters) {
    RWKV_SET("emb.weight", model.emb);
    RWKV_SET("blocks.0.ln0.weight", model.ln0_weight);
    RWKV_SET("blocks.0.ln0.bias", model.ln0_bias);

    // A forged block count must not size the layer array beyond what the records can fill.
    const uint32_t n_layer = model.header.n_layer;
    // 24 blocks need 24 * 18 = 432 records; with 431 the division gives 23 and the model is
    // refused. The bound is loose, since records outside the blocks count too, but the loop below
    // still demands each name.
    RWKV_ENSURE(RWKV_ERR_PARAM_MISSING, n_layer <= parameters.size() / k_block_parameters,
                "Model has %u blocks, more than its %zu records can hold", n_layer, parameters.size());
    std::unique_ptr<rwkv_layer[]> layers(new (std::nothrow) rwkv_layer[n_layer]);
    RWKV_ENSURE(RWKV_ERR_ALLOC, layers.get(), "Failed to allocate model layers");
    model.layers = std::move(layers);

    for (uint32_t i = 0; i < n_layer; ++i) {
        char prefix[128];
        snprintf(prefix, sizeof(prefix), "blocks.%d.", int(i));
        rwkv_layer & layer = model.layers[i];
        RWKV_SET_BLOCK("ln1.weight", layer.ln1_weight);
        RWKV_SET_BLOCK("ln1.bias", layer.ln1_bias);
        RWKV_SET_BLOCK("att.time_mix_k", layer.att_time_mix_k);
        RWKV_SET_BLOCK("att.time_mix_v", layer.att_time_mix_v);
        RWKV_SET_BLOCK("att.time_mix_r", layer.att_time_mix_r);
        RWKV_SET_BLOCK("att.time_first", layer.att_time_first);
        RWKV_SET_BLOCK("att.time_decay", layer.att_time_decay);
        RWKV_SET_BLOCK("att.key.weight", layer.att_key);
        RWKV_SET_BLOCK("att.value.weight", layer.att_value);
        RWKV_SET_BLOCK("att.receptance.weight", layer.att_receptance);
        RWKV_SET_BLOCK("att.output.weight", layer.att_output);
        RWKV_SET_BLOCK("ln2.weight", layer.ln2_weight);
        RWKV_SET_BLOCK("ln2.bias", layer.ln2_bias);
        RWKV_SET_BLOCK("ffn.time_mix_k", layer.ffn_time_mix_k);
        RWKV_SET_BLOCK("ffn.time_mix_r", layer.ffn_time_mix_r);
        RWKV_SET_BLOCK("ffn.key.weight", layer.ffn_key);
        RWKV_SET_BLOCK("ffn.value.weight", layer.ffn_value);
        RWKV_SET_BLOCK("ffn.receptance.weight", layer.ffn_receptance);
    }

    RWKV_SET("ln_out.weight", model.ln_out_weight);
    RWKV_SET("ln_out.bias", model.ln_out_bias);
    RWKV_SET("head.weight", model.head);
    return true;
}

#undef RWKV_SET
#undef RWKV_SET_BLOCK

// The graphs' operations stop the process on a shape or type they cannot take, so a weight that
// does not fit is refused here, by name: vectors are F32 of n_embed, matrices have the rows the
// graphs multiply with.
bool rwkv_check_vector(const ggml_v3_tensor * tensor, size_t n_embed) {
    RWKV_ENSURE(RWKV_ERR_DATA_TYPE, tensor->type == GGML_V3_TYPE_F32, "Parameter %s is %s, not F32", tensor->name,
                ggml_v3_type_name(tensor->type));
    // In this library ne[0] is the width and ne[1] the number of rows, so a vector has one row.
    RWKV_ENSURE(RWKV_ERR_DIMENSION, size_t(tensor->ne[0]) == n_embed && tensor->ne[1] == 1,
                "Parameter %s has shape %lld x %lld, not %zu", tensor->name, (long long) tensor->ne[0],
                (long long) tensor->ne[1], n_embed);
    return true;
}

// Unlike the vector check this does not demand F32, so a matrix in a quantised type passes if its
// shape fits.
bool rwkv_check_matrix(const ggml_v3_tensor * tensor, size_t width, size_t height) {
    RWKV_ENSURE(RWKV_ERR_DIMENSION, size_t(tensor->ne[0]) == width && size_t(tensor->ne[1]) == height,
                "Parameter %s has shape %lld x %lld, not %zu x %zu", tensor->name, (long long) tensor->ne[0],
                (long long) tensor->ne[1], width, height);
    return true;
}

// Must run after rwkv_set_params, as it follows every pointer that function binds. The embedding
// is not covered here; the loader checks it beforehand. The calls pass RWKV_ERR_NONE because the
// inner check already reports its own error.
bool rwkv_check_shapes(const rwkv_model & model, size_t ffn_key_size) {
    const size_t n = model.header.n_embed;
    for (const ggml_v3_tensor * vector : { model.ln0_weight, model.ln0_bias, model.ln_out_weight, model.ln_out_bias }) {
        RWKV_ENSURE(RWKV_ERR_NONE, rwkv_check_vector(vector, n));
    }
    // One row per vocabulary entry, so multiplying by an n_embed vector gives one logit per token.
    RWKV_ENSURE(RWKV_ERR_NONE, rwkv_check_matrix(model.head, n, model.header.n_vocab));
    for (uint32_t i = 0; i < model.header.n_layer; ++i) {
        const rwkv_layer & l = model.layers[i];
        for (const ggml_v3_tensor * vector :
             { l.ln1_weight, l.ln1_bias, l.att_time_mix_k, l.att_time_mix_v, l.att_time_mix_r, l.att_time_first,
               l.att_time_decay, l.ln2_weight, l.ln2_bias, l.ffn_time_mix_k, l.ffn_time_mix_r }) {
            RWKV_ENSURE(RWKV_ERR_NONE, rwkv_check_vector(vector, n));
        }
        for (const ggml_v3_tensor * square : { l.att_key, l.att_value, l.att_receptance, l.att_output, l.ffn_receptance }) {
            RWKV_ENSURE(RWKV_ERR_NONE, rwkv_check_matrix(square, n, n));
        }
        // The two matrices have swapped shapes: the key widens n_embed to ffn_key_size and the
        // value brings it back. With 768 and 3072 the key is 768 x 3072 and the value 3072 x 768.
        RWKV_ENSURE(RWKV_ERR_NONE, rwkv_check_matrix(l.ffn_key, n, ffn_key_size));
        RWKV_ENSURE(RWKV_ERR_NONE, rwkv_check_matrix(l.ffn_value, ffn_key_size, n));
    }
    return true;
}

}  // namespace

// Reads the file twice, first to total the memory, then to load into a context of that size.
// Everything is built in locals and moved into instance at the very end, so a failure leaves
// instance as it was.
bool rwkv_instance_from_file(const char * file_path, rwkv_instance & instance) {
    rwkv_model  model = {};
    std::string name;

    // Opening a pipe with no writer would wait for one for ever.
    struct stat path_stat;
    // A failing stat passes this check on purpose: fopen then fails as well and reports the more
    // fitting error.
    RWKV_ENSURE(RWKV_ERR_FILE | RWKV_ERR_FILE_OPEN, stat(file_path, &path_stat) != 0 || S_ISREG(path_stat.st_mode),
                "%s is not a regular file", file_path);
    rwkv_file file(fopen(file_path, "rb"));
    RWKV_ENSURE(RWKV_ERR_FILE | RWKV_ERR_FILE_OPEN, file.file, "Failed to open file %s", file_path);
    struct stat file_stat;
    // Takes the size from the opened file rather than the path. Both passes read records until
    // their position reaches it, as the loops use no record count.
    RWKV_ENSURE(RWKV_ERR_FILE | RWKV_ERR_FILE_STAT, fstat(fileno(file.file), &file_stat) == 0,
                "Failed to stat file %s", file_path);

    RWKV_ENSURE(RWKV_ERR_FILE, rwkv_fread_file_header(file.file, model.header), "Invalid file header");
    // Every estimate describes all blocks by block 0's tensors.
    RWKV_ENSURE(RWKV_ERR_MODEL_PARAMS | RWKV_ERR_DIMENSION, model.header.n_layer > 0, "Model has no blocks");

    // Sizing pass: headers and names only.
    rwkv_future_ctx    future;
    rwkv_tensor_header tensor_header;
    size_t             ffn_key_size = 0;
    while (ftello(file.file) < file_stat.st_size) {
        RWKV_ENSURE(RWKV_ERR_MODEL_PARAMS, rwkv_fread_tensor_header(file.file, tensor_header), "Invalid tensor header");
        RWKV_ENSURE(RWKV_ERR_MODEL_PARAMS, rwkv_fread_string(file.file, tensor_header.key_length, name),
                    "Failed to read tensor name");
        // Data the file does not hold must not size the scratch area (a size past INT64_MAX would
        // be a seek backwards).
        RWKV_ENSURE(RWKV_ERR_FILE | RWKV_ERR_FILE_READ, rwkv_fskip_data_after_name(file.file, tensor_header),
                    "Failed to read tensor data");
        // A repeated name is charged each time it occurs, because the loading pass also creates a
        // tensor for each record.
        future.alloc(rwkv_type_to_ggml[tensor_header.data_type], tensor_header.width, tensor_header.height);
        // The first such record with a non-zero height decides, while the map of the loading pass
        // keeps the last. If repeated records differ in height, rwkv_check_shapes refuses the
        // model.
        if (ffn_key_size == 0 && name == "blocks.0.ffn.key.weight") {
            ffn_key_size = tensor_header.height;
        }
    }
    // Zero means the record was not found or had no rows.
    RWKV_ENSURE(RWKV_ERR_MODEL_PARAMS | RWKV_ERR_PARAM_MISSING, ffn_key_size,
                "Model is missing parameter blocks.0.ffn.key.weight");
    // Back to the first record, directly behind the file header, for the loading pass.
    RWKV_ENSURE(RWKV_ERR_FILE | RWKV_ERR_FILE_READ, fseeko(file.file, sizeof(struct rwkv_file_header), 0) == 0,
                "Failed to seek in file");

    rwkv_ggml_v3_context ctx(future);
    RWKV_ENSURE(RWKV_ERR_CTX | RWKV_ERR_ALLOC, ctx.ctx, "Failed to allocate model context");

    // Loading pass: each record's data straight into its tensor; a later name replaces an earlier.
    parameter_map    parameters;
    ggml_v3_tensor * tensor;
    while (ftello(file.file) < file_stat.st_size) {
        RWKV_ENSURE(RWKV_ERR_MODEL_PARAMS, rwkv_fread_ggml_v3_tensor(file.file, ctx.ctx, name, tensor),
                    "Failed to read model params");
        parameters[name] = tensor;
    }
    fclose(file.file);
    // Keeps the destructor from closing the file a second time.
    file.file = nullptr;

    RWKV_ENSURE(RWKV_ERR_MODEL_PARAMS | RWKV_ERR_PARAM_MISSING, rwkv_set_params(model, parameters));

    ggml_v3_tensor * emb = model.emb;
    // The embedding is checked before the other shapes: one row of n_embed values for each
    // vocabulary entry.
    RWKV_ENSURE(RWKV_ERR_MODEL_PARAMS | RWKV_ERR_SHAPE, ggml_v3_n_dims(emb) == 2,
                "Unexpected dimension count of embedding matrix %d", ggml_v3_n_dims(emb));
    RWKV_ENSURE(RWKV_ERR_MODEL_PARAMS | RWKV_ERR_DIMENSION, emb->ne[0] == model.header.n_embed,
                "Unexpected dimension of embedding matrix %ld", (long) emb->ne[0]);
    RWKV_ENSURE(RWKV_ERR_MODEL_PARAMS | RWKV_ERR_DIMENSION, emb->ne[1] == model.header.n_vocab,
                "Unexpected dimension of embedding matrix %ld", (long) emb->ne[1]);
    RWKV_ENSURE(RWKV_ERR_MODEL_PARAMS, rwkv_check_shapes(model, ffn_key_size));

    // The model's pointers refer to tensors inside ctx, so the two have to move together; the move
    // does not change the tensors' addresses.
    instance.ctx          = std::move(ctx);
    instance.model        = std::move(model);
    instance.ffn_key_size = ffn_key_size;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Contexts.

struct rwkv_context * rwkv_new_context_impl(std::shared_ptr<rwkv_instance> instance, uint32_t n_threads) {
    // Clears the error of an earlier call, since rwkv_clone_context arrives here without a reset
    // of its own.
    global_last_error = RWKV_ERR_NONE;

    const rwkv_file_header & header  = instance->model.header;
    const size_t             n_vocab = header.n_vocab;
    const size_t             n_embed = header.n_embed;
    const size_t             n_layer = header.n_layer;
    // The one-token graph's room grows with the blocks; past what a graph can count it would be
    // made empty and the first node added would stop the process.
    RWKV_ENSURE_OR(nullptr, RWKV_ERR_GRAPH, rwkv_graph_room(n_layer, 1) > 0,
                   "Model has %zu blocks, more than a graph can hold", n_layer);

    rwkv_future_ctx future;
    // These three charges match the input, output and logits tensors created below and must change
    // with them. The state is five vectors of n_embed per block: 24 blocks of 1024 make 122880
    // floats, or 491520 bytes, for each direction.
    future.alloc(GGML_V3_TYPE_F32, n_layer * 5 * n_embed);
    future.alloc(GGML_V3_TYPE_F32, n_layer * 5 * n_embed);
    future.alloc(GGML_V3_TYPE_F32, n_vocab);
    future.objects += n_layer * 20; // ten 1-D views per block
    // Ten views at the 752 bytes that rwkv_future_tensor::view charges, just as the 20 objects are
    // ten times two.
    future.memory += n_layer * 7520;

    rwkv_ggml_v3_context ctx(future);
    RWKV_ENSURE_OR(nullptr, RWKV_ERR_CTX | RWKV_ERR_ALLOC, ctx.ctx, "Failed to allocate model context");

    ggml_v3_tensor * input  = ggml_v3_new_tensor_1d(ctx.ctx, GGML_V3_TYPE_F32, int64_t(n_layer * 5 * n_embed));
    ggml_v3_tensor * output = ggml_v3_new_tensor_1d(ctx.ctx, GGML_V3_TYPE_F32, int64_t(n_layer * 5 * n_embed));

    std::unique_ptr<rwkv_layer_state[]> inputs(new (std::nothrow) rwkv_layer_state[n_layer]);
    RWKV_ENSURE_OR(nullptr, RWKV_ERR_ALLOC, inputs.get(), "Failed to allocate input state parts");
    std::unique_ptr<rwkv_layer_state[]> outputs(new (std::nothrow) rwkv_layer_state[n_layer]);
    RWKV_ENSURE_OR(nullptr, RWKV_ERR_ALLOC, outputs.get(), "Failed to allocate output state parts");

    for (size_t i = 0; i < n_layer; ++i) {
        // Walks the struct's five pointers as an array starting at ffn_prev_x; the assertion after
        // the loop guards the count.
        ggml_v3_tensor ** in_parts  = &inputs[i].ffn_prev_x;
        ggml_v3_tensor ** out_parts = &outputs[i].ffn_prev_x;
        for (size_t j = 0; j < 5; ++j) {
            // Blocks lie one after another, five vectors each. With n_embed 4, block 1 and part 2
            // the offset is 4 * (5 + 2) * 4 = 112 bytes, which is float 28.
            const size_t offset = sizeof(float) * (5 * i + j) * n_embed;
            // The parts are views, so filling the one input tensor sets the state of all blocks,
            // and the graph's writes to the output parts land in the one output tensor.
            in_parts[j]         = ggml_v3_view_1d(ctx.ctx, input, int64_t(n_embed), offset);
            out_parts[j]        = ggml_v3_view_1d(ctx.ctx, output, int64_t(n_embed), offset);
        }
    }
    static_assert(sizeof(rwkv_layer_state) == 5 * sizeof(ggml_v3_tensor *), "the five parts lie in order");

    // Lives beside the state rather than in the graph's context, so it does not go away with a
    // graph.
    ggml_v3_tensor * logits = ggml_v3_new_tensor_1d(ctx.ctx, GGML_V3_TYPE_F32, int64_t(n_vocab));

    rwkv_future_ctx          graph_future;
    // Not in scratch, because ggml_v3_new_i32 below puts its value in the arena.
    const rwkv_future_tensor future_token = graph_future.alloc(GGML_V3_TYPE_I32, 1, 1, false);
    const rwkv_future_model  future_model = rwkv_future_declare_model(graph_future, *instance);
    // Block 0's input parts describe those of every block; the loader has refused models without
    // blocks, so inputs[0] exists.
    const rwkv_future_state  future_state = rwkv_future_declare_state(graph_future, inputs[0]);
    rwkv_future_serial_graph(graph_future, future_token, n_threads, n_layer, future_model, future_state);
    const size_t room = rwkv_graph_room(n_layer, 1);
    // The graph object itself lies in the arena too. The estimate must use the same room as the
    // ggml_v3_new_graph_custom call below, or the arena is sized for another graph.
    graph_future.memory += ggml_v3_graph_overhead_custom(room, false);

    rwkv_graph serial_graph;
    serial_graph.ctx = rwkv_ggml_v3_context(graph_future);
    RWKV_ENSURE_OR(nullptr, RWKV_ERR_CTX | RWKV_ERR_ALLOC, serial_graph.ctx.ctx, "Failed to allocate serial graph context");
    serial_graph.tokens = ggml_v3_new_i32(serial_graph.ctx.ctx, 0);
    serial_graph.cgraph = ggml_v3_new_graph_custom(serial_graph.ctx.ctx, room, false);
    RWKV_ENSURE_OR(nullptr, RWKV_ERR_ALLOC, serial_graph.cgraph, "Failed to allocate serial graph");

    // The finished graph refers to the state and logits tensors in ctx and to the weights in the
    // instance, so both must outlive it.
    RWKV_ENSURE_OR(nullptr, RWKV_ERR_GRAPH,
                   rwkv_build_serial_graph(serial_graph.ctx.ctx, instance->model, serial_graph.tokens, inputs.get(),
                                           outputs.get(), logits, serial_graph.cgraph, &serial_graph.pre_logits_nodes,
                                           &serial_graph.pre_logits_leafs, &serial_graph.post_logits_nodes,
                                           &serial_graph.post_logits_leafs));

    // Created after every other step that can fail, so until this point the locals release
    // whatever was built. From here on only moves remain.
    std::unique_ptr<rwkv_context> rwkv_ctx(new (std::nothrow) rwkv_context());
    RWKV_ENSURE_OR(nullptr, RWKV_ERR_CTX | RWKV_ERR_ALLOC, rwkv_ctx, "Failed to allocate rwkv_context");
    // Comes after the last use of instance, which is empty once moved from.
    rwkv_ctx->instance      = std::move(instance);
    rwkv_ctx->ctx           = std::move(ctx);
    rwkv_ctx->input_state   = input;
    rwkv_ctx->input_layers  = std::move(inputs);
    rwkv_ctx->output_state  = output;
    rwkv_ctx->output_layers = std::move(outputs);
    rwkv_ctx->logits        = logits;
    rwkv_ctx->n_threads     = n_threads;
    rwkv_ctx->serial_graph  = std::move(serial_graph);
    rwkv_ctx->print_errors  = global_print_errors;
    // Ownership passes to the caller, who gives it back through rwkv_free.
    return rwkv_ctx.release();
}

extern "C" struct rwkv_context * rwkv_init_from_file(const char * file_path, uint32_t n_threads) {
    global_last_error = RWKV_ERR_NONE;

    std::shared_ptr<rwkv_instance> instance(new (std::nothrow) rwkv_instance());
    RWKV_ENSURE_OR(nullptr, RWKV_ERR_CTX | RWKV_ERR_ALLOC, instance, "Failed to allocate instance");
    // On failure the shared_ptr frees the instance on return. The loader has reported the cause,
    // so no further error is added.
    RWKV_ENSURE_OR(nullptr, RWKV_ERR_NONE, rwkv_instance_from_file(file_path, *instance.get()));
    return rwkv_new_context_impl(instance, n_threads);
}

extern "C" struct rwkv_context * rwkv_clone_context(struct rwkv_context * ctx, uint32_t n_threads) {
    // The clone shares the weights through the instance but gets its own state, logits and serial
    // graph. The state values of ctx are not copied.
    struct rwkv_context * clone = rwkv_new_context_impl(ctx->instance, n_threads);
    if (clone != nullptr) {
        clone->print_errors = ctx->print_errors;
    }
    return clone;
}

// n_layers is the total wanted on the GPU, not a number to add. With 24 blocks and 10 already
// moved, asking for 16 moves blocks 10 to 15, asking for 99 moves 10 to 23, and asking for 10
// moves nothing and returns false.
extern "C" bool rwkv_gpu_offload_layers(struct rwkv_context * ctx, uint32_t n_layers) {
    printf("\nOffloading %u (or fewer) layers...", n_layers);
    const size_t target = std::min<size_t>(n_layers, ctx->instance->model.header.n_layer);
    // Without a device a weight marked for the GPU would have no copy to compute from (and
    // ggml_v3_cpu_has_gpublas answers for the build, not the machine): nothing moves.
    if (ctx->gpu_layers >= target || ggml_v3_cuda_get_device_count() == 0) {
        return false;
    }
    for (size_t i = ctx->gpu_layers; i < target; ++i) {
        const rwkv_layer & layer = ctx->instance->model.layers[i];
        // The block's seven matrices move; its vectors stay where they are. The tensors belong to
        // the shared instance, so the change also reaches other contexts over the same model.
        for (ggml_v3_tensor * matrix : { layer.att_key, layer.att_value, layer.att_receptance, layer.att_output,
                                         layer.ffn_key, layer.ffn_value, layer.ffn_receptance }) {
            // Set before the transform call, which reads this mark to decide what to place on the
            // device.
            matrix->backend = GGML_V3_BACKEND_GPU;
            ggml_v3_cuda_transform_tensor(matrix->data, matrix);
        }
        // Advanced block by block, so a later call continues after the last block moved.
        ctx->gpu_layers = i + 1;
    }
    return true;
}

extern "C" void rwkv_free(struct rwkv_context * ctx) {
    // Members go in the order that frees the graphs before the state they refer to and the
    // instance (the weights) last.
    if (ctx == nullptr) {
        return;
    }
    // Assigning an empty graph frees the old one at once instead of waiting for the delete below.
    ctx->sequence_graph = rwkv_graph();
    ctx->serial_graph   = rwkv_graph();
    ctx->input_layers.reset();
    ctx->output_layers.reset();
    ctx->ctx = rwkv_ggml_v3_context();
    // Drops this context's share only; the weights are freed when the last context using them lets
    // go.
    ctx->instance.reset();
    delete ctx;
}
