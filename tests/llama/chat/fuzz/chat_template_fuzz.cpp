// libFuzzer target for chat templates. An input is one flag byte, one length byte, then
// zero-separated fields: the template (a format name or a template text) and up to 16 role and
// content pairs. The template is given directly, or written as the "tokenizer.chat_template" of a
// vocabulary-only model that is loaded from its file. The chat is formatted into a buffer of the
// input's choosing (none, too short, exact or longer) and the bounded copy is checked byte for
// byte; a model's template must format as its first 2047 bytes given directly. An unknown
// template (-1) is expected; a crash, an out-of-bounds access or a broken copy is not.
//
// Flag bits: 1 add_ass, 2 the template from a model file, 4|8 the buffer: 0 none, 4 shorter than
// the text (the length byte's share of it), 8 exact, 12 the text plus 1 + the length byte; 16 a
// buffer of that length passed with a negative length, which leaves it as it is.
#include "fuzz-touch.h"
#include "tiny-vocab.h"

#include "llama.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr auto check = fuzz_check;

constexpr size_t max_messages = 16;
constexpr size_t model_template_bytes = 2047; // what the formatter reads of a model's template

void quiet(ggml_log_level, const char *, void *) {}

struct fuzz_chat {
    uint8_t                  flags = 0;
    uint8_t                  length_byte = 0;
    std::string              tmpl;
    std::vector<std::string> texts; // role, content, role, content, ...
};

fuzz_chat decode(const uint8_t * data, size_t size) {
    fuzz_chat c;
    if (size < 2) {
        return c;
    }
    c.flags = data[0];
    c.length_byte = data[1];
    std::vector<std::string> fields(1);
    for (size_t i = 2; i < size; ++i) {
        if (data[i] == 0) {
            if (fields.size() == 1 + 2 * max_messages) {
                break;
            }
            fields.emplace_back();
        } else {
            fields.back().push_back((char) data[i]);
        }
    }
    c.tmpl = fields[0];
    c.texts.assign(fields.begin() + 1, fields.end());
    if (c.texts.size() % 2 != 0) {
        c.texts.emplace_back(); // a role without its content: an empty one
    }
    return c;
}

std::vector<uint8_t> encode(uint8_t flags, uint8_t length_byte, const std::string & tmpl,
                            const std::vector<std::string> & texts) {
    std::vector<uint8_t> out = { flags, length_byte };
    out.insert(out.end(), tmpl.begin(), tmpl.end());
    for (const std::string & t : texts) {
        out.push_back(0);
        out.insert(out.end(), t.begin(), t.end());
    }
    return out;
}

// A vocabulary-only model whose file carries tmpl as its chat template; null when it does not load.
llama_model * model_with_template(const std::string & tmpl) {
    tiny_gguf g;
    tiny_vocab_metadata(g, tiny_vocab_spm());
    gguf_set_val_str(g.meta, "tokenizer.chat_template", tmpl.c_str());
    llama_model_params params = llama_model_default_params();
    params.vocab_only = true;
    return llama_load_model_from_file(g.write().c_str(), params);
}

// The buffer length the flags ask for, given the text's length n.
int32_t buffer_length(uint8_t flags, uint8_t length_byte, int32_t n) {
    switch (flags & 12) {
    case 4: return (int32_t) ((int64_t) n * length_byte / 256);
    case 8: return n;
    case 12: return n + 1 + length_byte;
    default: return 0;
    }
}

// Formats into a buffer of exactly the asked length (so a write past it is an out-of-bounds
// access) and checks the bounded copy against the full text.
void format_into_buffer(const llama_model * model, const char * tmpl, const std::vector<llama_chat_message> & chat,
                        bool add_ass, uint8_t flags, uint8_t length_byte, const std::string & full) {
    const int32_t n = (int32_t) full.size();
    const int32_t length = buffer_length(flags, length_byte, n);
    std::vector<char> buf((size_t) length + 1, '\x5a'); // one byte more to see a stray write
    char * const dest = (flags & 12) == 0 ? nullptr : buf.data();
    if ((flags & 16) != 0) {
        check(llama_chat_apply_template(model, tmpl, chat.data(), chat.size(), add_ass, dest, -1 - length) == n);
        check(std::all_of(buf.begin(), buf.end(), [](char b) { return b == '\x5a'; }));
    }
    const int32_t res = llama_chat_apply_template(model, tmpl, chat.data(), chat.size(), add_ass, dest, length);
    check(res == n);
    const size_t copied = (size_t) std::min(n, length);
    check(memcmp(buf.data(), full.data(), copied) == 0);
    for (size_t i = copied; i < (size_t) length; ++i) {
        check(buf[i] == '\0');
    }
    check(buf[(size_t) length] == '\x5a' || (flags & 12) == 0);
}

// The text and its length, formatted into a buffer with room to spare; -1 as "" with *res == -1.
std::string format_full(const llama_model * model, const char * tmpl, const std::vector<llama_chat_message> & chat,
                        bool add_ass, int32_t * res) {
    *res = llama_chat_apply_template(model, tmpl, chat.data(), chat.size(), add_ass, nullptr, 0);
    if (*res < 0) {
        check(*res == -1);
        // On -1 the buffer is not touched.
        char guard[4] = { 'a', 'b', 'c', 'd' };
        check(llama_chat_apply_template(model, tmpl, chat.data(), chat.size(), add_ass, guard, sizeof(guard)) == -1);
        check(memcmp(guard, "abcd", 4) == 0);
        return "";
    }
    std::vector<char> buf((size_t) *res + 1, '\x5a');
    check(llama_chat_apply_template(model, tmpl, chat.data(), chat.size(), add_ass, buf.data(), *res + 1) == *res);
    check(buf[(size_t) *res] == '\0');
    return std::string(buf.data(), (size_t) *res);
}

void write_file(const std::string & path, const std::vector<uint8_t> & bytes) {
    FILE * f = fopen(path.c_str(), "wb");
    check(f != nullptr);
    check(fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size());
    fclose(f);
}

// One seed per format, each with a template text of the kind models carry (or its name) and a
// conversation with a system message, spaces to trim and a role no format names.
void write_seeds(const std::string & dir) {
    const std::vector<std::string> chat = { "system", " Be brief. ", "user", "\tHi there\n", "assistant", "Hello!",
                                            "tool",   "{}",          "user", "Bye" };
    const struct {
        const char * name;
        uint8_t      flags;
        const char * tmpl;
    } seeds[] = {
        { "chatml.bin", 1 | 8, "{% for message in messages %}{{'<|im_start|>' + message['role'] + '\\n' + message['content'] + '<|im_end|>' + '\\n'}}{% endfor %}" },
        { "llama2.bin", 2 | 4, "{{ bos_token + '[INST] ' }}{% if message['role'] == 'system' %}<<SYS>>{{ message['content'].strip() }}{{ ' ' + eos_token }}" },
        { "phi3.bin", 1 | 12, "{{'<|' + message['role'] + '|>' + '\\n' + message['content'] + '<|end|>\\n'}}{{'<|assistant|>\\n'}}" },
        { "zephyr.bin", 3 | 8, "{{ '<|user|>\\n' + message['content'] + eos_token }}" },
        { "monarch.bin", 1 | 4, "{{ bos_token + message['role'] + '\\n' + message['content'] + eos_token }}" },
        { "gemma.bin", 3 | 12, "{{ '<start_of_turn>' + role + '\\n' + message['content'] | trim + '<end_of_turn>\\n' }}" },
        { "orion.bin", 8, "{{ 'Human: ' + message['content'] + '\\n\\nAssistant: ' + eos_token }}" },
        { "openchat.bin", 1 | 4 | 16, "{{ 'GPT4 Correct ' + message['role'] | title + ': ' + message['content'] + '<|end_of_turn|>'}}" },
        { "vicuna-orca.bin", 1 | 8, "vicuna-orca" },
        { "deepseek.bin", 3 | 12, "{{'### Instruction:\\n' + message['content'] + '\\n'}}{{'### Response:\\n' + message['content'] + '\\n<|EOT|>\\n'}}" },
        { "command-r.bin", 1 | 8, "{{ '<|START_OF_TURN_TOKEN|><|USER_TOKEN|>' + message['content'] + '<|END_OF_TURN_TOKEN|>' }}" },
        { "llama3.bin", 2 | 1 | 8, "{{ '<|start_header_id|>' + message['role'] + '<|end_header_id|>\\n\\n' + message['content'] | trim + '<|eot_id|>' }}" },
        { "unknown.bin", 8, "{{ message['content'] }}" },
    };
    for (const auto & s : seeds) {
        write_file(dir + "/" + s.name, encode(s.flags, 100, s.tmpl, chat));
    }
    // A model's template whose marker straddles the end of what the formatter reads.
    write_file(dir + "/model-template-cut.bin", encode(2 | 8, 0, std::string(2040, ' ') + "<|im_start|>", chat));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    llama_log_set(quiet, nullptr);
    // QLFN_WRITE_SEEDS=<dir>: write the seed inputs.
    if (const char * dir = getenv("QLFN_WRITE_SEEDS")) {
        write_seeds(dir);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    const fuzz_chat c = decode(data, size);
    std::vector<llama_chat_message> chat;
    for (size_t i = 0; i + 1 < c.texts.size(); i += 2) {
        chat.push_back({ c.texts[i].c_str(), c.texts[i + 1].c_str() });
    }
    const bool add_ass = (c.flags & 1) != 0;

    int32_t res = 0;
    const std::string direct = format_full(nullptr, c.tmpl.c_str(), chat, add_ass, &res);
    if (res >= 0) {
        format_into_buffer(nullptr, c.tmpl.c_str(), chat, add_ass, c.flags, c.length_byte, direct);
    }

    if ((c.flags & 2) != 0) {
        llama_model * model = model_with_template(c.tmpl);
        check(model != nullptr);
        int32_t model_res = 0;
        const std::string from_model = format_full(model, nullptr, chat, add_ass, &model_res);
        const std::string seen = c.tmpl.substr(0, model_template_bytes);
        int32_t seen_res = 0;
        check(from_model == format_full(nullptr, seen.c_str(), chat, add_ass, &seen_res) && model_res == seen_res);
        if (model_res >= 0) {
            format_into_buffer(model, nullptr, chat, add_ass, c.flags, c.length_byte, from_model);
        }
        llama_free_model(model);
    }
    return 0;
}
