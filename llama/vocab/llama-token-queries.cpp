// What callers may ask a model's vocabulary about single tokens: text, score and type, the control
// and end-of-generation tests, the special ids and the add-special settings. Read-only; ids outside
// the vocabulary give empty answers rather than reading past the table.
#include "llama.h"

#include "llama-impl.h"
#include "model/llama-model.h"

namespace {

// Shared lookup behind the text, score and type queries. The pointer refers to the model's own
// table entry, so callers must not free it, and must test it for null before use.
const llama_vocab::token_data * token_data_of(const llama_model * model, llama_token token) {
    // Checked before the id, so a model without a vocabulary stops here even for an id that would
    // otherwise get an empty answer.
    LLAMA_ASSERT(model->vocab.type != LLAMA_VOCAB_TYPE_NONE);
    return model->vocab.is_valid_id(token) ? &model->vocab.id_to_token[token] : nullptr;
}

} // namespace

const char * llama_token_get_text(const struct llama_model * model, llama_token token) {
    const llama_vocab::token_data * data = token_data_of(model, token);
    // The characters belong to the table entry and last only as long as its string stays
    // unchanged.
    return data ? data->text.c_str() : "";
}

float llama_token_get_score(const struct llama_model * model, llama_token token) {
    const llama_vocab::token_data * data = token_data_of(model, token);
    // A real token may also score 0.0, so this value alone does not show that the id was invalid.
    return data ? data->score : 0.0f;
}

enum llama_token_type llama_token_get_type(const struct llama_model * model, llama_token token) {
    const llama_vocab::token_data * data = token_data_of(model, token);
    return data ? (enum llama_token_type) data->type : LLAMA_TOKEN_TYPE_UNDEFINED;
}

bool llama_token_is_control(const struct llama_model * model, llama_token token) {
    // An invalid id comes back as UNDEFINED, which differs from CONTROL, so the answer is false.
    return llama_token_get_type(model, token) == LLAMA_TOKEN_TYPE_CONTROL;
}

bool llama_token_is_eog(const struct llama_model * model, llama_token token) {
    // Compares ids without consulting the table. With end ids 2 and -1, token 2 gives true, while
    // -1 gives false only because of the first test.
    return token != -1 && (token == model->vocab.special_eos_id || token == model->vocab.special_eot_id);
}

llama_token llama_token_bos(const struct llama_model * model)    { return model->vocab.special_bos_id; }
llama_token llama_token_eos(const struct llama_model * model)    { return model->vocab.special_eos_id; }
llama_token llama_token_cls(const struct llama_model * model)    { return model->vocab.special_cls_id; }
llama_token llama_token_sep(const struct llama_model * model)    { return model->vocab.special_sep_id; }
llama_token llama_token_nl(const struct llama_model * model)     { return model->vocab.special_nl_id; }
llama_token llama_token_prefix(const struct llama_model * model) { return model->vocab.special_prefix_id; }
llama_token llama_token_middle(const struct llama_model * model) { return model->vocab.special_middle_id; }
llama_token llama_token_suffix(const struct llama_model * model) { return model->vocab.special_suffix_id; }
llama_token llama_token_eot(const struct llama_model * model)    { return model->vocab.special_eot_id; }

// Reports the stored setting as a number; no token is added here.
int32_t llama_add_bos_token(const struct llama_model * model) { return model->vocab.special_add_bos; }
int32_t llama_add_eos_token(const struct llama_model * model) { return model->vocab.special_add_eos; }
