// The optimiser entry points: default settings, the state and its context, and the runs that build
// (or take) the forward and backward graphs, hand them to Adam or L-BFGS and print and draw them
// afterwards when the settings ask.
#include "opt/opt-impl.h"

#include <initializer_list>

// Sets up and drives an optimisation run. ggml_opt prepares a state and passes it to
// ggml_opt_resume, which builds the two graphs and passes them to ggml_opt_resume_g, where the
// type in opt->params picks the method. A caller with its own graphs or a callback enters at
// ggml_opt_resume_g, and one that keeps the state between runs can call either resume function
// again after a single ggml_opt_init. State tensors are created only in ggml_opt_init, which the
// methods call again when the sizes no longer match.
struct ggml_opt_params ggml_opt_default_params(enum ggml_opt_type type) {
    struct ggml_opt_params result = {};
    result.type                    = type;
    result.graph_size              = GGML_DEFAULT_GRAPH_SIZE;
    result.n_threads               = 1;
    // Zero turns the loss history off: no pf tensor is created and delta is not consulted.
    result.past                    = 0;
    result.delta                   = 1e-5f;
    // With these two left on, every run prints both graphs and writes their .dot files.
    result.print_forward_graph     = true;
    result.print_backward_graph    = true;
    result.n_gradient_accumulation = 1;

    switch (type) {
        case GGML_OPT_TYPE_ADAM:
            result.max_no_improvement  = 100;
            result.adam.n_iter         = 10000;
            result.adam.sched          = 1.000f;
            result.adam.decay          = 0.0f;
            result.adam.decay_min_ndim = 2;
            result.adam.alpha          = 0.001f;
            result.adam.beta1          = 0.9f;
            result.adam.beta2          = 0.999f;
            result.adam.eps            = 1e-8f;
            result.adam.eps_f          = 1e-5f;
            result.adam.eps_g          = 1e-3f;
            result.adam.gclip          = 0.0f;
            break;
        case GGML_OPT_TYPE_LBFGS:
            // Zero switches this stopping test off.
            result.max_no_improvement    = 0;
            result.lbfgs.m               = 6;
            result.lbfgs.n_iter          = 100;
            result.lbfgs.max_linesearch  = 20;
            result.lbfgs.eps             = 1e-5f;
            result.lbfgs.ftol            = 1e-4f;
            // Must lie strictly between ftol and 1, or ggml_opt_lbfgs returns
            // GGML_OPT_RESULT_INVALID_WOLFE for the Wolfe searches.
            result.lbfgs.wolfe           = 0.9f;
            result.lbfgs.min_step        = 1e-20f;
            result.lbfgs.max_step        = 1e+20f;
            result.lbfgs.linesearch      = GGML_LINESEARCH_WOLFE;
            break;
        default:
            break; // an unknown method: both groups stay zero and a run does nothing
    }
    return result;
}

namespace {

// Null when ctx has no room left (after the context-full message): ggml_opt_init then leaves the
// method's state empty, and the optimisers refuse to run on it instead of stopping the process.
struct ggml_tensor * state_tensor_1d(struct ggml_context * ctx, int64_t n) {
    return ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n);
}

struct ggml_tensor * state_tensor_2d(struct ggml_context * ctx, int64_t n0, int64_t n1) {
    return ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n0, n1);
}

// Arena bytes of n state tensors of floats elements in all: alignment and a record each.
size_t state_bytes(size_t n, size_t floats) {
    return n * (GGML_MEM_ALIGN + ggml_tensor_overhead()) + floats * sizeof(float);
}

} // namespace

// Puts opt into the fresh state of a new run, overwriting its tensor pointers and counters without
// releasing anything. With a null ctx it creates a context sized for exactly this state; otherwise
// the tensors take their room from the caller's context. Failure is not returned but shows as a
// null opt->ctx or null tensors.
void ggml_opt_init(struct ggml_context * ctx, struct ggml_opt_context * opt, struct ggml_opt_params params,
                   int64_t nx) {
    opt->ctx              = ctx;
    opt->params           = params;
    opt->iter             = 0;
    opt->nx               = nx;
    opt->just_initialized = true;
    opt->adam             = {};
    opt->lbfgs            = {};

    const size_t unx  = (size_t) nx;
    const size_t m    = params.lbfgs.m > 0 ? (size_t) params.lbfgs.m : 0;
    const size_t past = params.past > 0 ? (size_t) params.past : 0;

    if (opt->ctx == NULL) {
        size_t size = 0;
        if (params.type == GGML_OPT_TYPE_ADAM) {
            size = state_bytes(3, 3 * unx);
        } else if (params.type == GGML_OPT_TYPE_LBFGS) {
            // Nine tensors: x, xp, g, gp and d with nx floats, lmal and lmys with m, lms and lmy
            // with nx * m. For nx = 1000 and m = 6 that is 5000 + 12 + 12000 = 17012 floats. A
            // change to the tensors created below must be matched here.
            size = state_bytes(9, 5 * unx + 2 * m + 2 * unx * m);
        }
        if (past > 0) {
            size += state_bytes(1, past);
        }
        opt->ctx = ggml_init({size, NULL, false});
        if (opt->ctx == NULL) {
            // No state without a context: the optimisers see the missing tensors and refuse to run.
            fprintf(stderr, "%s: cannot create the optimiser's context of %zu bytes\n", "ggml_opt_init", size);
            return;
        }
    }
    struct ggml_context * const sctx = opt->ctx;

    switch (params.type) {
        case GGML_OPT_TYPE_ADAM:
            opt->adam.g = state_tensor_1d(sctx, nx);
            opt->adam.m = state_tensor_1d(sctx, nx);
            opt->adam.v = state_tensor_1d(sctx, nx);
            opt->adam.pf = past > 0 ? state_tensor_1d(sctx, params.past) : NULL;
            if (!opt->adam.g || !opt->adam.m || !opt->adam.v || (past > 0 && !opt->adam.pf)) {
                fprintf(stderr, "%s: the optimiser's state does not fit its context\n",
                        "ggml_opt_init");
                // Clears the tensors that did fit as well, so a half-built state cannot pass the
                // optimiser's check of adam.g alone.
                opt->adam = {};
                break;
            }
            // The moments are running averages and must start at zero. g needs no clearing because
            // opt_evaluate zeroes it before adding.
            ggml_set_zero(opt->adam.m);
            ggml_set_zero(opt->adam.v);
            if (opt->adam.pf) {
                ggml_set_zero(opt->adam.pf);
            }
            break;
        case GGML_OPT_TYPE_LBFGS:
            opt->lbfgs.x    = state_tensor_1d(sctx, nx);
            opt->lbfgs.xp   = state_tensor_1d(sctx, nx);
            opt->lbfgs.g    = state_tensor_1d(sctx, nx);
            opt->lbfgs.gp   = state_tensor_1d(sctx, nx);
            opt->lbfgs.d    = state_tensor_1d(sctx, nx);
            opt->lbfgs.pf   = past > 0 ? state_tensor_1d(sctx, params.past) : NULL;
            opt->lbfgs.lmal = state_tensor_1d(sctx, params.lbfgs.m);
            opt->lbfgs.lmys = state_tensor_1d(sctx, params.lbfgs.m);
            // Rows of nx floats, so the pair in ring slot i starts at i * nx, which is how
            // ggml_opt_lbfgs addresses it.
            opt->lbfgs.lms  = state_tensor_2d(sctx, nx, params.lbfgs.m);
            opt->lbfgs.lmy  = state_tensor_2d(sctx, nx, params.lbfgs.m);
            if (!opt->lbfgs.x || !opt->lbfgs.xp || !opt->lbfgs.g || !opt->lbfgs.gp ||
                !opt->lbfgs.d || (past > 0 && !opt->lbfgs.pf) || !opt->lbfgs.lmal ||
                !opt->lbfgs.lmys || !opt->lbfgs.lms || !opt->lbfgs.lmy) {
                fprintf(stderr, "%s: the optimiser's state does not fit its context\n",
                        "ggml_opt_init");
                opt->lbfgs = {};
                break;
            }
            for (struct ggml_tensor * t : {opt->lbfgs.x, opt->lbfgs.xp, opt->lbfgs.g, opt->lbfgs.gp, opt->lbfgs.d,
                                           opt->lbfgs.pf, opt->lbfgs.lmal, opt->lbfgs.lmys, opt->lbfgs.lms,
                                           opt->lbfgs.lmy}) {
                // pf is null when past is 0.
                if (t) {
                    ggml_set_zero(t);
                }
            }
            break;
        default:
            break;
    }
}

// Runs the chosen method on graphs the caller built; gb must be the backward graph belonging to f
// and gf. The graphs are printed whatever the result, so also after a cancelled or refused run.
enum ggml_opt_result ggml_opt_resume_g(struct ggml_context * ctx, struct ggml_opt_context * opt,
                                       struct ggml_tensor * f, struct ggml_cgraph * gf, struct ggml_cgraph * gb,
                                       ggml_opt_callback callback, void * callback_data) {
    enum ggml_opt_result result = GGML_OPT_RESULT_OK;
    // A copy, because the method may call ggml_opt_init, which rewrites opt->params. Since the
    // settings come from the state itself, only a different parameter count can trigger that
    // rebuild here.
    const struct ggml_opt_params params = opt->params;
    switch (params.type) {
        case GGML_OPT_TYPE_ADAM:
            result = ggml_opt_adam(ctx, opt, params, f, gf, gb, callback, callback_data);
            break;
        case GGML_OPT_TYPE_LBFGS:
            result = ggml_opt_lbfgs(ctx, opt, params, f, gf, gb, callback, callback_data);
            break;
        // An unknown type leaves result at GGML_OPT_RESULT_OK although nothing was optimised.
        default:
            break;
    }

    if (params.print_forward_graph) {
        ggml_graph_print(gf);
        // The file names are fixed, so a later run in the same directory replaces these files.
        ggml_graph_dump_dot(gf, NULL, "opt-forward.dot");
    }
    if (params.print_backward_graph) {
        ggml_graph_print(gb);
        ggml_graph_dump_dot(gb, gf, "opt-backward.dot");
    }
    return result;
}

// Each call builds two new graphs in ctx, so a loop of resumed runs needs a context with room for
// all of them, or graphs built once and passed to ggml_opt_resume_g.
enum ggml_opt_result ggml_opt_resume(struct ggml_context * ctx, struct ggml_opt_context * opt,
                                     struct ggml_tensor * f) {
    struct ggml_cgraph * gf = ggml_new_graph_custom(ctx, opt->params.graph_size, true);
    GGML_ASSERT(gf != NULL);
    ggml_build_forward_expand(gf, f);

    // gb starts as a copy of the forward graph, so computing gb alone yields both the loss and the
    // gradients, while gf stays forward-only for collecting the parameters.
    struct ggml_cgraph * gb = ggml_graph_dup(ctx, gf);
    GGML_ASSERT(gb != NULL);
    ggml_build_backward_expand(ctx, gf, gb, true);

    // Without a callback the run cannot be cancelled, and Adam keeps params.adam.sched for every
    // step.
    return ggml_opt_resume_g(ctx, opt, f, gf, gb, NULL, NULL);
}

// One complete run with a throwaway state: moments and counters are not handed back, only the
// result code. A caller's ctx holds the graphs, the work buffer and the state, and keeps them
// after the return.
enum ggml_opt_result ggml_opt(struct ggml_context * ctx, struct ggml_opt_params params, struct ggml_tensor * f) {
    bool free_ctx = false;
    if (ctx == NULL) {
        ctx = ggml_init({16 * 1024 * 1024, NULL, false});
        if (ctx == NULL) {
            return GGML_OPT_RESULT_NO_CONTEXT;
        }
        free_ctx = true;
    }

    struct ggml_opt_context opt;
    // The parameter count is not known yet, so the state is made for 0 elements. The method finds
    // the real nx once the graph exists, sees the mismatch and calls ggml_opt_init again.
    ggml_opt_init(ctx, &opt, params, 0);
    const enum ggml_opt_result result = ggml_opt_resume(ctx, &opt, f);

    if (free_ctx) {
        ggml_free(ctx);
    }
    return result;
}
