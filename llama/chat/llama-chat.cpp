// Chat templates: a message list becomes one prompt in the layout of one of twelve known formats.
// Templates are never evaluated: a template text only selects a format, by its name or by marker
// texts that format's templates contain, and the format is written here.
#include "llama.h"
#include "llama-impl.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Without the leading and trailing white space of the POSIX locale.
std::string trim(const std::string & str) {
    const char * space = " \t\n\v\f\r";
    const size_t start = str.find_first_not_of(space);
    // Empty or all-blank text has no start. Without this return, substr would be called with npos
    // and throw std::out_of_range.
    if (start == std::string::npos) {
        return "";
    }
    const size_t end = str.find_last_not_of(space);
    // Both ends are inclusive, hence the + 1: for "  hi \n", start is 2 and end is 3, so 2
    // characters are kept.
    return str.substr(start, end - start + 1);
}

// The formatted chat, or false when the template matches no format.
bool apply_template(const std::string & tmpl, const std::vector<const llama_chat_message *> & chat, bool add_ass,
                    std::string & dest) {
    // The same string serves as a format name and as a text to search, so a bare name such as
    // "llama2" also goes through every contains call made on it.
    auto contains = [&](const char * text) { return tmpl.find(text) != std::string::npos; };
    std::stringstream ss;

    // The first matching branch wins, so the order of the tests is part of the behaviour: a
    // template holding the markers of two formats gets the earlier one.
    if (tmpl == "chatml" || contains("<|im_start|>")) {
        for (const auto * message : chat) {
            ss << "<|im_start|>" << message->role << "\n" << message->content << "<|im_end|>\n";
        }
        // With add_ass the text ends in an assistant header that has no end marker, so whatever is
        // generated next continues as the reply.
        if (add_ass) {
            ss << "<|im_start|>assistant\n";
        }
    } else if (tmpl == "llama2" || contains("[INST]")) {
        // These four variants are read from the template's own text. When the format was chosen by
        // the name "llama2" they are all false: the system text gets no <<SYS>> wrapper, and
        // nothing is trimmed or padded.
        const bool support_system_message = contains("<<SYS>>");
        const bool space_around_response  = contains("' ' + eos_token");
        const bool add_bos_inside_history = contains("bos_token + '[INST]");
        const bool strip_message          = contains("content.strip()");
        ss << "[INST] ";
        // It starts true because the opening [INST] has just been written, without <s>. An
        // assistant message closes the turn, and the next message of any role opens a new one. By
        // name, user "Hi", assistant "Yo", user "Ok" gives "[INST] Hi [/INST]Yo</s>[INST] Ok
        // [/INST]".
        bool is_inside_turn = true;
        for (const auto * message : chat) {
            const std::string content = strip_message ? trim(message->content) : std::string(message->content);
            const std::string role(message->role);
            if (!is_inside_turn) {
                is_inside_turn = true;
                ss << (add_bos_inside_history ? "<s>[INST] " : "[INST] ");
            }
            if (role == "system") {
                if (support_system_message) {
                    ss << "<<SYS>>\n" << content << "\n<</SYS>>\n\n";
                } else {
                    ss << content << "\n";
                }
            } else if (role == "user") {
                // add_ass has no effect in this format: the reply follows [/INST] directly, with
                // no header of its own.
                ss << content << " [/INST]";
            } else {
                const char * space = space_around_response ? " " : "";
                ss << space << content << space << "</s>";
                is_inside_turn = false;
            }
        }
    } else if (tmpl == "phi3" || (contains("<|assistant|>") && contains("<|end|>"))) {
        for (const auto * message : chat) {
            ss << "<|" << message->role << "|>\n" << message->content << "<|end|>\n";
        }
        if (add_ass) {
            ss << "<|assistant|>\n";
        }
    } else if (tmpl == "zephyr" || contains("<|user|>")) {
        // This test needs only <|user|>, so it must stay after the phi3 one: a text that also
        // holds <|assistant|> and <|end|> belongs there.
        for (const auto * message : chat) {
            ss << "<|" << message->role << "|>" << "\n" << message->content << "<|endoftext|>\n";
        }
        if (add_ass) {
            ss << "<|assistant|>\n";
        }
    } else if (tmpl == "monarch" || contains("bos_token + message['role']")) {
        for (size_t i = 0; i < chat.size(); i++) {
            // The first message goes out without <s>; each later one carries its own.
            ss << (i == 0 ? "" : "<s>") << chat[i]->role << "\n" << chat[i]->content << "</s>\n";
        }
        if (add_ass) {
            ss << "<s>assistant\n";
        }
    } else if (tmpl == "gemma" || contains("<start_of_turn>")) {
        // No system turn: the system text joins the next user turn.
        std::string system_prompt;
        for (const auto * message : chat) {
            std::string role(message->role);
            if (role == "system") {
                // The text is held back until a later turn that is not the model's; a second
                // system message before that replaces it.
                system_prompt = trim(message->content);
                continue;
            }
            if (role == "assistant") {
                // The rename has to come before the test on "model" below, which would otherwise
                // put the system text into an assistant turn.
                role = "model";
            }
            ss << "<start_of_turn>" << role << "\n";
            if (!system_prompt.empty() && role != "model") {
                ss << system_prompt << "\n\n";
                // Cleared once written, so it appears in one turn only. System "Be brief" and user
                // " Hi " give "<start_of_turn>user\nBe brief\n\nHi<end_of_turn>\n".
                system_prompt = "";
            }
            ss << trim(message->content) << "<end_of_turn>\n";
        }
        if (add_ass) {
            ss << "<start_of_turn>model\n";
        }
    } else if (tmpl == "orion" || contains("'\\n\\nAssistant: ' + eos_token")) {
        // The marker tested above has a backslash and an n where a line break would be, since it
        // matches the template's source text, in which the break is still escaped.
        std::string system_prompt;
        for (const auto * message : chat) {
            const std::string role(message->role);
            if (role == "system") {
                system_prompt = message->content;
                continue;
            }
            if (role == "user") {
                ss << "Human: ";
                if (!system_prompt.empty()) {
                    ss << system_prompt << "\n\n";
                    system_prompt = "";
                }
                // Every user message already ends with the assistant label, so add_ass adds
                // nothing in this format.
                ss << message->content << "\n\nAssistant: </s>";
            } else {
                ss << message->content << "</s>";
            }
        }
    } else if (tmpl == "openchat" || contains("GPT4 Correct ")) {
        for (const auto * message : chat) {
            std::string role(message->role);
            if (role == "system") {
                ss << message->content << "<|end_of_turn|>";
            } else {
                // Raises the first letter, "user" to "User", by plain ASCII arithmetic that does
                // not depend on the locale. A role starting with anything else is kept as it is.
                if (!role.empty() && role[0] >= 'a' && role[0] <= 'z') {
                    role[0] = (char) (role[0] - 'a' + 'A');
                }
                ss << "GPT4 Correct " << role << ": " << message->content << "<|end_of_turn|>";
            }
        }
        if (add_ass) {
            ss << "GPT4 Correct Assistant:";
        }
    } else if (tmpl == "vicuna" || tmpl == "vicuna-orca" || (contains("USER: ") && contains("ASSISTANT: "))) {
        // The plain name "vicuna" writes system text bare, followed by a blank line;
        // "vicuna-orca", or a template that holds the label, writes it after "SYSTEM: ".
        const bool system_label = tmpl == "vicuna-orca" || contains("SYSTEM: ");
        for (const auto * message : chat) {
            const std::string role(message->role);
            if (role == "system") {
                if (system_label) {
                    ss << "SYSTEM: " << message->content << "\n";
                } else {
                    ss << message->content << "\n\n";
                }
            } else if (role == "user") {
                ss << "USER: " << message->content << "\n";
            } else if (role == "assistant") {
                // Messages with a role other than system, user or assistant are left out here,
                // while chatml, for one, copies any role into its header.
                ss << "ASSISTANT: " << message->content << "</s>\n";
            }
        }
        if (add_ass) {
            ss << "ASSISTANT:";
        }
    } else if (tmpl == "deepseek" || (contains("### Instruction:") && contains("<|EOT|>"))) {
        for (const auto * message : chat) {
            const std::string role(message->role);
            if (role == "system") {
                ss << message->content;
            } else if (role == "user") {
                ss << "### Instruction:\n" << message->content << "\n";
            } else if (role == "assistant") {
                ss << "### Response:\n" << message->content << "\n<|EOT|>\n";
            }
        }
        if (add_ass) {
            ss << "### Response:\n";
        }
    } else if (tmpl == "command-r" || (contains("<|START_OF_TURN_TOKEN|>") && contains("<|USER_TOKEN|>"))) {
        for (const auto * message : chat) {
            const std::string role(message->role);
            const char * turn = role == "system"    ? "<|START_OF_TURN_TOKEN|><|SYSTEM_TOKEN|>"
                              : role == "user"      ? "<|START_OF_TURN_TOKEN|><|USER_TOKEN|>"
                              : role == "assistant" ? "<|START_OF_TURN_TOKEN|><|CHATBOT_TOKEN|>"
                                                    : nullptr;
            // An unknown role has a null turn and its message is skipped; streaming the null
            // pointer would be undefined behaviour.
            if (turn != nullptr) {
                ss << turn << trim(message->content) << "<|END_OF_TURN_TOKEN|>";
            }
        }
        if (add_ass) {
            ss << "<|START_OF_TURN_TOKEN|><|CHATBOT_TOKEN|>";
        }
    } else if (tmpl == "llama3" || (contains("<|start_header_id|>") && contains("<|end_header_id|>"))) {
        for (const auto * message : chat) {
            ss << "<|start_header_id|>" << message->role << "<|end_header_id|>\n\n" << trim(message->content) << "<|eot_id|>";
        }
        if (add_ass) {
            ss << "<|start_header_id|>assistant<|end_header_id|>\n\n";
        }
    } else {
        // dest is left untouched, and the caller turns false into -1.
        return false;
    }
    // A write the buffer could not grow for only sets the stream's bad bit; the text would be cut.
    if (ss.fail()) {
        // The throw ends in llama_chat_apply_template, which logs it and returns -1, so a cut
        // prompt is never handed out.
        throw std::bad_alloc();
    }
    dest = ss.str();
    return true;
}

int32_t chat_apply_template(const llama_model * model, const char * tmpl, const llama_chat_message * chat,
                            size_t n_msg, bool add_ass, char * buf, int32_t length) {
    // Building a std::string from a null pointer is undefined, so null is swapped for an empty
    // text that is overwritten below.
    std::string curr_tmpl(tmpl == nullptr ? "" : tmpl);
    if (tmpl == nullptr) {
        // The model is needed only when no template is given; with one, it may be null.
        LLAMA_ASSERT(model != nullptr);
        std::vector<char> model_template(2048, 0);
        const int32_t res = llama_model_meta_val_str(model, "tokenizer.chat_template", model_template.data(), model_template.size());
        // A negative result means the model supplied no template text, and chatml is used instead.
        curr_tmpl = res < 0 ? std::string("chatml") : std::string(model_template.data());
    }

    std::vector<const llama_chat_message *> messages(n_msg);
    for (size_t i = 0; i < n_msg; i++) {
        // Only pointers are kept, so the caller's array must stay valid during the call. Role and
        // content are read as zero-terminated strings and must not be null.
        messages[i] = &chat[i];
    }

    std::string formatted;
    if (!apply_template(curr_tmpl, messages, add_ass, formatted)) {
        return -1;
    }
    // Checked before the cast below: a larger size would not survive as int32_t and could look
    // like the negative error result.
    if (formatted.size() > (size_t) INT32_MAX) {
        // The public name is spelled out because __func__ would give chat_apply_template here.
        llama_log_error("%s: failed to format the chat: %zu bytes do not fit the int32 length\n",
                        "llama_chat_apply_template", formatted.size());
        return -1;
    }
    // A null buffer or a length of zero or less skips the copy, which lets a caller ask for the
    // size first.
    if (buf != nullptr && length > 0) {
        // At most length bytes are written. If the text has that many or more, no terminating zero
        // is added; if it is shorter, the rest of the buffer is filled with zeros.
        strncpy(buf, formatted.c_str(), (size_t) length);
    }
    // This is the full size without a terminator, even when the copy was cut: a 40-byte text with
    // length 16 still returns 40, so a result of length or more tells the caller to retry with a
    // larger buffer.
    return (int32_t) formatted.size();
}

} // namespace

int32_t llama_chat_apply_template(const llama_model * model, const char * tmpl, const llama_chat_message * chat,
                                  size_t n_msg, bool add_ass, char * buf, int32_t length) {
    // Covers every allocation of the call, including the message list and the template copy, so
    // running out of memory becomes the same -1 as an unknown format.
    try {
        return chat_apply_template(model, tmpl, chat, n_msg, add_ass, buf, length);
    } catch (const std::bad_alloc &) {
        llama_log_error("%s: failed to allocate the formatted chat\n", __func__);
        return -1;
    }
}
