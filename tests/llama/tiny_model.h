// The engine's test fixtures: tiny GGUF models (tools/fixtures/tiny-model.h), a capture of the
// engine's log, and the weights of a model created as under row split.
#pragma once

#include "tiny-model.h"

#include <cstdint>
#include <string>
#include <vector>

// Collects the engine's log for the lifetime of the object.
class log_capture {
public:
    log_capture();
    ~log_capture();
    std::string text;
};

// The weights of the model file at path created outside a load, placed as under row split: each
// block's matrices in one context, standing in for the buffer type that splits rows over the
// devices (none exists without a GPU), every other tensor in a second one. Creation failures are
// thrown.
struct row_split_tensor {
    std::string name;
    int64_t     ne2;  // matrices stacked in the tensor
    bool        view; // a view into another tensor
};
struct row_split_weights {
    std::vector<row_split_tensor> split; // in creation order
    std::vector<row_split_tensor> whole;
};
row_split_weights tiny_row_split_weights(const std::string & path);

// The split context's tensors that a buffer splitting rows cannot hold: stacked matrices (the
// products over split rows take one matrix, the expert product none) and views (such a buffer
// gives each tensor device slices of its own).
std::vector<std::string> tiny_unsplittable(const row_split_weights & w);
