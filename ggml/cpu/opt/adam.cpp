// Adam with decoupled weight decay, gradient-norm clipping and a schedule multiplier, over the flat
// parameter vector of opt-problem.cpp. Moments live in the state, so a run can be resumed.
#include "opt/opt-impl.h"

#include <math.h>

// Runs Adam steps on the problem that opt_problem_init and opt_problem_plan set up, leaving the
// new values in the parameter tensors and the moments and counters in opt. One evaluation before
// the loop supplies the gradient for the first step. Each pass then scales that gradient, updates
// the tensors and evaluates again, so g and fx belong to the new parameters when the stopping
// tests run. What the callback writes to sched during one evaluation therefore takes effect in the
// following step.
enum ggml_opt_result ggml_opt_adam(struct ggml_context * ctx, struct ggml_opt_context * opt,
                                   struct ggml_opt_params params, struct ggml_tensor * f, struct ggml_cgraph * gf,
                                   struct ggml_cgraph * gb, ggml_opt_callback callback, void * callback_data) {
    GGML_ASSERT(ggml_is_scalar(f));

    opt_problem p;
    opt_problem_init(&p, ctx, &params, f, gf, gb, callback, callback_data);
    const int64_t nx = p.nx;

    // The state arrays are sized by nx and past, so a change in either needs new ones, drawn from
    // the context the state already has. ggml_opt_init zeroes iter, so the count is carried around
    // the call.
    if (opt->params.type != params.type || opt->nx != nx || opt->params.past != params.past) {
        const int iter = opt->iter;
        ggml_opt_init(opt->ctx, opt, params, nx);
        opt->iter = iter;
    }
    // A state that did not fit its context has a non-null ctx but null tensors, hence both tests.
    if (opt->ctx == NULL || opt->adam.g == NULL) {
        return GGML_OPT_RESULT_NO_CONTEXT;
    }

    float sched = params.adam.sched;
    if (!opt_problem_plan(&p, params.n_threads)) {
        return GGML_OPT_RESULT_NO_CONTEXT;
    }

    float * g  = ggml_get_data_f32(opt->adam.g);
    float * m  = ggml_get_data_f32(opt->adam.m);
    float * v  = ggml_get_data_f32(opt->adam.v);
    float * pf = params.past > 0 ? ggml_get_data_f32(opt->adam.pf) : NULL;

    const float alpha = params.adam.alpha;
    const float beta1 = params.adam.beta1;
    const float beta2 = params.adam.beta2;
    const float eps   = params.adam.eps;
    const float gclip = params.adam.gclip;

    float fx = 0.0f;
    if (!opt_evaluate(&p, g, &fx, &sched)) {
        return GGML_OPT_RESULT_CANCEL;
    }
    opt->adam.fx_prev = fx;
    opt->adam.fx_best = fx;
    if (pf) {
        pf[opt->iter % params.past] = fx;
    }
    opt->loss_before = fx;
    opt->loss_after  = fx;
    // On a resumed run n_no_improvement keeps its count, although fx_best has just restarted from
    // this evaluation.
    if (opt->just_initialized) {
        opt->adam.n_no_improvement = 0;
        opt->just_initialized      = false;
    }

    const int iter0 = opt->iter;
    for (int t = 0; t < params.adam.n_iter; ++t) {
        // Counting from 1 keeps the divisors below nonzero, since powf(beta, 0) would be 1.
        opt->iter = iter0 + t + 1;

        float gnorm = 1.0f;
        if (gclip > 0.0f) {
            double sum = 0.0;
            for (int64_t i = 0; i < nx; ++i) {
                sum += (double) g[i] * (double) g[i];
            }
            const double norm = sqrt(sum);
            if (norm > (double) gclip) {
                // With gclip 1 and a norm of 4, every gradient element is scaled by 0.25, which
                // shortens the step's gradient but keeps its direction.
                gnorm = (float) ((double) gclip / norm);
            }
        }
        // Corrects for moments that start at zero: with beta1 0.9 the first step has m = 0.1 * g,
        // and dividing by 1 - 0.9 gives g back.
        const float beta1h = alpha * sched / (1.0f - powf(beta1, (float) opt->iter));
        const float beta2h = 1.0f / (1.0f - powf(beta2, (float) opt->iter));

        int64_t i = 0;
        for (int k = 0; k < p.np; ++k) {
            struct ggml_tensor * param = p.ps[k];
            // With decay_min_ndim 2, one-dimensional tensors are not decayed. The decay shrinks x
            // directly below and never enters m or v.
            const float decay   = ggml_n_dims(param) >= params.adam.decay_min_ndim ? params.adam.decay * alpha : 0.0f;
            const float p_decay = decay * sched;
            const int64_t ne    = ggml_nelements(param);
            for (int64_t j = 0; j < ne; ++j, ++i) {
                const float x  = ggml_get_f32_1d(param, j);
                const float gi = g[i] * gnorm;
                m[i] = m[i] * beta1 + gi * (1.0f - beta1);
                v[i] = v[i] * beta2 + gi * gi * (1.0f - beta2);
                const float mh = m[i] * beta1h;
                const float vh = sqrtf(v[i] * beta2h) + eps;
                ggml_set_f32_1d(param, j, x * (1.0f - p_decay) - mh / vh);
            }
        }

        if (!opt_evaluate(&p, g, &fx, &sched)) {
            return GGML_OPT_RESULT_CANCEL;
        }
        opt->loss_after = fx;

        // Relative to the loss's magnitude, so that a negative loss does not pass at once.
        if (fabsf(fx - opt->adam.fx_prev) / fabsf(fx) < params.adam.eps_f) {
            return GGML_OPT_RESULT_OK;
        }

        if (pf) {
            // With past 3 and a run starting at iter 0, h = 0, 1, 2 fill the slots, and h = 3
            // compares fx with pf[0], the loss of three steps earlier, before overwriting it.
            const int h = iter0 + t;
            if (params.past <= h) {
                const float rate = (pf[h % params.past] - fx) / fx;
                if (fabsf(rate) < params.delta) {
                    return GGML_OPT_RESULT_OK;
                }
            }
            pf[h % params.past] = fx;
        }

        if (params.max_no_improvement > 0) {
            if (fx < opt->adam.fx_best) {
                opt->adam.fx_best          = fx;
                opt->adam.n_no_improvement = 0;
            } else if (++opt->adam.n_no_improvement >= params.max_no_improvement) {
                return GGML_OPT_RESULT_OK;
            }
        }

        opt->adam.fx_prev = fx;
    }

    return GGML_OPT_RESULT_NOT_CONVERGED;
}
