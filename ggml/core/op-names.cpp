// Display names and symbols of the graph operations and unary functions, status texts, and the
// small platform services of the tensor library (backend identifiers, file opening).
#include "ggml-impl.h"

// Turns operation, unary function and status codes into constant strings, by direct indexing for
// the codes that have tables and by a switch for the status. The tables are positional: entry i
// belongs to enum value i, so an op added or moved in the enum needs the same change at the same
// place in both op tables. For a UNARY node the description comes from a second code, kept in the
// node's op params, so it reads "RELU" and not "UNARY". The returned strings have static storage
// and must not be freed. Apart from these lookups there is a byte comparison of backend
// identifiers and a thin wrapper over fopen.
static const char * const op_names[GGML_OP_COUNT] = {
    "NONE",
    "DUP",
    "ADD",
    "ADD1",
    "ACC",
    "SUB",
    "MUL",
    "DIV",
    "SQR",
    "SQRT",
    "LOG",
    "SUM",
    "SUM_ROWS",
    "MEAN",
    "ARGMAX",
    "REPEAT",
    "REPEAT_BACK",
    "CONCAT",
    "SILU_BACK",
    "NORM",
    "RMS_NORM",
    "RMS_NORM_BACK",
    "GROUP_NORM",
    "MUL_MAT",
    "MUL_MAT_ID",
    "OUT_PROD",
    "SCALE",
    "SET",
    "CPY",
    "CONT",
    "RESHAPE",
    "VIEW",
    "PERMUTE",
    "TRANSPOSE",
    "GET_ROWS",
    "GET_ROWS_BACK",
    "DIAG",
    "DIAG_MASK_INF",
    "DIAG_MASK_ZERO",
    "SOFT_MAX",
    "SOFT_MAX_BACK",
    "ROPE",
    "ROPE_BACK",
    "CLAMP",
    "CONV_TRANSPOSE_1D",
    "IM2COL",
    "CONV_TRANSPOSE_2D",
    "POOL_1D",
    "POOL_2D",
    "UPSCALE",
    "PAD",
    "ARANGE",
    "TIMESTEP_EMBEDDING",
    "ARGSORT",
    "LEAKY_RELU",
    "FLASH_ATTN_EXT",
    "FLASH_ATTN_BACK",
    "SSM_CONV",
    "SSM_SCAN",
    "WIN_PART",
    "WIN_UNPART",
    "GET_REL_POS",
    "ADD_REL_POS",
    "UNARY",
    "MAP_UNARY",
    "MAP_BINARY",
    "MAP_CUSTOM1_F32",
    "MAP_CUSTOM2_F32",
    "MAP_CUSTOM3_F32",
    "MAP_CUSTOM1",
    "MAP_CUSTOM2",
    "MAP_CUSTOM3",
    "CROSS_ENTROPY_LOSS",
    "CROSS_ENTROPY_LOSS_BACK",};

// SQRT, SUM, SUM_ROWS and MEAN use UTF-8 symbols; SET and CPY keep a backslash before '>'.
static const char * const op_symbols[GGML_OP_COUNT] = {
    "none",
    "x",
    "x+y",
    "x+y",
    "view(x,nb,offset)+=y->x",
    "x-y",
    "x*y",
    "x/y",
    "x^2",
    "√x",
    "log(x)",
    "Σx",
    "Σx_k",
    "Σx/n",
    "argmax(x)",
    "repeat(x)",
    "repeat_back(x)",
    "concat(x, y)",
    "silu_back(x)",
    "norm(x)",
    "rms_norm(x)",
    "rms_norm_back(x)",
    "group_norm(x)",
    "X*Y",
    "X[i]*Y",
    "X*Y",
    "x*v",
    "y-\\>view(x)",
    "x-\\>y",
    "cont(x)",
    "reshape(x)",
    "view(x)",
    "permute(x)",
    "transpose(x)",
    "get_rows(x)",
    "get_rows_back(x)",
    "diag(x)",
    "diag_mask_inf(x)",
    "diag_mask_zero(x)",
    "soft_max(x)",
    "soft_max_back(x)",
    "rope(x)",
    "rope_back(x)",
    "clamp(x)",
    "conv_transpose_1d(x)",
    "im2col(x)",
    "conv_transpose_2d(x)",
    "pool_1d(x)",
    "pool_2d(x)",
    "upscale(x)",
    "pad(x)",
    "arange(start, stop, step)",
    "timestep_embedding(timesteps, dim, max_period)",
    "argsort(x)",
    "leaky_relu(x)",
    "flash_attn_ext(x)",
    "flash_attn_back(x)",
    "ssm_conv(x)",
    "ssm_scan(x)",
    "win_part(x)",
    "win_unpart(x)",
    "get_rel_pos(x)",
    "add_rel_pos(x)",
    "unary(x)",
    "f(x)",
    "f(x,y)",
    "custom_f32(x)",
    "custom_f32(x,y)",
    "custom_f32(x,y,z)",
    "custom(x)",
    "custom(x,y)",
    "custom(x,y,z)",
    "cross_entropy_loss(x,y)",
    "cross_entropy_loss_back(x,y)",};

static_assert(sizeof(op_names) / sizeof(op_names[0]) == GGML_OP_COUNT, "one name per op");
static_assert(sizeof(op_symbols) / sizeof(op_symbols[0]) == GGML_OP_COUNT, "one symbol per op");
// Pins the count only: adding or removing an op stops the build here, while keeping the enum and
// both tables in the same order is left to whoever edits them.
static_assert(GGML_OP_COUNT == 74, "the op codes are stored in graph files");

// Indexed by the code that ggml_get_unary_op reads from a node; code 6, for example, gives "RELU".
static const char * const unary_op_names[GGML_UNARY_OP_COUNT] = {
    "ABS",
    "SGN",
    "NEG",
    "STEP",
    "TANH",
    "ELU",
    "RELU",
    "SIGMOID",
    "GELU",
    "GELU_QUICK",
    "SILU",
    "HARDSWISH",
    "HARDSIGMOID",
};

static_assert(GGML_UNARY_OP_COUNT == 13, "the unary codes are stored in op_params");

// op must be below GGML_OP_COUNT, as it indexes the table directly.
const char * ggml_op_name(enum ggml_op op) {
    return op_names[op];
}

const char * ggml_op_symbol(enum ggml_op op) {
    return op_symbols[op];
}

const char * ggml_unary_op_name(enum ggml_unary_op op) {
    return unary_op_names[op];
}

// The assertion matters because other ops keep their own values in slot 0: a SCALE node holds its
// float factor there, and 1.0f read as an integer would give 1065353216.
enum ggml_unary_op ggml_get_unary_op(const struct ggml_tensor * tensor) {
    GGML_ASSERT(tensor->op == GGML_OP_UNARY);
    return (enum ggml_unary_op) ggml_get_op_params_i32(tensor, 0);
}

// The op is tested first, so the assertion in ggml_get_unary_op holds for the tensors passed on to
// it.
const char * ggml_op_desc(const struct ggml_tensor * tensor) {
    return tensor->op == GGML_OP_UNARY ? ggml_unary_op_name(ggml_get_unary_op(tensor)) : ggml_op_name(tensor->op);
}

const char * ggml_status_to_string(enum ggml_status status) {
    switch (status) {
        case GGML_STATUS_ALLOC_FAILED: return "GGML status: error (failed to allocate memory)";
        case GGML_STATUS_FAILED:       return "GGML status: error (operation failed)";
        case GGML_STATUS_SUCCESS:      return "GGML status: success";
        case GGML_STATUS_ABORTED:      return "GGML status: warning (operation aborted)";
    }
    // Reached by values outside the four cases; the switch has no default, which lets a compiler
    // warn when a new enumerator is not handled.
    return "GGML status: unknown";
}

bool ggml_guid_matches(ggml_guid_t guid_a, ggml_guid_t guid_b) {
    // The length comes from the type: the parameters arrive as pointers, and sizeof(guid_a) would
    // give the size of a pointer.
    return memcmp(guid_a, guid_b, sizeof(ggml_guid)) == 0;
}

// Returns null on failure and leaves errno as fopen set it, which gguf_write_to_file prints; the
// caller closes the stream.
FILE * ggml_fopen(const char * fname, const char * mode) {
    return fopen(fname, mode);
}
