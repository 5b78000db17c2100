// The optimisers: Adam (weight decay, gradient clipping, schedule, gradient accumulation) and
// L-BFGS with a backtracking line search, minimising a scalar loss over the parameter tensors of a
// graph. Each evaluation runs the backward graph; the state record persists between calls.
#include "ggml_v3-impl.h"

#include <cmath>

namespace {

// The parameter tensors of gf in node order, and their total element count.
int collect_params(const struct ggml_v3_cgraph * gf, struct ggml_v3_tensor ** ps, int64_t * nx) {
    int np = 0;
    *nx    = 0;
    for (int i = 0; i < gf->n_nodes; ++i) {
        if (gf->nodes[i]->is_param) {
            // The callers hold ps as a fixed array of GGML_V3_MAX_PARAMS entries, so the bound has
            // to be checked before the write.
            GGML_V3_ASSERT(np < GGML_V3_MAX_PARAMS);
            ps[np++] = gf->nodes[i];
            *nx += ggml_v3_nelements(gf->nodes[i]);
        }
    }
    // The order found here is the layout of the flat vectors: x, g, m, v and the rest hold the
    // elements of ps[0], then those of ps[1], and so on. The copy helpers below must walk ps in
    // this same order.
    return np;
}

// Flattens the parameters into x, converting each element to float. x must have room for the total
// count that collect_params reported.
void get_params(int np, struct ggml_v3_tensor * const ps[], float * x) {
    int i = 0;
    for (int p = 0; p < np; ++p) {
        const int64_t ne = ggml_v3_nelements(ps[p]);
        for (int64_t j = 0; j < ne; ++j) {
            x[i++] = ggml_v3_get_f32_1d(ps[p], (int) j);
        }
    }
}

// Inverse of get_params. The graph reads the parameters from their tensors, so a changed x has no
// effect on the loss until it has been written back here.
void set_params(int np, struct ggml_v3_tensor * const ps[], const float * x) {
    int i = 0;
    for (int p = 0; p < np; ++p) {
        const int64_t ne = ggml_v3_nelements(ps[p]);
        for (int64_t j = 0; j < ne; ++j) {
            ggml_v3_set_f32_1d(ps[p], (int) j, x[i++]);
        }
    }
}

// g += the parameters' gradients, scaled.
void add_grads(int np, struct ggml_v3_tensor * const ps[], float * g, float scale) {
    // Adds to g without clearing it, so several accumulation steps can sum into one vector;
    // evaluator::run zeroes g beforehand.
    int64_t i = 0;
    for (int p = 0; p < np; ++p) {
        const int64_t ne = ggml_v3_nelements(ps[p]);
        for (int64_t j = 0; j < ne; ++j) {
            g[i++] += ggml_v3_get_f32_1d(ps[p]->grad, (int) j) * scale;
        }
    }
}

float dot(int n, const float * a, const float * b) {
    float s = 0.0f;
    ggml_v3_internal_get_type_traits(GGML_V3_TYPE_F32).vec_dot(n, &s, a, b);
    return s;
}

float norm(int n, const float * a) {
    return sqrtf(dot(n, a, a));
}

// Valid just for F32 tensors, which is what ggml_v3_opt_init creates for the optimiser state.
// Parameters go through the converting per-element accessors instead.
float * f32_data(struct ggml_v3_tensor * t) {
    return (float *) t->data;
}

// One evaluation of the loss and its gradient, averaged over the accumulation steps.
struct evaluator {
    struct ggml_v3_cgraph *   gb;
    struct ggml_v3_cplan *    cplan;
    struct ggml_v3_tensor *   f;
    int                       np;
    struct ggml_v3_tensor **  ps;
    int64_t                   nx;
    // At least 1: both optimisers raise smaller settings to 1, which keeps the division in run
    // defined.
    int                       n_accum;
    ggml_v3_opt_step_callback callback;
    void *                    callback_data;

    // false when the callback cancelled
    bool run(float * g, float * fx, float * sched, bool * cancel, bool reset_sched) const {
        if (nx > 0) { // no parameters: g may be empty
            memset(g, 0, sizeof(float) * nx);
        }
        // Each step adds its share of the mean. With n_accum = 4 the factor is 0.25, so losses 1,
        // 2, 3 and 6 give fx = 12 * 0.25 = 3, and the gradients are averaged alike.
        const float accum_norm = 1.0f / (float) n_accum;
        float       sum        = 0.0f;
        for (int accum_step = 0; accum_step < n_accum; ++accum_step) {
            if (callback) {
                if (reset_sched) {
                    *sched = 0.0f;
                }
                // Runs before the graph is computed, so data it puts into the input tensors is
                // used by this very step. A sched it writes reaches the caller and scales the next
                // Adam update.
                callback(callback_data, accum_step, sched, cancel);
                if (*cancel) {
                    // On this path g holds only the steps summed so far and *fx is not written, so
                    // callers must drop both.
                    return false;
                }
            }
            // a loss that no parameter reaches has no gradient to seed
            GGML_V3_ASSERT(f->grad != NULL);
            // Seeds the backward pass with d(loss)/d(loss) = 1; the parameter gradients are
            // computed from it by the chain rule.
            ggml_v3_set_f32(f->grad, 1.0f);
            ggml_v3_graph_compute(gb, cplan);
            add_grads(np, ps, g, accum_norm);
            sum += ggml_v3_get_f32_1d(f, 0);
        }
        *fx = sum * accum_norm;
        return true;
    }
};

// A plan for gb whose work buffer is a new object of ctx.
struct ggml_v3_cplan plan_with_work_buffer(struct ggml_v3_context * ctx, struct ggml_v3_cgraph * gb, int n_threads) {
    // The plan states how much scratch memory the graph needs. That memory comes out of ctx, so
    // ctx must have room for a further buffer on each optimiser call, and the plan is valid only
    // while ctx lives.
    struct ggml_v3_cplan    cplan = ggml_v3_graph_plan(gb, n_threads);
    struct ggml_v3_object * obj   = ggml_v3_new_object(ctx, GGML_V3_OBJECT_WORK_BUFFER, cplan.work_size);
    GGML_V3_ASSERT(obj != NULL);
    cplan.work_data = (uint8_t *) ctx->mem_buffer + obj->offs;
    return cplan;
}

// Evaluates once to get a starting loss and gradient, then repeats update, evaluation and stopping
// tests. The gradient from one iteration's evaluation drives the next iteration's update, so each
// iteration costs a single evaluation.
enum ggml_v3_opt_result opt_adam(struct ggml_v3_context * ctx, struct ggml_v3_opt_state * opt,
                                 struct ggml_v3_opt_params params, struct ggml_v3_tensor * f, struct ggml_v3_cgraph * gf,
                                 struct ggml_v3_cgraph * gb, ggml_v3_opt_step_callback callback, void * callback_data) {
    GGML_V3_ASSERT(ggml_v3_is_scalar(f));

    struct ggml_v3_tensor * ps[GGML_V3_MAX_PARAMS];
    int64_t   nx = 0;
    const int np = collect_params(gf, ps, &nx);

    // These settings fix the sizes of the state tensors, so a change means building them anew. The
    // caller passes a copy of opt->params, so in practice it is nx that differs, as on the first
    // run of a record initialised with nx = 0. Init sets iter to 0, hence the save and restore.
    if (opt->params.type != params.type || opt->nx != nx || opt->params.n_past_losses != params.n_past_losses) {
        const int iter = opt->iter;
        ggml_v3_opt_init(opt->ctx, opt, params, nx);
        opt->iter = iter;
    }

    float       sched = params.adam.sched;
    // Decay is multiplied by the learning rate here and by sched at the update. With decay 0.01,
    // alpha 0.001 and sched 1, a weight keeps 0.99999 of its value per iteration.
    const float decay = params.adam.decay * params.adam.alpha;
    const float alpha = params.adam.alpha;
    const float beta1 = params.adam.beta1;
    const float beta2 = params.adam.beta2;
    const float eps   = params.adam.eps;
    const float gclip = params.adam.grad_clip;

    float * g  = f32_data(opt->adam.g);
    float * m  = f32_data(opt->adam.m);
    float * v  = f32_data(opt->adam.v);
    float * pf = params.n_past_losses > 0 ? f32_data(opt->adam.past_losses) : NULL;

    struct ggml_v3_cplan cplan  = plan_with_work_buffer(ctx, gb, params.n_threads);
    bool                 cancel = false;
    const evaluator      eval   = { gb,       &cplan,   f, np, ps, nx, params.n_accum_steps > 1 ? params.n_accum_steps : 1,
                                    callback, callback_data };

    float fx = 0;
    if (!eval.run(g, &fx, &sched, &cancel, false)) {
        return GGML_V3_OPT_CANCELLED;
    }
    // The reference losses restart from this call's first evaluation, as the parameters or data
    // may have changed between calls. The stall counter is reset only for a fresh state.
    opt->adam.prev_loss = fx;
    opt->adam.best_loss = fx;
    if (pf) {
        pf[opt->iter % params.n_past_losses] = fx;
    }
    opt->loss_before = fx;
    opt->loss_after  = fx;
    if (opt->just_initialized) {
        opt->adam.n_stalled   = 0;
        opt->just_initialized = false;
    }

    const int iter0 = opt->iter;
    for (int t = 0; t < params.adam.n_iter; ++t) {
        // Counts from 1 on a fresh state, which the bias corrections below rely on: at 0, 1 -
        // beta^0 would be zero and both would divide by it.
        opt->iter = iter0 + t + 1;

        float gnorm = 1.0f;
        // Clipping by global norm: with gclip = 1 and a gradient of norm 5, gnorm is 0.2 and the
        // direction is kept. A gclip of 0 turns it off. The factor is applied when gi is formed,
        // so g itself stays unscaled.
        if (gclip > 0.0f) {
            double sum = 0.0;
            for (int64_t i = 0; i < nx; ++i) {
                sum += (double) (g[i] * g[i]);
            }
            const double n = std::sqrt(sum);
            if (n > (double) gclip) {
                gnorm = (float) ((double) gclip / n);
            }
        }
        // Folds the learning rate, schedule and bias correction into one factor. On the first
        // iteration with beta1 = 0.9, m is 0.1 * g and the divisor is 0.1, so mh is alpha * sched
        // * g; vh comes to about |g|, and the weight moves by about alpha * sched whatever the
        // gradient's size.
        const float beta1h = alpha * sched / (1.0f - powf(beta1, (float) opt->iter));
        const float beta2h = 1.0f / (1.0f - powf(beta2, (float) opt->iter));

        int64_t i = 0;
        for (int p = 0; p < np; ++p) {
            const int64_t ne     = ggml_v3_nelements(ps[p]);
            // Decay shrinks the weight directly and does not enter m or v. Tensors with fewer than
            // decay_min_dims dimensions are exempt: with the default of 2, one-dimensional ones
            // keep retain = 1.
            const float   retain = 1.0f - (ggml_v3_n_dims(ps[p]) >= params.adam.decay_min_dims ? decay : 0.0f) * sched;
            for (int64_t j = 0; j < ne; ++j, ++i) {
                const float x  = ggml_v3_get_f32_1d(ps[p], (int) j);
                const float gi = g[i] * gnorm;
                m[i]           = m[i] * beta1 + gi * (1.0f - beta1);
                v[i]           = v[i] * beta2 + gi * gi * (1.0f - beta2);
                const float mh = m[i] * beta1h;
                const float vh = sqrtf(v[i] * beta2h) + eps;
                ggml_v3_set_f32_1d(ps[p], (int) j, x * retain - mh / vh);
            }
        }

        // The parameters have already been updated at this point, so a cancel leaves them at the
        // new values while loss_after still holds the previous loss.
        if (!eval.run(g, &fx, &sched, &cancel, false)) {
            return GGML_V3_OPT_CANCELLED;
        }
        opt->loss_after = fx;

        // relative to fx itself: a negative loss ends here too
        if (fabsf(fx - opt->adam.prev_loss) / fx < params.adam.loss_tol) {
            return GGML_V3_OPT_OK;
        }
        if (pf) {
            // pf is a ring over the last n_past_losses iterations, read before it is overwritten.
            // With a size of 3 on a fresh state, t = 3 reads slot 0, written at t = 0, so the loss
            // is compared with the one three iterations earlier.
            const int s = iter0 + t;
            if (s >= params.n_past_losses) {
                const float rate = (pf[s % params.n_past_losses] - fx) / fx;
                if (fabsf(rate) < params.past_delta) {
                    return GGML_V3_OPT_OK;
                }
            }
            pf[s % params.n_past_losses] = fx;
        }
        // Zero disables this test. Only a new lowest loss resets the counter; an equal loss, or
        // one that is not a number, counts as a stall.
        if (params.max_stalled_iters > 0) {
            if (fx < opt->adam.best_loss) {
                opt->adam.best_loss = fx;
                opt->adam.n_stalled = 0;
            } else if (++opt->adam.n_stalled >= params.max_stalled_iters) {
                return GGML_V3_OPT_OK;
            }
        }
        opt->adam.prev_loss = fx;
    }
    return GGML_V3_OPT_NOT_CONVERGED;
}

// Backtracking along d from xp; x, g and fx end at the accepted point. Positive: the trials used.
int linesearch_backtracking(const struct ggml_v3_opt_params & params, int nx, float * x, float * fx, float * g,
                            const float * d, float * step, const float * xp, const evaluator & eval, int np,
                            struct ggml_v3_tensor * const ps[], float * sched, bool * cancel) {
    // The sign of the result carries the meaning for opt_lbfgs: failures are negative and are
    // handed on as the optimiser's result.
    if (*step <= 0.0f) {
        return GGML_V3_LS_BAD_STEP;
    }
    // Slope of the loss along d at the starting point. It has to be taken before the loop, because
    // each trial overwrites g.
    const float dginit = dot(nx, g, d);
    if (dginit > 0.0f) {
        return GGML_V3_LS_NOT_DESCENT;
    }
    const float finit  = *fx;
    // Not positive, so the bound in the loop falls as the step grows. With finit = 10, slope -4,
    // ftol 1e-4 and step 1, a trial must reach 9.9996 or less.
    const float dgtest = params.lbfgs.ftol * dginit;
    int         count  = 0;
    while (true) {
        for (int i = 0; i < nx; ++i) {
            // Each trial starts again from xp, so rejected trials leave no trace in x.
            x[i] = xp[i] + *step * d[i];
        }
        set_params(np, ps, x);
        if (!eval.run(g, fx, sched, cancel, true)) {
            return GGML_V3_OPT_CANCELLED;
        }
        ++count;

        float width = 1.0f;
        if (!(*fx <= finit + *step * dgtest)) {
            width = 0.5f; // not a sufficient decrease; nor is a loss that is not a number
        } else {
            // sufficient decrease holds
            if (params.lbfgs.linesearch == GGML_V3_LS_ARMIJO) {
                // The Armijo rule asks for the decrease alone, so under it the step can only
                // shrink from its starting value.
                return count;
            }
            const float dg = dot(nx, g, d);
            // The loss is still falling almost as steeply as at the start, so the step is too
            // short. With wolfe 0.9 and a starting slope of -4, slopes below -3.6 lengthen it. As
            // 2.1 is not the inverse of 0.5, growing and then halving gives 1.05 times the old
            // step rather than the same trial again.
            if (dg < params.lbfgs.wolfe * dginit) {
                width = 2.1f;
            } else {
                if (params.lbfgs.linesearch == GGML_V3_LS_WOLFE) {
                    return count;
                }
                // The strong rule also bounds the slope from above: in the same example, a slope
                // over 3.6 means the trial went well past the minimum, and the step is halved.
                if (dg > -params.lbfgs.wolfe * dginit) {
                    width = 0.5f;
                } else {
                    return count;
                }
            }
        }
        // The limits are tested on the step just tried, before it is rescaled, so on failure *step
        // still holds the last value evaluated.
        if (*step < params.lbfgs.min_step) {
            return GGML_V3_LS_MIN_STEP;
        }
        if (*step > params.lbfgs.max_step) {
            return GGML_V3_LS_MAX_STEP;
        }
        if (count >= params.lbfgs.max_linesearch) {
            return GGML_V3_LS_MAX_TRIALS;
        }
        *step *= width;
    }
}

// Each round searches along d, applies the stopping tests to the accepted point, stores the newest
// correction pair and derives the next d from the stored pairs. Position, gradient, pair history
// and step live in opt, so a later call goes on with them, though its first direction is plain
// steepest descent.
enum ggml_v3_opt_result opt_lbfgs(struct ggml_v3_context * ctx, struct ggml_v3_opt_state * opt,
                                  struct ggml_v3_opt_params params, struct ggml_v3_tensor * f,
                                  struct ggml_v3_cgraph * gf, struct ggml_v3_cgraph * gb,
                                  ggml_v3_opt_step_callback callback, void * callback_data) {
    if (params.lbfgs.linesearch == GGML_V3_LS_WOLFE || params.lbfgs.linesearch == GGML_V3_LS_STRONG_WOLFE) {
        // The curvature rules need ftol < wolfe < 1; otherwise there may be no step that meets
        // both conditions. Armijo does not use wolfe and skips the check.
        if (params.lbfgs.wolfe <= params.lbfgs.ftol || 1.0f <= params.lbfgs.wolfe) {
            return GGML_V3_OPT_BAD_WOLFE;
        }
    }

    // Number of correction pairs kept, and the modulus of the ring indices below, so it must be at
    // least 1.
    const int m = params.lbfgs.m;

    struct ggml_v3_tensor * ps[GGML_V3_MAX_PARAMS];
    int64_t   nx64 = 0;
    const int np   = collect_params(gf, ps, &nx64);
    const int nx   = (int) nx64;

    // As in opt_adam, with m added to the list because it sets the number of rows in the pair
    // history.
    if (opt->params.type != params.type || opt->nx != nx || opt->params.n_past_losses != params.n_past_losses ||
        opt->params.lbfgs.m != params.lbfgs.m) {
        const int iter = opt->iter;
        ggml_v3_opt_init(ctx, opt, params, nx);
        opt->iter = iter;
    }

    struct ggml_v3_cplan cplan  = plan_with_work_buffer(ctx, gb, params.n_threads);
    float                sched  = 0.0f;
    bool                 cancel = false;
    const evaluator      eval   = { gb,       &cplan,   f, np, ps, nx, params.n_accum_steps > 1 ? params.n_accum_steps : 1,
                                    callback, callback_data };

    float * x  = f32_data(opt->lbfgs.x);
    float * xp = f32_data(opt->lbfgs.xp);
    float * g  = f32_data(opt->lbfgs.g);
    float * gp = f32_data(opt->lbfgs.gp);
    float * d  = f32_data(opt->lbfgs.d);
    float * pf = params.n_past_losses > 0 ? f32_data(opt->lbfgs.past_losses) : NULL;
    float * lm_alpha = f32_data(opt->lbfgs.mem_alpha);
    float * lm_ys    = f32_data(opt->lbfgs.mem_ys);
    // Row r of the pair history starts at r * nx, and the same r indexes lm_ys and lm_alpha.
    float * lm_s     = f32_data(opt->lbfgs.mem_s);
    float * lm_y     = f32_data(opt->lbfgs.mem_y);

    get_params(np, ps, x);
    set_params(np, ps, x);

    float fx = 0.0f;
    if (!eval.run(g, &fx, &sched, &cancel, true)) {
        return GGML_V3_OPT_CANCELLED;
    }
    opt->loss_before = fx;
    opt->loss_after  = fx;

    for (int i = 0; i < nx; ++i) {
        d[i] = -g[i];
    }
    // The floor of 1 makes the gradient test relative for large parameters and absolute for small
    // ones, and avoids a division by zero when all parameters are 0.
    float xnorm = fmaxf(1.0f, norm(nx, x));
    float gnorm = norm(nx, g);
    // Must come before the first step is computed: at a stationary point norm(d) is 0, and 1 /
    // norm(d) would be infinite.
    if (gnorm / xnorm <= params.lbfgs.eps) {
        return GGML_V3_OPT_OK;
    }

    if (opt->just_initialized) {
        if (pf) {
            pf[0] = fx;
        }
        opt->lbfgs.best_loss = fx;
        // Makes the first trial move the parameters a distance of 1 in all: with |d| = 50 the step
        // is 0.02. There is no curvature information yet to suggest a better length.
        opt->lbfgs.step      = 1.0f / norm(nx, d);
        opt->lbfgs.j         = 0;
        // Starts at 1 because slot 0 of the loss ring already holds the starting loss.
        opt->lbfgs.k         = 1;
        opt->lbfgs.end       = 0;
        opt->lbfgs.n_stalled = 0;
        opt->just_initialized = false;
    }

    // These point into the state record, so the ring position, the pair count and the step survive
    // this call.
    float * step = &opt->lbfgs.step;
    int *   j    = &opt->lbfgs.j;
    int *   k    = &opt->lbfgs.k;
    int *   end  = &opt->lbfgs.end;

    int it = 0;
    while (true) {
        // The line search overwrites x and g. The copies serve as its origin, as the fallback when
        // it fails, and as the old end of the correction pair.
        memcpy(xp, x, sizeof(float) * nx);
        memcpy(gp, g, sizeof(float) * nx);

        const int ls = linesearch_backtracking(params, nx, x, &fx, g, d, step, xp, eval, np, ps, &sched, &cancel);
        // Must be tested before ls, which on cancellation holds a value from the result enum and
        // not a trial count.
        if (cancel) {
            return GGML_V3_OPT_CANCELLED;
        }
        if (ls < 0) {
            // back to the last accepted point (the parameter tensors keep the last trial)
            memcpy(x, xp, sizeof(float) * nx);
            memcpy(g, gp, sizeof(float) * nx);
            return (enum ggml_v3_opt_result) ls;
        }

        opt->loss_after = fx;
        xnorm           = fmaxf(1.0f, norm(nx, x));
        gnorm           = norm(nx, g);
        if (gnorm / xnorm <= params.lbfgs.eps) {
            return GGML_V3_OPT_OK;
        }
        if (pf) {
            // With n_past_losses = 3, the third accepted search has k = 3 and is compared with
            // slot 0, the starting loss.
            if (*k >= params.n_past_losses) {
                const float rate = (pf[*k % params.n_past_losses] - fx) / fx;
                if (fabsf(rate) < params.past_delta) {
                    return GGML_V3_OPT_OK;
                }
            }
            pf[*k % params.n_past_losses] = fx;
        }
        if (params.max_stalled_iters > 0) {
            if (fx < opt->lbfgs.best_loss) {
                opt->lbfgs.best_loss = fx;
                opt->lbfgs.n_stalled = 0;
            } else if (++opt->lbfgs.n_stalled >= params.max_stalled_iters) {
                return GGML_V3_OPT_OK;
            }
        }
        // An n_iter of 0 means no limit. it counts the rounds that went on to build a new
        // direction, so a limit of 100 returns after the 101st accepted search.
        if (params.lbfgs.n_iter != 0 && params.lbfgs.n_iter <= it) {
            return GGML_V3_OPT_NOT_CONVERGED;
        }

        // the new correction pair: s = x - xp, y = g - gp
        float * s_row = &lm_s[(size_t) *end * nx];
        // Once m pairs are stored, row end is the oldest one, and it is overwritten here.
        float * y_row = &lm_y[(size_t) *end * nx];
        for (int i = 0; i < nx; ++i) {
            s_row[i] = x[i] - xp[i];
            y_row[i] = g[i] - gp[i];
        }
        const float ys = dot(nx, y_row, s_row);
        const float yy = dot(nx, y_row, y_row);
        lm_ys[*end]    = ys;

        // Pairs available, the one just stored included. It is taken before k is raised: the first
        // round has k = 1 and uses one pair, and from k = m on all m rows are in use.
        const int bound = m <= *k ? m : *k;
        *k += 1;
        it += 1;
        *end = (*end + 1) % m;

        // two-loop recursion for the next direction; a pair without positive curvature (y.s <= 0,
        // as along a linear stretch that the sufficient-decrease search accepts) defines no update
        // and is left out, and the initial scale comes from the newest pair used (1 when none is)
        for (int i = 0; i < nx; ++i) {
            d[i] = -g[i];
        }
        bool  scaled = ys > 0.0f;
        // An estimate of the inverse curvature. For a loss of x^2 the gradient is 2x, so y = 2s
        // and ys / yy = 2 / 4 = 0.5, the inverse of its second derivative. A positive ys implies y
        // is not zero, so the division is defined.
        float scale  = scaled ? ys / yy : 1.0f;
        *j = *end;
        // Walks from the newest pair to the oldest. With m = 6 and end = 2, j takes 1, 0, 5, 4 and
        // so on; adding m before the modulus keeps it from going negative.
        for (int i = 0; i < bound; ++i) {
            *j = (*j + m - 1) % m;
            // Written as a negation so that a ys that is not a number is left out too. The second
            // loop has to skip exactly the same rows.
            if (!(lm_ys[*j] > 0.0f)) {
                lm_alpha[*j] = 0.0f;
                continue;
            }
            if (!scaled) {
                scale  = lm_ys[*j] / dot(nx, &lm_y[(size_t) *j * nx], &lm_y[(size_t) *j * nx]);
                scaled = true;
            }
            lm_alpha[*j] = dot(nx, &lm_s[(size_t) *j * nx], d) / lm_ys[*j];
            for (int e = 0; e < nx; ++e) {
                d[e] -= lm_alpha[*j] * lm_y[(size_t) *j * nx + e];
            }
        }
        for (int e = 0; e < nx; ++e) {
            d[e] *= scale;
        }
        // Walks back from the oldest pair to the newest. It relies on j still standing at the
        // oldest row used, where the first loop left it, and on the lm_alpha values stored there.
        // If no pair was usable, d stays -g.
        for (int i = 0; i < bound; ++i) {
            if (lm_ys[*j] > 0.0f) {
                const float beta = dot(nx, &lm_y[(size_t) *j * nx], d) / lm_ys[*j];
                for (int e = 0; e < nx; ++e) {
                    d[e] += (lm_alpha[*j] - beta) * lm_s[(size_t) *j * nx + e];
                }
            }
            *j = (*j + 1) % m;
        }
        *step = 1.0f;
    }
}

} // namespace

// Fields not set here stay zero, which switches features off: n_past_losses = 0 disables the
// past-loss test for both types, and max_stalled_iters = 0 the stall test for L-BFGS.
struct ggml_v3_opt_params ggml_v3_opt_default_params(enum ggml_v3_opt_type type) {
    struct ggml_v3_opt_params result = {};
    result.type       = type;
    result.graph_size = GGML_V3_DEFAULT_GRAPH_SIZE;
    result.n_threads  = 1;
    result.past_delta = 1e-5f;
    // With the dumps on, a run prints both graphs and writes two dot files to the working
    // directory; callers who don't want that must clear these flags.
    result.dump_forward_graph  = true;
    result.dump_backward_graph = true;
    result.n_accum_steps       = 1;
    if (type == GGML_V3_OPT_TYPE_ADAM) {
        result.max_stalled_iters   = 100;
        result.adam.n_iter         = 10000;
        result.adam.sched          = 1.000f;
        result.adam.decay          = 0.0f;
        result.adam.decay_min_dims = 2;
        result.adam.alpha          = 0.001f;
        result.adam.beta1          = 0.9f;
        result.adam.beta2          = 0.999f;
        result.adam.eps            = 1e-8f;
        result.adam.loss_tol       = 1e-5f;
        result.adam.grad_tol       = 1e-3f;
        result.adam.grad_clip      = 0.0f;
    } else if (type == GGML_V3_OPT_TYPE_LBFGS) {
        result.lbfgs.m              = 6;
        result.lbfgs.n_iter         = 100;
        result.lbfgs.max_linesearch = 20;
        result.lbfgs.eps            = 1e-5f;
        result.lbfgs.ftol           = 1e-4f;
        result.lbfgs.wolfe          = 0.9f;
        result.lbfgs.min_step       = 1e-20f;
        result.lbfgs.max_step       = 1e+20f;
        result.lbfgs.linesearch     = GGML_V3_LS_WOLFE;
    }
    return result;
}

// Resets the record and creates its tensors, in ctx if one is given and otherwise in a context
// made here and kept in opt->ctx. The tensors need real storage, as they are zeroed at once.
void ggml_v3_opt_init(struct ggml_v3_context * ctx, struct ggml_v3_opt_state * opt, struct ggml_v3_opt_params params,
                      int64_t nx) {
    opt->ctx              = ctx;
    opt->params           = params;
    opt->iter             = 0;
    opt->nx               = nx;
    opt->just_initialized = true;
    const int64_t P       = params.n_past_losses;
    if (opt->ctx == NULL) {
        // The byte count has to match the tensors created further down: three for Adam, nine for
        // L-BFGS, plus one for the loss ring, each with its overhead, 16 bytes of slack and four
        // bytes per float. For Adam with nx = 1000 the floats take 12000 bytes. A new state tensor
        // must be added in both places.
        const size_t o = ggml_v3_tensor_overhead();
        size_t       size = 0;
        if (params.type == GGML_V3_OPT_TYPE_ADAM) {
            size = 3 * 16 + 3 * o + 4 * 3 * (size_t) nx;
        } else if (params.type == GGML_V3_OPT_TYPE_LBFGS) {
            const size_t m = (size_t) params.lbfgs.m;
            size = 9 * 16 + 9 * o + 4 * (5 * (size_t) nx + 2 * m + 2 * (size_t) nx * m);
        }
        if (P > 0) {
            size += 16 + o + 4 * (size_t) P;
        }
        opt->ctx = ggml_v3_init({ size, NULL, false });
        // no failure path: a state without its tensors cannot be used
        GGML_V3_ASSERT(opt->ctx != NULL);
    }
    struct ggml_v3_context * c = opt->ctx;
    auto vec = [&](int64_t n) { return ggml_v3_set_zero(ggml_v3_new_tensor_1d(c, GGML_V3_TYPE_F32, n)); };
    if (params.type == GGML_V3_OPT_TYPE_ADAM) {
        // Left unset, unlike m and v, because evaluator::run clears g before adding to it. m and v
        // are running averages and must start at zero.
        opt->adam.g = ggml_v3_new_tensor_1d(c, GGML_V3_TYPE_F32, nx);
        opt->adam.m = vec(nx);
        opt->adam.v = vec(nx);
        opt->adam.past_losses = P > 0 ? vec(P) : NULL;
    } else if (params.type == GGML_V3_OPT_TYPE_LBFGS) {
        const int64_t m = params.lbfgs.m;
        opt->lbfgs.x  = vec(nx);
        opt->lbfgs.xp = vec(nx);
        opt->lbfgs.g  = vec(nx);
        opt->lbfgs.gp = vec(nx);
        opt->lbfgs.d  = vec(nx);
        opt->lbfgs.past_losses = P > 0 ? vec(P) : NULL;
        opt->lbfgs.mem_alpha   = vec(m);
        opt->lbfgs.mem_ys      = vec(m);
        opt->lbfgs.mem_s       = ggml_v3_set_zero(ggml_v3_new_tensor_2d(c, GGML_V3_TYPE_F32, nx, m));
        opt->lbfgs.mem_y       = ggml_v3_set_zero(ggml_v3_new_tensor_2d(c, GGML_V3_TYPE_F32, nx, m));
    }
}

// One-shot entry: the state lives on the stack and its tensors in ctx. Without a ctx, a temporary
// one of 16 MiB has to hold the state, the graphs and the work buffer, and is freed on return; the
// result is left in the parameter tensors, which belong to the caller.
enum ggml_v3_opt_result ggml_v3_opt(struct ggml_v3_context * ctx, struct ggml_v3_opt_params params,
                                    struct ggml_v3_tensor * f) {
    bool free_ctx = false;
    if (ctx == NULL) {
        ctx = ggml_v3_init({ 16 * 1024 * 1024, NULL, false });
        if (ctx == NULL) {
            return GGML_V3_OPT_NO_CONTEXT;
        }
        free_ctx = true;
    }
    struct ggml_v3_opt_state opt = {};
    // The parameter count is unknown until the graph is built, so nx is 0 here and the optimiser
    // rebuilds the state at the real size.
    ggml_v3_opt_init(ctx, &opt, params, 0);
    const enum ggml_v3_opt_result result = ggml_v3_opt_resume(ctx, &opt, f);
    if (free_ctx) {
        ggml_v3_free(ctx);
    }
    return result;
}

enum ggml_v3_opt_result ggml_v3_opt_resume(struct ggml_v3_context * ctx, struct ggml_v3_opt_state * opt,
                                           struct ggml_v3_tensor * f) {
    struct ggml_v3_cgraph * gf = ggml_v3_new_graph_custom(ctx, opt->params.graph_size, true);
    ggml_v3_build_forward_expand(gf, f);
    // The backward graph starts as a copy of the forward one, so computing gb also refreshes the
    // loss, while gf keeps just the forward nodes in which collect_params looks for parameters.
    struct ggml_v3_cgraph * gb = ggml_v3_graph_dup(ctx, gf);
    ggml_v3_build_backward_expand(ctx, gf, gb, true);
    return ggml_v3_opt_resume_g(ctx, opt, f, gf, gb, NULL, NULL);
}

enum ggml_v3_opt_result ggml_v3_opt_resume_g(struct ggml_v3_context * ctx, struct ggml_v3_opt_state * opt,
                                             struct ggml_v3_tensor * f, struct ggml_v3_cgraph * gf,
                                             struct ggml_v3_cgraph * gb, ggml_v3_opt_step_callback callback,
                                             void * callback_data) {
    // The gradients recorded in gf stand for zero, and only the loss's is set before each run; the
    // rule of a view still reads its placeholder, scaled by 0, which keeps a NaN of unwritten memory.
    if (gf->grads != NULL) {
        ggml_v3_graph_reset(gf);
    }
    enum ggml_v3_opt_result result = GGML_V3_OPT_OK;
    switch (opt->params.type) {
        case GGML_V3_OPT_TYPE_ADAM:
            result = opt_adam(ctx, opt, opt->params, f, gf, gb, callback, callback_data);
            break;
        case GGML_V3_OPT_TYPE_LBFGS:
            result = opt_lbfgs(ctx, opt, opt->params, f, gf, gb, callback, callback_data);
            break;
        // Any other type evaluates nothing and returns GGML_V3_OPT_OK.
        default:
            break;
    }
    // The dumps are made whatever the result, after a cancelled or failed run too.
    if (opt->params.dump_forward_graph) {
        ggml_v3_graph_print(gf);
        ggml_v3_graph_dump_dot(gf, NULL, "opt-forward.dot");
    }
    if (opt->params.dump_backward_graph) {
        ggml_v3_graph_print(gb);
        ggml_v3_graph_dump_dot(gb, gf, "opt-backward.dot");
    }
    return result;
}
