// gpttype_generate: the request behind the exported generate. Set-up and context reuse, then one
// loop that evaluates the prompt in batches (image embeddings in their places) and alternates
// evaluating the last sampled token with a token step until the budget is spent, a stop
// condition holds or an abort arrives; then the timing line, the statistics and the result.
#include "generate/context-reuse.h"
#include "generate/request.h"
#include "generate/token-step.h"

#include "adapter-state.h"
#include "format/by-file-format.h"
#include "load/legacy-load.h"
#include "util/stopwatch.h"
#include "util/string-replace.h"

#include "ggml-cpu.h"

#include <algorithm>
#include <cstdio>
#include <exception>

namespace {

const generation_outputs k_failed = { 0, STOP_NONE, nullptr };

bool is_placeholder(int32_t id) {
    return id == IMAGE_PLACEHOLDER_A || id == IMAGE_PLACEHOLDER_B;
}

// Evaluates the ids at position n_past with the loaded engine; engines that can skip the logits
// of prompt ids nobody draws from do so without `needs_logits`. The older engines take the thread
// count of the request's batch mode; the GGUF context has its own.
bool evaluate(std::vector<int32_t> & ids, bool needs_logits, bool batch_mode) {
    if (file_format != FF_GGUF) {
        return evaluate_legacy(ids, n_past, needs_logits, batch_mode);
    }
    return llama_decode(llama_ctx, llama_batch_get_one(ids.data(), (int32_t) ids.size(), n_past, 0)) == 0;
}

// Feeds the embeddings of the request's images at n_past, in batches of at most batch_size
// positions; placeholders is the number of placeholder ids the prompt held for them.
bool evaluate_images(const request_state & rq, int32_t batch_size, int32_t placeholders) {
    const int32_t n_embd = llama_n_embd(llama_get_model(llama_ctx));
    int32_t total = 0;
    for (size_t i = 0; i < request_images.size(); ++i) {
        const llava_image & image = request_images[i];
        if (rq.show_progress) {
            printf("\rProcessing LLaVa Embedding %d (%d tokens)", (int) i + 1, image.position_count);
        }
        if (image.position_count <= 0 || image.embedding == nullptr) {
            continue;
        }
        for (int32_t done = 0; done < image.position_count;) {
            const int32_t n = std::min(batch_size, image.position_count - done);
            llama_batch batch = {};
            batch.n_tokens  = n;
            batch.embd      = image.embedding.get() + (size_t) done * n_embd;
            batch.all_pos_0 = n_past;
            batch.all_pos_1 = 1;
            batch.all_seq_id = 0;
            if (llama_decode(llama_ctx, batch) != 0) {
                fprintf(stderr, "\n%s : failed to eval image\n", "qlfn_eval_image");
                image_signature.clear();
                fprintf(stderr, "\nFailed to eval llava image at %d!\n", n_past);
                return false;
            }
            n_past += n;
            done += n;
        }
        total += image.position_count;
    }
    if (total != placeholders) {
        image_signature.clear();
        fprintf(stderr, "\nLLAVA image tokens mismatch at %d! (%d vs %d tokens)\n", n_past, placeholders, total);
        return false;
    }
    return true;
}

void slide_into_window(int32_t id) {
    if (!last_n_tokens.empty()) {
        last_n_tokens.erase(last_n_tokens.begin());
        last_n_tokens.push_back(id);
    }
}

// An image is evaluated whole, from its first placeholder id on: reuse that ends inside a run of
// them (a repeated prompt that ends with its image keeps all but the last id) gives the rest of
// the run back, or the loop would evaluate the whole image at the run's last position.
void keep_image_positions_whole(request_state & rq) {
    while (n_past > 0 && !rq.prompt_tokens.empty() && is_placeholder(rq.prompt_tokens.front()) &&
           is_placeholder(context_tokens[(size_t) n_past - 1])) {
        n_past--;
        rq.prompt_tokens.insert(rq.prompt_tokens.begin(), context_tokens[(size_t) n_past]);
        ForgetLastReused(last_n_tokens, context_tokens, n_past);
    }
}

// A failed evaluation may leave the cache out of step with the ids: start the next request afresh.
// The smart-context buffer goes too: it names ids the context was to hold, and a later prompt
// matching it would lose its front with nothing reused.
generation_outputs fail_request() {
    if (llama_ctx != nullptr) {
        llama_kv_cache_clear(llama_ctx);
    }
    context_tokens.clear();
    smart_buffer.clear();
    n_past = 0;
    generation_finished = true;
    return k_failed;
}

generation_outputs complete_request(const request_state & rq, const token_step_state & st) {
    // Only ids with a cache entry stay: the last sampled id, or a batch an abort left, was never
    // evaluated, and the next request must not take it for reused context.
    if (context_tokens.size() > (size_t) n_past) {
        context_tokens.resize((size_t) n_past);
    }
    if (debug_mode == 1 && file_format == FF_GGUF) {
        llama_print_timings(llama_ctx);
    }

    const double prompt_time = st.prompt_time_s;
    const double gen_time    = timer_check();
    const size_t n_prompt    = rq.prompt_tokens.size();
    const float  process_ms  = n_prompt > 0 ? float(prompt_time * 1000.0 / (double) n_prompt) : 0.0f;
    const float  process_rate = 1000.0f / process_ms;
    const int32_t n = st.n_sampled;
    float generate_ms, generate_rate, total_rate;
    if (n == 0) {
        generate_ms   = float(gen_time * 1000.0);
        generate_rate = 1000.0f / generate_ms;
        total_rate    = 0.0f;
    } else {
        generate_ms   = float(gen_time * 1000.0 / n);
        generate_rate = 1000.0f / generate_ms;
        total_rate    = float(n / (prompt_time + gen_time));
    }
    printf("\nCtxLimit: %d/%d, Process:%.2fs (%.1fms/T = %.2fT/s), Generate:%.2fs (%.1fms/T = %.2fT/s), Total:%.2fs (%.2fT/s)",
           (int) context_tokens.size(), rq.n_ctx, prompt_time, process_ms, process_rate, gen_time, generate_ms,
           generate_rate, prompt_time + gen_time, total_rate);
    fflush(stdout);

    // The copy can run out of memory, and the request then fails: it goes before the statistics,
    // which only a completed request may change.
    const char * text = nullptr;
    {
        std::lock_guard<std::mutex> lock(output_mutex);
        final_output = stream_output;
        text = final_output.c_str();
    }
    last_eval_time    = generate_ms;
    last_process_time = process_ms;
    last_token_count  = n;
    last_seed         = (int32_t) adapter_params->seed;
    total_gens++;
    generation_finished = true;
    return { 1, last_stop_reason.load(), text };
}

} // namespace

std::string tok_vec_to_debug_text(const std::vector<int32_t> & ids) {
    std::string text;
    for (const int32_t id : ids) {
        text += "'" + token_to_text_by_file_format(id, file_format, true) + " (" + std::to_string(id) + ")', ";
    }
    utreplace(text, "\n", "\\n");
    return text;
}

std::string strip_bell_characters(const std::string & text) {
    std::string out = text;
    out.erase(std::remove(out.begin(), out.end(), '\a'), out.end());
    return out;
}

void reuse_context(request_state & rq, int32_t token_budget) {
    if (file_format == FF_GGUF) {
        if (file_format_meta.architecture == MODEL_ARCH_MAMBA) {
            ContextFastForward(context_tokens, rq.prompt_tokens, n_past, last_n_tokens, rq.n_ctx, smart_buffer, false, true);
            if (rq.prompt_tokens.empty() && n_past > 0) {
                // The prompt is the whole context: the first token needs its last id's logits, and
                // a recurrent state holds no earlier step to evaluate that id from again (it would
                // take the id in twice). The context is evaluated afresh.
                rq.prompt_tokens.assign(context_tokens.begin(), context_tokens.begin() + n_past);
                std::fill(last_n_tokens.begin(), last_n_tokens.end(), 0);
                n_past = 0;
            }
            if (n_past == 0) {
                llama_kv_cache_clear(llama_ctx);
            }
            return;
        }
        if (use_context_shift) {
            PurgeMissingTokens(llama_ctx, context_tokens, rq.prompt_tokens, token_budget, rq.n_ctx);
            ContextFastForward(context_tokens, rq.prompt_tokens, n_past, last_n_tokens, rq.n_ctx, smart_buffer, false, false);
        } else {
            ContextFastForward(context_tokens, rq.prompt_tokens, n_past, last_n_tokens, rq.n_ctx, smart_buffer,
                               use_smart_context, false);
        }
        if (rq.prompt_tokens.empty() && n_past > 0) {
            // A prompt reused to its end leaves nothing to evaluate, and the first token would be
            // drawn from the logits of whatever was evaluated last: evaluate its last id again.
            n_past--;
            rq.prompt_tokens.push_back(context_tokens[n_past]);
            ForgetLastReused(last_n_tokens, context_tokens, n_past);
        }
        keep_image_positions_whole(rq);
        llama_kv_cache_seq_rm(llama_ctx, 0, n_past, -1);
        return;
    }
    const bool is_rwkv = file_format == FF_RWKV_1 || file_format == FF_RWKV_2;
    ContextFastForward(context_tokens, rq.prompt_tokens, n_past, last_n_tokens, rq.n_ctx, smart_buffer,
                       !is_rwkv && use_smart_context, is_rwkv);
    if (!is_rwkv && rq.prompt_tokens.empty() && n_past > 0) {
        // As above: the logits at hand are the last evaluation's, not those of the reused prompt's
        // last id. (A recurrent state is only reused with its whole context, whose logits they are.)
        n_past--;
        rq.prompt_tokens.push_back(context_tokens[n_past]);
        ForgetLastReused(last_n_tokens, context_tokens, n_past);
    }
}

generation_outputs run_generation(request_state & rq) {
    const bool use_blas = rq.prompt_tokens.size() >= 32 && ggml_cpu_has_blas() && adapter_params->batch_size >= 32;
    const char * blas_tag = use_blas ? " [BLAS]" : "";

    context_tokens.resize(std::min(context_tokens.size(), (size_t) n_past));
    unused_tokens = 0;
    tokens_left   = rq.n_predict;
    if (abort_requested.load()) {
        // The abort came during the set-up and zeroed a budget this request had not set yet.
        unused_tokens = tokens_left.exchange(0);
    }

    token_step_state st;
    st.rng.seed(adapter_params->seed);
    timer_start();
    start_legacy_request(rq.prompt_tokens);

    if (n_vocab <= 0) {
        printf("\nWarning! n_vocab is invalid, maybe bad format!");
    }
    if (rq.show_progress) {
        printf("\n");
    }
    if (debug_mode == 1) {
        const std::string dump = tok_vec_to_debug_text(rq.prompt_tokens) + "\n\n[Debug: n_past=" + std::to_string(n_past) +
                                 " Context Size = " + std::to_string(context_tokens.size()) + "]\n" +
                                 tok_vec_to_debug_text(context_tokens);
        printf("\n[Debug: Dump Forwarded Input Tokens, format: %d]\n%s\n\n", (int) file_format,
               strip_bell_characters(dump).c_str());
    }

    // Prompt batches never exceed what one decode call of the context takes.
    const int32_t engine_batch = llama_ctx != nullptr ? (int32_t) llama_n_batch(llama_ctx) : adapter_params->batch_size;
    const int32_t batch_size   = std::max<int32_t>(1, std::min<int32_t>(adapter_params->batch_size, engine_batch));
    size_t prompt_cursor = 0;
    while (tokens_left.load(std::memory_order_relaxed) > 0) {
        if (!st.has_started_sampling && rq.show_progress) {
            printf("\rProcessing Prompt%s (%zu / %zu tokens)", blas_tag, prompt_cursor, rq.prompt_tokens.size());
            fflush(stdout);
        }
        if (!st.batch_tokens.empty()) {
            // Only the last prompt ids' logits can be drawn from.
            const bool needs_logits = st.has_started_sampling || prompt_cursor + 2 >= rq.prompt_tokens.size();
            if (!evaluate(st.batch_tokens, needs_logits, use_blas)) {
                fprintf(stderr, "\nFailed to predict at %d! Check your context buffer sizes!\n", n_past);
                return fail_request();
            }
            n_past += (int32_t) st.batch_tokens.size();
            st.batch_tokens.clear();
        }

        if (prompt_cursor < rq.prompt_tokens.size()) {
            while (prompt_cursor < rq.prompt_tokens.size() && (int32_t) st.batch_tokens.size() < batch_size) {
                const int32_t id = rq.prompt_tokens[prompt_cursor];
                if (!is_placeholder(id)) {
                    st.batch_tokens.push_back(id);
                    slide_into_window(id);
                    context_tokens.push_back(id);
                    prompt_cursor++;
                    continue;
                }
                if (!st.batch_tokens.empty()) {
                    break; // the ids before the images are evaluated first
                }
                int32_t placeholders = 0;
                while (prompt_cursor < rq.prompt_tokens.size() && is_placeholder(rq.prompt_tokens[prompt_cursor])) {
                    slide_into_window(rq.prompt_tokens[prompt_cursor]);
                    context_tokens.push_back(rq.prompt_tokens[prompt_cursor]);
                    prompt_cursor++;
                    placeholders++;
                }
                if (!evaluate_images(rq, batch_size, placeholders)) {
                    return fail_request();
                }
            }
            continue;
        }

        // The first draw needs the logits of a position this request evaluated or reused; an
        // empty prompt on a model without BOS leaves none.
        float * row = nullptr;
        if (n_past > 0) {
            if (file_format == FF_GGUF) {
                row = llama_ctx != nullptr ? llama_get_logits(llama_ctx) : nullptr;
            } else if ((int32_t) logits.size() >= n_vocab && n_vocab > 0) {
                row = logits.data();
            }
        }
        if (row == nullptr) {
            fprintf(stderr, "\nNothing to generate from: the prompt gave no tokens\n");
            return fail_request();
        }
        run_token_step(rq, st, row);
    }
    return complete_request(rq, st);
}

generation_outputs gpttype_generate(const generation_inputs & inputs) {
    if (adapter_params == nullptr) {
        printf("\nWarning: QLFN text generation not initialized!\n");
        generation_finished = true;
        return k_failed;
    }
    try {
        request_state rq;
        setup_request(inputs, rq);
        reuse_context(rq, rq.n_predict);
        return run_generation(rq);
    } catch (const std::exception & e) {
        fprintf(stderr, "gpttype_generate: failed to run the request: %s\n", e.what());
        return fail_request();
    }
}
