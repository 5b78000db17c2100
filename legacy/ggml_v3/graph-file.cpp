// The graph file (every leaf with its data, every node with the indices of its sources), the
// graph print with its performance counters, the GraphViz dump, and lookup of a graph's tensor by name.
// The importer checks every count, size and index against the file, since a file is outside input.
#include "ggml_v3-impl.h"

#include <cinttypes>
#include <cstring>
#include <vector>

#include <sys/stat.h>

namespace {

// Bytes the graph's nodes need when each is laid out on its own 16-byte boundary.
uint64_t graph_size_eval(const struct ggml_v3_cgraph * cgraph) {
    uint64_t size_eval = 0;
    for (int i = 0; i < cgraph->n_nodes; ++i) {
        size_eval += ggml_v3_nbytes_pad(cgraph->nodes[i]);
    }
    return size_eval;
}

void print_tensor_row(FILE * fout, const char * arg, const struct ggml_v3_tensor * t) {
    if (arg != NULL) {
        fprintf(fout, "%-6s %-6s %-12s %8d %" PRId64 " %" PRId64 " %" PRId64 " %" PRId64 " %16zu %16zu %16zu %16zu %16p %32s\n",
                arg, ggml_v3_type_name(t->type), ggml_v3_op_name(t->op), ggml_v3_n_dims(t), t->ne[0], t->ne[1],
                t->ne[2], t->ne[3], t->nb[0], t->nb[1], t->nb[2], t->nb[3], t->data, t->name);
    } else {
        fprintf(fout, "%-6s %-12s %8d %" PRId64 " %" PRId64 " %" PRId64 " %" PRId64 " %16zu %16zu %16zu %16zu %16p %32s\n",
                ggml_v3_type_name(t->type), ggml_v3_op_name(t->op), ggml_v3_n_dims(t), t->ne[0], t->ne[1], t->ne[2],
                t->ne[3], t->nb[0], t->nb[1], t->nb[2], t->nb[3], t->data, t->name);
    }
}

// The part every record starts with: type, op, extents and strides, name field, parameters.
void write_tensor_part(FILE * fout, const struct ggml_v3_tensor * t) {
    const uint32_t type = (uint32_t) t->type;
    const uint32_t op   = (uint32_t) t->op;
    fwrite(&type, sizeof(uint32_t), 1, fout);
    fwrite(&op, sizeof(uint32_t), 1, fout);
    for (int j = 0; j < GGML_V3_MAX_DIMS; ++j) {
        const uint64_t ne = (uint64_t) t->ne[j];
        const uint64_t nb = (uint64_t) t->nb[j];
        fwrite(&ne, sizeof(uint64_t), 1, fout);
        fwrite(&nb, sizeof(uint64_t), 1, fout);
    }
    fwrite(t->name, sizeof(char), GGML_V3_MAX_NAME, fout);
    fwrite(t->op_params, sizeof(char), GGML_V3_MAX_OP_PARAMS, fout);
}

struct tensor_record {
    uint32_t type;
    uint32_t op;
    int64_t  ne[GGML_V3_MAX_DIMS];
    size_t   nb[GGML_V3_MAX_DIMS];
    char     name[GGML_V3_MAX_NAME];
    char     op_params[GGML_V3_MAX_OP_PARAMS];
};

// The most node data a file may ask the importer to allocate.
const uint64_t k_max_size_eval = uint64_t(1) << 32;

const size_t k_record_bytes = 2 * sizeof(uint32_t) + 8 * sizeof(uint64_t) + GGML_V3_MAX_NAME + GGML_V3_MAX_OP_PARAMS;

// A cursor over the file image that refuses to read past its end.
struct reader {
    const char * ptr;
    const char * end;

    template <typename T> bool read(T * value) {
        if ((size_t) (end - ptr) < sizeof(T)) {
            return false;
        }
        memcpy(value, ptr, sizeof(T));
        ptr += sizeof(T);
        return true;
    }
    bool read_bytes(void * dst, size_t n) {
        if ((size_t) (end - ptr) < n) {
            return false;
        }
        memcpy(dst, ptr, n);
        ptr += n;
        return true;
    }
};

// Strides and extents a record may carry: a known type, positive extents, and the last byte it
// addresses inside `limit` bytes (the rest of the file for a leaf).
bool read_record(reader & in, tensor_record & r) {
    if (!in.read(&r.type) || !in.read(&r.op)) {
        return false;
    }
    for (int j = 0; j < GGML_V3_MAX_DIMS; ++j) {
        uint64_t ne, nb;
        if (!in.read(&ne) || !in.read(&nb)) {
            return false;
        }
        r.ne[j] = (int64_t) ne;
        r.nb[j] = (size_t) nb;
    }
    return in.read_bytes(r.name, sizeof(r.name)) && in.read_bytes(r.op_params, sizeof(r.op_params));
}

// An activation's code indexes the kernels' and the names' tables.
bool is_known_unary(const tensor_record & r) {
    if (r.op != GGML_V3_OP_UNARY) {
        return true;
    }
    int32_t code;
    memcpy(&code, r.op_params, sizeof(code));
    return code >= 0 && code < GGML_V3_UNARY_OP_COUNT;
}

bool is_known_type(uint32_t type) {
    return type < GGML_V3_TYPE_COUNT && ggml_v3_blck_size((enum ggml_v3_type) type) > 0;
}

// The bytes a record's tensor addresses (ggml_v3_nbytes with the record's strides), or false when its
// extents are not positive, split a block or overflow.
bool record_nbytes(const tensor_record & r, size_t * nbytes) {
    const enum ggml_v3_type type = (enum ggml_v3_type) r.type;
    const size_t            blck = (size_t) ggml_v3_blck_size(type);
    for (int j = 0; j < GGML_V3_MAX_DIMS; ++j) {
        if (r.ne[j] <= 0) {
            return false;
        }
    }
    if (r.ne[0] % (int64_t) blck != 0) {
        return false;
    }
    size_t total = 0;
    size_t term  = 0;
    if (blck == 1) {
        total = ggml_v3_type_size(type);
        if (__builtin_mul_overflow((size_t) r.ne[0] - 1, r.nb[0], &term) || __builtin_add_overflow(total, term, &total)) {
            return false;
        }
    } else if (__builtin_mul_overflow((size_t) r.ne[0] / blck, r.nb[0], &total)) {
        return false;
    }
    for (int j = 1; j < GGML_V3_MAX_DIMS; ++j) {
        if (__builtin_mul_overflow((size_t) r.ne[j] - 1, r.nb[j], &term) || __builtin_add_overflow(total, term, &total)) {
            return false;
        }
    }
    *nbytes = total;
    return true;
}

// The bytes of the record's extents laid out contiguously, or false on overflow. The row is
// counted here, not by ggml_v3_row_size, whose product wraps for the extents a file can give.
bool record_contiguous_bytes(const tensor_record & r, size_t * nbytes) {
    const enum ggml_v3_type type = (enum ggml_v3_type) r.type;
    size_t                  total = 0;
    if (__builtin_mul_overflow((size_t) r.ne[0], ggml_v3_type_size(type), &total)) {
        return false;
    }
    total /= (size_t) ggml_v3_blck_size(type);
    for (int j = 1; j < GGML_V3_MAX_DIMS; ++j) {
        if (__builtin_mul_overflow(total, (size_t) r.ne[j], &total)) {
            return false;
        }
    }
    *nbytes = total;
    return true;
}

// The eval bytes the exporter writes for these records: every node's size on its own 16-byte
// boundary. `in` is at the first leaf. Returns false when a record cannot be read: the import then
// stops at that record or earlier, and *size_eval counts only the nodes before it.
bool records_size_eval(reader in, uint32_t n_leafs, uint32_t n_nodes, uint64_t * size_eval) {
    *size_eval = 0;
    for (uint32_t i = 0; i < n_leafs + n_nodes; ++i) {
        tensor_record r;
        size_t        nbytes = 0;
        if (!read_record(in, r) || !is_known_type(r.type) || !record_nbytes(r, &nbytes)) {
            return false;
        }
        // a leaf's data follows its record, a node's source indices follow its own
        const size_t skip = i < n_leafs ? nbytes : GGML_V3_MAX_SRC * sizeof(int32_t);
        if (skip > (size_t) (in.end - in.ptr)) {
            return false;
        }
        in.ptr += skip;
        if (i >= n_leafs) {
            const uint64_t padded = GGML_V3_PAD((uint64_t) nbytes, GGML_V3_MEM_ALIGN);
            if (padded < nbytes || __builtin_add_overflow(*size_eval, padded, size_eval)) {
                *size_eval = UINT64_MAX;
                return true;
            }
        }
    }
    return true;
}

} // namespace

struct ggml_v3_tensor * ggml_v3_graph_get_tensor(struct ggml_v3_cgraph * cgraph, const char * name) {
    for (int i = 0; i < cgraph->n_leafs; i++) {
        if (strcmp(cgraph->leafs[i]->name, name) == 0) {
            return cgraph->leafs[i];
        }
    }
    for (int i = 0; i < cgraph->n_nodes; i++) {
        if (strcmp(cgraph->nodes[i]->name, name) == 0) {
            return cgraph->nodes[i];
        }
    }
    return NULL;
}

void ggml_v3_graph_export(const struct ggml_v3_cgraph * cgraph, const char * fname) {
    const uint64_t size_eval = graph_size_eval(cgraph);

    printf("\n");
    printf("%-16s %8x\n", "magic", GGML_V3_FILE_MAGIC);
    printf("%-16s %8d\n", "version", GGML_V3_FILE_VERSION);
    printf("%-16s %8d\n", "leafs", cgraph->n_leafs);
    printf("%-16s %8d\n", "nodes", cgraph->n_nodes);
    printf("%-16s %" PRIu64 "\n", "eval", size_eval);
    printf("\n");

    printf("%-6s %-12s %8s %8s %8s %8s %8s %16s %16s %16s %16s %16s %16s\n", "TYPE", "OP", "NDIMS", "NE0", "NE1", "NE2",
           "NE3", "NB0", "NB1", "NB2", "NB3", "DATA", "NAME");
    for (int i = 0; i < cgraph->n_leafs; ++i) {
        print_tensor_row(stdout, NULL, cgraph->leafs[i]);
        GGML_V3_ASSERT(cgraph->leafs[i]->op == GGML_V3_OP_NONE);
        GGML_V3_ASSERT(cgraph->leafs[i]->src[0] == NULL);
        GGML_V3_ASSERT(cgraph->leafs[i]->src[1] == NULL);
    }
    printf("\n");
    printf("%-6s %-6s %-12s %8s %8s %8s %8s %8s %16s %16s %16s %16s %16s %16s\n", "ARG", "TYPE", "OP", "NDIMS", "NE0",
           "NE1", "NE2", "NE3", "NB0", "NB1", "NB2", "NB3", "DATA", "NAME");
    for (int i = 0; i < cgraph->n_nodes; ++i) {
        print_tensor_row(stdout, "DST", cgraph->nodes[i]);
        for (int j = 0; j < GGML_V3_MAX_SRC; ++j) {
            if (cgraph->nodes[i]->src[j]) {
                print_tensor_row(stdout, "SRC", cgraph->nodes[i]->src[j]);
            }
        }
        printf("\n");
    }
    printf("\n");

    FILE * fout = fopen(fname, "wb");
    if (!fout) {
        fprintf(stderr, "%s: failed to open %s\n", "ggml_v3_graph_export", fname);
        return;
    }
    const uint32_t header[4] = { GGML_V3_FILE_MAGIC, GGML_V3_FILE_VERSION, (uint32_t) cgraph->n_leafs,
                                 (uint32_t) cgraph->n_nodes };
    fwrite(header, sizeof(uint32_t), 4, fout);
    fwrite(&size_eval, sizeof(uint64_t), 1, fout);

    for (int i = 0; i < cgraph->n_leafs; ++i) {
        const struct ggml_v3_tensor * leaf = cgraph->leafs[i];
        write_tensor_part(fout, leaf);
        fwrite(leaf->data, sizeof(char), ggml_v3_nbytes(leaf), fout);
    }
    for (int i = 0; i < cgraph->n_nodes; ++i) {
        const struct ggml_v3_tensor * node = cgraph->nodes[i];
        write_tensor_part(fout, node);
        for (int j = 0; j < GGML_V3_MAX_SRC; ++j) {
            int32_t idx = -1;
            if (node->src[j]) {
                for (int k = 0; k < cgraph->n_leafs && idx == -1; ++k) {
                    if (node->src[j] == cgraph->leafs[k]) {
                        idx = k;
                    }
                }
                for (int k = 0; k < cgraph->n_nodes && idx == -1; ++k) {
                    if (node->src[j] == cgraph->nodes[k]) {
                        idx = cgraph->n_leafs + k;
                    }
                }
                if (idx == -1) {
                    fprintf(stderr, "%s: failed to find tensor, arg = %d, node = %d\n", "ggml_v3_graph_export", j, i);
                    fclose(fout);
                    return;
                }
            }
            fwrite(&idx, sizeof(int32_t), 1, fout);
        }
    }
    // every write above is checked here at once: a file cut short (a full disk) is reported
    const bool written = !ferror(fout);
    if (fclose(fout) != 0 || !written) {
        fprintf(stderr, "%s: failed to write %s\n", "ggml_v3_graph_export", fname);
    }
}

struct ggml_v3_cgraph * ggml_v3_graph_import(const char * fname, struct ggml_v3_context ** ctx_data,
                                             struct ggml_v3_context ** ctx_eval) {
    static const char * const fn = "ggml_v3_graph_import";
    // The size is measured by seeking: a directory measures as a huge file, and opening a pipe with
    // no writer would wait for one for ever.
    struct stat st;
    if (stat(fname, &st) == 0 && !S_ISREG(st.st_mode)) {
        fprintf(stderr, "%s: %s is not a regular file\n", fn, fname);
        return NULL;
    }
    FILE * fin = fopen(fname, "rb");
    if (!fin) {
        fprintf(stderr, "%s: failed to open %s\n", fn, fname);
        return NULL;
    }
    fseek(fin, 0, SEEK_END);
    const long fsize_l = ftell(fin);
    fseek(fin, 0, SEEK_SET);
    const size_t fsize = fsize_l > 0 ? (size_t) fsize_l : 0;

    *ctx_data = ggml_v3_init({ fsize + ggml_v3_tensor_overhead(), NULL, false });
    if (!*ctx_data) {
        fprintf(stderr, "%s: failed to create ggml context\n", fn);
        fclose(fin);
        return NULL;
    }
    struct ggml_v3_tensor * data = ggml_v3_new_tensor_1d(*ctx_data, GGML_V3_TYPE_I8, (int64_t) fsize);
    const size_t            got  = fsize > 0 ? fread(data->data, sizeof(char), fsize, fin) : 0;
    fclose(fin);
    if (got != fsize) {
        fprintf(stderr, "%s: failed to read %s\n", fn, fname);
        return NULL;
    }

    reader   in = { (const char *) data->data, (const char *) data->data + fsize };
    uint32_t magic = 0, version = 0, n_leafs = 0, n_nodes = 0;
    uint64_t size_eval = 0;
    if (!in.read(&magic) || magic != GGML_V3_FILE_MAGIC) {
        fprintf(stderr, "%s: invalid magic number, got %08x\n", fn, magic);
        return NULL;
    }
    if (!in.read(&version) || version != GGML_V3_FILE_VERSION) {
        fprintf(stderr, "%s: invalid version number\n", fn);
        return NULL;
    }
    // Every record takes at least k_record_bytes, so the counts are bounded by the file's length.
    const size_t max_records = fsize / k_record_bytes;
    if (!in.read(&n_leafs) || !in.read(&n_nodes) || !in.read(&size_eval) || n_leafs > max_records ||
        n_nodes > max_records - n_leafs || size_eval > k_max_size_eval) {
        fprintf(stderr, "%s: invalid graph header in %s\n", fn, fname);
        return NULL;
    }

    // size_eval only sizes the node arena, which the file does not back: more than the node records
    // themselves declare is refused, so a short file cannot ask for gigabytes. A file whose records
    // cannot all be read is refused at the first bad one; the arena then covers the nodes before it.
    uint64_t   declared = 0;
    const bool complete = records_size_eval(in, n_leafs, n_nodes, &declared);
    if (complete && size_eval > declared) {
        fprintf(stderr, "%s: invalid graph header in %s (eval size %" PRIu64 " > %" PRIu64 " its nodes need)\n", fn,
                fname, size_eval, declared);
        return NULL;
    }
    if (!complete && size_eval > declared) {
        size_eval = declared;
    }

    const size_t graph_size = n_leafs > n_nodes ? n_leafs : n_nodes;
    *ctx_eval = ggml_v3_init({ (size_t) size_eval + (n_leafs + n_nodes) * ggml_v3_tensor_overhead() +
                                   ggml_v3_graph_overhead_custom(graph_size, false),
                               NULL, true });
    if (!*ctx_eval) {
        fprintf(stderr, "%s: failed to create ggml context\n", fn);
        return NULL;
    }
    struct ggml_v3_cgraph * graph = ggml_v3_new_graph_custom(*ctx_eval, graph_size, false);

    for (uint32_t i = 0; i < n_leafs; ++i) {
        tensor_record r;
        size_t        nbytes = 0;
        if (!read_record(in, r) || !is_known_type(r.type) || r.op != GGML_V3_OP_NONE || !record_nbytes(r, &nbytes) ||
            nbytes > (size_t) (in.end - in.ptr)) {
            fprintf(stderr, "%s: invalid leaf %u in %s\n", fn, i, fname);
            return NULL;
        }
        struct ggml_v3_tensor * tensor = ggml_v3_new_tensor(*ctx_eval, (enum ggml_v3_type) r.type, GGML_V3_MAX_DIMS, r.ne);
        tensor->op = GGML_V3_OP_NONE;
        memcpy(tensor->name, r.name, GGML_V3_MAX_NAME);
        tensor->name[GGML_V3_MAX_NAME - 1] = '\0';
        memcpy(tensor->op_params, r.op_params, GGML_V3_MAX_OP_PARAMS);
        for (int j = 0; j < GGML_V3_MAX_DIMS; ++j) {
            tensor->nb[j] = r.nb[j];
        }
        tensor->data = (void *) in.ptr;
        in.ptr += ggml_v3_nbytes(tensor);
        graph->leafs[i] = tensor;
        graph->n_leafs  = (int) i + 1;
        fprintf(stderr, "%s: loaded leaf %u: '%16s', %9zu bytes\n", fn, i, tensor->name, ggml_v3_nbytes(tensor));
    }

    ggml_v3_set_no_alloc(*ctx_eval, false);

    for (uint32_t i = 0; i < n_nodes; ++i) {
        tensor_record r;
        int32_t       idx[GGML_V3_MAX_SRC];
        size_t        nbytes = 0;
        // a parameter is a node of no operation (it has a gradient), so NONE is a node's op too
        bool ok = read_record(in, r) && is_known_type(r.type) && r.op < GGML_V3_OP_COUNT && is_known_unary(r) &&
                  record_nbytes(r, &nbytes);
        struct ggml_v3_tensor * args[GGML_V3_MAX_SRC] = { NULL };
        for (int j = 0; ok && j < GGML_V3_MAX_SRC; ++j) {
            // a source is a leaf or an earlier node
            ok = in.read(&idx[j]) && idx[j] >= -1 && idx[j] < (int32_t) (n_leafs + i);
            if (ok && idx[j] >= 0) {
                args[j] = idx[j] < (int32_t) n_leafs ? graph->leafs[idx[j]] : graph->nodes[idx[j] - n_leafs];
            }
        }
        // a refused record's op may be no operation at all: it is never taken as one
        const enum ggml_v3_op op = ok ? (enum ggml_v3_op) r.op : GGML_V3_OP_NONE;
        const bool is_view = op == GGML_V3_OP_RESHAPE || op == GGML_V3_OP_VIEW || op == GGML_V3_OP_PERMUTE ||
                             op == GGML_V3_OP_TRANSPOSE;
        uint64_t offs = 0;
        memcpy(&offs, r.op_params, sizeof(offs));
        size_t contiguous = 0;
        ok = ok && record_contiguous_bytes(r, &contiguous);
        // A view must fit its source, with the record's strides and as created (contiguous).
        if (ok && is_view) {
            const size_t extra = op == GGML_V3_OP_VIEW ? offs : 0;
            ok = args[0] != NULL && args[0]->type == (enum ggml_v3_type) r.type && args[0]->data != NULL &&
                 extra <= ggml_v3_nbytes(args[0]) && nbytes <= ggml_v3_nbytes(args[0]) - extra &&
                 contiguous <= ggml_v3_nbytes(args[0]);
        }
        if (ok && op == GGML_V3_OP_RESHAPE) {
            ok = ggml_v3_is_contiguous(args[0]) &&
                 ggml_v3_nelements(args[0]) == r.ne[0] * r.ne[1] * r.ne[2] * r.ne[3];
        }
        if (ok && op == GGML_V3_OP_TRANSPOSE) {
            ok = r.ne[0] == args[0]->ne[1] && r.ne[1] == args[0]->ne[0] && r.ne[2] == args[0]->ne[2] &&
                 r.ne[3] == args[0]->ne[3];
        }
        // A node with its own data keeps the record's strides, so its data covers what they address
        // (a copy into a view with gaps between rows), and at least its extents laid out densely.
        const size_t own_bytes = nbytes > contiguous ? nbytes : contiguous;
        // The arena was sized from the header's size_eval: a node that does not fit is refused. A node
        // takes its record and its data padded to the arena's alignment, no more.
        const size_t room = ggml_v3_get_mem_size(*ctx_eval) - ggml_v3_used_mem(*ctx_eval);
        ok = ok && ggml_v3_tensor_overhead() <= room &&
             (is_view || (own_bytes <= room - ggml_v3_tensor_overhead() &&
                          GGML_V3_PAD(own_bytes, GGML_V3_MEM_ALIGN) <= room - ggml_v3_tensor_overhead()));
        if (!ok) {
            fprintf(stderr, "%s: invalid node %u in %s\n", fn, i, fname);
            return NULL;
        }
        // The kernels trust what the constructors asserted; a file asserted nothing.
        struct ggml_v3_tensor probe = {};
        probe.type                  = (enum ggml_v3_type) r.type;
        probe.op                    = op;
        for (int j = 0; j < GGML_V3_MAX_DIMS; ++j) {
            probe.ne[j] = r.ne[j];
            probe.nb[j] = r.nb[j];
        }
        memcpy(probe.op_params, r.op_params, GGML_V3_MAX_OP_PARAMS);
        for (int j = 0; j < GGML_V3_MAX_SRC; ++j) {
            probe.src[j] = args[j];
        }
        if (const char * why = ggml_v3_check_imported_node(&probe)) {
            fprintf(stderr, "%s: invalid node %u in %s (%s)\n", fn, i, fname, why);
            return NULL;
        }

        struct ggml_v3_tensor * tensor = NULL;
        switch (op) {
            case GGML_V3_OP_RESHAPE:
                tensor = ggml_v3_reshape_4d(*ctx_eval, args[0], r.ne[0], r.ne[1], r.ne[2], r.ne[3]);
                break;
            case GGML_V3_OP_VIEW:
                tensor = ggml_v3_view_4d(*ctx_eval, args[0], r.ne[0], r.ne[1], r.ne[2], r.ne[3], 0, 0, 0, 0);
                tensor->data = (char *) tensor->data + offs;
                // views of this one are placed from view_offs: it moves with the data
                tensor->view_offs += offs;
                break;
            case GGML_V3_OP_PERMUTE:
                tensor = ggml_v3_view_4d(*ctx_eval, args[0], r.ne[0], r.ne[1], r.ne[2], r.ne[3], 0, 0, 0, 0);
                // it keeps its axes in the parameters, which a VIEW would read as its offset when
                // the graph is exported and imported again
                tensor->op = GGML_V3_OP_PERMUTE;
                break;
            case GGML_V3_OP_TRANSPOSE:
                tensor = ggml_v3_transpose(*ctx_eval, args[0]);
                break;
            default:
                if (own_bytes > contiguous) {
                    // the bytes its strides reach, then the record's type and extents
                    tensor       = ggml_v3_new_tensor_1d(*ctx_eval, GGML_V3_TYPE_I8, (int64_t) own_bytes);
                    tensor->type = (enum ggml_v3_type) r.type;
                    for (int j = 0; j < GGML_V3_MAX_DIMS; ++j) {
                        tensor->ne[j] = r.ne[j];
                    }
                } else {
                    tensor = ggml_v3_new_tensor(*ctx_eval, (enum ggml_v3_type) r.type, GGML_V3_MAX_DIMS, r.ne);
                }
                tensor->op = op;
                break;
        }
        memcpy(tensor->name, r.name, GGML_V3_MAX_NAME);
        tensor->name[GGML_V3_MAX_NAME - 1] = '\0';
        memcpy(tensor->op_params, r.op_params, GGML_V3_MAX_OP_PARAMS);
        for (int j = 0; j < GGML_V3_MAX_DIMS; ++j) {
            tensor->nb[j] = r.nb[j];
        }
        for (int j = 0; j < GGML_V3_MAX_SRC; ++j) {
            tensor->src[j] = args[j];
        }
        graph->nodes[i] = tensor;
        graph->n_nodes  = (int) i + 1;
        fprintf(stderr, "%s: loaded node %u: '%16s', %9zu bytes\n", fn, i, tensor->name, ggml_v3_nbytes(tensor));
    }
    return graph;
}

void ggml_v3_graph_print(const struct ggml_v3_cgraph * cgraph) {
    int64_t perf_total_per_op_us[GGML_V3_OP_COUNT] = { 0 };

    printf("=== GRAPH ===\n");
    printf("n_nodes = %d\n", cgraph->n_nodes);
    for (int i = 0; i < cgraph->n_nodes; i++) {
        const struct ggml_v3_tensor * node = cgraph->nodes[i];
        perf_total_per_op_us[node->op] += node->perf_time_us > 1 ? node->perf_time_us : 1;
        const int runs = node->perf_runs;
        printf(" - %3d: [ %5" PRId64 ", %5" PRId64 ", %5" PRId64 "] %16s %s (%3d) cpu = %7.3f / %7.3f ms, wall = %7.3f / %7.3f ms\n",
               i, node->ne[0], node->ne[1], node->ne[2], ggml_v3_op_name(node->op),
               node->is_param ? "x" : node->grad ? "g" : " ", runs,
               (double) node->perf_cycles / (double) ggml_v3_cycles_per_ms(),
               (double) node->perf_cycles / (double) ggml_v3_cycles_per_ms() / (double) runs,
               (double) node->perf_time_us / 1000.0, (double) node->perf_time_us / 1000.0 / runs);
    }
    printf("n_leafs = %d\n", cgraph->n_leafs);
    for (int i = 0; i < cgraph->n_leafs; i++) {
        const struct ggml_v3_tensor * node = cgraph->leafs[i];
        printf(" - %3d: [ %5" PRId64 ", %5" PRId64 "] %8s %16s\n", i, node->ne[0], node->ne[1],
               ggml_v3_op_name(node->op), ggml_v3_get_name(node));
    }
    for (int i = 0; i < GGML_V3_OP_COUNT; i++) {
        if (perf_total_per_op_us[i] == 0) {
            continue;
        }
        printf("perf_total_per_op_us[%16s] = %7.3f ms\n", ggml_v3_op_name((enum ggml_v3_op) i),
               (double) perf_total_per_op_us[i] / 1000.0);
    }
    printf("========================================\n");
}

// The first node of cgraph whose gradient is node.
static struct ggml_v3_tensor * graph_get_parent(const struct ggml_v3_cgraph * cgraph, const struct ggml_v3_tensor * node) {
    for (int i = 0; i < cgraph->n_nodes; i++) {
        struct ggml_v3_tensor * parent = cgraph->nodes[i];
        if (parent->grad == node) {
            return parent;
        }
    }
    return NULL;
}

static bool graph_find(const struct ggml_v3_cgraph * cgraph, const struct ggml_v3_tensor * node) {
    if (cgraph == NULL) {
        return true;
    }
    for (int i = 0; i < cgraph->n_nodes; i++) {
        if (cgraph->nodes[i] == node) {
            return true;
        }
    }
    return false;
}

static void dump_dot_edge(FILE * fp, const struct ggml_v3_cgraph * gb, struct ggml_v3_tensor * node,
                          struct ggml_v3_tensor * parent, const char * label) {
    struct ggml_v3_tensor * gparent  = graph_get_parent(gb, node);
    struct ggml_v3_tensor * gparent0 = graph_get_parent(gb, parent);
    fprintf(fp, "  \"%p\":%s -> \"%p\":%s [ arrowhead = %s; style = %s; label = \"%s\"; ]\n",
            gparent0 ? (void *) gparent0 : (void *) parent, gparent0 ? "g" : "x",
            gparent ? (void *) gparent : (void *) node, gparent ? "g" : "x", gparent ? "empty" : "vee",
            gparent ? "dashed" : "solid", label);
}

static void dump_dot_leaf_edge(FILE * fp, struct ggml_v3_tensor * node, struct ggml_v3_tensor * parent,
                               const char * label) {
    fprintf(fp, "  \"%p\":%s -> \"%p\":%s [ label = \"%s\"; ]\n", (void *) parent, "x", (void *) node, "x", label);
}

static void dump_dot_name(FILE * fp, const struct ggml_v3_tensor * node) {
    if (strlen(node->name) > 0) {
        fprintf(fp, "%s (%s)|", node->name, ggml_v3_type_name(node->type));
    } else {
        fprintf(fp, "(%s)|", ggml_v3_type_name(node->type));
    }
}

void ggml_v3_graph_dump_dot(const struct ggml_v3_cgraph * gb, const struct ggml_v3_cgraph * gf, const char * filename) {
    FILE * fp = fopen(filename, "w");
    if (fp == NULL) {
        fprintf(stderr, "%s: failed to open %s\n", "ggml_v3_graph_dump_dot", filename);
        return;
    }
    fprintf(fp, "digraph G {\n");
    fprintf(fp, "  newrank = true;\n");
    fprintf(fp, "  rankdir = LR;\n");

    for (int i = 0; i < gb->n_nodes; i++) {
        struct ggml_v3_tensor * node = gb->nodes[i];
        if (graph_get_parent(gb, node) != NULL) {
            continue;
        }
        const char * color = node->is_param ? "yellow" : node->grad ? (graph_find(gf, node) ? "green" : "lightblue")
                                                                    : "white";
        fprintf(fp, "  \"%p\" [ style = filled; fillcolor = %s; shape = record; label=\"", (void *) node, color);
        dump_dot_name(fp, node);
        if (ggml_v3_is_matrix(node)) {
            fprintf(fp, "%d [%" PRId64 ", %" PRId64 "] | <x>%s", i, node->ne[0], node->ne[1], ggml_v3_op_symbol(node->op));
        } else {
            fprintf(fp, "%d [%" PRId64 ", %" PRId64 ", %" PRId64 "] | <x>%s", i, node->ne[0], node->ne[1], node->ne[2],
                    ggml_v3_op_symbol(node->op));
        }
        if (node->grad) {
            fprintf(fp, " | <g>%s\"; ]\n", ggml_v3_op_symbol(node->grad->op));
        } else {
            fprintf(fp, "\"; ]\n");
        }
    }

    for (int i = 0; i < gb->n_leafs; i++) {
        struct ggml_v3_tensor * node = gb->leafs[i];
        fprintf(fp, "  \"%p\" [ style = filled; fillcolor = %s; shape = record; label=\"<x>", (void *) node, "pink");
        dump_dot_name(fp, node);
        fprintf(fp, "CONST %d [%" PRId64 ", %" PRId64 "]", i, node->ne[0], node->ne[1]);
        if (ggml_v3_nelements(node) < 5) {
            fprintf(fp, " | (");
            for (int j = 0; j < ggml_v3_nelements(node); j++) {
                if (node->type == GGML_V3_TYPE_I8 || node->type == GGML_V3_TYPE_I16 || node->type == GGML_V3_TYPE_I32) {
                    fprintf(fp, "%d", ggml_v3_get_i32_1d(node, j));
                } else if (node->type == GGML_V3_TYPE_F32 || node->type == GGML_V3_TYPE_F16) {
                    fprintf(fp, "%.1e", (double) ggml_v3_get_f32_1d(node, j));
                } else {
                    fprintf(fp, "#");
                }
                if (j < ggml_v3_nelements(node) - 1) {
                    fprintf(fp, ", ");
                }
            }
            fprintf(fp, ")");
        }
        fprintf(fp, "\"; ]\n");
    }

    char label[16];
    for (int i = 0; i < gb->n_nodes; i++) {
        struct ggml_v3_tensor * node = gb->nodes[i];
        for (int j = 0; j < GGML_V3_MAX_SRC; j++) {
            if (node->src[j]) {
                snprintf(label, sizeof(label), "src %d", j);
                dump_dot_edge(fp, gb, node, node->src[j], label);
            }
        }
    }
    for (int i = 0; i < gb->n_leafs; i++) {
        struct ggml_v3_tensor * node = gb->leafs[i];
        for (int j = 0; j < GGML_V3_MAX_SRC; j++) {
            if (node->src[j]) {
                snprintf(label, sizeof(label), "src %d", j);
                dump_dot_leaf_edge(fp, node, node->src[j], label);
            }
        }
    }
    fprintf(fp, "}\n");
    fclose(fp);
    printf("%s: dot -Tpng %s -o %s.png && open %s.png\n", "ggml_v3_graph_dump_dot", filename, filename, filename);
}
