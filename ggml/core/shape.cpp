// Shape queries: element, row and byte counts, dimension and stride predicates. They read only a
// tensor's type, ne and nb, with the type facts from the traits table.
#include "ggml-impl.h"

// Unused dimensions hold 1, so the product needs no dimension count: {4, 3, 1, 1} gives 12. A
// single zero count gives 0.
int64_t ggml_nelements(const struct ggml_tensor * tensor) {
    return tensor->ne[0] * tensor->ne[1] * tensor->ne[2] * tensor->ne[3];
}

int64_t ggml_nrows(const struct ggml_tensor * tensor) {
    return tensor->ne[1] * tensor->ne[2] * tensor->ne[3];
}

// Called for every tensor of every graph several times over (allocation, placement, bounds), so
// it reads the traits row once and calls nothing.
size_t ggml_nbytes(const struct ggml_tensor * tensor) {
    // An empty tensor spans nothing; (ne - 1) * nb would wrap around for it.
    if (tensor->ne[0] == 0 || tensor->ne[1] == 0 || tensor->ne[2] == 0 || tensor->ne[3] == 0) {
        return 0;
    }
    const ggml_type_traits_t * tt = ggml_get_type_traits(tensor->type);
    const int blck_size = tt->blck_size;
    size_t nbytes;
    if (blck_size == 1) {
        // Starts with one element and adds the distance to the last index of each dimension. An
        // F32 tensor of {4, 3} with nb[1] = 32 spans 4 + 3*4 + 2*32 = 80 bytes; the gap after the
        // last row is not counted.
        nbytes = tt->type_size;
        for (int i = 0; i < GGML_MAX_DIMS; ++i) {
            nbytes += (tensor->ne[i] - 1) * tensor->nb[i];
        }
    } else {
        // For block types nb[0] is the size of a block, not of an element. With 32 elements in 18
        // bytes, a row of 64 takes 64 * 18 / 32 = 36 bytes.
        nbytes = tensor->ne[0] * tensor->nb[0] / blck_size;
        for (int i = 1; i < GGML_MAX_DIMS; ++i) {
            nbytes += (tensor->ne[i] - 1) * tensor->nb[i];
        }
    }
    return nbytes;
}

// Rounds up to the next multiple of the alignment; an exact multiple, 0 included, stays as it is.
size_t ggml_nbytes_pad(const struct ggml_tensor * tensor) {
    return GGML_PAD(ggml_nbytes(tensor), GGML_MEM_ALIGN);
}

// For block types this is the size of a whole block, so multiplying it by the element count
// overstates the data.
size_t ggml_element_size(const struct ggml_tensor * tensor) {
    return ggml_type_size(tensor->type);
}

bool ggml_is_scalar(const struct ggml_tensor * tensor) {
    return tensor->ne[0] == 1 && tensor->ne[1] == 1 && tensor->ne[2] == 1 && tensor->ne[3] == 1;
}

// The shape predicates nest: a scalar is also a vector, a vector is a matrix and a matrix is 3-d.
// The count of dimension 0 is free here, so even an empty row qualifies.
bool ggml_is_vector(const struct ggml_tensor * tensor) {
    return tensor->ne[1] == 1 && tensor->ne[2] == 1 && tensor->ne[3] == 1;
}

bool ggml_is_matrix(const struct ggml_tensor * tensor) {
    return tensor->ne[2] == 1 && tensor->ne[3] == 1;
}

bool ggml_is_3d(const struct ggml_tensor * tensor) {
    return tensor->ne[3] == 1;
}

bool ggml_is_empty(const struct ggml_tensor * tensor) {
    for (int i = 0; i < GGML_MAX_DIMS; ++i) {
        if (tensor->ne[i] == 0) {
            return true;
        }
    }
    return false;
}

// Finds the highest dimension with a count above 1, so {5, 1, 3, 1} has 3 dimensions. The result
// is never below 1.
int ggml_n_dims(const struct ggml_tensor * tensor) {
    for (int i = GGML_MAX_DIMS - 1; i >= 1; --i) {
        if (tensor->ne[i] > 1) {
            return i + 1;
        }
    }
    return 1;
}

// Compares strides only, so a tensor whose dimension 0 steps further than its dimension 1 counts
// as transposed however it was made.
bool ggml_is_transposed(const struct ggml_tensor * tensor) {
    return tensor->nb[0] > tensor->nb[1];
}

bool ggml_is_permuted(const struct ggml_tensor * tensor) {
    return tensor->nb[0] > tensor->nb[1] || tensor->nb[1] > tensor->nb[2] || tensor->nb[2] > tensor->nb[3];
}

// Each stride must equal the dense one, even along a dimension of count 1 where it would never be
// used.
bool ggml_is_contiguous(const struct ggml_tensor * tensor) {
    return tensor->nb[0] == ggml_type_size(tensor->type) &&
           tensor->nb[1] == (tensor->nb[0] * tensor->ne[0]) / ggml_blck_size(tensor->type) &&
           tensor->nb[2] == tensor->nb[1] * tensor->ne[1] &&
           tensor->nb[3] == tensor->nb[2] * tensor->ne[2];
}

bool ggml_is_contiguous_0(const struct ggml_tensor * tensor) {
    return ggml_is_contiguous(tensor);
}

// Leaves nb[1] free: rows may have gaps between them, but the higher dimensions must follow from
// that row stride.
bool ggml_is_contiguous_1(const struct ggml_tensor * tensor) {
    return tensor->nb[0] == ggml_type_size(tensor->type) &&
           tensor->nb[2] == tensor->nb[1] * tensor->ne[1] &&
           tensor->nb[3] == tensor->nb[2] * tensor->ne[2];
}

// Leaves both nb[1] and nb[2] free and ties only nb[3] to the dimension below it.
bool ggml_is_contiguous_2(const struct ggml_tensor * tensor) {
    return tensor->nb[0] == ggml_type_size(tensor->type) &&
           tensor->nb[3] == tensor->nb[2] * tensor->ne[2];
}

// Types are not compared, so an F32 and an I32 tensor can have the same shape.
bool ggml_are_same_shape(const struct ggml_tensor * t0, const struct ggml_tensor * t1) {
    return t0->ne[0] == t1->ne[0] && t0->ne[1] == t1->ne[1] && t0->ne[2] == t1->ne[2] && t0->ne[3] == t1->ne[3];
}

bool ggml_are_same_stride(const struct ggml_tensor * t0, const struct ggml_tensor * t1) {
    return t0->nb[0] == t1->nb[0] && t0->nb[1] == t1->nb[1] && t0->nb[2] == t1->nb[2] && t0->nb[3] == t1->nb[3];
}
