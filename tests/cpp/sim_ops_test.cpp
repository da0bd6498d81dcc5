// Operator compute: each operator's values and the shape it reports, checked against hand-worked results.
#include <gtest/gtest.h>

#include <cmath>

#include "sim_support.hpp"

namespace {

using nlohmann::json;
using simtest::Context;

// One operator chain run on a two-input model. Both inputs share dims so that add and mul can
// combine them, and x and y must each hold as many values as dims multiply to. y is filled in even
// where the chain ignores it, because the test sets both inputs.
struct OpCase {
    const char* what;
    json ops;
    std::vector<uint32_t> dims;  // of both inputs
    std::vector<float> x, y;     // input 0 and input 1
    // The product of these must equal the size of expected, since the test compares the reported
    // element count with it.
    std::vector<uint32_t> out_dims;
    std::vector<float> expected;
};

// exp(ln 3) is 3, so softmax of [0, ln 3] is 1/4 and 3/4. It must stay above the table: objects in
// one file are initialized in order of definition, and the table reads it.
const float kLn3 = std::log(3.0f);

// Some rows guard a special case. exp(1000) overflows a float, yet softmax of two equal large
// values must still be 0.5 each. In the row with fill between two scales, [1 2 3] doubles to [2 4
// 6], fills to [2 4 6 2] and gains 1 for [3 5 7 3]. In the chain, [-4 2 4 6] halves to [-2 1 2 3],
// relu gives [0 1 2 3], adding 1 gives [1 2 3 4], and the sum is 10. A scale may leave out mul or
// add, which then have no effect.
const OpCase kOpCases[] = {
    {"no ops", json::array(), {3}, {1, -2, 3}, {0, 0, 0}, {3}, {1, -2, 3}},
    {"scale",
     R"([{"op": "scale", "mul": 2, "add": 1}])"_json,
     {1, 3},
     {1, 2, 3},
     {0, 0, 0},
     {1, 3},
     {3, 5, 7}},
    {"add", R"([{"op": "add", "input": 1}])"_json, {1, 3}, {1, 2, 3}, {10, 20, 30}, {1, 3}, {11, 22, 33}},
    {"mul", R"([{"op": "mul", "input": 1}])"_json, {1, 3}, {1, 2, 3}, {10, 20, 30}, {1, 3}, {10, 40, 90}},
    {"add of the same input",
     R"([{"op": "add", "input": 0}])"_json,
     {3},
     {1, 2, 3},
     {9, 9, 9},
     {3},
     {2, 4, 6}},
    {"relu", R"([{"op": "relu"}])"_json, {4}, {-1, 0, 2, -0.5}, {0, 0, 0, 0}, {4}, {0, 0, 2, 0}},
    {"softmax over the last axis",
     R"([{"op": "softmax"}])"_json,
     {2, 2},
     {0, kLn3, 1, 1},
     {0, 0, 0, 0},
     {2, 2},
     {0.25f, 0.75f, 0.5f, 0.5f}},
    {"softmax of large values",
     R"([{"op": "softmax"}])"_json,
     {1, 2},
     {1000, 1000},
     {0, 0},
     {1, 2},
     {0.5f, 0.5f}},
    {"sum", R"([{"op": "sum"}])"_json, {2, 3}, {1, 2, 3, 4, 5, 6}, {0, 0, 0, 0, 0, 0}, {1}, {21}},
    {"reshape",
     R"([{"op": "reshape", "dims": [3, 1, 2]}])"_json,
     {2, 3},
     {1, 2, 3, 4, 5, 6},
     {0, 0, 0, 0, 0, 0},
     {3, 1, 2},
     {1, 2, 3, 4, 5, 6}},
    // Two rows of three: [1 2 3] and [4 5 6] against weights [1 0 0] and [0 1 1] plus bias.
    {"dense",
     R"([{"op": "dense", "units": 2, "weights": [1, 0, 0, 0, 1, 1], "bias": [0.5, -0.5]}])"_json,
     {2, 3},
     {1, 2, 3, 4, 5, 6},
     {0, 0, 0, 0, 0, 0},
     {2, 2},
     {1.5f, 4.5f, 4.5f, 10.5f}},
    // [1, 2, 2] is one row of four values.
    {"dense over the trailing dims",
     R"([{"op": "dense", "units": 1, "weights": [1, 2, 3, 4]}])"_json,
     {1, 2, 2},
     {1, 1, 1, 2},
     {0, 0, 0, 0},
     {1, 1},
     {14}},
    // [3] is three rows of one value each.
    {"dense of a 1-D tensor",
     R"([{"op": "dense", "units": 2, "weights": [2, -1]}])"_json,
     {3},
     {1, 2, 3},
     {0, 0, 0},
     {3, 2},
     {2, -1, 4, -2, 6, -3}},
    {"fill repeats its input",
     R"([{"op": "fill", "dims": [2, 4]}])"_json,
     {3},
     {1, 2, 3},
     {0, 0, 0},
     {2, 4},
     {1, 2, 3, 1, 2, 3, 1, 2}},
    {"fill shorter than its input",
     R"([{"op": "fill", "dims": [2]}])"_json,
     {3},
     {1, 2, 3},
     {0, 0, 0},
     {2},
     {1, 2}},
    {"fill of an empty input", R"([{"op": "fill", "dims": [3]}])"_json, {0}, {}, {}, {3}, {0, 0, 0}},
    {"fill between in-place operators",
     R"([{"op": "scale", "mul": 2}, {"op": "fill", "dims": [4]}, {"op": "scale", "add": 1}])"_json,
     {3},
     {1, 2, 3},
     {0, 0, 0},
     {4},
     {3, 5, 7, 3}},
    {"a chain",
     R"([{"op": "scale", "mul": 0.5}, {"op": "relu"}, {"op": "add", "input": 1}, {"op": "sum"}])"_json,
     {4},
     {-4, 2, 4, 6},
     {1, 1, 1, 1},
     {1},
     {10}},
};

// The parameterized tests are registered under Operators/OpTest, so the plain OpTest tests further
// down can share the name.
class OpTest : public ::testing::TestWithParam<OpCase> {};

TEST_P(OpTest, ComputesTheExpectedValuesAndShape) {
    const OpCase& k = GetParam();
    // The chain always starts from input 0; input 1 enters only where an operator names it.
    json m = {{"inputs",
               {{{"name", "x"}, {"type", "float32"}, {"dims", k.dims}},
                {{"name", "y"}, {"type", "float32"}, {"dims", k.dims}}}},
              {"outputs", {{{"name", "out"}, {"from", 0}, {"ops", k.ops}}}}};
    Context c(m);
    ASSERT_TRUE(c.ok()) << rknn_sim_last_error();

    rknn_tensor_attr attr{};
    ASSERT_EQ(rknn_query(c.get(), RKNN_QUERY_OUTPUT_ATTR, &attr, sizeof attr), RKNN_SUCC);
    // Queried before the inputs are set or the model runs, so the shape has to follow from the
    // model alone.
    EXPECT_EQ(std::vector<uint32_t>(attr.dims, attr.dims + attr.n_dims), k.out_dims);
    EXPECT_EQ(attr.n_elems, k.expected.size());

    std::vector<float> x = k.x, y = k.y;
    ASSERT_EQ(simtest::set_float_input(c.get(), 0, x), RKNN_SUCC);
    ASSERT_EQ(simtest::set_float_input(c.get(), 1, y), RKNN_SUCC);
    ASSERT_EQ(rknn_run(c.get(), nullptr), RKNN_SUCC);
    std::vector<float> out(k.expected.size());
    ASSERT_EQ(simtest::get_float_output(c.get(), 0, out), RKNN_SUCC);
    // Softmax goes through exp and a division, so the values are compared within a small tolerance
    // and not for equality.
    for (size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i], k.expected[i], 1e-5f) << "element " << i;
}

INSTANTIATE_TEST_SUITE_P(Operators, OpTest, ::testing::ValuesIn(kOpCases),
                         [](const auto& info) { return simtest::case_name(info.param.what); });

TEST(OpTest, OutputsOfOneModelAreComputedIndependently) {
    // Both outputs start from the same input; the first one's operators must not leak into the second.
    json m = R"({"inputs": [{"name": "x", "type": "uint8", "dims": [1, 2]}],
                 "outputs": [{"name": "a", "ops": [{"op": "scale", "mul": 10}]},
                             {"name": "b", "ops": [{"op": "softmax"}]}]})"_json;
    Context c(m);
    std::vector<uint8_t> x{0, 0};
    // The size is in bytes: two uint8 elements.
    rknn_input in{0, x.data(), 2, 0, RKNN_TENSOR_UINT8, RKNN_TENSOR_UNDEFINED};
    ASSERT_EQ(rknn_inputs_set(c.get(), 1, &in), RKNN_SUCC);
    ASSERT_EQ(rknn_run(c.get(), nullptr), RKNN_SUCC);
    std::vector<float> a(2), b(2);
    ASSERT_EQ(simtest::get_float_output(c.get(), 0, a), RKNN_SUCC);
    ASSERT_EQ(simtest::get_float_output(c.get(), 1, b), RKNN_SUCC);
    EXPECT_EQ(a, (std::vector<float>{0, 0}));
    // Two equal values share the softmax evenly.
    EXPECT_EQ(b, (std::vector<float>{0.5f, 0.5f}));
}

// Operators after a fill rewrite its tensor, never the input the other outputs start from; the storage of
// one run's outputs is reused by the next.
TEST(OpTest, FillLeavesItsInputAloneRunAfterRun) {
    // Output a grows the two inputs to three before scaling them; output b passes the same input
    // through untouched, so any write to the input shows up there.
    json m = R"({"inputs": [{"name": "x", "type": "float32", "dims": [2]}],
                 "outputs": [{"name": "a", "ops": [{"op": "fill", "dims": [3]}, {"op": "scale", "mul": 10}]},
                             {"name": "b"}]})"_json;
    Context c(m);
    // The second round uses other values, so results left over from the first would fail the
    // comparison.
    for (float base : {1.0f, 5.0f}) {
        std::vector<float> x{base, base + 1}, a(3), b(2);
        ASSERT_EQ(simtest::set_float_input(c.get(), 0, x), RKNN_SUCC);
        ASSERT_EQ(rknn_run(c.get(), nullptr), RKNN_SUCC);
        ASSERT_EQ(simtest::get_float_output(c.get(), 0, a), RKNN_SUCC);
        ASSERT_EQ(simtest::get_float_output(c.get(), 1, b), RKNN_SUCC);
        // For base 1 the input [1 2] fills to [1 2 1] and scales to [10 20 10]; for base 5 the
        // result is [50 60 50].
        EXPECT_EQ(a, (std::vector<float>{10 * base, 10 * base + 10, 10 * base}));
        EXPECT_EQ(b, x);
    }
}

TEST(OpTest, EmptyTensorsRun) {
    // Zero rows of three: softmax has no row to work on, and sum still yields one element.
    json m = R"({"inputs": [{"name": "x", "type": "float32", "dims": [0, 3]}],
                 "outputs": [{"name": "s", "ops": [{"op": "softmax"}, {"op": "sum"}]}]})"_json;
    Context c(m);
    ASSERT_TRUE(c.ok()) << rknn_sim_last_error();
    // A null buffer is accepted here because the tensor takes zero bytes.
    rknn_input in{0, nullptr, 0, 0, RKNN_TENSOR_FLOAT32, RKNN_TENSOR_UNDEFINED};
    ASSERT_EQ(rknn_inputs_set(c.get(), 1, &in), RKNN_SUCC);
    ASSERT_EQ(rknn_run(c.get(), nullptr), RKNN_SUCC);
    // Starts at -1, so the 0 expected below must have been written by the call.
    std::vector<float> s(1, -1.0f);
    ASSERT_EQ(simtest::get_float_output(c.get(), 0, s), RKNN_SUCC);
    EXPECT_EQ(s[0], 0.0f);
}

}  // namespace
