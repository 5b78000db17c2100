// Reading weight rows (see weight-rows.h): each row's name is formed by the architecture's name
// table, its shape from the hyper-parameters, and its tensor created in the row's context.
#include "weights/weight-rows.h"

#include "llama-impl.h"
#include "loader/llama-model-loader.h"

#include <cinttypes>

namespace {

// Turns constant row tables into created tensors. For each row, create_rows picks the context,
// forms the name, evaluates the shape against the hyper-parameters and stores the loader's result
// through the row's member pointer. Model rows and layer rows share that one template and differ
// in the record they fill and the block index, which is -1 for the whole model. Expert weights are
// created by a function of their own, since their layout depends on what the file holds.
ggml_context * context_of(const llama_weight_contexts & ctx, weight_place place, int il) {
    switch (place) {
        case weight_place::input:         return ctx.input;
        case weight_place::output:        return ctx.output;
        case weight_place::output_matrix: return ctx.output_split;
        case weight_place::layer:         return ctx.layer.at(il);
        case weight_place::layer_matrix:  return ctx.layer_split.at(il);
        case weight_place::layer_experts: return ctx.layer_experts.at(il);
    }
    return nullptr;
}

std::vector<int64_t> shape_of(const std::array<weight_dim, 3> & dims, const llama_hparams & hp) {
    std::vector<int64_t> ne;
    for (weight_dim d : dims) {
        // The first null ends the shape, so { embd } yields one entry and not three. The length
        // matters: create_tensor demands f32 for one-dimensional shapes, and its shape check takes
        // omitted dimensions as 1.
        if (d == nullptr) {
            break;
        }
        ne.push_back(d(hp));
    }
    return ne;
}

std::string name_of(const LLM_TN & tn, llm_tensor kind, const char * suffix, int il) {
    if (il < 0) {
        return tn(kind, suffix);
    }
    return suffix == nullptr ? tn(kind, il) : tn(kind, suffix, il);
}

template <class Record>
void create_rows(llama_weight_builder & b, weight_rows<Record> rows, Record & record, int il) {
    for (const weight_row<Record> & row : rows) {
        ggml_tensor *& field = record.*row.field;
        // Row order counts here: in tied_model_rows the optional output row runs first, and the
        // embedding row after it is skipped once output is set.
        if ((row.flags & TENSOR_IF_ABSENT) && field != nullptr) {
            continue;
        }
        // A model-wide row loses the block index in its name only; the context below is still
        // chosen with il.
        const std::string name = name_of(b.tn, row.kind, row.suffix, (row.flags & TENSOR_MODEL_WIDE) ? -1 : il);
        // The mask keeps back TENSOR_IF_ABSENT and TENSOR_MODEL_WIDE, which are acted on here and
        // are not creation flags of the loader.
        field = b.ml.create_tensor(context_of(b.ctx, row.place, il), name, shape_of(row.ne, b.model.hparams),
                                   row.flags & (TENSOR_NOT_REQUIRED | TENSOR_DUPLICATED | TENSOR_F32));
    }
}

} // namespace

int64_t llama_dim_mul(int64_t a, int64_t b) {
    int64_t r = 0;
    if (__builtin_mul_overflow(a, b, &r)) {
        throw std::runtime_error(llama_format("weight dimension %" PRId64 " x %" PRId64 " overflows", a, b));
    }
    return r;
}

void llama_create_weight_rows(llama_weight_builder & b, weight_rows<llama_model> rows) {
    // With -1 no block index enters the names, so these rows must use input or output places; a
    // layer place would look up block -1.
    create_rows(b, rows, b.model, -1);
}

void llama_create_weight_rows(llama_weight_builder & b, weight_rows<llama_layer> rows, int il) {
    create_rows(b, rows, b.model.layers.at(il), il);
}

void llama_create_weight_table(llama_weight_builder & b, const weight_table & table) {
    llama_create_weight_rows(b, table.model);
    for (int i = 0; i < (int) b.model.hparams.n_layer; ++i) {
        llama_create_weight_rows(b, table.layer, i);
        // An architecture without further rows leaves layer_more empty, and the call then does
        // nothing.
        llama_create_weight_rows(b, table.layer_more, i);
    }
}

void llama_create_expert_weights(llama_weight_builder & b, int il, int64_t n_ff_exp) {
    llama_model_loader & ml = b.ml;
    const LLM_TN & tn = b.tn;
    llama_layer & layer = b.model.layers.at(il);
    ggml_context * ctx = b.ctx.layer_experts.at(il);
    const int64_t n_embd = b.model.hparams.n_embd;
    const int64_t n_expert = b.model.hparams.n_expert;

    layer.ffn_gate_exps = ml.create_tensor(ctx, tn(LLM_TENSOR_FFN_GATE_EXPS, "weight", il), { n_embd, n_ff_exp, n_expert },
                                           TENSOR_NOT_REQUIRED);
    // The gate alone decides the layout. Once it is found merged, down and up are required in
    // merged form too; with 8 experts the other path makes 3 merged tensors and 24 views.
    if (layer.ffn_gate_exps == nullptr) {
        // older files store one matrix per expert
        llama_create_merged_experts(ml, ctx, tn, layer, il, n_embd, n_ff_exp, n_expert, b.use_mmap_buffer);
        return;
    }
    layer.ffn_down_exps = ml.create_tensor(ctx, tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", il), { n_ff_exp, n_embd, n_expert });
    layer.ffn_up_exps   = ml.create_tensor(ctx, tn(LLM_TENSOR_FFN_UP_EXPS, "weight", il), { n_embd, n_ff_exp, n_expert });
}
