// What Adam and L-BFGS share: the problem they work on (the backward graph, the loss, the parameter
// tensors seen as one flat vector), its work buffer, and the evaluation of loss and gradient on
// the CPU executor. The state vectors are plain float arrays updated in place.
#pragma once

#include "ggml-impl.h"
#include "ggml-quants-float.h"

#include <stdint.h>

struct opt_problem {
    struct ggml_context * ctx;
    struct ggml_cgraph *  gb;
    struct ggml_tensor *  f;
    struct ggml_tensor *  ps[GGML_MAX_PARAMS]; // the parameters, in gf's node order
    int                   np;
    int64_t               nx; // elements of all parameters
    struct ggml_cplan     cplan;
    int                   n_accum;
    ggml_opt_callback     callback;
    void *                callback_data;
};

// Collects the parameters of gf (fatal beyond GGML_MAX_PARAMS) and fills everything but the plan.
void opt_problem_init(struct opt_problem * p, struct ggml_context * ctx, const struct ggml_opt_params * params,
                      struct ggml_tensor * f, struct ggml_cgraph * gf, struct ggml_cgraph * gb,
                      ggml_opt_callback callback, void * callback_data);

// Plans gb and takes its work buffer from ctx; false (after the context-full message) without room.
bool opt_problem_plan(struct opt_problem * p, int n_threads);

// The flat parameter vector x (nx floats), read and written through the typed accessors.
void opt_get_params(const struct opt_problem * p, float * x);
void opt_set_params(const struct opt_problem * p, const float * x);

// Loss and gradient at the current parameters, averaged over n_accum evaluations into g (nx floats)
// and *fx. sched is handed to the callback; false when the callback cancelled.
bool opt_evaluate(const struct opt_problem * p, float * g, float * fx, float * sched);

static inline float opt_dot(int64_t n, const float * x, const float * y) {
    float s = 0.0f;
    ggml_vec_dot_f32((int) n, &s, 0, x, 0, y, 0, 1);
    return s;
}

enum ggml_opt_result ggml_opt_adam(struct ggml_context * ctx, struct ggml_opt_context * opt,
                                   struct ggml_opt_params params, struct ggml_tensor * f, struct ggml_cgraph * gf,
                                   struct ggml_cgraph * gb, ggml_opt_callback callback, void * callback_data);

enum ggml_opt_result ggml_opt_lbfgs(struct ggml_context * ctx, struct ggml_opt_context * opt,
                                    struct ggml_opt_params params, struct ggml_tensor * f, struct ggml_cgraph * gf,
                                    struct ggml_cgraph * gb, ggml_opt_callback callback, void * callback_data);
