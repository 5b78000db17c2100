// The architecture tests' shared helpers (see arch_support.h).
#include "arch_support.h"
#include "abs-diff.h"

#include <algorithm>
#include <cmath>

namespace arch_test {

// An empty change is tested for because calling an empty std::function throws; the defaults then
// stand, apart from arch.
tiny_arch_config config_for(const std::string & arch, const std::function<void(tiny_arch_config &)> & change) {
    tiny_arch_config cfg;
    cfg.arch = arch;
    if (change) {
        change(cfg);
    }
    return cfg;
}

std::unique_ptr<loaded_model> load(const tiny_arch_config & cfg, const std::function<void(tiny_gguf &)> & edit) {
    auto l = std::make_unique<loaded_model>();
    tiny_arch_model(l->file, cfg);
    // The edit has to come before write(), since the model is loaded from what write() puts out.
    if (edit) {
        edit(l->file);
    }
    l->model = runtime_test::load_model(l->file.write());
    return l;
}

bool is_encoder(const std::string & arch) {
    return arch == "bert" || arch == "nomic-bert" || arch == "jina-bert-v2";
}

llama_context_params params_for(const std::string & arch, uint32_t n_ctx, uint32_t n_seq) {
    llama_context_params p = runtime_test::small_params(n_ctx);
    p.n_seq_max = n_seq;
    if (is_encoder(arch)) {
        p.embeddings = true;
    }
    return p;
}

// Rows are copied out because the context reuses its output buffers at the next decode.
std::vector<std::vector<float>> output_rows(llama_context * ctx, int32_t n, bool embeddings) {
    const llama_model * model = llama_get_model(ctx);
    const int32_t width = embeddings ? llama_n_embd(model) : llama_n_vocab(model);
    std::vector<std::vector<float>> rows;
    for (int32_t i = 0; i < n; ++i) {
        const float * row = embeddings ? llama_get_embeddings_ith(ctx, i) : llama_get_logits_ith(ctx, i);
        // A position without output gives an empty row, which worst_diff and all_finite both treat
        // as failure.
        rows.emplace_back(row ? std::vector<float>(row, row + width) : std::vector<float>());
    }
    return rows;
}

// Rows {1, 2} against {1.5, -4} differ by 0.5 and 6, so the result is 6 and *scale is 4. A
// mismatch in shape gives INFINITY, which fails any finite tolerance.
double worst_diff(const std::vector<std::vector<float>> & a, const std::vector<std::vector<float>> & b, double * scale) {
    *scale = 0.0;
    if (a.size() != b.size()) {
        return INFINITY;
    }
    double worst = 0.0;
    for (size_t r = 0; r < a.size(); ++r) {
        // Two empty rows have equal sizes and would otherwise count as a perfect match.
        if (a[r].size() != b[r].size() || a[r].empty()) {
            return INFINITY;
        }
        for (size_t i = 0; i < a[r].size(); ++i) {
            *scale = std::max(*scale, (double) std::fabs(b[r][i]));
            worst = std::max(worst, abs_diff(a[r][i], b[r][i]));
        }
    }
    return worst;
}

// An empty row fails, but a list with no rows passes.
bool all_finite(const std::vector<std::vector<float>> & rows) {
    for (const auto & row : rows) {
        if (row.empty()) {
            return false;
        }
        for (float v : row) {
            if (!std::isfinite(v)) {
                return false;
            }
        }
    }
    return true;
}

} // namespace arch_test
