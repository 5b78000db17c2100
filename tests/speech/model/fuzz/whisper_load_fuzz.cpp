// libFuzzer target for whisper model files loaded from a buffer. A model the loader accepts must
// take a state, encode a window of silence and decode the start-of-transcript token; models whose
// header asks for more than a small run are skipped before loading (the loader's own limits are
// tested elsewhere). A refusal is the expected outcome for most inputs.
//
// Nearly all of a file's bytes are weights (the token embedding alone has a row for each of more
// than 50,000 ids), so byte mutations seldom touch the header or a record's fields, and a changed
// size only makes the tensors disagree with it. The custom mutator mostly edits the file by its
// records: a hyper-parameter changed with every tensor record written again to the shapes it asks
// for (weights kept where a tensor keeps its size), the filter bank resized, a token text changed,
// a tensor record left out, repeated or moved; now and then it mutates the bytes instead.
#include "fuzz-header-field.h"
#include "fuzz-mutated-number.h"
#include "model/whisper-model-tensors.h"
#include "whisper.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

extern "C" size_t LLVMFuzzerMutate(uint8_t * data, size_t size, size_t max_size);

namespace {

void quiet(enum ggml_log_level, const char *, void *) {}

using rng_t = std::minstd_rand;

constexpr int k_header_fields = 11; // after the magic: the ten sizes and the file type
constexpr int k_field_mels = 9;

struct byte_span {
    size_t begin = 0, end = 0;
};

struct tensor_record {
    byte_span   whole, data;
    std::string name;
    ggml_type   type = GGML_TYPE_F32;
};

// The records of a whisper file, as far as they are whole; false when the header, the filter bank
// or the vocabulary is not (a tensor record cut short ends the list).
struct whisper_layout {
    int32_t                    magic = 0;
    int32_t                    header[k_header_fields] = {};
    int32_t                    n_mel = 0, n_fft = 0;
    byte_span                  filters, vocab;
    std::vector<byte_span>     tokens; // each record's length field and text
    std::vector<tensor_record> tensors;
    size_t                     tensors_end = 0;

    bool read(const uint8_t * data, size_t size) {
        size_t at = 0;
        const auto i32 = [&](int32_t & v) {
            if (size - at < 4) {
                return false;
            }
            memcpy(&v, data + at, 4);
            at += 4;
            return true;
        };
        if (!i32(magic)) {
            return false;
        }
        for (int32_t & field : header) {
            if (!i32(field)) {
                return false;
            }
        }
        if (!i32(n_mel) || !i32(n_fft) || n_mel < 0 || n_fft < 0 ||
            (uint64_t) n_mel * (uint64_t) n_fft * 4 > size - at) {
            return false;
        }
        filters = { at, at + (size_t) n_mel * (size_t) n_fft * 4 };
        at = filters.end;
        int32_t n_tokens = 0;
        vocab.begin = at;
        if (!i32(n_tokens) || n_tokens < 0) {
            return false;
        }
        for (int32_t i = 0; i < n_tokens; ++i) {
            const size_t begin = at;
            int32_t len = 0;
            if (!i32(len) || len < 0 || (size_t) len > size - at) {
                return false;
            }
            at += (size_t) len;
            tokens.push_back({ begin, at });
        }
        vocab.end = at;
        while (at < size) {
            tensor_record r;
            r.whole.begin = at;
            int32_t n_dims = 0, name_len = 0, ttype = 0;
            if (!i32(n_dims) || !i32(name_len) || !i32(ttype) || n_dims < 1 || n_dims > 4 || name_len < 0 ||
                ttype < 0 || ttype >= GGML_TYPE_COUNT || ggml_blck_size((ggml_type) ttype) == 0) {
                break;
            }
            uint64_t n = 1;
            bool sane = true;
            for (int d = 0; d < n_dims && sane; ++d) {
                int32_t ne = 0;
                sane = i32(ne) && ne > 0 && (n *= (uint64_t) ne) <= size;
            }
            r.type = (ggml_type) ttype;
            if (!sane || n % (uint64_t) ggml_blck_size(r.type) != 0 || (size_t) name_len > size - at) {
                break;
            }
            r.name.assign((const char *) data + at, (size_t) name_len);
            at += (size_t) name_len;
            const uint64_t bytes = n / (uint64_t) ggml_blck_size(r.type) * ggml_type_size(r.type);
            if (bytes > size - at) {
                break;
            }
            r.data = { at, at + (size_t) bytes };
            at = r.data.end;
            r.whole.end = at;
            tensors.push_back(r);
        }
        tensors_end = at;
        return true;
    }
};

void put_i32(std::vector<uint8_t> & out, int32_t v) {
    const uint8_t * p = (const uint8_t *) &v;
    out.insert(out.end(), p, p + 4);
}

void put_f32(std::vector<uint8_t> & out, float v) {
    const uint8_t * p = (const uint8_t *) &v;
    out.insert(out.end(), p, p + 4);
}

void put_span(std::vector<uint8_t> & out, const uint8_t * data, byte_span s) {
    out.insert(out.end(), data + s.begin, data + s.end);
}

// The file of `header` and `n_fft` over the input's records: its filter values where the bank
// keeps them (zero elsewhere), its token records, and, when the input has tensors, a record of
// every tensor the header asks for (the input's data where a tensor of that name keeps its size,
// zero bytes elsewhere). Empty when it would be longer than max_size.
std::vector<uint8_t> rewritten(const uint8_t * data, const whisper_layout & in, const int32_t * header, int32_t n_fft,
                               size_t max_size) {
    std::vector<uint8_t> out;
    put_i32(out, in.magic);
    for (int i = 0; i < k_header_fields; ++i) {
        put_i32(out, header[i]);
    }
    const int32_t n_mel = header[k_field_mels];
    // Each count is bounded alone as well: billions of bands over no bins pass the product's bound.
    if (n_mel < 0 || n_fft < 0 || (size_t) n_mel > max_size / 4 || (size_t) n_fft > max_size / 4 ||
        (uint64_t) n_mel * (uint64_t) n_fft * 4 > max_size) {
        return {};
    }
    put_i32(out, n_mel);
    put_i32(out, n_fft);
    for (int32_t m = 0; m < n_mel; ++m) {
        for (int32_t k = 0; k < n_fft; ++k) {
            float v = 0.0f;
            if (m < in.n_mel && k < in.n_fft) {
                memcpy(&v, data + in.filters.begin + ((size_t) m * in.n_fft + k) * 4, 4);
            }
            put_f32(out, v);
        }
    }
    put_span(out, data, in.vocab);
    if (in.tensors.empty()) {
        return out;
    }
    // The large matrices' type is that of the token embedding (of the first record without one).
    ggml_type wtype = in.tensors[0].type;
    for (const tensor_record & r : in.tensors) {
        if (r.name == "decoder.token_embedding.weight") {
            wtype = r.type;
        }
    }
    whisper_model model;
    whisper_hparams & hp = model.hparams;
    int32_t * const fields[] = { &hp.n_vocab, &hp.n_audio_ctx, &hp.n_audio_state, &hp.n_audio_head,
                                 &hp.n_audio_layer, &hp.n_text_ctx, &hp.n_text_state, &hp.n_text_head,
                                 &hp.n_text_layer, &hp.n_mels };
    for (int i = 0; i < 10; ++i) {
        if (header[i] < 0) {
            return {};
        }
        *fields[i] = header[i];
    }
    if (hp.n_audio_layer > 8 || hp.n_text_layer > 8) {
        return {};
    }
    const std::vector<whisper_tensor_spec> specs = whisper_model_tensor_specs(model, wtype);
    size_t total = out.size();
    for (const whisper_tensor_spec & spec : specs) {
        const int64_t bytes = whisper_tensor_spec_bytes(spec);
        if (bytes < 0 || (uint64_t) bytes > max_size || total + 64 + (size_t) bytes > max_size) {
            return {};
        }
        total += 64 + (size_t) bytes;
    }
    for (const whisper_tensor_spec & spec : specs) {
        put_i32(out, spec.n_dims);
        put_i32(out, (int32_t) spec.name.size());
        put_i32(out, (int32_t) spec.type);
        for (int d = 0; d < spec.n_dims; ++d) {
            put_i32(out, (int32_t) spec.ne[d]);
        }
        out.insert(out.end(), spec.name.begin(), spec.name.end());
        const size_t bytes = (size_t) whisper_tensor_spec_bytes(spec);
        const auto same = std::find_if(in.tensors.begin(), in.tensors.end(), [&](const tensor_record & r) {
            return r.name == spec.name && r.data.end - r.data.begin == bytes;
        });
        if (same != in.tensors.end()) {
            put_span(out, data, same->data);
        } else {
            out.resize(out.size() + bytes, 0);
        }
    }
    return out.size() <= max_size ? out : std::vector<uint8_t>();
}

// One edit of the file by its records; empty when the input is no whisper file as far as the
// vocabulary, or the edit does not fit max_size.
std::vector<uint8_t> edited(const uint8_t * data, size_t size, size_t max_size, rng_t & rng) {
    whisper_layout in;
    if (!in.read(data, size)) {
        return {};
    }
    int32_t header[k_header_fields];
    memcpy(header, in.header, sizeof(header));
    switch (rng() % 8) {
        case 0:
        case 1:
        case 2: {
            // a hyper-parameter; the two widths must agree, so one of them is often set with the other
            const int field = (int) (rng() % k_header_fields);
            header[field] = (int32_t) fuzz_mutated_int(header[field], rng);
            if ((field == 2 || field == 6) && rng() % 2 == 0) {
                header[field == 2 ? 6 : 2] = header[field];
            }
            return rewritten(data, in, header, in.n_fft, max_size);
        }
        case 3:
            return rewritten(data, in, header, (int32_t) fuzz_mutated_int(in.n_fft, rng), max_size);
        case 4: {
            // the text of one token, its length field following it
            if (in.tokens.empty()) {
                return {};
            }
            const byte_span t = in.tokens[rng() % in.tokens.size()];
            std::vector<uint8_t> text(data + t.begin + 4, data + t.end);
            if (text.empty()) {
                text.push_back('a'); // the byte mutations start from at least one byte
            }
            const size_t n = text.size();
            text.resize(n + 16);
            text.resize(LLVMFuzzerMutate(text.data(), n, text.size()));
            std::vector<uint8_t> out(data, data + t.begin);
            put_i32(out, (int32_t) text.size());
            out.insert(out.end(), text.begin(), text.end());
            out.insert(out.end(), data + t.end, data + size);
            return out.size() <= max_size ? out : std::vector<uint8_t>();
        }
        default: {
            // a tensor record left out, repeated or moved
            if (in.tensors.empty()) {
                return {};
            }
            std::vector<tensor_record> order = in.tensors;
            const size_t i = rng() % order.size(), j = rng() % order.size();
            switch (rng() % 3) {
                case 0: order.erase(order.begin() + (long) i); break;
                case 1: order.insert(order.begin() + (long) j, order[i]); break;
                default: std::swap(order[i], order[j]); break;
            }
            std::vector<uint8_t> out(data, data + in.vocab.end);
            for (const tensor_record & r : order) {
                put_span(out, data, r.whole);
            }
            out.insert(out.end(), data + in.tensors_end, data + size);
            return out.size() <= max_size ? out : std::vector<uint8_t>();
        }
    }
}

// Encoder positions, widths and layers small enough for a quick run.
bool is_quick(const uint8_t * data, size_t size) {
    const int32_t n_audio_ctx = fuzz_header_field(data, size, 1), n_audio_state = fuzz_header_field(data, size, 2),
                  n_audio_layer = fuzz_header_field(data, size, 4), n_text_ctx = fuzz_header_field(data, size, 5),
                  n_text_state = fuzz_header_field(data, size, 6), n_text_layer = fuzz_header_field(data, size, 8),
                  n_mels = fuzz_header_field(data, size, 9);
    return n_audio_ctx <= 64 && n_audio_state <= 64 && n_audio_layer <= 4 && n_text_ctx <= 64 && n_text_state <= 64 &&
           n_text_layer <= 4 && n_mels <= 128;
}

} // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t * data, size_t size, size_t max_size, unsigned int seed) {
    rng_t rng(seed);
    if (rng() % 8 != 0) {
        const std::vector<uint8_t> out = edited(data, size, max_size, rng);
        if (!out.empty()) {
            memcpy(data, out.data(), out.size());
            return out.size();
        }
    }
    return LLVMFuzzerMutate(data, size, max_size);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    whisper_log_set(quiet, nullptr);
    if (!is_quick(data, size)) {
        return 0;
    }
    std::vector<uint8_t> bytes(data, data + size); // the loader takes a mutable pointer
    whisper_context_params params = whisper_context_default_params();
    params.use_gpu = false;
    whisper_context * ctx = whisper_init_from_buffer_with_params_no_state(bytes.data(), bytes.size(), params);
    if (ctx == nullptr) {
        return 0;
    }
    whisper_state * state = whisper_init_state(ctx);
    if (state == nullptr) {
        abort(); // a loaded model takes a state
    }
    const int n_mels = whisper_model_n_mels(ctx);
    const int n_frames = 2 * whisper_model_n_audio_ctx(ctx);
    std::vector<float> mel((size_t) n_mels * n_frames, -0.5f);
    if (whisper_set_mel_with_state(ctx, state, mel.data(), n_frames, n_mels) != 0 ||
        whisper_encode_with_state(ctx, state, 0, 1) != 0) {
        abort();
    }
    const whisper_token sot = whisper_token_sot(ctx);
    if (whisper_decode_with_state(ctx, state, &sot, 1, 0, 1) != 0) {
        abort();
    }
    whisper_token ids[16];
    whisper_tokenize(ctx, "hello world", ids, 16);
    whisper_free_state(state);
    whisper_free(ctx);
    return 0;
}
