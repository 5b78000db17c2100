// The diffusers-to-latent-diffusion layer rules: an ordered list of whole-name regular expressions
// (compiled once per separator), the first match giving the result. Block numbers are rebased the
// way the UNet and VAE lay out their blocks. Names far longer than any real one pass unchanged, so
// the backtracking matcher's recursion stays bounded.
#include "model/name-conversion.h"
#include "util/strings.h"

#include <climits>
#include <functional>
#include <optional>
#include <regex>

namespace {

// Turns diffusers tensor names into latent-diffusion ones. convert_diffusers_name_to_compvis takes
// the patterns compiled for its separator, tries them in table order, and hands the captured
// groups to the builder at the same index in rules(). That builder puts the new name together from
// a template, rebased block numbers and, for some blocks, the suffix map. A builder may also
// decline, and the search then goes on with the next rule.
constexpr size_t max_converted_name = 512;

// diffusers layer name -> latent-diffusion layer name, per block kind, in the separator's spelling.
nested_name_map suffix_conversion(char sep) {
    // The separator also appears inside the map's keys and values, which is why each separator
    // needs a map of its own.
    const std::string s(1, sep);
    return {
        {"attentions",
         {{"to_k", "k"}, {"to_q", "q"}, {"to_v", "v"}, {"to_out" + s + "0", "proj_out"}, {"group_norm", "norm"}}},
        {"resnets",
         {{"conv1", "in_layers" + s + "2"},
          {"conv2", "out_layers" + s + "3"},
          {"norm1", "in_layers" + s + "0"},
          {"norm2", "out_layers" + s + "0"},
          {"time_emb_proj", "emb_layers" + s + "1"},
          {"conv_shortcut", "skip_connection"}}},
    };
}

// Every "%c" of a template replaced by the separator.
std::string with_sep(const char * text, char sep) {
    std::string out;
    for (const char * p = text; *p; ++p) {
        // Reading p[1] is fine at the last character, where it is the terminating zero; a lone '%'
        // is copied as it is.
        if (p[0] == '%' && p[1] == 'c') {
            out += sep;
            ++p;
        } else {
            out += *p;
        }
    }
    return out;
}

// A decimal group as a 32-bit number; nothing when it does not fit (the rule then does not match).
std::optional<int64_t> number(const std::string & digits) {
    int64_t v = 0;
    for (char c : digits) {
        v = v * 10 + (c - '0');
        // Checked after each digit, so v never grows past about ten times INT_MAX and the 64-bit
        // arithmetic cannot overflow. 2147483647 passes, 2147483648 does not. The characters must
        // be digits, which the \d+ groups ensure.
        if (v > INT_MAX) {
            return std::nullopt;
        }
    }
    return v;
}

using groups_t = std::vector<std::string>;
// What a builder needs besides its groups. It refers to the suffix map without owning it, so the
// compiled rules must outlive it.
struct rule_context {
    char                    sep;
    const nested_name_map & suffixes;
    std::string             operator()(const char * text) const { return with_sep(text, sep); }
    std::string             suffix(const std::string & block, const std::string & layer) const {
        return lookup_nested_name(suffixes, block, layer);
    }
};
using rule_fn = std::function<std::optional<std::string>(const groups_t &, const rule_context &)>;

// A pattern with "%c" for each separator, and the function that builds the new name. In that
// function g[0] is the first capture, not the whole match.
struct rule {
    const char * pattern;
    rule_fn      result;
};

// Used for VAE resnets, where this is the one layer renamed; the UNet resnets go through the
// suffix map instead.
std::string shortcut(const std::string & layer) {
    return layer == "conv_shortcut" ? "nin_shortcut" : layer;
}

// Order matters: narrow patterns stand before the catch-alls "te%ctext_model(.*)" and "vae%c(.*)",
// which would otherwise take their names. The UNet has no catch-all, so a UNet name that fits no
// rule keeps its old prefix.
const std::vector<rule> & rules() {
    static const std::vector<rule> table = {
        {"unet%cconv_in(.*)", [](const groups_t & g, const rule_context & c) -> std::optional<std::string> {
             return c("model%cdiffusion_model%cinput_blocks%c0%c0") + g[0];
         }},
        {"unet%cconv%cout(.*)", [](const groups_t & g, const rule_context & c) -> std::optional<std::string> {
             // With '.' as separator the pattern's dot is a regex wildcard, so it matches the
             // underscore of "unet.conv_out.weight" too, giving
             // "model.diffusion_model.out.2.weight".
             return c("model%cdiffusion_model%cout%c2") + g[0];
         }},
        {"unet%cconv_norm_out(.*)", [](const groups_t & g, const rule_context & c) -> std::optional<std::string> {
             return c("model%cdiffusion_model%cout%c0") + g[0];
         }},
        {"unet%ctime_embedding%clinear_(\\d+)(.*)",
         [](const groups_t & g, const rule_context & c) -> std::optional<std::string> {
             const auto n = number(g[0]);
             if (!n) {
                 return std::nullopt;
             }
             // Linear layers 1 and 2 land at 0 and 2, leaving position 1 unused.
             return c("model%cdiffusion_model%ctime_embed%c") + std::to_string(2 * *n - 2) + g[1];
         }},
        {"unet%cdown_blocks%c(\\d+)%c(attentions|resnets)%c(\\d+)%c(.+)",
         [](const groups_t & g, const rule_context & c) -> std::optional<std::string> {
             const auto b = number(g[0]), i = number(g[2]);
             if (!b || !i) {
                 return std::nullopt;
             }
             // Input block 0 is conv_in, hence the + 1, and each down block spans three numbers:
             // two layers and a downsampler. down_blocks.1.attentions.0 gives 3 + 1 + 0 = 4, then
             // sub-position 1, behind the resnet at 0.
             return c("model%cdiffusion_model%cinput_blocks%c") + std::to_string(3 * *b + 1 + *i) + c.sep +
                    (g[1] == "attentions" ? "1" : "0") + c.sep + c.suffix(g[1], g[3]);
         }},
        {"unet%cmid_block%c(attentions|resnets)%c(\\d+)%c(.+)",
         [](const groups_t & g, const rule_context & c) -> std::optional<std::string> {
             const auto i = number(g[1]);
             if (!i) {
                 return std::nullopt;
             }
             // The middle block runs resnet, attention, resnet: resnets 0 and 1 become 0 and 2,
             // and an attention is 1 whatever its index.
             return c("model%cdiffusion_model%cmiddle_block%c") +
                    (g[0] == "attentions" ? std::string("1") : std::to_string(2 * *i)) + c.sep + c.suffix(g[0], g[2]);
         }},
        {"unet%cup_blocks%c(\\d+)%c(attentions|resnets)%c(\\d+)%c(.+)",
         [](const groups_t & g, const rule_context & c) -> std::optional<std::string> {
             const auto b = number(g[0]), i = number(g[2]);
             if (!b || !i) {
                 return std::nullopt;
             }
             // No + 1 here, as no convolution precedes the output blocks: up_blocks.2.resnets.1
             // gives 6 + 1 = 7.
             return c("model%cdiffusion_model%coutput_blocks%c") + std::to_string(3 * *b + *i) + c.sep +
                    (g[1] == "attentions" ? "1" : "0") + c.sep + c.suffix(g[1], g[3]);
         }},
        {"unet%cdown_blocks%c(\\d+)%cdownsamplers%c0%cconv",
         [](const groups_t & g, const rule_context & c) -> std::optional<std::string> {
             const auto b = number(g[0]);
             if (!b) {
                 return std::nullopt;
             }
             // The third number of the down block, after its two layers: block 0 gives 3. The
             // pattern ends at "conv", so a name with anything behind it does not match.
             return c("model%cdiffusion_model%cinput_blocks%c") + std::to_string(3 * *b + 3) + c.sep + "0" + c.sep +
                    "op";
         }},
        {"unet%cup_blocks%c(\\d+)%cupsamplers%c0%cconv",
         [](const groups_t & g, const rule_context & c) -> std::optional<std::string> {
             const auto b = number(g[0]);
             if (!b) {
                 return std::nullopt;
             }
             // The upsampler shares the output block of the third layer (index 2) and follows its
             // modules. Position 1 for up block 0 presumes no attention there; later blocks have
             // one, so it moves to 2.
             return c("model%cdiffusion_model%coutput_blocks%c") + std::to_string(3 * *b + 2) + c.sep +
                    (*b < 1 ? "1" : "2") + c.sep + "conv";
         }},
        {"te%ctext_model%cencoder%clayers%c(\\d+)%c(.+)",
         [](const groups_t & g, const rule_context & c) -> std::optional<std::string> {
             // The layer number is copied as text, so no range limit applies to it.
             return c("cond_stage_model%ctransformer%ctext_model%cencoder%clayers%c") + g[0] + c.sep + g[1];
         }},
        {"te%ctext_model(.*)", [](const groups_t & g, const rule_context & c) -> std::optional<std::string> {
             return c("cond_stage_model%ctransformer%ctext_model") + g[0];
         }},
        {"vae%c(.*)%cconv_norm_out(.*)", [](const groups_t & g, const rule_context & c) -> std::optional<std::string> {
             return c("first_stage_model%c") + g[0] + c.sep + "norm_out" + g[1];
         }},
        {"vae%c(.*)%cmid_block%c(attentions|resnets)%c(\\d+)%c(.+)",
         [](const groups_t & g, const rule_context & c) -> std::optional<std::string> {
             const auto i = number(g[2]);
             if (!i) {
                 return std::nullopt;
             }
             const bool attn = g[1] == "attentions";
             // Counting starts at 1 here: resnets.0 becomes block_1 and attentions.0 becomes
             // attn_1, with a literal underscore for either separator. Only attention layers use
             // the suffix map.
             return c("first_stage_model%c") + g[0] + c.sep + "mid" + c.sep + (attn ? "attn" : "block") + "_" +
                    std::to_string(*i + 1) + c.sep + (attn ? c.suffix(g[1], g[3]) : g[3]);
         }},
        {"vae%c(.*)%cup_blocks%c(\\d+)%cresnets%c(\\d+)%c(.+)",
         [](const groups_t & g, const rule_context & c) -> std::optional<std::string> {
             const auto b = number(g[1]);
             if (!b) {
                 return std::nullopt;
             }
             // Up blocks are numbered in reverse: 0 becomes 3 and 3 becomes 0, which presumes four
             // of them. Down blocks keep their numbers.
             return c("first_stage_model%c") + g[0] + c.sep + "up" + c.sep + std::to_string(3 - *b) + c.sep + "block" +
                    c.sep + g[2] + c.sep + shortcut(g[3]);
         }},
        {"vae%c(.*)%cdown_blocks%c(\\d+)%cdownsamplers%c0%cconv",
         [](const groups_t & g, const rule_context & c) -> std::optional<std::string> {
             const auto b = number(g[1]);
             if (!b) {
                 return std::nullopt;
             }
             return c("first_stage_model%c") + g[0] + c.sep + "down" + c.sep + std::to_string(*b) + c.sep +
                    "downsample" + c.sep + "conv";
         }},
        {"vae%c(.*)%cdown_blocks%c(\\d+)%cresnets%c(\\d+)%c(.+)",
         [](const groups_t & g, const rule_context & c) -> std::optional<std::string> {
             const auto b = number(g[1]);
             if (!b) {
                 return std::nullopt;
             }
             return c("first_stage_model%c") + g[0] + c.sep + "down" + c.sep + std::to_string(*b) + c.sep + "block" +
                    c.sep + g[2] + c.sep + shortcut(g[3]);
         }},
        {"vae%c(.*)%cup_blocks%c(\\d+)%cupsamplers%c0%cconv",
         [](const groups_t & g, const rule_context & c) -> std::optional<std::string> {
             const auto b = number(g[1]);
             if (!b) {
                 return std::nullopt;
             }
             // Must use the same reversal as the resnets, so that the upsampler stays in their
             // block.
             return c("first_stage_model%c") + g[0] + c.sep + "up" + c.sep + std::to_string(3 - *b) + c.sep +
                    "upsample" + c.sep + "conv";
         }},
        {"vae%c(.*)", [](const groups_t & g, const rule_context & c) -> std::optional<std::string> {
             // Must stay last of the VAE rules. It also catches VAE names whose builder declined
             // because a number was too large, and changes just their prefix.
             return c("first_stage_model%c") + g[0];
         }},
    };
    return table;
}

// The rule patterns compiled for one separator, with its suffix map.
struct compiled_rules {
    nested_name_map         suffixes;
    // Entry i belongs to rules()[i]; the conversion loop relies on this.
    std::vector<std::regex> patterns;

    explicit compiled_rules(char sep) : suffixes(suffix_conversion(sep)) {
        for (const rule & r : rules()) {
            patterns.emplace_back(with_sep(r.pattern, sep), std::regex::ECMAScript | std::regex::optimize);
        }
    }
};

// Both sets are built on the first call, whichever separator it asks for, and are kept for the
// life of the program. Anything but '_' gets the dot set.
const compiled_rules & rules_for(char sep) {
    static const compiled_rules dot('.');
    static const compiled_rules underscore('_');
    return sep == '_' ? underscore : dot;
}

} // namespace

// The pattern must cover the whole text. On failure groups keeps its old contents.
bool regex_match_groups(const std::regex & pattern, const std::string & text, std::vector<std::string> & groups) {
    std::smatch m;
    if (!std::regex_match(text, m, pattern)) {
        return false;
    }
    groups.clear();
    for (size_t i = 1; i < m.size(); ++i) {
        // A group that took no part still adds an empty string, so the later indices do not shift.
        groups.push_back(m[i].matched ? m[i].str() : std::string());
    }
    return true;
}

std::string convert_diffusers_name_to_compvis(std::string key, char sep) {
    if (key.size() > max_converted_name) {
        return key;
    }
    const compiled_rules & compiled = rules_for(sep);
    // The suffix map knows this layer only with its trailing 0, so a bare "to_out" is completed
    // first.
    if (ends_with(key, "to_out")) {
        key += sep;
        key += '0';
    }
    const rule_context context{sep, compiled.suffixes};
    std::vector<std::string> groups;
    for (size_t i = 0; i < compiled.patterns.size(); ++i) {
        if (!regex_match_groups(compiled.patterns[i], key, groups)) {
            continue;
        }
        // A declined match is not the end: later, broader rules may still apply.
        if (auto result = rules()[i].result(groups, context)) {
            return *result;
        }
    }
    // No rule applied: the name returns as it came, except that a "to_out" ending keeps the 0
    // added above.
    return key;
}
