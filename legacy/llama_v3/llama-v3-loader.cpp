// Reading a pre-GGUF LLaMA file ("ggml", "ggmf", "ggjt"): header, vocabulary and tensor index, then
// the tensors created with their shapes checked and their data mapped or read. The file is outside
// input: every count is bounded by the bytes that back it before anything is allocated for it.
#include "ggml_v3-cuda.h"
#include "llama-v3-impl.h"

#include <stdexcept>

// The ftype comes straight from the file header by a cast, so a value outside the enumerators can
// arrive here. The switch has no default, and such a value falls through to the text at the end.
const char * llama_v3_ftype_name(enum llama_v3_ftype ftype) {
    switch (ftype) {
        case LLAMA_V3_FTYPE_ALL_F32:              return "all F32";
        case LLAMA_V3_FTYPE_MOSTLY_F16:           return "mostly F16";
        case LLAMA_V3_FTYPE_MOSTLY_Q4_0:          return "mostly Q4_0";
        case LLAMA_V3_FTYPE_MOSTLY_Q4_1:          return "mostly Q4_1";
        case LLAMA_V3_FTYPE_MOSTLY_Q4_1_SOME_F16: return "mostly Q4_1, some F16";
        case LLAMA_V3_FTYPE_MOSTLY_Q5_0:          return "mostly Q5_0";
        case LLAMA_V3_FTYPE_MOSTLY_Q5_1:          return "mostly Q5_1";
        case LLAMA_V3_FTYPE_MOSTLY_Q8_0:          return "mostly Q8_0";
        case LLAMA_V3_FTYPE_MOSTLY_Q2_K:          return "mostly Q2_K";
        case LLAMA_V3_FTYPE_MOSTLY_Q3_K_S:        return "mostly Q3_K - Small";
        case LLAMA_V3_FTYPE_MOSTLY_Q3_K_M:        return "mostly Q3_K - Medium";
        case LLAMA_V3_FTYPE_MOSTLY_Q3_K_L:        return "mostly Q3_K - Large";
        case LLAMA_V3_FTYPE_MOSTLY_Q4_K_S:        return "mostly Q4_K - Small";
        case LLAMA_V3_FTYPE_MOSTLY_Q4_K_M:        return "mostly Q4_K - Medium";
        case LLAMA_V3_FTYPE_MOSTLY_Q5_K_S:        return "mostly Q5_K - Small";
        case LLAMA_V3_FTYPE_MOSTLY_Q5_K_M:        return "mostly Q5_K - Medium";
        case LLAMA_V3_FTYPE_MOSTLY_Q6_K:          return "mostly Q6_K";
    }
    return "unknown, may not work";
}

// Bytes of the file after the current position.
static size_t llama_v3_bytes_left(const llama_v3_file & file) {
    // The position can lie past the end, since a seek may go there. The subtraction would then
    // wrap to a huge count and defeat the bounds built on it, so the answer is 0.
    const size_t pos = file.tell();
    return pos < file.size ? file.size - pos : 0;
}

// ---------------------------------------------------------------------------------------------
// File loader

llama_v3_file_loader::llama_v3_file_loader(const char * fname, llama_v3_load_tensors_map & tensors_map)
    : file(fname, "rb") {
    LLAMA_V3_LOG_INFO("llama: loading model from %s\n", fname);
    // The four reads share the file position, each starting where the one before stopped, so their
    // order is the file's layout. The header must also precede the vocabulary, which takes its
    // entry count from it, and the magic must precede the tensor index, whose padding depends on
    // the version.
    read_magic();
    read_hparams();
    read_vocab();
    read_tensor_metadata(tensors_map);
}

// The enumerators count up without gaps, so pinning these two pins those between them, and the
// cast in read_magic yields the right name. The padding test in read_tensor_metadata relies on the
// same order.
static_assert(LLAMA_V3_FILE_VERSION_GGMF_V1 == 1 && LLAMA_V3_FILE_VERSION_GGJT_V3 == 4,
              "file versions count as llama_v3_read_file_generation does");

void llama_v3_file_loader::read_magic() {
    uint32_t magic = 0, version = 0;
    const int generation = llama_v3_read_file_generation(file, magic, version);
    // A negative generation stands for no known pair. Both words are passed by reference so that
    // the message can show what was found.
    if (generation < 0) {
        throw std::runtime_error(llama_v3_format(
            "unknown (magic, version) combination: %08x, %08x; is this really a GGML file?", magic, version));
    }
    file_version = llama_v3_file_version(generation);
}

void llama_v3_file_loader::read_hparams() {
    hparams.n_vocab = file.read_u32();
    hparams.n_embd = file.read_u32();
    hparams.n_mult = file.read_u32();
    hparams.n_head = file.read_u32();
    hparams.n_layer = file.read_u32();
    hparams.n_rot = file.read_u32();
    hparams.ftype = (enum llama_v3_ftype) file.read_u32();
    // The file has no field for this count. Equal to n_head it makes n_gqa() 1, and n_embd_gqa()
    // the same as n_embd. The fields not assigned here, such as n_ctx, keep their defaults.
    hparams.n_head_kv = hparams.n_head;
}

void llama_v3_file_loader::read_vocab() {
    // Every entry takes at least its length and score words.
    if (hparams.n_vocab > llama_v3_bytes_left(file) / 8) {
        throw std::runtime_error("unexpectedly reached end of file");
    }
    // Sized only after the check above: with 800 bytes left, for instance, at most 100 entries
    // pass, so a false count cannot cause a large allocation.
    vocab.id_to_token.resize(hparams.n_vocab);
    for (uint32_t i = 0; i < hparams.n_vocab; i++) {
        const uint32_t len = file.read_u32();
        std::string word = file.read_string(len);
        float score = 0.0f;
        file.read_raw(&score, sizeof(score));
        // The map copies the text as its key, so this has to come before the move below empties
        // the string.
        vocab.token_to_id[word] = (llama_v3_vocab::id) i;
        auto & tok_score = vocab.id_to_token[i];
        tok_score.text = std::move(word);
        tok_score.score = score;
    }
}

// Takes the raw number from the file, so that it can be tested before it is cast to the enum.
// Types not listed are refused even where ggml has them, such as plain integers.
bool llama_v3_is_accepted_type(uint32_t type) {
    switch (type) {
        case GGML_V3_TYPE_F32:
        case GGML_V3_TYPE_F16:
        case GGML_V3_TYPE_Q4_0:
        case GGML_V3_TYPE_Q4_1:
        case GGML_V3_TYPE_Q5_0:
        case GGML_V3_TYPE_Q5_1:
        case GGML_V3_TYPE_Q8_0:
        case GGML_V3_TYPE_Q2_K:
        case GGML_V3_TYPE_Q3_K:
        case GGML_V3_TYPE_Q4_K:
        case GGML_V3_TYPE_Q5_K:
        case GGML_V3_TYPE_Q6_K:
            return true;
        default:
            return false;
    }
}

void llama_v3_file_loader::read_tensor_metadata(llama_v3_load_tensors_map & tensors_map) {
    // Nothing in the file gives the number of tensors: records follow one another until the
    // position reaches the end, so each pass must leave it exactly behind its record's data.
    while (file.tell() < file.size) {
        llama_v3_load_tensor tensor;
        const uint32_t n_dims = file.read_u32();
        const uint32_t name_len = file.read_u32();
        const uint32_t type = file.read_u32();
        // Bounds the resize below, which for the largest 32-bit count would ask for about 16 GiB.
        // The real limit of two dimensions is tested further down, once the name has been read and
        // can appear in the message.
        if (n_dims > llama_v3_bytes_left(file) / 4) {
            throw std::runtime_error("unexpectedly reached end of file");
        }
        tensor.ne.resize(n_dims);
        file.read_raw(tensor.ne.data(), sizeof(tensor.ne[0]) * n_dims);
        std::string name = file.read_string(name_len);
        if (n_dims < 1 || n_dims > 2) {
            throw std::runtime_error(
                llama_v3_format("llama: tensor '%s' should not be %u-dimensional", name.c_str(), n_dims));
        }
        if (!llama_v3_is_accepted_type(type)) {
            throw std::runtime_error(llama_v3_format("unrecognized tensor type %u\n", type));
        }
        tensor.type = (enum ggml_v3_type) type;

        if (file_version >= LLAMA_V3_FILE_VERSION_GGJT_V1) {
            // data is 32-byte aligned from the start of the file
            file.seek(-static_cast<ptrdiff_t>(file.tell()) & 31, SEEK_CUR);
        }
        tensor.file_offset = file.tell();
        tensor.name = name;
        tensor.size = llama_v3_calc_tensor_size(tensor.ne, tensor.type);
        // A pointer into the mapping must never run past the file's end: a cut-off record is refused.
        if (tensor.file_offset > file.size || tensor.size > file.size - tensor.file_offset) {
            throw std::runtime_error(
                llama_v3_format("llama: tensor '%s' data runs past the end of the file", name.c_str()));
        }
        file.seek(tensor.size, SEEK_CUR);

        tensors_map.tensors.push_back(std::move(tensor));
        // The separate copy of the name is needed because the record has been moved away. A
        // repeated name leaves both records in the list but indexes only the last, so the earlier
        // one can never be created and done_getting_tensors refuses the file.
        tensors_map.index_by_name[name] = tensors_map.tensors.size() - 1;
    }
}

// ---------------------------------------------------------------------------------------------
// Model loader

// The file loader fills tensors_map, which is constructed after it: it is created in the body.
llama_v3_model_loader::llama_v3_model_loader(const std::string & fname_base, bool use_mmap) : use_mmap(use_mmap) {
    file_loader.reset(new llama_v3_file_loader(fname_base.c_str(), tensors_map));
    // Mapped weights are used in place, and the kernels load their values (floats, half-precision
    // block scales) as aligned: data that starts wherever its name ends, as in the layouts before
    // "ggjt", is read into the model's own aligned memory instead.
    if (use_mmap) {
        for (const llama_v3_load_tensor & lt : tensors_map.tensors) {
            if (lt.file_offset % 4 != 0) {
                LLAMA_V3_LOG_WARN("llama: can't use mmap because tensors are not aligned; convert to new format to "
                                  "avoid this\n");
                // The parameter hides the member of the same name, hence the this->. The other
                // methods read the member, so one misaligned tensor switches the whole model to
                // reading.
                this->use_mmap = false;
                break;
            }
        }
    }
}

void llama_v3_model_loader::compute_sizes(size_t * ctx_size_p, size_t * mmapped_size_p) const {
    *ctx_size_p = *mmapped_size_p = 0;
    // Each tensor costs its bookkeeping in the context either way. Its data, plus 16 bytes, counts
    // as mapped or as context memory: two tensors of 100 bytes add 232 to one sum or the other.
    // GPU tensors are counted like the rest.
    for (const llama_v3_load_tensor & lt : tensors_map.tensors) {
        *ctx_size_p += ggml_v3_tensor_overhead();
        *(use_mmap ? mmapped_size_p : ctx_size_p) += lt.size + 16;
    }
}

struct ggml_v3_tensor * llama_v3_model_loader::get_tensor(const std::string & name, const std::vector<uint32_t> & ne,
                                                          enum ggml_v3_backend_type backend) {
    auto it = tensors_map.index_by_name.find(name);
    if (it == tensors_map.index_by_name.end()) {
        throw std::runtime_error(llama_v3_format("llama: tensor '%s' is missing from model", name.c_str()));
    }
    // A reference, because the created tensor is recorded in the entry for load_all_data to find.
    llama_v3_load_tensor & lt = tensors_map.tensors.at(it->second);
    if (lt.ne != ne) {
        throw std::runtime_error(llama_v3_format("llama: tensor '%s' has wrong shape; expected %s, got %s",
                                                 name.c_str(), llama_v3_format_tensor_shape(ne).c_str(),
                                                 llama_v3_format_tensor_shape(lt.ne).c_str()));
    }
    // The kernels take a block type's rows as whole blocks: a row that ends inside one would be read
    // with a wrong stride (and a row shorter than one block stops the product).
    const int block = ggml_v3_blck_size(lt.type);
    // Unquantised types have blocks of one value and always pass. With blocks of 32, a row of 4096
    // passes as 128 blocks, while a row of 100 leaves 4 over and is refused.
    if (lt.ne.at(0) % block != 0) {
        throw std::runtime_error(llama_v3_format("llama: tensor '%s' has rows of %u values, not whole %s blocks of %d",
                                                 name.c_str(), lt.ne.at(0), ggml_v3_type_name(lt.type), block));
    }
    if (backend != GGML_V3_BACKEND_CPU) {
        // A tensor for another backend gets no host memory in the context, so its data stays null.
        // After creation the flag returns to use_mmap, since mapped CPU tensors need no memory
        // there either.
        ggml_v3_set_no_alloc(ctx, true);
    }
    // Each file tensor is created at most once.
    LLAMA_V3_ASSERT(lt.ggml_v3_tensor == NULL);
    struct ggml_v3_tensor * tensor;
    if (lt.ne.size() == 2) {
        tensor = ggml_v3_new_tensor_2d(ctx, lt.type, lt.ne.at(0), lt.ne.at(1));
    } else {
        LLAMA_V3_ASSERT(lt.ne.size() == 1);
        tensor = ggml_v3_new_tensor_1d(ctx, lt.type, lt.ne.at(0));
    }
    ggml_v3_set_name(tensor, lt.name.c_str());
    if (backend != GGML_V3_BACKEND_CPU) {
        ggml_v3_set_no_alloc(ctx, use_mmap);
    }
    tensor->backend = backend;
    lt.ggml_v3_tensor = tensor;
    n_created++;
    return tensor;
}

void llama_v3_model_loader::done_getting_tensors() const {
    // get_tensor counts an entry once at most and throws for a missing name, so a difference can
    // only mean entries nobody asked for.
    if (n_created != tensors_map.tensors.size()) {
        throw std::runtime_error("llama: file contained more tensors than expected");
    }
}

void llama_v3_model_loader::load_data_for(llama_v3_load_tensor & lt) {
    if (use_mmap) {
        // Nothing is copied: the pointer is good only while the mapping lives, so the mapping must
        // outlast the tensors that use it. In the other branch lt.data must already point to
        // lt.size writable bytes.
        lt.data = (uint8_t *) mapping->addr + lt.file_offset;
    } else {
        llama_v3_file & file = file_loader->file;
        file.seek(lt.file_offset, SEEK_SET);
        file.read_raw(lt.data, lt.size);
    }
}

void llama_v3_model_loader::load_all_data(llama_v3_progress_callback progress_callback,
                                          void * progress_callback_user_data, llama_v3_mlock * lmlock) {
    size_t data_size = 0;
    size_t prefetch_size = file_loader->file.size;
    for (const llama_v3_load_tensor & lt : tensors_map.tensors) {
        data_size += lt.size;
        if (lt.ggml_v3_tensor->backend != GGML_V3_BACKEND_CPU) {
            // Data bound for another backend is not used from host memory after its upload. A file
            // of 1000 bytes with 300 in such tensors gives 700.
            prefetch_size -= lt.size;
        }
    }

    if (use_mmap) {
        // Must precede the loop, as load_data_for adds offsets to the mapping's address.
        mapping.reset(new llama_v3_mmap(&file_loader->file, prefetch_size, ggml_v3_is_numa()));
        if (lmlock) {
            lmlock->init(mapping->addr);
        }
    }

    size_t done_size = 0;
    size_t lock_size = 0;
    for (llama_v3_load_tensor & lt : tensors_map.tensors) {
        if (progress_callback) {
            // Called before each tensor, with the share already done: sizes 100 and 300 report 0
            // and then 0.25, and 1 is never reported from here for them. The cast applies before
            // the division, which would otherwise be between integers.
            progress_callback((float) done_size / data_size, progress_callback_user_data);
        }
        LLAMA_V3_ASSERT(lt.ggml_v3_tensor); // unused tensors are refused by done_getting_tensors
        lt.data = (uint8_t *) lt.ggml_v3_tensor->data;

        // GPU tensors read without a mapping go through a temporary host block.
        std::vector<uint8_t> staging;
        // Null here means the tensor was created without memory, which in a load without mapping
        // is true only of GPU tensors. The block is freed at the end of the pass, so lt.data must
        // not be used for them afterwards.
        if (!use_mmap && lt.data == NULL) {
            LLAMA_V3_ASSERT(lt.ggml_v3_tensor->backend != GGML_V3_BACKEND_CPU);
            staging.resize(ggml_v3_nbytes(lt.ggml_v3_tensor));
            lt.data = staging.data();
        }

        load_data_for(lt);

        switch (lt.ggml_v3_tensor->backend) {
            case GGML_V3_BACKEND_CPU:
                // Gives a mapped tensor its address in the file. For one that was read, this is
                // the pointer it already had.
                lt.ggml_v3_tensor->data = lt.data;
                if (use_mmap && lmlock) {
                    lock_size += lt.size;
                    lmlock->grow_to(lock_size);
                }
                break;
            case GGML_V3_BACKEND_GPU:
            case GGML_V3_BACKEND_GPU_SPLIT:
                ggml_v3_cuda_transform_tensor(lt.data, lt.ggml_v3_tensor);
                break;
        }

        done_size += lt.size;
    }
}
