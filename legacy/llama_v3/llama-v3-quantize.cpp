// The v3 model quantiser: reads a LLaMA file through the model loader (no mapping, one tensor at a
// time) and writes it as a "ggjt" v3 file whose two-dimensional weights are re-encoded in the block
// type of the chosen file type, with wider types for a few tensors under the k-quant file types.
// Conversion and quantisation run on worker threads; the quantiser takes 16384-element chunks from
// a shared counter.
#include "llama-v3-quantize.h"
#include "llama-v3-impl.h"
#include "quants/quants.h"

#include <algorithm>
#include <climits>
#include <exception>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

// Each histogram handed to a chunk function has this many counters: the run's total, the one per
// tensor and the one local to a worker.
constexpr int k_hist_bins = 16;
// Chunk starts are multiples of this. As it is 64 times 256, a chunk also starts on a block
// boundary for block sizes of 256 or a smaller power of two.
constexpr size_t k_chunk_elems = 16384;
constexpr int k_kquant_block = 256;

bool is_kquant(ggml_v3_type type) {
    return type == GGML_V3_TYPE_Q2_K || type == GGML_V3_TYPE_Q3_K || type == GGML_V3_TYPE_Q4_K ||
           type == GGML_V3_TYPE_Q5_K || type == GGML_V3_TYPE_Q6_K;
}

bool ends_with(const std::string & s, const std::string & suffix) {
    // The length test comes first because the unsigned subtraction would wrap for a string shorter
    // than the suffix.
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool contains(const std::string & s, const char * part) {
    return s.find(part) != std::string::npos;
}

// The type of a value projection or down projection: the file types that mix give some layers more bits.
ggml_v3_type projection_type(llama_v3_ftype ftype, ggml_v3_type target, int i, int n) {
    // Here i is the position among tensors of the same kind and n their total. File types without
    // a case, such as Q3_K_S or Q4_0, keep the plain target.
    switch (ftype) {
        case LLAMA_V3_FTYPE_MOSTLY_Q2_K:
        case LLAMA_V3_FTYPE_MOSTLY_Q3_K_M: return GGML_V3_TYPE_Q4_K;
        case LLAMA_V3_FTYPE_MOSTLY_Q3_K_L: return GGML_V3_TYPE_Q5_K;
        case LLAMA_V3_FTYPE_MOSTLY_Q4_K_M:
        case LLAMA_V3_FTYPE_MOSTLY_Q5_K_M: return llama_v3_use_more_bits(i, n) ? GGML_V3_TYPE_Q6_K : target;
        default: return target;
    }
}

// Block types hold each row in whole blocks: a row that ends inside one has no encoding, and the
// converters and quantisers work on whole blocks only.
void check_whole_blocks(const llama_v3_load_tensor & tensor, ggml_v3_type type) {
    // With blocks of 256, a row of 4096 passes as 16 blocks, while a row of 4100 leaves a
    // remainder of 4 and throws. A block size of 1 accepts any row.
    const uint32_t block = static_cast<uint32_t>(ggml_v3_blck_size(type));
    if (tensor.ne.at(0) % block != 0) {
        throw std::runtime_error(llama_v3_format("tensor '%s' has rows of %u values, not whole %s blocks of %u",
                                                 tensor.name.c_str(), tensor.ne.at(0), ggml_v3_type_name(type),
                                                 block));
    }
}

// One run's state: the totals, the counters of the mixed projections and the worker threads.
struct quantize_run {
    // Kept beside the target because several file types share one: Q3_K_S, Q3_K_M and Q3_K_L all
    // map to Q3_K and differ in what choose_type makes of them.
    llama_v3_ftype ftype;
    ggml_v3_type target;
    int nthread;
    bool allow_requantize;

    // The totals are counted by name before the first tensor is processed, as the layer rule needs
    // them from the start. The positions advance in choose_type.
    int n_wv = 0, i_wv = 0; // value projections: to be quantised, and quantised so far
    int n_w2 = 0, i_w2 = 0; // down projections

    std::vector<int64_t> hist_all = std::vector<int64_t>(k_hist_bins, 0);
    size_t total_size_org = 0;
    size_t total_size_new = 0;
    // Slots reused from one tensor to the next. Between calls of quantize they hold no running
    // thread.
    std::vector<std::thread> workers;

    ggml_v3_type choose_type(const llama_v3_load_tensor & tensor);
    void to_f32(const llama_v3_load_tensor & tensor, std::vector<float> & output, size_t nelements) const;
    size_t quantize(ggml_v3_type type, const float * src, uint8_t * dst, size_t nelements, int64_t * hist);
};

// Call this once per tensor to be quantised, in file order: it advances the projection counters,
// so a second call would shift the choice for later layers. The tensor must have two dimensions.
// Name rules pick a type first, then the size check may replace it.
ggml_v3_type quantize_run::choose_type(const llama_v3_load_tensor & tensor) {
    const std::string & name = tensor.name;
    const uint32_t nx = tensor.ne.at(0), ny = tensor.ne.at(1);
    ggml_v3_type type = target;
    if (name == "output.weight") {
        // The output matrix gets Q6_K whatever the target is, provided both sides divide by 256.
        // For example, 4096 x 32000 qualifies (16 and 125 blocks), while 4096 x 32001 keeps the
        // target and may then meet the fallback below.
        if (nx % k_kquant_block == 0 && ny % k_kquant_block == 0) {
            type = GGML_V3_TYPE_Q6_K;
        }
    } else if (contains(name, "attention.wv.weight")) {
        type = projection_type(ftype, target, i_wv, n_wv);
        ++i_wv;
    } else if (contains(name, "feed_forward.w2.weight")) {
        type = projection_type(ftype, target, i_w2, n_w2);
        ++i_w2;
    } else if (contains(name, "attention.wo.weight")) {
        if (ftype == LLAMA_V3_FTYPE_MOSTLY_Q2_K || ftype == LLAMA_V3_FTYPE_MOSTLY_Q3_K_M) {
            type = GGML_V3_TYPE_Q4_K;
        } else if (ftype == LLAMA_V3_FTYPE_MOSTLY_Q3_K_L) {
            type = GGML_V3_TYPE_Q5_K;
        }
    }
    // This runs after the name rules because they can turn a target into a k-quant type. The two
    // named tensors have a fallback type; a different tensor of such a size ends the run with an
    // exception.
    if (is_kquant(type) && (nx % k_kquant_block != 0 || ny % k_kquant_block != 0)) {
        LLAMA_V3_LOG_INFO("\n\nTensor sizes %d x %d are not divisible by %d, required for k-quants.\n", (int) nx,
                          (int) ny, k_kquant_block);
        if (name == "output.weight") {
            type = GGML_V3_TYPE_F16;
            LLAMA_V3_LOG_WARN("F16 will be used for this tensor instead.\n");
        } else if (name == "tok_embeddings.weight") {
            type = GGML_V3_TYPE_Q4_0;
            LLAMA_V3_LOG_WARN("Q4_0 will be used for this tensor instead.\n");
        } else {
            throw std::runtime_error("Unsupported tensor size encountered\n");
        }
    }
    return type;
}

// The tensor's values as f32 (`llama_v3_convert_tensor_internal`): F16 rows or the type's converter,
// split by blocks among the threads.
void quantize_run::to_f32(const llama_v3_load_tensor & tensor, std::vector<float> & output, size_t nelements) const {
    // The output is sized before any thread starts, so the workers can write to disjoint ranges of
    // a buffer that no longer moves.
    output.resize(nelements);
    const auto traits = ggml_v3_internal_get_type_traits(tensor.type);
    if (ggml_v3_is_quantized(tensor.type)) {
        if (traits.to_float == nullptr) {
            throw std::runtime_error(
                llama_v3_format("type %s unsupported for integer quantization: no dequantization available",
                                ggml_v3_type_name(tensor.type)));
        }
    } else if (tensor.type != GGML_V3_TYPE_F16) {
        throw std::runtime_error(
            llama_v3_format("cannot dequantize/convert tensor type %s", ggml_v3_type_name(tensor.type)));
    }
    check_whole_blocks(tensor, tensor.type);
    // F16 has no blocks to respect, so it is split by single values.
    const size_t block_size = tensor.type == GGML_V3_TYPE_F16 ? 1 : static_cast<size_t>(ggml_v3_blck_size(tensor.type));
    const size_t block_bytes = ggml_v3_type_size(tensor.type);
    // The converters count in int: a share past 2^31 values goes in pieces.
    const auto convert = [&](const uint8_t * in, float * out, size_t n) {
        llama_v3_in_int_pieces(n, block_size, [&](size_t first, int count) {
            // Pieces start on block boundaries, which makes this division exact. With blocks of 32
            // values in 18 bytes, value 64 starts at byte 36.
            const uint8_t * piece = in + first / block_size * block_bytes;
            if (tensor.type == GGML_V3_TYPE_F16) {
                ggml_v3_fp16_to_fp32_row(reinterpret_cast<const ggml_v3_fp16_t *>(piece), out + first, count);
            } else {
                traits.to_float(piece, out + first, count);
            }
        });
    };
    // This also covers a thread count of 0, which would otherwise be a divisor below.
    if (nthread < 2) {
        convert(tensor.data, output.data(), nelements);
        return;
    }
    // This follows from the row check above: if each row is whole blocks, so is the product of
    // rows and row length.
    LLAMA_V3_ASSERT(nelements % block_size == 0);
    const size_t nblocks = nelements / block_size;
    // Ten blocks on four threads give 2 each with 2 spare, so the last thread converts 4. With
    // fewer blocks than threads the share is 0 and the last thread converts everything.
    const size_t blocks_per_thread = nblocks / nthread;
    const size_t spare_blocks = nblocks - blocks_per_thread * nthread; // the last thread takes them

    // Joined also when starting one more fails: a thread destroyed unjoined ends the process.
    struct joined_threads {
        // Declared after the traits, the block sizes and the converter, this object is destroyed
        // before them. The threads refer to those locals, so they must be joined first, and the
        // output is complete when the method returns.
        std::vector<std::thread> threads;
        ~joined_threads() {
            for (auto & th : threads) {
                th.join();
            }
        }
    } workers;
    size_t in_offs = 0, out_offs = 0;
    for (int t = 0; t < nthread; t++) {
        const size_t blocks = blocks_per_thread + (t == nthread - 1 ? spare_blocks : 0);
        const size_t elems = blocks * block_size;
        workers.threads.emplace_back(convert, tensor.data + in_offs, output.data() + out_offs, elems);
        // Input advances in encoded bytes and output in floats, so the two offsets are kept apart.
        in_offs += blocks * block_bytes;
        out_offs += elems;
    }
}

size_t quantize_run::quantize(ggml_v3_type type, const float * src, uint8_t * dst, size_t nelements, int64_t * hist) {
    // The base pointers go to each chunk unchanged, and llama_v3_quantize_values works out the
    // chunk's place in both buffers. The result is the sum of the encoded bytes of all chunks.
    return llama_v3_quantize_in_chunks(nelements, nthread, workers, hist, [&](size_t first, size_t n, int64_t * h) {
        return llama_v3_quantize_values(type, src, dst, first, n, h);
    });
}

void write_tensor(llama_v3_file & file, const llama_v3_load_tensor & tensor, ggml_v3_type new_type,
                  const void * new_data, size_t new_size) {
    LLAMA_V3_ASSERT(llama_v3_is_accepted_type(new_type));
    // The order of these writes is the record layout: dimension count, name length, type,
    // dimensions, name, padding, data. Both lengths precede the variable parts so that a reader
    // knows how much to read.
    file.write_u32(static_cast<uint32_t>(tensor.ne.size()));
    file.write_u32(static_cast<uint32_t>(tensor.name.size()));
    file.write_u32(new_type);
    file.write_raw(tensor.ne.data(), sizeof(tensor.ne[0]) * tensor.ne.size());
    file.write_raw(tensor.name.data(), tensor.name.size());
    // The padding depends on the current file position, so it must come after the name and
    // directly before the data.
    llama_v3_write_data_gap(file);
    // The size the encoder reported must match the one derived from shape and type, since the
    // record stores no byte count of its own.
    LLAMA_V3_ASSERT(new_size == llama_v3_calc_tensor_size(tensor.ne, new_type));
    file.write_raw(new_data, new_size);
}

void llama_v3_model_quantize_internal(const std::string & fname_inp, const std::string & fname_out,
                                      const llama_v3_model_quantize_params * params) {
    quantize_run run;
    run.ftype = params->ftype;
    // An unknown file type is rejected here, before the input is opened or the output created.
    switch (params->ftype) {
        case LLAMA_V3_FTYPE_ALL_F32: run.target = GGML_V3_TYPE_F32; break;
        case LLAMA_V3_FTYPE_MOSTLY_F16: run.target = GGML_V3_TYPE_F16; break;
        case LLAMA_V3_FTYPE_MOSTLY_Q4_0: run.target = GGML_V3_TYPE_Q4_0; break;
        case LLAMA_V3_FTYPE_MOSTLY_Q4_1: run.target = GGML_V3_TYPE_Q4_1; break;
        case LLAMA_V3_FTYPE_MOSTLY_Q8_0: run.target = GGML_V3_TYPE_Q8_0; break;
        case LLAMA_V3_FTYPE_MOSTLY_Q5_0: run.target = GGML_V3_TYPE_Q5_0; break;
        case LLAMA_V3_FTYPE_MOSTLY_Q5_1: run.target = GGML_V3_TYPE_Q5_1; break;
        case LLAMA_V3_FTYPE_MOSTLY_Q2_K: run.target = GGML_V3_TYPE_Q2_K; break;
        case LLAMA_V3_FTYPE_MOSTLY_Q3_K_S:
        case LLAMA_V3_FTYPE_MOSTLY_Q3_K_M:
        case LLAMA_V3_FTYPE_MOSTLY_Q3_K_L: run.target = GGML_V3_TYPE_Q3_K; break;
        case LLAMA_V3_FTYPE_MOSTLY_Q4_K_S:
        case LLAMA_V3_FTYPE_MOSTLY_Q4_K_M: run.target = GGML_V3_TYPE_Q4_K; break;
        case LLAMA_V3_FTYPE_MOSTLY_Q5_K_S:
        case LLAMA_V3_FTYPE_MOSTLY_Q5_K_M: run.target = GGML_V3_TYPE_Q5_K; break;
        case LLAMA_V3_FTYPE_MOSTLY_Q6_K: run.target = GGML_V3_TYPE_Q6_K; break;
        default: throw std::runtime_error(llama_v3_format("invalid output file type %d\n", (int) params->ftype));
    }
    // hardware_concurrency may return 0 when the count is unknown; the conversion and quantising
    // steps both treat that as one thread.
    run.nthread = params->nthread > 0 ? params->nthread : static_cast<int>(std::thread::hardware_concurrency());
    run.allow_requantize = params->allow_requantize;

    llama_v3_model_loader loader(fname_inp, /*use_mmap*/ false);
    // The weights are read tensor by tensor while the output is written: opening the input for
    // writing would truncate it before they are read.
    if (llama_v3_is_same_file(fname_inp.c_str(), fname_out.c_str())) {
        throw std::runtime_error(
            llama_v3_format("output file %s is the input file %s", fname_out.c_str(), fname_inp.c_str()));
    }
    llama_v3_file file(fname_out.c_str(), "wb");
    LLAMA_V3_LOG_INFO("llama: saving model to %s\n", fname_out.c_str());

    const llama_v3_file_loader & input = *loader.file_loader;
    file.write_u32(LLAMA_V3_FILE_MAGIC_GGJT);
    file.write_u32(LLAMA_V3_FILE_VERSION);
    // These six values are copied from the input in a fixed order. The file type that follows is
    // the requested one, not the input's.
    for (uint32_t v : {input.hparams.n_vocab, input.hparams.n_embd, input.hparams.n_mult, input.hparams.n_head,
                       input.hparams.n_layer, input.hparams.n_rot}) {
        file.write_u32(v);
    }
    file.write_u32(params->ftype);
    if (input.file_version == LLAMA_V3_FILE_VERSION_GGML) {
        LLAMA_V3_LOG_WARN("llama: WARNING: input is an old file that doesn't have scores; will add dummy scores\n");
    }
    // A token's id is not written; it is implied by its position, so the loop must go in id order.
    // A vocabulary shorter than n_vocab makes at() throw.
    for (uint32_t i = 0; i < input.hparams.n_vocab; i++) {
        const auto & entry = input.vocab.id_to_token.at(i);
        file.write_u32(static_cast<uint32_t>(entry.text.size()));
        file.write_raw(entry.text.data(), entry.text.size());
        file.write_raw(&entry.score, sizeof(entry.score));
    }

    for (const auto & tensor : loader.tensors_map.tensors) {
        if (contains(tensor.name, "attention.wv.weight")) {
            ++run.n_wv;
        } else if (contains(tensor.name, "feed_forward.w2.weight")) {
            ++run.n_w2;
        }
    }

    size_t idx = 0;
    const bool keep_output = !params->quantize_output_tensor;
    for (llama_v3_load_tensor & tensor : loader.tensors_map.tensors) {
        // The buffer lives for one iteration, so the tensor's data pointer is set before loading
        // and cleared at the end of the loop body.
        std::vector<uint8_t> read_data(tensor.size);
        tensor.data = read_data.data();
        loader.load_data_for(tensor);

        LLAMA_V3_LOG_INFO("[%4zu/%4zu] %36s - %16s, type = %6s, ", ++idx, loader.tensors_map.tensors.size(),
                          tensor.name.c_str(), llama_v3_format_tensor_shape(tensor.ne).c_str(),
                          ggml_v3_type_name(tensor.type));

        // Tensors that fail any of these tests are copied byte for byte. One already in the target
        // type is copied even if choose_type would have given it a wider type, and it does not
        // advance the projection counters.
        const bool is_quantized_here = ends_with(tensor.name, "weight") && tensor.ne.size() == 2 &&
                                       !(keep_output && tensor.name == "output.weight") && tensor.type != run.target;
        ggml_v3_type new_type;
        // This points into either read_data or work, both of which stay alive until write_tensor
        // has finished.
        const void * new_data;
        size_t new_size;
        std::vector<float> f32_data;
        std::vector<uint8_t> work;
        if (!is_quantized_here) {
            new_type = tensor.type;
            new_data = tensor.data;
            new_size = tensor.size;
            LLAMA_V3_LOG_INFO("size = %8.3f MB\n", tensor.size / 1024.0 / 1024.0);
        } else {
            new_type = run.choose_type(tensor);
            check_whole_blocks(tensor, new_type);
            // The cast widens the product before multiplying: 65536 x 65536 would be 0 in 32 bits.
            const size_t nelements = static_cast<size_t>(tensor.ne.at(0)) * tensor.ne.at(1);
            const float * f32_src = nullptr;
            if (tensor.type == GGML_V3_TYPE_F32) {
                f32_src = reinterpret_cast<const float *>(tensor.data);
            } else if (ggml_v3_is_quantized(tensor.type) && !run.allow_requantize) {
                throw std::runtime_error(
                    llama_v3_format("requantizing from type %s is disabled", ggml_v3_type_name(tensor.type)));
            } else {
                run.to_f32(tensor, f32_data, nelements);
                f32_src = f32_data.data();
            }
            LLAMA_V3_LOG_INFO("quantizing to %s .. ", ggml_v3_type_name(new_type));
            fflush(stdout);

            // Four bytes per value is the size of f32, the widest encoding written here. The real
            // size is known after quantising, and just that many bytes are written.
            work.resize(nelements * 4);
            std::vector<int64_t> hist_cur(k_hist_bins, 0);
            new_size = run.quantize(new_type, f32_src, work.data(), nelements, hist_cur.data());
            new_data = work.data();

            LLAMA_V3_LOG_INFO("size = %8.2f MB -> %8.2f MB | hist: ", tensor.size / 1024.0 / 1024.0,
                              new_size / 1024.0 / 1024.0);
            int64_t tot_count = 0;
            for (int j = 0; j < k_hist_bins; j++) {
                run.hist_all[j] += hist_cur[j];
                tot_count += hist_cur[j];
            }
            // An encoder that leaves the histogram at zero gets no histogram output.
            if (tot_count > 0) {
                for (int j = 0; j < k_hist_bins; j++) {
                    LLAMA_V3_LOG_INFO("%5.3f ", hist_cur[j] / double(nelements));
                }
            }
            LLAMA_V3_LOG_INFO("\n");
        }
        run.total_size_org += tensor.size;
        run.total_size_new += new_size;
        write_tensor(file, tensor, new_type, new_data, new_size);
        tensor.data = nullptr;
    }

    LLAMA_V3_LOG_INFO("%s: model size  = %8.2f MB\n", "llama_v3_model_quantize_internal",
                      run.total_size_org / 1024.0 / 1024.0);
    LLAMA_V3_LOG_INFO("%s: quant size  = %8.2f MB\n", "llama_v3_model_quantize_internal",
                      run.total_size_new / 1024.0 / 1024.0);
    int64_t sum_all = 0;
    for (int64_t c : run.hist_all) {
        sum_all += c;
    }
    // The shares below are divided by this sum, so a run that counted nothing skips them.
    if (sum_all > 0) {
        LLAMA_V3_LOG_INFO("%s: hist: ", "llama_v3_model_quantize_internal");
        for (int64_t c : run.hist_all) {
            LLAMA_V3_LOG_INFO("%5.3f ", c / double(sum_all));
        }
        LLAMA_V3_LOG_INFO("\n");
    }
    // the last tensor's tail is still buffered: a model cut short there is no success
    file.flush();
}

} // namespace

bool llama_v3_use_more_bits(int i_layer, int num_layers) {
    // Divisions round down. With 32 layers, this picks 0 to 3, 28 to 31 and, in between, every
    // third from 6 to 27 (6, 9, 12 and so on), 16 in all. With fewer than 8 layers the first range
    // is empty.
    return i_layer < num_layers / 8 || i_layer >= 7 * num_layers / 8 || (i_layer - num_layers / 8) % 3 == 2;
}

llama_v3_model_quantize_params llama_v3_model_quantize_default_params(void) {
    llama_v3_model_quantize_params params;
    // Zero asks for the hardware's thread count.
    params.nthread = 0;
    params.ftype = LLAMA_V3_FTYPE_MOSTLY_Q5_1;
    params.allow_requantize = false;
    params.quantize_output_tensor = true;
    return params;
}

// Null params select the defaults. Standard exceptions from any stage are logged and become the
// return value 1; success is 0.
int llama_v3_model_quantize(const char * fname_inp, const char * fname_out,
                            const llama_v3_model_quantize_params * params) {
    const llama_v3_model_quantize_params defaults = llama_v3_model_quantize_default_params();
    try {
        llama_v3_model_quantize_internal(fname_inp, fname_out, params ? params : &defaults);
        return 0;
    } catch (const std::exception & err) {
        LLAMA_V3_LOG_ERROR("%s: failed to quantize: %s\n", __func__, err.what());
        return 1;
    }
}

// The chunk function may run on several threads at once, so it must write to separate places for
// separate ranges. Its sizes are added up and its histogram counts end in hist, which must have
// room for all bins.
size_t llama_v3_quantize_in_chunks(size_t nelements, int nthread, std::vector<std::thread> & workers, int64_t * hist,
                                   const std::function<size_t(size_t first, size_t n, int64_t * hist)> & chunk) {
    // Rounded up, 40000 values make 3 chunks. The thread count is capped at that number, and the
    // max keeps it at 1 when there are no values.
    const size_t nchunk = (nelements + k_chunk_elems - 1) / k_chunk_elems;
    const int nthread_use =
        nthread > 1 ? std::max(1, static_cast<int>(std::min<size_t>(static_cast<size_t>(nthread), nchunk))) : 1;
    if (nthread_use < 2) {
        size_t size = 0;
        // A single thread gets pieces as large as an int allows rather than 16384 values, and
        // counts straight into hist.
        llama_v3_in_int_pieces(nelements, k_chunk_elems,
                               [&](size_t first, int n) { size += chunk(first, size_t(n), hist); });
        return size;
    }

    // Guards the counter, the total size, the merge into hist and the stored exception.
    std::mutex mutex;
    size_t counter = 0;
    size_t new_size = 0;
    auto work = [&]() {
        // Staying empty marks a worker that got no chunk and so has nothing to merge.
        std::vector<int64_t> local_hist;
        size_t local_size = 0;
        for (;;) {
            // The lock covers taking a chunk and is released before the encoding. On the way out
            // it is still held, which protects the merge.
            std::unique_lock<std::mutex> lock(mutex);
            const size_t first = counter;
            // The counter may run past the end. For 40000 values the starts are 0, 16384 and
            // 32768, the last chunk has 7232 values, and a start of 49152 tells a worker to stop.
            counter += k_chunk_elems;
            if (first >= nelements) {
                if (!local_hist.empty()) {
                    for (int j = 0; j < k_hist_bins; j++) {
                        hist[j] += local_hist[j];
                    }
                    new_size += local_size;
                }
                break;
            }
            lock.unlock();
            if (local_hist.empty()) {
                local_hist.resize(k_hist_bins, 0);
            }
            const size_t last = std::min(nelements, first + k_chunk_elems);
            local_size += chunk(first, last - first, local_hist.data());
        }
    };
    // An exception leaving a thread (a failed allocation), or a thread still joinable when the
    // caller leaves, ends the process: the first one is raised again once every thread is joined.
    std::exception_ptr error;
    auto guarded = [&]() {
        try {
            work();
        } catch (...) {
            // Taking the mutex again cannot deadlock: the worker's own lock was released by hand
            // or during unwinding.
            std::lock_guard<std::mutex> lock(mutex);
            if (!error) {
                error = std::current_exception();
            }
            counter = nelements; // the others stop at their next chunk
        }
    };
    // The vector grows but does not shrink. Its slots must hold no joinable thread on entry,
    // because assigning over one ends the process.
    if (workers.size() < static_cast<size_t>(nthread_use - 1)) {
        workers.resize(nthread_use - 1);
    }
    int started = 0;
    try {
        for (; started < nthread_use - 1; started++) {
            // The thread copies the closure, but its captures are references to this call's
            // locals, so each started thread must be joined before leaving. The count rises after
            // the assignment, so a failed start is not counted.
            workers[started] = std::thread(guarded);
        }
    } catch (...) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            counter = nelements;
        }
        for (int t = 0; t < started; t++) {
            workers[t].join();
        }
        throw;
    }
    // The calling thread works too, which is why one thread fewer is started.
    guarded();
    for (int t = 0; t < nthread_use - 1; t++) {
        workers[t].join();
    }
    // No lock is needed here, as the joins have made the workers' writes visible.
    if (error) {
        std::rethrow_exception(error);
    }
    return new_size;
}

void llama_v3_in_int_pieces(size_t n, size_t align, const std::function<void(size_t first, int count)> & piece) {
    // The largest multiple of align that fits an int, so each piece starts on a boundary. For
    // align 256 it is 2147483392, and 3000000000 values go as that many plus 852516608. The
    // alignment must lie between 1 and INT_MAX.
    const size_t most = size_t(INT_MAX) / align * align;
    size_t first = 0;
    // The body runs at least once, so n of 0 yields one call with a count of 0.
    do {
        const size_t count = std::min(most, n - first);
        piece(first, static_cast<int>(count));
        first += count;
    } while (first < n);
}

size_t llama_v3_quantize_values(enum ggml_v3_type type, const float * src, uint8_t * dst, size_t first, size_t n,
                                int64_t * hist) {
    // The start must be a multiple of the block size, or the division would drop the remainder and
    // misplace the output.
    const size_t block_offset = first / static_cast<size_t>(ggml_v3_blck_size(type)) * ggml_v3_type_size(type);
    // Both pointers are already advanced, so the start passed is 0 and large offsets stay in
    // size_t.
    return ggml_v3_quantize_chunk(type, src + first, dst + block_offset, 0, static_cast<int>(n), hist);
}

void llama_v3_write_data_gap(llama_v3_file & file) {
    static const uint8_t zeros[32] = {};
    // Negating the position and keeping the low five bits gives the distance to the next multiple
    // of 32: 28 bytes at position 100, none at 128. The most is 31, so the array suffices.
    file.write_raw(zeros, -static_cast<ptrdiff_t>(file.tell()) & 31);
}
