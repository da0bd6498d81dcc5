// Dynamic input shapes: the range query, rknn_set_input_shapes and the current output attributes.
#include <gtest/gtest.h>

#include "sim_support.hpp"

namespace {

using nlohmann::json;
using simtest::Context;

// "img": uint8 NHWC, either [1, 2, 2, 3] or [1, 4, 4, 3]; "k": a static float32 [1]. Outputs "same"
// (img as it is) and "total" (sum of img).
json dynamic_model() {
    // The two img shapes take 12 and 48 bytes. The first one listed is in force until another is
    // chosen, and the tests rely on that.
    return R"({
        "inputs": [{"name": "img", "type": "uint8", "shapes": [[1, 2, 2, 3], [1, 4, 4, 3]]},
                   {"name": "k", "type": "float32", "dims": [1]}],
        "outputs": [{"name": "same", "from": 0}, {"name": "total", "from": 0, "ops": [{"op": "sum"}]}]
    })"_json;
}

// Describes one input for rknn_set_input_shapes, with the fields not set here left at zero. The
// dims are copied without a check, so the list must fit the 16 entries of the attribute's array.
rknn_tensor_attr shape_attr(uint32_t index, std::vector<uint32_t> dims, rknn_tensor_format fmt) {
    rknn_tensor_attr a{};
    a.index = index;
    a.n_dims = static_cast<uint32_t>(dims.size());
    std::copy(dims.begin(), dims.end(), a.dims);
    a.fmt = fmt;
    // Also used for float32 inputs such as k, whose shapes are accepted all the same, so the type
    // given here does not have to match the model's.
    a.type = RKNN_TENSOR_UINT8;
    return a;
}

// Sets img to `img_dims` (read in `fmt` order) and k to [1].
int set_shapes(rknn_context ctx, std::vector<uint32_t> img_dims, rknn_tensor_format fmt = RKNN_TENSOR_NHWC) {
    // k keeps its shape but has to be listed too, as a call with fewer attributes than inputs is
    // refused.
    rknn_tensor_attr attrs[2] = {shape_attr(0, img_dims, fmt), shape_attr(1, {1}, RKNN_TENSOR_UNDEFINED)};
    return rknn_set_input_shapes(ctx, 2, attrs);
}

// A failed query marks the test as failed but does not stop it, since ASSERT cannot be used in a
// function that returns a value.
std::vector<uint32_t> current_output_dims(rknn_context ctx, uint32_t index) {
    rknn_tensor_attr a{};
    a.index = index;
    EXPECT_EQ(rknn_query(ctx, RKNN_QUERY_CURRENT_OUTPUT_ATTR, &a, sizeof a), RKNN_SUCC);
    return std::vector<uint32_t>(a.dims, a.dims + a.n_dims);
}

TEST(DynamicRangeTest, ReportsTheListedShapes) {
    Context c(dynamic_model());
    ASSERT_TRUE(c.ok()) << rknn_sim_last_error();
    // The struct contains a table with room for many shapes, so it is kept on the heap and not on
    // the stack.
    auto range = std::make_unique<rknn_input_range>();
    range->index = 0;
    ASSERT_EQ(rknn_query(c.get(), RKNN_QUERY_INPUT_DYNAMIC_RANGE, range.get(), sizeof *range), RKNN_SUCC);
    EXPECT_EQ(range->shape_number, 2u);
    EXPECT_EQ(range->n_dims, 4u);
    EXPECT_EQ(range->fmt, RKNN_TENSOR_NHWC);
    EXPECT_STREQ(range->name, "img");
    // A row of the table is one shape, of which the first n_dims entries count, here four.
    EXPECT_EQ(std::vector<uint32_t>(range->dyn_range[0], range->dyn_range[0] + 4),
              (std::vector<uint32_t>{1, 2, 2, 3}));
    EXPECT_EQ(std::vector<uint32_t>(range->dyn_range[1], range->dyn_range[1] + 4),
              (std::vector<uint32_t>{1, 4, 4, 3}));

    // A static input answers too, with no shapes.
    *range = rknn_input_range{};
    // The reset cleared the index, so it must be set again. It also cleared the name, which means
    // "k" below cannot be mistaken for a leftover.
    range->index = 1;
    ASSERT_EQ(rknn_query(c.get(), RKNN_QUERY_INPUT_DYNAMIC_RANGE, range.get(), sizeof *range), RKNN_SUCC);
    EXPECT_EQ(range->shape_number, 0u);
    EXPECT_STREQ(range->name, "k");
}

TEST(SetInputShapesTest, NewShapeChangesBytesAndOutputs) {
    Context c(dynamic_model());
    ASSERT_EQ(set_shapes(c.get(), {1, 4, 4, 3}), RKNN_SUCC);
    // The new dims are visible straight after the shape call, before any data is set: "same"
    // follows img, while "total" stays at one element.
    EXPECT_EQ(current_output_dims(c.get(), 0), (std::vector<uint32_t>{1, 4, 4, 3}));
    EXPECT_EQ(current_output_dims(c.get(), 1), (std::vector<uint32_t>{1}));

    // The model's attributes keep the initial shape.
    rknn_tensor_attr model_attr{};
    ASSERT_EQ(rknn_query(c.get(), RKNN_QUERY_OUTPUT_ATTR, &model_attr, sizeof model_attr), RKNN_SUCC);
    // 12 is 1 x 2 x 2 x 3, the first listed shape, even though the current one has 48 elements.
    EXPECT_EQ(model_attr.n_elems, 12u);

    // Large enough for the new shape. The first attempt below declares just 12 of these bytes, so
    // the declared size is what gets refused.
    std::vector<uint8_t> img(48, 2);
    float k = 0;
    rknn_input in[2] = {{0, img.data(), 12, 0, RKNN_TENSOR_UINT8, RKNN_TENSOR_NHWC},
                        {1, &k, 4, 0, RKNN_TENSOR_FLOAT32, RKNN_TENSOR_UNDEFINED}};
    EXPECT_EQ(rknn_inputs_set(c.get(), 2, in), RKNN_ERR_INPUT_INVALID);  // bytes of the old shape
    in[0].size = 48;
    ASSERT_EQ(rknn_inputs_set(c.get(), 2, in), RKNN_SUCC);
    ASSERT_EQ(rknn_run(c.get(), nullptr), RKNN_SUCC);
    std::vector<float> same(48), total(1);
    ASSERT_EQ(simtest::get_float_output(c.get(), 0, same), RKNN_SUCC);
    ASSERT_EQ(simtest::get_float_output(c.get(), 1, total), RKNN_SUCC);
    EXPECT_EQ(same, std::vector<float>(48, 2.0f));
    // 48 elements of 2 add up to 96, so the sum ran over the new shape and not over the old 12
    // elements.
    EXPECT_EQ(total[0], 96.0f);
}

TEST(SetInputShapesTest, AttributesAreReadInTheOrderTheirFormatSays) {
    Context c(dynamic_model());
    // NCHW [1, 3, 4, 4] is NHWC [1, 4, 4, 3], which is listed.
    ASSERT_EQ(set_shapes(c.get(), {1, 3, 4, 4}, RKNN_TENSOR_NCHW), RKNN_SUCC);
    EXPECT_EQ(current_output_dims(c.get(), 0), (std::vector<uint32_t>{1, 4, 4, 3}));
    // NCHW [1, 4, 4, 3] would be NHWC [1, 4, 3, 4], which is not.
    EXPECT_EQ(set_shapes(c.get(), {1, 4, 4, 3}, RKNN_TENSOR_NCHW), RKNN_ERR_SHAPE_INVALID);
    // The refusal above does not block later calls: the other listed shape is still accepted.
    EXPECT_EQ(set_shapes(c.get(), {1, 2, 2, 3}, RKNN_TENSOR_NHWC), RKNN_SUCC);
    EXPECT_EQ(current_output_dims(c.get(), 0), (std::vector<uint32_t>{1, 2, 2, 3}));
}

TEST(SetInputShapesTest, NativeNchwInputsMapNhwcAttributes) {
    json m =
        R"({"inputs": [{"name": "x", "type": "float32", "fmt": "nchw", "shapes": [[1, 3, 2, 2], [1, 3, 5, 5]]}],
                 "outputs": [{"name": "y"}]})"_json;
    Context c(m);
    ASSERT_TRUE(c.ok()) << rknn_sim_last_error();
    // NHWC [1, 5, 5, 3] is NCHW [1, 3, 5, 5], the second shape listed. The output has no
    // operators, so its dims come back in the input's own NCHW order.
    rknn_tensor_attr a = shape_attr(0, {1, 5, 5, 3}, RKNN_TENSOR_NHWC);
    ASSERT_EQ(rknn_set_input_shapes(c.get(), 1, &a), RKNN_SUCC);
    EXPECT_EQ(current_output_dims(c.get(), 0), (std::vector<uint32_t>{1, 3, 5, 5}));
}

TEST(SetInputShapesTest, RefusalsChangeNothing) {
    Context c(dynamic_model());
    // Moves away from the initial shape first. Otherwise a refused call that fell back to the
    // initial shape would go unnoticed.
    ASSERT_EQ(set_shapes(c.get(), {1, 4, 4, 3}), RKNN_SUCC);
    struct Case {
        const char* what;
        std::vector<rknn_tensor_attr> attrs;
        int expected;
    };
    // In all rows but the first, the attribute for img is valid and asks for [1, 2, 2, 3], and the
    // fault lies elsewhere. An implementation that applied attributes one by one would have
    // changed img before finding it, so all of them must be checked before any is applied.
    const Case cases[] = {
        {"unlisted shape",
         {shape_attr(0, {1, 3, 3, 3}, RKNN_TENSOR_NHWC), shape_attr(1, {1}, RKNN_TENSOR_UNDEFINED)},
         RKNN_ERR_SHAPE_INVALID},
        {"another shape for a static input",
         {shape_attr(0, {1, 2, 2, 3}, RKNN_TENSOR_NHWC), shape_attr(1, {2}, RKNN_TENSOR_UNDEFINED)},
         RKNN_ERR_SHAPE_INVALID},
        {"fewer attributes than inputs",
         {shape_attr(0, {1, 2, 2, 3}, RKNN_TENSOR_NHWC)},
         RKNN_ERR_PARAM_INVALID},
        {"same index twice",
         {shape_attr(0, {1, 2, 2, 3}, RKNN_TENSOR_NHWC), shape_attr(0, {1}, RKNN_TENSOR_NHWC)},
         RKNN_ERR_INPUT_INVALID},
        {"index beyond the model",
         {shape_attr(0, {1, 2, 2, 3}, RKNN_TENSOR_NHWC), shape_attr(2, {1}, RKNN_TENSOR_UNDEFINED)},
         RKNN_ERR_INPUT_INVALID},
    };
    for (const Case& k : cases) {
        // A copy, because the table is const and the call takes a pointer to non-const attributes.
        auto attrs = k.attrs;
        EXPECT_EQ(rknn_set_input_shapes(c.get(), static_cast<uint32_t>(attrs.size()), attrs.data()),
                  k.expected)
            << k.what;
        EXPECT_EQ(current_output_dims(c.get(), 0), (std::vector<uint32_t>{1, 4, 4, 3})) << k.what;
    }
    auto too_many = shape_attr(0, {1, 2, 2, 3}, RKNN_TENSOR_NHWC);
    // Set by hand after building a normal attribute, since the array has 16 entries and copying 17
    // would run past it. The count must be refused before the dims are read.
    too_many.n_dims = 17;
    rknn_tensor_attr attrs[2] = {too_many, shape_attr(1, {1}, RKNN_TENSOR_UNDEFINED)};
    EXPECT_EQ(rknn_set_input_shapes(c.get(), 2, attrs), RKNN_ERR_PARAM_INVALID);
    EXPECT_EQ(rknn_set_input_shapes(c.get(), 2, nullptr), RKNN_ERR_PARAM_INVALID);
}

TEST(SetInputShapesTest, InputsMustBeSetAgainAfterTheirShapeChanges) {
    Context c(dynamic_model());
    // 12 bytes match the initial shape, so no shape call is needed before the first run.
    std::vector<uint8_t> img(12, 1);
    float k = 0;
    rknn_input in[2] = {{0, img.data(), 12, 0, RKNN_TENSOR_UINT8, RKNN_TENSOR_NHWC},
                        {1, &k, 4, 0, RKNN_TENSOR_FLOAT32, RKNN_TENSOR_UNDEFINED}};
    ASSERT_EQ(rknn_inputs_set(c.get(), 2, in), RKNN_SUCC);
    ASSERT_EQ(rknn_run(c.get(), nullptr), RKNN_SUCC);
    // Setting the same shapes again keeps the data; a new shape drops it, and the last results with it.
    ASSERT_EQ(set_shapes(c.get(), {1, 2, 2, 3}), RKNN_SUCC);
    // No new rknn_inputs_set comes before this run, so it succeeds on the data kept from above.
    ASSERT_EQ(rknn_run(c.get(), nullptr), RKNN_SUCC);
    ASSERT_EQ(set_shapes(c.get(), {1, 4, 4, 3}), RKNN_SUCC);
    std::vector<float> total(1);
    EXPECT_EQ(simtest::get_float_output(c.get(), 1, total), RKNN_ERR_OUTPUT_INVALID);
    // k kept its shape, but img now has no data, and one unset input is enough to refuse the run.
    EXPECT_EQ(rknn_run(c.get(), nullptr), RKNN_ERR_INPUT_INVALID);
}

TEST(SetInputShapesTest, ShapesTheGraphCannotCombineFailTheRun) {
    // x may be [1, 4] or [1, 8], but the graph adds the static y of [1, 4].
    json m = R"({"inputs": [{"name": "x", "type": "float32", "shapes": [[1, 4], [1, 8]]},
                            {"name": "y", "type": "float32", "dims": [1, 4]}],
                 "outputs": [{"name": "s", "ops": [{"op": "add", "input": 1}]}]})"_json;
    // The model loads because the first shape of x, [1, 4], does match y.
    Context c(m);
    ASSERT_TRUE(c.ok()) << rknn_sim_last_error();
    rknn_tensor_attr attrs[2] = {shape_attr(0, {1, 8}, RKNN_TENSOR_UNDEFINED),
                                 shape_attr(1, {1, 4}, RKNN_TENSOR_UNDEFINED)};
    // Accepted, because a shape is checked against its own input's list and not against the graph.
    // The clash of 8 elements with 4 surfaces in the output query and again in the run.
    ASSERT_EQ(rknn_set_input_shapes(c.get(), 2, attrs), RKNN_SUCC);
    rknn_tensor_attr out{};
    EXPECT_EQ(rknn_query(c.get(), RKNN_QUERY_CURRENT_OUTPUT_ATTR, &out, sizeof out), RKNN_ERR_SHAPE_INVALID);
    std::vector<float> x(8, 1.0f), y(4, 2.0f);
    ASSERT_EQ(simtest::set_float_input(c.get(), 0, x), RKNN_SUCC);
    ASSERT_EQ(simtest::set_float_input(c.get(), 1, y), RKNN_SUCC);
    EXPECT_EQ(rknn_run(c.get(), nullptr), RKNN_ERR_SHAPE_INVALID);

    // Going back to a shape that fits shows that the context survives a failed run.
    attrs[0] = shape_attr(0, {1, 4}, RKNN_TENSOR_UNDEFINED);
    ASSERT_EQ(rknn_set_input_shapes(c.get(), 2, attrs), RKNN_SUCC);
    x.resize(4);
    // x changed shape and lost its data, so it is set again. y kept its shape, and the values
    // given before the failed run still serve: 1 + 2 = 3 in all four places.
    ASSERT_EQ(simtest::set_float_input(c.get(), 0, x), RKNN_SUCC);
    ASSERT_EQ(rknn_run(c.get(), nullptr), RKNN_SUCC);
    std::vector<float> s(4);
    ASSERT_EQ(simtest::get_float_output(c.get(), 0, s), RKNN_SUCC);
    EXPECT_EQ(s, std::vector<float>(4, 3.0f));
}

}  // namespace
