// The processed tensor list: recorded tensors as the networks expect them, with internal names,
// linear projections seen as 1x1 kernels and fused text-encoder attention split into q, k and v.
#pragma once

#include "model/tensor-storage.h"

#include <vector>

// Appends the record's processed form (one record, or three for a fused projection whose
// outer size splits in three; one of any other size stays whole under its fused name).
void preprocess_tensor(TensorStorage storage, std::vector<TensorStorage> & processed);

// One record per name, in order of first appearance, each holding its name's last data location.
std::vector<TensorStorage> remove_duplicates(const std::vector<TensorStorage> & storages);
