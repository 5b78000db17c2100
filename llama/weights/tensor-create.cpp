// Creating weight tensors from the loader's tensor index: the shape check against the file, the
// data-less copy in a weight context, views into merged expert tensors, and the counters that
// llm_load_tensors compares with the file's tensor count afterwards.
#include "weights/tensor-create.h"

#include "llama-impl.h"
#include "loader/llama-model-loader.h"
#include "model/llama-model.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace {

std::string bounded(const char * text) {
    char buf[256];
    snprintf(buf, sizeof(buf), "%s", text);
    return buf;
}

// The file tensor a weight is made from. A kind the architecture lacks is looked up as
// LLM_TN_MISSING; a file may hold a tensor of that name, which would then stand in for every such
// kind, in every layer, bound more than once.
const llama_model_loader::llama_tensor_weight * source_of(const llama_model_loader & ml, const char * name) {
    return strcmp(name, LLM_TN_MISSING) == 0 ? nullptr : ml.find_weight(name);
}

} // namespace

std::string llama_format_tensor_shape(const std::vector<int64_t> & ne) {
    std::string s = llama_format("%5" PRId64, ne.at(0));
    for (size_t i = 1; i < ne.size(); ++i) {
        s += llama_format(", %5" PRId64, ne[i]);
    }
    return bounded(s.c_str());
}

std::string llama_format_tensor_shape(const ggml_tensor * t) {
    std::string s = llama_format("%5" PRId64, t->ne[0]);
    for (int i = 1; i < GGML_MAX_DIMS; ++i) {
        s += llama_format(", %5" PRId64, t->ne[i]);
    }
    return bounded(s.c_str());
}

std::string llama_format_tensor_shape(const std::vector<uint32_t> & ne) {
    std::string s = llama_format("%5u", ne.at(0));
    for (size_t i = 1; i < ne.size(); ++i) {
        s += llama_format(" x %5u", ne[i]);
    }
    return bounded(s.c_str());
}

const ggml_tensor * llama_model_loader::check_tensor_dims(const std::string & name, const std::vector<int64_t> & ne,
                                                          bool required) const {
    const llama_tensor_weight * w = source_of(*this, name.c_str());
    if (!w) {
        if (!required) {
            return nullptr;
        }
        throw std::runtime_error(llama_format("%s: tensor '%s' not found", __func__, name.c_str()));
    }
    const ggml_tensor * cur = w->tensor;
    for (int i = 0; i < GGML_MAX_DIMS; ++i) {
        const int64_t expected = (size_t) i < ne.size() ? ne[i] : 1;
        if (cur->ne[i] != expected) {
            throw std::runtime_error(llama_format("%s: tensor '%s' has wrong shape; expected %s, got %s", __func__,
                                                  name.c_str(), llama_format_tensor_shape(ne).c_str(),
                                                  llama_format_tensor_shape(cur).c_str()));
        }
    }
    return cur;
}

ggml_tensor * llama_model_loader::create_tensor(ggml_context * ctx, const std::string & name,
                                                const std::vector<int64_t> & ne, int flags) {
    const ggml_tensor * cur = check_tensor_dims(name, ne, !(flags & TENSOR_NOT_REQUIRED));
    if (!cur) {
        return nullptr;
    }
    // Refused here, as they would stop the first decode: a type the weight kernels cannot read as
    // numbers (integers, f64, the activation blocks q8_1 and q8_K: none converts to float), and a
    // one-dimensional weight (norm weight, bias, scale, rotation factors) that is not f32, since it
    // is added to or multiplied into f32 activations and those kernels take f32 operands only; so
    // must be the wider weights the graph reads the same way (TENSOR_F32).
    if (cur->type != GGML_TYPE_F32 && ggml_internal_get_type_traits(cur->type).to_float == nullptr) {
        throw std::runtime_error(llama_format("%s: tensor '%s' has type %s, which is no weight format", __func__,
                                              name.c_str(), ggml_type_name(cur->type)));
    }
    if (ne.size() == 1 && cur->type != GGML_TYPE_F32) {
        throw std::runtime_error(llama_format("%s: tensor '%s' has type %s; one-dimensional weights must be f32",
                                              __func__, name.c_str(), ggml_type_name(cur->type)));
    }
    if ((flags & TENSOR_F32) && cur->type != GGML_TYPE_F32) {
        throw std::runtime_error(llama_format("%s: tensor '%s' has type %s; the graph reads it element by element, "
                                              "so it must be f32", __func__, name.c_str(), ggml_type_name(cur->type)));
    }
    ggml_tensor * tensor = ggml_dup_tensor(ctx, cur);
    ggml_set_name(tensor, ggml_get_name(cur));
    if (flags & TENSOR_DUPLICATED) {
        size_data += ggml_nbytes(cur);
    } else {
        n_created++;
    }
    return tensor;
}

ggml_tensor * llama_model_loader::create_tensor_as_view(ggml_context * ctx, ggml_tensor * base, const std::string & name,
                                                        const std::vector<int64_t> & ne, size_t offset, bool required) {
    const ggml_tensor * cur = check_tensor_dims(name, ne, required);
    if (!cur) {
        return nullptr;
    }
    if (cur->type != base->type) {
        throw std::runtime_error(llama_format("%s: tensor '%s' has wrong type; expected %s, got %s", __func__,
                                              name.c_str(), ggml_type_name(base->type), ggml_type_name(cur->type)));
    }
    // the view must lie inside the merged tensor: a file could declare more experts than it has room for
    if (offset > ggml_nbytes(base) || ggml_nbytes(cur) > ggml_nbytes(base) - offset) {
        throw std::runtime_error(llama_format("%s: tensor '%s' does not fit into '%s' at offset %zu", __func__,
                                              name.c_str(), ggml_get_name(base), offset));
    }
    int64_t dims[GGML_MAX_DIMS];
    for (int i = 0; i < GGML_MAX_DIMS; ++i) {
        dims[i] = (size_t) i < ne.size() ? ne[i] : 1;
    }
    ggml_tensor * tensor = ggml_view_4d(ctx, base, dims[0], dims[1], dims[2], dims[3],
                                        cur->nb[1], cur->nb[2], cur->nb[3], offset);
    ggml_set_name(tensor, name.c_str());
    n_created++;
    return tensor;
}

ggml_tensor * llama_model_loader::require_tensor_meta(const char * name) const {
    const llama_tensor_weight * w = source_of(*this, name);
    if (!w) {
        throw std::runtime_error(llama_format("%s: tensor '%s' not found", __func__, name));
    }
    return w->tensor;
}

void llama_create_merged_experts(llama_model_loader & ml, ggml_context * ctx, const LLM_TN & tn, llama_layer & layer,
                                 int il, int64_t n_embd, int64_t n_ff, int64_t n_expert, bool & use_mmap_buffer) {
    const ggml_type type_gate = ml.require_tensor_meta(tn(LLM_TENSOR_FFN_GATE_EXP, "weight", il, 0).c_str())->type;
    const ggml_type type_down = ml.require_tensor_meta(tn(LLM_TENSOR_FFN_DOWN_EXP, "weight", il, 0).c_str())->type;
    const ggml_type type_up   = ml.require_tensor_meta(tn(LLM_TENSOR_FFN_UP_EXP,   "weight", il, 0).c_str())->type;

    // expert 0's shapes first: the merged tensors are sized from the metadata, and only a shape
    // the file really holds is known to make a valid tensor of its type
    ml.check_tensor_dims(tn(LLM_TENSOR_FFN_GATE_EXP, "weight", il, 0), { n_embd, n_ff }, true);
    ml.check_tensor_dims(tn(LLM_TENSOR_FFN_DOWN_EXP, "weight", il, 0), { n_ff, n_embd }, true);
    ml.check_tensor_dims(tn(LLM_TENSOR_FFN_UP_EXP,   "weight", il, 0), { n_embd, n_ff }, true);

    layer.ffn_gate_exps = ggml_new_tensor_3d(ctx, type_gate, n_embd, n_ff, n_expert);
    layer.ffn_down_exps = ggml_new_tensor_3d(ctx, type_down, n_ff, n_embd, n_expert);
    layer.ffn_up_exps   = ggml_new_tensor_3d(ctx, type_up,   n_embd, n_ff, n_expert);

    ggml_set_name(layer.ffn_gate_exps, tn(LLM_TENSOR_FFN_GATE_EXPS, "weight", il).c_str());
    ggml_set_name(layer.ffn_down_exps, tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", il).c_str());
    ggml_set_name(layer.ffn_up_exps,   tn(LLM_TENSOR_FFN_UP_EXPS,   "weight", il).c_str());

    for (int64_t x = 0; x < n_expert; ++x) {
        const int e = (int) x;
        ml.create_tensor_as_view(ctx, layer.ffn_gate_exps, tn(LLM_TENSOR_FFN_GATE_EXP, "weight", il, e),
                                 { n_embd, n_ff }, layer.ffn_gate_exps->nb[2] * x);
        ml.create_tensor_as_view(ctx, layer.ffn_down_exps, tn(LLM_TENSOR_FFN_DOWN_EXP, "weight", il, e),
                                 { n_ff, n_embd }, layer.ffn_down_exps->nb[2] * x);
        ml.create_tensor_as_view(ctx, layer.ffn_up_exps, tn(LLM_TENSOR_FFN_UP_EXP, "weight", il, e),
                                 { n_embd, n_ff }, layer.ffn_up_exps->nb[2] * x);
    }

    // the merged tensors are not in the file, so they cannot live in a mapped range of it
    use_mmap_buffer = false;
}
