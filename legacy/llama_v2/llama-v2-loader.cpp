// Reading the older LLaMA files and joining the parts of a split model. Each part is a complete file
// (header, vocabulary, one record of every tensor); the records of one name are the shards of one
// tensor, laid side by side (by columns) or one after another (by rows). The files are outside input:
// every count is bounded by the bytes that back it before anything is allocated for it, and no shard
// is served past the end of its file.
#include "llama-v2-loader.h"

#include <cstring>
#include <stdexcept>

// Turns the parts of a model into one tensor index, then hands out tensors and fills in their
// data. Constructing a file loader reads one part from front to back and appends its shards to a
// tensors map shared by the parts, so shard order follows the order in which parts are opened. The
// model loader then fixes each tensor's joined shape and decides between mapping and reading.
// After that the caller runs compute_sizes, sets ctx, calls get_tensor per weight,
// done_getting_tensors and load_all_data, in that order. The shards' file offsets and the split
// kind link the index to load_data_for, the step that fetches the bytes.
const char * llama_v2_ftype_name(enum llama_v2_ftype ftype) {
    switch (ftype) {
        case LLAMA_V2_FTYPE_ALL_F32:              return "all F32";
        case LLAMA_V2_FTYPE_MOSTLY_F16:           return "mostly F16";
        case LLAMA_V2_FTYPE_MOSTLY_Q4_0:          return "mostly Q4_0";
        case LLAMA_V2_FTYPE_MOSTLY_Q4_1:          return "mostly Q4_1";
        case LLAMA_V2_FTYPE_MOSTLY_Q4_1_SOME_F16: return "mostly Q4_1, some F16";
        case LLAMA_V2_FTYPE_MOSTLY_Q4_2:          return "mostly Q4_2";
        case LLAMA_V2_FTYPE_MOSTLY_Q4_3:          return "mostly Q4_3";
        case LLAMA_V2_FTYPE_MOSTLY_Q8_0:          return "mostly Q8_0";
        case LLAMA_V2_FTYPE_MOSTLY_Q5_0:          return "mostly Q5_0";
        case LLAMA_V2_FTYPE_MOSTLY_Q5_1:          return "mostly Q5_1";
    }
    // The header's code is cast to the enum unchecked, so a value outside the list ends up here
    // rather than failing the load.
    return "unknown, may not work";
}

// ---------------------------------------------------------------------------------------------
// File loader

llama_v2_file_loader::llama_v2_file_loader(const char * fname, size_t file_index,
                                           llama_v2_load_tensors_map & tensors_map)
    : file(fname, "rb") {
    fprintf(stderr, "llama: loading model from %s\n", fname);
    // The order is fixed: each step starts where the one before left the file position. The
    // version decides whether vocabulary entries have scores and whether tensor data is padded,
    // and n_vocab sets how many entries are read before the tensor records begin.
    read_magic();
    read_hparams();
    read_vocab();
    read_tensor_metadata(file_index, tensors_map);
}

// read_magic casts the generation number straight to the enum, so inserting or reordering a
// version would silently shift its meaning. The first and last numbered versions are pinned here.
static_assert(LLAMA_V2_FILE_VERSION_GGMF_V1 == 1 && LLAMA_V2_FILE_VERSION_GGJT_V3 == 4,
              "file versions count as llama_v3_read_file_generation does");

void llama_v2_file_loader::read_magic() {
    uint32_t magic = 0, version = 0;
    const int generation = llama_v3_read_file_generation(file, magic, version);
    // A negative generation means the magic and version pair is not recognised; both were filled
    // in by the call and are shown in the message.
    if (generation < 0) {
        throw llama_v3_format("unknown (magic, version) combination: %08x, %08x; is this really a GGML file?", magic,
                              version);
    }
    file_version = llama_v2_file_version(generation);
}

// The fields are read in file order, so these lines cannot be rearranged. n_ctx is not in the file
// and keeps its default, which is why it compares equal between parts.
void llama_v2_file_loader::read_hparams() {
    hparams.n_vocab = file.read_u32();
    hparams.n_embd = file.read_u32();
    hparams.n_mult = file.read_u32();
    hparams.n_head = file.read_u32();
    hparams.n_layer = file.read_u32();
    hparams.n_rot = file.read_u32();
    hparams.ftype = (enum llama_v2_ftype) file.read_u32();
}

void llama_v2_file_loader::read_vocab() {
    const bool has_scores = file_version >= LLAMA_V2_FILE_VERSION_GGMF_V1;
    // n_read counts the entries stored in the file, while n_vocab stays the declared count.
    uint32_t n_read = hparams.n_vocab;
    // Unversioned files of 32001 tokens declare one entry more than they store.
    if (file_version == LLAMA_V2_FILE_VERSION_GGML && hparams.n_vocab == 32001) {
        printf("---\n!! WARNING: Model appears to be GPT4ALL v1 model, triggering compatibility fix !!\n---\n");
        n_read = 32000;
    }
    // Every entry takes at least its length word (and its score from GGMF on).
    if (n_read > file.bytes_left() / (has_scores ? 8 : 4)) {
        throw std::runtime_error("unexpectedly reached end of file");
    }
    // Sized by the declared count, after the bound above. In the 32001 case entry 32000 stays an
    // empty text with score 0 and gets no key in token_to_id.
    vocab.id_to_token.resize(hparams.n_vocab);
    for (uint32_t i = 0; i < n_read; i++) {
        const uint32_t len = file.read_u32();
        std::string word = file.read_string(len);
        float score = 0.0f;
        if (has_scores) {
            file.read_raw(&score, sizeof(score));
        }
        // The word is copied as the key before it is moved from below; swapping the two would
        // store empty keys. If a text occurs twice, token_to_id keeps the later id, while
        // id_to_token holds both entries.
        vocab.token_to_id[word] = (llama_v2_vocab::id) i;
        auto & tok_score = vocab.id_to_token[i];
        tok_score.text = std::move(word);
        tok_score.score = score;
    }
}

// Indexes the records without reading their data: each header is parsed, the data's place is noted
// and the position jumps to the next record. The file must already stand just after the
// vocabulary.
void llama_v2_file_loader::read_tensor_metadata(size_t file_index, llama_v2_load_tensors_map & tensors_map) {
    while (file.tell() < file.size) {
        llama_v2_load_tensor_shard shard;
        const uint32_t n_dims = file.read_u32();
        const uint32_t name_len = file.read_u32();
        const uint32_t type = file.read_u32();
        // Checked before the resize, so a huge count in a damaged record fails here instead of
        // requesting memory. The tighter limit of two dimensions waits until the name is read, so
        // that its message can name the tensor.
        if (n_dims > file.bytes_left() / 4) {
            throw std::runtime_error("unexpectedly reached end of file");
        }
        shard.ne.resize(n_dims);
        file.read_raw(shard.ne.data(), sizeof(shard.ne[0]) * n_dims);
        const std::string name = file.read_string(name_len);
        if (n_dims < 1 || n_dims > 2) {
            throw llama_v3_format("llama: tensor '%s' should not be %u-dimensional", name.c_str(), n_dims);
        }
        // Must come before the cast and before the block size lookup below, which takes the type
        // as known.
        if (type > GGML_V2_TYPE_Q8_0) {
            throw llama_v3_format("unrecognized tensor type %u\n", type);
        }
        shard.type = (enum ggml_v2_type) type;
        // The tensor library stores a row as whole blocks: a row of a part block would be given less
        // memory than its record holds.
        if (shard.ne[0] % ggml_v2_blck_size(shard.type) != 0) {
            throw llama_v3_format("llama: tensor '%s' rows of %u are not whole blocks of %s", name.c_str(),
                                  shard.ne[0], ggml_v2_type_name(shard.type));
        }

        if (file_version >= LLAMA_V2_FILE_VERSION_GGJT_V1) {
            // data is 32-byte aligned from the start of the file
            file.seek(-static_cast<ptrdiff_t>(file.tell()) & 31, SEEK_CUR);
        }
        // The offset is taken after the padding is skipped, so it points at the data itself.
        shard.file_index = file_index;
        shard.file_offset = file.tell();
        shard.size = llama_v2_calc_tensor_size(shard.ne, shard.type);
        // A pointer into the mapping must never run past the file's end: a cut-off record is refused.
        if (shard.file_offset > file.size || shard.size > file.size - shard.file_offset) {
            throw llama_v3_format("llama: tensor '%s' data runs past the end of the file", name.c_str());
        }
        // Lands on the next record's header, or exactly on the file's end, which stops the loop.
        file.seek(shard.size, SEEK_CUR);

        // A name seen before, normally in an earlier part, gains another shard; a new name opens
        // an entry at the end of the vector.
        auto it = tensors_map.index_by_name.find(name);
        size_t idx;
        if (it != tensors_map.index_by_name.end()) {
            idx = it->second;
        } else {
            tensors_map.tensors.emplace_back(name);
            idx = tensors_map.tensors.size() - 1;
            // The map holds positions, not pointers, because emplace_back may move the tensors
            // when the vector grows.
            tensors_map.index_by_name.emplace(name, idx);
        }
        tensors_map.tensors.at(idx).shards.push_back(std::move(shard));
    }
}

// ---------------------------------------------------------------------------------------------
// Joining shards

static bool llama_v2_is_column_split(const std::string & name) {
    // The first test is a prefix match, the others match anywhere in the name. So
    // "layers.3.attention.wo.weight" is joined by columns, while "layers.3.attention.wq.weight"
    // falls to rows.
    return name.rfind("tok_embeddings.", 0) == 0 || name.find(".attention.wo.weight") != std::string::npos ||
           name.find(".feed_forward.w2.weight") != std::string::npos;
}

// Must run after the last part is indexed, since the joined shape depends on the number of shards.
void llama_v2_load_tensor::calc_all() {
    const llama_v2_load_tensor_shard & first = shards.at(0);
    for (const auto & shard : shards) {
        if (shard.type != first.type) {
            throw llama_v3_format("inconsistent tensor shard type in '%s'", name.c_str());
        }
    }
    type = first.type;

    // One-dimensional tensors are not joined: with several parts, the first shard's shape and data
    // stand for the whole tensor.
    if (first.ne.size() == 1 || shards.size() == 1) {
        split_kind = LLAMA_V2_SPLIT_NONE;
    } else if (llama_v2_is_column_split(name)) {
        split_kind = LLAMA_V2_SPLIT_BY_COLUMNS;
    } else {
        split_kind = LLAMA_V2_SPLIT_BY_ROWS;
    }

    for (const auto & shard : shards) {
        if (shard.ne != first.ne) {
            throw llama_v3_format("inconsistent tensor shard shape in '%s': first was %s, other was %s", name.c_str(),
                                  llama_v3_format_tensor_shape(first.ne).c_str(),
                                  llama_v3_format_tensor_shape(shard.ne).c_str());
        }
    }
    LLAMA_V2_ASSERT(shards.size() <= UINT32_MAX);
    const uint32_t n_shards = (uint32_t) shards.size();
    auto times = [&](uint32_t dim) {
        uint32_t product;
        if (__builtin_mul_overflow(dim, n_shards, &product)) {
            throw llama_v3_format("overflow multiplying %llu * %llu", (unsigned long long) dim,
                                  (unsigned long long) n_shards);
        }
        return product;
    };
    switch (split_kind) {
        case LLAMA_V2_SPLIT_NONE:       ne = first.ne; break;
        // Two shards of {2048, 32000} give {4096, 32000} by columns; two of {4096, 5504} give
        // {4096, 11008} by rows.
        case LLAMA_V2_SPLIT_BY_COLUMNS: ne = { times(first.ne.at(0)), first.ne.at(1) }; break;
        case LLAMA_V2_SPLIT_BY_ROWS:    ne = { first.ne.at(0), times(first.ne.at(1)) }; break;
    }
    size = llama_v2_calc_tensor_size(ne, type);
}

// ---------------------------------------------------------------------------------------------
// Model loader

llama_v2_model_loader::llama_v2_model_loader(const std::string & fname_base, bool use_mmap, bool vocab_only) {
    file_loaders.emplace_back(new llama_v2_file_loader(fname_base.c_str(), 0, tensors_map));
    // Part 0 must be indexed first, because the part count comes from its header and embedding
    // shard.
    const uint32_t n_parts = vocab_only ? 1 : guess_n_parts();
    for (uint32_t i = 1; i < n_parts; i++) {
        const std::string fname = fname_base + "." + std::to_string(i);
        auto ith_file = std::make_unique<llama_v2_file_loader>(fname.c_str(), i, tensors_map);
        if (ith_file->hparams != file_loaders.at(0)->hparams) {
            throw std::string("llama: hparams inconsistent between files");
        }
        file_loaders.push_back(std::move(ith_file));
    }
    if (use_mmap && alignment_prevents_mmap()) {
        fprintf(stderr,
                "llama: can't use mmap because tensors are not aligned; convert to new format to avoid this\n");
        use_mmap = false;
    }
    for (llama_v2_load_tensor & lt : tensors_map.tensors) {
        lt.calc_all();
        // Only part 0 is mapped: a joined tensor is read, and so is the rest of the model, so that a
        // model is served wholly one way.
        if (lt.shards.size() > 1) {
            use_mmap = false;
        }
    }
    // The parameter hides the member of the same name, so the final decision has to be stored
    // explicitly; compute_sizes and load_data_for read the member.
    this->use_mmap = use_mmap;
}

uint32_t llama_v2_model_loader::guess_n_parts() const {
    auto it = tensors_map.index_by_name.find("tok_embeddings.weight");
    if (it == tensors_map.index_by_name.end()) {
        throw std::string("missing tok_embeddings.weight");
    }
    const llama_v2_load_tensor & lt = tensors_map.tensors.at(it->second);
    const uint32_t width = lt.shards.at(0).ne.at(0);
    // A zero-wide embedding names no part count; the shape check refuses it later.
    return width == 0 ? 1 : file_loaders.at(0)->hparams.n_embd / width;
}

bool llama_v2_model_loader::alignment_prevents_mmap() const {
    for (const llama_v2_load_tensor & lt : tensors_map.tensors) {
        for (const llama_v2_load_tensor_shard & shard : lt.shards) {
            // The low two bits are set when an offset is not a multiple of 4: 130 & 3 is 2, so one
            // such shard rules out mapping.
            if (shard.file_offset & 3) {
                return true;
            }
        }
    }
    return false;
}

void llama_v2_model_loader::compute_sizes(size_t * ctx_size_p, size_t * mmapped_size_p) const {
    *ctx_size_p = *mmapped_size_p = 0;
    for (const llama_v2_load_tensor & lt : tensors_map.tensors) {
        *ctx_size_p += sizeof(struct ggml_v2_tensor) + GGML_V2_OBJECT_SIZE;
        // Mapped data stays outside the context, so only the tensor records count towards its
        // size.
        if (use_mmap) {
            *mmapped_size_p += lt.size;
        } else {
            // read data lies in the arena, where each tensor's data is padded to its alignment
            *ctx_size_p += (lt.size + GGML_V2_MEM_ALIGN - 1) / GGML_V2_MEM_ALIGN * GGML_V2_MEM_ALIGN;
        }
    }
}

struct ggml_v2_tensor * llama_v2_model_loader::get_tensor(const std::string & name,
                                                          const std::vector<uint32_t> & ne) {
    auto it = tensors_map.index_by_name.find(name);
    if (it == tensors_map.index_by_name.end()) {
        throw llama_v3_format("llama: tensor '%s' is missing from model", name.c_str());
    }
    llama_v2_load_tensor & lt = tensors_map.tensors.at(it->second);
    if (lt.ne != ne) {
        throw llama_v3_format("llama: tensor '%s' has wrong shape; expected %s, got %s", name.c_str(),
                              llama_v3_format_tensor_shape(ne).c_str(), llama_v3_format_tensor_shape(lt.ne).c_str());
    }
    // Each file tensor is created at most once.
    LLAMA_V2_ASSERT(lt.ggml_v2_tensor == NULL);
    struct ggml_v2_tensor * tensor;
    if (lt.ne.size() == 2) {
        tensor = ggml_v2_new_tensor_2d(ctx, lt.type, lt.ne.at(0), lt.ne.at(1));
    } else {
        LLAMA_V2_ASSERT(lt.ne.size() == 1);
        tensor = ggml_v2_new_tensor_1d(ctx, lt.type, lt.ne.at(0));
    }
    if (tensor == nullptr) {
        // The caller sized the context from compute_sizes; running out means the sizes disagree.
        throw llama_v3_format("llama: no room for tensor '%s' in the model context", name.c_str());
    }
    ggml_v2_set_name(tensor, lt.name.c_str());
    lt.ggml_v2_tensor = tensor;
    // As a tensor cannot be created twice, this count equals the number of indexed tensors only
    // once each has been requested; done_getting_tensors relies on that.
    n_created++;
    return tensor;
}

void llama_v2_model_loader::done_getting_tensors() const {
    if (n_created != tensors_map.tensors.size()) {
        throw std::string("llama: file contained more tensors than expected");
    }
}

// When reading, lt.data must already point to lt.size writable bytes. When mapping, the mapping
// must exist and lt.data is replaced by a pointer into it, valid only while the mapping lives.
void llama_v2_model_loader::load_data_for(llama_v2_load_tensor & lt) {
    if (use_mmap) {
        LLAMA_V2_ASSERT(lt.shards.size() == 1);
        lt.data = (uint8_t *) mapping->addr + lt.shards.at(0).file_offset;
        return;
    }
    switch (lt.split_kind) {
        case LLAMA_V2_SPLIT_NONE: {
            llama_v2_file & file = file_loaders.at(lt.shards.at(0).file_index)->file;
            file.seek(lt.shards.at(0).file_offset, SEEK_SET);
            file.read_raw(lt.data, lt.size);
            break;
        }
        case LLAMA_V2_SPLIT_BY_ROWS: {
            // Rows are stored one after another, so joining by rows is plain concatenation in
            // shard order.
            size_t offset = 0;
            for (const llama_v2_load_tensor_shard & shard : lt.shards) {
                llama_v2_file & file = file_loaders.at(shard.file_index)->file;
                file.seek(shard.file_offset, SEEK_SET);
                file.read_raw(lt.data + offset, shard.size);
                offset += shard.size;
            }
            LLAMA_V2_ASSERT(offset == lt.size);
            break;
        }
        case LLAMA_V2_SPLIT_BY_COLUMNS: {
            // Each shard is read whole, in one call, and only then interleaved row by row.
            std::vector<llama_v2_buffer> tmp_bufs(lt.shards.size());
            for (size_t i = 0; i < lt.shards.size(); i++) {
                const llama_v2_load_tensor_shard & shard = lt.shards[i];
                llama_v2_file & file = file_loaders.at(shard.file_index)->file;
                file.seek(shard.file_offset, SEEK_SET);
                tmp_bufs[i].resize(shard.size);
                file.read_raw(tmp_bufs[i].addr, shard.size);
            }
            const size_t num_rows = lt.ne.at(1);
            // Shards have equal shapes and rows of whole blocks, so this divides evenly. With two
            // shards, 2 rows and 8 bytes per shard row, the output is row 0 of each shard at 0 and
            // 8, then row 1 of each at 16 and 24.
            const size_t per_shard_row_size = num_rows ? lt.shards.at(0).size / num_rows : 0;
            size_t out_offset = 0;
            for (size_t row = 0; row < num_rows; row++) {
                for (llama_v2_buffer & tmp_buf : tmp_bufs) {
                    memcpy(lt.data + out_offset, tmp_buf.addr + row * per_shard_row_size, per_shard_row_size);
                    out_offset += per_shard_row_size;
                }
            }
            LLAMA_V2_ASSERT(out_offset == lt.size);
            break;
        }
    }
}

void llama_v2_model_loader::load_all_data(llama_v2_progress_callback progress_callback,
                                          void * progress_callback_user_data, llama_v2_mlock * lmlock) {
    size_t data_size = 0;
    for (const llama_v2_load_tensor & lt : tensors_map.tensors) {
        data_size += lt.size;
    }

    if (use_mmap) {
        mapping.reset(new llama_v2_mmap(&file_loaders.at(0)->file, true));
        if (!lmlock) {
            // Don't call the callback since the actual loading will be lazy and we can't measure it.
            progress_callback = NULL;
        }
        if (lmlock) {
            lmlock->init(mapping->addr);
        }
    }

    size_t done_size = 0;
    for (llama_v2_load_tensor & lt : tensors_map.tensors) {
        if (progress_callback) {
            progress_callback((float) done_size / data_size, progress_callback_user_data);
        }
        LLAMA_V2_ASSERT(lt.ggml_v2_tensor); // unused tensors should have been caught by done_getting_tensors
        // Starts from the tensor's own memory. Reading fills it in place; mapping swaps the
        // pointer, which the assignment after the call passes back to the tensor.
        lt.data = (uint8_t *) lt.ggml_v2_tensor->data;
        load_data_for(lt);
        lt.ggml_v2_tensor->data = lt.data;
        done_size += lt.size;
        if (use_mmap && lmlock) {
            lmlock->grow_to(done_size);
        }
    }
    if (progress_callback) {
        progress_callback(1.0f, progress_callback_user_data);
    }
}
