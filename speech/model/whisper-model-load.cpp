// The whisper model reader: header of hyper-parameters, mel filter bank, vocabulary, then named
// tensor records until the source ends, into the model and vocabulary of a context. Every size read
// from the file is checked (in 64 bits, against the bytes the source still holds when it knows its
// size) before anything is allocated for it, and a record cut short fails the load (one whose
// source ends right after its header ends the records; the completeness check then decides).
#include "model/whisper-model-load.h"

#include "model/whisper-model-tensors.h"
#include "whisper-impl.h"
#include "whisper-lang.h"

#include <algorithm>
#include <cstring>
#include <set>

#include <unistd.h>

namespace {

constexpr uint32_t WHISPER_MAGIC = 0x67676d6c;
// Power bins of the widest frame a spectrogram transforms: the phase vocoder's 800 points.
constexpr int32_t WHISPER_MAX_FILTER_BINS = 800;
// Everything a file declares (weights, filter bank, vocabulary texts counted at 64 bytes an id) is
// allocated before its data is read. A source of known size may declare this much more than it
// holds (a model without weights, kept for tests, declares all of them); a source of unknown size
// no more than the machine's memory.
constexpr int64_t WHISPER_UNBACKED_MAX_BYTES = (int64_t) 256 << 20;
constexpr int64_t WHISPER_VOCAB_BYTES_PER_ID = 64;
// Each tensor also costs its record in the metadata context and, at about this many bytes, its
// table entry, its name-map entry, their names and its alignment padding in the weight buffer: a
// layer one element wide declares far fewer bytes of weights than it costs to describe.
constexpr int64_t WHISPER_TENSOR_BOOKKEEPING_BYTES = 256;
// Ids without a record get made-up texts at load. Published vocabularies leave ~1,600 of them
// (the special and timestamp tokens); a few bytes must not make the load build millions.
constexpr int32_t WHISPER_MAX_EXTRA_TOKENS = 1 << 16;
// Variable-length fields are read in pieces of at most this many bytes, so a length that the source
// cannot back never turns into one large allocation.
constexpr size_t WHISPER_READ_CHUNK = (size_t) 1 << 20;

// The element type of the large matrices for a file type, or GGML_TYPE_COUNT.
ggml_type whisper_wtype_of_ftype(int32_t ftype) {
    switch (ftype) {
        case 0:  return GGML_TYPE_F32;
        case 1:  return GGML_TYPE_F16;
        case 2:  return GGML_TYPE_Q4_0;
        case 3:  return GGML_TYPE_Q4_1;
        case 7:  return GGML_TYPE_Q8_0;
        case 8:  return GGML_TYPE_Q5_0;
        case 9:  return GGML_TYPE_Q5_1;
        case 10: return GGML_TYPE_Q2_K;
        case 11: return GGML_TYPE_Q3_K;
        case 12: return GGML_TYPE_Q4_K;
        case 13: return GGML_TYPE_Q5_K;
        case 14: return GGML_TYPE_Q6_K;
        case 15: return GGML_TYPE_IQ2_XXS;
        case 16: return GGML_TYPE_IQ2_XS;
        case 17: return GGML_TYPE_IQ3_XXS;
        case 18: return GGML_TYPE_IQ1_S;
        case 19: return GGML_TYPE_IQ4_NL;
        case 20: return GGML_TYPE_IQ3_S;
        case 21: return GGML_TYPE_IQ2_S;
        case 22: return GGML_TYPE_IQ4_XS;
        case 23: return GGML_TYPE_IQ1_M;
        case 24: return GGML_TYPE_BF16;
        default: return GGML_TYPE_COUNT;
    }
}

// Reads through the loader, counting what it delivered.
class source_reader {
public:
    source_reader(whisper_loader_source & loader, int64_t size) : loader_(loader), size_(size) {}

    // Bytes delivered, at most n.
    size_t read_some(void * dst, size_t n) {
        const size_t got = std::min(n == 0 ? 0 : loader_.read(loader_.context, dst, n), n);
        consumed_ += (int64_t) got;
        return got;
    }

    bool read_raw(void * dst, size_t n) { return read_some(dst, n) == n; }

    template <class T>
    bool read(T & value) {
        return read_raw(&value, sizeof(value));
    }

    // n bytes into out, growing it only by what arrives.
    bool read_bytes(std::vector<char> & out, size_t n) {
        out.clear();
        while (out.size() < n) {
            const size_t piece = std::min(n - out.size(), WHISPER_READ_CHUNK);
            const size_t at = out.size();
            out.resize(at + piece);
            if (!read_raw(out.data() + at, piece)) {
                return false;
            }
        }
        return true;
    }

    bool eof() { return loader_.eof(loader_.context); }
    bool knows_size() const { return size_ >= 0; }
    // Bytes the source still holds (only when it knows its size).
    int64_t left() const { return std::max<int64_t>(0, size_ - consumed_); }
    // False when the source is known to hold fewer than n more bytes.
    bool can_hold(int64_t n) const { return n >= 0 && (!knows_size() || n <= left()); }

private:
    whisper_loader_source & loader_;
    int64_t                 size_;
    int64_t                 consumed_ = 0;
};

#define WHISPER_LOAD_FAIL(...)        \
    do {                              \
        WHISPER_LOG_ERROR(__VA_ARGS__); \
        return false;                 \
    } while (0)

// Values the graphs cannot run with: sizes below 1, heads that do not divide a width, a vocabulary
// too small to hold its special ids, rows of the large matrices that are not whole blocks.
bool whisper_check_hparams(const whisper_hparams & hp, const whisper_vocab & vocab, ggml_type wtype) {
    const char * fn = "whisper_model_load";
    const struct {
        const char * name;
        int32_t      value;
    } sizes[] = {
        { "n_vocab", hp.n_vocab },         { "n_audio_ctx", hp.n_audio_ctx },   { "n_audio_state", hp.n_audio_state },
        { "n_audio_head", hp.n_audio_head }, { "n_audio_layer", hp.n_audio_layer }, { "n_text_ctx", hp.n_text_ctx },
        { "n_text_state", hp.n_text_state }, { "n_text_head", hp.n_text_head },   { "n_text_layer", hp.n_text_layer },
        { "n_mels", hp.n_mels },
    };
    for (const auto & s : sizes) {
        if (s.value < 1) {
            WHISPER_LOAD_FAIL("%s: invalid model (%s = %d, must be at least 1)\n", fn, s.name, s.value);
        }
    }
    if (hp.n_audio_state % hp.n_audio_head != 0) {
        WHISPER_LOAD_FAIL("%s: invalid model (n_audio_state %d is not a multiple of n_audio_head %d)\n", fn,
                          hp.n_audio_state, hp.n_audio_head);
    }
    if (hp.n_text_state % hp.n_text_head != 0) {
        WHISPER_LOAD_FAIL("%s: invalid model (n_text_state %d is not a multiple of n_text_head %d)\n", fn,
                          hp.n_text_state, hp.n_text_head);
    }
    // The decoder's cross-attention projects the encoder's output with text-width matrices.
    if (hp.n_audio_state != hp.n_text_state) {
        WHISPER_LOAD_FAIL("%s: invalid model (n_audio_state %d differs from n_text_state %d)\n", fn, hp.n_audio_state,
                          hp.n_text_state);
    }
    if (hp.n_vocab <= vocab.token_beg) {
        WHISPER_LOAD_FAIL("%s: invalid model (n_vocab %d does not reach past the timestamp token %d)\n", fn,
                          hp.n_vocab, vocab.token_beg);
    }
    const int blck = ggml_blck_size(wtype);
    if (hp.n_audio_state % blck != 0 || hp.n_text_state % blck != 0) {
        WHISPER_LOAD_FAIL("%s: invalid model (widths %d and %d must be multiples of the %s block of %d)\n", fn,
                          hp.n_audio_state, hp.n_text_state, ggml_type_name(wtype), blck);
    }
    return true;
}

// Bytes of the tensors of a model of these sizes (a table of each layer kind built once, not one
// per layer), or -1 past 64 bits.
int64_t whisper_declared_weight_bytes(const whisper_hparams & hp, ggml_type wtype) {
    const auto bytes_of = [&](int32_t n_audio_layer, int32_t n_text_layer) {
        whisper_model probe;
        probe.hparams = hp;
        probe.hparams.n_audio_layer = n_audio_layer;
        probe.hparams.n_text_layer = n_text_layer;
        __int128 total = 0;
        for (const whisper_tensor_spec & spec : whisper_model_tensor_specs(probe, wtype)) {
            const int64_t b = whisper_tensor_spec_bytes(spec);
            if (b < 0) {
                return (__int128) -1;
            }
            total += b;
        }
        return total;
    };
    const __int128 base = bytes_of(0, 0), enc = bytes_of(1, 0), dec = bytes_of(0, 1);
    if (base < 0 || enc < 0 || dec < 0) {
        return -1;
    }
    const __int128 total = base + (enc - base) * hp.n_audio_layer + (dec - base) * hp.n_text_layer;
    return total > INT64_MAX ? -1 : (int64_t) total;
}

// Records the metadata context is sized for (the model's tensors and a few to spare).
size_t whisper_tensor_record_count(const whisper_hparams & hp) {
    return 25 + 15 * (size_t) hp.n_audio_layer + 24 * (size_t) hp.n_text_layer;
}

int64_t whisper_physical_memory() {
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    return pages > 0 && page > 0 ? (int64_t) pages * page : INT64_MAX;
}

// The text of an id the file has no record for.
std::string whisper_extra_token_text(const whisper_vocab & v, int32_t id) {
    if (id > v.token_beg) {
        return "[_TT_" + std::to_string(id - v.token_beg) + "]";
    }
    if (id == v.token_eot) return "[_EOT_]";
    if (id == v.token_sot) return "[_SOT_]";
    if (id == v.token_translate) return "[_TRANSLATE_]";
    if (id == v.token_transcribe) return "[_TRANSCRIBE_]";
    if (id == v.token_solm) return "[_SOLM_]";
    if (id == v.token_prev) return "[_PREV_]";
    if (id == v.token_nosp) return "[_NOSP_]";
    if (id == v.token_not) return "[_NOT_]";
    if (id == v.token_beg) return "[_BEG_]";
    if (id > v.token_sot && id <= v.token_sot + v.num_languages()) {
        // Only models with more ids than the language table has languages reach past it.
        const char * code = whisper_lang_code(id - v.token_sot - 1);
        if (code != nullptr) {
            return std::string("[_LANG_") + code + "]";
        }
    }
    return "[_extra_token_" + std::to_string(id) + "]";
}

void whisper_vocab_add(whisper_vocab & vocab, int32_t id, std::string text) {
    vocab.max_token_len = std::max(vocab.max_token_len, text.size());
    vocab.token_to_id[text] = id;
    vocab.id_to_token[id] = std::move(text);
}

} // namespace

bool whisper_model_load(whisper_loader_source * loader, whisper_context & wctx, int64_t source_size) {
    const char * fn = "whisper_model_load";
    WHISPER_LOG_INFO("%s: loading model\n", fn);

    const int64_t t_start_us = ggml_time_us();
    wctx.t_start_us = t_start_us;

    source_reader in(*loader, source_size);
    whisper_model & model = wctx.model;
    whisper_vocab & vocab = wctx.vocab;
    whisper_hparams & hp = model.hparams;

    uint32_t magic = 0;
    if (!in.read(magic) || magic != WHISPER_MAGIC) {
        WHISPER_LOAD_FAIL("%s: invalid model data (bad magic)\n", fn);
    }

    int32_t ftype = 0;
    if (!in.read(hp.n_vocab) || !in.read(hp.n_audio_ctx) || !in.read(hp.n_audio_state) || !in.read(hp.n_audio_head) ||
        !in.read(hp.n_audio_layer) || !in.read(hp.n_text_ctx) || !in.read(hp.n_text_state) ||
        !in.read(hp.n_text_head) || !in.read(hp.n_text_layer) || !in.read(hp.n_mels) || !in.read(ftype)) {
        WHISPER_LOAD_FAIL("%s: invalid model data (the header ends early)\n", fn);
    }

    switch (hp.n_audio_layer) {
        case 4:  model.type = MODEL_TINY; break;
        case 6:  model.type = MODEL_BASE; break;
        case 12: model.type = MODEL_SMALL; break;
        case 24: model.type = MODEL_MEDIUM; break;
        case 32: model.type = MODEL_LARGE; break;
        default: model.type = MODEL_UNKNOWN; break;
    }
    const char * version = model.type == MODEL_LARGE && hp.n_vocab == 51866 ? " v3" : "";

    const int32_t qntvr = ftype / 1000;
    hp.ftype = ftype % 1000;
    wctx.wtype = whisper_wtype_of_ftype(hp.ftype);
    if (wctx.wtype == GGML_TYPE_COUNT) {
        WHISPER_LOAD_FAIL("%s: invalid model (bad ftype value %d)\n", fn, hp.ftype);
    }

    WHISPER_LOG_INFO("%s: n_vocab       = %d\n", fn, hp.n_vocab);
    WHISPER_LOG_INFO("%s: n_audio_ctx   = %d\n", fn, hp.n_audio_ctx);
    WHISPER_LOG_INFO("%s: n_audio_state = %d\n", fn, hp.n_audio_state);
    WHISPER_LOG_INFO("%s: n_audio_head  = %d\n", fn, hp.n_audio_head);
    WHISPER_LOG_INFO("%s: n_audio_layer = %d\n", fn, hp.n_audio_layer);
    WHISPER_LOG_INFO("%s: n_text_ctx    = %d\n", fn, hp.n_text_ctx);
    WHISPER_LOG_INFO("%s: n_text_state  = %d\n", fn, hp.n_text_state);
    WHISPER_LOG_INFO("%s: n_text_head   = %d\n", fn, hp.n_text_head);
    WHISPER_LOG_INFO("%s: n_text_layer  = %d\n", fn, hp.n_text_layer);
    WHISPER_LOG_INFO("%s: n_mels        = %d\n", fn, hp.n_mels);
    WHISPER_LOG_INFO("%s: ftype         = %d\n", fn, hp.ftype);
    WHISPER_LOG_INFO("%s: qntvr         = %d\n", fn, qntvr);
    WHISPER_LOG_INFO("%s: type          = %d (%s%s)\n", fn, model.type, whisper_model_type_name(model.type), version);

    // The special ids follow from n_vocab alone: move them first, so the size checks can use them.
    vocab.n_vocab = hp.n_vocab;
    if (vocab.is_multilingual()) {
        const int32_t dt = hp.n_vocab - WHISPER_N_VOCAB_ENGLISH;
        vocab.token_eot++;
        vocab.token_sot++;
        vocab.token_translate += dt;
        vocab.token_transcribe += dt;
        vocab.token_solm += dt;
        vocab.token_prev += dt;
        vocab.token_nosp += dt;
        vocab.token_not += dt;
        vocab.token_beg += dt;
    }
    if (!whisper_check_hparams(hp, vocab, wctx.wtype)) {
        return false;
    }
    {
        const int64_t weight_bytes = whisper_declared_weight_bytes(hp, wctx.wtype);
        const int64_t n_tensors = (int64_t) whisper_tensor_record_count(hp);
        const int64_t other_bytes = (int64_t) hp.n_mels * WHISPER_MAX_FILTER_BINS * (int64_t) sizeof(float) +
                                    (int64_t) hp.n_vocab * WHISPER_VOCAB_BYTES_PER_ID +
                                    n_tensors * ((int64_t) ggml_tensor_overhead() + WHISPER_TENSOR_BOOKKEEPING_BYTES);
        const int64_t budget = in.knows_size() ? in.left() + WHISPER_UNBACKED_MAX_BYTES : whisper_physical_memory();
        const __int128 declared = (__int128) weight_bytes + other_bytes;
        if (weight_bytes < 0 || declared > budget) {
            WHISPER_LOAD_FAIL("%s: invalid model (%.2f MB declared, %.2f MB left in the source)\n", fn,
                              (double) declared / 1e6, in.knows_size() ? in.left() / 1e6 : budget / 1e6);
        }
    }

    // Mel filter bank: one row per band of the input, over the power bins of a frame.
    whisper_filters & filters = model.filters;
    if (!in.read(filters.n_mel) || !in.read(filters.n_fft)) {
        WHISPER_LOAD_FAIL("%s: invalid model data (the filter bank header ends early)\n", fn);
    }
    if (filters.n_mel != hp.n_mels || filters.n_fft < 1 || filters.n_fft > WHISPER_MAX_FILTER_BINS) {
        WHISPER_LOAD_FAIL("%s: invalid model (mel filters of %d x %d: need %d bands of 1 to %d bins)\n", fn,
                          filters.n_mel, filters.n_fft, hp.n_mels, WHISPER_MAX_FILTER_BINS);
    }
    const int64_t filter_bytes = (int64_t) filters.n_mel * filters.n_fft * (int64_t) sizeof(float);
    if (!in.can_hold(filter_bytes)) {
        WHISPER_LOAD_FAIL("%s: invalid model data (the filter bank ends early)\n", fn);
    }
    filters.data.resize((size_t) filters.n_mel * filters.n_fft);
    if (!in.read_raw(filters.data.data(), (size_t) filter_bytes)) {
        WHISPER_LOAD_FAIL("%s: invalid model data (the filter bank ends early)\n", fn);
    }

    // Vocabulary: record i is id i; a later duplicate text takes the text-to-id entry.
    int32_t n_records = 0;
    if (!in.read(n_records)) {
        WHISPER_LOAD_FAIL("%s: invalid model data (the vocabulary ends early)\n", fn);
    }
    if (n_records < 0 || n_records > hp.n_vocab) {
        WHISPER_LOAD_FAIL("%s: invalid model (%d token records for a vocabulary of %d)\n", fn, n_records, hp.n_vocab);
    }
    if (hp.n_vocab - n_records > WHISPER_MAX_EXTRA_TOKENS) {
        WHISPER_LOAD_FAIL("%s: invalid model (%d token records for a vocabulary of %d: at most %d ids may lack one)\n",
                          fn, n_records, hp.n_vocab, WHISPER_MAX_EXTRA_TOKENS);
    }
    // The id list grows with the records read, so a count the source cannot back costs nothing.
    vocab.id_to_token.clear();
    std::vector<char> word;
    for (int32_t i = 0; i < n_records; ++i) {
        uint32_t len = 0;
        if (!in.read(len) || !in.can_hold(len) || !in.read_bytes(word, len)) {
            WHISPER_LOAD_FAIL("%s: invalid model data (token record %d ends early)\n", fn, i);
        }
        vocab.id_to_token.emplace_back();
        whisper_vocab_add(vocab, i, std::string(word.begin(), word.end()));
    }

    const std::vector<whisper_tensor_spec> specs = whisper_model_tensor_specs(model, wctx.wtype);

    if (n_records < hp.n_vocab) {
        WHISPER_LOG_INFO("%s: adding %d extra tokens\n", fn, hp.n_vocab - n_records);
        vocab.id_to_token.resize(hp.n_vocab);
        for (int32_t id = n_records; id < hp.n_vocab; ++id) {
            whisper_vocab_add(vocab, id, whisper_extra_token_text(vocab, id));
        }
    }
    WHISPER_LOG_INFO("%s: n_langs       = %d\n", fn, vocab.num_languages());

    // Tensor records without data, then one buffer for all of them.
    {
        ggml_init_params params = { whisper_tensor_record_count(hp) * ggml_tensor_overhead(), nullptr, true };
        model.ctx.reset(ggml_init(params));
        if (!model.ctx) {
            WHISPER_LOAD_FAIL("%s: ggml_init() failed\n", fn);
        }
    }
    for (const whisper_tensor_spec & spec : specs) {
        ggml_tensor * t = ggml_new_tensor(model.ctx.get(), spec.type, spec.n_dims, spec.ne);
        ggml_set_name(t, spec.name.c_str());
        *spec.field = t;
        model.tensors[spec.name] = t;
    }

    wctx.backend.reset(whisper_backend_init(wctx.params));
    if (!wctx.backend) {
        WHISPER_LOAD_FAIL("%s: failed to initialize the backend\n", fn);
    }
    model.buffer.reset(ggml_backend_alloc_ctx_tensors(model.ctx.get(), wctx.backend.get()));
    if (!model.buffer) {
        WHISPER_LOAD_FAIL("%s: failed to allocate memory for the model\n", fn);
    }
    WHISPER_LOG_INFO("%s: %8s total size = %8.2f MB\n", fn, ggml_backend_name(wctx.backend.get()),
                     ggml_backend_buffer_get_size(model.buffer.get()) / 1e6);

    // Tensor records until the source ends at a record boundary.
    const bool is_host = ggml_backend_buffer_is_host(model.buffer.get());
    size_t max_name_len = 0;
    for (const auto & kv : model.tensors) {
        max_name_len = std::max(max_name_len, kv.first.size());
    }
    std::set<const ggml_tensor *> loaded;
    std::vector<uint8_t> staging;
    std::vector<char> name_bytes;
    size_t total_size = 0;
    model.n_loaded = 0;
    while (!in.eof()) {
        int32_t n_dims = 0, name_len = 0, ttype = 0;
        const size_t got = in.read_some(&n_dims, sizeof(n_dims));
        if (got == 0 && in.eof()) {
            break; // a source that tells its end only by a read that finds nothing
        }
        if (got != sizeof(n_dims)) {
            WHISPER_LOAD_FAIL("%s: invalid model data (a tensor record ends early)\n", fn);
        }
        if (!in.read(name_len) || !in.read(ttype)) {
            WHISPER_LOAD_FAIL("%s: invalid model data (a tensor record ends early)\n", fn);
        }
        // A caller's source may answer every read with the count asked for and tell its end only
        // afterwards: the record header then read past the end, and the completeness check decides.
        if (in.eof()) {
            break;
        }
        if (n_dims < 1 || n_dims > 4) {
            WHISPER_LOAD_FAIL("%s: invalid model data (a tensor record has %d dimensions, 1 to 4 allowed)\n", fn,
                              n_dims);
        }
        int32_t ne[4] = { 1, 1, 1, 1 };
        int64_t nelements = 1;
        for (int i = 0; i < n_dims; ++i) {
            if (!in.read(ne[i])) {
                WHISPER_LOAD_FAIL("%s: invalid model data (a tensor record ends early)\n", fn);
            }
            if (ne[i] < 1) {
                WHISPER_LOAD_FAIL("%s: invalid model data (a tensor record has %d elements in dimension %d)\n", fn,
                                  ne[i], i);
            }
            if (__builtin_mul_overflow(nelements, (int64_t) ne[i], &nelements)) {
                WHISPER_LOAD_FAIL("%s: invalid model data (a tensor record is too large)\n", fn);
            }
        }
        // No model tensor has a longer name, so such a record cannot match one.
        if (name_len < 0 || (size_t) name_len > max_name_len) {
            WHISPER_LOAD_FAIL("%s: invalid model data (a tensor name of %d bytes)\n", fn, name_len);
        }
        if (!in.read_bytes(name_bytes, (size_t) name_len)) {
            WHISPER_LOAD_FAIL("%s: invalid model data (a tensor record ends early)\n", fn);
        }
        const std::string name(name_bytes.begin(), name_bytes.end());
        const auto it = model.tensors.find(name);
        if (it == model.tensors.end()) {
            WHISPER_LOAD_FAIL("%s: unknown tensor '%s' in model file\n", fn, name.c_str());
        }
        ggml_tensor * tensor = it->second;
        if (ggml_nelements(tensor) != nelements) {
            WHISPER_LOG_ERROR("%s: tensor '%s' has wrong size in model file\n", fn, name.c_str());
            WHISPER_LOAD_FAIL("%s: shape: [%d, %d, %d], expected: [%d, %d, %d]\n", fn, ne[0], ne[1], ne[2],
                              (int) tensor->ne[0], (int) tensor->ne[1], (int) tensor->ne[2]);
        }
        if (tensor->ne[0] != ne[0] || tensor->ne[1] != ne[1] || tensor->ne[2] != ne[2]) {
            WHISPER_LOAD_FAIL("%s: tensor '%s' has wrong shape in model file: got [%d, %d, %d], expected [%d, %d, %d]\n",
                              fn, name.c_str(), ne[0], ne[1], ne[2], (int) tensor->ne[0], (int) tensor->ne[1],
                              (int) tensor->ne[2]);
        }
        if (ttype < 0 || ttype >= GGML_TYPE_COUNT || ggml_blck_size((ggml_type) ttype) == 0) {
            WHISPER_LOAD_FAIL("%s: tensor '%s' has unknown element type %d in model file\n", fn, name.c_str(), ttype);
        }
        // Bytes of the record's type over the element count, per block of the model tensor's type.
        const __int128 record_bytes =
            (__int128) nelements * ggml_type_size((ggml_type) ttype) / ggml_blck_size(tensor->type);
        if (record_bytes != (__int128) ggml_nbytes(tensor)) {
            WHISPER_LOAD_FAIL("%s: tensor '%s' has wrong size in model file: got %zu, expected %zu\n", fn,
                              name.c_str(), (size_t) record_bytes, ggml_nbytes(tensor));
        }
        if (!loaded.insert(tensor).second) {
            WHISPER_LOAD_FAIL("%s: tensor '%s' appears twice in model file\n", fn, name.c_str());
        }
        const size_t nbytes = ggml_nbytes(tensor);
        bool is_whole = false;
        if (is_host) {
            is_whole = in.read_raw(tensor->data, nbytes);
        } else {
            staging.resize(nbytes);
            is_whole = in.read_raw(staging.data(), nbytes);
            if (is_whole) {
                ggml_backend_tensor_set(tensor, staging.data(), 0, nbytes);
            }
        }
        if (!is_whole) {
            WHISPER_LOAD_FAIL("%s: tensor '%s' data ends early in model file\n", fn, name.c_str());
        }
        total_size += nbytes;
        model.n_loaded++;
    }

    WHISPER_LOG_INFO("%s: model size    = %7.2f MB\n", fn, total_size / 1e6);
    if (model.n_loaded == 0) {
        WHISPER_LOG_WARN("%s: WARN no tensors loaded from model file - assuming empty model for testing\n", fn);
    } else if ((size_t) model.n_loaded != model.tensors.size()) {
        WHISPER_LOAD_FAIL("%s: ERROR not all tensors loaded from model file - expected %zu, got %d\n", fn,
                          model.tensors.size(), model.n_loaded);
    }

    wctx.t_load_us = ggml_time_us() - t_start_us;
    return true;
}
