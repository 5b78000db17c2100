// The grammar through the flat interface, over a loaded vocabulary: token texts come from the
// model's piece cache (special tokens rendered), the end-of-generation ids from the model.
#include "../vocab/vocab_fixture.h"

#include "grammar/llama-grammar.h"
#include "model/llama-model.h"
#include "runtime/llama-context.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

using E = llama_grammar_element;

// root ::= " hello" " world" | "é"
std::vector<std::vector<E>> hello_rules() {
    // Each CHAR opens a class of its own, since only CHAR_ALT elements extend the one before, so
    // the twelve characters of " hello world" become twelve one-item classes matched in order.
    std::vector<E> root;
    for (char c : std::string(" hello world")) {
        root.push_back({ LLAMA_GRETYPE_CHAR, (uint32_t) (uint8_t) c });
    }
    // ALT closes the first alternative. Rules hold code points, not bytes: é is the single element
    // 0xE9 here, while a token text spells it as the two bytes C3 A9.
    root.push_back({ LLAMA_GRETYPE_ALT, 0 });
    root.push_back({ LLAMA_GRETYPE_CHAR, 0xE9 });
    root.push_back({ LLAMA_GRETYPE_END, 0 });
    return { root };
}

// The ids whose text continues text as a byte prefix of one of the members.
std::vector<llama_token> expected_allowed(const llama_model * model, const std::string & text, bool is_member) {
    const std::string members[] = { " hello world", "\xC3\xA9" };
    std::vector<llama_token> out;
    for (llama_token t = 0; t < (llama_token) model->vocab.cache_token_to_piece.size(); t++) {
        const std::string & piece = model->vocab.cache_token_to_piece[t];
        if (llama_token_is_eog(model, t)) {
            // End-of-generation ids are judged by is_member alone, before their text is looked at,
            // so a rendered special token cannot match as text.
            if (is_member) {
                out.push_back(t);
            }
            continue;
        }
        for (const std::string & m : members) {
            // With text " hello" and piece " wor", the first ten bytes of the member are compared
            // with " hello wor". A joined text longer than the member differs in length and fails.
            // An empty piece would match wherever text itself is a prefix, hence the guard.
            if (!piece.empty() && m.compare(0, text.size() + piece.size(), text + piece) == 0) {
                out.push_back(t);
                break;
            }
        }
    }
    return out;
}

// Runs the filter over equal logits and reads the survivors back as those still finite. The result
// follows id order, as expected_allowed does, so the two vectors compare directly.
std::vector<llama_token> allowed(llama_context * ctx, const llama_grammar * g) {
    const size_t n = ctx->model->vocab.cache_token_to_piece.size();
    std::vector<llama_token_data> data;
    // expected_allowed never lists this extra id, so the comparisons also require the filter to
    // refuse it.
    for (size_t i = 0; i < n + 1; i++) { // one id past the vocabulary
        data.push_back({ (llama_token) i, 1.0f, 0.0f });
    }
    llama_token_data_array a = { data.data(), data.size(), false };
    llama_sample_grammar(ctx, &a, g);
    std::vector<llama_token> out;
    for (const auto & c : data) {
        if (std::isfinite(c.logit)) {
            out.push_back(c.id);
        }
    }
    return out;
}

// Members are destroyed in reverse order: the grammar goes first, then the rules it was built
// from, the context, and last the model that the context points to.
class GrammarModel : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(model, nullptr);
        ctx.model = model.get();
        std::vector<const E *> ptrs = { rules[0].data() };
        grammar.reset(llama_grammar_init(ptrs.data(), 1, 0));
    }

    model_ptr                   model = load_tiny_vocab(tiny_vocab_spm());
    llama_context               ctx;
    std::vector<std::vector<E>> rules = hello_rules();
    std::unique_ptr<llama_grammar, decltype(&llama_grammar_free)> grammar{ nullptr, llama_grammar_free };
};

TEST_F(GrammarModel, FiltersAndAcceptsTheModelsPieces) {
    std::string text;
    EXPECT_FALSE(expected_allowed(model.get(), text, false).empty());
    EXPECT_EQ(allowed(&ctx, grammar.get()), expected_allowed(model.get(), text, false));
    EXPECT_GT(ctx.t_sample_us, -1);

    // The text grows to " hello", " hello wor", " hello worl" and " hello world"; only the last is
    // a full member, so only there are the end-of-generation ids expected.
    for (const std::string & piece : { WORD_START + "hello", WORD_START + "wor", std::string("l"), std::string("d") }) {
        const llama_token t = token_id(model.get(), piece);
        ASSERT_GE(t, 0) << piece;
        llama_grammar_accept_token(&ctx, grammar.get(), t);
        text += model->vocab.cache_token_to_piece[t];
        EXPECT_EQ(allowed(&ctx, grammar.get()), expected_allowed(model.get(), text, text == " hello world")) << text;
    }
    EXPECT_EQ(ctx.n_sample, 0);
    const llama_token eos = llama_token_eos(model.get());
    ASSERT_TRUE(llama_token_is_eog(model.get(), eos));
    llama_grammar_accept_token(&ctx, grammar.get(), eos);
}

// An end of generation the grammar allows is not sampling work: it books no time. Repeated so
// that a call timed even for a fraction of a microsecond would show.
TEST_F(GrammarModel, AllowedEndOfGenerationBooksNoTime) {
    const llama_token e9_lead = token_id(model.get(), "<0xC3>");
    const llama_token e9_tail = token_id(model.get(), "<0xA9>");
    ASSERT_GE(e9_lead, 0);
    ASSERT_GE(e9_tail, 0);
    llama_grammar_accept_token(&ctx, grammar.get(), e9_lead);
    llama_grammar_accept_token(&ctx, grammar.get(), e9_tail);
    const llama_token eos = llama_token_eos(model.get());
    ASSERT_TRUE(llama_grammar_may_end(*grammar));

    // Clears what the two byte tokens may have booked, so that the total covers the loop alone.
    ctx.t_sample_us = 0;
    for (int i = 0; i < 100000; i++) {
        llama_grammar_accept_token(&ctx, grammar.get(), eos);
    }
    EXPECT_EQ(ctx.t_sample_us, 0);
    EXPECT_TRUE(llama_grammar_may_end(*grammar));
}

TEST_F(GrammarModel, PendingByteTokenCompletesTheCharacter) {
    const llama_token c3 = token_id(model.get(), "<0xC3>");
    ASSERT_GE(c3, 0);
    llama_grammar_accept_token(&ctx, grammar.get(), c3);
    // With C3 pending, the only text that fits is the single byte A9. After it the member is
    // complete, and just the end-of-generation ids remain.
    EXPECT_EQ(allowed(&ctx, grammar.get()), expected_allowed(model.get(), "\xC3", false));
    llama_grammar_accept_token(&ctx, grammar.get(), token_id(model.get(), "<0xA9>"));
    EXPECT_EQ(allowed(&ctx, grammar.get()), expected_allowed(model.get(), "\xC3\xA9", true));
}

} // namespace
