// TensorStorage record operations (see tensor-storage.h).
#include "model/tensor-storage.h"

#include <algorithm>

// Computes how many values and bytes a record covers, and reshapes or splits it by editing its
// sizes and offset alone. The count multiplies all sizes, which is why those past n_dims must stay
// 1.
int64_t TensorStorage::element_count() const {
    int64_t n = 1;
    for (int64_t size : ne) {
        n *= size;
    }
    return n;
}

uint64_t TensorStorage::nbytes() const {
    // Multiplies before dividing, as a block type has no whole byte count per value.
    return (uint64_t) element_count() * ggml_type_size(type) / (uint64_t) ggml_blck_size(type);
}

uint64_t TensorStorage::stored_nbytes() const {
    return is_bf16 ? nbytes() / 2 : nbytes();
}

void TensorStorage::reverse_dims() {
    std::reverse(ne, ne + std::min(std::max(n_dims, 0), SD_MAX_DIMS));
}

void TensorStorage::as_conv1x1() {
    if (n_dims != 2) {
        return;
    }
    // The outer sizes are filled first, because ne[0] and ne[1] are overwritten next.
    ne[3] = ne[1];
    ne[2] = ne[0];
    ne[1] = 1;
    ne[0] = 1;
    n_dims = 4;
}

std::vector<TensorStorage> TensorStorage::split_outer(int n) const {
    // Offsets address file bytes, so the step uses the stored size: a [4, 6] BF16 record of 48
    // bytes splits in three [4, 2] parts at +0, +16 and +32. The outer size must be divisible by
    // n.
    const uint64_t chunk = stored_nbytes() / (uint64_t) n;
    std::vector<TensorStorage> parts;
    for (int i = 0; i < n; ++i) {
        TensorStorage part = *this;
        part.ne[std::max(n_dims, 1) - 1] /= n;
        part.offset = offset + (uint64_t) i * chunk;
        parts.push_back(part);
    }
    return parts;
}

std::string TensorStorage::to_string() const {
    std::string out = name + " | " + (is_bf16 ? "bf16" : ggml_type_name(type)) + " | " + std::to_string(n_dims) + " [";
    for (int i = 0; i < SD_MAX_DIMS; ++i) {
        out += (i ? ", " : "") + std::to_string(ne[i]);
    }
    return out + "]";
}
