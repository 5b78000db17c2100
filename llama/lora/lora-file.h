// LoRA adapter files ("ggla", version 1): a 16-byte header (magic, version, rank r, alpha) and
// tensor records until the end of the file, each a description followed, at the next multiple
// of 32 bytes from the file's start, by its F32 or F16 rows. A record's name is a model weight's
// name followed by ".loraA" (factor A, ne = [k, n_in]) or ".loraB" (factor B, ne = [k, n_out]).
// Reading builds an index of the records; the factor data is read later, where it lies.
#pragma once

#include "ggml.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

struct llama_file;

// The magic as a little-endian u32: the file's first bytes are "algg".
constexpr uint32_t k_lora_file_magic   = 0x67676C61;
constexpr uint32_t k_lora_file_version = 1;

struct lora_tensor_meta {
    std::string name;
    ggml_type   type;
    int32_t     ne[2];  // [elements per row, rows]; a one-dimensional record has ne[1] = 1
    size_t      offset; // of the data, from the start of the file
    size_t      nbytes; // ne[1] rows of row size(type, ne[0])
};

struct lora_file_index {
    int32_t r     = 0;
    int32_t alpha = 0;
    // by name; of two records with one name, the first is kept
    std::map<std::string, lora_tensor_meta> tensors;
};

// The two passes over the file, from its start: the header (magic, version, a rank of at least
// 1), then every record's description, each checked (dimensions, name, type, sizes, data inside
// the file) before the next. False, with the reason on the log, for a file that is not a valid
// adapter; read errors of the file are runtime errors.
bool lora_read_header(const llama_file & file, lora_file_index & index);
bool lora_read_records(const llama_file & file, lora_file_index & index);
