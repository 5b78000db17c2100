// The "ggml" model file reader of the GPT-family loaders and the checks of one tensor record.
#include "gpt-file.h"

#include "transposed-weights.h"

#include <cinttypes>
#include <vector>

#include <sys/stat.h>

gpt_file_reader::gpt_file_reader(const std::string & path) {
    // Opening a pipe with no writer would wait for one for ever; the size check refuses the rest.
    struct stat st;
    // A path that stat fails on goes on to fopen, which decides. Every early return in this
    // constructor leaves file_ null, and that is how is_open() reports failure.
    if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        fprintf(stderr, "gpt_file_reader: '%s' is not a regular file\n", path.c_str());
        return;
    }
    file_ = fopen(path.c_str(), "rb");
    if (file_ == nullptr) {
        return;
    }
    // The size bounds every length the file states; a stream that cannot seek is refused.
    if (fseeko(file_, 0, SEEK_END) != 0 || ftello(file_) < 0) {
        // Clearing file_ after closing it makes is_open() false and keeps the destructor from
        // closing the same stream twice.
        fclose(file_);
        file_ = nullptr;
        return;
    }
    // The stream stands at its end here, so its position is the file size. The rewind below brings
    // it back in step with pos_, which starts at 0.
    size_ = (uint64_t) ftello(file_);
    fseeko(file_, 0, SEEK_SET);
}

gpt_file_reader::~gpt_file_reader() {
    if (file_ != nullptr) {
        fclose(file_);
    }
}

bool gpt_file_reader::read_bytes(void * dst, size_t n) {
    // Comparing n with remaining() instead of adding it to pos_ avoids overflow for a huge n, and
    // keeps pos_ at or below size_ so that remaining() cannot wrap. A reader that never opened has
    // size 0, so any non-empty read stops here before fread would get a null stream.
    if (n > remaining()) {
        return false;
    }
    // A read of zero bytes succeeds without touching dst or the stream, so an empty name or
    // vocabulary entry needs no special case.
    if (n > 0 && fread(dst, 1, n, file_) != n) {
        return false;
    }
    pos_ += n;
    return true;
}

bool gpt_file_open(gpt_file_reader & reader, const char * fn, const std::string & fname) {
    if (!reader.is_open()) {
        fprintf(stderr, "%s: failed to open '%s'\n", fn, fname.c_str());
        return false;
    }
    uint32_t magic = 0;
    // A file shorter than four bytes fails the read and gets the same message as one with another
    // magic.
    if (!reader.read_u32(magic) || magic != GPT_FILE_MAGIC) {
        fprintf(stderr, "%s: invalid model file '%s' (bad magic)\n", fn, fname.c_str());
        return false;
    }
    return true;
}

bool gpt_file_read_header(gpt_file_reader & reader, void * dst, size_t n_words, const char * fn,
                          const std::string & fname) {
    // Header words are four bytes each, so dst must be a contiguous run of at least n_words 32-bit
    // fields in file order.
    if (!reader.read_bytes(dst, n_words * 4)) {
        fprintf(stderr, "%s: invalid model file '%s' (the file ends inside the header)\n", fn, fname.c_str());
        return false;
    }
    return true;
}

bool gpt_file_start(gpt_file_reader & reader, const char * fn, const std::string & fname, bool please_wait,
                    void * hparams, size_t n_words) {
    printf("%s: loading model from '%s'%s\n", fn, fname.c_str(), please_wait ? " - please wait ..." : "");
    // The && stops at the first failure, so hparams stays untouched unless the file opened and its
    // magic matched.
    return gpt_file_open(reader, fn, fname) && gpt_file_read_header(reader, hparams, n_words, fn, fname);
}

bool gpt_file_read_vocab(gpt_file_reader & reader, gpt_vocab & vocab, int32_t n_vocab, bool has_count,
                         const char * fn, const std::string & fname) {
    if (has_count) {
        int32_t count = 0;
        if (!reader.read_i32(count)) {
            fprintf(stderr, "%s: invalid model file '%s' (the file ends inside the vocabulary)\n", fn, fname.c_str());
            return false;
        }
        if (count != n_vocab) {
            fprintf(stderr, "%s: invalid model file '%s' (bad vocab size %d != %d)\n", fn, fname.c_str(), count,
                    n_vocab);
            return false;
        }
    }
    std::string text;
    for (int32_t i = 0; i < n_vocab; ++i) {
        uint32_t len = 0;
        // The length is tested before the string is resized: a stated length of 4,000,000,000 in a
        // 1 MB file is refused instead of allocated.
        if (!reader.read_u32(len) || len > reader.remaining()) {
            fprintf(stderr, "%s: invalid model file '%s' (the file ends inside the vocabulary)\n", fn, fname.c_str());
            return false;
        }
        text.resize(len);
        reader.read_bytes(text.data(), len);
        // When two entries share a text, the later id wins in token_to_id while id_to_token keeps
        // both: the same text at ids 5 and 9 looks up as 9.
        vocab.token_to_id[text] = i;
        vocab.id_to_token[i]    = text;
    }
    return true;
}

gpt_record_status gpt_file_read_record(gpt_file_reader & reader, gpt_tensor_record & rec, const char * fn) {
    int32_t words[3];
    // Only a file that stops exactly between two records ends normally; 1 to 11 leftover bytes
    // fail the three-word read below and count as bad.
    if (reader.remaining() == 0) {
        return gpt_record_status::end_of_file;
    }
    if (!reader.read_bytes(words, sizeof words)) {
        fprintf(stderr, "%s: the model file ends inside a tensor record\n", fn);
        return gpt_record_status::bad;
    }
    rec.n_dims = words[0];
    const int32_t name_len = words[1];
    rec.ttype  = words[2];
    // Only two dimension values have room in the format.
    if (rec.n_dims < 0 || rec.n_dims > 2) {
        fprintf(stderr, "%s: tensor record with %d dimensions in model file (at most 2)\n", fn, rec.n_dims);
        return gpt_record_status::bad;
    }
    // gpt_read_tensors reuses one record for the whole file, so the dimensions are reset here;
    // otherwise a one-dimensional record would keep ne[1] of the matrix before it.
    rec.ne[0] = rec.ne[1] = 1;
    rec.nelements = 1;
    for (int32_t i = 0; i < rec.n_dims; ++i) {
        if (!reader.read_i32(rec.ne[i])) {
            fprintf(stderr, "%s: the model file ends inside a tensor record\n", fn);
            return gpt_record_status::bad;
        }
        if (rec.ne[i] < 0) {
            fprintf(stderr, "%s: tensor record with a negative dimension (%d) in model file\n", fn, rec.ne[i]);
            return gpt_record_status::bad;
        }
        // Two non-negative 32-bit factors multiply to less than 2^62, so the 64-bit count cannot
        // overflow. A record with no dimensions counts as one element, and one with a zero
        // dimension as none.
        rec.nelements *= rec.ne[i];
    }
    if (name_len < 0 || (uint64_t) name_len > reader.remaining()) {
        fprintf(stderr, "%s: tensor record with a name of %d bytes in model file\n", fn, name_len);
        return gpt_record_status::bad;
    }
    std::vector<char> name((size_t) name_len);
    reader.read_bytes(name.data(), name.size());
    // Looked up by the text up to the first zero byte.
    rec.name.assign(name.data(), name.size());
    // The tensor map compares whole strings, so zero padding would make a lookup miss: the five
    // bytes "wte\0\0" become the three-character name "wte".
    rec.name.resize(rec.name.find('\0') == std::string::npos ? rec.name.size() : rec.name.find('\0'));
    return gpt_record_status::ok;
}

bool gpt_file_read_data(gpt_file_reader & reader, void * dst, size_t n_bytes, const char * fn,
                        const std::string & name) {
    // The caller must have passed the record through gpt_check_record first, since n_bytes is the
    // size of the model's tensor and nothing here compares it with dst. A failed read leaves pos_
    // alone, so the message still shows the bytes that were left.
    if (!reader.read_bytes(dst, n_bytes)) {
        fprintf(stderr, "%s: tensor '%s' is cut short in model file (%zu bytes needed, %" PRIu64 " left)\n", fn,
                name.c_str(), n_bytes, reader.remaining());
        return false;
    }
    return true;
}

namespace {

bool count_differs(const gpt_tensor_record & rec, const gpt_model_tensor & t, const gpt_record_rules & rules,
                   const char * fn) {
    // Equal counts do not prove equal shapes: a 4 x 6 record passes here against a 6 x 4 tensor,
    // which is why check_shape runs as well.
    if (t.nelements == rec.nelements) {
        return false;
    }
    if (rules.count_with_numbers) {
        fprintf(stderr, "%s: tensor '%s' has wrong size in model file. got %d, expected %d\n", fn, rec.name.c_str(),
                (int) t.nelements, (int) rec.nelements);
    } else {
        fprintf(stderr, "%s: tensor '%s' has wrong size in model file\n", fn, rec.name.c_str());
    }
    return true;
}

void print_wrong_shape(const gpt_tensor_record & rec, const gpt_model_tensor & t, gpt_shape_message style,
                       const char * fn) {
    const char * name = rec.name.c_str();
    switch (style) {
        case gpt_shape_message::d:
            fprintf(stderr, "%s: tensor '%s' has wrong shape in model file: got [%d, %d], expected [%d, %d]\n", fn,
                    name, (int) t.ne0, (int) t.ne1, rec.ne[0], rec.ne[1]);
            break;
        case gpt_shape_message::ld:
            fprintf(stderr, "%s: tensor '%s' has wrong shape in model file: got [%ld, %ld], expected [%d, %d]\n", fn,
                    name, (long) t.ne0, (long) t.ne1, rec.ne[0], rec.ne[1]);
            break;
        case gpt_shape_message::padded_d:
            fprintf(stderr, "%s: tensor '%s' has wrong shape in model file: got [%5d, %5d], expected [%5d, %5d]\n", fn,
                    name, (int) t.ne0, (int) t.ne1, rec.ne[0], rec.ne[1]);
            break;
    }
}

// LOAD_SUCCESS when the shapes agree.
LoadResult check_shape(const gpt_tensor_record & rec, const gpt_model_tensor & t, const gpt_record_rules & rules,
                       const char * fn) {
    if (t.ne0 == rec.ne[0] && t.ne1 == rec.ne[1]) {
        return LOAD_SUCCESS;
    }
    // A [4, 6] record against a [6, 4] tensor qualifies if should_transpose_layer accepts its
    // name, and the caller gets LOAD_RETRY instead of a shape error. A square matrix already
    // matched above, so it never reaches this test.
    if (rules.has_transposed_test && t.ne0 == rec.ne[1] && t.ne1 == rec.ne[0] && should_transpose_layer(rec.name)) {
        printf("\nFound a transposed tensor. This could be an older or newer model. Retrying load...");
        return LOAD_RETRY;
    }
    print_wrong_shape(rec, t, rules.shape_message, fn);
    return LOAD_FAIL;
}

} // namespace

LoadResult gpt_check_record(const gpt_tensor_record & rec, const gpt_model_tensor & t, size_t file_bytes,
                            const gpt_record_rules & rules, const char * fn) {
    // The order decides which message a record wrong in both respects produces. A transposed
    // record has the right count, so it reaches the retry in either order.
    if (rules.shape_before_count) {
        const LoadResult shape = check_shape(rec, t, rules, fn);
        if (shape != LOAD_SUCCESS) {
            return shape;
        }
        if (count_differs(rec, t, rules, fn)) {
            return LOAD_FAIL;
        }
    } else {
        if (count_differs(rec, t, rules, fn)) {
            return LOAD_FAIL;
        }
        const LoadResult shape = check_shape(rec, t, rules, fn);
        if (shape != LOAD_SUCCESS) {
            return shape;
        }
    }
    // This catches a matching shape stored in another type, such as 100 16-bit values (200 bytes)
    // for a 32-bit float tensor (400 bytes). Equality also means that reading nbytes ends exactly
    // at the next record's header. The rules choose the result, so a loader can ask for a retry
    // here.
    if (file_bytes != t.nbytes) {
        fprintf(stderr, "%s: tensor '%s' has wrong size in model file: got %zu, expected %zu\n", fn, rec.name.c_str(),
                t.nbytes, file_bytes);
        return rules.on_bad_bytes;
    }
    return LOAD_SUCCESS;
}

// Only the pointer fn is kept, so the string must outlive this object. With dots, the line opened
// here stays unfinished until finish() ends it.
gpt_load_progress::gpt_load_progress(const char * fn, bool with_dots) : fn_(fn), with_dots_(with_dots) {
    if (with_dots_) {
        printf("%s: ", fn_);
    }
}

void gpt_load_progress::tensor_read(size_t n_bytes) {
    total_bytes_ += n_bytes;
    ++n_tensors_;
    // 20 tensors print two dots. The flush makes each dot appear at once, as no newline follows to
    // push it out of a line-buffered stdout.
    if (with_dots_ && n_tensors_ % 8 == 0) {
        printf(".");
        fflush(stdout);
    }
}

void gpt_load_progress::finish() const {
    if (with_dots_) {
        printf(" done\n");
        printf("%s: model size = %8.2f MB / num tensors = %d\n", fn_, total_bytes_ / 1024.0 / 1024.0, n_tensors_);
    } else {
        printf("%s: model size  = %8.2f MB\n", fn_, total_bytes_ / 1024.0 / 1024.0);
    }
}

bool gpt_check_shape(const char * fn, const std::string & fname, int32_t n_vocab, int32_t n_embd, int32_t n_head,
                     int32_t n_layer, int32_t n_rot, int32_t n_ctx) {
    const bool sizes_ok = n_vocab > 0 && n_embd > 0 && n_head > 0 && n_layer > 0 && n_ctx > 0;
    // sizes_ok comes first so that a zero n_head never reaches the division. With n_embd 4096 and
    // n_head 16 a head has 256 dimensions, so n_rot may be any even number from 0 to 256. The
    // cache product is taken in double because it could overflow an int: 4096 x 28 x 2048 gives
    // 234,881,024 and passes.
    if (!sizes_ok || n_embd % n_head != 0 || n_rot < 0 || n_rot > n_embd / n_head || n_rot % 2 != 0 ||
        (double) n_embd * n_layer * n_ctx >= (double) INT32_MAX) {
        fprintf(stderr,
                "%s: invalid model file '%s' (hyper-parameters n_vocab %d, n_embd %d, n_head %d, n_layer %d, n_rot %d, "
                "n_ctx %d describe no model this engine can evaluate)\n",
                fn, fname.c_str(), n_vocab, n_embd, n_head, n_layer, n_rot, n_ctx);
        return false;
    }
    return true;
}

bool gpt_check_graph_room(const char * fn, const std::string & fname, int32_t n_layer, const gpt_graph_cost & cost,
                          int capacity) {
    // The layer count comes from the file, so the products are 64-bit. With 10 fixed nodes, 50 per
    // layer and a capacity of 8192, 163 layers need 8160 and fit, while 164 need 8210 and are
    // refused. A change that enlarges a family's graph must be carried into its cost figures.
    const int64_t nodes = cost.nodes_fixed + (int64_t) cost.nodes_per_layer * n_layer;
    const int64_t leafs = cost.leafs_fixed + (int64_t) cost.leafs_per_layer * n_layer;
    if (nodes > capacity || leafs > capacity) {
        fprintf(stderr,
                "%s: invalid model file '%s' (its %d layers need a graph of %" PRId64 " nodes and %" PRId64
                " leafs, the engine holds %d of each)\n",
                fn, fname.c_str(), n_layer, nodes, leafs, capacity);
        return false;
    }
    return true;
}

bool gpt_check_estimate(const char * fn, const std::string & fname, double weight_bytes, uint64_t file_bytes) {
    // The negated comparison also refuses a NaN estimate, which a plain "greater than" would let
    // through. A file of 100 bytes admits up to 200 bytes of weights.
    if (!(weight_bytes <= 2.0 * (double) file_bytes)) {
        fprintf(stderr, "%s: invalid model file '%s' (its header describes %.0f bytes of weights, the file holds %" PRIu64
                        ")\n",
                fn, fname.c_str(), weight_bytes, file_bytes);
        return false;
    }
    return true;
}

bool gpt_check_positions(const char * fn, int n_past, int n_tokens, int n_positions) {
    // The sum is 64-bit so that a large n_past cannot wrap past the limit. With 2048 positions,
    // n_past 2000 and 48 tokens end at position 2047 and pass; 49 tokens are refused, as is an
    // empty batch.
    if (n_past < 0 || n_tokens <= 0 || (int64_t) n_past + n_tokens > n_positions) {
        fprintf(stderr, "%s: positions %d to %d lie outside the model's %d positions\n", fn, n_past,
                n_past + n_tokens - 1, n_positions);
        return false;
    }
    return true;
}

bool gpt_check_ids(const char * fn, const std::vector<int32_t> & ids, int32_t n_vocab) {
    // The scan stops at the first bad id and reports only that one; an empty list passes.
    for (size_t i = 0; i < ids.size(); ++i) {
        if (ids[i] < 0 || ids[i] >= n_vocab) {
            fprintf(stderr, "%s: token id %d at index %zu lies outside the vocabulary (0 .. %d)\n", fn, ids[i], i,
                    n_vocab - 1);
            return false;
        }
    }
    return true;
}

int32_t gpt_print_ftype(const char * fn, int32_t ftype) {
    printf("%s: ftype   = %d\n", fn, ftype);
    printf("%s: qntvr   = %d\n", fn, ftype / 1000);
    // A stored 2007 prints version 2 and returns 7. Division truncates toward zero, so a negative
    // ftype yields a negative or zero remainder, which the caller's type mapping has to handle.
    return ftype % 1000;
}
