// The dynamic allocator of the graph planner: offsets only, no memory. Best fit over a sorted
// free list whose last block is the open end of the virtual buffer; max_size is what the plan needs.
#include "alloc/ggml-dyn-tallocr.h"

#include <cstdio>
#include <cstdlib>

// Plans where buffers would lie in one virtual range, handing out offsets while touching no real
// memory. An allocation rounds its size up to the alignment and cuts the front off a free block; a
// release rounds the same way and merges the range with its neighbours or inserts it in offset
// order. Both depend on the list staying sorted with the open block last. The peak end is kept in
// max_size, which releases leave alone and only a reset clears.
static size_t dyn_align(const ggml_dyn_tallocr * alloc, size_t size) {
    return size + (alloc->alignment - size % alloc->alignment) % alloc->alignment;
}

void ggml_dyn_tallocr_reset(ggml_dyn_tallocr * alloc) {
    alloc->n_free_blocks = 1;
    alloc->free_blocks[0].offset = 0;
    // Half the range, so that offset + size of this block cannot wrap in the adjacency tests.
    alloc->free_blocks[0].size = SIZE_MAX / 2; // the open end of the virtual buffer
    alloc->max_size = 0;
}

ggml_dyn_tallocr * ggml_dyn_tallocr_new(size_t alignment) {
    // malloc leaves the fields unset: the alignment is stored here and the reset fills in the
    // rest.
    auto * alloc = static_cast<ggml_dyn_tallocr *>(malloc(sizeof(ggml_dyn_tallocr)));
    GGML_ASSERT(alloc != NULL);
    alloc->alignment = alignment;
    ggml_dyn_tallocr_reset(alloc);
    return alloc;
}

size_t ggml_dyn_tallocr_alloc(ggml_dyn_tallocr * alloc, size_t size) {
    size = dyn_align(alloc, size);

    size_t max_avail = 0;
    int best_fit_block = -1;
    size_t best_fit_size = SIZE_MAX;
    for (int i = 0; i < alloc->n_free_blocks - 1; i++) {
        const free_block * block = &alloc->free_blocks[i];
        max_avail = block->size > max_avail ? block->size : max_avail;
        // On equal sizes the later hole, at the higher offset, wins.
        if (block->size >= size && block->size <= best_fit_size) {
            best_fit_block = i;
            best_fit_size = block->size;
        }
    }
    // The open end is used only when no hole fits, since cutting from it is what can raise
    // max_size.
    if (best_fit_block == -1) {
        const free_block * last = &alloc->free_blocks[alloc->n_free_blocks - 1];
        max_avail = last->size > max_avail ? last->size : max_avail;
        if (last->size >= size) {
            best_fit_block = alloc->n_free_blocks - 1;
        } else {
            fprintf(stderr, "%s: not enough space in the buffer to allocate %zu bytes, largest block available %zu bytes\n",
                    "ggml_dyn_tallocr_alloc", size, max_avail);
            GGML_ASSERT(!"not enough space in the buffer");
        }
    }

    free_block * block = &alloc->free_blocks[best_fit_block];
    const size_t offset = block->offset;
    // The front is cut off, so the order holds: a hole {128, 96} asked for 32 returns 128 and
    // becomes {160, 64}.
    block->offset += size;
    block->size -= size;
    if (block->size == 0) {
        alloc->n_free_blocks--;
        for (int j = best_fit_block; j < alloc->n_free_blocks; j++) {
            alloc->free_blocks[j] = alloc->free_blocks[j + 1];
        }
    }
    alloc->max_size = offset + size > alloc->max_size ? offset + size : alloc->max_size;
    return offset;
}

void ggml_dyn_tallocr_free_tensor(ggml_dyn_tallocr * alloc, size_t offset, size_t size) {
    // No sizes are recorded per allocation, so the caller must pass the size it asked for; the
    // same rounding then gives back the same extent.
    size = dyn_align(alloc, size);

    for (int i = 0; i < alloc->n_free_blocks; i++) {
        free_block * block = &alloc->free_blocks[i];
        if (block->offset + block->size == offset) {
            block->size += size;
            // The range may have filled the whole gap: with {0, 32} and {64, 64} free, releasing
            // 32 bytes at 32 leaves the single block {0, 128}.
            if (i < alloc->n_free_blocks - 1 && block->offset + block->size == alloc->free_blocks[i + 1].offset) {
                block->size += alloc->free_blocks[i + 1].size;
                alloc->n_free_blocks--;
                for (int j = i + 1; j < alloc->n_free_blocks; j++) {
                    alloc->free_blocks[j] = alloc->free_blocks[j + 1];
                }
            }
            return;
        }
        if (offset + size == block->offset) {
            block->offset = offset;
            block->size += size;
            if (i > 0 && alloc->free_blocks[i - 1].offset + alloc->free_blocks[i - 1].size == block->offset) {
                alloc->free_blocks[i - 1].size += block->size;
                alloc->n_free_blocks--;
                for (int j = i; j < alloc->n_free_blocks; j++) {
                    alloc->free_blocks[j] = alloc->free_blocks[j + 1];
                }
            }
            return;
        }
    }
    // Only a range that touches no free block needs a new entry.
    GGML_ASSERT(alloc->n_free_blocks < MAX_FREE_BLOCKS && "out of free blocks");
    int insert_pos = 0;
    while (insert_pos < alloc->n_free_blocks && alloc->free_blocks[insert_pos].offset < offset) {
        insert_pos++;
    }
    // Shifted from the end down, so that no entry is overwritten before it is copied.
    for (int j = alloc->n_free_blocks; j > insert_pos; j--) {
        alloc->free_blocks[j] = alloc->free_blocks[j - 1];
    }
    alloc->free_blocks[insert_pos] = free_block{offset, size};
    alloc->n_free_blocks++;
}

