// Constructors of the nodes that run a caller's function: the older mapped forms (MAP_UNARY,
// MAP_BINARY, MAP_CUSTOM1_F32 .. MAP_CUSTOM3_F32; the function pointer in slots 0-1, one thread) and
// the custom forms (MAP_CUSTOM1 .. MAP_CUSTOM3; the record {fun, n_tasks, userdata} of ops-impl.h).
// The library never calls or inspects the functions here; the CPU dispatcher does.
#include "ops/ops-impl.h"

namespace {

// Function pointers are stored by their bits; the dispatcher casts them back to the same type.
template <typename Fun>
struct ggml_tensor * map_impl(struct ggml_context * ctx, enum ggml_op op, Fun fun, bool inplace,
                              std::initializer_list<struct ggml_tensor *> srcs) {
    // The first source doubles as the template for the result, so srcs must hold at least one
    // tensor; the wrappers below put a first in every list.
    struct ggml_tensor * a = *srcs.begin();
    // An in-place node is not marked for differentiation even when an operand has a gradient,
    // because its result takes the place of the values in a.
    const bool has_grad = !inplace && ggml_any_grad(srcs);
    struct ggml_tensor * result = ggml_op_result_like(ctx, a, inplace);
    // The address passed is that of the parameter fun, so the slots receive the bits of the
    // pointer itself. With 64-bit pointers sizeof(fun) is 8, which fills exactly the two 32-bit
    // slots 0 and 1.
    ggml_set_op_params(result, (const void *) &fun, sizeof(fun));
    return ggml_op_node(ctx, result, op, has_grad, srcs);
}

// Callers name Params explicitly while Fun is deduced from the argument. The record type has to
// belong to the same op code, since the slots are read back through the record that the op
// implies.
template <typename Params, typename Fun>
struct ggml_tensor * custom_impl(struct ggml_context * ctx, enum ggml_op op, Fun fun, int n_tasks, void * userdata,
                                 bool inplace, std::initializer_list<struct ggml_tensor *> srcs) {
    // A count of zero is refused because no task would then run the function; GGML_N_TASKS_MAX is
    // the marker that leaves the count to the scheduler.
    GGML_ASSERT(n_tasks == GGML_N_TASKS_MAX || n_tasks > 0);

    struct ggml_tensor * a = *srcs.begin();
    const bool has_grad = !inplace && ggml_any_grad(srcs);
    struct ggml_tensor * result = ggml_op_result_like(ctx, a, inplace);
    // With 64-bit pointers the record takes 24 bytes: fun in slots 0-1, n_tasks in slot 2, padding
    // in slot 3 and userdata in slots 4-5. It is built locally and stored whole, so the struct
    // alone defines the layout.
    Params params;
    memset(&params, 0, sizeof(params)); // the padding word (slot 3) stays zero
    params.fun      = fun;
    params.n_tasks  = n_tasks;
    // Only the pointer is stored, so whatever it points to must stay alive until the last
    // computation of a graph that contains this node.
    params.userdata = userdata;
    ggml_set_op_params(result, &params, sizeof(params));
    return ggml_op_node(ctx, result, op, has_grad, srcs);
}

} // namespace

// The op code, not the stored bits, tells the dispatcher which function type to cast back to, so
// each wrapper must pair its op with its own typedef.
struct ggml_tensor * ggml_map_unary_f32(struct ggml_context * ctx, struct ggml_tensor * a, ggml_unary_op_f32_t fun) {
    return map_impl(ctx, GGML_OP_MAP_UNARY, fun, false, {a});
}

struct ggml_tensor * ggml_map_unary_inplace_f32(struct ggml_context * ctx, struct ggml_tensor * a,
                                                ggml_unary_op_f32_t fun) {
    return map_impl(ctx, GGML_OP_MAP_UNARY, fun, true, {a});
}

struct ggml_tensor * ggml_map_binary_f32(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                         ggml_binary_op_f32_t fun) {
    // The operands are paired element by element without broadcasting: {8, 4} with {8, 4} passes,
    // while {8, 4} with {8, 1} stops here.
    GGML_ASSERT(ggml_are_same_shape(a, b));
    return map_impl(ctx, GGML_OP_MAP_BINARY, fun, false, {a, b});
}

struct ggml_tensor * ggml_map_binary_inplace_f32(struct ggml_context * ctx, struct ggml_tensor * a,
                                                 struct ggml_tensor * b, ggml_binary_op_f32_t fun) {
    GGML_ASSERT(ggml_are_same_shape(a, b));
    return map_impl(ctx, GGML_OP_MAP_BINARY, fun, true, {a, b});
}

// Unlike the unary and binary forms, which hand the function rows of floats, this function
// receives the tensors themselves and walks their dimensions on its own.
struct ggml_tensor * ggml_map_custom1_f32(struct ggml_context * ctx, struct ggml_tensor * a,
                                          ggml_custom1_op_f32_t fun) {
    return map_impl(ctx, GGML_OP_MAP_CUSTOM1_F32, fun, false, {a});
}

struct ggml_tensor * ggml_map_custom1_inplace_f32(struct ggml_context * ctx, struct ggml_tensor * a,
                                                  ggml_custom1_op_f32_t fun) {
    return map_impl(ctx, GGML_OP_MAP_CUSTOM1_F32, fun, true, {a});
}

// The result takes its shape from a alone and b is not compared with it, so fun has to read the
// extents of b from the tensor.
struct ggml_tensor * ggml_map_custom2_f32(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                          ggml_custom2_op_f32_t fun) {
    return map_impl(ctx, GGML_OP_MAP_CUSTOM2_F32, fun, false, {a, b});
}

struct ggml_tensor * ggml_map_custom2_inplace_f32(struct ggml_context * ctx, struct ggml_tensor * a,
                                                  struct ggml_tensor * b, ggml_custom2_op_f32_t fun) {
    return map_impl(ctx, GGML_OP_MAP_CUSTOM2_F32, fun, true, {a, b});
}

// The list order becomes the source order, so a, b and c reach fun as sources 0, 1 and 2.
struct ggml_tensor * ggml_map_custom3_f32(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                          struct ggml_tensor * c, ggml_custom3_op_f32_t fun) {
    return map_impl(ctx, GGML_OP_MAP_CUSTOM3_F32, fun, false, {a, b, c});
}

struct ggml_tensor * ggml_map_custom3_inplace_f32(struct ggml_context * ctx, struct ggml_tensor * a,
                                                  struct ggml_tensor * b, struct ggml_tensor * c,
                                                  ggml_custom3_op_f32_t fun) {
    return map_impl(ctx, GGML_OP_MAP_CUSTOM3_F32, fun, true, {a, b, c});
}

// The function is run once per task and told its task index and the task count. With four tasks
// the indices are 0 to 3, and each call must write only its own share of the result, for example
// every fourth row.
struct ggml_tensor * ggml_map_custom1(struct ggml_context * ctx, struct ggml_tensor * a, ggml_custom1_op_t fun,
                                      int n_tasks, void * userdata) {
    return custom_impl<ggml_map_custom1_op_params>(ctx, GGML_OP_MAP_CUSTOM1, fun, n_tasks, userdata, false, {a});
}

// Here the result shares the data of a, so a task must not read elements of a that another task
// may already have overwritten.
struct ggml_tensor * ggml_map_custom1_inplace(struct ggml_context * ctx, struct ggml_tensor * a, ggml_custom1_op_t fun,
                                              int n_tasks, void * userdata) {
    return custom_impl<ggml_map_custom1_op_params>(ctx, GGML_OP_MAP_CUSTOM1, fun, n_tasks, userdata, true, {a});
}

struct ggml_tensor * ggml_map_custom2(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                      ggml_custom2_op_t fun, int n_tasks, void * userdata) {
    return custom_impl<ggml_map_custom2_op_params>(ctx, GGML_OP_MAP_CUSTOM2, fun, n_tasks, userdata, false, {a, b});
}

struct ggml_tensor * ggml_map_custom2_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                              ggml_custom2_op_t fun, int n_tasks, void * userdata) {
    return custom_impl<ggml_map_custom2_op_params>(ctx, GGML_OP_MAP_CUSTOM2, fun, n_tasks, userdata, true, {a, b});
}

// Neither b nor c has to match the shape of a; the result follows a, and fun interprets the other
// two.
struct ggml_tensor * ggml_map_custom3(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                      struct ggml_tensor * c, ggml_custom3_op_t fun, int n_tasks, void * userdata) {
    return custom_impl<ggml_map_custom3_op_params>(ctx, GGML_OP_MAP_CUSTOM3, fun, n_tasks, userdata, false,
                                                   {a, b, c});
}

struct ggml_tensor * ggml_map_custom3_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                              struct ggml_tensor * c, ggml_custom3_op_t fun, int n_tasks,
                                              void * userdata) {
    return custom_impl<ggml_map_custom3_op_params>(ctx, GGML_OP_MAP_CUSTOM3, fun, n_tasks, userdata, true,
                                                   {a, b, c});
}
