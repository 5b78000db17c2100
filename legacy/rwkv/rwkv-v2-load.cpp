// Loading an RWKV v2 model file: the header, every parameter record into one v2 tensor context sized
// from the file, the weights bound by name, and the one-token graph. Each failure prints its
// message and location line and makes the load answer null; nothing is left allocated.
//
// The file is outside input. Beyond the format's own checks, a record must fit in what is left of
// the file before anything is allocated for it, its rows must be whole blocks of its type, every
// bound weight must have the shape and type the graph computes with, in a block type the layout in
// force can compute (the v2 kernels stop the process otherwise), and the header's sizes must fit the
// file and one graph record.
#include "rwkv-v2-context.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <unordered_map>

#include <sys/stat.h>

const enum ggml_v2_type rwkv_v2_format_type_to_ggml[RWKV_V2_FORMAT_TYPE_COUNT] = {
    GGML_V2_TYPE_F32,  GGML_V2_TYPE_F16,     GGML_V2_TYPE_Q4_0, GGML_V2_TYPE_Q4_1, GGML_V2_TYPE_UNKNOWN,
    GGML_V2_TYPE_Q4_2, GGML_V2_TYPE_UNKNOWN, GGML_V2_TYPE_Q5_0, GGML_V2_TYPE_Q5_1, GGML_V2_TYPE_Q8_0,
};

// Location lines name the engine's source file as users' reports have always shown it.
static const char * const k_rwkv_v2_source_path = "./otherarch/rwkv_v2.cpp";

void rwkv_v2_report_failure(int line, const char * condition, const char * format, ...) {
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fprintf(stderr, "\n%s:%d: %s\n", k_rwkv_v2_source_path, line, condition);
}

namespace {

struct file_closer {
    void operator()(FILE * file) const { fclose(file); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

using parameter_map = std::unordered_map<std::string, struct ggml_v2_tensor *>;

bool rwkv_v2_read_int32(FILE * file, int32_t * dest) {
    RWKV_V2_ENSURE(fread(dest, 4, 1, file) == 1, "Failed to read an int32 value from a file");
    return true;
}

bool rwkv_v2_set_parameter(const parameter_map & parameters, const std::string & key,
                           struct ggml_v2_tensor *& dest) {
    const auto                    found     = parameters.find(key);
    const struct ggml_v2_tensor * parameter = found == parameters.end() ? nullptr : found->second;
    RWKV_V2_ENSURE(parameter != NULL, "Parameter %s not found in model file", key.c_str());
    dest = found->second;
    return true;
}

bool rwkv_v2_set_block_parameter(const parameter_map & parameters, int32_t block_index, const char * suffix,
                                 struct ggml_v2_tensor *& dest) {
    char key[128];
    snprintf(key, sizeof(key), "blocks.%d.%s", block_index, suffix);
    return rwkv_v2_set_parameter(parameters, key, dest);
}

// Bytes a well-formed file of these sizes holds at least: its F32 vectors (11 per block and 4
// more) and an embedding and head of at least half a byte per value. A header the file cannot back
// is refused before the arena is sized from it.
unsigned __int128 rwkv_v2_min_file_size(const rwkv_v2_model & model) {
    const unsigned __int128 d = uint32_t(model.n_embed), v = uint32_t(model.n_vocab), l = uint32_t(model.n_layer);
    return 4 * d * (11 * l + 4) + d * v;
}

// 64 bits hold every sum: the header is bounded by the file size (rwkv_v2_min_file_size).
size_t rwkv_v2_arena_size(const rwkv_v2_model & model, size_t file_size) {
    return file_size + (40 * size_t(model.n_layer) + 400) * size_t(model.n_embed) + 4 * size_t(model.n_vocab) +
           size_t(256) * 1024 * 1024;
}

bool rwkv_v2_read_header(FILE * file, rwkv_v2_model * model) {
    int32_t magic = 0;
    if (!rwkv_v2_read_int32(file, &magic)) {
        return false;
    }
    RWKV_V2_ENSURE(magic == RWKV_V2_FILE_MAGIC, "Unexpected magic value %d", magic);
    int32_t version = 0;
    if (!rwkv_v2_read_int32(file, &version)) {
        return false;
    }
    RWKV_V2_ENSURE(version == RWKV_V2_FILE_VERSION, "Unsupported file version %d", version);

    if (!rwkv_v2_read_int32(file, &model->n_vocab)) {
        return false;
    }
    RWKV_V2_ENSURE(model->n_vocab > 0, "Non-positive n_vocab %d", model->n_vocab);
    if (!rwkv_v2_read_int32(file, &model->n_embed)) {
        return false;
    }
    RWKV_V2_ENSURE(model->n_embed > 0, "Non-positive n_embed %d", model->n_embed);
    if (!rwkv_v2_read_int32(file, &model->n_layer)) {
        return false;
    }
    RWKV_V2_ENSURE(model->n_layer > 0, "Non-positive n_layer %d", model->n_layer);
    if (!rwkv_v2_read_int32(file, &model->data_type)) {
        return false;
    }
    RWKV_V2_ENSURE(model->data_type >= 0 && model->data_type < RWKV_V2_FORMAT_TYPE_COUNT,
                   "Unsupported model data type %d", model->data_type);
    RWKV_V2_ENSURE(model->data_type != 4,
                   "Models in Q4_1_O format cannot be loaded anymore because the format was removed. You need to "
                   "quantize the model into another format");
    RWKV_V2_ENSURE(model->data_type != 6,
                   "Models in Q4_3 format cannot be loaded anymore because the format was removed. You need to "
                   "quantize the model into another format");
    const int max_layers = rwkv_v2_max_layers();
    RWKV_V2_ENSURE(model->n_layer <= max_layers, "Model has %d blocks, more than one graph can hold (%d)",
                   model->n_layer, max_layers);
    return true;
}

// One record after its dimension count: the rest of its header, then a new tensor holding its data.
bool rwkv_v2_read_record(FILE * file, size_t file_size, int32_t dim_count, ggml_v2_context * ctx,
                         parameter_map & parameters) {
    RWKV_V2_ENSURE(dim_count == 1 || dim_count == 2, "Unsupported dimension count %d", dim_count);
    int32_t key_length = 0;
    if (!rwkv_v2_read_int32(file, &key_length)) {
        return false;
    }
    RWKV_V2_ENSURE(key_length > 0, "Non-positive key length %d", key_length);
    int32_t data_type = 0;
    if (!rwkv_v2_read_int32(file, &data_type)) {
        return false;
    }
    RWKV_V2_ENSURE(data_type >= 0 && data_type < RWKV_V2_FORMAT_TYPE_COUNT, "Unsupported parameter data type %d",
                   data_type);
    const enum ggml_v2_type ggml_v2_data_type = rwkv_v2_format_type_to_ggml[data_type];
    RWKV_V2_ENSURE(ggml_v2_data_type != GGML_V2_TYPE_UNKNOWN, "Unsupported parameter data type %d", data_type);

    int32_t ne[2] = { 1, 1 };
    for (int32_t i = 0; i < dim_count; ++i) {
        if (!rwkv_v2_read_int32(file, &ne[i])) {
            return false;
        }
    }
    RWKV_V2_ENSURE(ne[0] > 0 && ne[1] > 0, "Non-positive parameter shape %d x %d", ne[0], ne[1]);
    const int block = ggml_v2_blck_size(ggml_v2_data_type);
    RWKV_V2_ENSURE(ne[0] % block == 0, "Parameter rows of %d values are not whole blocks of %s", ne[0],
                   ggml_v2_type_name(ggml_v2_data_type));

    // The key and the data must be in the file before a byte is allocated for them.
    const long   position  = ftell(file);
    const size_t remaining = position < 0 || size_t(position) > file_size ? 0 : file_size - size_t(position);
    RWKV_V2_ENSURE_AS(false, size_t(key_length) <= remaining, "fread(&key[0], 1, key_length, file) == uint32_t(key_length)",
                      "Failed to read parameter key");
    const unsigned __int128 data_bytes = (unsigned __int128) (uint32_t(ne[0]) / uint32_t(block)) *
                                         ggml_v2_type_size(ggml_v2_data_type) * uint32_t(ne[1]);
    RWKV_V2_ENSURE_AS(false, data_bytes <= remaining - size_t(key_length),
                      "fread(tensor->data, 1, ggml_v2_nbytes(tensor), file) == ggml_v2_nbytes(tensor)",
                      "Failed to read parameter data");

    struct ggml_v2_tensor * tensor = dim_count == 1 ? ggml_v2_new_tensor_1d(ctx, ggml_v2_data_type, ne[0])
                                                    : ggml_v2_new_tensor_2d(ctx, ggml_v2_data_type, ne[0], ne[1]);
    RWKV_V2_ENSURE(tensor != NULL, "Not enough memory for a parameter of %d x %d", ne[0], ne[1]);

    std::string key(size_t(key_length), '\0');
    RWKV_V2_ENSURE(fread(&key[0], 1, key_length, file) == uint32_t(key_length), "Failed to read parameter key");
    RWKV_V2_ENSURE(fread(tensor->data, 1, ggml_v2_nbytes(tensor), file) == ggml_v2_nbytes(tensor),
                   "Failed to read parameter data");
    parameters[key] = tensor;
    return true;
}

bool rwkv_v2_read_records(FILE * file, size_t file_size, ggml_v2_context * ctx, parameter_map & parameters) {
    while (true) {
        int32_t      dim_count     = 0;
        const size_t elements_read = fread(&dim_count, 4, 1, file);
        // The end of the file, even a few bytes into a further record's first field, ends the list.
        if (elements_read != 1 && feof(file)) {
            return true;
        }
        RWKV_V2_ENSURE(elements_read == 1, "Failed to read dimension count");
        if (!rwkv_v2_read_record(file, file_size, dim_count, ctx, parameters)) {
            return false;
        }
    }
}

// Vectors are F32 of n_embed values; matrices [width, height] of any type.
bool rwkv_v2_check_vector(const char * name, const struct ggml_v2_tensor * t, int64_t n_embed) {
    RWKV_V2_ENSURE(t->ne[0] == n_embed && ggml_v2_nelements(t) == n_embed, "Parameter %s has %ld x %ld values, not %ld",
                   name, long(t->ne[0]), long(t->ne[1]), long(n_embed));
    RWKV_V2_ENSURE(t->type == GGML_V2_TYPE_F32, "Parameter %s is %s, not f32", name, ggml_v2_type_name(t->type));
    return true;
}

// The newer block layout has no product or row reader for some block types (Q4_2): the v2 kernels
// would stop the process on the first evaluation, so such a weight is refused while it is in force.
bool rwkv_v2_check_layout(const char * name, const struct ggml_v2_tensor * t) {
    const bool is_computable = !ggml_v2_is_quantized(t->type) || !GetQuantsUnshuffled() ||
                               (ggml_v2_internal_get_quantize_fn(size_t(t->type)).vec_dot_q != nullptr &&
                                ggml_v2_internal_get_quantize_fn(size_t(t->type)).dequantize_row_q != nullptr);
    RWKV_V2_ENSURE(is_computable, "Parameter %s is %s, which the unshuffled block layout in force cannot compute",
                   name, ggml_v2_type_name(t->type));
    return true;
}

bool rwkv_v2_check_matrix(const char * name, const struct ggml_v2_tensor * t, int64_t width, int64_t height) {
    RWKV_V2_ENSURE(t->n_dims == 2 && t->ne[0] == width && t->ne[1] == height,
                   "Parameter %s has %ld x %ld values, not %ld x %ld", name, long(t->ne[0]), long(t->ne[1]),
                   long(width), long(height));
    return rwkv_v2_check_layout(name, t);
}

enum class shape { vector, square, ffn_key, ffn_value };

struct block_field {
    const char *                               suffix;
    struct ggml_v2_tensor * rwkv_v2_layer::*   member;
    shape                                      kind;
};

// The 18 parameters of a block, in record order.
const block_field k_block_fields[] = {
    { "ln1.weight", &rwkv_v2_layer::ln1_weight, shape::vector },
    { "ln1.bias", &rwkv_v2_layer::ln1_bias, shape::vector },
    { "att.time_mix_k", &rwkv_v2_layer::att_time_mix_k, shape::vector },
    { "att.time_mix_v", &rwkv_v2_layer::att_time_mix_v, shape::vector },
    { "att.time_mix_r", &rwkv_v2_layer::att_time_mix_r, shape::vector },
    { "att.time_first", &rwkv_v2_layer::att_time_first, shape::vector },
    { "att.time_decay", &rwkv_v2_layer::att_time_decay, shape::vector },
    { "att.key.weight", &rwkv_v2_layer::att_key, shape::square },
    { "att.value.weight", &rwkv_v2_layer::att_value, shape::square },
    { "att.receptance.weight", &rwkv_v2_layer::att_receptance, shape::square },
    { "att.output.weight", &rwkv_v2_layer::att_output, shape::square },
    { "ln2.weight", &rwkv_v2_layer::ln2_weight, shape::vector },
    { "ln2.bias", &rwkv_v2_layer::ln2_bias, shape::vector },
    { "ffn.time_mix_k", &rwkv_v2_layer::ffn_time_mix_k, shape::vector },
    { "ffn.time_mix_r", &rwkv_v2_layer::ffn_time_mix_r, shape::vector },
    { "ffn.key.weight", &rwkv_v2_layer::ffn_key, shape::ffn_key },
    { "ffn.value.weight", &rwkv_v2_layer::ffn_value, shape::ffn_value },
    { "ffn.receptance.weight", &rwkv_v2_layer::ffn_receptance, shape::square },
};

// Binds every parameter, reporting each missing one before failing.
bool rwkv_v2_bind_parameters(const parameter_map & parameters, rwkv_v2_model & model) {
    bool ok = rwkv_v2_set_parameter(parameters, "emb.weight", model.emb);
    ok      = rwkv_v2_set_parameter(parameters, "blocks.0.ln0.weight", model.ln0_weight) && ok;
    ok      = rwkv_v2_set_parameter(parameters, "blocks.0.ln0.bias", model.ln0_bias) && ok;
    for (int32_t i = 0; i < model.n_layer; ++i) {
        rwkv_v2_layer & layer = model.layers[size_t(i)];
        for (const block_field & field : k_block_fields) {
            ok = rwkv_v2_set_block_parameter(parameters, i, field.suffix, layer.*field.member) && ok;
        }
    }
    ok = rwkv_v2_set_parameter(parameters, "ln_out.weight", model.ln_out_weight) && ok;
    ok = rwkv_v2_set_parameter(parameters, "ln_out.bias", model.ln_out_bias) && ok;
    ok = rwkv_v2_set_parameter(parameters, "head.weight", model.head) && ok;
    return ok;
}

bool rwkv_v2_check_embedding(const rwkv_v2_model * model) {
    const struct ggml_v2_tensor * emb = model->emb;
    RWKV_V2_ENSURE(emb->n_dims == 2, "Unexpected dimension count of embedding matrix %d", emb->n_dims);
    RWKV_V2_ENSURE(emb->ne[0] == model->n_embed, "Unexpected dimension of embedding matrix %ld", long(emb->ne[0]));
    RWKV_V2_ENSURE(emb->ne[1] == model->n_vocab, "Unexpected dimension of embedding matrix %ld", long(emb->ne[1]));
    return true;
}

bool rwkv_v2_check_shapes(const rwkv_v2_model & model) {
    const int64_t d = model.n_embed;
    bool          ok = rwkv_v2_check_vector("blocks.0.ln0.weight", model.ln0_weight, d) &&
             rwkv_v2_check_vector("blocks.0.ln0.bias", model.ln0_bias, d) &&
             rwkv_v2_check_vector("ln_out.weight", model.ln_out_weight, d) &&
             rwkv_v2_check_vector("ln_out.bias", model.ln_out_bias, d) &&
             rwkv_v2_check_matrix("head.weight", model.head, d, model.n_vocab) &&
             rwkv_v2_check_layout("emb.weight", model.emb);
    for (int32_t i = 0; ok && i < model.n_layer; ++i) {
        const rwkv_v2_layer & layer = model.layers[size_t(i)];
        const int64_t         f     = layer.ffn_key->ne[1];
        for (const block_field & field : k_block_fields) {
            char name[128];
            snprintf(name, sizeof(name), "blocks.%d.%s", i, field.suffix);
            const struct ggml_v2_tensor * t = layer.*field.member;
            switch (field.kind) {
                case shape::vector:    ok = rwkv_v2_check_vector(name, t, d); break;
                case shape::square:    ok = rwkv_v2_check_matrix(name, t, d, d); break;
                case shape::ffn_key:   ok = rwkv_v2_check_matrix(name, t, d, f); break;
                case shape::ffn_value: ok = rwkv_v2_check_matrix(name, t, f, d); break;
            }
            if (!ok) {
                break;
            }
        }
    }
    return ok;
}

bool rwkv_v2_load(const char * file_path, int n_threads, rwkv_v2_context & out) {
    // Opening a pipe with no writer would wait for one for ever, and the file is opened twice.
    struct stat st;
    RWKV_V2_ENSURE(stat(file_path, &st) != 0 || S_ISREG(st.st_mode), "%s is not a regular file", file_path);
    file_ptr file_guard(fopen(file_path, "rb"));
    FILE *   file = file_guard.get();
    RWKV_V2_ENSURE(file != NULL, "Failed to open file %s", file_path);

    auto model = std::make_unique<rwkv_v2_model>();
    if (!rwkv_v2_read_header(file, model.get())) {
        return false;
    }

    size_t file_size = 0;
    {
        file_ptr fin(fopen(file_path, "rb"));
        RWKV_V2_ENSURE(fin, "Failed to open file %s", file_path);
        const long end = fseek(fin.get(), 0, SEEK_END) == 0 ? ftell(fin.get()) : -1;
        file_size      = end < 0 ? 0 : size_t(end);
    }
    RWKV_V2_ENSURE(rwkv_v2_min_file_size(*model) <= file_size,
                   "Model of %d blocks, %d wide with %d tokens, needs more than the file's %zu bytes", model->n_layer,
                   model->n_embed, model->n_vocab, file_size);

    ggml_v2_init_params params = { rwkv_v2_arena_size(*model, file_size), nullptr, false };
    rwkv_v2_ggml_ptr    ctx(ggml_v2_init(params));
    RWKV_V2_ENSURE(ctx != nullptr, "Failed to create a tensor context of %zu bytes", params.mem_size);

    parameter_map parameters;
    if (!rwkv_v2_read_records(file, file_size, ctx.get(), parameters)) {
        return false;
    }
    file_guard.reset();

    model->layers.assign(size_t(model->n_layer), rwkv_v2_layer{});
    if (!rwkv_v2_bind_parameters(parameters, *model) || !rwkv_v2_check_embedding(model.get()) ||
        !rwkv_v2_check_shapes(*model)) {
        return false;
    }

    rwkv_v2_build_graph(ctx.get(), *model, n_threads, out.graph);
    out.model = std::move(model);
    out.ctx   = std::move(ctx);
    return true;
}

} // namespace

extern "C" struct rwkv_v2_context * rwkv_v2_init_from_file(const char * model_file_path, int n_threads) {
    try {
        auto context = std::make_unique<rwkv_v2_context>();
        if (!rwkv_v2_load(model_file_path, n_threads, *context)) {
            return nullptr;
        }
        return context.release();
    } catch (const std::bad_alloc &) {
        rwkv_v2_report_failure(__LINE__, "std::bad_alloc", "Out of memory while loading %s", model_file_path);
        return nullptr;
    }
}
