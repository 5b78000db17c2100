// GGMLBlock: one node of an image network's block tree. It owns named child blocks and names its
// own parameter tensors (records in the owning module's parameter context); it never holds
// activations, and forward operations of derived blocks only add graph nodes. Weight names are the
// module prefix, the child names on the path and the parameter name, joined by dots.
#pragma once

#include "ggml.h"

#include <map>
#include <memory>
#include <string>

class GGMLBlock {
public:
    virtual ~GGMLBlock() = default;

    // Creates the parameters of the whole tree in ctx: children first, then the block's own.
    void init(ggml_context * ctx, ggml_type wtype);

    size_t get_params_num() const;
    size_t get_params_mem_size() const;

    // Adds every parameter of the tree to out under prefix (followed by "." when not empty).
    void get_param_tensors(std::map<std::string, ggml_tensor *> & out, std::string prefix = "") const;

protected:
    virtual void init_params(ggml_context * /*ctx*/, ggml_type /*wtype*/) {}

    // The parameter of that name, or null.
    ggml_tensor * param(const std::string & name) const;
    template <class Block>
    Block * child(const std::string & name) const {
        return static_cast<Block *>(blocks.at(name).get());
    }

    std::map<std::string, std::shared_ptr<GGMLBlock>> blocks;
    std::map<std::string, ggml_tensor *>              params;
};

// A block with one input and one output.
class UnaryBlock : public GGMLBlock {
public:
    virtual ggml_tensor * forward(ggml_context * ctx, ggml_tensor * x) = 0;
};
