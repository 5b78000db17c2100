// What the loader reports about a projector file on standard error: the summary header, the key
// dump with shortened value texts, the tensor-type counts, per-tensor lines and the vision
// hyper-parameters. The texts are fixed: front ends and users compare them across versions.
#include "model/clip-model.h"

#include <cinttypes>
#include <cstdio>
#include <map>

namespace {

// Turns GGUF metadata into readable lines on standard error while a projector file is being
// loaded. For each key, clip_print_metadata takes the text from clip_gguf_kv_text, which hands
// scalars and plain array elements to clip_gguf_value_text; the cut and the newline escaping come
// afterwards, in the dump loop. The file and the context are read and left unchanged, but the
// typed reads in the summary header can raise and so end the load. clip_print_hparams works from
// the filled clip_context instead of the file, so the hyper-parameters must have been read before
// it is called.
const char * k_fn = "clip_model_load";

// Values longer than this are cut to 37 characters and "...".
constexpr size_t k_max_value_chars = 40;

// An array shows its element type and count, so three floats give "arr[f32,3]". Those two are
// asked for only after the key is known to be an array, because they have no meaning for a scalar.
std::string type_text(const gguf_context * ctx, int i) {
    const gguf_type type = gguf_get_kv_type(ctx, i);
    if (type != GGUF_TYPE_ARRAY) {
        return gguf_type_name(type);
    }
    return clip_format("%s[%s,%d]", gguf_type_name(type), gguf_type_name(gguf_get_arr_type(ctx, i)),
                       gguf_get_arr_n(ctx, i));
}

// The name of a tensor type, or a placeholder for codes past the table (the file type is a file
// type code, which the summary prints through the tensor-type table; retired codes keep the
// table's name for them).
std::string tensor_type_text(uint32_t code) {
    // The code comes straight from the file, so it is compared with the table size before it is
    // cast to the enum and used as an index.
    if (code < GGML_TYPE_COUNT) {
        const char * name = ggml_type_name(static_cast<ggml_type>(code));
        // A null name falls through to the placeholder; building a std::string from it would be
        // undefined.
        if (name != nullptr) {
            return name;
        }
    }
    return clip_format("unknown (%" PRIu32 ")", code);
}

}  // namespace

// The cast sets the stride, so i counts elements, not bytes; a scalar is read as element 0.
// Nothing here knows the length of data, so the caller keeps i within it.
std::string clip_gguf_value_text(gguf_type type, const void * data, int i) {
    switch (type) {
        case GGUF_TYPE_UINT8:   return std::to_string(static_cast<const uint8_t *>(data)[i]);
        case GGUF_TYPE_INT8:    return std::to_string(static_cast<const int8_t *>(data)[i]);
        case GGUF_TYPE_UINT16:  return std::to_string(static_cast<const uint16_t *>(data)[i]);
        case GGUF_TYPE_INT16:   return std::to_string(static_cast<const int16_t *>(data)[i]);
        case GGUF_TYPE_UINT32:  return std::to_string(static_cast<const uint32_t *>(data)[i]);
        case GGUF_TYPE_INT32:   return std::to_string(static_cast<const int32_t *>(data)[i]);
        case GGUF_TYPE_UINT64:  return std::to_string(static_cast<const uint64_t *>(data)[i]);
        case GGUF_TYPE_INT64:   return std::to_string(static_cast<const int64_t *>(data)[i]);
        // Six decimals are printed: 0.00001 shows as 0.000010, while 0.0000001 shows as 0.000000.
        case GGUF_TYPE_FLOAT32: return clip_format("%f", static_cast<const float *>(data)[i]);
        case GGUF_TYPE_FLOAT64: return clip_format("%f", static_cast<const double *>(data)[i]);
        // A file's bool byte may hold any value: read as a byte, not as a bool.
        case GGUF_TYPE_BOOL:    return static_cast<const uint8_t *>(data)[i] != 0 ? "true" : "false";
        // Strings and arrays would end here, as they have no fixed-size element to view;
        // clip_gguf_kv_text handles both before calling.
        default:                return clip_format("unknown type %d", static_cast<int>(type));
    }
}

void clip_replace_all(std::string & s, const std::string & search, const std::string & replace) {
    std::string result;
    size_t      pos = 0;
    // The scan resumes after the match in the untouched source, which is why a backslash can be
    // replaced by two without looping. An empty search would match at pos again and again, and the
    // loop would never end.
    for (size_t hit; (hit = s.find(search, pos)) != std::string::npos; pos = hit + search.size()) {
        result.append(s, pos, hit - pos);
        result += replace;
    }
    result.append(s, pos, std::string::npos);
    s = std::move(result);
}

std::string clip_gguf_kv_text(const gguf_context * ctx, int i) {
    const gguf_type type = gguf_get_kv_type(ctx, i);
    if (type == GGUF_TYPE_STRING) {
        return gguf_get_val_str(ctx, i);
    }
    if (type != GGUF_TYPE_ARRAY) {
        return clip_gguf_value_text(type, gguf_get_val_data(ctx, i), 0);
    }
    const gguf_type elem = gguf_get_arr_type(ctx, i);
    const int       n    = gguf_get_arr_n(ctx, i);
    std::string     text = "[";
    // Elements are joined without any length limit, since shortening is left to the dump; an empty
    // array skips the loop and gives "[]".
    for (int j = 0; j < n; j++) {
        if (elem == GGUF_TYPE_STRING) {
            std::string s = gguf_get_arr_str(ctx, i, j);
            // Backslashes are doubled before quotes are escaped. In the other order, the backslash
            // added in front of a quote would itself be doubled, and the quote would end up
            // unescaped.
            clip_replace_all(s, "\\", "\\\\");
            clip_replace_all(s, "\"", "\\\"");
            text += "\"" + s + "\"";
        } else if (elem == GGUF_TYPE_ARRAY) {
            text += "???";
        } else {
            text += clip_gguf_value_text(elem, gguf_get_arr_data(ctx, i), j);
        }
        if (j < n - 1) {
            text += ", ";
        }
    }
    return text + "]";
}

void clip_print_metadata(const gguf_context * gguf, const ggml_context * meta, const char * fname, int verbosity) {
    const int n_tensors = gguf_get_n_tensors(gguf);
    const int n_kv      = gguf_get_n_kv(gguf);

    if (verbosity >= 1) {
        std::string name;
        // The name is optional and its line is simply left out when absent. The description and
        // file type below use the raising reads, so at this verbosity a file without them is
        // refused.
        if (clip_read_str(gguf, "general.name", name)) {
            fprintf(stderr, "%s: model name:   %s\n", k_fn, name.c_str());
        }
        const std::string description = clip_read_str(gguf, "general.description");
        fprintf(stderr, "%s: description:  %s\n", k_fn, description.c_str());
        fprintf(stderr, "%s: GGUF version: %d\n", k_fn, gguf_get_version(gguf));
        fprintf(stderr, "%s: alignment:    %zu\n", k_fn, gguf_get_alignment(gguf));
        fprintf(stderr, "%s: n_tensors:    %d\n", k_fn, n_tensors);
        fprintf(stderr, "%s: n_kv:         %d\n", k_fn, n_kv);
        fprintf(stderr, "%s: ftype:        %s\n", k_fn, tensor_type_text(clip_read_u32(gguf, "general.file_type")).c_str());
        fprintf(stderr, "\n");
    }

    fprintf(stderr, "%s: loaded meta data with %d key-value pairs and %d tensors from %s\n", k_fn, n_kv, n_tensors, fname);
    fprintf(stderr, "%s: Dumping metadata keys/values. Note: KV overrides do not apply in this output.\n", k_fn);
    for (int i = 0; i < n_kv; i++) {
        std::string value = clip_gguf_kv_text(gguf, i);
        // A value of 40 bytes stays whole; one of 41 becomes its first 37 plus "...", 40 again.
        if (value.size() > k_max_value_chars) {
            value = value.substr(0, k_max_value_chars - 3) + "...";
        }
        // Escaping after the cut keeps a "\n" pair from being split, and keeps each key on one
        // line. The printed text can therefore exceed the limit: 40 bytes with one newline among
        // them print as 41.
        clip_replace_all(value, "\n", "\\n");
        fprintf(stderr, "%s: - kv %3d: %42s %-16s = %s\n", k_fn, i, gguf_get_key(gguf, i), type_text(gguf, i).c_str(),
                value.c_str());
    }

    // The map is ordered by type code, so the lines come out in the same order however the file
    // arranges its tensors, and types that do not occur get no line.
    std::map<ggml_type, uint32_t> n_type;
    for (int i = 0; i < n_tensors; i++) {
        n_type[gguf_get_tensor_type(gguf, i)]++;
    }
    for (const auto & [type, count] : n_type) {
        fprintf(stderr, "%s: - type %4s: %4d tensors\n", k_fn, ggml_type_name(type), static_cast<int>(count));
    }

    if (verbosity >= 3) {
        // One record per description, in the file's order: walked rather than searched by name.
        ggml_context *      records = const_cast<ggml_context *>(meta);
        ggml_tensor *       t       = ggml_get_first_tensor(records);
        // Name and offset come from description i, shape and size from record t, so the two must
        // advance together; a skipped record would pair a name with another tensor's shape.
        for (int i = 0; i < n_tensors; i++, t = ggml_get_next_tensor(records, t)) {
            const char * name = gguf_get_tensor_name(gguf, i);
            fprintf(stderr,
                    "%s: tensor[%d]: n_dims = %d, name = %s, tensor_size=%zu, offset=%zu, shape:[%" PRIu64 ", %" PRIu64
                    ", %" PRIu64 ", %" PRIu64 "], type = %s\n",
                    k_fn, i, ggml_n_dims(t), name, ggml_nbytes(t), gguf_get_tensor_offset(gguf, i), uint64_t(t->ne[0]),
                    uint64_t(t->ne[1]), uint64_t(t->ne[2]), uint64_t(t->ne[3]), ggml_type_name(t->type));
        }
    }
}

// The loader calls this between clip_read_hparams and clip_check_hparams, so the values shown may
// still be refused, and the block helps to explain why.
void clip_print_hparams(const clip_context & ctx) {
    const clip_vision_hparams & hp = ctx.hparams;
    fprintf(stderr, "\n%s: vision model hparams\n", k_fn);
    fprintf(stderr, "image_size         %d\n", hp.image_size);
    fprintf(stderr, "patch_size         %d\n", hp.patch_size);
    fprintf(stderr, "v_hidden_size      %d\n", hp.hidden_size);
    fprintf(stderr, "v_n_intermediate   %d\n", hp.n_intermediate);
    fprintf(stderr, "v_projection_dim   %d\n", hp.projection_dim);
    fprintf(stderr, "v_n_head           %d\n", hp.n_head);
    fprintf(stderr, "v_n_layer          %d\n", hp.n_layer);
    fprintf(stderr, "v_eps              %f\n", hp.eps);
    fprintf(stderr, "v_image_mean       %f %f %f\n", ctx.image_mean[0], ctx.image_mean[1], ctx.image_mean[2]);
    fprintf(stderr, "v_image_std        %f %f %f\n", ctx.image_std[0], ctx.image_std[1], ctx.image_std[2]);
    fprintf(stderr, "v_image_grid_pinpoints: ");
    // A zero ends the list, but a full list of 32 has no zero after it, so the index bound is
    // needed as well. The values 336, 672, 0 print as "336 672 ".
    for (int i = 0; i < 32 && hp.image_grid_pinpoints[i] != 0; i++) {
        fprintf(stderr, "%d ", hp.image_grid_pinpoints[i]);
    }
    fprintf(stderr, "\n");
    fprintf(stderr, "v_mm_patch_merge_type: %s\n", hp.mm_patch_merge_type);
}
