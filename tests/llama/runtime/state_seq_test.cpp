// The state of one sequence: its layout, a sequence moved from one context into another sequence
// id of a context that holds other sequences (through memory and through a file), the messages
// of another cache type or V layout, and broken states and files (a table, every truncation
// point, trailing bytes), each refused while the destination keeps what it held.
#include "state_fixture.h"
#include "test-names.h"
#include "test-sanitizers.h"

#include "failing-requests.h"
#include "../graph/arch_support.h"
#include "model/llama-model.h"
#include "runtime/llama-context.h"
#include "runtime/llama-state.h"
#include "runtime/llama-state-io.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <utility>

#include <unistd.h>

using namespace state_test;

namespace {

bool contains(const std::string & text, const std::string & what) {
    // Tests for a part of the log, so lines that other code writes around the message do no harm.
    return text.find(what) != std::string::npos;
}

// The cells of one sequence: (cell, position) in cell order.
std::vector<std::pair<uint32_t, llama_pos>> cells_of_seq(const llama_context * ctx, llama_seq_id seq) {
    std::vector<std::pair<uint32_t, llama_pos>> cells;
    // Walks the whole cache, so the cells need not be neighbours. A cell shared by several
    // sequences is listed for each of them.
    for (uint32_t i = 0; i < ctx->kv_self.size; ++i) {
        if (ctx->kv_self.cells[i].has_seq_id(seq)) {
            cells.emplace_back(i, ctx->kv_self.cells[i].pos);
        }
    }
    return cells;
}

// The reference model's layer count, from which the section offsets below are computed.
// IsLaidOutByTheTable checks it against the header.
constexpr size_t k_layers = 2;

// Context A: sequence 0 over 8 tokens, sequence 1 over 6 (cells 8 to 13). Context B holds
// sequences 0 and 2 in cells 0 to 7 and sequence 3 after them, of other prompts; A's sequence 1
// goes to B's 3, which lands in the cells it had in A: attention then sums in the same order and
// the continuation is bit for bit A's (cells of other sequences add exact zeros).
class SeqState : public StateModel {
protected:
    void SetUp() override {
        StateModel::SetUp();
        // Two sequences are enough for A. B is made with four, so that id 3 is valid there.
        a_ = context(false, GGML_TYPE_F16, 64, 2);
        decode_prompt(a_.get(), tokens(8, 1), 0, 0);
        decode_prompt(a_.get(), tokens(6, 2), 0, 1);
        b_ = make_b(false, GGML_TYPE_F16);
    }

    // The order of the prompts fixes the cells: sequence 0 takes 0 to 4, sequence 2 takes 5 to 7
    // and sequence 3 takes 8 to 10. Dropping sequence 3 frees everything from 8 on, which is where
    // the 6 restored cells must go. The same arguments give the same contents, so a second call
    // makes a twin.
    context_ptr make_b(bool flash, ggml_type type_k) {
        context_ptr b = context(flash, type_k, 64, 4);
        decode_prompt(b.get(), tokens(5, 3), 0, 0);
        decode_prompt(b.get(), tokens(3, 4), 0, 2);
        decode_prompt(b.get(), tokens(3, 5), 0, 3);
        return b;
    }

    // What B gives for one more token of each of its sequences, and its cells.
    void expect_b_as_before(llama_context * b, const std::vector<uint8_t> & state_before) {
        // Compared before the steps below, which add cells to b.
        EXPECT_EQ(save_state(b), state_before);
        // The options are read back from b itself: V is transposed exactly when flash attention is
        // off, and layer 0 tells the K type.
        context_ptr twin = make_b(!b->kv_self.v_trans, b->kv_self.k_l[0]->type);
        for (llama_seq_id s : { 0, 2, 3 }) {
            // The first free position: sequence 0 holds 5 tokens, sequences 2 and 3 hold 3 each.
            // Both contexts take the steps in the same order, so their caches stay alike from one
            // sequence to the next.
            const llama_pos next = s == 0 ? 5 : 3;
            EXPECT_EQ(step(b, { 7 }, next, s), step(twin.get(), { 7 }, next, s)) << "sequence " << s;
        }
    }

    context_ptr a_{ nullptr, llama_free };
    context_ptr b_{ nullptr, llama_free };
    temp_dir    dir_;
};

TEST_F(SeqState, IsLaidOutByTheTable) {
    const std::vector<uint8_t> st = save_seq(a_.get(), 1);
    ASSERT_EQ(st.size(), llama_state_seq_get_size(a_.get(), 1)) << "exact for F16 caches";
    // The width of size_t; a state that says 4 is refused in the table below.
    EXPECT_EQ(get<uint32_t>(st, 0), 8u);
    EXPECT_EQ(get<uint32_t>(st, 4), 6u);
    EXPECT_EQ(get<uint32_t>(st, 8), 2u);
    EXPECT_EQ(get<uint32_t>(st, 12), 64u); // 2 KV heads of 32
    for (int i = 0; i < 6; ++i) {
        // The positions follow the 16-byte header, one i32 per cell: 6 x 4 = 24 bytes.
        EXPECT_EQ(get<int32_t>(st, 16 + 4 * i), i);
    }
    // layer 0's K section: type, row size, rows
    const size_t k0 = 16 + 24;
    EXPECT_EQ(get<int32_t>(st, k0), (int32_t) GGML_TYPE_F16);
    // 64 F16 values of 2 bytes.
    EXPECT_EQ(get<uint64_t>(st, k0 + 4), 128u);
    // Each of the 4 sections has 12 bytes of type and size before 6 x 128 = 768 bytes of data,
    // 3160 in all. V is transposed here and written as 64 components x 6 cells x 2 bytes, which is
    // also 768.
    EXPECT_EQ(st.size(), 40 + k_layers * 2 * (12 + 6 * 128));

    // a sequence no cell holds: the header and the layer fields
    EXPECT_EQ(save_seq(a_.get(), 11).size(), 16 + 24 * k_layers);
}

// A sequence state built by the table from the given cells' positions and tensor rows, read
// straight from the cache: K rows per layer, then V rows, or with V transposed each V component's
// elements of the cells.
std::vector<uint8_t> seq_state_by_table(const llama_context * ctx, const std::vector<uint32_t> & cells) {
    // Reads the tensors without going through the code under test, so a mistake shared by save and
    // restore cannot cancel itself out.
    const llama_kv_cache & kv = ctx->kv_self;
    const int64_t w_k = ctx->model->hparams.n_embd_k_gqa();
    const int64_t w_v = ctx->model->hparams.n_embd_v_gqa();
    std::vector<uint8_t> out;
    // Appends the value's bytes in the machine's own order. The argument's type decides the width,
    // hence the cast at each call.
    auto add = [&](auto value) {
        const auto * p = (const uint8_t *) &value;
        out.insert(out.end(), p, p + sizeof(value));
    };
    add((uint32_t) 8);
    add((uint32_t) cells.size());
    add((uint32_t) kv.k_l.size());
    // Only V's width is in the header; K's is checked through the row size in each K section.
    add((uint32_t) w_v);
    for (uint32_t c : cells) {
        add((int32_t) kv.cells[c].pos);
    }
    for (const ggml_tensor * k : kv.k_l) {
        const size_t row = ggml_row_size(k->type, w_k);
        add((int32_t) k->type);
        add((uint64_t) row);
        for (uint32_t c : cells) {
            // K keeps one row per cell, so cell c starts at c * row.
            append_tensor_bytes(k, c * row, row, out);
        }
    }
    for (const ggml_tensor * v : kv.v_l) {
        add((int32_t) v->type);
        if (!kv.v_trans) {
            const size_t row = ggml_row_size(v->type, w_v);
            add((uint64_t) row);
            for (uint32_t c : cells) {
                append_tensor_bytes(v, c * row, row, out);
            }
            continue;
        }
        const size_t el = ggml_type_size(v->type);
        // The same field that holds the row size in the other layout. This is why restoring into a
        // cache of the other layout is reported as a size mismatch.
        add((uint64_t) el);
        for (int64_t j = 0; j < w_v; ++j) {
            for (uint32_t c : cells) {
                // Transposed V keeps one component of all cells together, kv.size elements apart
                // from the next. In a cache of 64 with 2-byte elements, component 1 of cell 3 lies
                // at (3 + 1 * 64) * 2 = 134.
                append_tensor_bytes(v, (c + j * kv.size) * el, el, out);
            }
        }
    }
    return out;
}

// The rows of a sequence whose cells are not neighbours, saved and restored into a cache of
// another size behind other cells: the bytes are the tensors' by the table both ways.
TEST_F(SeqState, RowsAreTheTensorsByTheTable) {
    // The two layouts go through different branches, both in the table function and in the code it
    // checks.
    for (bool flash : { false, true }) {
        SCOPED_TRACE(flash ? "V in cell rows" : "V transposed");
        context_ptr a = context(flash, GGML_TYPE_F16, 64, 3);
        decode_prompt(a.get(), tokens(7, 1), 0, 0);
        decode_prompt(a.get(), tokens(5, 2), 0, 2);
        // Removes positions 2 and 3, the end being exclusive. Cells 0, 1 and 4, 5, 6 remain, two
        // runs with a gap between them.
        ASSERT_TRUE(llama_kv_cache_seq_rm(a.get(), 0, 2, 4));
        const std::vector<uint8_t> st = save_seq(a.get(), 0);
        EXPECT_EQ(st, seq_state_by_table(a.get(), { 0, 1, 4, 5, 6 }));

        // With 32 cells instead of 64 the distance between V components differs, so offsets
        // computed with the source's size would hit wrong elements.
        context_ptr b = context(flash, GGML_TYPE_F16, 32, 3);
        decode_prompt(b.get(), tokens(3, 5), 0, 0);
        log_capture log;
        ASSERT_EQ(llama_state_seq_set_data(b.get(), st.data(), 1), st.size()) << log.text;
        // The restored cells start right behind the 3 that sequence 0 occupies.
        ASSERT_EQ(b->kv_self.head, 3u);
        // The gap closes in the cells, 3 to 7, but not in the positions, which stay 0, 1, 4, 5, 6;
        // otherwise the states would differ.
        EXPECT_EQ(seq_state_by_table(b.get(), { 3, 4, 5, 6, 7 }), st);
    }
}

// The list of a sequence's runs of cells is what a save into memory allocates: when the host
// refuses it, the save gives 0 after its error line instead of letting std::bad_alloc out, and
// the next save is whole.
TEST_F(SeqState, RunListTheHostRefusesFailsTheSave) {
    SKIP_UNDER_ADDRESS_SANITIZER("an operator new that throws when no memory is left");
    const std::vector<uint8_t> expected = save_seq(a_.get(), 1);
    // Allocated before the failure is armed, so this buffer cannot be the request that is refused.
    std::vector<uint8_t> out(llama_state_seq_get_size(a_.get(), 1));
    // Starts at 1, so that the 0 expected below has to come from the call.
    size_t n = 1;
    bool has_thrown = false;
    {
        log_capture log;
        // Sequence 1 lies in neighbouring cells, a single run, so the list's first allocation is
        // one pair. The request is picked out by that size.
        failing_requests::next_of_size = sizeof(std::pair<uint32_t, uint32_t>);
        try {
            n = llama_state_seq_get_data(a_.get(), out.data(), 1);
        } catch (const std::bad_alloc &) {
            has_thrown = true;
        }
        // Reads and disarms in one step, before anything else allocates. A value still set means
        // that no request of that size came and the test proved nothing.
        EXPECT_EQ(failing_requests::next_of_size.exchange(0), 0u) << "the run list was not allocated";
        EXPECT_FALSE(has_thrown) << "std::bad_alloc left llama_state_seq_get_data";
        EXPECT_EQ(n, 0u);
        EXPECT_TRUE(contains(log.text, "llama_state_seq_get_data: failed to save the sequence state: std::bad_alloc"))
            << log.text;
    }
    // A failed save must leave the context as it was, so the bytes equal those taken before it.
    EXPECT_EQ(save_seq(a_.get(), 1), expected);
}

TEST_F(SeqState, MovesToAnotherSequenceOfAnotherContext) {
    const std::vector<llama_token> next = tokens(4, 77);
    const std::vector<uint8_t> st = save_seq(a_.get(), 1);
    const std::string path = dir_.path("seq.bin");
    const std::vector<llama_token> history = tokens(6, 2);
    const size_t n_file = llama_state_seq_save_file(a_.get(), path.c_str(), 1, history.data(), history.size());
    // 12 bytes of magic, version and token count, then 4 per token, then the state: 12 + 24 + 3160
    // = 3196.
    ASSERT_EQ(n_file, 12 + 4 * history.size() + st.size());
    const std::vector<uint8_t> file = read_file(path);
    ASSERT_EQ(file.size(), n_file);
    // The magic 0x67677371 with its low byte first, then version 1 as a u32.
    EXPECT_EQ(std::vector<uint8_t>(file.begin(), file.begin() + 8),
              (std::vector<uint8_t>{ 0x71, 0x73, 0x67, 0x67, 0x01, 0x00, 0x00, 0x00 }));
    // The file ends with the same bytes that the memory form gives, with nothing behind them.
    EXPECT_EQ(std::vector<uint8_t>(file.end() - st.size(), file.end()), st);

    // Taken only after the state and the file are saved, because stepping A adds cells to sequence
    // 1.
    const std::vector<std::vector<float>> want = step(a_.get(), next, 6, 1);
    // Leaves out sequence 3, the only one that the restore may change.
    const auto others = [](llama_context * ctx) {
        return std::vector<decltype(cells_of_seq(ctx, 0))>{ cells_of_seq(ctx, 0), cells_of_seq(ctx, 2) };
    };

    // Each round gets a new B, so the file form does not start from what the memory form left.
    for (bool from_file : { false, true }) {
        context_ptr b = make_b(false, GGML_TYPE_F16);
        const auto others_before = others(b.get());
        const std::vector<uint8_t> seq0 = save_seq(b.get(), 0), seq2 = save_seq(b.get(), 2);
        log_capture log;
        if (from_file) {
            // Exactly as large as the saved history: a capacity equal to the token count is
            // enough.
            std::vector<llama_token> got(6);
            size_t n = 0;
            ASSERT_EQ(llama_state_seq_load_file(b.get(), path.c_str(), 3, got.data(), got.size(), &n), n_file)
                << log.text;
            EXPECT_EQ(n, 6u);
            EXPECT_EQ(got, history);
        } else {
            ASSERT_EQ(llama_state_seq_set_data(b.get(), st.data(), 3), st.size()) << log.text;
        }
        const auto placed = cells_of_seq(b.get(), 3);
        ASSERT_EQ(placed.size(), 6u);
        // The 3 cells that sequence 3 held before are used again, so its old contents must be gone
        // before the slot is chosen.
        EXPECT_EQ(placed[0].first, 8u);
        for (size_t i = 0; i < placed.size(); ++i) {
            EXPECT_EQ(placed[i].second, (llama_pos) i);
            EXPECT_EQ(placed[i].first, placed[0].first + i) << "neighbouring cells";
        }
        EXPECT_EQ(others(b.get()), others_before);
        // Saved before the step below, which would add cells to sequence 3.
        EXPECT_EQ(save_seq(b.get(), 3), st) << "the rows as saved";

        // the other sequences keep their cells and rows
        EXPECT_EQ(save_seq(b.get(), 0), seq0);
        EXPECT_EQ(save_seq(b.get(), 2), seq2);
        // Exact equality of floats; it holds because the cells are the same ones as in A. Position
        // 6 follows the restored 0 to 5.
        EXPECT_EQ(step(b.get(), next, 6, 3), want);
    }
}

TEST_F(SeqState, MovesBetweenCachesThatKeepVInCellRows) {
    // with flash attention V is stored one row per cell, like K
    context_ptr a = context(true, GGML_TYPE_F16, 64, 2);
    decode_prompt(a.get(), tokens(8, 1), 0, 0);
    decode_prompt(a.get(), tokens(6, 2), 0, 1);
    // Makes sure that the test runs the layout it is about; if V were transposed here, it would
    // only repeat the test above.
    ASSERT_FALSE(a->kv_self.v_trans);
    const std::vector<uint8_t> st = save_seq(a.get(), 1);
    const std::vector<llama_token> next = tokens(4, 77);
    const std::vector<std::vector<float>> want = step(a.get(), next, 6, 1);

    context_ptr b = make_b(true, GGML_TYPE_F16);
    const std::vector<uint8_t> seq0 = save_seq(b.get(), 0);
    log_capture log;
    // B is built with flash attention too, since the layouts on both sides must agree.
    ASSERT_EQ(llama_state_seq_set_data(b.get(), st.data(), 3), st.size()) << log.text;
    EXPECT_EQ(cells_of_seq(b.get(), 3).size(), 6u);
    EXPECT_EQ(save_seq(b.get(), 3), st) << "the rows as saved";
    EXPECT_EQ(save_seq(b.get(), 0), seq0);
    EXPECT_EQ(step(b.get(), next, 6, 3), want);
}

TEST_F(SeqState, AnEmptySequenceLeavesTheDestinationEmpty) {
    const std::vector<uint8_t> st = save_seq(a_.get(), 11); // no cell holds 11
    const std::vector<uint8_t> seq0 = save_seq(b_.get(), 0), seq2 = save_seq(b_.get(), 2);
    // Sequence 3 has to hold something first, or the check that it is empty afterwards would prove
    // nothing.
    ASSERT_FALSE(cells_of_seq(b_.get(), 3).empty());
    log_capture log;
    // An empty state still has its header and layer fields, so success returns 64 and cannot be
    // mistaken for the 0 of a refusal.
    ASSERT_EQ(llama_state_seq_set_data(b_.get(), st.data(), 3), st.size()) << log.text;
    EXPECT_TRUE(cells_of_seq(b_.get(), 3).empty());
    // 5 cells of sequence 0 and 3 of sequence 2; the 3 of sequence 3 are free again.
    EXPECT_EQ(b_->kv_self.used, 8u);
    EXPECT_EQ(save_seq(b_.get(), 0), seq0);
    EXPECT_EQ(save_seq(b_.get(), 2), seq2);
}

TEST_F(SeqState, IntoItselfReplacesTheSequence) {
    const std::vector<uint8_t> st = save_seq(a_.get(), 1);
    const auto cells = cells_of_seq(a_.get(), 1);
    ASSERT_EQ(llama_state_seq_set_data(a_.get(), st.data(), 1), st.size());
    // The old cells are given up before room is sought, so the sequence returns to cells 8 to 13
    // rather than behind them.
    EXPECT_EQ(cells_of_seq(a_.get(), 1), cells);
    EXPECT_EQ(save_seq(a_.get(), 1), st);
}

TEST_F(SeqState, AnotherCacheTypeOrVLayoutIsNamedAndChangesNothing) {
    struct mismatch {
        bool        flash;
        ggml_type   type_k;
        const char * message;
    };
    // In each message the first number is the cache's and the second the state's. With Q8_0 the K
    // type already differs. With flash attention the K sections match, and the first difference is
    // V's size field: 128 for a row against 2 for an element.
    const mismatch cases[] = {
        { false, GGML_TYPE_Q8_0, "llama_state_seq_set_data: mismatched key type (8 != 1, layer 0)" },
        { true, GGML_TYPE_F16, "llama_state_seq_set_data: mismatched value row size (128 != 2, layer 0)" },
    };
    const std::vector<uint8_t> st = save_seq(a_.get(), 1);
    for (const mismatch & m : cases) {
        // A new B for each case, because expect_b_as_before steps the one it checks.
        context_ptr b = make_b(m.flash, m.type_k);
        const std::vector<uint8_t> before = save_state(b.get());
        log_capture log;
        EXPECT_EQ(llama_state_seq_set_data(b.get(), st.data(), 3), 0u);
        EXPECT_TRUE(contains(log.text, m.message)) << log.text;
        expect_b_as_before(b.get(), before);
    }
    // the reverse layout: V in cell rows saved, restored into a transposed cache
    context_ptr rows = context(true, GGML_TYPE_F16, 64, 2);
    // The context holds only sequence 1, which is enough here: the refusal comes from the size
    // field, before any placement matters.
    decode_prompt(rows.get(), tokens(6, 2), 0, 1);
    const std::vector<uint8_t> st_rows = save_seq(rows.get(), 1);
    const std::vector<uint8_t> before = save_state(b_.get());
    log_capture log;
    EXPECT_EQ(llama_state_seq_set_data(b_.get(), st_rows.data(), 3), 0u);
    EXPECT_TRUE(contains(log.text, "llama_state_seq_set_data: mismatched value element size (2 != 128, layer 0)"))
        << log.text;
    expect_b_as_before(b_.get(), before);
}

// edit changes the state in place. dest is the sequence id to restore into; only the cases about
// the id itself set it.
struct seq_damage {
    const char *                                 name;
    std::function<void(std::vector<uint8_t> &)> edit;
    const char *                                 message;
    llama_seq_id                                 dest = 3;
};
TEST_ROW_NAME(seq_damage, name)

class SeqStateDamage : public SeqState, public testing::WithParamInterface<seq_damage> {};

TEST_P(SeqStateDamage, IsRefusedAndTheDestinationKept) {
    const seq_damage & c = GetParam();
    std::vector<uint8_t> st = save_seq(a_.get(), 1);
    c.edit(st);
    // Taken after A's state is edited but before B is offered it, so it holds what B must still
    // have.
    const std::vector<uint8_t> before = save_state(b_.get());
    log_capture log;
    EXPECT_EQ(llama_state_seq_set_data(b_.get(), st.data(), c.dest), 0u);
    EXPECT_TRUE(contains(log.text, std::string("llama_state_seq_set_data: ") + c.message)) << log.text;
    expect_b_as_before(b_.get(), before);
}

template <typename T> std::function<void(std::vector<uint8_t> &)> put_at(size_t offset, T value) {
    // Captures copies, since the tables keep the function. T is written out at each use, so the
    // field's width does not hang on the literal's type.
    return [=](std::vector<uint8_t> & b) { put<T>(b, offset, value); };
}

const size_t k_k0 = 16 + 24;                          // layer 0's key type
// Behind the K sections of all layers: 40 + 2 x (12 + 768) = 1600. All K sections come before the
// first V section.
const size_t k_v0 = k_k0 + k_layers * (12 + 6 * 128); // layer 0's value type

// One cell more than the state holds makes the reader take layer 0's key type as a seventh
// position. It then reads the low half of the row size as the type, so that message is given
// without numbers. The V type of layer 1 lies one whole V section after k_v0, at 1600 + 12 + 64 x
// 6 x 2 = 2380. The two destination cases leave the bytes alone and change only the id.
const seq_damage k_seq_damages[] = {
    { "size_t_size_4", put_at<uint32_t>(0, 4), "size_t size mismatch" },
    { "cell_count_2_31", put_at<uint32_t>(4, 1u << 31), "2147483648 cells do not fit a cache of 64" },
    { "cell_count_one_more", put_at<uint32_t>(4, 7), "mismatched key type" },
    { "n_layer_3", put_at<uint32_t>(8, 3), "mismatched n_layer (2 != 3)" },
    { "n_embd_v_gqa_32", put_at<uint32_t>(12, 32), "mismatched n_embd_v_gqa (64 != 32)" },
    { "negative_position", put_at<int32_t>(16 + 8, -3), "negative position -3 of cell 2" },
    { "key_type_f32", put_at<int32_t>(k_k0, 0), "mismatched key type (1 != 0, layer 0)" },
    { "key_row_size_2_40", put_at<uint64_t>(k_k0 + 4, 1ull << 40),
      "mismatched key row size (128 != 1099511627776, layer 0)" },
    { "value_type_of_layer_1", put_at<int32_t>(k_v0 + 12 + 64 * 6 * 2, 8), "mismatched value type (1 != 8, layer 1)" },
    { "value_element_size_4", put_at<uint64_t>(k_v0 + 4, 4), "mismatched value element size (2 != 4, layer 0)" },
    { "negative_destination", [](std::vector<uint8_t> &) {}, "invalid destination seq_id -1", -1 },
    { "destination_beyond_n_seq_max", [](std::vector<uint8_t> &) {}, "invalid destination seq_id 4", 4 },
};
INSTANTIATE_TEST_SUITE_P(Fields, SeqStateDamage, testing::ValuesIn(k_seq_damages), test_names::param_name);

TEST_F(SeqState, EveryTruncationAndTrailingBytesAreRefused) {
    const std::vector<uint8_t> st = save_seq(a_.get(), 1);
    const std::vector<uint8_t> before = save_state(b_.get());
    for (size_t n = 0; n < st.size(); ++n) {
        try {
            // The same destination is offered every cut in turn. Sequence 3 may not be cleared
            // before the input is known to be whole, or the final check would find it gone.
            llama_state_seq_set_data_internal(*b_, st.data(), n, 3, false);
            ADD_FAILURE() << "a state cut to " << n << " bytes was taken";
        } catch (const llama_state_refusal & e) {
            if (!contains(e.what(), "the input ends inside")) {
                ADD_FAILURE() << n << ": " << e.what();
            }
        }
    }
    std::vector<uint8_t> longer = st;
    longer.push_back(0);
    // The last argument set to true asks for a refusal when bytes are left over.
    EXPECT_THROW(llama_state_seq_set_data_internal(*b_, longer.data(), longer.size(), 3, true), llama_state_refusal);
    expect_b_as_before(b_.get(), before);
}

TEST_F(SeqState, NoRoomIsRefusedAndTheDestinationKept) {
    // B full but for 4 cells: the 6 cells of the state do not fit, even after sequence 3's 3 go
    context_ptr b = context(false, GGML_TYPE_F16, 32, 4);
    decode_prompt(b.get(), tokens(27, 3), 0, 0);
    // Sequence 0 fills 27 of the 32 cells and sequence 3 one, so 4 are free. Giving up sequence 3
    // would make 5, still one short of the 6 needed.
    decode_prompt(b.get(), tokens(1, 5), 0, 3);
    const std::vector<uint8_t> before = save_state(b.get());
    const std::vector<uint8_t> st = save_seq(a_.get(), 1);
    log_capture log;
    EXPECT_EQ(llama_state_seq_set_data(b.get(), st.data(), 3), 0u);
    EXPECT_TRUE(contains(log.text, "llama_state_seq_set_data: failed to find available cells in kv cache")) << log.text;
    // Sequence 3 must still be there, so the room has to be reckoned before its cell is freed. The
    // saved bytes are compared directly, because the twin of expect_b_as_before has other prompts.
    EXPECT_EQ(save_state(b.get()), before);
}

// capacity is the number of tokens that the loader is told it may write, not the size of the
// buffer the test passes.
struct seq_file_case {
    const char *                                 name;
    std::function<void(std::vector<uint8_t> &)> edit;
    const char *                                 message;
    size_t                                       capacity = 16;
};
TEST_ROW_NAME(seq_file_case, name)

class SeqFileDamage : public SeqState, public testing::WithParamInterface<seq_file_case> {};

TEST_P(SeqFileDamage, IsRefusedAndTheDestinationKept) {
    const seq_file_case & c = GetParam();
    const std::string path = dir_.path("seq.bin");
    const std::vector<llama_token> history = tokens(6, 2);
    // The file must be good before it is edited, or the refusal would prove nothing about the
    // edit.
    ASSERT_GT(llama_state_seq_save_file(a_.get(), path.c_str(), 1, history.data(), history.size()), 0u);
    std::vector<uint8_t> bytes = read_file(path);
    c.edit(bytes);
    write_file(path, bytes);

    const std::vector<uint8_t> before = save_state(b_.get());
    // a refused file writes no token: the buffer need not be as large as the capacity claimed
    std::vector<llama_token> out(16, -7);
    // A value no count here reaches: after a refusal it must still be there, as must the -7 in
    // each token.
    size_t n = 12345;
    log_capture log;
    EXPECT_EQ(llama_state_seq_load_file(b_.get(), path.c_str(), 3, out.data(), c.capacity, &n), 0u);
    EXPECT_TRUE(contains(log.text, c.message)) << log.text;
    EXPECT_EQ(n, 12345u);
    EXPECT_EQ(out, std::vector<llama_token>(16, -7));
    expect_b_as_before(b_.get(), before);
}

// Offsets in the file: magic at 0, version at 4, token count at 8, tokens from 12 and, after 6 of
// them, the state at 36. 12 + 4 is thus the second token, and 36 + 12 the state's V width. The
// count of 2^31 comes with a capacity of 2^32, so it passes the capacity check and is stopped by
// the end of the file. One extra byte is reported as trailing, while a further 2^20 bytes are
// refused by the bound on the state's size.
const seq_file_case k_seq_file_cases[] = {
    { "wrong_magic", put_at<uint32_t>(0, 0x67677372),
      "llama_state_seq_load_file_internal: unknown (magic, version) for sequence state file: 67677372, 00000001" },
    { "version_2", put_at<uint32_t>(4, 2),
      "llama_state_seq_load_file_internal: unknown (magic, version) for sequence state file: 67677371, 00000002" },
    { "more_tokens_than_room", [](std::vector<uint8_t> &) {},
      "llama_state_seq_load_file_internal: token count in sequence state file exceeded capacity! 6 > 5", 5 },
    { "token_count_2_31", put_at<uint32_t>(8, 1u << 31),
      "error loading sequence state file: unexpectedly reached end of file", (size_t) 1 << 32 },
    { "token_beyond_the_vocabulary", put_at<int32_t>(12 + 4, 1000),
      "token 1000 at 1 is outside the vocabulary [0, 64)" },
    { "trailing_byte", [](std::vector<uint8_t> & b) { b.push_back(1); }, "1 bytes follow the sequence state" },
    { "state_beyond_the_bound", [](std::vector<uint8_t> & b) { b.resize(b.size() + (1 << 20)); },
      "the sequence state of" },
    { "damaged_state", put_at<uint32_t>(12 + 24 + 12, 48),
      "llama_state_seq_load_file_internal: failed to restore sequence state" },
};
// The suite name Files keeps these rows apart from the Fields suite above in the test list.
INSTANTIATE_TEST_SUITE_P(Files, SeqFileDamage, testing::ValuesIn(k_seq_file_cases), test_names::param_name);

TEST_F(SeqState, EveryTruncationOfAFileIsRefused) {
    const std::string path = dir_.path("cut.bin");
    const std::vector<llama_token> history = tokens(6, 2);
    ASSERT_GT(llama_state_seq_save_file(a_.get(), path.c_str(), 1, history.data(), history.size()), 0u);
    const size_t size = read_file(path).size();
    const std::vector<uint8_t> before = save_state(b_.get());
    std::vector<llama_token> out(16);
    log_capture quiet;
    // Goes down from size - 1 to 0, so the one file can be shortened step by step without being
    // written again. The decrement inside the condition ends the loop at 0 without the unsigned
    // counter wrapping in the body.
    for (size_t n = size; n-- > 0;) {
        ASSERT_EQ(truncate(path.c_str(), (off_t) n), 0);
        size_t count = 0;
        // Only the 0 is checked here, not the message, which depends on the part of the file where
        // the cut falls.
        if (llama_state_seq_load_file(b_.get(), path.c_str(), 3, out.data(), out.size(), &count) != 0) {
            ADD_FAILURE() << "a file cut to " << n << " bytes was taken";
        }
    }
    // One check for all the cuts: sequence 3, the destination, is among those compared and
    // stepped.
    expect_b_as_before(b_.get(), before);
}

TEST(SeqStateRecurrent, IsRefusedWithAMessage) {
    tiny_arch_config cfg;
    cfg.arch = "mamba";
    // The loaded model comes with its log, which is printed if loading fails.
    auto m = arch_test::load(cfg);
    ASSERT_NE(m->model, nullptr) << m->log.text;
    context_ptr ctx = new_context(m->model.get(), arch_test::params_for("mamba", 64, 2));
    ASSERT_NE(ctx, nullptr);
    // Asking for the size must work for a recurrent cache too; the refusal is tested on the two
    // calls that follow.
    std::vector<uint8_t> st(llama_state_seq_get_size(ctx.get(), 0));
    log_capture log;
    EXPECT_EQ(llama_state_seq_get_data(ctx.get(), st.data(), 0), 0u);
    // Both directions give 0. The buffer is never filled, so the refusal must not depend on what
    // it holds.
    EXPECT_EQ(llama_state_seq_set_data(ctx.get(), st.data(), 0), 0u);
    EXPECT_TRUE(contains(log.text, "a recurrent cache keeps no sequence state")) << log.text;
}

} // namespace
