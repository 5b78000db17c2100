// The optimisation problem both methods share: parameter collection, the work buffer, the flat
// parameter vector and the (accumulated) evaluation of loss and gradient on the CPU executor.
#include "opt/opt-impl.h"

// Gives the optimisers a view of many parameter tensors as one vector, and of a graph run as a
// function returning loss and gradient. The calls have an order: opt_problem_init collects the
// tensors and leaves the plan empty, opt_problem_plan fills it, and only then can opt_evaluate run
// gb. The order of ps fixes the layout of the flat vector, and the parameter copies and the
// gradient sum all walk it alike.
void opt_problem_init(struct opt_problem * p, struct ggml_context * ctx, const struct ggml_opt_params * params,
                      struct ggml_tensor * f, struct ggml_cgraph * gf, struct ggml_cgraph * gb,
                      ggml_opt_callback callback, void * callback_data) {
    // Without a gradient on f, gb is not the backward graph of a loss built from parameters.
    GGML_ASSERT(f->grad != NULL && "the loss has no gradient: mark the parameters with ggml_set_param first");
    p->ctx = ctx;
    p->gb  = gb;
    p->f   = f;
    p->np  = 0;
    p->nx  = 0;
    for (int i = 0; i < gf->n_nodes; ++i) {
        if (gf->nodes[i]->flags & GGML_TENSOR_FLAG_PARAM) {
            const int np = p->np;
            GGML_ASSERT(np < GGML_MAX_PARAMS);
            p->ps[p->np++] = gf->nodes[i];
            p->nx += ggml_nelements(gf->nodes[i]);
        }
    }
    p->cplan         = ggml_cplan{};
    // Counts below 1 become 1, so opt_evaluate never divides by zero.
    p->n_accum       = params->n_gradient_accumulation > 1 ? params->n_gradient_accumulation : 1;
    p->callback      = callback;
    p->callback_data = callback_data;
}

// The work buffer is an object inside ctx and lives as long as that context; each call takes
// another one, so repeated runs on one context use up its room.
bool opt_problem_plan(struct opt_problem * p, int n_threads) {
    p->cplan = ggml_graph_plan(p->gb, n_threads);
    struct ggml_object * obj = ggml_new_object(p->ctx, GGML_OBJECT_TYPE_WORK_BUFFER, p->cplan.work_size);
    if (obj == NULL) {
        return false;
    }
    p->cplan.work_data = (uint8_t *) ggml_get_mem_buffer(p->ctx) + obj->offs;
    return true;
}

void opt_get_params(const struct opt_problem * p, float * x) {
    int64_t i = 0;
    for (int k = 0; k < p->np; ++k) {
        const int64_t ne = ggml_nelements(p->ps[k]);
        for (int64_t j = 0; j < ne; ++j) {
            x[i++] = ggml_get_f32_1d(p->ps[k], j);
        }
    }
}

void opt_set_params(const struct opt_problem * p, const float * x) {
    int64_t i = 0;
    for (int k = 0; k < p->np; ++k) {
        const int64_t ne = ggml_nelements(p->ps[k]);
        for (int64_t j = 0; j < ne; ++j) {
            ggml_set_f32_1d(p->ps[k], j, x[i++]);
        }
    }
}

// After a cancellation g may hold a partial sum and *fx is left as it was, so neither describes
// the current parameters.
bool opt_evaluate(const struct opt_problem * p, float * g, float * fx, float * sched) {
    for (int64_t i = 0; i < p->nx; ++i) {
        g[i] = 0.0f;
    }
    const float accum_norm = 1.0f / (float) p->n_accum;
    float       loss_sum   = 0.0f;
    for (int accum_step = 0; accum_step < p->n_accum; ++accum_step) {
        if (p->callback) {
            bool cancel = false;
            // Called before the graph is computed, so inputs changed by the callback count in this
            // accumulation step.
            p->callback(p->callback_data, accum_step, sched, &cancel);
            if (cancel) {
                return false;
            }
        }
        // The loss is the root of the backward pass: its gradient seeds every other.
        ggml_set_f32(p->f->grad, 1.0f);

        // p is const and the executor takes a mutable plan, so it gets a copy; work_data still
        // points to the same buffer.
        struct ggml_cplan cplan = p->cplan;
        const enum ggml_status status = ggml_graph_compute(p->gb, &cplan);
        GGML_ASSERT(status == GGML_STATUS_SUCCESS);

        int64_t i = 0;
        for (int k = 0; k < p->np; ++k) {
            const struct ggml_tensor * grad = p->ps[k]->grad;
            const int64_t ne = ggml_nelements(grad);
            for (int64_t j = 0; j < ne; ++j) {
                g[i++] += ggml_get_f32_1d(grad, j) * accum_norm;
            }
        }
        loss_sum += ggml_get_f32_1d(p->f, 0);
    }
    *fx = loss_sum * accum_norm;
    return true;
}
