// The v3 graph allocator. Best fit over a sorted free list, in-place reuse of a source that nothing
// else needs, release after the last consumer, and a measuring mode over an inaccessible address
// range. All state lives in one fixed record: placing tensors allocates nothing.
#include "ggml_v3-alloc.h"

#include "ggml_v3-impl.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

// Gives the tensors of a graph addresses inside one buffer and records how far into it they reach.
// ggml_v3_allocr_alloc_graph counts consumers and views, then walks the nodes: place_node takes a
// view's address, a source's or a new one from ggml_v3_allocr_alloc, and release_tensor returns
// memory once the counts reach zero. The free list, the counts and max_size are shared through the
// ggml_v3_allocr record. ggml_v3_allocr_reset must run before the buffer is reused from the start,
// since nothing else rebuilds the free list. A measuring allocator runs the same placement code,
// and only its max_size is of use.
#define MAX_FREE_BLOCKS 256

namespace {

// Bounds the distinct tensors of one graph, as hash_get fails once every slot holds another
// tensor. The number is prime, so pointers sharing a power-of-two alignment still spread over the
// table.
const size_t k_hash_size     = 32771;
const int    k_max_parse_seq = 16384;

// A gap in the buffer. The list is kept sorted by address with no two gaps touching, which is why
// a release has at most two neighbours to merge with.
struct free_block {
    void * addr;
    size_t size;
};

struct hash_node {
    struct ggml_v3_tensor * tensor;
    // Counts source slots, not distinct nodes: a node computing x * x adds 2 to x, and gives both
    // back when it is released.
    int                     n_consumers;
    int                     n_views;
};

} // namespace

struct ggml_v3_allocr {
    void * data;
    size_t size;
    size_t alignment;
    int    n_free_block_v3s;
    free_block free_blocks[MAX_FREE_BLOCKS];
    hash_node  use_counts[k_hash_size];
    // Highest end offset from data reached so far. A reset leaves it alone, so it covers all
    // graphs placed since creation, and is_own uses it as its upper bound.
    size_t     max_size;
    bool       measure;
    int        parse_seq[k_max_parse_seq];
    int        parse_seq_len;
};

namespace {

// Linear probing from the pointer's remainder. A lookup that misses claims the empty slot with
// zero counts, so callers never get NULL; entries are not removed singly, which keeps the probe
// chains whole.
hash_node * hash_get(struct ggml_v3_allocr * alloc, struct ggml_v3_tensor * t) {
    const size_t start = (size_t) (uintptr_t) t % k_hash_size;
    size_t       i     = start;
    do {
        hash_node & node = alloc->use_counts[i];
        if (node.tensor == t) {
            return &node;
        }
        if (node.tensor == NULL) {
            node = { t, 0, 0 };
            return &node;
        }
        i = (i + 1) % k_hash_size;
    } while (i != start);
    GGML_V3_FAIL();
}

size_t aligned_size(const struct ggml_v3_allocr * alloc, const struct ggml_v3_tensor * tensor) {
    const size_t size = ggml_v3_nbytes(tensor);
    // Rounds up to the alignment: 100 bytes at alignment 32 leave 4, so 28 are added to give 128.
    // The outer remainder keeps an exact multiple from growing by a whole unit. Allocation and
    // release must both use this size, or the free list would drift.
    return size + (alloc->alignment - size % alloc->alignment) % alloc->alignment;
}

bool is_own(const struct ggml_v3_allocr * alloc, const struct ggml_v3_tensor * tensor) {
    // A tensor without an address fails this test too. One placed by a direct ggml_v3_allocr_alloc
    // call passes it, so its memory can be overwritten or released after its last consumer in the
    // graph.
    const char * p = (const char *) tensor->data;
    return p >= (const char *) alloc->data && p < (const char *) alloc->data + alloc->max_size;
}

bool is_view(const struct ggml_v3_tensor * t) {
    return t->view_src != NULL;
}

bool same_layout(const struct ggml_v3_tensor * a, const struct ggml_v3_tensor * b) {
    if (a->type != b->type) {
        return false;
    }
    // Strides count as well as extents, because the result is written through the node's own
    // strides into the source's memory.
    for (int i = 0; i < GGML_V3_MAX_DIMS; i++) {
        if (a->ne[i] != b->ne[i] || a->nb[i] != b->nb[i]) {
            return false;
        }
    }
    return true;
}

// The operations whose result may overwrite a source of the same layout.
bool can_inplace(enum ggml_v3_op op) {
    switch (op) {
        case GGML_V3_OP_ADD:
        case GGML_V3_OP_ADD1:
        case GGML_V3_OP_SUB:
        case GGML_V3_OP_MUL:
        case GGML_V3_OP_DIV:
        case GGML_V3_OP_SQR:
        case GGML_V3_OP_SQRT:
        case GGML_V3_OP_LOG:
        case GGML_V3_OP_RMS_NORM:
        case GGML_V3_OP_SCALE:
        case GGML_V3_OP_CONT:
        case GGML_V3_OP_DIAG_MASK_INF:
        case GGML_V3_OP_DIAG_MASK_ZERO:
        case GGML_V3_OP_SOFT_MAX:
        case GGML_V3_OP_ROPE:
        case GGML_V3_OP_UNARY:
            return true;
        default:
            return false;
    }
}

void release_tensor(struct ggml_v3_allocr * alloc, struct ggml_v3_tensor * tensor) {
    if (!is_own(alloc, tensor)) {
        return; // weights and memory of other allocators pass through here
    }
    void * const ptr  = tensor->data;
    const size_t size = aligned_size(alloc, tensor);

    for (int i = 0; i < alloc->n_free_block_v3s; i++) {
        free_block * block = &alloc->free_blocks[i];
        // The released range begins where this gap ends, so the gap grows over it. If it now
        // reaches the next gap, the two become one: gaps 0-64 and 96-128 with 64-96 released give
        // 0-128.
        if ((char *) block->addr + block->size == ptr) {
            block->size += size;
            if (i < alloc->n_free_block_v3s - 1 &&
                (char *) block->addr + block->size == alloc->free_blocks[i + 1].addr) {
                block->size += alloc->free_blocks[i + 1].size;
                alloc->n_free_block_v3s--;
                for (int j = i + 1; j < alloc->n_free_block_v3s; j++) {
                    alloc->free_blocks[j] = alloc->free_blocks[j + 1];
                }
            }
            return;
        }
        if ((char *) ptr + size == block->addr) {
            block->addr = ptr;
            block->size += size;
            if (i > 0 && (char *) alloc->free_blocks[i - 1].addr + alloc->free_blocks[i - 1].size == ptr) {
                alloc->free_blocks[i - 1].size += block->size;
                alloc->n_free_block_v3s--;
                for (int j = i; j < alloc->n_free_block_v3s; j++) {
                    alloc->free_blocks[j] = alloc->free_blocks[j + 1];
                }
            }
            return;
        }
    }
    // Touches no gap, so it needs an entry of its own, inserted in address order.
    GGML_V3_ASSERT(alloc->n_free_block_v3s < MAX_FREE_BLOCKS && "out of free blocks");
    int insert_pos = 0;
    while (insert_pos < alloc->n_free_block_v3s && alloc->free_blocks[insert_pos].addr < ptr) {
        insert_pos++;
    }
    for (int i = alloc->n_free_block_v3s; i > insert_pos; i--) {
        alloc->free_blocks[i] = alloc->free_blocks[i - 1];
    }
    alloc->free_blocks[insert_pos] = { ptr, size };
    alloc->n_free_block_v3s++;
}

void place_node(struct ggml_v3_allocr * alloc, struct ggml_v3_tensor * node) {
    // An address set earlier is kept, so weights stay where they are and a source shared by
    // several nodes is placed once.
    if (node->data != NULL) {
        return;
    }
    if (is_view(node)) {
        // A view takes no memory of its own. Its view_src must already have an address here.
        node->data = (char *) node->view_src->data + node->view_offs;
        return;
    }
    if (can_inplace(node->op)) {
        for (int i = 0; i < GGML_V3_MAX_SRC && node->src[i] != NULL; i++) {
            struct ggml_v3_tensor * parent = node->src[i];
            if (!is_own(alloc, parent)) {
                continue;
            }
            hash_node * p_hn = hash_get(alloc, parent);
            // The one remaining consumer is this node itself, since counts drop only after
            // placement. A second reader or a view would still need the old values.
            if (parent->data == NULL || p_hn->n_consumers != 1 || p_hn->n_views != 0 || !same_layout(node, parent)) {
                continue;
            }
            if (is_view(parent)) {
                struct ggml_v3_tensor * view_src    = parent->view_src;
                hash_node *             view_src_hn = hash_get(alloc, view_src);
                // only a view at offset 0 of a tensor nothing else reads
                if (view_src_hn->n_consumers != 0 || view_src_hn->n_views != 1 || view_src->data != parent->data) {
                    continue;
                }
            }
            node->data = parent->data;
            return;
        }
    }
    ggml_v3_allocr_alloc(alloc, node);
}

// The node at walk position k: from the parse sequence when one is set.
struct ggml_v3_tensor * node_at(struct ggml_v3_allocr * alloc, struct ggml_v3_cgraph * graph, int k) {
    // Must not be called at a barrier position, where the entry is -1 and no index.
    return graph->nodes[alloc->parse_seq_len != 0 ? alloc->parse_seq[k] : k];
}

} // namespace

struct ggml_v3_allocr * ggml_v3_allocr_new(void * data, size_t size, size_t alignment) {
    struct ggml_v3_allocr * alloc = (struct ggml_v3_allocr *) calloc(1, sizeof(struct ggml_v3_allocr));
    GGML_V3_ASSERT(alloc != NULL);
    alloc->data      = data;
    alloc->size      = size;
    alloc->alignment = alignment;
    alloc->measure   = false;
    ggml_v3_allocr_reset(alloc);
    return alloc;
}

struct ggml_v3_allocr * ggml_v3_allocr_new_measure(size_t alignment) {
    struct ggml_v3_allocr * alloc = (struct ggml_v3_allocr *) calloc(1, sizeof(struct ggml_v3_allocr));
    GGML_V3_ASSERT(alloc != NULL);
    // Address space only: no access, no backing, so the measure never touches memory.
    void * base = NULL;
    // Starts at 128 GiB and halves on each refusal; the loop leaves size at the value that was
    // actually mapped, which munmap needs later.
    size_t size = (size_t) 1 << 37;
    for (int attempt = 0; attempt < 38; ++attempt, size >>= 1) {
        base = mmap(NULL, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (base != MAP_FAILED) {
            break;
        }
        base = NULL;
    }
    if (base == NULL) {
        GGML_V3_ASSERT(!"failed to allocate virtual memory for measure buffer");
    }
    alloc->data      = base;
    alloc->size      = size;
    alloc->alignment = alignment;
    alloc->measure   = true;
    ggml_v3_allocr_reset(alloc);
    return alloc;
}

void ggml_v3_allocr_free(struct ggml_v3_allocr * alloc) {
    // Only the measuring range belongs to the allocator; a buffer passed to ggml_v3_allocr_new
    // stays with the caller.
    if (alloc->measure) {
        munmap(alloc->data, alloc->size);
    }
    free(alloc);
}

bool ggml_v3_allocr_is_measure(struct ggml_v3_allocr * alloc) {
    return alloc->measure;
}

void ggml_v3_allocr_reset(struct ggml_v3_allocr * alloc) {
    // With alignment 32 and data at remainder 8, the first gap starts 24 bytes in. Sizes are
    // rounded as well, so later addresses stay aligned.
    const size_t align_offset = (alloc->alignment - (uintptr_t) alloc->data % alloc->alignment) % alloc->alignment;
    alloc->n_free_block_v3s   = 1;
    alloc->free_blocks[0]     = { (char *) alloc->data + align_offset, alloc->size - align_offset };
}

// A longer order cannot be stored and would be followed only in part: refuse it.
void ggml_v3_allocr_set_parse_seq(struct ggml_v3_allocr * alloc, const int * list, int n) {
    GGML_V3_ASSERT(n >= 0 && n <= k_max_parse_seq);
    for (int i = 0; i < n; i++) {
        alloc->parse_seq[i] = list[i];
    }
    // Zero returns the walk to plain graph order.
    alloc->parse_seq_len = n;
}

void ggml_v3_allocr_alloc(struct ggml_v3_allocr * alloc, struct ggml_v3_tensor * tensor) {
    const size_t size = aligned_size(alloc, tensor);

    size_t max_avail = 0;
    size_t best_size = SIZE_MAX;
    int    best      = -1;
    // Leaves out the last gap, normally the untouched tail, so that holes fill first and max_size
    // grows late.
    for (int i = 0; i < alloc->n_free_block_v3s - 1; i++) {
        const free_block & block = alloc->free_blocks[i];
        max_avail = block.size > max_avail ? block.size : max_avail;
        if (block.size >= size && block.size <= best_size) {
            best      = i;
            best_size = block.size;
        }
    }
    if (best == -1) {
        // the tail of the buffer, only when no hole fits
        const int last = alloc->n_free_block_v3s - 1;
        if (last >= 0 && alloc->free_blocks[last].size >= size) {
            best = last;
        } else {
            const size_t last_size = last >= 0 ? alloc->free_blocks[last].size : 0;
            fprintf(stderr, "%s: not enough space in the buffer (needed %zu, largest block available %zu)\n",
                    "ggml_v3_allocr_alloc", size, max_avail > last_size ? max_avail : last_size);
            GGML_V3_ASSERT(!"not enough space in the buffer");
        }
    }
    free_block * block = &alloc->free_blocks[best];
    tensor->data       = block->addr;
    block->addr        = (char *) block->addr + size;
    block->size -= size;
    if (block->size == 0) {
        alloc->n_free_block_v3s--;
        for (int j = best; j < alloc->n_free_block_v3s; j++) {
            alloc->free_blocks[j] = alloc->free_blocks[j + 1];
        }
    }
    const size_t end = (size_t) ((char *) tensor->data - (char *) alloc->data) + size;
    alloc->max_size  = end > alloc->max_size ? end : alloc->max_size;
}

size_t ggml_v3_allocr_alloc_graph(struct ggml_v3_allocr * alloc, struct ggml_v3_cgraph * graph) {
    // Counts hold for one graph only, and clearing the keys also empties the table for its
    // tensors.
    memset(alloc->use_counts, 0, sizeof(alloc->use_counts));

    for (int i = 0; i < graph->n_nodes; i++) {
        struct ggml_v3_tensor * node = graph->nodes[i];
        if (is_view(node)) {
            hash_get(alloc, node->view_src)->n_views += 1;
        }
        for (int j = 0; j < GGML_V3_MAX_SRC && node->src[j] != NULL; j++) {
            hash_get(alloc, node->src[j])->n_consumers += 1;
        }
    }

    const bool has_seq = alloc->parse_seq_len != 0;
    const int  n       = has_seq ? alloc->parse_seq_len : graph->n_nodes;
    int        last_barrier_pos = 0;
    for (int k = 0; k < n; k++) {
        // An entry of -1 is a barrier. Memory is given back only there, so nodes between two
        // barriers do not take memory freed by one another.
        const bool is_barrier = has_seq && alloc->parse_seq[k] == -1;
        if (!is_barrier) {
            struct ggml_v3_tensor * node = node_at(alloc, graph, k);
            // Sources come first: leaves are not among the nodes and get their address at first
            // use, and in-place reuse needs the source's address.
            for (int j = 0; j < GGML_V3_MAX_SRC && node->src[j] != NULL; j++) {
                place_node(alloc, node->src[j]);
            }
            place_node(alloc, node);
        }
        if (has_seq && !is_barrier) {
            continue;
        }
        // Give back what the nodes since the last barrier were the last to read.
        const int i0 = has_seq ? last_barrier_pos : k;
        // For the sequence 0, 1, -1, 2, -1 the barrier at position 2 covers positions 0 and 1, and
        // the one at 4 covers position 3. Without a sequence the range is the current node alone.
        const int i1 = has_seq ? k : k + 1;
        for (int i = i0; i < i1; i++) {
            struct ggml_v3_tensor * node = node_at(alloc, graph, i);
            for (int j = 0; j < GGML_V3_MAX_SRC && node->src[j] != NULL; j++) {
                struct ggml_v3_tensor * parent = node->src[j];
                hash_node *             p_hn   = hash_get(alloc, parent);
                p_hn->n_consumers -= 1;
                if (p_hn->n_consumers != 0 || p_hn->n_views != 0) {
                    continue;
                }
                if (is_view(parent)) {
                    struct ggml_v3_tensor * view_src    = parent->view_src;
                    hash_node *             view_src_hn = hash_get(alloc, view_src);
                    view_src_hn->n_views -= 1;
                    // Equal addresses mean the node took over this memory in place; releasing it
                    // now would hand out a live result. It is returned when the node's own
                    // consumers are done.
                    if (view_src_hn->n_consumers == 0 && view_src_hn->n_views == 0 && view_src->data != node->data) {
                        release_tensor(alloc, view_src);
                    }
                } else if (parent->data != node->data) {
                    release_tensor(alloc, parent);
                }
            }
        }
        if (has_seq) {
            last_barrier_pos = k + 1;
        }
    }
    // A result no node reads is never released, so the graph's outputs stay intact after the walk.
    return alloc->max_size;
}

size_t ggml_v3_allocr_max_size(struct ggml_v3_allocr * alloc) {
    return alloc->max_size;
}
