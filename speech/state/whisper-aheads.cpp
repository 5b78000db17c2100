// Alignment-head presets and masks.
#include "state/whisper-aheads.h"

#include <cinttypes>

namespace {

// (text layer, head) pairs of each preset, in table order.
const whisper_ahead g_aheads_tiny_a[] = { { 1, 0 }, { 2, 0 }, { 2, 5 }, { 3, 0 }, { 3, 1 }, { 3, 2 }, { 3, 3 }, { 3, 4 } };
// Layers and heads both count from zero, so { 2, 2 } is the third head of the third text layer. A
// layer may appear in several pairs, and each pair gives that layer's mask one row.
const whisper_ahead g_aheads_tiny_b[] = { { 2, 2 }, { 3, 0 }, { 3, 2 }, { 3, 3 }, { 3, 4 }, { 3, 5 } };
const whisper_ahead g_aheads_base_a[] = { { 3, 3 }, { 4, 7 }, { 5, 1 }, { 5, 5 }, { 5, 7 } };
const whisper_ahead g_aheads_base_b[] = { { 3, 1 }, { 4, 2 }, { 4, 3 }, { 4, 7 }, { 5, 1 }, { 5, 2 }, { 5, 4 }, { 5, 6 } };
// Pairs of one layer stand next to each other in ascending order. The lookup scans the whole
// table, so this order decides only the row order inside a mask, not which heads are found.
const whisper_ahead g_aheads_small_a[] = { { 6, 6 },   { 7, 0 },   { 7, 3 },   { 7, 8 },   { 8, 2 },  { 8, 5 },  { 8, 7 },
                                           { 9, 0 },   { 9, 4 },   { 9, 8 },   { 9, 10 },  { 10, 0 }, { 10, 1 }, { 10, 2 },
                                           { 10, 3 },  { 10, 6 },  { 10, 11 }, { 11, 2 },  { 11, 4 } };
const whisper_ahead g_aheads_small_b[] = { { 5, 3 }, { 5, 9 }, { 8, 0 }, { 8, 4 }, { 8, 7 },
                                           { 8, 8 }, { 9, 0 }, { 9, 7 }, { 9, 9 }, { 10, 5 } };
const whisper_ahead g_aheads_medium_a[] = { { 11, 4 },  { 14, 1 },  { 14, 12 }, { 14, 14 }, { 15, 4 },  { 16, 0 },
                                            { 16, 4 },  { 16, 9 },  { 17, 12 }, { 17, 14 }, { 18, 7 },  { 18, 10 },
                                            { 18, 15 }, { 20, 0 },  { 20, 3 },  { 20, 9 },  { 20, 14 }, { 21, 12 } };
const whisper_ahead g_aheads_medium_b[] = { { 13, 15 }, { 15, 4 }, { 15, 15 }, { 16, 1 }, { 20, 0 }, { 23, 4 } };
const whisper_ahead g_aheads_large_a[] = { { 9, 19 },  { 11, 2 },  { 11, 4 }, { 11, 17 }, { 22, 7 },
                                           { 22, 11 }, { 22, 17 }, { 23, 2 }, { 23, 15 } };
const whisper_ahead g_aheads_large_b[] = { { 10, 12 }, { 13, 17 }, { 16, 11 }, { 16, 12 }, { 16, 13 }, { 17, 15 },
                                           { 17, 16 }, { 18, 4 },  { 18, 11 }, { 18, 19 }, { 19, 11 }, { 21, 2 },
                                           { 21, 3 },  { 22, 3 },  { 22, 9 },  { 22, 12 }, { 23, 5 },  { 23, 7 },
                                           { 23, 13 }, { 25, 5 },  { 26, 1 },  { 26, 12 }, { 27, 15 } };
const whisper_ahead g_aheads_large_c[] = { { 7, 0 },   { 10, 17 }, { 12, 18 }, { 13, 12 }, { 16, 1 },
                                           { 17, 14 }, { 19, 11 }, { 21, 4 },  { 24, 1 },  { 25, 6 } };

// Takes the array by reference so that N is deduced from it and the stored count cannot drift from
// the table. The result points into the array instead of copying it, so the array must outlive
// every user; the tables here have static storage.
template <size_t N>
whisper_aheads aheads_of(const whisper_ahead (&heads)[N]) {
    return { N, heads };
}

} // namespace

// The map is built once, on the first call, and shared by reference afterwards.
// WHISPER_AHEADS_NONE, WHISPER_AHEADS_N_TOP and WHISPER_AHEADS_CUSTOM have no entry, so callers
// handle these before they look a preset up.
const std::map<int, whisper_aheads> & whisper_aheads_presets() {
    static const std::map<int, whisper_aheads> presets = {
        { WHISPER_AHEADS_TINY_A, aheads_of(g_aheads_tiny_a) },     { WHISPER_AHEADS_TINY_B, aheads_of(g_aheads_tiny_b) },
        { WHISPER_AHEADS_BASE_A, aheads_of(g_aheads_base_a) },     { WHISPER_AHEADS_BASE_B, aheads_of(g_aheads_base_b) },
        { WHISPER_AHEADS_SMALL_A, aheads_of(g_aheads_small_a) },   { WHISPER_AHEADS_SMALL_B, aheads_of(g_aheads_small_b) },
        { WHISPER_AHEADS_MEDIUM_A, aheads_of(g_aheads_medium_a) }, { WHISPER_AHEADS_MEDIUM_B, aheads_of(g_aheads_medium_b) },
        { WHISPER_AHEADS_LARGE_A, aheads_of(g_aheads_large_a) },   { WHISPER_AHEADS_LARGE_B, aheads_of(g_aheads_large_b) },
        { WHISPER_AHEADS_LARGE_C, aheads_of(g_aheads_large_c) },
    };
    return presets;
}

// Does no range checks and reports no errors: an empty result covers no preset, an unknown preset
// and a layer without heads alike. Custom heads are read through the caller's pointer, so a
// non-zero count needs a valid array, which aheads_masks_init checks before calling this.
std::vector<int32_t> whisper_aheads_by_layer(const whisper_context_params & params, int il, int n_text_layer,
                                             int n_head) {
    std::vector<int32_t> heads;
    if (params.dtw_aheads_preset == WHISPER_AHEADS_NONE) {
        return heads;
    }
    if (params.dtw_aheads_preset == WHISPER_AHEADS_N_TOP) {
        // Takes every head of the last dtw_n_top layers. With 6 layers and dtw_n_top 2 the bound
        // is 4, so layers 4 and 5 return all their heads and layers 0 to 3 return none.
        if (il >= n_text_layer - params.dtw_n_top) {
            for (int32_t h = 0; h < n_head; ++h) {
                heads.push_back(h);
            }
        }
        return heads;
    }
    // Starts from the caller's own list, which stands only for the custom preset; any other preset
    // replaces it with its table entry.
    whisper_aheads aheads = params.dtw_aheads;
    if (params.dtw_aheads_preset != WHISPER_AHEADS_CUSTOM) {
        const auto it = whisper_aheads_presets().find(params.dtw_aheads_preset);
        if (it == whisper_aheads_presets().end()) {
            return heads;
        }
        aheads = it->second;
    }
    // With the base_a table, layer 5 yields heads 1, 5 and 7, layer 4 yields 7, and layer 0 yields
    // nothing. A pair listed twice is kept twice.
    for (size_t i = 0; i < aheads.n_heads; ++i) {
        if (aheads.heads[i].text_layer == il) {
            heads.push_back(aheads.heads[i].head);
        }
    }
    return heads;
}

// Validates the whole choice before it touches masks, then works in two passes: create the tensors
// of all layers, allocate them together, and only then fill them. A false return after validation
// can leave masks partly set up.
bool aheads_masks_init(const whisper_context_params & params, const whisper_hparams & hparams,
                       whisper_aheads_masks & masks, ggml_backend_t backend) {
    const int32_t n_text_layer = hparams.n_text_layer;
    const int32_t n_head = hparams.n_text_head;

    if (params.dtw_aheads_preset == WHISPER_AHEADS_NONE) {
        WHISPER_LOG_ERROR("%s: dtw_aheads_preset should be != DTW_AHEADS_NONE\n", __func__);
        return false;
    }
    if (params.dtw_aheads_preset == WHISPER_AHEADS_N_TOP) {
        // The upper bound is inclusive: dtw_n_top equal to n_text_layer selects every layer.
        if (params.dtw_n_top > n_text_layer || params.dtw_n_top <= 0) {
            WHISPER_LOG_ERROR("%s: dtw_n_top must be between %d and %d for this model.", __func__, 1, n_text_layer);
            return false;
        }
    } else {
        whisper_aheads aheads = params.dtw_aheads;
        if (params.dtw_aheads_preset == WHISPER_AHEADS_CUSTOM) {
            // Count and pointer are tested before the loop below reads through them.
            if (aheads.n_heads == 0) {
                WHISPER_LOG_ERROR("%s: dtw_aheads.n_heads should be > 0", __func__);
                return false;
            }
            if (aheads.heads == nullptr) {
                WHISPER_LOG_ERROR("%s: dtw_aheads.heads unset", __func__);
                return false;
            }
        } else {
            const auto it = whisper_aheads_presets().find(params.dtw_aheads_preset);
            if (it == whisper_aheads_presets().end()) {
                WHISPER_LOG_ERROR("%s: unknown dtw_aheads_preset %d (0 to %d)\n", __func__,
                                  (int) params.dtw_aheads_preset, (int) WHISPER_AHEADS_LARGE_C);
                return false;
            }
            aheads = it->second;
        }
        // Built-in presets pass through the same checks as custom heads, because a preset may
        // belong to a larger model: large_b starts at layer 10 and is refused by a model with 6
        // text layers. One bad pair rejects the whole list.
        for (size_t i = 0; i < aheads.n_heads; ++i) {
            const whisper_ahead & h = aheads.heads[i];
            // Valid indices end at n_text_layer - 1. The message adds 1 to turn the index into a
            // count, so index 6 in a 6-layer model is reported as layer 7.
            if (h.text_layer >= n_text_layer) {
                WHISPER_LOG_ERROR("%s: tried to set alignment head on text layer %d, but model only has %d text layers",
                                  __func__, h.text_layer + 1, n_text_layer);
                return false;
            }
            if (h.text_layer < 0) {
                WHISPER_LOG_ERROR("%s: tried to set alignment head on text layer < 0", __func__);
                return false;
            }
            if (h.head >= n_head) {
                WHISPER_LOG_ERROR("%s: tried to set alignment head on head %d, but model only has %d heads", __func__,
                                  h.head + 1, n_head);
                return false;
            }
            if (h.head < 0) {
                WHISPER_LOG_ERROR("%s: tried to set alignment head on head < 0", __func__);
                return false;
            }
        }
    }

    // The context holds tensor records only (the last field is no_alloc); the values live in the
    // backend buffer allocated below. One record per layer is an upper bound, since layers without
    // heads create no tensor.
    ggml_init_params ctx_params = { (size_t) n_text_layer * ggml_tensor_overhead(), nullptr, true };
    masks.ctx.reset(ggml_init(ctx_params));
    if (!masks.ctx) {
        WHISPER_LOG_ERROR("%s: failed to allocate memory for the aheads_masks context\n", __func__);
        return false;
    }
    // The head lists are kept because the second pass needs them again, once the tensors have
    // memory.
    std::vector<std::vector<int32_t>> heads_of_layer(n_text_layer);
    masks.m.clear();
    for (int il = 0; il < n_text_layer; ++il) {
        heads_of_layer[il] = whisper_aheads_by_layer(params, il, n_text_layer, n_head);
        // A layer without heads still pushes a null entry, which keeps masks.m[il] in step with
        // layer il.
        masks.m.push_back(heads_of_layer[il].empty() ? nullptr
                                                     : ggml_new_tensor_2d(masks.ctx.get(), GGML_TYPE_F32, n_head,
                                                                          (int64_t) heads_of_layer[il].size()));
    }
    if (masks.m.empty()) {
        WHISPER_LOG_ERROR("%s: \n", __func__);
        return false;
    }
    // Must follow the creation of all masks, as it allocates the tensors that exist in the context
    // at this moment.
    masks.buffer.reset(ggml_backend_alloc_ctx_tensors(masks.ctx.get(), backend));
    if (!masks.buffer) {
        WHISPER_LOG_ERROR("%s: failed to allocate memory for aheads_masks\n", __func__);
        return false;
    }
    for (int il = 0; il < n_text_layer; ++il) {
        if (masks.m[il] == nullptr) {
            continue;
        }
        const std::vector<int32_t> & heads = heads_of_layer[il];
        std::vector<float> data((size_t) n_head * heads.size(), 0.0f);
        for (size_t r = 0; r < heads.size(); ++r) {
            // Each row is one-hot: row r has its single 1 in the column of the r-th chosen head.
            // For heads 1, 5 and 7 with n_head 8, the 24 values are zero except at 1, 5 + 8 = 13
            // and 7 + 16 = 23.
            data[(size_t) heads[r] + r * n_head] = 1.0f;
        }
        // Goes through the backend because the buffer need not be in host memory.
        ggml_backend_tensor_set(masks.m[il], data.data(), 0, ggml_nbytes(masks.m[il]));
    }
    return true;
}
