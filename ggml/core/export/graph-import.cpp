// Graph import: rebuilds an exported graph (graph-file.h) in two new contexts, one holding a copy
// of the file that the leaves point into, one holding the nodes. The file is outside input: every
// count, type, op, extent and source index is checked against the copy before it is used, and a
// file that breaks one of them is refused (NULL, with a message) instead of being read out of bounds.
#include "export/graph-file.h"

#include <stdio.h>
#include <string.h>

#include <new>
#include <vector>

#include <sys/stat.h>

namespace {

const char * const FN = "ggml_graph_import";

// A cursor over the file copy that never reads past its end.
struct reader {
    const uint8_t * data;
    size_t          size;
    size_t          pos = 0;

    size_t left() const { return size - pos; }

    template <typename T> T get() {
        T v;
        memcpy(&v, data + pos, sizeof(T));
        pos += sizeof(T);
        return v;
    }
    void get_bytes(void * dst, size_t n) {
        memcpy(dst, data + pos, n);
        pos += n;
    }
};

// The fields a leaf and a node record share, as read (not yet trusted).
struct tensor_record {
    uint32_t type;
    uint32_t op;
    int64_t  ne[GGML_MAX_DIMS];
    size_t   nb[GGML_MAX_DIMS];
    char     name[GGML_MAX_NAME];
    uint8_t  params[GGML_MAX_OP_PARAMS];
};

tensor_record read_tensor_record(reader & r) {
    tensor_record t;
    t.type = r.get<uint32_t>();
    t.op   = r.get<uint32_t>();
    for (int j = 0; j < GGML_MAX_DIMS; ++j) {
        t.ne[j] = (int64_t) r.get<uint64_t>();
        t.nb[j] = (size_t) r.get<uint64_t>();
    }
    r.get_bytes(t.name, GGML_MAX_NAME);
    r.get_bytes(t.params, GGML_MAX_OP_PARAMS);
    t.name[GGML_MAX_NAME - 1] = '\0'; // the name is printed and compared as a C string
    return t;
}

// Bytes from the first to one past the last element of the layout ne/nb (ggml_nbytes' formula),
// or false when it overflows.
bool layout_extent(enum ggml_type type, const int64_t * ne, const size_t * nb, size_t * out) {
    for (int j = 0; j < GGML_MAX_DIMS; ++j) {
        if (ne[j] == 0) {
            *out = 0;
            return true;
        }
    }
    const size_t blck = (size_t) ggml_blck_size(type);
    size_t bytes;
    if (blck == 1) {
        bytes = ggml_type_size(type);
    } else if (__builtin_mul_overflow((size_t) ne[0], nb[0], &bytes)) {
        return false;
    } else {
        bytes /= blck;
    }
    for (int j = blck == 1 ? 0 : 1; j < GGML_MAX_DIMS; ++j) {
        size_t span;
        if (__builtin_mul_overflow((size_t) (ne[j] - 1), nb[j], &span) || __builtin_add_overflow(bytes, span, &bytes)) {
            return false;
        }
    }
    *out = bytes;
    return true;
}

// Why a record's type, op or counts cannot be used, or NULL. dense receives the byte size of a
// dense tensor of its type and counts.
const char * check_record(const tensor_record & t, size_t * dense) {
    if (t.type >= GGML_TYPE_COUNT || ggml_blck_size((enum ggml_type) t.type) <= 0) {
        return "unknown tensor type";
    }
    if (t.op >= GGML_OP_COUNT) {
        return "unknown operation";
    }
    // Mapped and custom operations carry function pointers of the exporting process.
    if (t.op >= GGML_OP_MAP_UNARY && t.op <= GGML_OP_MAP_CUSTOM3) {
        return "caller-function operations cannot be imported";
    }
    // The activation's code indexes the kernels' and the names' tables.
    if (t.op == GGML_OP_UNARY) {
        int32_t code;
        memcpy(&code, t.params, sizeof(code));
        if (code < 0 || code >= GGML_UNARY_OP_COUNT) {
            return "unknown unary operation";
        }
    }
    const enum ggml_type type = (enum ggml_type) t.type;
    for (int j = 0; j < GGML_MAX_DIMS; ++j) {
        if (t.ne[j] < 0) {
            return "negative element count";
        }
    }
    if (t.ne[0] % ggml_blck_size(type) != 0) {
        return "row length is not a whole number of blocks";
    }
    size_t size;
    if (__builtin_mul_overflow(ggml_type_size(type), (size_t) t.ne[0], &size)) {
        return "byte size overflows";
    }
    size /= (size_t) ggml_blck_size(type);
    for (int j = 1; j < GGML_MAX_DIMS; ++j) {
        if (__builtin_mul_overflow(size, (size_t) t.ne[j], &size)) {
            return "byte size overflows";
        }
    }
    size_t extent;
    if (!layout_extent(type, t.ne, t.nb, &extent)) {
        return "strides overflow";
    }
    *dense = size;
    return NULL;
}

// The element count of a record that check_record accepted, or -1 when it does not fit.
int64_t record_nelements(const tensor_record & t) {
    int64_t n = 1;
    for (int j = 0; j < GGML_MAX_DIMS; ++j) {
        if (__builtin_mul_overflow(n, t.ne[j], &n)) {
            return -1;
        }
    }
    return n;
}

bool is_view_op(uint32_t op) {
    return op == GGML_OP_RESHAPE || op == GGML_OP_VIEW || op == GGML_OP_PERMUTE || op == GGML_OP_TRANSPOSE;
}

struct ggml_cgraph * refuse(const char * fname, const char * what, uint32_t i, const char * why) {
    fprintf(stderr, "%s: %s: %s %u: %s\n", FN, fname, what, i, why);
    return NULL;
}

// Where each record starts, found and checked without building anything, and the data arena the
// nodes need.
struct file_plan {
    std::vector<size_t> leaf_pos;
    std::vector<size_t> node_pos;
    size_t              node_data = 0; // padded bytes of the nodes that own data, laid out densely
    // What nodes with strides beyond their dense layout (a copy into a strided view, an in-place
    // operation on one) need on top of node_data to own every byte their strides reach, as their
    // exported size counts them; and the first such node.
    size_t              strided_data  = 0;
    uint32_t            first_strided = 0;
};

// Checks the record structure; returns the failure text (and its record) or NULL.
const char * plan_file(reader r, uint32_t n_leafs, uint32_t n_nodes, file_plan & plan, const char ** what,
                       uint32_t * which) {
    plan.leaf_pos.resize(n_leafs);
    plan.node_pos.resize(n_nodes);
    *what = "leaf";
    for (uint32_t i = 0; i < n_leafs; ++i) {
        *which = i;
        if (r.left() < GGML_GRAPH_FILE_LEAF_SIZE) {
            return "file ends inside the record";
        }
        plan.leaf_pos[i] = r.pos;
        const tensor_record t = read_tensor_record(r);
        size_t dense;
        if (const char * why = check_record(t, &dense)) {
            return why;
        }
        // The exporter writes constants only; a leaf with an operation would stop a later export.
        if (t.op != GGML_OP_NONE) {
            return "leaf with an operation";
        }
        size_t extent;
        layout_extent((enum ggml_type) t.type, t.ne, t.nb, &extent);
        if (extent > r.left()) {
            return "file ends inside the leaf's data";
        }
        r.pos += extent;
    }
    *what = "node";
    for (uint32_t i = 0; i < n_nodes; ++i) {
        *which = i;
        if (r.left() < GGML_GRAPH_FILE_NODE_SIZE) {
            return "file ends inside the record";
        }
        plan.node_pos[i] = r.pos;
        const tensor_record t = read_tensor_record(r);
        size_t dense;
        if (const char * why = check_record(t, &dense)) {
            return why;
        }
        for (int j = 0; j < GGML_MAX_SRC; ++j) {
            const int32_t idx = r.get<int32_t>();
            // Sources come before their consumers: a leaf, or an earlier node. The one exception is
            // the copy that ggml_cast builds, which names itself as its destination.
            const bool cast_destination = t.op == GGML_OP_CPY && j == 1 && (int64_t) idx == (int64_t) n_leafs + i;
            if (idx < -1 || ((int64_t) idx >= (int64_t) n_leafs + i && !cast_destination)) {
                return "source index refers to no leaf or earlier node";
            }
            if (j == 0 && idx == -1 && is_view_op(t.op)) {
                return "view operation without a source";
            }
        }
        if (!is_view_op(t.op)) {
            size_t extent;
            layout_extent((enum ggml_type) t.type, t.ne, t.nb, &extent);
            // A node owns its data: strides that lay its elements over each other lose all but one
            // of them, and its export would count fewer bytes than this import needs.
            if (extent < dense) {
                return "strides lay the node's elements over each other";
            }
            const size_t padded = GGML_PAD(dense, GGML_MEM_ALIGN);
            if (__builtin_add_overflow(plan.node_data, padded, &plan.node_data)) {
                return "data sizes overflow";
            }
            if (extent > dense) {
                if (plan.strided_data == 0) {
                    plan.first_strided = i;
                }
                if (extent > SIZE_MAX - GGML_MEM_ALIGN ||
                    __builtin_add_overflow(plan.strided_data, GGML_PAD(extent, GGML_MEM_ALIGN) - padded, &plan.strided_data)) {
                    return "data sizes overflow";
                }
            }
        }
    }
    return NULL;
}

// Why a view node of the record's layout over src cannot be built, or NULL. ne0 .. ne3 and nb are the
// view's final counts and strides, offset its byte offset into src; the view takes src's type.
const char * check_view(const struct ggml_tensor * src, const int64_t * ne, const size_t * nb, size_t offset) {
    if (src->data == NULL && ggml_nbytes(src) != 0) {
        return "view source has no data";
    }
    size_t dense = 0, extent = 0;
    tensor_record probe;
    probe.type = (uint32_t) src->type;
    probe.op   = GGML_OP_VIEW;
    memcpy(probe.ne, ne, sizeof(probe.ne));
    memcpy(probe.nb, nb, sizeof(probe.nb));
    if (const char * why = check_record(probe, &dense)) {
        return why;
    }
    layout_extent(src->type, ne, nb, &extent);
    const size_t src_bytes = ggml_nbytes(src);
    // The constructor first lays the view out densely at offset 0, then moves and restrides it.
    if (dense > src_bytes || offset > src_bytes || extent > src_bytes - offset) {
        return "view reaches outside its source";
    }
    return NULL;
}

} // namespace

struct ggml_cgraph * ggml_graph_import(const char * fname, struct ggml_context ** ctx_data,
                                       struct ggml_context ** ctx_eval) {
    // The size is measured by seeking, and opening a pipe with no writer would wait for one.
    struct stat st;
    if (stat(fname, &st) == 0 && !S_ISREG(st.st_mode)) {
        fprintf(stderr, "%s: %s is not a regular file\n", FN, fname);
        return NULL;
    }
    FILE * fin = ggml_fopen(fname, "rb");
    if (fin == NULL) {
        fprintf(stderr, "%s: failed to open %s\n", FN, fname);
        return NULL;
    }

    long fsize_l = -1;
    if (fseek(fin, 0, SEEK_END) == 0) {
        fsize_l = ftell(fin);
    }
    if (fsize_l < 0 || fseek(fin, 0, SEEK_SET) != 0) {
        fprintf(stderr, "%s: failed to read %s\n", FN, fname);
        fclose(fin);
        return NULL;
    }
    const size_t fsize = (size_t) fsize_l;

    *ctx_data = ggml_init({fsize + ggml_tensor_overhead(), NULL, false});
    if (*ctx_data == NULL) {
        fprintf(stderr, "%s: failed to create ggml context\n", FN);
        fclose(fin);
        return NULL;
    }

    struct ggml_tensor * copy = ggml_new_tensor_1d(*ctx_data, GGML_TYPE_I8, (int64_t) fsize);
    if (copy == NULL || (fsize > 0 && fread(copy->data, 1, fsize, fin) != fsize)) {
        fprintf(stderr, "%s: failed to read %s\n", FN, fname);
        fclose(fin);
        return NULL;
    }
    fclose(fin);

    reader r{(const uint8_t *) copy->data, fsize};
    if (r.left() < GGML_GRAPH_FILE_HEADER_SIZE) {
        fprintf(stderr, "%s: %s: file of %zu bytes is shorter than the header\n", FN, fname, fsize);
        return NULL;
    }
    const uint32_t magic = r.get<uint32_t>();
    if (magic != GGML_FILE_MAGIC) {
        fprintf(stderr, "%s: invalid magic number, got %08x\n", FN, magic);
        return NULL;
    }
    const uint32_t version = r.get<uint32_t>();
    if (version != GGML_GRAPH_FILE_VERSION) {
        fprintf(stderr, "%s: invalid version number\n", FN);
        return NULL;
    }

    const uint32_t n_leafs   = r.get<uint32_t>();
    const uint32_t n_nodes   = r.get<uint32_t>();
    const uint64_t size_eval = r.get<uint64_t>();

    // Every record takes at least 264 bytes, so counts that do not fit the file are refused before
    // anything is sized by them.
    if ((uint64_t) n_leafs * GGML_GRAPH_FILE_LEAF_SIZE + (uint64_t) n_nodes * GGML_GRAPH_FILE_NODE_SIZE > r.left()) {
        fprintf(stderr, "%s: %s: %u leaves and %u nodes do not fit a file of %zu bytes\n", FN, fname, n_leafs,
                n_nodes, fsize);
        return NULL;
    }

    file_plan   plan;
    const char * what  = "";
    uint32_t     which = 0;
    const char * why   = NULL;
    try {
        why = plan_file(r, n_leafs, n_nodes, plan, &what, &which);
    } catch (const std::bad_alloc &) {
        // Its record index grows with the header's counts, which the file's size bounds but the
        // host may still refuse.
        fprintf(stderr, "%s: %s: failed to allocate the index of %u leaves and %u nodes\n", FN, fname, n_leafs,
                n_nodes);
        return NULL;
    }
    if (why != NULL) {
        return refuse(fname, what, which, why);
    }
    if (size_eval < plan.node_data) {
        fprintf(stderr, "%s: %s: eval size %lu is below the %zu bytes the nodes need\n", FN, fname,
                (unsigned long) size_eval, plan.node_data);
        return NULL;
    }
    if (size_eval - plan.node_data < plan.strided_data) {
        return refuse(fname, "node", plan.first_strided, "strides reach outside the node's data");
    }

    const size_t graph_size = n_leafs > n_nodes ? n_leafs : n_nodes;
    size_t       eval_bytes = 0;
    if (__builtin_add_overflow((size_t) size_eval, ((size_t) n_leafs + n_nodes) * ggml_tensor_overhead(), &eval_bytes) ||
        __builtin_add_overflow(eval_bytes, ggml_graph_overhead_custom(graph_size, false), &eval_bytes)) {
        fprintf(stderr, "%s: failed to create ggml context\n", FN);
        return NULL;
    }
    *ctx_eval = ggml_init({eval_bytes, NULL, true});
    if (*ctx_eval == NULL) {
        fprintf(stderr, "%s: failed to create ggml context\n", FN);
        return NULL;
    }

    struct ggml_cgraph * result = ggml_new_graph_custom(*ctx_eval, graph_size, false);
    if (result == NULL) {
        fprintf(stderr, "%s: failed to create ggml context\n", FN);
        return NULL;
    }
    result->n_leafs = (int32_t) n_leafs;
    result->n_nodes = (int32_t) n_nodes;

    for (uint32_t i = 0; i < n_leafs; ++i) {
        r.pos = plan.leaf_pos[i];
        const tensor_record t = read_tensor_record(r);

        struct ggml_tensor * tensor = ggml_new_tensor(*ctx_eval, (enum ggml_type) t.type, GGML_MAX_DIMS, t.ne);
        GGML_ASSERT(tensor != NULL); // the arena counts one record per leaf
        tensor->op = (enum ggml_op) t.op;
        memcpy(tensor->name, t.name, GGML_MAX_NAME);
        memcpy(tensor->op_params, t.params, GGML_MAX_OP_PARAMS);
        memcpy(tensor->nb, t.nb, sizeof(t.nb));
        tensor->data = (void *) (r.data + r.pos); // in the file copy; plan_file checked the extent

        result->leafs[i] = tensor;
        fprintf(stderr, "%s: loaded leaf %u: '%16s', %9zu bytes\n", FN, i, tensor->name, ggml_nbytes(tensor));
    }

    ggml_set_no_alloc(*ctx_eval, false);

    for (uint32_t i = 0; i < n_nodes; ++i) {
        r.pos = plan.node_pos[i];
        const tensor_record t = read_tensor_record(r);

        struct ggml_tensor * args[GGML_MAX_SRC] = {};
        bool                 is_self[GGML_MAX_SRC] = {};
        for (int j = 0; j < GGML_MAX_SRC; ++j) {
            const int32_t idx = r.get<int32_t>();
            is_self[j] = idx >= 0 && (uint32_t) idx == n_leafs + i; // resolved once the node exists
            if (idx >= 0 && !is_self[j]) {
                args[j] = (uint32_t) idx < n_leafs ? result->leafs[idx] : result->nodes[idx - n_leafs];
            }
        }

        // The kernels trust what the constructors asserted; a file asserted nothing.
        struct ggml_tensor probe = {};
        probe.type               = (enum ggml_type) t.type;
        probe.op                 = (enum ggml_op) t.op;
        memcpy(probe.ne, t.ne, sizeof(t.ne));
        memcpy(probe.nb, t.nb, sizeof(t.nb));
        memcpy(probe.op_params, t.params, GGML_MAX_OP_PARAMS);
        for (int j = 0; j < GGML_MAX_SRC; ++j) {
            probe.src[j] = is_self[j] ? &probe : args[j];
        }
        if (const char * why = ggml_graph_import_check_node(&probe)) {
            return refuse(fname, "node", i, why);
        }

        struct ggml_tensor * tensor = NULL;
        const char *         why    = NULL;
        const size_t         zero_nb[GGML_MAX_DIMS] = {0, 0, 0, 0};
        switch (t.op) {
            case GGML_OP_RESHAPE:
                if (!ggml_is_contiguous(args[0])) {
                    why = "reshape of a non-contiguous source";
                } else if (ggml_nelements(args[0]) != record_nelements(t)) {
                    why = "reshape changes the element count";
                } else if (!(why = check_view(args[0], t.ne, t.nb, 0))) {
                    tensor = ggml_reshape_4d(*ctx_eval, args[0], t.ne[0], t.ne[1], t.ne[2], t.ne[3]);
                }
                break;
            case GGML_OP_VIEW:
            case GGML_OP_PERMUTE: {
                // A permutation is rebuilt as a view with the recorded strides. It keeps its own op:
                // its parameters hold its axes, which a VIEW would read as its offset when the graph
                // is exported and imported again.
                uint64_t offs = 0;
                if (t.op == GGML_OP_VIEW) {
                    memcpy(&offs, t.params, sizeof(offs));
                }
                if (!(why = check_view(args[0], t.ne, zero_nb, 0)) && !(why = check_view(args[0], t.ne, t.nb, offs))) {
                    tensor = ggml_view_4d(*ctx_eval, args[0], t.ne[0], t.ne[1], t.ne[2], t.ne[3], 0, 0, 0, 0);
                    tensor->data = (char *) tensor->data + offs;
                    tensor->view_offs += offs;
                    tensor->op = (enum ggml_op) t.op;
                }
                break;
            }
            case GGML_OP_TRANSPOSE: {
                const int64_t ne[GGML_MAX_DIMS] = {args[0]->ne[1], args[0]->ne[0], args[0]->ne[2], args[0]->ne[3]};
                if (!(why = check_view(args[0], ne, t.nb, 0))) {
                    tensor = ggml_transpose(*ctx_eval, args[0]);
                }
                break;
            }
            default: {
                size_t extent = 0, dense = 0;
                check_record(t, &dense);
                layout_extent((enum ggml_type) t.type, t.ne, t.nb, &extent);
                // Kernels write the node through its recorded strides, so it owns every byte they
                // reach: beyond a dense layout it is made as a byte tensor of that extent and then
                // given the record's type and counts.
                if (extent > dense) {
                    tensor = ggml_new_tensor_1d(*ctx_eval, GGML_TYPE_I8, (int64_t) extent);
                    GGML_ASSERT(tensor != NULL); // the arena counts the strided extents too
                    tensor->type = (enum ggml_type) t.type;
                    memcpy(tensor->ne, t.ne, sizeof(t.ne));
                } else {
                    tensor = ggml_new_tensor(*ctx_eval, (enum ggml_type) t.type, GGML_MAX_DIMS, t.ne);
                    GGML_ASSERT(tensor != NULL); // plan_file checked the arena against the nodes' data
                }
                tensor->op = (enum ggml_op) t.op;
                break;
            }
        }
        if (why != NULL) {
            return refuse(fname, "node", i, why);
        }

        memcpy(tensor->name, t.name, GGML_MAX_NAME);
        memcpy(tensor->op_params, t.params, GGML_MAX_OP_PARAMS);
        memcpy(tensor->nb, t.nb, sizeof(t.nb));
        for (int j = 0; j < GGML_MAX_SRC; ++j) {
            tensor->src[j] = is_self[j] ? tensor : args[j];
        }

        result->nodes[i] = tensor;
        fprintf(stderr, "%s: loaded node %u: '%16s', %9zu bytes\n", FN, i, tensor->name, ggml_nbytes(tensor));
    }

    return result;
}
