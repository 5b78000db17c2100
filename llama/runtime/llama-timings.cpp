// A context's timing report: the record, the log lines and the YAML lines, and the restart of
// the measured period. Averages over a count of zero are printed as 0.
#include "llama.h"

#include "llama-impl.h"
#include "runtime/llama-context.h"

#include <algorithm>
#include <cinttypes>

namespace {

// a / b, or 0 when nothing was counted
double ratio(double a, double b) {
    // The test covers both uses of the divisor: a count when averaging time, and a time when
    // computing a rate.
    return b != 0.0 ? a / b : 0.0;
}

// The format must take a string, a double, an int and two doubles, in that order; it arrives as a
// variable, so a mismatch is easy to miss. With 200 ms and n = 50 the last two values are 4.00 ms
// per token and 250.00 tokens per second.
void log_rate_line(const char * format, double t_ms, int32_t n) {
    llama_log_info(format, "llama_print_timings", t_ms, n, ratio(t_ms, n), ratio(1e3 * n, t_ms));
}

} // namespace

// Builds a snapshot and leaves the counters alone, so it can be called repeatedly within a period.
// The context counts in microseconds; the factor 1e-3 turns each time into milliseconds.
struct llama_timings llama_get_timings(struct llama_context * ctx) {
    llama_timings result = {};
    result.t_start_ms  = 1e-3 * ctx->t_start_us;
    // From the same microsecond clock as the start: whole milliseconds put the end of a period
    // shorter than one before its start (a negative total time).
    result.t_end_ms    = 1e-3 * ggml_time_us();
    result.t_load_ms   = 1e-3 * ctx->t_load_us;
    result.t_sample_ms = 1e-3 * ctx->t_sample_us;
    result.t_p_eval_ms = 1e-3 * ctx->t_p_eval_us;
    result.t_eval_ms   = 1e-3 * ctx->t_eval_us;
    // Sample and eval counts are raised to at least 1, while the prompt count may stay 0 and
    // relies on the zero check in the averages. A context that has done nothing therefore reports
    // 1 run at 0.00 ms.
    result.n_sample    = std::max(1, ctx->n_sample);
    result.n_p_eval    = std::max(0, ctx->n_p_eval);
    result.n_eval      = std::max(1, ctx->n_eval);
    return result;
}

void llama_print_timings(struct llama_context * ctx) {
    // One snapshot feeds all the lines, so they share the same end time and the same adjusted
    // counts.
    const llama_timings t = llama_get_timings(ctx);
    const char * name = "llama_print_timings";

    llama_log_info("\n");
    llama_log_info("%s:        load time = %10.2f ms\n", name, t.t_load_ms);
    log_rate_line("%s:      sample time = %10.2f ms / %5d runs   (%8.2f ms per token, %8.2f tokens per second)\n",
                  t.t_sample_ms, t.n_sample);
    log_rate_line("%s: prompt eval time = %10.2f ms / %5d tokens (%8.2f ms per token, %8.2f tokens per second)\n",
                  t.t_p_eval_ms, t.n_p_eval);
    log_rate_line("%s:        eval time = %10.2f ms / %5d runs   (%8.2f ms per token, %8.2f tokens per second)\n",
                  t.t_eval_ms, t.n_eval);
    // Wall time since the period's start, not the sum of the lines above: time spent outside
    // sampling and evaluation is in it too. The token count adds the adjusted eval count, so it is
    // at least 1.
    llama_log_info("%s:       total time = %10.2f ms / %5d tokens\n", name, (t.t_end_ms - t.t_start_ms),
                   (t.n_p_eval + t.n_eval));
}

// Starts a new period. The load time is kept, since loading is not repeated, and later reports
// still show it.
void llama_reset_timings(struct llama_context * ctx) {
    ctx->t_start_us  = ggml_time_us();
    ctx->t_sample_us = 0;
    ctx->t_p_eval_us = 0;
    ctx->t_eval_us   = 0;
    ctx->n_sample    = 0;
    ctx->n_p_eval    = 0;
    ctx->n_eval      = 0;
}

// Reads the context's raw counters rather than the snapshot, so a count of 0 is written as 0 here
// where the log shows 1. The caller owns the stream; it is neither flushed nor closed here.
void llama_dump_timing_info_yaml(FILE * stream, const struct llama_context * ctx) {
    fprintf(stream, "\n");
    fprintf(stream, "###########\n");
    fprintf(stream, "# Timings #\n");
    fprintf(stream, "###########\n");
    fprintf(stream, "\n");

    // Microseconds to milliseconds, then per token: 3000000 us over 100 tokens gives 30.00.
    fprintf(stream, "mst_eval: %.2f  # ms / token during generation\n", ratio(1.0e-3 * ctx->t_eval_us, ctx->n_eval));
    fprintf(stream, "mst_p_eval: %.2f  # ms / token during prompt processing\n",
            ratio(1.0e-3 * ctx->t_p_eval_us, ctx->n_p_eval));
    fprintf(stream, "mst_sample: %.2f  # ms / token during sampling\n", ratio(1.0e-3 * ctx->t_sample_us, ctx->n_sample));
    fprintf(stream, "n_eval: %d  # number of tokens generated (excluding the first one)\n", ctx->n_eval);
    fprintf(stream, "n_p_eval: %d  # number of tokens processed in batches at the beginning\n", ctx->n_p_eval);
    fprintf(stream, "n_sample: %d  # number of sampled tokens\n", ctx->n_sample);
    // PRId64 supplies the right conversion for int64_t, whose underlying type differs between
    // platforms.
    fprintf(stream, "t_eval_us: %" PRId64 "  # total microseconds spent generating tokens\n", ctx->t_eval_us);
    fprintf(stream, "t_load_us: %" PRId64 "  # total microseconds spent loading the model\n", ctx->t_load_us);
    fprintf(stream, "t_p_eval_us: %" PRId64 "  # total microseconds spent prompt processing\n", ctx->t_p_eval_us);
    fprintf(stream, "t_sample_us: %" PRId64 "  # total microseconds spent sampling\n", ctx->t_sample_us);
    // The factor 1.0e6 turns tokens per microsecond into tokens per second: 100 tokens in 3000000
    // us give 33.33.
    fprintf(stream, "ts_eval: %.2f  # tokens / second during generation\n", ratio(1.0e6 * ctx->n_eval, ctx->t_eval_us));
    fprintf(stream, "ts_p_eval: %.2f  # tokens / second during prompt processing\n",
            ratio(1.0e6 * ctx->n_p_eval, ctx->t_p_eval_us));
    fprintf(stream, "ts_sample: %.2f  # tokens / second during sampling\n",
            ratio(1.0e6 * ctx->n_sample, ctx->t_sample_us));
}
