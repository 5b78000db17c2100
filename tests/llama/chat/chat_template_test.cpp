// Chat templates: one conversation in every format, by name and by marker texts, with and without
// the assistant start; a role no format names; unknown templates, the bounded copy, and the
// template a model carries.
#include "../vocab/vocab_fixture.h"

#include "test-names.h"
#include "test-sanitizers.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Checks llama_chat_apply_template against literal texts. Most tests go through apply, which
// measures the result, then formats it into a buffer of that size; the tables of cases feed the
// parameterised suites. ChatFormat fixes the text of each named format, and ChatMarkers then only
// has to compare a template text with a named one. The remaining tests cover the buffer contract,
// templates stored in a model and two cases that need a child process. The blanks around "Hi
// there" in this conversation show which formats trim their content.
const std::vector<llama_chat_message> conversation = {
    { "system", "You are helpful." },
    { "user", "  Hi there  " },
    { "assistant", "Hello!" },
    { "user", "Bye" },
};

// The formatted text, or "<-1>" for an unsupported template.
std::string apply(const llama_model * model, const char * tmpl, const std::vector<llama_chat_message> & chat, bool add_ass) {
    // With no buffer and length 0 the call only reports the length of the full text.
    const int32_t n = llama_chat_apply_template(model, tmpl, chat.data(), chat.size(), add_ass, nullptr, 0);
    // The error becomes text, so a test can compare it like any other result: -1 gives "<-1>".
    if (n < 0) {
        return "<" + std::to_string(n) + ">";
    }
    std::string out((size_t) n, '\0');
    // The buffer has exactly n bytes, with no room for a terminator, and the second call must
    // report the same length.
    EXPECT_EQ(llama_chat_apply_template(model, tmpl, chat.data(), chat.size(), add_ass, out.data(), n), n);
    return out;
}

// One format and its expected output. The same type serves other_role_formats, whose rows leave
// assistant null because ChatOtherRole does not read it.
struct format_case {
    // Written with an underscore where the template has a hyphen ("command_r" for "command-r"), as
    // gtest allows no hyphen in the name of a parameterised test.
    const char * name;
    const char * tmpl;
    const char * text;      // the conversation
    // Empty for llama2 and orion, whose user turn already ends where the reply begins, with
    // "[/INST]" or "Assistant: </s>".
    const char * assistant; // what add_ass appends
};
TEST_ROW_NAME(format_case, name)

const format_case formats[] = {
    { "chatml", "chatml",
      "<|im_start|>system\nYou are helpful.<|im_end|>\n<|im_start|>user\n  Hi there  <|im_end|>\n"
      "<|im_start|>assistant\nHello!<|im_end|>\n<|im_start|>user\nBye<|im_end|>\n",
      "<|im_start|>assistant\n" },
    { "llama2", "llama2",
      "[INST] You are helpful.\n  Hi there   [/INST]Hello!</s>[INST] Bye [/INST]", "" },
    { "llama2_sys_bos", "{{ bos_token + '[INST] ' }} <<SYS>>",
      "[INST] <<SYS>>\nYou are helpful.\n<</SYS>>\n\n  Hi there   [/INST]Hello!</s><s>[INST] Bye [/INST]", "" },
    { "llama2_strip_space", "[INST] {{ content.strip() }} {{ ' ' + eos_token }}",
      "[INST] You are helpful.\nHi there [/INST] Hello! </s>[INST] Bye [/INST]", "" },
    { "phi3", "phi3",
      "<|system|>\nYou are helpful.<|end|>\n<|user|>\n  Hi there  <|end|>\n<|assistant|>\nHello!<|end|>\n<|user|>\nBye<|end|>\n",
      "<|assistant|>\n" },
    { "zephyr", "zephyr",
      "<|system|>\nYou are helpful.<|endoftext|>\n<|user|>\n  Hi there  <|endoftext|>\n<|assistant|>\nHello!<|endoftext|>\n"
      "<|user|>\nBye<|endoftext|>\n",
      "<|assistant|>\n" },
    { "monarch", "monarch",
      "system\nYou are helpful.</s>\n<s>user\n  Hi there  </s>\n<s>assistant\nHello!</s>\n<s>user\nBye</s>\n",
      "<s>assistant\n" },
    { "gemma", "gemma",
      "<start_of_turn>user\nYou are helpful.\n\nHi there<end_of_turn>\n<start_of_turn>model\nHello!<end_of_turn>\n"
      "<start_of_turn>user\nBye<end_of_turn>\n",
      "<start_of_turn>model\n" },
    { "orion", "orion",
      "Human: You are helpful.\n\n  Hi there  \n\nAssistant: </s>Hello!</s>Human: Bye\n\nAssistant: </s>", "" },
    { "openchat", "openchat",
      "You are helpful.<|end_of_turn|>GPT4 Correct User:   Hi there  <|end_of_turn|>GPT4 Correct Assistant: Hello!<|end_of_turn|>"
      "GPT4 Correct User: Bye<|end_of_turn|>",
      "GPT4 Correct Assistant:" },
    { "vicuna", "vicuna",
      "You are helpful.\n\nUSER:   Hi there  \nASSISTANT: Hello!</s>\nUSER: Bye\n", "ASSISTANT:" },
    { "vicuna_orca", "vicuna-orca",
      "SYSTEM: You are helpful.\nUSER:   Hi there  \nASSISTANT: Hello!</s>\nUSER: Bye\n", "ASSISTANT:" },
    { "deepseek", "deepseek",
      "You are helpful.### Instruction:\n  Hi there  \n### Response:\nHello!\n<|EOT|>\n### Instruction:\nBye\n",
      "### Response:\n" },
    { "command_r", "command-r",
      "<|START_OF_TURN_TOKEN|><|SYSTEM_TOKEN|>You are helpful.<|END_OF_TURN_TOKEN|>"
      "<|START_OF_TURN_TOKEN|><|USER_TOKEN|>Hi there<|END_OF_TURN_TOKEN|>"
      "<|START_OF_TURN_TOKEN|><|CHATBOT_TOKEN|>Hello!<|END_OF_TURN_TOKEN|>"
      "<|START_OF_TURN_TOKEN|><|USER_TOKEN|>Bye<|END_OF_TURN_TOKEN|>",
      "<|START_OF_TURN_TOKEN|><|CHATBOT_TOKEN|>" },
    { "llama3", "llama3",
      "<|start_header_id|>system<|end_header_id|>\n\nYou are helpful.<|eot_id|>"
      "<|start_header_id|>user<|end_header_id|>\n\nHi there<|eot_id|>"
      "<|start_header_id|>assistant<|end_header_id|>\n\nHello!<|eot_id|>"
      "<|start_header_id|>user<|end_header_id|>\n\nBye<|eot_id|>",
      "<|start_header_id|>assistant<|end_header_id|>\n\n" },
};

class ChatFormat : public testing::TestWithParam<format_case> {};

TEST_P(ChatFormat, WritesTheConversation) {
    const format_case & fc = GetParam();
    EXPECT_EQ(apply(nullptr, fc.tmpl, conversation, false), fc.text);
    // Asking for the assistant start may only append: everything before it must equal the text
    // without it.
    EXPECT_EQ(apply(nullptr, fc.tmpl, conversation, true), std::string(fc.text) + fc.assistant);
}

INSTANTIATE_TEST_SUITE_P(Chat, ChatFormat, testing::ValuesIn(formats), test_names::param_name);

// A role the formats do not name: most write it like any turn, three leave it out.
const std::vector<llama_chat_message> tool_conversation = {
    { "user", "Hi" },
    { "tool", "42" },
    { "user", "Bye" },
};

// vicuna, deepseek and command-r drop the "42" of the tool turn. llama2 and orion write it bare,
// as they do an assistant's reply, and openchat capitalises the role to "Tool". The others put the
// role name in their usual turn header.
const format_case other_role_formats[] = {
    { "chatml", "chatml",
      "<|im_start|>user\nHi<|im_end|>\n<|im_start|>tool\n42<|im_end|>\n<|im_start|>user\nBye<|im_end|>\n", nullptr },
    { "llama2", "llama2", "[INST] Hi [/INST]42</s>[INST] Bye [/INST]", nullptr },
    { "phi3", "phi3", "<|user|>\nHi<|end|>\n<|tool|>\n42<|end|>\n<|user|>\nBye<|end|>\n", nullptr },
    { "zephyr", "zephyr", "<|user|>\nHi<|endoftext|>\n<|tool|>\n42<|endoftext|>\n<|user|>\nBye<|endoftext|>\n", nullptr },
    { "monarch", "monarch", "user\nHi</s>\n<s>tool\n42</s>\n<s>user\nBye</s>\n", nullptr },
    { "gemma", "gemma",
      "<start_of_turn>user\nHi<end_of_turn>\n<start_of_turn>tool\n42<end_of_turn>\n<start_of_turn>user\nBye<end_of_turn>\n",
      nullptr },
    { "orion", "orion", "Human: Hi\n\nAssistant: </s>42</s>Human: Bye\n\nAssistant: </s>", nullptr },
    { "openchat", "openchat",
      "GPT4 Correct User: Hi<|end_of_turn|>GPT4 Correct Tool: 42<|end_of_turn|>GPT4 Correct User: Bye<|end_of_turn|>",
      nullptr },
    { "vicuna", "vicuna", "USER: Hi\nUSER: Bye\n", nullptr },
    { "deepseek", "deepseek", "### Instruction:\nHi\n### Instruction:\nBye\n", nullptr },
    { "command_r", "command-r",
      "<|START_OF_TURN_TOKEN|><|USER_TOKEN|>Hi<|END_OF_TURN_TOKEN|><|START_OF_TURN_TOKEN|><|USER_TOKEN|>Bye<|END_OF_TURN_TOKEN|>",
      nullptr },
    { "llama3", "llama3",
      "<|start_header_id|>user<|end_header_id|>\n\nHi<|eot_id|><|start_header_id|>tool<|end_header_id|>\n\n42<|eot_id|>"
      "<|start_header_id|>user<|end_header_id|>\n\nBye<|eot_id|>",
      nullptr },
};

class ChatOtherRole : public testing::TestWithParam<format_case> {};

// Only the form without the assistant start is compared, since ChatFormat already covers what that
// appends.
TEST_P(ChatOtherRole, IsWrittenOrLeftOutByTheFormat) {
    EXPECT_EQ(apply(nullptr, GetParam().tmpl, tool_conversation, false), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Chat, ChatOtherRole, testing::ValuesIn(other_role_formats), test_names::param_name);

// Template texts that select a format by their markers, and the format they select.
struct marker_case {
    const char * name;
    // A fragment with just enough marker text to be recognised; it is searched for markers, not
    // run as a template.
    const char * tmpl;
    const char * format;
};
TEST_ROW_NAME(marker_case, name)

class ChatMarkers : public testing::TestWithParam<marker_case> {};

TEST_P(ChatMarkers, SelectTheirFormat) {
    const marker_case & mc = GetParam();
    // The right side uses the format's plain name, whose output ChatFormat fixes, so no expected
    // text is repeated here.
    EXPECT_EQ(apply(nullptr, mc.tmpl, conversation, true), apply(nullptr, mc.format, conversation, true));
}

// Some markers overlap, so the order in which the formatter tests them matters. "<|user|>" alone
// selects zephyr, but together with "<|assistant|>" and "<|end|>" it must select phi3. In the same
// way "SYSTEM: " beside the two vicuna labels selects vicuna-orca. The doubled backslashes in the
// orion row put a literal backslash and n in the template.
INSTANTIATE_TEST_SUITE_P(Chat, ChatMarkers, testing::Values(
    marker_case{ "chatml", "{% for m in messages %}<|im_start|>{{ m.role }}{% endfor %}", "chatml" },
    marker_case{ "llama2", "{{ '[INST] ' + message['content'] }}", "llama2" },
    marker_case{ "phi3", "{{ '<|assistant|>' }}{{ '<|end|>' }}", "phi3" },
    marker_case{ "zephyr", "{{ '<|user|>' }}", "zephyr" },
    marker_case{ "monarch", "{{ bos_token + message['role'] }}", "monarch" },
    marker_case{ "gemma", "{{ '<start_of_turn>' + role }}", "gemma" },
    marker_case{ "orion", "{{ '\\n\\nAssistant: ' + eos_token }}", "orion" },
    marker_case{ "openchat", "{{ 'GPT4 Correct ' + role }}", "openchat" },
    marker_case{ "vicuna", "{{ 'USER: ' }}{{ 'ASSISTANT: ' }}", "vicuna" },
    marker_case{ "vicuna_system_label", "{{ 'SYSTEM: ' }}{{ 'USER: ' }}{{ 'ASSISTANT: ' }}", "vicuna-orca" },
    marker_case{ "deepseek", "### Instruction: ... <|EOT|>", "deepseek" },
    marker_case{ "command_r", "<|START_OF_TURN_TOKEN|><|USER_TOKEN|>", "command-r" },
    marker_case{ "llama3", "<|start_header_id|>x<|end_header_id|>", "llama3" },
    marker_case{ "phi3_marker_before_zephyr", "<|user|><|assistant|><|end|>", "phi3" }),
    test_names::param_name);

TEST(ChatTemplate, UnknownTemplateGivesMinusOneAndLeavesTheBuffer) {
    // Filled beforehand, so that any write on the failing path would show.
    char buf[8] = "keep";
    EXPECT_EQ(llama_chat_apply_template(nullptr, "foo", conversation.data(), conversation.size(), true, buf, sizeof(buf)), -1);
    EXPECT_STREQ(buf, "keep");
    // A real template newline (not the backslash-n pair orion's marker holds) is not orion's marker.
    EXPECT_EQ(apply(nullptr, "'\n\nAssistant: ' + eos_token", conversation, true), "<-1>");
}

TEST(ChatTemplate, ShortBufferGetsThePrefixAndTheFullLength) {
    const std::string full = apply(nullptr, "chatml", conversation, false);
    char buf[8];
    memset(buf, 'x', sizeof(buf));
    // The return value is the length of the full text, not of what was copied, so a caller can
    // tell that the text was cut. Here the full text has 156 bytes, the call returns 156 and the
    // buffer receives "<|im_".
    EXPECT_EQ(llama_chat_apply_template(nullptr, "chatml", conversation.data(), conversation.size(), false, buf, 5),
              (int32_t) full.size());
    EXPECT_EQ(std::string(buf, 5), full.substr(0, 5));
    EXPECT_EQ(buf[5], 'x'); // no terminator
    // A longer buffer is zero-filled after the text.
    std::vector<char> big(full.size() + 4, 'x');
    llama_chat_apply_template(nullptr, "chatml", conversation.data(), conversation.size(), false, big.data(), (int32_t) big.size());
    // Reading the buffer as a C string works only because of the zero fill: of its 160 bytes the
    // last 4 are zeros. A buffer of exactly 156 bytes would have no terminator.
    EXPECT_EQ(std::string(big.data()), full);
    EXPECT_EQ(big.back(), '\0');
}

TEST(ChatTemplate, EmptyConversation) {
    EXPECT_EQ(apply(nullptr, "chatml", {}, true), "<|im_start|>assistant\n");
    // llama2 writes its opening "[INST] " before it looks at any message, so even an empty chat
    // gives text.
    EXPECT_EQ(apply(nullptr, "llama2", {}, true), "[INST] ");
}

TEST(ChatTemplate, GemmaSystemBeforeAssistantOnlyIsNeverWritten) {
    // Gemma has no system turn: the system text is held back and put in front of the next user
    // message, as the gemma row in formats shows. With no user message after it, "S" has nowhere
    // to go and only the reply is written.
    EXPECT_EQ(apply(nullptr, "gemma", { { "system", "S" }, { "assistant", "A" } }, false),
              "<start_of_turn>model\nA<end_of_turn>\n");
}

model_ptr model_with_template(const std::string * tmpl) {
    return load_tiny_vocab(tiny_vocab_spm(), [tmpl](gguf_context * meta) {
        // A null pointer leaves the key out, which is not the same as storing an empty template.
        // The lambda holds only the pointer, so the caller's string must live until the load is
        // done.
        if (tmpl != nullptr) {
            gguf_set_val_str(meta, "tokenizer.chat_template", tmpl->c_str());
        }
    });
}

TEST(ChatTemplate, TheModelsTemplate) {
    const model_ptr none = model_with_template(nullptr);
    ASSERT_NE(none, nullptr);
    // A null template asks for the model's own, and a model without one is formatted as chatml.
    EXPECT_EQ(apply(none.get(), nullptr, conversation, true), apply(nullptr, "chatml", conversation, true));

    const std::string by_name = "llama3";
    const model_ptr named = model_with_template(&by_name);
    ASSERT_NE(named, nullptr);
    // The stored text may be a plain format name as well as a template.
    EXPECT_EQ(apply(named.get(), nullptr, conversation, true), apply(nullptr, "llama3", conversation, true));

    // Only the first 2047 bytes are searched.
    const std::string late_marker = std::string(2047, ' ') + "<|im_start|>";
    const model_ptr late = model_with_template(&late_marker);
    ASSERT_NE(late, nullptr);
    // The marker starts at offset 2047, just past the searched part, so the formatter sees nothing
    // but spaces.
    EXPECT_EQ(apply(late.get(), nullptr, conversation, true), "<-1>");
    // The marker is 12 bytes long: 2035 + 12 = 2047, so it ends on the last byte searched and is
    // still found.
    const std::string early_marker = std::string(2035, ' ') + "<|im_start|>";
    const model_ptr early = model_with_template(&early_marker);
    EXPECT_EQ(apply(early.get(), nullptr, conversation, true), apply(nullptr, "chatml", conversation, true));
}

// In a child limited to 1 GiB of address space, 256 turns of one 8 MiB text (2 GiB formatted).
[[noreturn]] void format_a_chat_too_large_for_memory() {
    const std::string content(8u << 20, 'a');
    // The messages all point at the one string, so the input stays at 8 MiB while the output needs
    // 256 times that. The string must outlive the call.
    const std::vector<llama_chat_message> chat(256, llama_chat_message{ "user", content.c_str() });
    rlimit limit;
    limit.rlim_cur = limit.rlim_max = 1ull << 30;
    // Set only after the input exists, so that the allocation of the output is the one to fail.
    // The hard limit goes down too and an ordinary process cannot raise it again, hence the child
    // process.
    setrlimit(RLIMIT_AS, &limit);
    char buf[4] = "abc";
    const int32_t n = llama_chat_apply_template(nullptr, "chatml", chat.data(), chat.size(), false, buf, sizeof(buf));
    // The exit code carries the verdict, because an EXPECT that fails in the child would not be
    // counted by the parent. It is 0 only if the call gave -1 and left the buffer as it was.
    exit(n == -1 && std::string(buf) == "abc" ? 0 : 1);
}

TEST(ChatTemplateDeathTest, TextThatCannotBeAllocatedGivesMinusOne) {
    // AddressSanitizer reserves far more address space than the limit allows.
    SKIP_UNDER_ADDRESS_SANITIZER("a small address-space limit");
    // Both must hold: exit code 0 from the child's own check, and the message on its standard
    // error.
    EXPECT_EXIT(format_a_chat_too_large_for_memory(), testing::ExitedWithCode(0),
                "llama_chat_apply_template: failed to allocate the formatted chat");
}

TEST(ChatTemplateDeathTest, NoTemplateAndNoModel) {
    // Without a template the model is asked for one, so a null model breaks a precondition: the
    // process ends with the failed condition in its output, where an unknown template would just
    // return -1.
    EXPECT_DEATH(llama_chat_apply_template(nullptr, nullptr, conversation.data(), conversation.size(), true, nullptr, 0),
                 "model != nullptr");
}

} // namespace
