// The v1 optimisers: Adam with bias correction and L-BFGS with a backtracking line search, over
// all parameter tensors of a function graph taken as one flat vector of floats. Each evaluation
// scatters the vector into the parameters and runs the backward graph; the working vectors live
// in the context, the L-BFGS history on the stack.
#include "ggml_v1-impl.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

using tensor_t = struct ggml_v1_tensor;

// Presents several parameter tensors as one vector of nx floats, tensor after tensor in the order
// of ps. With tensors of 3 and 2 elements, index 3 is the first element of the second. The three
// methods must walk in the same order, or values and gradients would belong to different
// parameters. Only the first np entries of ps are set.
struct flat_params {
    tensor_t * ps[GGML_V1_MAX_PARAMS];
    int        np = 0;
    int        nx = 0;

    void get(float * x) const {
        for (int p = 0, i = 0; p < np; ++p) {
            for (int j = 0; j < ggml_v1_nelements(ps[p]); ++j) {
                x[i++] = ggml_v1_get_f32_1d(ps[p], j);
            }
        }
    }

    void set(const float * x) const {
        for (int p = 0, i = 0; p < np; ++p) {
            for (int j = 0; j < ggml_v1_nelements(ps[p]); ++j) {
                ggml_v1_set_f32_1d(ps[p], j, x[i++]);
            }
        }
    }

    // Each parameter must have a gradient tensor, which ggml_v1_set_param provides. The values are
    // those of the last backward run.
    void get_grad(float * g) const {
        for (int p = 0, i = 0; p < np; ++p) {
            for (int j = 0; j < ggml_v1_nelements(ps[p]); ++j) {
                g[i++] = ggml_v1_get_f32_1d(ps[p]->grad, j);
            }
        }
    }
};

// Collects the parameters among the graph's nodes, in node order; one that the loss does not reach
// is not optimised. The assertion comes before the store because ps has a fixed size.
flat_params gather(const struct ggml_v1_cgraph & gf) {
    flat_params fp;
    for (int i = 0; i < gf.n_nodes; ++i) {
        if (gf.nodes[i]->is_param) {
            const int np = fp.np;
            GGML_V1_ASSERT(np < GGML_V1_MAX_PARAMS);
            fp.ps[fp.np++] = gf.nodes[i];
            fp.nx += ggml_v1_nelements(gf.nodes[i]);
        }
    }
    return fp;
}

// A working vector; the optimiser cannot go on without its room.
float * vec(struct ggml_v1_context * ctx, int n) {
    tensor_t * t = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F32, n);
    GGML_V1_ASSERT(t != NULL && "the context holds the optimiser's vectors");
    return static_cast<float *>(t->data);
}

float dot(int n, const float * x, const float * y) {
    float s = 0.0f;
    ggml_v1_vec_dot_f32(n, &s, x, y);
    return s;
}

float norm(int n, const float * x) { return std::sqrt(dot(n, x, x)); }

// Computes the loss at x, and its gradient too if g is not null. It holds fp by reference, so the
// flat_params must outlive it. After a call the parameter tensors hold x, which is how the last
// evaluated point reaches the caller.
struct evaluator {
    struct ggml_v1_context * ctx;
    struct ggml_v1_cgraph *  gf;
    struct ggml_v1_cgraph *  gb;
    tensor_t *               f;
    const flat_params &      fp;

    float operator()(const float * x, float * g) const {
        fp.set(x);
        // The order matters: the reset clears the gradients, and only then is the loss's own
        // gradient set to 1 as the seed of the backward pass. The other way round, the seed would
        // be lost.
        ggml_v1_graph_reset(gf);
        ggml_v1_set_f32(f->grad, 1.0f);
        ggml_v1_graph_compute(ctx, gb);
        if (g != nullptr) {
            fp.get_grad(g);
        }
        // Only gb is computed, yet the loss is read from f, so gb has to contain the forward nodes
        // as well.
        return ggml_v1_get_f32_1d(f, 0);
    }
};

// The delta test over the past window and the stall test; true: stop (converged).
struct progress {
    const struct ggml_v1_opt_params & params;
    float *                           pf;
    float                             fx_best;
    int                               stall = 0;

    // pf is a ring of past losses. Slot t % w still holds the loss of w iterations ago when it is
    // compared, and is overwritten afterwards. With w = 4, iteration 4 compares with slot 0. The
    // test w <= t keeps slots not yet filled out of the comparison.
    bool stop(int t, float fx) {
        if (pf != nullptr) {
            const int w = params.past_window;
            if (w <= t && std::fabs((pf[t % w] - fx) / fx) < params.past_delta) {
                return true;
            }
            pf[t % w] = fx;
        }
        // Counts iterations in a row without a new best loss; a loss that is not a number counts
        // too, since the comparison is false. A max_stall of 0 turns the test off.
        if (params.max_stall > 0) {
            if (fx < fx_best) {
                fx_best = fx;
                stall   = 0;
            } else if (++stall >= params.max_stall) {
                return true;
            }
        }
        return false;
    }
};

enum ggml_v1_opt_result opt_adam(struct ggml_v1_context * ctx, const struct ggml_v1_opt_params & params, tensor_t * f,
                                 struct ggml_v1_cgraph * gf, struct ggml_v1_cgraph * gb) {
    // The loss is read as one number and seeded with one gradient, so it must have a single
    // element.
    GGML_V1_ASSERT(ggml_v1_is_scalar(f));
    gf->n_threads = params.n_threads;
    gb->n_threads = params.n_threads;
    const flat_params fp = gather(*gf);
    const int         nx = fp.nx;
    float * x  = vec(ctx, nx);
    float * g1 = vec(ctx, nx);
    float * g2 = vec(ctx, nx);
    float * m  = vec(ctx, nx);
    float * v  = vec(ctx, nx);
    float * mh = vec(ctx, nx);
    float * vh = vec(ctx, nx);
    float * pf = params.past_window > 0 ? vec(ctx, params.past_window) : nullptr;
    // Only the two moment vectors need a start value: the bias correction below assumes that they
    // begin at zero. The other vectors are written before they are read.
    for (int i = 0; i < nx; ++i) {
        m[i] = 0.0f;
        v[i] = 0.0f;
    }
    fp.get(x);
    const evaluator eval{ ctx, gf, gb, f, fp };

    // The parameters already hold x, so this first evaluation is spelled out without writing them
    // back. It leaves the gradient that the first pass of the loop collects.
    ggml_v1_graph_reset(gf);
    ggml_v1_set_f32(f->grad, 1.0f);
    ggml_v1_graph_compute(ctx, gb);
    float fx_prev = ggml_v1_get_f32_1d(f, 0);
    if (pf != nullptr) {
        pf[0] = fx_prev;
    }
    progress prog{ params, pf, fx_prev };
    // The loop ends on equality with the iteration count after at least one step, so a count below
    // 1 has to leave here.
    if (params.adam_iterations < 1) {
        return GGML_V1_OPT_NOT_CONVERGED;
    }
    const float beta1 = params.adam_beta1;
    const float beta2 = params.adam_beta2;
    for (int t = 0;; ++t) {
        fp.get_grad(g1);
        // The corrections undo the bias of moments that start at zero. At t = 0 with the default
        // rates, a1 is 0.001 / 0.1 = 0.01 and a2 is 1 / 0.001 = 1000. Since m is 0.1 g and v is
        // 0.001 g * g, the first step is about 0.001 in the direction against g, whatever its
        // size.
        const float a1 = params.adam_alpha / (1.0f - std::pow(beta1, static_cast<float>(t + 1)));
        const float a2 = 1.0f / (1.0f - std::pow(beta2, static_cast<float>(t + 1)));
        for (int i = 0; i < nx; ++i) {
            m[i]  = std::fma(g1[i], 1.0f - beta1, m[i] * beta1);
            g2[i] = g1[i] * g1[i];
            v[i]  = std::fma(g2[i], 1.0f - beta2, v[i] * beta2);
            mh[i] = m[i] * a1;
            vh[i] = std::sqrt(v[i] * a2) + params.adam_eps;
            mh[i] = mh[i] / vh[i];
            x[i]  = x[i] - mh[i];
        }
        // No gradient vector is passed: the gradient stays in the tensors, and get_grad fetches it
        // at the top of the next pass.
        const float fx = eval(x, nullptr);
        // Divided by fx itself: a negative value ends the run.
        if (std::fabs(fx - fx_prev) / fx < params.adam_rel_tol) {
            return GGML_V1_OPT_OK;
        }
        if (prog.stop(t, fx)) {
            return GGML_V1_OPT_OK;
        }
        fx_prev = fx;
        if (t + 1 == params.adam_iterations) {
            return GGML_V1_OPT_NOT_CONVERGED;
        }
    }
}

// One pair of the L-BFGS history: s is the change of x over an iteration, y the change of the
// gradient, and ys their dot product. alpha is scratch space, written by the first loop over the
// history and read by the second.
struct lbfgs_history_entry {
    float   alpha = 0.0f;
    float   ys    = 0.0f;
    float * s     = nullptr;
    float * y     = nullptr;
};

// Backtracking from xp along d; returns the evaluations made, or a negative code.
int linesearch(const struct ggml_v1_opt_params & params, const evaluator & eval, int nx, float & fx, float * x,
               float * g, const float * d, float & step, const float * xp) {
    if (step <= 0.0f) {
        return GGML_V1_LINESEARCH_BAD_STEP;
    }
    // On entry g and fx must belong to xp, since dginit is the slope along d there. A positive
    // slope means that d leads uphill, and no step is tried.
    const float dginit = dot(nx, g, d);
    if (dginit > 0.0f) {
        return GGML_V1_LINESEARCH_NOT_DESCENT;
    }
    const float finit  = fx;
    const float dgtest = params.lbfgs_decrease * dginit;
    int         count  = 0;
    for (;;) {
        for (int i = 0; i < nx; ++i) {
            x[i] = std::fma(step, d[i], xp[i]);
        }
        // fx, x and g are overwritten by each trial, so on success they already describe the
        // accepted point.
        fx = eval(x, g);
        ++count;
        float width = 0.0f;
        // With a slope of -1, a step of 1 and a decrease of 1e-4, the loss must fall by at least
        // 0.0001. The negated comparison also sends a NaN loss into the halving branch.
        if (!(fx <= std::fma(dgtest, step, finit))) {
            width = 0.5f; // not a sufficient decrease; nor is a loss that is not a number
        } else if (params.lbfgs_linesearch == GGML_V1_LINESEARCH_ARMIJO) {
            // The slope at the new point is still too steep, so the step is lengthened. With
            // dginit = -1 and a curvature of 0.9, a new slope of -0.95 multiplies the step by 2.1,
            // while -0.5 is accepted.
            return count;
        } else if (dot(nx, g, d) < params.lbfgs_curvature * dginit) {
            width = 2.1f;
        } else {
            return count;
        }
        // The limits apply only to a trial that was not accepted, and to the step just tried
        // rather than the next one.
        if (step < params.lbfgs_min_step) {
            return GGML_V1_LINESEARCH_STEP_TOO_SMALL;
        }
        if (step > params.lbfgs_max_step) {
            return GGML_V1_LINESEARCH_STEP_TOO_LARGE;
        }
        if (count >= params.lbfgs_max_trials) {
            return GGML_V1_LINESEARCH_TOO_MANY_TRIALS;
        }
        step *= width;
    }
}

enum ggml_v1_opt_result opt_lbfgs(struct ggml_v1_context * ctx, const struct ggml_v1_opt_params & params, tensor_t * f,
                                  struct ggml_v1_cgraph * gf, struct ggml_v1_cgraph * gb) {
    // For these settings the curvature must lie strictly between the decrease and 1, as 0.9 does
    // with a decrease of 1e-4. The test comes before any vector is allocated.
    if ((params.lbfgs_linesearch == 1 || params.lbfgs_linesearch == 2) &&
        (params.lbfgs_curvature <= params.lbfgs_decrease || params.lbfgs_curvature >= 1.0f)) {
        return GGML_V1_OPT_BAD_CURVATURE;
    }
    // The history is a ring of lbfgs_history pairs.
    GGML_V1_ASSERT(params.lbfgs_history >= 1);
    gf->n_threads = params.n_threads;
    gb->n_threads = params.n_threads;
    const flat_params fp = gather(*gf);
    const int         nx = fp.nx;
    const int         m  = params.lbfgs_history;
    float * x  = vec(ctx, nx);
    float * xp = vec(ctx, nx);
    float * g  = vec(ctx, nx);
    float * gp = vec(ctx, nx);
    float * d  = vec(ctx, nx);
    float * pf = params.past_window > 0 ? vec(ctx, params.past_window) : nullptr;
    std::vector<lbfgs_history_entry> lm(static_cast<size_t>(m));
    // Each entry takes two vectors of nx floats from the context, so a history of 6 needs 12
    // besides the five above.
    for (lbfgs_history_entry & e : lm) {
        e.s = vec(ctx, nx);
        e.y = vec(ctx, nx);
    }
    fp.get(x);
    const evaluator eval{ ctx, gf, gb, f, fp };
    float fx = eval(x, g);
    if (pf != nullptr) {
        pf[0] = fx;
    }
    progress prog{ params, pf, fx };

    for (int i = 0; i < nx; ++i) {
        d[i] = -g[i];
    }
    // The floor of 1 avoids a division by zero at x = 0 and makes the test absolute for small x.
    // With a norm of 100, a gradient norm of 0.0005 gives 5e-6, which passes a tolerance of 1e-5.
    float xnorm = std::max(norm(nx, x), 1.0f);
    float gnorm = norm(nx, g);
    if (gnorm / xnorm <= params.lbfgs_grad_tol) {
        return GGML_V1_OPT_OK;
    }
    // Makes the first trial move x by a distance of 1, as there is no history yet to give the
    // direction a scale.
    float step = 1.0f / norm(nx, d);
    int   k    = 1;
    int   end  = 0;
    for (;;) {
        // The line search overwrites x and g, while the history needs their differences across the
        // step, so the old values are kept.
        for (int i = 0; i < nx; ++i) {
            xp[i] = x[i];
            gp[i] = g[i];
        }
        const int ls = linesearch(params, eval, nx, fx, x, g, d, step, xp);
        if (ls < 0) {
            for (int i = 0; i < nx; ++i) {
                x[i] = xp[i];
                g[i] = gp[i];
            }
            // The negative codes of the line search are passed on unchanged as the optimiser's
            // result.
            return static_cast<enum ggml_v1_opt_result>(ls);
        }
        xnorm = std::max(norm(nx, x), 1.0f);
        gnorm = norm(nx, g);
        if (gnorm / xnorm <= params.lbfgs_grad_tol) {
            return GGML_V1_OPT_OK;
        }
        if (prog.stop(k, fx)) {
            return GGML_V1_OPT_OK;
        }
        if (params.lbfgs_iterations != 0 && k >= params.lbfgs_iterations) {
            return GGML_V1_OPT_NOT_CONVERGED;
        }
        // end is the next slot to write; once the ring is full, that is the oldest pair.
        lbfgs_history_entry & e = lm[end];
        for (int i = 0; i < nx; ++i) {
            e.s[i] = x[i] - xp[i];
            e.y[i] = g[i] - gp[i];
        }
        const float ys = dot(nx, e.y, e.s);
        const float yy = dot(nx, e.y, e.y);
        e.ys           = ys;
        // Uses k before it is incremented, as that is the number of pairs stored so far. With m =
        // 3 and k = 4, slot 0 has just been written and end becomes 1: the first loop visits 0, 2,
        // 1 and the second 1, 2, 0.
        const int bound = std::min(m, k);
        ++k;
        end = (end + 1) % m;
        for (int i = 0; i < nx; ++i) {
            d[i] = -g[i];
        }
        // Newest to oldest, then oldest to newest. A pair without positive curvature (y.s <= 0, as
        // along a linear stretch that the sufficient-decrease search accepts) defines no update and
        // is left out; the initial scale comes from the newest pair used (1 when none is).
        bool  scaled = ys > 0.0f;
        float scale  = scaled ? ys / yy : 1.0f;
        int   j      = end;
        for (int b = 0; b < bound; ++b) {
            j = (j + m - 1) % m;
            if (!(lm[j].ys > 0.0f)) {
                lm[j].alpha = 0.0f;
                continue;
            }
            if (!scaled) {
                scale  = lm[j].ys / dot(nx, lm[j].y, lm[j].y);
                scaled = true;
            }
            lm[j].alpha    = dot(nx, lm[j].s, d) / lm[j].ys;
            const float na = -lm[j].alpha;
            for (int i = 0; i < nx; ++i) {
                d[i] = std::fma(na, lm[j].y[i], d[i]);
            }
        }
        for (int i = 0; i < nx; ++i) {
            d[i] *= scale;
        }
        // j is left on the oldest slot by the first loop, so this one must not reset it. It tests
        // the same ys as before, and thus skips the same pairs.
        for (int b = 0; b < bound; ++b) {
            if (lm[j].ys > 0.0f) {
                const float beta = dot(nx, lm[j].y, d) / lm[j].ys;
                const float c    = lm[j].alpha - beta;
                for (int i = 0; i < nx; ++i) {
                    d[i] = std::fma(c, lm[j].s[i], d[i]);
                }
            }
            j = (j + 1) % m;
        }
        // The direction now carries its own scale from the history, so the full step is tried
        // first.
        step = 1.0f;
    }
}

} // namespace

// Fields not set here stay zero, including those of the other method, so changing only the type
// afterwards does not give usable settings. Zero turns off the past-loss and stall tests, and for
// L-BFGS the iteration limit too.
struct ggml_v1_opt_params ggml_v1_opt_default_params(enum ggml_v1_opt_type type) {
    struct ggml_v1_opt_params p = {};
    p.type                = type;
    p.n_threads           = 1;
    p.past_window         = 0;
    p.past_delta          = 1e-5f;
    p.dump_forward_graph  = true;
    p.dump_backward_graph = true;
    if (type == GGML_V1_OPT_ADAM) {
        p.max_stall       = 100;
        p.adam_iterations = 10000;
        p.adam_alpha      = 0.001f;
        p.adam_beta1      = 0.9f;
        p.adam_beta2      = 0.999f;
        p.adam_eps        = 1e-8f;
        p.adam_rel_tol    = 1e-5f;
        p.adam_grad_tol   = 0.001f;
        p.lbfgs_linesearch = GGML_V1_LINESEARCH_ARMIJO;
    } else if (type == GGML_V1_OPT_LBFGS) {
        p.max_stall        = 0;
        p.lbfgs_history    = 6;
        p.lbfgs_iterations = 100;
        p.lbfgs_max_trials = 20;
        p.lbfgs_grad_tol   = 1e-5f;
        p.lbfgs_decrease   = 1e-4f;
        p.lbfgs_curvature  = 0.9f;
        p.lbfgs_min_step   = 1e-20f;
        p.lbfgs_max_step   = 1e20f;
        p.lbfgs_linesearch = GGML_V1_LINESEARCH_WOLFE;
    }
    return p;
}

// With a null ctx the working memory comes from a private 16 MiB context that is freed before
// returning. The caller receives the result through the parameter tensors, which the run changes
// in place. A type that is neither Adam nor L-BFGS evaluates nothing and returns GGML_V1_OPT_OK.
enum ggml_v1_opt_result ggml_v1_opt(struct ggml_v1_context * ctx, struct ggml_v1_opt_params params,
                                    struct ggml_v1_tensor * f) {
    const bool is_own_ctx = ctx == nullptr;
    if (is_own_ctx) {
        ctx = ggml_v1_init({ 16 * 1024 * 1024, nullptr });
        if (ctx == nullptr) {
            return GGML_V1_OPT_NO_CONTEXT;
        }
    }
    // Three 4096-entry pointer arrays each: kept off the stack of a caller that may be a worker.
    std::vector<struct ggml_v1_cgraph> graphs(2);
    struct ggml_v1_cgraph & gf = graphs[0];
    struct ggml_v1_cgraph & gb = graphs[1];
    gf = ggml_v1_build_forward(f);
    gb = ggml_v1_build_backward(ctx, &gf, false);
    // The gradients are zeroed before every evaluation; this covers the drawings of a call that
    // stops before the first one, which show the values of one-element gradients.
    ggml_v1_graph_reset(&gf);

    enum ggml_v1_opt_result result = GGML_V1_OPT_OK;
    switch (params.type) {
        case GGML_V1_OPT_ADAM: result = opt_adam(ctx, params, f, &gf, &gb); break;
        case GGML_V1_OPT_LBFGS: result = opt_lbfgs(ctx, params, f, &gf, &gb); break;
        default: break;
    }
    // The graphs are printed after the run and whatever its result, so they show the final state.
    // Both dumps are on by default and write to fixed file names.
    if (params.dump_forward_graph) {
        ggml_v1_graph_print(&gf);
        ggml_v1_graph_dump_dot(&gf, nullptr, "opt-forward.dot");
    }
    if (params.dump_backward_graph) {
        ggml_v1_graph_print(&gb);
        ggml_v1_graph_dump_dot(&gb, &gf, "opt-backward.dot");
    }
    // Freed last, because the backward graph was built in this context and the dump above still
    // reads it.
    if (is_own_ctx) {
        ggml_v1_free(ctx);
    }
    return result;
}
