// The checking pass of a LoRA application (see lora-plan.h). Each check stands for something
// the CPU kernels would otherwise stop the process over (a product of factors of different
// rank, an addition of mismatched shapes, a type without a row quantiser) or for damage to the
// host (a write into the read-only file mapping).
#include "lora/lora-plan.h"

#include "llama-impl.h"
#include "loader/llama-model-loader.h"
#include "model/llama-model.h"
#include "weights/tensor-create.h"

#include <string>

namespace {

constexpr const char * k_func = "llama_apply_lora_from_file_internal";

bool is_float_type(ggml_type type) {
    return type == GGML_TYPE_F32 || type == GGML_TYPE_F16 || type == GGML_TYPE_BF16;
}

// Rows of a quantised type are dequantised, added to and quantised again: both routines must exist.
bool can_add_to(ggml_type type) {
    // Plain float rows need no conversion routine, so the traits are looked up only for other
    // types. An integer type such as I32 falls through and fails on is_quantized.
    if (is_float_type(type)) {
        return true;
    }
    const ggml_type_traits_t traits = ggml_internal_get_type_traits(type);
    return traits.is_quantized && traits.to_float != nullptr && traits.from_float != nullptr;
}

// Conversion of the sum (F32, F16 or BF16) into the weight's type.
bool can_cast(ggml_type from, ggml_type to) {
    // The sum keeps the start tensor's type, so a quantised base weight is refused whenever the
    // model's type differs. A base of F16 and a model weight of Q4_0 pass as long as Q4_0 has
    // from_float.
    if (!is_float_type(from)) {
        return false;
    }
    return is_float_type(to) || (ggml_is_quantized(to) && ggml_internal_get_type_traits(to).from_float != nullptr);
}

// Tests only the tensor's first byte against each mapping's half-open range from addr to addr +
// size. A model without mappings gives false.
bool is_in_mapping(const llama_model & model, const ggml_tensor * t) {
    const uint8_t * p = (const uint8_t *) t->data;
    for (const auto & mapping : model.mappings) {
        const uint8_t * first = (const uint8_t *) mapping->addr;
        if (p >= first && p < first + mapping->size) {
            return true;
        }
    }
    return false;
}

// Expects u.start to be set, to the weight itself or to the base tensor. Once the shapes of s and
// w are known to agree, the factor tests need to look at s alone. For a weight of ne = [4096,
// 32000] and rank 8, a must be [8, 4096] and b [8, 32000].
bool check_update(const llama_model & model, const std::string & name, const lora_weight_update & u) {
    const ggml_tensor * w = u.weight;
    const ggml_tensor * s = u.start;
    if (w->data == nullptr || is_in_mapping(model, w)) {
        llama_log_error("%s: tensor '%s' is memory-mapped read-only; load the model without memory mapping to "
                        "apply a lora adapter\n", k_func, name.c_str());
        return false;
    }
    // Only the two outer dimensions are tested, so a one-dimensional weight passes with ne[1] = 1
    // and then needs a B factor of one row.
    if (w->ne[2] != 1 || w->ne[3] != 1) {
        llama_log_error("%s: tensor '%s' is not a matrix (shape%s); a lora adapter cannot change it\n", k_func,
                        name.c_str(), llama_format_tensor_shape(w).c_str());
        return false;
    }
    if (s != w && !ggml_are_same_shape(s, w)) {
        llama_log_error("%s: tensor '%s' has shape%s in the base model but%s in the model\n", k_func, name.c_str(),
                        llama_format_tensor_shape(s).c_str(), llama_format_tensor_shape(w).c_str());
        return false;
    }
    // Both factors hold the rank in ne[0], the dimension that the product B*A sums over and that
    // vanishes from the result.
    if (u.a->ne[0] != u.b->ne[0]) {
        llama_log_error("%s: tensor '%s' has lora factors of different ranks (%d and %d)\n", k_func, name.c_str(),
                        u.a->ne[0], u.b->ne[0]);
        return false;
    }
    if (s->ne[0] != u.a->ne[1]) {
        llama_log_error("%s: incompatible tensor dimensions (%ld and %ld); are you sure that this adapter is for "
                        "this model?\n", k_func, (long) s->ne[0], (long) u.a->ne[1]);
        return false;
    }
    if (s->ne[1] != u.b->ne[1]) {
        llama_log_error("%s: incompatible tensor dimensions (%ld and %ld); are you sure that this adapter is for "
                        "this model?\n", k_func, (long) s->ne[1], (long) u.b->ne[1]);
        return false;
    }
    if (!can_add_to(s->type)) {
        llama_log_error("%s: tensor '%s' of type %s cannot take a lora adapter: its rows cannot be written back\n",
                        k_func, name.c_str(), ggml_type_name(s->type));
        return false;
    }
    // Equal types need no conversion, which is why a quantised start tensor is fine when the
    // model's weight has the same type.
    if (s->type != w->type && !can_cast(s->type, w->type)) {
        llama_log_error("%s: tensor '%s' of type %s in the base model cannot be converted to the model's type %s\n",
                        k_func, name.c_str(), ggml_type_name(s->type), ggml_type_name(w->type));
        return false;
    }
    return true;
}

} // namespace

// The plan's a and b point into index.tensors, so the index must outlive the plan and keep its
// entries. After a false return the plan may still hold the pairs accepted before the failing one,
// so it must not be applied.
bool lora_plan_updates(const llama_model & model, const lora_file_index & index, const llama_model_loader * base,
                       std::vector<lora_weight_update> & plan) {
    plan.clear();
    for (const auto & entry : model.tensors_by_name) {
        const std::string & name = entry.first;
        const auto a = index.tensors.find(name + ".loraA");
        const auto b = index.tensors.find(name + ".loraB");
        // A weight with one factor or none is skipped without a message, and so are records that
        // name no weight of this model. True with an empty plan is therefore possible.
        if (a == index.tensors.end() || b == index.tensors.end()) {
            continue;
        }
        lora_weight_update u = { entry.second, entry.second, &a->second, &b->second };
        if (base != nullptr) {
            // With a base model the sum starts from the base's tensor, while u.weight stays the
            // destination. The shape and type comparisons in check_update matter only in this
            // case.
            u.start = base->get_tensor_meta(name.c_str());
            if (u.start == nullptr) {
                llama_log_error("%s: error: tensor '%s' not found in base model\n", k_func, name.c_str());
                return false;
            }
        }
        if (!check_update(model, name, u)) {
            return false;
        }
        plan.push_back(u);
    }
    return true;
}
