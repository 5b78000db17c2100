// The block tree (see ggml-block.h).
#include "module/ggml-block.h"

// Each operation recurses through the child blocks in name order and also handles the block's own
// params map. init fills those maps through each block's init_params, so counting, sizing and
// naming come after it.
void GGMLBlock::init(ggml_context * ctx, ggml_type wtype) {
    for (auto & entry : blocks) {
        entry.second->init(ctx, wtype);
    }
    init_params(ctx, wtype);
}

size_t GGMLBlock::get_params_num() const {
    size_t n = params.size();
    for (const auto & entry : blocks) {
        n += entry.second->get_params_num();
    }
    return n;
}

size_t GGMLBlock::get_params_mem_size() const {
    size_t bytes = 0;
    for (const auto & entry : blocks) {
        bytes += entry.second->get_params_mem_size();
    }
    for (const auto & entry : params) {
        bytes += ggml_nbytes(entry.second);
    }
    return bytes;
}

// The prefix is taken by value so each level can extend it: "a" with child "b" and parameter
// "weight" gives "a.b.weight". A key already in out is overwritten.
void GGMLBlock::get_param_tensors(std::map<std::string, ggml_tensor *> & out, std::string prefix) const {
    if (!prefix.empty()) {
        prefix += ".";
    }
    for (const auto & entry : blocks) {
        entry.second->get_param_tensors(out, prefix + entry.first);
    }
    for (const auto & entry : params) {
        out[prefix + entry.first] = entry.second;
    }
}

ggml_tensor * GGMLBlock::param(const std::string & name) const {
    const auto it = params.find(name);
    return it == params.end() ? nullptr : it->second;
}
