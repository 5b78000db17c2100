// The transposed-weights name test: the nine name pieces, anywhere in the name.
#include "transposed-weights.h"

#include <gtest/gtest.h>

namespace {

TEST(ShouldTransposeLayer, MatchesTheNineNamePiecesAnywhere) {
    // The tenth name repeats the q_proj piece with text after it, so a match tied to the end of
    // the name would fail here.
    for (const char * name : {"transformer.h.0.mlp.fc_in.weight", "h.3.attn.out_proj.weight",
                              "h.1.attn.q_proj.weight", "h.1.attn.k_proj.weight", "h.1.attn.v_proj.weight",
                              "model/h0/attn/c_attn/w", "model/h0/attn/c_proj/w", "model/h7/mlp/c_fc/w",
                              "model/h7/mlp/c_proj/w", "x.attn.q_proj.weight.extra"}) {
        EXPECT_TRUE(should_transpose_layer(name)) << name;
    }
    // Near misses: a bias or /b ending must not match, and the last name differs from an accepted
    // one by lacking anything before "attn", so the piece needs its leading separator.
    for (const char * name : {"", "h.0.mlp.fc_out.weight", "h.1.attn.q_proj.bias", "model/h0/attn/c_attn/b",
                              "model/wte", "attn.q_proj.weight"}) {
        EXPECT_FALSE(should_transpose_layer(name)) << name;
    }
}

}  // namespace
