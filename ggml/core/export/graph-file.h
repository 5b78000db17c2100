// The graph export file, shared by its writer and its reader. All integers little-endian, no padding:
//   header  u32 magic, u32 version, u32 n_leafs, u32 n_nodes, u64 size_eval (sum of node nbytes_pad)
//   leaf    u32 type, u32 op, 4 x (u64 ne, u64 nb), name[128], op_params[64], then its data
//   node    the same fields without data, then 10 x i32 source index (-1 none, k leaf k,
//           n_leafs + k node k)
#pragma once

#include "ggml-impl.h"

#include <stddef.h>
#include <stdint.h>

constexpr uint32_t GGML_GRAPH_FILE_VERSION = 1;

constexpr size_t GGML_GRAPH_FILE_HEADER_SIZE = 4 + 4 + 4 + 4 + 8;
constexpr size_t GGML_GRAPH_FILE_TENSOR_SIZE = 4 + 4 + GGML_MAX_DIMS * (8 + 8) + GGML_MAX_NAME + GGML_MAX_OP_PARAMS;
constexpr size_t GGML_GRAPH_FILE_LEAF_SIZE   = GGML_GRAPH_FILE_TENSOR_SIZE;                       // + data
constexpr size_t GGML_GRAPH_FILE_NODE_SIZE   = GGML_GRAPH_FILE_TENSOR_SIZE + GGML_MAX_SRC * 4;

static_assert(GGML_GRAPH_FILE_HEADER_SIZE == 24, "export header is 24 bytes");
static_assert(GGML_GRAPH_FILE_LEAF_SIZE == 264, "leaf record is 264 bytes before its data");
static_assert(GGML_GRAPH_FILE_NODE_SIZE == 304, "node record is 304 bytes");

// Why an imported node (its op, type, extents, parameters and sources) breaks the rules its
// operation's constructor and CPU kernel keep, or NULL when it keeps them (graph-node-check.cpp).
const char * ggml_graph_import_check_node(const struct ggml_tensor * node);
