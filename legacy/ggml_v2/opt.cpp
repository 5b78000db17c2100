// The v2 optimisers: Adam, and L-BFGS with a backtracking line search (Armijo or Wolfe), over the
// elements of the parameter tensors of a scalar function's graph. Vectors are F32 tensors of the
// given context; every evaluation recomputes the backward graph.
#include "ggml_v2-impl.h"
#include "kernels/vec.h"

#include <cmath>
#include <vector>

namespace {

// The order of ps fixes the layout of every flat vector in the optimisers: the elements of ps[0],
// then those of ps[1], and so on, nx in all. Only the first np entries of ps are set.
struct opt_params_list {
    int                     np = 0;
    struct ggml_v2_tensor * ps[GGML_V2_MAX_PARAMS];
    int                     nx = 0;
};

// Takes parameters in node order. With two of 3 and 4 elements, nx is 7 and the second one owns
// indices 3 to 6.
opt_params_list collect_params(const struct ggml_v2_cgraph * gf) {
    opt_params_list list;
    for (int i = 0; i < gf->n_nodes; ++i) {
        if (gf->nodes[i]->is_param) {
            const int np = list.np;
            // Checked before the write, since ps has a fixed size.
            GGML_V2_ASSERT(np < GGML_V2_MAX_PARAMS);
            list.ps[list.np++] = gf->nodes[i];
            list.nx += static_cast<int>(ggml_v2_nelements(gf->nodes[i]));
        }
    }
    return list;
}

// The memory belongs to ctx and is not released separately, so each optimiser call takes new
// vectors from it. The contents are not initialised here.
float * new_vector(struct ggml_v2_context * ctx, int n) {
    struct ggml_v2_tensor * t = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, n);
    GGML_V2_ASSERT(t != NULL); // the working vectors must fit into the context
    return static_cast<float *>(t->data);
}

void get_params(const opt_params_list & p, float * x) {
    int i = 0;
    for (int k = 0; k < p.np; ++k) {
        const int n = static_cast<int>(ggml_v2_nelements(p.ps[k]));
        for (int j = 0; j < n; ++j) {
            x[i++] = ggml_v2_get_f32_1d(p.ps[k], j);
        }
    }
}

// The inverse of get_params, with the same traversal. The graph reads the tensors and not x, so a
// change to x has no effect on the loss until this has run.
void set_params(const opt_params_list & p, const float * x) {
    int i = 0;
    for (int k = 0; k < p.np; ++k) {
        const int n = static_cast<int>(ggml_v2_nelements(p.ps[k]));
        for (int j = 0; j < n; ++j) {
            ggml_v2_set_f32_1d(p.ps[k], j, x[i++]);
        }
    }
}

// Meaningful only after evaluate has run, and every parameter must have a gradient tensor.
void get_grads(const opt_params_list & p, float * g) {
    int i = 0;
    for (int k = 0; k < p.np; ++k) {
        const int n = static_cast<int>(ggml_v2_nelements(p.ps[k]));
        for (int j = 0; j < n; ++j) {
            g[i++] = ggml_v2_get_f32_1d(p.ps[k]->grad, j);
        }
    }
}

// f and the gradients at the parameters' current values.
float evaluate(struct ggml_v2_context * ctx, struct ggml_v2_cgraph * gf, struct ggml_v2_cgraph * gb,
               struct ggml_v2_tensor * f) {
    ggml_v2_graph_reset(gf);
    // Seeds the backward pass with df/df = 1. It must come after the reset, which would clear it
    // again.
    ggml_v2_set_f32(f->grad, 1.0f);
    // Computing gb alone also refreshes f, whose value is read next without a separate run of gf.
    ggml_v2_graph_compute(ctx, gb);
    return ggml_v2_get_f32_1d(f, 0);
}

float dot(int n, const float * x, const float * y) {
    float s;
    ggml_v2_vec_dot_f32(n, &s, x, y);
    return s;
}

float norm(int n, const float * x) { return sqrtf(dot(n, x, x)); }

// The stopping tests both optimisers share: the delta window over past values and the count of
// iterations without a new best value.
struct progress {
    const struct ggml_v2_opt_params & params;
    // A ring of params.past losses, NULL when past is 0; it is touched only under the past > 0
    // test.
    float *                           pf;
    float                             fx_best;
    int                               n_no_improvement = 0;

    // Changes state as it tests, by storing fx and counting, so call it once per iteration with t
    // rising by one.
    bool converged(int t, float fx) {
        if (params.past > 0) {
            if (t >= params.past) {
                // The slot still holds the loss from past iterations ago: with past = 3 and t = 7,
                // slot 1 was written at t = 4. It has to be read before fx replaces it.
                const float rate = (pf[t % params.past] - fx) / fx;
                if (fabsf(rate) < params.delta) {
                    return true;
                }
            }
            pf[t % params.past] = fx;
        }
        // Zero switches this test off. An equal loss counts as no improvement: with a limit of 2,
        // the losses 5, 4, 4.5, 4 stop at the last one.
        if (params.max_no_improvement > 0) {
            if (fx < fx_best) {
                fx_best          = fx;
                n_no_improvement = 0;
            } else if (++n_no_improvement >= params.max_no_improvement) {
                return true;
            }
        }
        return false;
    }
};

// Each pass uses the gradients left by the previous evaluation, updates x, writes it to the
// tensors and evaluates again, which also prepares the gradients for the next pass.
enum ggml_v2_opt_result opt_adam(struct ggml_v2_context * ctx, struct ggml_v2_opt_params params,
                                 struct ggml_v2_tensor * f, struct ggml_v2_cgraph * gf, struct ggml_v2_cgraph * gb) {
    GGML_V2_ASSERT(ggml_v2_is_scalar(f));
    // The thread count travels in the graph, as ggml_v2_graph_compute gets no separate argument
    // for it.
    gf->n_threads = params.n_threads;
    gb->n_threads = params.n_threads;
    const opt_params_list p  = collect_params(gf);
    const int             nx = p.nx;

    float * x  = new_vector(ctx, nx);
    float * g1 = new_vector(ctx, nx);
    float * g2 = new_vector(ctx, nx);
    float * m  = new_vector(ctx, nx);
    float * v  = new_vector(ctx, nx);
    float * mh = new_vector(ctx, nx);
    float * vh = new_vector(ctx, nx);
    float * pf = params.past > 0 ? new_vector(ctx, params.past) : NULL;
    // The moving averages read their previous values on the first step, so they must start at
    // zero; the other vectors are written before they are read.
    for (int i = 0; i < nx; ++i) {
        m[i] = 0.0f;
        v[i] = 0.0f;
    }
    get_params(p, x);
    float fx_prev = evaluate(ctx, gf, gb, f);
    if (pf != NULL) {
        pf[0] = fx_prev;
    }
    progress prog{ params, pf, fx_prev };

    const float alpha = params.adam.alpha, beta1 = params.adam.beta1, beta2 = params.adam.beta2;
    for (int t = 0; t < params.adam.n_iter; ++t) {
        get_grads(p, g1);
        // Bias correction, with alpha folded in. The exponent is t + 1 because t = 0 would divide
        // by zero. On the first step with beta1 = 0.9, m is 0.1 g and b1 is 10 alpha, so their
        // product is alpha times g.
        const float b1 = alpha / (1.0f - powf(beta1, static_cast<float>(t + 1)));
        const float b2 = 1.0f / (1.0f - powf(beta2, static_cast<float>(t + 1)));
        for (int i = 0; i < nx; ++i) {
            m[i]  = std::fma(g1[i], 1.0f - beta1, m[i] * beta1);
            g2[i] = g1[i] * g1[i];
            v[i]  = std::fma(g2[i], 1.0f - beta2, v[i] * beta2);
            mh[i] = m[i] * b1;
            // eps keeps the divisor above zero for an element whose gradient has been zero
            // throughout; its m is zero too, so x stays put.
            vh[i] = sqrtf(v[i] * b2) + params.adam.eps;
            mh[i] = mh[i] / vh[i];
            x[i]  = x[i] - mh[i];
        }
        set_params(p, x);
        const float fx = evaluate(ctx, gf, gb, f);
        // Relative to fx itself (not its magnitude), as the library always measured it.
        if (fabsf(fx - fx_prev) / fx < params.adam.eps_f) {
            return GGML_V2_OPT_OK;
        }
        if (prog.converged(t, fx)) {
            return GGML_V2_OPT_OK;
        }
        fx_prev = fx;
    }
    return GGML_V2_OPT_DID_NOT_CONVERGE;
}

// One correction pair: s is the change in x, y the change in the gradient and ys their dot
// product. alpha carries a coefficient from the first loop of the direction update to the second.
struct lbfgs_iteration_data {
    float   alpha;
    float   ys;
    float * s;
    float * y;
};

// Moves x from xp along d until the decrease (and, for Wolfe, the curvature) condition holds.
int linesearch_backtracking(struct ggml_v2_context * ctx, const struct ggml_v2_opt_params & params, const opt_params_list & p,
                            float * x, float * fx, float * g, const float * d, float * step, const float * xp,
                            struct ggml_v2_tensor * f, struct ggml_v2_cgraph * gf, struct ggml_v2_cgraph * gb) {
    const int nx = p.nx;
    if (*step <= 0.0f) {
        return GGML_V2_LINESEARCH_INVALID_PARAMETERS;
    }
    // The slope along d at the starting point, taken now because g is overwritten by every trial.
    // A positive slope means d leads uphill.
    const float dginit = dot(nx, g, d);
    if (dginit > 0.0f) {
        return GGML_V2_LINESEARCH_FAIL;
    }
    const float finit  = *fx;
    // The decrease demanded per unit of step: with ftol = 1e-4, a slope of -2 and a starting loss
    // of 5, a step of 1 must reach 4.9998 or less.
    const float dgtest = params.lbfgs.ftol * dginit;
    int         count  = 0;
    for (;;) {
        for (int i = 0; i < nx; ++i) {
            // Each trial starts again from xp, so rejected steps do not add up.
            x[i] = std::fma(*step, d[i], xp[i]);
        }
        set_params(p, x);
        *fx = evaluate(ctx, gf, gb, f);
        get_grads(p, g);
        ++count;
        float width;
        if (!(*fx <= finit + *step * dgtest)) {
            width = 0.5f; // not a sufficient decrease; nor is a loss that is not a number
        } else {
            if (params.lbfgs.linesearch == GGML_V2_LINESEARCH_BACKTRACKING_ARMIJO) {
                // Success is the number of trials, at least 1; the caller recognises failure codes
                // by their negative sign. x, fx, g and step then all describe the accepted point.
                return count;
            }
            const float dg = dot(nx, g, d);
            // Both slopes are normally negative. With wolfe = 0.9 and a starting slope of -2 the
            // bound is -1.8: a slope of -1.9 is still steep, so the step grows, while -0.5 is
            // accepted.
            if (dg < params.lbfgs.wolfe * dginit) {
                // 2.1 rather than 2 keeps a halving after a growth from landing on a step already
                // tried: 1, 2.1, 1.05.
                width = 2.1f;
            } else {
                return count;
            }
        }
        // The limits are looked at only after a rejected trial, so a point that meets the
        // conditions is accepted whatever its step or count.
        if (*step < params.lbfgs.min_step) {
            return GGML_V2_LINESEARCH_MINIMUM_STEP;
        }
        if (*step > params.lbfgs.max_step) {
            return GGML_V2_LINESEARCH_MAXIMUM_STEP;
        }
        if (count >= params.lbfgs.max_linesearch) {
            return GGML_V2_LINESEARCH_MAXIMUM_ITERATIONS;
        }
        *step *= width;
    }
}

enum ggml_v2_opt_result opt_lbfgs(struct ggml_v2_context * ctx, struct ggml_v2_opt_params params,
                                  struct ggml_v2_tensor * f, struct ggml_v2_cgraph * gf, struct ggml_v2_cgraph * gb) {
    if (params.lbfgs.linesearch == GGML_V2_LINESEARCH_BACKTRACKING_WOLFE ||
        params.lbfgs.linesearch == GGML_V2_LINESEARCH_BACKTRACKING_STRONG_WOLFE) {
        // Requires ftol < wolfe < 1, the range in which the decrease and curvature conditions can
        // be met together.
        if (params.lbfgs.wolfe <= params.lbfgs.ftol || 1.0f <= params.lbfgs.wolfe) {
            return GGML_V2_OPT_INVALID_WOLFE;
        }
    }
    gf->n_threads = params.n_threads;
    gb->n_threads = params.n_threads;
    // Serves as the modulus of the ring below, so it must be at least 1.
    const int             m  = params.lbfgs.m;
    const opt_params_list p  = collect_params(gf);
    const int             nx = p.nx;

    float * x  = new_vector(ctx, nx);
    float * xp = new_vector(ctx, nx);
    float * g  = new_vector(ctx, nx);
    float * gp = new_vector(ctx, nx);
    float * d  = new_vector(ctx, nx);
    float * pf = params.past > 0 ? new_vector(ctx, params.past) : NULL;
    std::vector<lbfgs_iteration_data> lm(static_cast<size_t>(m));
    for (auto & e : lm) {
        // Each slot owns two vectors for the whole run. With x, xp, g, gp and d that makes 5 + 2m
        // vectors of nx floats, 17 for m = 6.
        e = { 0.0f, 0.0f, new_vector(ctx, nx), new_vector(ctx, nx) };
    }

    get_params(p, x);
    float fx = evaluate(ctx, gf, gb, f);
    get_grads(p, g);
    if (pf != NULL) {
        pf[0] = fx;
    }
    progress prog{ params, pf, fx };

    for (int i = 0; i < nx; ++i) {
        d[i] = -g[i];
    }
    // The floor of 1 keeps the ratio defined for parameters near zero, where the test then becomes
    // absolute.
    float xnorm = fmaxf(norm(nx, x), 1.0f);
    float gnorm = norm(nx, g);
    // Returning here for a zero gradient also protects the division by the norm of d below.
    if (gnorm / xnorm <= params.lbfgs.eps) {
        return GGML_V2_OPT_OK;
    }
    // The first trial moves x by a distance of 1 whatever the gradient's size: a norm of 4 gives a
    // step of 0.25.
    float step = 1.0f / norm(nx, d);
    int   k    = 1;
    // The ring slot that the next pair will fill.
    int   end  = 0;
    for (;;) {
        ggml_v2_vec_cpy_f32(nx, xp, x);
        ggml_v2_vec_cpy_f32(nx, gp, g);
        const int ls = linesearch_backtracking(ctx, params, p, x, &fx, g, d, &step, xp, f, gf, gb);
        if (ls < 0) {
            // The working vectors go back to the last accepted point; the parameter tensors keep
            // the last trial.
            ggml_v2_vec_cpy_f32(nx, x, xp);
            ggml_v2_vec_cpy_f32(nx, g, gp);
            return static_cast<enum ggml_v2_opt_result>(ls);
        }
        xnorm = fmaxf(norm(nx, x), 1.0f);
        gnorm = norm(nx, g);
        // On acceptance the parameter tensors already hold x, written by the last trial, so the
        // returns from here on need no set_params.
        if (gnorm / xnorm <= params.lbfgs.eps) {
            return GGML_V2_OPT_OK;
        }
        if (prog.converged(k, fx)) {
            return GGML_V2_OPT_OK;
        }
        // Zero means no limit; otherwise n_iter = 100 stops after the hundredth line search.
        if (params.lbfgs.n_iter != 0 && params.lbfgs.n_iter < k + 1) {
            return GGML_V2_OPT_DID_NOT_CONVERGE;
        }
        for (int i = 0; i < nx; ++i) {
            lm[end].s[i] = x[i] - xp[i];
            lm[end].y[i] = g[i] - gp[i];
        }
        const float ys = dot(nx, lm[end].y, lm[end].s);
        const float yy = dot(nx, lm[end].y, lm[end].y);
        lm[end].ys     = ys;

        // The number of filled slots including the new one, so it must be taken before k rises: 1
        // at k = 1, and 6 at k = 9 with m = 6.
        const int bound = m < k ? m : k;
        k++;
        end = (end + 1) % m;

        // A pair without positive curvature (y.s <= 0, as along a linear stretch that the
        // sufficient-decrease search accepts) defines no update and is left out; the initial scale
        // comes from the newest pair used (1 when none is).
        for (int i = 0; i < nx; ++i) {
            d[i] = -g[i];
        }
        bool  scaled = ys > 0.0f;
        // A positive ys implies a non-zero y, so yy cannot be zero in this division.
        float scale  = scaled ? ys / yy : 1.0f;
        int   j      = end;
        for (int i = 0; i < bound; ++i) {
            // Walks from the newest pair to the oldest; adding m avoids a negative remainder. With
            // m = 6 and end = 2 the order is 1, 0, 5, 4.
            j = (j + m - 1) % m;
            if (!(lm[j].ys > 0.0f)) {
                lm[j].alpha = 0.0f;
                continue;
            }
            if (!scaled) {
                scale  = lm[j].ys / dot(nx, lm[j].y, lm[j].y);
                scaled = true;
            }
            // Uses d as already reduced by the newer pairs, so the order of the walk matters.
            lm[j].alpha = dot(nx, lm[j].s, d) / lm[j].ys;
            for (int e = 0; e < nx; ++e) {
                d[e] = std::fma(-lm[j].alpha, lm[j].y[e], d[e]);
            }
        }
        ggml_v2_vec_scale_f32(nx, d, scale);
        // j is deliberately not reset: it rests on the oldest pair, and this loop runs forward to
        // the newest. Skipped pairs must still advance j.
        for (int i = 0; i < bound; ++i) {
            if (lm[j].ys > 0.0f) {
                const float beta = dot(nx, lm[j].y, d) / lm[j].ys;
                for (int e = 0; e < nx; ++e) {
                    d[e] = std::fma(lm[j].alpha - beta, lm[j].s[e], d[e]);
                }
            }
            j = (j + 1) % m;
        }
        // Later directions carry their own scale, so the full step is tried first.
        step = 1.0f;
    }
}

} // namespace

// Only the chosen optimiser's settings are filled and the other's stay zero. Changing type
// afterwards is not enough: lbfgs.m would be 0.
struct ggml_v2_opt_params ggml_v2_opt_default_params(enum ggml_v2_opt_type type) {
    struct ggml_v2_opt_params result = {};
    result.type                 = type;
    result.n_threads            = 1;
    result.past                 = 0;
    result.delta                = 1e-5f;
    // By default a run prints both graphs and writes two .dot files under relative names.
    result.print_forward_graph  = true;
    result.print_backward_graph = true;
    switch (type) {
        case GGML_V2_OPT_ADAM:
            result.max_no_improvement = 100;
            result.adam.n_iter        = 10000;
            result.adam.alpha         = 0.001f;
            result.adam.beta1         = 0.9f;
            result.adam.beta2         = 0.999f;
            result.adam.eps           = 1e-8f;
            result.adam.eps_f         = 1e-5f;
            result.adam.eps_g         = 1e-3f;
            break;
        case GGML_V2_OPT_LBFGS:
            result.max_no_improvement   = 0;
            result.lbfgs.m              = 6;
            result.lbfgs.n_iter         = 100;
            result.lbfgs.max_linesearch = 20;
            result.lbfgs.eps            = 1e-5f;
            result.lbfgs.ftol           = 1e-4f;
            result.lbfgs.wolfe          = 0.9f;
            result.lbfgs.min_step       = 1e-20f;
            result.lbfgs.max_step       = 1e20f;
            result.lbfgs.linesearch     = GGML_V2_LINESEARCH_DEFAULT;
            break;
    }
    return result;
}

// Builds both graphs for f and runs the chosen optimiser, which leaves its outcome in the
// parameter tensors. With a NULL ctx it makes a private context for the duration of the call.
enum ggml_v2_opt_result ggml_v2_opt(struct ggml_v2_context * ctx, struct ggml_v2_opt_params params,
                                    struct ggml_v2_tensor * f) {
    bool free_ctx = false;
    if (ctx == NULL) {
        // These 16 MiB must hold the backward graph's tensors as well as the working vectors;
        // L-BFGS with m = 6 takes about 6.8 MB for 100000 parameter elements.
        ctx = ggml_v2_init({ 16 * 1024 * 1024, NULL, false });
        if (ctx == NULL) {
            return GGML_V2_OPT_NO_CONTEXT;
        }
        free_ctx = true;
    }
    enum ggml_v2_opt_result result = GGML_V2_OPT_OK;
    // Large values: keep them off the stack.
    std::vector<struct ggml_v2_cgraph> graphs(2);
    struct ggml_v2_cgraph &            gf = graphs[0];
    struct ggml_v2_cgraph &            gb = graphs[1];
    gf = ggml_v2_build_forward(f);
    // Needs the finished forward graph, and creates its tensors in ctx.
    gb = ggml_v2_build_backward(ctx, &gf, true);
    // The gradients are zeroed before every evaluation; this covers the drawings of a call that
    // stops before the first one, which show the values of one-element gradients.
    ggml_v2_graph_reset(&gf);
    switch (params.type) {
        case GGML_V2_OPT_ADAM: result = opt_adam(ctx, params, f, &gf, &gb); break;
        case GGML_V2_OPT_LBFGS: result = opt_lbfgs(ctx, params, f, &gf, &gb); break;
    }
    // Printed after the optimiser, so the output reflects the state at the end of the run.
    if (params.print_forward_graph) {
        ggml_v2_graph_print(&gf);
        ggml_v2_graph_dump_dot(&gf, NULL, "opt-forward.dot");
    }
    if (params.print_backward_graph) {
        ggml_v2_graph_print(&gb);
        ggml_v2_graph_dump_dot(&gb, &gf, "opt-backward.dot");
    }
    // Last, because the dumps above still read tensors in this context; a context passed in by the
    // caller is left alone.
    if (free_ctx) {
        ggml_v2_free(ctx);
    }
    return result;
}
