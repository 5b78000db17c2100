// The element types the CPU kernels of each operation take for its first two sources and its
// result, as one table (operand-types.cpp). The CPU dispatcher refuses a node outside it before any
// kernel runs; the graph importer refuses such a node when it reads the file.
#pragma once

#include "ggml.h"

// Whether node's op is known and its kernels take the types of its first two sources (those it
// has) and of its result. Pairs of types a row cannot say are left to the kernels and their callers.
bool ggml_op_takes_operand_types(const struct ggml_tensor * node);
