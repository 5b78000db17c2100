// L-BFGS with a backtracking line search (Armijo, Wolfe or strong Wolfe conditions). The memory is a
// ring of m correction pairs (s, y), so it stays at 2 x m x nx floats however long the run; the
// step, counters and pairs live in the state, so a run can be resumed.
#include "opt/opt-impl.h"

#include <math.h>

namespace {

// x = xp + step * d, evaluated; the step shrinks (dec) or grows (inc) until the chosen conditions
// hold. Returns the evaluation count, or a negative GGML_LINESEARCH_* code; *cancelled when the
// callback stopped the run.
int linesearch_backtracking(const struct ggml_opt_params * params, const opt_problem * p, float * x, float * fx,
                            float * g, const float * d, float * step, const float * xp, bool * cancelled) {
    const int64_t nx  = p->nx;
    const float   dec = 0.5f;
    const float   inc = 2.1f;

    *cancelled = false;
    if (*step <= 0.0f) {
        return GGML_LINESEARCH_INVALID_PARAMETERS;
    }

    const float dginit = opt_dot(nx, g, d);
    if (dginit > 0.0f) {
        return GGML_LINESEARCH_FAIL; // not a descent direction
    }
    const float finit  = *fx;
    const float dgtest = params->lbfgs.ftol * dginit;

    for (int count = 1;; ++count) {
        for (int64_t i = 0; i < nx; ++i) {
            x[i] = xp[i] + *step * d[i];
        }
        opt_set_params(p, x);
        float sched = 0.0f; // L-BFGS has no schedule; what the callback writes is ignored
        if (!opt_evaluate(p, g, fx, &sched)) {
            *cancelled = true;
            return 0;
        }

        float width;
        if (!(*fx <= finit + *step * dgtest)) {
            width = dec; // not a sufficient decrease; nor is a loss that is not a number
        } else if (params->lbfgs.linesearch == GGML_LINESEARCH_ARMIJO) {
            return count;
        } else {
            const float dg = opt_dot(nx, g, d);
            if (dg < params->lbfgs.wolfe * dginit) {
                width = inc; // the slope is still too steep
            } else if (params->lbfgs.linesearch == GGML_LINESEARCH_WOLFE) {
                return count;
            } else if (dg > -params->lbfgs.wolfe * dginit) {
                width = dec;
            } else {
                return count; // strong Wolfe
            }
        }

        if (*step < params->lbfgs.min_step) {
            return GGML_LINESEARCH_MINIMUM_STEP;
        }
        if (*step > params->lbfgs.max_step) {
            return GGML_LINESEARCH_MAXIMUM_STEP;
        }
        if (count >= params->lbfgs.max_linesearch) {
            return GGML_LINESEARCH_MAXIMUM_ITERATIONS;
        }
        *step *= width;
    }
}

void copy(int64_t n, float * dst, const float * src) {
    for (int64_t i = 0; i < n; ++i) dst[i] = src[i];
}

// max(1, |x|) and |g|: the convergence test compares their ratio with eps.
bool gradient_converged(int64_t nx, const float * x, const float * g, float eps) {
    float       xnorm = sqrtf(opt_dot(nx, x, x));
    const float gnorm = sqrtf(opt_dot(nx, g, g));
    if (xnorm < 1.0f) {
        xnorm = 1.0f;
    }
    return gnorm / xnorm <= eps;
}

} // namespace

enum ggml_opt_result ggml_opt_lbfgs(struct ggml_context * ctx, struct ggml_opt_context * opt,
                                    struct ggml_opt_params params, struct ggml_tensor * f, struct ggml_cgraph * gf,
                                    struct ggml_cgraph * gb, ggml_opt_callback callback, void * callback_data) {
    if (params.lbfgs.linesearch == GGML_LINESEARCH_WOLFE || params.lbfgs.linesearch == GGML_LINESEARCH_STRONG_WOLFE) {
        if (params.lbfgs.wolfe <= params.lbfgs.ftol || 1.0f <= params.lbfgs.wolfe) {
            return GGML_OPT_RESULT_INVALID_WOLFE;
        }
    }

    const int m = params.lbfgs.m;
    if (m < 1) {
        return GGML_LINESEARCH_INVALID_PARAMETERS; // the ring of pairs needs a slot
    }

    opt_problem p;
    opt_problem_init(&p, ctx, &params, f, gf, gb, callback, callback_data);
    const int64_t nx = p.nx;

    if (opt->params.type != params.type || opt->nx != nx || opt->params.past != params.past ||
        opt->params.lbfgs.m != m) {
        const int iter = opt->iter;
        ggml_opt_init(ctx, opt, params, nx);
        opt->iter = iter;
    }
    if (opt->ctx == NULL || opt->lbfgs.x == NULL) {
        return GGML_OPT_RESULT_NO_CONTEXT;
    }
    if (!opt_problem_plan(&p, params.n_threads)) {
        return GGML_OPT_RESULT_NO_CONTEXT;
    }

    float * x  = ggml_get_data_f32(opt->lbfgs.x);
    float * xp = ggml_get_data_f32(opt->lbfgs.xp);
    float * g  = ggml_get_data_f32(opt->lbfgs.g);
    float * gp = ggml_get_data_f32(opt->lbfgs.gp);
    float * d  = ggml_get_data_f32(opt->lbfgs.d);
    float * pf = params.past > 0 ? ggml_get_data_f32(opt->lbfgs.pf) : NULL;

    float * lm_alpha = ggml_get_data_f32(opt->lbfgs.lmal); // [m]
    float * lm_ys    = ggml_get_data_f32(opt->lbfgs.lmys); // [m]
    float * lm_s     = ggml_get_data_f32(opt->lbfgs.lms);  // [m][nx]
    float * lm_y     = ggml_get_data_f32(opt->lbfgs.lmy);  // [m][nx]

    opt_get_params(&p, x);
    opt_set_params(&p, x);

    float fx    = 0.0f;
    float sched = 0.0f;
    if (!opt_evaluate(&p, g, &fx, &sched)) {
        return GGML_OPT_RESULT_CANCEL;
    }
    opt->loss_before = fx;
    opt->loss_after  = fx;

    for (int64_t i = 0; i < nx; ++i) d[i] = -g[i];

    if (gradient_converged(nx, x, g, params.lbfgs.eps)) {
        return GGML_OPT_RESULT_OK; // already at a minimum: the state stays fresh
    }

    if (opt->just_initialized) {
        if (pf) {
            pf[0] = fx;
        }
        opt->lbfgs.fx_best          = fx;
        opt->lbfgs.step             = 1.0f / sqrtf(opt_dot(nx, d, d));
        opt->lbfgs.j                = 0;
        opt->lbfgs.k                = 1;
        opt->lbfgs.end              = 0;
        opt->lbfgs.n_no_improvement = 0;
        opt->just_initialized       = false;
    }

    float & fx_best = opt->lbfgs.fx_best;
    float & step    = opt->lbfgs.step;
    int &   j       = opt->lbfgs.j;
    int &   k       = opt->lbfgs.k;
    int &   end     = opt->lbfgs.end;

    for (int it = 0;;) {
        copy(nx, xp, x);
        copy(nx, gp, g);

        bool      cancelled = false;
        const int ls        = linesearch_backtracking(&params, &p, x, &fx, g, d, &step, xp, &cancelled);
        if (cancelled) {
            return GGML_OPT_RESULT_CANCEL;
        }
        if (ls < 0) {
            // The parameters keep the last evaluated point; the state goes back to the last accepted one.
            copy(nx, x, xp);
            copy(nx, g, gp);
            return (enum ggml_opt_result) ls;
        }

        opt->loss_after = fx;
        if (gradient_converged(nx, x, g, params.lbfgs.eps)) {
            return GGML_OPT_RESULT_OK;
        }

        if (pf) {
            if (params.past <= k) {
                const float rate = (pf[k % params.past] - fx) / fx;
                if (fabsf(rate) < params.delta) {
                    return GGML_OPT_RESULT_OK;
                }
            }
            pf[k % params.past] = fx;
        }

        if (params.max_no_improvement > 0) {
            if (fx < fx_best) {
                fx_best                     = fx;
                opt->lbfgs.n_no_improvement = 0;
            } else if (++opt->lbfgs.n_no_improvement >= params.max_no_improvement) {
                return GGML_OPT_RESULT_OK;
            }
        }

        if (params.lbfgs.n_iter != 0 && params.lbfgs.n_iter <= it) {
            return GGML_OPT_RESULT_NOT_CONVERGED;
        }

        // The new correction pair s = x - xp, y = g - gp into ring slot end.
        float * s_end = lm_s + (int64_t) end * nx;
        float * y_end = lm_y + (int64_t) end * nx;
        for (int64_t i = 0; i < nx; ++i) {
            s_end[i] = x[i] - xp[i];
            y_end[i] = g[i] - gp[i];
        }
        const float ys = opt_dot(nx, y_end, s_end);
        const float yy = opt_dot(nx, y_end, y_end);
        lm_ys[end] = ys;

        const int bound = m < k ? m : k;
        ++k;
        ++it;
        end = (end + 1) % m;

        // Two-loop recursion: d = -H g with the inverse Hessian estimate of the stored pairs. A pair
        // without positive curvature (y.s <= 0, as where the loss is linear along the step, which a
        // sufficient-decrease search alone accepts) defines no update and is left out; the initial
        // scale comes from the newest pair that is used (1 when none is).
        for (int64_t i = 0; i < nx; ++i) d[i] = -g[i];
        j = end;
        bool  scaled = ys > 0.0f;
        float scale  = scaled ? ys / yy : 1.0f;
        for (int l = 0; l < bound; ++l) {
            j = (j + m - 1) % m;
            const float * s_j = lm_s + (int64_t) j * nx;
            const float * y_j = lm_y + (int64_t) j * nx;
            if (!(lm_ys[j] > 0.0f)) {
                lm_alpha[j] = 0.0f;
                continue;
            }
            if (!scaled) {
                scale  = lm_ys[j] / opt_dot(nx, y_j, y_j);
                scaled = true;
            }
            lm_alpha[j] = opt_dot(nx, s_j, d) / lm_ys[j];
            for (int64_t i = 0; i < nx; ++i) d[i] -= lm_alpha[j] * y_j[i];
        }
        for (int64_t i = 0; i < nx; ++i) d[i] *= scale;
        for (int l = 0; l < bound; ++l) {
            const float * s_j = lm_s + (int64_t) j * nx;
            const float * y_j = lm_y + (int64_t) j * nx;
            if (lm_ys[j] > 0.0f) {
                const float beta = opt_dot(nx, y_j, d) / lm_ys[j];
                for (int64_t i = 0; i < nx; ++i) d[i] += (lm_alpha[j] - beta) * s_j[i];
            }
            j = (j + 1) % m;
        }

        step = 1.0f;
    }
}
