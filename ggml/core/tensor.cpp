// Tensor records in an arena: the creator behind every constructor, the plain creators,
// duplicates and whole-tensor views, names, flags, and walking a context's tensors.
// A tensor's record is the payload of an arena object; its data follows the record directly unless
// it is a view, the context has no allocation, or a scratch region is installed.
#include "ggml-impl.h"

#include <cstdarg>

// data_size of n_dims counts, or false when a count is negative or the product overflows.
static bool tensor_data_size(const ggml_type_traits_t * tt, int n_dims, const int64_t * ne, size_t * out) {
    // Signs are checked before any multiplication, because the casts to size_t below would turn -1
    // into a huge count.
    for (int i = 0; i < n_dims; ++i) {
        if (ne[i] < 0) {
            return false;
        }
    }
    size_t size;
    if (__builtin_mul_overflow(tt->type_size, (size_t) ne[0], &size)) {
        return false;
    }
    // The division comes after the multiplication, so a row of 64 in blocks of 32 elements and 18
    // bytes gives 1152 / 32 = 36. An overflow is therefore judged on the undivided product.
    size /= tt->blck_size;
    for (int i = 1; i < n_dims; ++i) {
        if (__builtin_mul_overflow(size, (size_t) ne[i], &size)) {
            return false;
        }
    }
    *out = size;
    return true;
}

// Creates the record, and its data where the context calls for it. Bad arguments abort, while lack
// of room returns NULL, so callers have to check the result. The size, bounds and room checks come
// before the object is taken from the arena.
struct ggml_tensor * ggml_new_tensor_impl(struct ggml_context * ctx, enum ggml_type type, int n_dims,
                                          const int64_t * ne, struct ggml_tensor * view_src, size_t view_offs) {
    GGML_ASSERT(type >= 0 && type < GGML_TYPE_COUNT && ggml_blck_size(type) > 0);
    const ggml_type_traits_t * tt = ggml_get_type_traits(type);
    GGML_ASSERT(n_dims >= 1 && n_dims <= GGML_MAX_DIMS);

    // A view of a view points at the base tensor.
    if (view_src != NULL && view_src->view_src != NULL) {
        // One step is enough, because each view made here already stores its base: a view at 16 of
        // a view at 32 is recorded as offset 48 of the base.
        view_offs += view_src->view_offs;
        view_src = view_src->view_src;
    }

    size_t data_size = 0;
    if (!tensor_data_size(tt, n_dims, ne, &data_size)) {
        ggml_abort_assert(__FILE__, __LINE__, "tensor element counts are negative or their byte size overflows");
    }

    // Written so that an absurd offset cannot wrap the sum; the report keeps the plain condition.
    if (!(view_src == NULL || data_size == 0 ||
          (view_offs <= ggml_nbytes(view_src) && data_size <= ggml_nbytes(view_src) - view_offs))) {
        ggml_abort_assert(__FILE__, __LINE__,
                          "view_src == NULL || data_size == 0 || data_size + view_offs <= ggml_nbytes(view_src)");
    }

    // A view of a base without data also starts with NULL; view_offs keeps the position for when
    // the base gets an address.
    void * data = view_src != NULL && view_src->data != NULL ? (char *) view_src->data + view_offs : NULL;

    // At most one of the two flags is true. Both are false for a view or when no_alloc is set, and
    // then only the record is created.
    const bool use_scratch = view_src == NULL && !ctx->no_alloc && ctx->scratch.data != NULL;
    const bool use_arena   = view_src == NULL && !ctx->no_alloc && ctx->scratch.data == NULL;

    // The first comparison keeps the subtraction in the second from wrapping. With a size of 1000
    // and an offset of 900, 200 bytes fail because 900 > 800.
    if (use_scratch && (data_size > ctx->scratch.size || ctx->scratch.offs > ctx->scratch.size - data_size)) {
        fprintf(stderr, "%s: not enough space in the scratch memory pool (needed %zu, available %zu)\n",
                "ggml_new_tensor_impl", ctx->scratch.offs + data_size, ctx->scratch.size);
        return NULL;
    }

    // Guards the sum in the object request below, which would otherwise wrap to a small size.
    if (use_arena && data_size > SIZE_MAX - GGML_TENSOR_SIZE) {
        fprintf(stderr, "%s: tensor of %zu bytes does not fit any arena\n", "ggml_new_tensor_impl", data_size);
        return NULL;
    }
    struct ggml_object * const obj = ggml_new_object(ctx, GGML_OBJECT_TYPE_TENSOR,
                                                     GGML_TENSOR_SIZE + (use_arena ? data_size : 0));
    if (obj == NULL) {
        return NULL;
    }
    struct ggml_tensor * const result = (struct ggml_tensor *) ((char *) ctx->mem_buffer + obj->offs);

    if (use_scratch) {
        // Taken only once the record exists, so a full arena leaves the scratch offset unchanged.
        data = (char *) ctx->scratch.data + ctx->scratch.offs;
        // Moves the offset past the data just placed, so the next scratch tensor begins where this
        // one ends.
        ctx->scratch.offs += data_size;
    } else if (use_arena) {
        // The data starts right behind the record; an empty tensor gets NULL instead of an address
        // with no bytes behind it.
        data = data_size == 0 ? NULL : (void *) (result + 1);
    }

    // Clears whatever the arena memory held before, so the fields not set below, such as name and
    // flags, start as zero. It has to precede the assignments.
    memset(result, 0, sizeof(*result));
    result->type      = type;
    result->view_src  = view_src;
    result->view_offs = view_offs;
    result->data      = data;
    for (int i = 0; i < GGML_MAX_DIMS; ++i) {
        // Dimensions the caller did not give become 1, which lets the shape queries multiply all
        // four counts.
        result->ne[i] = i < n_dims ? ne[i] : 1;
    }
    result->nb[0] = tt->type_size;
    // Blocks per row times block size: 64 elements in blocks of 32 and 18 bytes give nb[1] = 36.
    // The strides are dense here; views with other strides overwrite them afterwards.
    result->nb[1] = result->nb[0] * (result->ne[0] / tt->blck_size);
    for (int i = 2; i < GGML_MAX_DIMS; ++i) {
        result->nb[i] = result->nb[i - 1] * result->ne[i - 1];
    }

    // Reached only on success; the early returns above leave the count alone.
    ctx->n_objects++;
    return result;
}

struct ggml_tensor * ggml_new_tensor(struct ggml_context * ctx, enum ggml_type type, int n_dims, const int64_t * ne) {
    return ggml_new_tensor_impl(ctx, type, n_dims, ne, NULL, 0);
}

// The address of the parameter serves as an array of one count, which is read only during the
// call.
struct ggml_tensor * ggml_new_tensor_1d(struct ggml_context * ctx, enum ggml_type type, int64_t ne0) {
    return ggml_new_tensor(ctx, type, 1, &ne0);
}

struct ggml_tensor * ggml_new_tensor_2d(struct ggml_context * ctx, enum ggml_type type, int64_t ne0, int64_t ne1) {
    const int64_t ne[2] = {ne0, ne1};
    return ggml_new_tensor(ctx, type, 2, ne);
}

struct ggml_tensor * ggml_new_tensor_3d(struct ggml_context * ctx, enum ggml_type type, int64_t ne0, int64_t ne1, int64_t ne2) {
    const int64_t ne[3] = {ne0, ne1, ne2};
    return ggml_new_tensor(ctx, type, 3, ne);
}

struct ggml_tensor * ggml_new_tensor_4d(struct ggml_context * ctx, enum ggml_type type, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
    const int64_t ne[4] = {ne0, ne1, ne2, ne3};
    return ggml_new_tensor(ctx, type, 4, ne);
}

// Sets the scratch region aside while the constant is created, so its value does not land in
// memory that is reused. The state is restored before the NULL check, so a failed creation
// restores it as well.
struct ggml_tensor * ggml_new_i32(struct ggml_context * ctx, int32_t value) {
    ggml_scratch_save(ctx);
    struct ggml_tensor * result = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1);
    ggml_scratch_load(ctx);
    return result == NULL ? NULL : ggml_set_i32(result, value);
}

struct ggml_tensor * ggml_new_f32(struct ggml_context * ctx, float value) {
    ggml_scratch_save(ctx);
    struct ggml_tensor * result = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
    ggml_scratch_load(ctx);
    return result == NULL ? NULL : ggml_set_f32(result, value);
}

// Copies type and counts only. The new tensor has dense strides even when src is permuted, and
// neither the values nor the name come along.
struct ggml_tensor * ggml_dup_tensor(struct ggml_context * ctx, const struct ggml_tensor * src) {
    return ggml_new_tensor(ctx, src->type, GGML_MAX_DIMS, src->ne);
}

// Shares src's data at the same position; if src is itself a view, its offset is added during
// creation.
struct ggml_tensor * ggml_view_tensor(struct ggml_context * ctx, struct ggml_tensor * src) {
    struct ggml_tensor * result = ggml_new_tensor_impl(ctx, src->type, GGML_MAX_DIMS, src->ne, src, 0);
    if (result == NULL) {
        return NULL;
    }
    ggml_name_suffixed(result, src->name, " (view)");
    // Creation laid out dense strides, so src's own are copied over them; without this a view of a
    // permuted tensor would address the wrong elements.
    for (int i = 0; i < GGML_MAX_DIMS; ++i) {
        result->nb[i] = src->nb[i];
    }
    return result;
}

// The record that an object of type TENSOR holds, or NULL for the first tensor object from obj on.
static struct ggml_tensor * first_tensor_from(const struct ggml_context * ctx, const struct ggml_object * obj) {
    // Objects of other types are skipped, since their payload is not a tensor record.
    for (; obj != NULL; obj = obj->next) {
        if (obj->type == GGML_OBJECT_TYPE_TENSOR) {
            return (struct ggml_tensor *) ((char *) ctx->mem_buffer + obj->offs);
        }
    }
    return NULL;
}

struct ggml_tensor * ggml_get_first_tensor(const struct ggml_context * ctx) {
    return first_tensor_from(ctx, ctx->objects_begin);
}

// Steps back from the record to the object header directly in front of it, then follows the list.
// The tensor must therefore be a record from this context's arena, not a copy held elsewhere.
struct ggml_tensor * ggml_get_next_tensor(const struct ggml_context * ctx, struct ggml_tensor * tensor) {
    const struct ggml_object * obj = (const struct ggml_object *) ((char *) tensor - GGML_OBJECT_SIZE);
    return first_tensor_from(ctx, obj->next);
}

// Linear search that returns the first match in list order when names repeat. Stored names are cut
// to fit, so a search with a longer name finds nothing.
struct ggml_tensor * ggml_get_tensor(struct ggml_context * ctx, const char * name) {
    for (struct ggml_tensor * t = ggml_get_first_tensor(ctx); t != NULL; t = ggml_get_next_tensor(ctx, t)) {
        if (strcmp(t->name, name) == 0) {
            return t;
        }
    }
    return NULL;
}

// Views count with the bytes they span, and a context without tensors gives 0.
size_t ggml_get_max_tensor_size(const struct ggml_context * ctx) {
    size_t max_size = 0;
    for (struct ggml_tensor * t = ggml_get_first_tensor(ctx); t != NULL; t = ggml_get_next_tensor(ctx, t)) {
        const size_t bytes = ggml_nbytes(t);
        max_size = bytes > max_size ? bytes : max_size;
    }
    return max_size;
}

const char * ggml_get_name(const struct ggml_tensor * tensor) {
    return tensor->name;
}

struct ggml_tensor * ggml_set_name(struct ggml_tensor * tensor, const char * name) {
    strncpy(tensor->name, name, sizeof(tensor->name) - 1);
    // strncpy() writes no terminator when the name fills the space, so the last byte is set by
    // hand.
    tensor->name[sizeof(tensor->name) - 1] = '\0';
    return tensor;
}

struct ggml_tensor * ggml_format_name(struct ggml_tensor * tensor, const char * fmt, ...) {
    // Format into a copy: the arguments may point at this tensor's own name.
    char name[GGML_MAX_NAME];
    va_list args;
    va_start(args, fmt);
    // Output that is too long is cut to the buffer and still terminated, so the copy below fits
    // the field.
    vsnprintf(name, sizeof(name), fmt, args);
    va_end(args);
    memcpy(tensor->name, name, strlen(name) + 1);
    return tensor;
}

// Joins the parts in a local buffer, so a part may point at this tensor's own name. Text beyond
// the field is cut, and parts that no longer fit are dropped.
void ggml_name_from_parts(struct ggml_tensor * tensor, const char * const * parts, int n_parts) {
    char name[GGML_MAX_NAME];
    size_t len = 0;
    for (int i = 0; i < n_parts && len < sizeof(name) - 1; ++i) {
        // The limit shrinks by what is already written and keeps one byte for the terminator.
        const size_t n = strnlen(parts[i], sizeof(name) - 1 - len);
        memcpy(name + len, parts[i], n);
        len += n;
    }
    name[len] = '\0';
    memcpy(tensor->name, name, len + 1);
}

// Builds the number from its last digit backwards: for -42 it writes 2, then 4, then the sign, and
// p ends at the start of "-42". Sixteen bytes hold the longest 32-bit value, ten digits with sign
// and terminator.
void ggml_name_indexed(struct ggml_tensor * tensor, const char * prefix, int index) {
    char digits[16];
    char * p = digits + sizeof(digits);
    *--p = '\0';
    // the magnitude as unsigned, so that INT_MIN has one too
    unsigned v = index < 0 ? 0u - (unsigned) index : (unsigned) index;
    // The body runs at least once, so index 0 yields the digit 0 and not an empty string.
    do {
        *--p = (char) ('0' + v % 10);
        v /= 10;
    } while (v != 0);
    if (index < 0) {
        *--p = '-';
    }
    const char * const parts[2] = {prefix, p};
    ggml_name_from_parts(tensor, parts, 2);
}

// The bit is added to the existing flags, so one tensor can be both input and output.
void ggml_set_input(struct ggml_tensor * tensor) {
    tensor->flags |= GGML_TENSOR_FLAG_INPUT;
}

void ggml_set_output(struct ggml_tensor * tensor) {
    tensor->flags |= GGML_TENSOR_FLAG_OUTPUT;
}
