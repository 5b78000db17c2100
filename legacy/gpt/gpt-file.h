// What the GPT-J, GPT-2, GPT-NeoX and MPT loaders share: the result convention, a bounded reader
// of the "ggml" model file (magic, 32-bit header words, vocabulary entries, tensor records) and the
// checks of one tensor record against the model's tensor. The tensor libraries differ per engine,
// so the checks take plain numbers; each engine creates and fills its own tensors.
//
// Model files are outside input: every length read from one is bounded by the bytes left in the
// file before anything is allocated or read for it, and a file that ends inside a record fails.
#pragma once

#include "gpt-vocab.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

enum LoadResult : int32_t {
    LOAD_FAIL    = 0,
    LOAD_SUCCESS = 1,
    LOAD_RETRY   = 2, // the file may be another format version of the same family
};

// "ggml" as one little-endian word.
constexpr uint32_t GPT_FILE_MAGIC = 0x67676d6c;

class gpt_file_reader {
  public:
    // Opens `path` for reading; is_open() tells whether that worked.
    explicit gpt_file_reader(const std::string & path);
    ~gpt_file_reader();
    gpt_file_reader(const gpt_file_reader &) = delete;
    gpt_file_reader & operator=(const gpt_file_reader &) = delete;

    bool is_open() const { return file_ != nullptr; }
    // Bytes between the read position and the end of the file.
    uint64_t remaining() const { return size_ - pos_; }
    uint64_t size() const { return size_; }

    // Each read fails (false, nothing consumed) when the file has fewer bytes left than it needs.
    bool read_bytes(void * dst, size_t n);
    bool read_u32(uint32_t & v) { return read_bytes(&v, sizeof v); }
    bool read_i32(int32_t & v) { return read_bytes(&v, sizeof v); }
    bool read_f32(float & v) { return read_bytes(&v, sizeof v); }

  private:
    FILE *   file_ = nullptr;
    uint64_t size_ = 0;
    uint64_t pos_  = 0;
};

// Opens the file and checks the magic, with the loaders' messages ("%s: failed to open '%s'\n",
// "%s: invalid model file '%s' (bad magic)\n") under the loader's name `fn`.
bool gpt_file_open(gpt_file_reader & reader, const char * fn, const std::string & fname);

// Reads a run of header words into `dst` (the model record's hyper-parameters, file order).
bool gpt_file_read_header(gpt_file_reader & reader, void * dst, size_t n_words, const char * fn,
                          const std::string & fname);

// A loader's first steps: its opening line ("%s: loading model from '%s'", with " - please wait ..."
// when `please_wait`), the file and its magic, then `n_words` header words into `hparams`.
bool gpt_file_start(gpt_file_reader & reader, const char * fn, const std::string & fname, bool please_wait,
                    void * hparams, size_t n_words);

// Reads `n_vocab` entries (a byte length, then the text) into both maps of `vocab`, ids from 0.
// With `has_count` the u32 entry count comes first and must equal n_vocab.
bool gpt_file_read_vocab(gpt_file_reader & reader, gpt_vocab & vocab, int32_t n_vocab, bool has_count,
                         const char * fn, const std::string & fname);

// The header of one tensor record. ne[1] is 1 for a one-dimensional record.
struct gpt_tensor_record {
    int32_t     n_dims = 0;
    int32_t     ttype  = 0;
    int32_t     ne[2]  = { 1, 1 };
    int64_t     nelements = 0;
    std::string name;
};

enum class gpt_record_status { ok, end_of_file, bad };

// Reads the next record header. end_of_file when the file ends before its first word (the only
// normal end); bad (with a message) for a header that lies outside the format or the file.
gpt_record_status gpt_file_read_record(gpt_file_reader & reader, gpt_tensor_record & rec, const char * fn);

// Reads a tensor's data; a file that ends inside it fails with a message.
bool gpt_file_read_data(gpt_file_reader & reader, void * dst, size_t n_bytes, const char * fn,
                        const std::string & name);

// The model tensor a record is checked against.
struct gpt_model_tensor {
    int64_t nelements;
    int64_t ne0, ne1;
    size_t  nbytes;
};

// How a loader words and orders its record checks (the families' loaders differ in both).
enum class gpt_shape_message { d, ld, padded_d };

struct gpt_record_rules {
    bool              shape_before_count = false; // the v3 GPT-2 order; the others test the count first
    bool              count_with_numbers = false; // "... wrong size in model file. got %d, expected %d"
    bool              has_transposed_test = false;
    gpt_shape_message shape_message = gpt_shape_message::d;
    LoadResult        on_bad_bytes = LOAD_FAIL;
};

// The count, shape and byte-size tests of one record. `file_bytes` is the record's byte size in
// its own type (element count x block bytes of ttype / elements per block of the tensor's type).
// LOAD_SUCCESS when the record may be read; LOAD_RETRY for a transposed weight the rules accept.
LoadResult gpt_check_record(const gpt_tensor_record & rec, const gpt_model_tensor & t, size_t file_bytes,
                            const gpt_record_rules & rules, const char * fn);

// The loop's progress output: dots after every eighth tensor, or the model size only.
class gpt_load_progress {
  public:
    gpt_load_progress(const char * fn, bool with_dots);
    void tensor_read(size_t n_bytes);
    void finish() const;

  private:
    const char * fn_;
    bool         with_dots_;
    int          n_tensors_ = 0;
    size_t       total_bytes_ = 0;
};

// The tensor loop: records in any order up to the end of the file, each looked up in `tensors`,
// described by `describe` (tensor, record, out model tensor, out file bytes; false, with a message,
// for a record type the library does not have), checked, read into `data_of(tensor)`, and handed to
// `after_read` (tensor, name) before the progress output.
template <typename Tensor, typename Describe, typename DataOf, typename AfterRead>
LoadResult gpt_read_tensors(gpt_file_reader & reader, const std::map<std::string, Tensor *> & tensors,
                            const gpt_record_rules & rules, bool with_dots, const char * fn, Describe describe,
                            DataOf data_of, AfterRead after_read) {
    gpt_load_progress progress(fn, with_dots);
    gpt_tensor_record rec;
    for (;;) {
        const gpt_record_status status = gpt_file_read_record(reader, rec, fn);
        if (status == gpt_record_status::end_of_file) {
            break;
        }
        if (status == gpt_record_status::bad) {
            return LOAD_FAIL;
        }
        const auto it = tensors.find(rec.name);
        if (it == tensors.end()) {
            fprintf(stderr, "%s: unknown tensor '%s' in model file\n", fn, rec.name.c_str());
            return LOAD_FAIL;
        }
        gpt_model_tensor expected;
        size_t file_bytes = 0;
        const bool is_known_type = describe(it->second, rec, expected, file_bytes);
        // A type code the library lacks is reported after the count and shape tests.
        const LoadResult check = gpt_check_record(rec, expected, is_known_type ? file_bytes : expected.nbytes, rules, fn);
        if (check != LOAD_SUCCESS) {
            return check;
        }
        if (!is_known_type) {
            fprintf(stderr, "%s: unknown ftype %d in model file\n", fn, rec.ttype);
            return LOAD_FAIL;
        }
        if (!gpt_file_read_data(reader, data_of(it->second), expected.nbytes, fn, rec.name)) {
            return LOAD_FAIL;
        }
        after_read(it->second, rec.name);
        progress.tensor_read(expected.nbytes);
    }
    progress.finish();
    return LOAD_SUCCESS;
}

// Hyper-parameters that every family's evaluation relies on: positive sizes, heads dividing the
// width, rotated dimensions (n_rot, 0 for families without) within a head and even (they turn in
// pairs; the rotary kernels stop the process on an odd count), and a cache of n_embd x n_layer x
// n_ctx elements that a signed 32-bit count can hold.
bool gpt_check_shape(const char * fn, const std::string & fname, int32_t n_vocab, int32_t n_embd, int32_t n_head,
                     int32_t n_layer, int32_t n_rot, int32_t n_ctx);

// Positions n_past .. n_past + N - 1 must lie within the positions the model holds; refused with a
// message naming the evaluation otherwise (the graph would index past its tables).
bool gpt_check_positions(const char * fn, int n_past, int n_tokens, int n_positions);

// The entries one evaluation graph of a family takes: a fixed part plus a part per layer, for its
// nodes and for its leafs, at the largest of its batch sizes and options.
struct gpt_graph_cost {
    int nodes_fixed, nodes_per_layer;
    int leafs_fixed, leafs_per_layer;
};

// The graph of n_layer layers must fit a graph of `capacity` nodes and as many leafs: the library
// stops the process on the entry past its capacity, so a header with more layers is refused here.
bool gpt_check_graph_room(const char * fn, const std::string & fname, int32_t n_layer, const gpt_graph_cost & cost,
                          int capacity);

// total + term in `Real`, truncated to 64 bits: one step of the loaders' context-size estimates. A
// header asking for 2^64 bytes or more saturates (the weights check refuses it) rather than leave
// the integer range.
template <typename Real> uint64_t gpt_add_bytes(uint64_t total, Real term) {
    const Real sum = (Real) total + term;
    return sum < (Real) UINT64_MAX ? (uint64_t) sum : UINT64_MAX;
}

// The bytes the header asks for must fit what the file can back: weights at most twice the file
// (the output projection may be a copy of the embedding) plus the caches. Refuses lying headers
// before the tensor context is allocated.
bool gpt_check_estimate(const char * fn, const std::string & fname, double weight_bytes, uint64_t file_bytes);

// Positions n_past .. n_past + N - 1 must lie within the positions the model holds; refused with a
// message naming the evaluation otherwise (the graph would index past its tables).
bool gpt_check_positions(const char * fn, int n_past, int n_tokens, int n_positions);

// Every id must name a row of the embedding (0 .. n_vocab - 1): the row gather stops the process
// on one outside it (v1, v3) or reads past the matrix (v2).
bool gpt_check_ids(const char * fn, const std::vector<int32_t> & ids, int32_t n_vocab);

// The v2 and v3 loaders' ftype rule: prints the stored value and its quotient by 1000 (the
// quantisation version) and returns the remainder, the file type the record keeps.
int32_t gpt_print_ftype(const char * fn, int32_t ftype);
