// Session files ("ggsn", version 6): the model's hyper-parameter record, a token history and the
// state blob, so that a later process resumes a conversation without evaluating it again. The
// record is the 152-byte image of the hyper-parameters, written field by field at fixed offsets;
// loading compares it with the loaded model's, field by field, by the rule of each field.
#include "llama.h"

#include "llama-impl.h"
#include "loader/llama-file.h"
#include "model/llama-model.h"
#include "runtime/llama-context.h"
#include "runtime/llama-state-io.h"
#include "runtime/llama-state.h"

#include <array>
#include <cmath>
#include <exception>
#include <vector>

namespace {

// Saves and restores a whole context together with the tokens that led to it. Saving writes magic,
// version, hyper-parameter image, token count, tokens and state, in that order, and loading reads
// them back in the same order, checking each part before going on to the next. One field table
// drives both the image that is written and the comparison on loading. The caller's token buffer
// and count are filled last, after the state has been restored. The public functions turn
// exceptions into a logged message and false.
constexpr uint32_t k_session_magic   = 0x6767736e; // "ggsn" on disk
constexpr uint32_t k_session_version = 6;
// The last field starts at 148 and takes 4 bytes, which ends the record at 152. A change of this
// size or of an offset makes existing files unreadable and needs a new version.
constexpr size_t   k_hparams_bytes   = 152;

using hparams_image = std::array<uint8_t, k_hparams_bytes>;

// How loading compares a field: exact by its bytes, close as a float within a small tolerance,
// none not at all. Fields marked none are still written to the file.
enum class field_match { exact, close, none };

// One member of the record: where its bytes lie, how it is compared, and the function that copies
// it out of the hyper-parameters. A field marked close must be a float, since the comparison reads
// it as one.
struct hparams_field {
    uint32_t    offset;
    uint32_t    size;
    field_match match;
    void (*store)(const llama_hparams & hp, uint8_t * dst);
};

// The size comes from the member's own type, so changing that type in llama_hparams changes the
// file layout and may make the field overlap its neighbour. The lambda captures nothing and
// therefore converts to the plain function pointer in store.
#define HPARAM(offset, member, match)                                                                       \
    { offset, (uint32_t) sizeof(llama_hparams::member), field_match::match,                               \
      [](const llama_hparams & hp, uint8_t * dst) { memcpy(dst, &hp.member, sizeof(hp.member)); } }

// The record's layout; the bytes between fields (3, 138, 139) stay zero.
const hparams_field k_hparams_fields[] = {
    HPARAM(0, vocab_only, exact),
    HPARAM(1, rope_finetuned, exact),
    HPARAM(2, use_parallel_residual, none),
    HPARAM(4, n_vocab, exact),
    HPARAM(8, n_ctx_train, exact),
    HPARAM(12, n_embd, exact),
    HPARAM(16, n_head, exact),
    HPARAM(20, n_head_kv, exact),
    HPARAM(24, n_layer, exact),
    HPARAM(28, n_rot, exact),
    HPARAM(32, n_embd_head_k, exact),
    HPARAM(36, n_embd_head_v, exact),
    HPARAM(40, n_ff, exact),
    HPARAM(44, n_expert, exact),
    HPARAM(48, n_expert_used, exact),
    HPARAM(52, n_token_types, none),
    HPARAM(56, n_layer_dense_lead, exact),
    HPARAM(60, n_lora_q, exact),
    HPARAM(64, n_lora_kv, exact),
    HPARAM(68, n_ff_exp, exact),
    HPARAM(72, n_expert_shared, exact),
    HPARAM(76, expert_weights_scale, close),
    HPARAM(80, f_norm_eps, close),
    HPARAM(84, f_norm_rms_eps, close),
    HPARAM(88, rope_scaling_attn_factor, close),
    HPARAM(92, freq_base_train, close),
    HPARAM(96, freq_scale_train, close),
    HPARAM(100, n_yarn_orig_ctx, exact),
    HPARAM(104, rope_yarn_log_mul, close),
    HPARAM(108, ssm_d_conv, exact),
    HPARAM(112, ssm_d_inner, exact),
    HPARAM(116, ssm_d_state, exact),
    HPARAM(120, ssm_dt_rank, exact),
    HPARAM(124, f_clamp_kqv, none),
    HPARAM(128, f_max_alibi_bias, none),
    HPARAM(132, f_logit_scale, none),
    HPARAM(136, causal_attn, none),
    HPARAM(137, alibi_enabled, none),
    HPARAM(140, pooling_type, none),
    HPARAM(144, rope_type, none),
    HPARAM(148, rope_scaling_type_train, none),
};

#undef HPARAM

hparams_image make_image(const llama_hparams & hp) {
    // Starting from zeros gives the gaps between fields a fixed value, so equal hyper-parameters
    // give equal images.
    hparams_image img = {};
    for (const hparams_field & f : k_hparams_fields) {
        // Guards the copy below against a table entry that would write past the image; the last
        // entry just fits, 148 + 4 = 152.
        LLAMA_ASSERT(f.offset + f.size <= k_hparams_bytes);
        f.store(hp, img.data() + f.offset);
    }
    return img;
}

// Equal, or both finite and at most 1e-9 apart; NaN matches nothing.
bool is_float_close(float a, float b) {
    if (a == b) {
        return true;
    }
    if (std::isinf(a) || std::isinf(b)) {
        return false;
    }
    // The tolerance is absolute. It tells 1e-5 from 1e-6, which are 9e-6 apart, while for values
    // near 10000, where neighbouring floats lie about 0.001 apart, it amounts to equality.
    return std::fabs(b - a) <= 1e-9f;
}

// Walks the table rather than comparing whole arrays, so the gaps and the fields marked none
// cannot cause a mismatch. The first field that differs ends the comparison.
bool images_match(const hparams_image & file, const hparams_image & model) {
    for (const hparams_field & f : k_hparams_fields) {
        const uint8_t * a = file.data() + f.offset;
        const uint8_t * b = model.data() + f.offset;
        if (f.match == field_match::exact && memcmp(a, b, f.size) != 0) {
            return false;
        }
        if (f.match == field_match::close) {
            float fa, fb;
            // Copied out because the image is a byte array and must not be read through a float
            // pointer.
            memcpy(&fa, a, sizeof(fa));
            memcpy(&fb, b, sizeof(fb));
            if (!is_float_close(fa, fb)) {
                return false;
            }
        }
    }
    return true;
}

constexpr const char * k_load_name = "llama_state_load_file_internal";

// Returns false for a file it refuses, with the reason logged; errors thrown while opening or
// reading pass through to llama_state_load_file.
bool load_session(llama_context & ctx, const char * path, llama_token * tokens_out, size_t n_token_capacity,
                  size_t * n_token_count_out) {
    llama_file file(path, "rb");

    const uint32_t magic   = file.read_u32();
    const uint32_t version = file.read_u32();
    if (magic != k_session_magic || version != k_session_version) {
        llama_log_error("%s : unknown (magic, version) for session file: %08x, %08x\n", k_load_name, magic, version);
        return false;
    }

    hparams_image img;
    file.read_raw(img.data(), img.size());
    if (!images_match(img, make_image(ctx.model->hparams))) {
        llama_log_info("%s : model hparams didn't match from session file!\n", k_load_name);
        return false;
    }

    // The tokens wait in a local vector, so a later refusal leaves the caller's buffer and count
    // untouched.
    std::vector<llama_token> tokens;
    if (!llama_state_read_tokens(file, (std::string(k_load_name) + " : ").c_str(), "session file", n_token_capacity,
                                 ctx.model->hparams.n_vocab, &tokens)) {
        return false;
    }

    // The state has no length field: it is whatever follows the tokens. With 10 tokens of 4 bytes
    // it starts at 4 + 4 + 152 + 4 + 40 = 204.
    const size_t n_state = file.size - file.tell();
    const size_t n_state_max = llama_state_get_size(&ctx);
    // Checked before the allocation below, so an oversized file is refused without reserving
    // memory for it.
    if (n_state > n_state_max) {
        llama_log_error("%s : the state size in session file is too big! max %zu, got %zu\n", k_load_name, n_state_max,
                        n_state);
        return false;
    }
    std::vector<uint8_t> state(n_state);
    file.read_raw(state.data(), state.size());
    try {
        llama_state_set_data_internal(ctx, state.data(), state.size(), true);
    } catch (const llama_state_refusal & e) {
        llama_log_error("%s : failed to restore the state: %s\n", k_load_name, e.what());
        return false;
    }

    // The capacity check made while reading the tokens ensures that they fit here.
    std::copy(tokens.begin(), tokens.end(), tokens_out);
    *n_token_count_out = tokens.size();
    return true;
}

} // namespace

bool llama_state_load_file(struct llama_context * ctx, const char * path_session, llama_token * tokens_out,
                           size_t n_token_capacity, size_t * n_token_count_out) {
    try {
        return load_session(*ctx, path_session, tokens_out, n_token_capacity, n_token_count_out);
    } catch (const std::exception & e) {
        llama_log_error("error loading session file: %s\n", e.what());
        return false;
    }
}

bool llama_state_save_file(struct llama_context * ctx, const char * path_session, const llama_token * tokens,
                           size_t n_token_count) {
    try {
        // The count is stored in 32 bits; without this check 4294967296 tokens would be written as
        // a count of 0.
        if (n_token_count > UINT32_MAX) {
            throw std::runtime_error(llama_format("%zu tokens do not fit the file's 32-bit count", n_token_count));
        }
        llama_state_write_file(path_session, [&](llama_file & file) {
            file.write_u32(k_session_magic);
            file.write_u32(k_session_version);
            const hparams_image img = make_image(ctx->model->hparams);
            file.write_raw(img.data(), img.size());
            file.write_u32((uint32_t) n_token_count);
            file.write_raw(tokens, sizeof(llama_token) * n_token_count);
            // The state must stay the last thing written, because loading takes everything up to
            // the end of the file as state. It is written to the file piece by piece and never
            // held whole in memory here.
            llama_data_file_context out(&file);
            llama_state_get_data_internal(ctx, &out);
        });
        return true;
    } catch (const std::exception & e) {
        llama_log_error("error saving session file: %s\n", e.what());
        return false;
    }
}

bool llama_load_session_file(struct llama_context * ctx, const char * path_session, llama_token * tokens_out,
                             size_t n_token_capacity, size_t * n_token_count_out) {
    return llama_state_load_file(ctx, path_session, tokens_out, n_token_capacity, n_token_count_out);
}

bool llama_save_session_file(struct llama_context * ctx, const char * path_session, const llama_token * tokens,
                             size_t n_token_count) {
    return llama_state_save_file(ctx, path_session, tokens, n_token_count);
}
