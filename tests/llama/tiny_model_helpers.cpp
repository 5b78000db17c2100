// Writing tiny GGUF models (see tiny_model.h).
#include "tiny_model.h"

#include "llama.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <unistd.h>

uint32_t tiny_name_hash(const std::string & name) {
    uint32_t h = 2166136261u;
    for (unsigned char c : name) {
        h = (h ^ c) * 16777619u;
    }
    return h;
}

float tiny_value(const std::string & name, int64_t i) {
    return tiny_value(tiny_name_hash(name), i);
}

float tiny_value(uint32_t name_hash, int64_t i) {
    uint32_t h = name_hash;
    h ^= (uint32_t) i * 2654435761u;
    h = (h ^ (h >> 15)) * 2246822519u;
    h ^= h >> 13;
    return (float) ((int) (h % 2001) - 1000) / 1000.0f;
}

tiny_gguf::tiny_gguf() : meta(gguf_init_empty()) {}

tiny_gguf::~tiny_gguf() {
    gguf_free(meta);
    if (!path_.empty()) {
        unlink(path_.c_str());
    }
}

void tiny_gguf::add(const std::string & name, std::vector<int64_t> ne, ggml_type type) {
    tensors.push_back({ name, std::move(ne), type, false });
}

tiny_tensor * tiny_gguf::find(const std::string & name) {
    for (tiny_tensor & t : tensors) {
        if (t.name == name) {
            return &t;
        }
    }
    return nullptr;
}

void tiny_gguf::remove(const std::string & name) {
    for (size_t i = 0; i < tensors.size(); ++i) {
        if (tensors[i].name == name) {
            tensors.erase(tensors.begin() + i);
            return;
        }
    }
    throw std::logic_error("no tensor " + name);
}

const std::string & tiny_gguf::write() {
    // memory-backed when the system has it: the tests write thousands of tiny files
    std::string templ = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    templ += "/qlfn-tiny-model-XXXXXX";
    std::vector<char> path(templ.begin(), templ.end());
    path.push_back('\0');
    const int fd = mkstemp(path.data());
    if (fd < 0) {
        throw std::runtime_error("mkstemp failed");
    }
    close(fd);
    return write_as(path.data());
}

const std::string & tiny_gguf::write_as(const std::string & path) {
    if (!path_.empty()) {
        throw std::logic_error("tiny_gguf::write called twice");
    }
    size_t mem = ggml_tensor_overhead() * (tensors.size() + 1);
    for (const tiny_tensor & t : tensors) {
        mem += ggml_row_size(t.type, t.ne[0]) * (t.ne.size() > 1 ? t.ne[1] : 1) * (t.ne.size() > 2 ? t.ne[2] : 1) + 64;
    }
    ggml_init_params params = { mem, nullptr, false };
    ggml_context * ctx = ggml_init(params);

    for (const tiny_tensor & t : tensors) {
        ggml_tensor * cur = ggml_new_tensor(ctx, t.type, (int) t.ne.size(), t.ne.data());
        ggml_set_name(cur, t.name.c_str());
        const int64_t n = ggml_nelements(cur);
        std::vector<float> values(n);
        const uint32_t name_hash = tiny_name_hash(t.name);
        for (int64_t i = 0; i < n; ++i) {
            values[i] = tiny_value(name_hash, i);
        }
        if (t.poison) {
            values[n / 2] = NAN;
        }
        if (t.type == GGML_TYPE_F32) {
            memcpy(cur->data, values.data(), n * sizeof(float));
        } else if (t.type == GGML_TYPE_F16) {
            ggml_fp32_to_fp16_row(values.data(), (ggml_fp16_t *) cur->data, n);
        } else {
            ggml_quantize_chunk(t.type, values.data(), cur->data, 0, n / cur->ne[0], cur->ne[0], nullptr);
        }
        gguf_add_tensor(meta, cur);
    }

    path_ = path;
    const bool ok = gguf_write_to_file(meta, path.c_str(), false);
    ggml_free(ctx);
    if (!ok) {
        throw std::runtime_error("writing the tiny model failed");
    }
    return path_;
}

void tiny_llama_metadata(tiny_gguf & g, const tiny_llama_config & s) {
    const std::string a = s.arch;
    gguf_set_val_str(g.meta, "general.architecture", a.c_str());
    gguf_set_val_str(g.meta, "general.name", "tiny");
    gguf_set_val_u32(g.meta, (a + ".context_length").c_str(), s.n_ctx);
    gguf_set_val_u32(g.meta, (a + ".embedding_length").c_str(), s.n_embd);
    gguf_set_val_u32(g.meta, (a + ".feed_forward_length").c_str(), s.n_ff);
    gguf_set_val_u32(g.meta, (a + ".attention.head_count").c_str(), s.n_head);
    gguf_set_val_u32(g.meta, (a + ".attention.head_count_kv").c_str(), s.n_head_kv);
    gguf_set_val_u32(g.meta, (a + ".block_count").c_str(), s.n_layer);
    gguf_set_val_f32(g.meta, (a + ".attention.layer_norm_rms_epsilon").c_str(), 1e-5f);
    if (s.n_expert > 0) {
        gguf_set_val_u32(g.meta, (a + ".expert_count").c_str(), s.n_expert);
        gguf_set_val_u32(g.meta, (a + ".expert_used_count").c_str(), s.n_expert_used);
    }

    gguf_set_val_str(g.meta, "tokenizer.ggml.model", "llama");
    std::vector<std::string> texts = { "<unk>", "<s>", "</s>", "<0x0A>" };
    while (texts.size() < s.n_vocab) {
        texts.push_back("t" + std::to_string(texts.size()));
    }
    texts.resize(s.n_vocab);
    std::vector<const char *> ptrs;
    for (const std::string & t : texts) {
        ptrs.push_back(t.c_str());
    }
    gguf_set_arr_str(g.meta, "tokenizer.ggml.tokens", ptrs.data(), (int) ptrs.size());
    std::vector<float> scores(s.n_vocab, 0.0f);
    gguf_set_arr_data(g.meta, "tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, scores.data(), (int) scores.size());
}

void tiny_llama(tiny_gguf & g, const tiny_llama_config & s) {
    tiny_llama_metadata(g, s);

    const int64_t n_embd = s.n_embd, n_vocab = s.n_vocab, n_ff = s.n_ff, n_expert = s.n_expert;
    const int64_t n_embd_gqa = n_embd / s.n_head * s.n_head_kv;
    const ggml_type mt = s.matrix_type;

    g.add("token_embd.weight", { n_embd, n_vocab }, mt);
    g.add("output_norm.weight", { n_embd });
    if (s.output) {
        g.add("output.weight", { n_embd, n_vocab }, mt);
    }
    for (uint32_t i = 0; i < s.n_layer; ++i) {
        const std::string b = "blk." + std::to_string(i) + ".";
        g.add(b + "attn_norm.weight", { n_embd });
        g.add(b + "attn_q.weight", { n_embd, n_embd }, mt);
        g.add(b + "attn_k.weight", { n_embd, n_embd_gqa }, mt);
        g.add(b + "attn_v.weight", { n_embd, n_embd_gqa }, mt);
        g.add(b + "attn_output.weight", { n_embd, n_embd }, mt);
        if (s.attn_biases) {
            g.add(b + "attn_q.bias", { n_embd });
            g.add(b + "attn_k.bias", { n_embd_gqa });
            g.add(b + "attn_v.bias", { n_embd_gqa });
            g.add(b + "attn_output.bias", { n_embd });
        }
        g.add(b + "ffn_norm.weight", { n_embd });
        if (n_expert == 0) {
            g.add(b + "ffn_gate.weight", { n_embd, n_ff }, mt);
            g.add(b + "ffn_down.weight", { n_ff, n_embd }, mt);
            g.add(b + "ffn_up.weight", { n_embd, n_ff }, mt);
            if (s.ffn_biases) {
                g.add(b + "ffn_gate.bias", { n_ff });
                g.add(b + "ffn_down.bias", { n_embd });
                g.add(b + "ffn_up.bias", { n_ff });
            }
            continue;
        }
        g.add(b + "ffn_gate_inp.weight", { n_embd, n_expert });
        if (!s.per_expert) {
            g.add(b + "ffn_gate_exps.weight", { n_embd, n_ff, n_expert }, mt);
            g.add(b + "ffn_down_exps.weight", { n_ff, n_embd, n_expert }, mt);
            g.add(b + "ffn_up_exps.weight", { n_embd, n_ff, n_expert }, mt);
            continue;
        }
        for (int64_t x = 0; x < n_expert; ++x) {
            const std::string e = "." + std::to_string(x) + ".weight";
            g.add(b + "ffn_gate" + e, { n_embd, n_ff }, mt);
            g.add(b + "ffn_down" + e, { n_ff, n_embd }, mt);
            g.add(b + "ffn_up" + e, { n_embd, n_ff }, mt);
        }
    }
}

namespace {

void capture_sink(ggml_log_level, const char * text, void * user_data) {
    static_cast<log_capture *>(user_data)->text += text;
}

} // namespace

log_capture::log_capture() {
    llama_log_set(capture_sink, this);
}

log_capture::~log_capture() {
    llama_log_set(nullptr, nullptr);
}
