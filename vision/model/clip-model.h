// Internal steps of clip_model_load, shared by the files of vision/model: the key dump and value
// texts, typed access to the metadata, the hyper-parameters and the binding of weight tensors.
// Every step raises std::runtime_error with the message the load reports.
#pragma once

#include "clip-context.h"

#include <string>
#include <string_view>
#include <unordered_map>

// ---- diagnostics ----

// Element i of data viewed as the GGUF type: decimal integers, "%f" floats, "true"/"false".
std::string clip_gguf_value_text(enum gguf_type type, const void * data, int i);
// The whole value of key i; arrays as "[a, b, ...]" with string elements quoted and escaped.
std::string clip_gguf_kv_text(const gguf_context * ctx, int i);
// Every occurrence of search (not empty) in s becomes replace; replacements are not rescanned.
void clip_replace_all(std::string & s, const std::string & search, const std::string & replace);

// The summary header (verbosity >= 1), the loaded-metadata line, the key dump, the tensor-type
// counts and (verbosity >= 3) one line per tensor. meta describes the file's tensors.
void clip_print_metadata(const gguf_context * gguf, const ggml_context * meta, const char * fname, int verbosity);
// The vision hyper-parameter block (verbosity >= 2).
void clip_print_hparams(const clip_context & ctx);

// ---- metadata ----

// Index of a key; a missing key prints "key <key> not found in file" and raises "Missing required
// key: <key>".
int clip_find_key(const gguf_context * ctx, const char * key);

// Typed reads: a present key of another type is refused; the optional forms return false when
// the key is absent.
bool        clip_read_bool(const gguf_context * ctx, const char * key);
bool        clip_read_bool(const gguf_context * ctx, const char * key, bool fallback);
uint32_t    clip_read_u32(const gguf_context * ctx, const char * key);
std::string clip_read_str(const gguf_context * ctx, const char * key);
bool        clip_read_str(const gguf_context * ctx, const char * key, std::string & out);
// A u32 key that must also fit a signed 32-bit field.
int32_t     clip_read_i32_field(const gguf_context * ctx, const char * key);

// Hyper-parameters, pinpoints, merge type, crop resolution and normalisation; then the check of
// the limits the graph relies on (the projector kind must be known).
void clip_read_hparams(clip_context & ctx);
void clip_check_hparams(const clip_context & ctx);

// ---- tensors ----

// The tensors of a context by name. Binding looks up a fixed number of names per block, and a
// search of the context walks all of its tensors: over a file of many tensors, quadratic.
using clip_weight_index = std::unordered_map<std::string_view, ggml_tensor *>;
clip_weight_index clip_index_weights(ggml_context * ctx);

// The named tensor; a missing one raises "get_tensor: unable to find tensor <name>".
ggml_tensor * get_tensor(const clip_weight_index & w, const std::string & name);

// Binds the encoder's, the blocks' and the projector's tensors from weights_ctx, sets the
// presence flags, and checks every shape and type against the hyper-parameters.
void clip_bind_tensors(clip_context & ctx);
