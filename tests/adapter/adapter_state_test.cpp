// The adapter's process-wide state as the library leaves it at load, before any call: checked in
// a fresh process (the death-test child re-executes this program and runs only the check), so
// no earlier test can have written to it.
#include "adapter-state.h"
#include "load/rwkv-vocab.h"
#include "util/base64.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

namespace {

int failures = 0;

void expect(bool ok, const char * what) {
    if (!ok) {
        fprintf(stderr, "start-up value wrong: %s\n", what);
        ++failures;
    }
}

#define EXPECT_STARTUP(cond) expect((cond), #cond)

void check_startup_state_and_exit() {
    EXPECT_STARTUP(executable_path.empty() && lora_filename.empty() && lora_base.empty() && mmproj_filename.empty());
    EXPECT_STARTUP(grammar_source.empty() && image_signature.empty() && model_path.empty());
    EXPECT_STARTUP(stream_output.empty() && pending_output.empty() && final_output.empty());
    EXPECT_STARTUP(rwkv_vocab.empty() && generated_tokens.empty() && request_images.empty());
    EXPECT_STARTUP(last_n_tokens.empty() && context_tokens.empty() && logits.empty() && smart_buffer.empty());
    EXPECT_STARTUP(stop_texts.empty() && stop_token_ids.empty() && banned_texts.empty() && banned_ids.empty());
    EXPECT_STARTUP(top_picks.empty() && logit_biases.empty());
    EXPECT_STARTUP(parsed_grammar.rules.empty() && parsed_grammar.rule_ids.empty());
    EXPECT_STARTUP(token_count_ids.empty() && adapter_params == nullptr && grammar == nullptr);

    // What the polling entries report before any request.
    EXPECT_STARTUP(get_last_stop_reason() == STOP_NONE && get_last_seed() == -1);
    EXPECT_STARTUP(get_last_token_count() == 0 && get_total_gens() == 0 && get_total_img_gens() == 0);
    EXPECT_STARTUP(get_last_eval_time() == 0.0f && get_last_process_time() == 0.0f && !has_finished());
    EXPECT_STARTUP(get_stream_count() == 0 && new_token(0) == nullptr);

    EXPECT_STARTUP(base64_alphabet.size() == 64);
    EXPECT_STARTUP(base64_alphabet.find('A') == 0 && base64_alphabet.find('a') == 26);
    EXPECT_STARTUP(base64_alphabet.find('0') == 52 && base64_alphabet.find('+') == 62 && base64_alphabet.find('/') == 63);

    EXPECT_STARTUP(special.size() == 256);
    EXPECT_STARTUP(std::set<std::string>(special.begin(), special.end()).size() == 256);
    EXPECT_STARTUP(special[0] == "\xC4\x80");   // U+0100
    EXPECT_STARTUP(special[32] == "\xC4\xA0");  // U+0120
    EXPECT_STARTUP(special[33] == "!" && special[126] == "~");
    EXPECT_STARTUP(special[127] == "\xC4\xA1"); // U+0121
    EXPECT_STARTUP(special[160] == "\xC5\x82"); // U+0142
    EXPECT_STARTUP(special[161] == "\xC2\xA1"); // U+00A1
    EXPECT_STARTUP(special[172] == "\xC2\xAC"); // U+00AC
    EXPECT_STARTUP(special[173] == "\xC5\x83"); // U+0143
    EXPECT_STARTUP(special[174] == "\xC2\xAE"); // U+00AE
    EXPECT_STARTUP(special[255] == "\xC3\xBF"); // U+00FF
    bool lengths_ok = true;
    for (int b = 0; b < 256; ++b) {
        lengths_ok = lengths_ok && special[b].size() == (b >= 33 && b <= 126 ? 1u : 2u);
    }
    EXPECT_STARTUP(lengths_ok);
    exit(failures == 0 ? 0 : 1);
}

TEST(AdapterStartupState, FreshProcessHoldsTheStartupValues) {
    // A forked child would inherit what the tests before this one wrote; the threadsafe style
    // starts the program anew. The flag is restored after the test.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(check_startup_state_and_exit(), testing::ExitedWithCode(0), "");
}

} // namespace
