// Damaged state blobs: one field at a time made wrong, every truncation point and trailing
// bytes. Each is refused with its reason, and the context it was offered to keeps its state and
// decodes as before.
#include "state_fixture.h"
#include "test-names.h"

#include "runtime/llama-context.h"
#include "runtime/llama-state-io.h"
#include "runtime/llama-state.h"

#include <gtest/gtest.h>

#include <functional>

using namespace state_test;

namespace {

bool contains(const std::string & text, const std::string & what) {
    // An empty text to look for would be found in any log.
    return text.find(what) != std::string::npos;
}

// The blob with another random-state text.
std::vector<uint8_t> with_rng_text(const std::vector<uint8_t> & blob, const std::string & text) {
    // The text's length stands in the first 8 bytes and is rewritten with it, so the fields behind
    // move but still parse. Only the text itself is then at fault, not the blob's structure.
    const uint64_t old_size = get<uint64_t>(blob, 0);
    std::vector<uint8_t> out(8 + text.size() + (blob.size() - 8 - old_size));
    put<uint64_t>(out, 0, text.size());
    memcpy(out.data() + 8, text.data(), text.size());
    // The tail is everything behind the old text, copied unchanged to its new place.
    memcpy(out.data() + 8 + text.size(), blob.data() + 8 + old_size, blob.size() - 8 - old_size);
    return out;
}

std::string rng_text(const std::vector<uint8_t> & blob) {
    return std::string(blob.begin() + 8, blob.begin() + 8 + get<uint64_t>(blob, 0));
}

// Replaces the n-th (from 0) number of the random-state text.
std::string replace_number(const std::string & text, size_t n, const std::string & with) {
    // Each pass moves start past one space, to the first character of the next number. The text
    // must hold at least n spaces.
    size_t start = 0;
    for (size_t i = 0; i < n; ++i) {
        start = text.find(' ', start) + 1;
    }
    // The last number has no space behind it: find gives npos, and min turns that into the end of
    // the text. Number 624 of 625 takes this path.
    const size_t end = std::min(text.find(' ', start), text.size());
    return text.substr(0, start) + with + text.substr(end);
}

// damage gets its own copy of the blob and the offsets of the undamaged one, and returns the bytes
// to offer. reason is the start of the text that follows the function's prefix in the log.
struct damage_case {
    const char * name;
    std::function<std::vector<uint8_t>(std::vector<uint8_t>, const blob_layout &)> damage;
    const char * reason;
};
TEST_ROW_NAME(damage_case, name)

// A blob of a context with 12 cells of sequence 0 and 3 of sequence 1 (3 output rows), offered
// to a context that holds another history.
class StateRefusal : public StateModel {
protected:
    void SetUp() override {
        StateModel::SetUp();
        // Source and target take the same options, so a refusal can come only from the damaged
        // field and not from a difference between the caches.
        source_ = context(false, GGML_TYPE_F16, 64, 2);
        decode_prompt(source_.get(), tokens(12), 0, 0);
        // The second decode leaves its own 3 output rows in the blob, while the cache holds the
        // cells of both prompts: 12 + 3 = 15.
        decode_prompt(source_.get(), tokens(3, 4), 0, 1);
        blob_ = save_state(source_.get());

        target_ = context(false, GGML_TYPE_F16, 64, 2);
        // Another seed and length than the source's prompts, so a restore that went through even
        // in part would show in the saved bytes or the logits.
        decode_prompt(target_.get(), tokens(5, 9));
        before_ = save_state(target_.get());
        // what the target gives for its next token, from a twin
        context_ptr twin = context(false, GGML_TYPE_F16, 64, 2);
        // The twin decodes the same prompt and takes the step in the target's place; stepping the
        // target here would change the state that before_ describes.
        decode_prompt(twin.get(), tokens(5, 9));
        next_ = step(twin.get(), { 3 }, 5);
    }

    // The bytes are compared first, because the step adds a cell at position 5. After this call
    // the target no longer equals before_, so a test can use it only once.
    void expect_untouched() {
        EXPECT_EQ(save_state(target_.get()), before_);
        EXPECT_EQ(step(target_.get(), { 3 }, 5), next_);
    }

    context_ptr                     source_{ nullptr, llama_free };
    context_ptr                     target_{ nullptr, llama_free };
    std::vector<uint8_t>            blob_, before_;
    std::vector<std::vector<float>> next_;
};

class StateDamage : public StateRefusal, public testing::WithParamInterface<damage_case> {};

TEST_P(StateDamage, IsRefusedAndChangesNothing) {
    const damage_case & c = GetParam();
    // The offsets come from the good blob; a damaged size would lead layout_of astray.
    const std::vector<uint8_t> bad = c.damage(blob_, layout_of(blob_));
    log_capture log;
    // The exported call takes no length and reports a refusal as 0, with the reason in the log.
    EXPECT_EQ(llama_state_set_data(target_.get(), bad.data()), 0u);
    EXPECT_TRUE(contains(log.text, std::string("llama_state_set_data: failed to restore the state: ") + c.reason))
        << log.text;
    expect_untouched();
}

template <typename T> std::function<std::vector<uint8_t>(std::vector<uint8_t>, const blob_layout &)>
set_field(size_t blob_layout::*field, size_t extra, T value) {
    // Captures by value, since the table keeps the function long after set_field has returned.
    // extra steps over a leading field: n_outputs + 8 is the first output position, n_outputs + 12
    // the second, cells + 4 the first cell's sequence count and cells + 12 its first sequence id.
    // T is named at each use because it sets how many bytes are written.
    return [=](std::vector<uint8_t> b, const blob_layout & l) {
        put<T>(b, l.*field + extra, value);
        return b;
    };
}

std::function<std::vector<uint8_t>(std::vector<uint8_t>, const blob_layout &)> rng_number(size_t n, std::string v) {
    // Ignores the layout: the text is found from the blob's start, and its length may change.
    return [=](std::vector<uint8_t> b, const blob_layout &) {
        return with_rng_text(b, replace_number(rng_text(b), n, v));
    };
}

// The numbers in the reasons follow from the fixture: 64 cells, a batch of 64 and 2 sequences. 3
// rows of 64 logits make 192. A cell takes 2 layers x (64 + 64) F16 values = 512 bytes, so 15
// cells take 7680 and 14 take 7168. Several cases sit just past a limit, such as 65537 bytes
// against 65536 or 65 cells against 64; those of 2^40 need a check before the count is used to
// read or allocate.
const damage_case k_damages[] = {
    { "rng_size_beyond_the_limit", set_field<uint64_t>(&blob_layout::rng_size, 0, 65537),
      "the random state of 65537 bytes exceeds 65536" },
    { "rng_word_of_33_bits", rng_number(0, "4294967296"), "a random-state number exceeds 32 bits" },
    { "rng_word_with_a_sign", rng_number(3, "-1"), "the random state is not a list of decimal numbers" },
    { "rng_word_with_a_letter", rng_number(5, "12x4"), "the random state is not a list of decimal numbers" },
    { "rng_position_beyond_624", rng_number(624, "625"), "the random-state position 625 is beyond 624" },
    { "rng_number_missing",
      [](std::vector<uint8_t> b, const blob_layout &) {
          const std::string t = rng_text(b);
          return with_rng_text(b, t.substr(t.find(' ') + 1));
      },
      "the random state has 624 numbers, not 625" },
    { "rng_number_extra",
      [](std::vector<uint8_t> b, const blob_layout &) { return with_rng_text(b, rng_text(b) + " 7"); },
      "the random state has more than 625 numbers" },
    { "n_outputs_2_40", set_field<uint64_t>(&blob_layout::n_outputs, 0, 1ull << 40),
      "1099511627776 output rows exceed the batch size 64" },
    { "output_position_beyond_the_batch", set_field<int32_t>(&blob_layout::n_outputs, 8, 64),
      "output batch position 64 is outside [0, 64)" },
    { "negative_output_position", set_field<int32_t>(&blob_layout::n_outputs, 12, -1),
      "output batch position -1 is outside [0, 64)" },
    { "logits_beyond_the_room", set_field<uint64_t>(&blob_layout::logits_size, 0, 1ull << 40),
      "1099511627776 logits exceed the 192 this context keeps for 3 rows" },
    { "embeddings_a_context_does_not_keep", set_field<uint64_t>(&blob_layout::embd_size, 0, 1),
      "1 embedding values exceed the 0 this context keeps for 3 rows" },
    { "v_trans_flipped", set_field<uint32_t>(&blob_layout::v_trans, 0, 0),
      "the state keeps V in rows, this cache transposed" },
    { "kv_head_beyond_the_cache", set_field<uint32_t>(&blob_layout::kv_head, 0, 65),
      "65 cells do not fit this cache of 64" },
    { "kv_head_short_of_the_data", set_field<uint32_t>(&blob_layout::kv_head, 0, 14),
      "7680 bytes of K and V data for 14 cells; this cache's types and widths take 7168" },
    { "kv_buf_size_one_more", set_field<uint64_t>(&blob_layout::kv_buf_size, 0, 7681),
      "7681 bytes of K and V data for 15 cells; this cache's types and widths take 7680" },
    { "seq_id_count_2_40", set_field<uint64_t>(&blob_layout::cells, 4, 1ull << 40),
      "cell 0 holds 1099511627776 sequences, this context at most 2" },
    { "negative_sequence_id", set_field<int32_t>(&blob_layout::cells, 12, -1),
      "cell 0: sequence id -1 is not in ascending order inside [0, 2)" },
    { "sequence_id_beyond_n_seq_max", set_field<int32_t>(&blob_layout::cells, 12, 2),
      "cell 0: sequence id 2 is not in ascending order inside [0, 2)" },
    { "negative_position", set_field<int32_t>(&blob_layout::cells, 0, -5), "cell 0: position -5 with 1 sequences" },
    { "no_position_in_a_used_cell", set_field<int32_t>(&blob_layout::cells, 0, -1),
      "cell 0: position -1 with 1 sequences" },
};
// Each row becomes a test of its own, named by its name field.
INSTANTIATE_TEST_SUITE_P(Fields, StateDamage, testing::ValuesIn(k_damages), test_names::param_name);

TEST_F(StateRefusal, TheBlobAsSavedIsTaken) {
    // the table's base case: the undamaged blob restores, and its fields are where the table says
    const blob_layout l = layout_of(blob_);
    EXPECT_EQ(get<uint64_t>(blob_, l.n_outputs), 3u);
    EXPECT_EQ(get<uint32_t>(blob_, l.kv_head), 15u);
    EXPECT_EQ(get<uint64_t>(blob_, l.kv_buf_size), 7680u); // 2 layers x 15 cells x (64 + 64) F16
    // A restore returns the bytes it read; the whole size shows that no part of the blob was left
    // over.
    EXPECT_EQ(llama_state_set_data(target_.get(), blob_.data()), blob_.size());
    // Saving again gives the same bytes, so all that a blob holds went over, and nothing of the
    // target's earlier history stayed.
    EXPECT_EQ(save_state(target_.get()), blob_);
}

TEST_F(StateRefusal, TheUsedCountIsRecountedFromTheCells) {
    // a wrong stored count would mislead the slot search and the compaction planner later
    std::vector<uint8_t> blob = blob_;
    // 1000 is more than the cache's 64 cells, yet the blob is taken: unlike the fields of the
    // damage table, this one is not a ground for refusal.
    put<uint32_t>(blob, layout_of(blob).kv_used, 1000);
    ASSERT_EQ(llama_state_set_data(target_.get(), blob.data()), blob.size());
    // 12 cells of sequence 0 and 3 of sequence 1.
    EXPECT_EQ(target_->kv_self.used, 15u);
    llama_kv_cache_defrag(target_.get());
    // Position 12 continues sequence 0, which holds 0 to 11. The decode comes after the request to
    // compact, so it must find its slot with the recounted number.
    EXPECT_EQ(step(target_.get(), { 3 }, 12).size(), 1u);
}

TEST_F(StateRefusal, EveryTruncationIsRefused) {
    size_t refused = 0;
    // Starts at 0, the empty input, and stops one byte short of the whole blob.
    for (size_t n = 0; n < blob_.size(); ++n) {
        try {
            // The internal form takes the length and throws llama_state_refusal. The exported one
            // is given no length, so a cut could not be shown to it.
            llama_state_set_data_internal(*target_, blob_.data(), n, false);
            ADD_FAILURE() << "a blob cut to " << n << " bytes was taken";
        } catch (const llama_state_refusal & e) {
            ++refused;
            // The reason matters too: a cut noticed only because a later check met a wrong value
            // would mean that bytes past the end had been used.
            if (!contains(e.what(), "the input ends inside")) {
                ADD_FAILURE() << n << ": " << e.what();
            }
        }
    }
    EXPECT_EQ(refused, blob_.size());
    // Once, after the loop, because the check itself steps the target. It covers what the refused
    // cuts left behind together.
    expect_untouched();
}

TEST_F(StateRefusal, TrailingBytesAreRefusedWhereTheLengthIsKnown) {
    std::vector<uint8_t> longer = blob_;
    longer.push_back(0);
    // The inner handler checks the message and throws again, so that EXPECT_THROW still sees the
    // type.
    EXPECT_THROW(
        {
            try {
                llama_state_set_data_internal(*target_, longer.data(), longer.size(), true);
            } catch (const llama_state_refusal & e) {
                EXPECT_STREQ(e.what(), "1 bytes follow the state");
                throw;
            }
        },
        llama_state_refusal);
    expect_untouched();
    // the memory form knows no length: it takes the blob and leaves what follows
    EXPECT_EQ(llama_state_set_data(target_.get(), longer.data()), blob_.size());
}

TEST_F(StateRefusal, AnotherModelsBlobIsRefused) {
    // the same layer count with other widths: only the K and V byte count tells them apart
    tiny_gguf g;
    // Starts from the reference configuration, so the layer count and the vocabulary stay the
    // same. One KV head of 64 / 2 = 32 values makes K and V half as wide as the reference's 64.
    tiny_llama_config cfg = reference_config();
    cfg.n_embd = 64;
    cfg.n_head = 2;
    cfg.n_head_kv = 1;
    write_reference_llama(g, cfg);
    model_ptr other = load_model(g.write());
    ASSERT_NE(other, nullptr);
    context_ptr ctx = new_context(other.get(), small_params(64));
    ASSERT_NE(ctx, nullptr);
    // tokens() draws from the reference model's vocabulary, which this configuration leaves as it
    // was.
    decode_prompt(ctx.get(), tokens(12));
    const std::vector<uint8_t> blob = save_state(ctx.get());
    log_capture log;
    EXPECT_EQ(llama_state_set_data(target_.get(), blob.data()), 0u);
    // 12 is the cell count of the offered blob; the byte counts behind it are left out of the
    // comparison.
    EXPECT_TRUE(contains(log.text, "bytes of K and V data for 12 cells")) << log.text;
    expect_untouched();
}

} // namespace
