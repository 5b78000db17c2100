// Shared by the constructor tests: a no-allocation context per test, operand makers that remember
// their operands in order, a table row describing the node a constructor must record, and the
// regular expression of a fatal-assertion report.
#pragma once

#include "ops/ops-impl.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <ostream>
#include <functional>
#include <string>
#include <vector>

namespace ops_test {

using Shape = std::array<int64_t, GGML_MAX_DIMS>;

// Graph building only needs records, so the context holds no data.
class Builder {
public:
    Builder() : ctx_(ggml_init({16u << 20, nullptr, true})) {}
    ~Builder() { ggml_free(ctx_); }
    Builder(const Builder &) = delete;
    Builder & operator=(const Builder &) = delete;

    ggml_context * ctx() const { return ctx_; }

    // A new operand; counts not given are 1. The expected-sources column names operands, since
    // the order in which call arguments are evaluated is unspecified.
    ggml_tensor * operand(ggml_type type, std::initializer_list<int64_t> counts, const char * name = "") {
        Shape ne = {1, 1, 1, 1};
        std::copy(counts.begin(), counts.end(), ne.begin());
        ggml_tensor * t = ggml_new_tensor(ctx_, type, GGML_MAX_DIMS, ne.data());
        ggml_set_name(t, name);
        operands.push_back(t);
        return t;
    }

    ggml_tensor * named(const std::string & name) const {
        for (ggml_tensor * t : operands) {
            if (name == t->name) {
                return t;
            }
        }
        ADD_FAILURE() << "no operand named " << name;
        return nullptr;
    }
    ggml_tensor * f32(std::initializer_list<int64_t> ne, const char * name = "") {
        return operand(GGML_TYPE_F32, ne, name);
    }
    ggml_tensor * i32(std::initializer_list<int64_t> ne, const char * name = "") {
        return operand(GGML_TYPE_I32, ne, name);
    }

    // An operand that takes part in differentiation.
    ggml_tensor * param(ggml_tensor * t) {
        ggml_set_param(ctx_, t);
        return t;
    }

    std::vector<ggml_tensor *> operands;

private:
    ggml_context * ctx_;
};

// Source column entries: an operand's name, "" for no source, or "self" for the result itself.

// What one constructor call must record.
struct NodeCase {
    const char *                              name;
    std::function<ggml_tensor *(Builder &)>   build;
    ggml_op                                   op;
    ggml_type                                 type;
    Shape                                     ne;
    std::vector<std::string>                  srcs;
    bool                                      has_grad;
};

TEST_ROW_NAME(NodeCase, name)

inline void expect_node(const NodeCase & c) {
    Builder b;
    ggml_tensor * r = c.build(b);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->op, c.op) << ggml_op_name(r->op);
    EXPECT_EQ(r->type, c.type) << ggml_type_name(r->type);
    for (int i = 0; i < GGML_MAX_DIMS; ++i) {
        EXPECT_EQ(r->ne[i], c.ne[i]) << "dimension " << i;
    }
    for (int i = 0; i < GGML_MAX_SRC; ++i) {
        const std::string want = i < (int) c.srcs.size() ? c.srcs[i] : "";
        ggml_tensor * expected = want.empty() ? nullptr : want == "self" ? r : b.named(want);
        EXPECT_EQ(r->src[i], expected) << "source " << i;
    }
    EXPECT_EQ(r->grad != nullptr, c.has_grad);
    if (r->grad != nullptr) {
        EXPECT_EQ(r->grad->type, r->type);
        EXPECT_TRUE(ggml_are_same_shape(r->grad, r));
        EXPECT_EQ(r->grad->op, GGML_OP_NONE);
    }
}

// A constructor call that must stop with the quoted assertion text.
struct DeathCase {
    const char *                  name;
    std::function<void(Builder &)> build;
    const char *                  text;
};

TEST_ROW_NAME(DeathCase, name)

// The report line "GGML_ASSERT: file:line: condition" with the condition matched literally.
inline std::string assert_regex(const std::string & cond) {
    std::string escaped;
    for (char ch : cond) {
        if (std::string("\\^$.|?*+()[]{}").find(ch) != std::string::npos) {
            escaped += '\\';
        }
        escaped += ch;
    }
    return "GGML_ASSERT: [^\n]*:[0-9]+: " + escaped;
}

inline void expect_death(const DeathCase & c) {
    EXPECT_DEATH(
        {
            Builder b;
            c.build(b);
        },
        assert_regex(c.text));
}

inline float slot_f32(const ggml_tensor * t, int slot) {
    return ggml_get_op_params_f32(t, slot);
}

inline int32_t slot_i32(const ggml_tensor * t, int slot) {
    return ggml_get_op_params_i32(t, slot);
}

inline bool slots_zero_from(const ggml_tensor * t, int first) {
    for (int i = first; i < GGML_MAX_OP_PARAMS / 4; ++i) {
        if (t->op_params[i] != 0) {
            return false;
        }
    }
    return true;
}

} // namespace ops_test

// Table-driven suites: one TEST_P over the rows, each row named for what it probes.
#define OPS_NODE_SUITE(Suite, table)                                                                   \
    class Suite : public ::testing::TestWithParam<ops_test::NodeCase> {};                              \
    TEST_P(Suite, RecordsTheNode) { ops_test::expect_node(GetParam()); }                               \
    INSTANTIATE_TEST_SUITE_P(Table, Suite, ::testing::ValuesIn(table), test_names::param_name)

#define OPS_DEATH_SUITE(Suite, table)                                                                  \
    class Suite : public ::testing::TestWithParam<ops_test::DeathCase> {};                             \
    TEST_P(Suite, StopsWithTheAssertion) { ops_test::expect_death(GetParam()); }                       \
    INSTANTIATE_TEST_SUITE_P(Table, Suite, ::testing::ValuesIn(table), test_names::param_name)
