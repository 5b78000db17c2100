// The sampling context. The engine's samplers do the arithmetic; this file orders them, keeps the
// history and the grammar, and applies the grammar lazily: the full filter runs only when the
// freely drawn token is one the grammar rejects.
#include "sampling/sampling.h"
#include "token/token-helpers.h"

#include <algorithm>
#include <cfloat>
#include <cstdio>
#include <stdexcept>

namespace {

// The grammar of the parsed rules; throws what the grammar engine throws.
llama_grammar * new_grammar(const grammar_parser::parse_state & parsed) {
    // The pointer array is built from parsed and lives only for this call. The "root" lookup uses
    // at(), which throws std::out_of_range when there is no such rule. llama_sampling_init checks
    // for the rule before it gets here, and a later reset reuses the same parsed rules.
    auto c_rules = parsed.c_rules();
    return llama_grammar_init(c_rules.data(), c_rules.size(), parsed.rule_ids.at("root"));
}

// The grammar of the parsed rules, or null (with the reason on standard error).
llama_grammar * grammar_from(const grammar_parser::parse_state & parsed, const char * func) {
    // llama_sampling_init reports failure by returning null, so exceptions are turned into a
    // message and a null here. llama_sampling_reset calls new_grammar directly instead, because
    // there the caller has to see the exception.
    try {
        return new_grammar(parsed);
    } catch (const std::exception & err) {
        fprintf(stderr, "%s: failed to initialise the grammar: %s\n", func, err.what());
        return nullptr;
    }
}

// One selection in up to two passes. The first pass draws without the grammar and then tests just
// the drawn token. If the grammar rejects it, the function calls itself with is_resampling set,
// which filters every candidate before drawing. The second pass skips the test, so the recursion
// is never deeper than one level. A common token thus costs one grammar check instead of one per
// vocabulary entry.
llama_token sample_checked(llama_sampling_context * ctx_sampling, llama_context * ctx_main, llama_context * ctx_cfg,
                           int idx, bool is_resampling) {
    const llama_sampling_params & params = ctx_sampling->params;

    // Holds the row as the engine wrote it, before biases and guidance. It is filled only on the
    // first pass of a context with a grammar, and is needed only if that pass is thrown away.
    std::vector<float> original_logits;
    llama_token_data_array cur_p =
        llama_sampling_prepare(ctx_sampling, ctx_main, ctx_cfg, idx, /* apply_grammar= */ is_resampling, &original_logits);
    // This has to come before the assertion below: a row without logits leaves original_logits
    // empty as well, and would abort the program instead of returning -1.
    if (cur_p.size == 0) {
        ctx_sampling->n_valid = 0;
        return -1;
    }
    if (ctx_sampling->grammar != nullptr && !is_resampling) {
        GGML_ASSERT(!original_logits.empty());
    }

    // A draw the grammar rejects is made again: mirostat learns only from the draw that is kept.
    const float mirostat_mu = ctx_sampling->mirostat_mu;
    llama_token id = -1;
    // The temperature chooses the method before mirostat or the chain is looked at. Below zero
    // takes the top token but also computes probabilities, exactly zero takes the top token
    // without them, and only a positive value reaches the random methods. Setting mirostat
    // together with temp 0 therefore has no effect.
    if (params.temp < 0.0f) {
        llama_sample_softmax(ctx_main, &cur_p);
        // After the softmax the candidates are sorted, so the first has the highest logit. If even
        // that one is minus infinity, everything has been banned or filtered out, and -1 says that
        // nothing can be chosen.
        id = cur_p.data[0].logit > -INFINITY ? cur_p.data[0].id : -1;
    } else if (params.temp == 0.0f) {
        id = llama_sample_token_greedy(ctx_main, &cur_p);
    } else if (params.mirostat == 1) {
        llama_sample_temp(ctx_main, &cur_p, params.temp, 0.0f);
        id = llama_sample_token_mirostat(ctx_main, &cur_p, params.mirostat_ent, params.mirostat_lr, 100,
                                         &ctx_sampling->mirostat_mu);
    } else if (params.mirostat == 2) {
        llama_sample_temp(ctx_main, &cur_p, params.temp, 0.0f);
        id = llama_sample_token_mirostat_v2(ctx_main, &cur_p, params.mirostat_ent, params.mirostat_lr,
                                            &ctx_sampling->mirostat_mu);
    } else {
        // A min_keep of 0 or less is raised to 1, so the cut-off samplers are always asked to
        // leave at least one candidate for the draw.
        const size_t min_keep = (size_t) std::max(params.min_keep, 1);
        // The order of sampling_seq matters, since each sampler works on what the one before it
        // left. With top-k 40 ahead of top-p, for instance, top-p measures its share over 40
        // candidates and not over the whole vocabulary.
        for (const llama_sampler_type type : params.sampling_seq) {
            switch (type) {
                case llama_sampler_type::TOP_K:     llama_sample_top_k    (ctx_main, &cur_p, params.top_k,     min_keep); break;
                case llama_sampler_type::TFS_Z:     llama_sample_tail_free(ctx_main, &cur_p, params.tfs,       min_keep); break;
                case llama_sampler_type::TYPICAL_P: llama_sample_typical  (ctx_main, &cur_p, params.typical_p, min_keep); break;
                case llama_sampler_type::TOP_P:     llama_sample_top_p    (ctx_main, &cur_p, params.top_p,     min_keep); break;
                case llama_sampler_type::MIN_P:     llama_sample_min_p    (ctx_main, &cur_p, params.min_p,     min_keep); break;
                case llama_sampler_type::TEMPERATURE:
                    if (params.dynatemp_range > 0.0f) {
                        // The range is spread to both sides of temp and cut off at zero. A temp of
                        // 0.8 with a range of 0.5 gives 0.3 to 1.3; a temp of 0.3 with the same
                        // range gives 0 to 0.8. The entropy of the candidates then picks the
                        // temperature inside those bounds.
                        const float min_temp = std::max(0.0f, params.temp - params.dynatemp_range);
                        const float max_temp = std::max(0.0f, params.temp + params.dynatemp_range);
                        llama_sample_entropy(ctx_main, &cur_p, min_temp, max_temp, params.dynatemp_exp, 0.0f);
                    } else {
                        llama_sample_temp(ctx_main, &cur_p, params.temp, 0.0f);
                    }
                    break;
                default:
                    break;
            }
        }
        // Draws from the context's own generator, so equal seeds and equal inputs repeat the same
        // choices. A draw the grammar rejects has still used up its random numbers; the second
        // pass goes on from there.
        id = llama_sample_token_with_rng(ctx_main, &cur_p, ctx_sampling->rng);
    }

    if (ctx_sampling->grammar != nullptr && !is_resampling && id >= 0) {
        // Does the grammar take the free choice? Tested alone, with its biased, guided logit.
        float * logits = llama_get_logits_ith(ctx_main, idx);
        llama_token_data single = { id, logits[id], 0.0f };
        llama_token_data_array single_array = { &single, 1, false };
        llama_sample_grammar(ctx_main, &single_array, ctx_sampling->grammar);
        // The grammar marks a refused candidate by setting its logit to minus infinity, which is
        // the only value below -FLT_MAX. Every finite logit means the token was accepted.
        if (single.logit < -FLT_MAX) {
            // The second pass runs llama_sampling_prepare again, which adds the biases and
            // guidance into this same row. Without putting the raw values back, a bias of 2.0
            // would count as 4.0 on the second pass.
            std::copy(original_logits.begin(), original_logits.end(), logits);
            ctx_sampling->mirostat_mu = mirostat_mu;
            return sample_checked(ctx_sampling, ctx_main, ctx_cfg, idx, /* is_resampling= */ true);
        }
    }

    // Greedy choice at temp 0 narrows nothing down, so it reports 0 instead of the full candidate
    // count. After a second pass this line is not reached by the outer call; the count is the one
    // the inner call stored.
    ctx_sampling->n_valid = params.temp == 0.0f ? 0 : cur_p.size;
    return id;
}

} // namespace

llama_sampling_context * llama_sampling_init(const llama_sampling_params & params) {
    auto * result = new llama_sampling_context();
    result->params = params;
    // Mirostat starts from twice its target surprise; from 0 its first draws are all greedy.
    result->mirostat_mu = 2.0f * params.mirostat_ent;

    if (!params.grammar.empty()) {
        result->parsed_grammar = grammar_parser::parse(params.grammar.c_str());
        if (result->parsed_grammar.rules.empty()) {
            fprintf(stderr, "%s: failed to parse grammar\n", __func__);
            // A plain delete is enough up to the point where the grammar exists. The history
            // failure further down goes through llama_sampling_free, since by then the context may
            // own a grammar.
            delete result;
            return nullptr;
        }
        if (result->parsed_grammar.rule_ids.count("root") == 0) {
            fprintf(stderr, "%s: grammar does not contain a 'root' symbol\n", __func__);
            delete result;
            return nullptr;
        }
        result->grammar = grammar_from(result->parsed_grammar, __func__);
        if (result->grammar == nullptr) {
            delete result;
            return nullptr;
        }
    }

    try {
        // The history has its full length from the start, filled with id 0, and
        // llama_sampling_accept keeps that length. A negative n_prev counts as 0, which turns the
        // history off. A huge value can make resize throw, which is what the catch is for.
        result->prev.resize((size_t) std::max(params.n_prev, 0), 0);
    } catch (const std::exception &) {
        fprintf(stderr, "%s: cannot keep a history of %d tokens\n", __func__, params.n_prev);
        llama_sampling_free(result);
        return nullptr;
    }
    result->n_valid = 0;
    llama_sampling_set_rng_seed(result, params.seed);
    return result;
}

void llama_sampling_free(llama_sampling_context * ctx) {
    if (ctx == nullptr) {
        return;
    }
    llama_grammar_free(ctx->grammar);
    delete ctx;
}

void llama_sampling_reset(llama_sampling_context * ctx) {
    // The new grammar before the old one goes, and a failure (only memory: the rules were taken
    // at creation) reaches the caller: a reset that went on without its grammar would sample
    // unconstrained while looking like a success.
    llama_grammar * grammar = ctx->parsed_grammar.rules.empty() ? nullptr : new_grammar(ctx->parsed_grammar);
    llama_grammar_free(ctx->grammar);
    ctx->grammar = grammar;
    std::fill(ctx->prev.begin(), ctx->prev.end(), 0);
    ctx->cur.clear();
    ctx->n_valid = 0;
}

void llama_sampling_set_rng_seed(llama_sampling_context * ctx, uint32_t seed) {
    if (seed == 0xFFFFFFFF) {
        // The drawn seed goes only into the generator. It is not written back to ctx->params, so
        // params.seed still reads 0xFFFFFFFF afterwards.
        seed = std::random_device{}();
    }
    ctx->rng.seed(seed);
}

void llama_sampling_cp(llama_sampling_context * src, llama_sampling_context * dst) {
    // Both copies are made before the destination's grammar goes: a copy that throws leaves the
    // destination as it was, instead of holding a grammar already freed.
    std::vector<llama_token> prev = src->prev;
    llama_grammar * grammar = src->grammar != nullptr ? llama_grammar_copy(src->grammar) : nullptr;
    llama_grammar_free(dst->grammar);
    dst->grammar = grammar;
    // A swap of vectors cannot throw, so nothing can fail any more once the old grammar has been
    // freed. The destination also takes over the length of the source's history.
    dst->prev.swap(prev);
}

llama_token llama_sampling_last(llama_sampling_context * ctx) {
    return ctx->prev.empty() ? -1 : ctx->prev.back();
}

std::string llama_sampling_prev_str(llama_sampling_context * ctx_sampling, llama_context * ctx_main, int n) {
    // Returning before size - n is formed: for n near INT_MIN it would overflow.
    if (n <= 0) {
        return "";
    }
    const int size = (int) ctx_sampling->prev.size();
    // Asking for more than is kept yields the whole history. With 64 entries and n = 3 the loop
    // covers indexes 61 to 63.
    n = std::min(n, size);
    std::string result;
    for (int i = size - n; i < size; i++) {
        result += llama_token_to_piece(ctx_main, ctx_sampling->prev[i], true);
    }
    return result;
}

std::string llama_sampling_print(const llama_sampling_params & params) {
    char result[1024];
    // snprintf stops at the buffer's size and still terminates the text, so oversized values
    // shorten the output and do not overrun it.
    snprintf(result, sizeof(result),
             "\trepeat_last_n = %d, repeat_penalty = %.3f, frequency_penalty = %.3f, presence_penalty = %.3f\n"
             "\ttop_k = %d, tfs_z = %.3f, top_p = %.3f, min_p = %.3f, typical_p = %.3f, temp = %.3f\n"
             "\tmirostat = %d, mirostat_lr = %.3f, mirostat_ent = %.3f",
             params.repeat_last_n, params.repeat_penalty, params.frequency_penalty, params.presence_penalty,
             params.top_k, params.tfs, params.top_p, params.min_p, params.typical_p, params.temp,
             params.mirostat, params.mirostat_lr, params.mirostat_ent);
    return result;
}

std::string llama_sampling_order_print(const llama_sampling_params & params) {
    std::string result = "CFG -> Penalties ";
    // Mirostat takes the place of the whole chain in sample_checked, so sampling_seq is not listed
    // when it is on.
    if (params.mirostat != 0) {
        result += "-> mirostat ";
        return result;
    }
    for (const llama_sampler_type type : params.sampling_seq) {
        const std::string name = llama_sampling_type_to_str(type);
        if (!name.empty()) {
            result += "-> " + name + " ";
        }
    }
    return result;
}

llama_token_data_array llama_sampling_prepare(llama_sampling_context * ctx_sampling, llama_context * ctx_main,
                                              llama_context * ctx_cfg, int idx, bool apply_grammar,
                                              std::vector<float> * original_logits) {
    const llama_sampling_params & params = ctx_sampling->params;
    const llama_model * model = llama_get_model(ctx_main);
    const int n_vocab = llama_n_vocab(model);
    // A negative repeat_last_n means the whole history: -1 with n_prev 64 gives 64. The outer max
    // turns a negative n_prev into 0, which keeps the cast to size_t further down from producing a
    // huge count.
    const int32_t penalty_last_n = std::max(params.repeat_last_n < 0 ? params.n_prev : params.repeat_last_n, 0);

    std::vector<llama_token_data> & cur = ctx_sampling->cur;

    float * logits = llama_get_logits_ith(ctx_main, idx);
    if (logits == nullptr) {
        // The candidates are emptied as well, so nobody reads those of an earlier row through
        // ctx_sampling->cur.
        cur.clear();
        return { cur.data(), 0, false };
    }
    if (ctx_sampling->grammar != nullptr && !apply_grammar) {
        // A caller that puts off the grammar must supply the buffer, because the row is about to
        // be changed in place and may have to be restored. The copy has to be taken before the
        // biases below.
        GGML_ASSERT(original_logits != NULL);
        original_logits->assign(logits, logits + n_vocab);
    }

    for (const auto & [token, bias] : params.logit_bias) {
        // Ids outside the vocabulary are skipped, as they would write outside the row. This also
        // covers the negative id that ends up in the map when ignore_eos is used with a model that
        // has no end-of-sequence token.
        if (token >= 0 && token < n_vocab) {
            logits[token] += bias;
        }
    }

    if (ctx_cfg != nullptr) {
        float * logits_guidance = llama_get_logits_ith(ctx_cfg, idx);
        if (logits_guidance != nullptr) {
            llama_sample_apply_guidance(ctx_main, logits, logits_guidance, params.cfg_scale);
        }
    }

    // The buffer is reused for each token, so the returned array is good only until the next
    // preparation on this context. At this point index and id are the same; samplers that run
    // later may reorder the entries.
    cur.resize((size_t) n_vocab);
    for (llama_token id = 0; id < n_vocab; id++) {
        cur[id] = { id, logits[id], 0.0f };
    }
    llama_token_data_array cur_p = { cur.data(), cur.size(), false };

    const std::vector<llama_token> & history = params.use_penalty_tokens ? params.penalty_tokens : ctx_sampling->prev;
    // The window is the newest n_penalty entries and never longer than the list: a window of 64
    // over 10 penalty tokens uses all 10, starting at offset 0. The same bound keeps the pointer
    // arithmetic below inside the vector.
    const size_t n_penalty = std::min((size_t) penalty_last_n, history.size());
    if (n_penalty != 0) {
        // Without a newline token in the vocabulary there is nothing to keep unpenalised.
        const llama_token nl = llama_token_nl(model);
        const bool keep_nl = !params.penalize_nl && nl >= 0 && nl < n_vocab;
        // The newline's value is read from the row, which the penalties do not touch because they
        // work on the candidates. It therefore already contains bias and guidance, and writing it
        // back undoes the penalty alone.
        const float nl_logit = keep_nl ? logits[nl] : 0.0f;

        llama_sample_repetition_penalties(ctx_main, &cur_p, history.data() + history.size() - n_penalty, n_penalty,
                                          params.repeat_penalty, params.frequency_penalty, params.presence_penalty);
        if (keep_nl) {
            for (size_t i = 0; i < cur_p.size; i++) {
                if (cur_p.data[i].id == nl) {
                    cur_p.data[i].logit = nl_logit;
                    break;
                }
            }
        }
    }

    if (apply_grammar && ctx_sampling->grammar != nullptr) {
        // The grammar comes last, so a penalty cannot lift a refused candidate from minus infinity
        // again.
        llama_sample_grammar(ctx_main, &cur_p, ctx_sampling->grammar);
    }
    return cur_p;
}

llama_token llama_sampling_sample(llama_sampling_context * ctx_sampling, llama_context * ctx_main,
                                  llama_context * ctx_cfg, int idx) {
    return sample_checked(ctx_sampling, ctx_main, ctx_cfg, idx, false);
}

void llama_sampling_accept(llama_sampling_context * ctx_sampling, llama_context * ctx_main, llama_token id,
                           bool apply_grammar) {
    if (id < 0) {
        return; // a draw that found nothing
    }
    if (!ctx_sampling->prev.empty()) {
        // Dropping the oldest entry for each new one keeps the length fixed: 0, 0, 5 becomes 0, 5,
        // 7 when 7 is accepted. A context with n_prev 0 skips this and stays empty.
        ctx_sampling->prev.erase(ctx_sampling->prev.begin());
        ctx_sampling->prev.push_back(id);
    }
    // With apply_grammar false the token enters the history, and so the penalty window, while the
    // grammar stays where it was.
    if (apply_grammar && ctx_sampling->grammar != nullptr) {
        llama_grammar_accept_token(ctx_main, ctx_sampling->grammar, id);
    }
}
