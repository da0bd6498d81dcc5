// The module's shape and layout rules: what each input accepts in the caller's layout, and the refusal texts.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "module_plain/layouts.hpp"
#include "module_plain/shapes.hpp"

namespace {

using vusk::module_plain::check_input_shape;
using vusk::module_plain::InputShapeRule;
using vusk::module_plain::make_shape_rule;
using vusk::module_plain::map_layout;
using Layout = vusk::base::InputLayout;
using Dims = vusk::base::Dims;
using Shape = std::vector<std::int64_t>;

rknn_tensor_attr attr_of(const std::vector<std::uint32_t>& dims, rknn_tensor_format fmt) {
    rknn_tensor_attr attr{};
    attr.n_dims = static_cast<std::uint32_t>(dims.size());
    // The copy does not check the size of the fixed array in attr, so dims must fit in it; the
    // tests here pass four at most. The entries after them stay zero from the initialisation
    // above.
    std::copy(dims.begin(), dims.end(), attr.dims);
    attr.fmt = fmt;
    return attr;
}

std::vector<std::uint32_t> dims_of(const rknn_tensor_attr& attr) {
    // Two pointers in braces select the iterator-range constructor, since a pointer does not
    // convert to an element. Only the first n_dims entries are taken, so the unused tail of the
    // array plays no part in comparisons.
    return {attr.dims, attr.dims + attr.n_dims};
}

// The message check_input_shape throws, or "" when it accepts.
std::string refusal(const Shape& got, const InputShapeRule& rule, bool batch = false) {
    try {
        // The input index is fixed at 0, which is why the messages expected through this helper
        // all say "index 0".
        check_input_shape(got, rule, 0, batch);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "";
}

TEST(ShapeRule, ASoftwareLayoutDescribesAnNhwcInputInNchwOrder) {
    rknn_tensor_attr attr = attr_of({1, 16, 16, 3}, RKNN_TENSOR_NHWC);
    // make_shape_rule also rewrites attr in place: dims 0, 3, 1, 2 of the stored order turn {1,
    // 16, 16, 3} into {1, 3, 16, 16}, and fmt follows. The empty third argument means no dynamic
    // range, so the rule's single shape comes from these dims.
    const InputShapeRule rule = make_shape_rule(attr, RKNN_TENSOR_NHWC, {}, true);
    EXPECT_EQ(dims_of(attr), (std::vector<std::uint32_t>{1, 3, 16, 16}));
    EXPECT_EQ(attr.fmt, RKNN_TENSOR_NCHW);
    EXPECT_EQ(rule.caller_fmt, RKNN_TENSOR_NCHW);
    EXPECT_EQ(rule.shapes, (std::vector<Dims>{{1, 3, 16, 16}}));
    EXPECT_FALSE(rule.dynamic);
}

TEST(ShapeRule, OtherLayoutsAndFormatsKeepTheStoredOrder) {
    struct Case {
        rknn_tensor_format caller_fmt;
        bool software_nchw;
    };
    // Each case breaks one condition for the reorder: the first leaves the software flag off, the
    // other two set it but have a caller format other than NHWC. The stored attribute is NHWC
    // throughout, so its own format is not enough to cause a reorder.
    for (const Case c :
         {Case{RKNN_TENSOR_NHWC, false}, Case{RKNN_TENSOR_NCHW, true}, Case{RKNN_TENSOR_UNDEFINED, true}}) {
        rknn_tensor_attr attr = attr_of({1, 16, 16, 3}, RKNN_TENSOR_NHWC);
        const InputShapeRule rule = make_shape_rule(attr, c.caller_fmt, {}, c.software_nchw);
        EXPECT_EQ(dims_of(attr), (std::vector<std::uint32_t>{1, 16, 16, 3})) << c.caller_fmt;
        EXPECT_EQ(rule.caller_fmt, c.caller_fmt);
        EXPECT_EQ(rule.shapes, (std::vector<Dims>{{1, 16, 16, 3}}));
    }
}

TEST(ShapeRule, ADynamicInputTakesItsRangeReorderedLikeItsDims) {
    rknn_tensor_attr attr = attr_of({1, 8, 8, 3}, RKNN_TENSOR_NHWC);
    // The second shape has unequal height and width on purpose: {1, 4, 2, 3} must become {1, 3, 4,
    // 2}, while a swap of the two would go unseen in the 8 by 8 shape.
    const InputShapeRule rule = make_shape_rule(attr, RKNN_TENSOR_NHWC, {{1, 8, 8, 3}, {1, 4, 2, 3}}, true);
    EXPECT_TRUE(rule.dynamic);
    EXPECT_EQ(rule.shapes, (std::vector<Dims>{{1, 3, 8, 8}, {1, 3, 4, 2}}));
}

TEST(ShapeRule, AnInputOfNoDimsTakesAnyShape) {
    rknn_tensor_attr attr = attr_of({}, RKNN_TENSOR_UNDEFINED);
    const InputShapeRule rule = make_shape_rule(attr, RKNN_TENSOR_UNDEFINED, {}, true);
    // An empty shape list stands for no constraint, so the check must accept and not report that
    // nothing matched.
    EXPECT_TRUE(rule.shapes.empty());
    EXPECT_EQ(refusal({7, 7, 7}, rule), "");
}

// One row of the table below. The rule carries the accepted shapes and the caller's format, and
// batch goes straight through to check_input_shape.
struct CheckCase {
    std::string name;
    InputShapeRule rule;
    Shape got;
    bool batch;
    std::string refusal;  // "" when accepted
};

class CheckShape : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CheckShape, AcceptsOrRefusesWithItsMessage) {
    const CheckCase& c = GetParam();
    // One comparison covers both outcomes, because the helper returns an empty text on acceptance;
    // a wrong refusal shows its message in the failure output.
    EXPECT_EQ(refusal(c.got, c.rule, c.batch), c.refusal);
}

const InputShapeRule kNchwImage{{{1, 3, 16, 16}}, false, RKNN_TENSOR_NCHW};
const InputShapeRule kNhwcImage{{{1, 16, 16, 3}}, false, RKNN_TENSOR_NHWC};
// The shapes are deliberately unsorted, since the refusal lists them in this order. {1, 2} is the
// entry that lets a batch of two-value samples through.
const InputShapeRule kDynamic{{{3, 2}, {1, 2}, {5, 2}}, true, RKNN_TENSOR_UNDEFINED};
const InputShapeRule kVector{{{1, 4}}, false, RKNN_TENSOR_UNDEFINED};

// The layout hint is added only when the given shape is the expected one in the other order; {1,
// 3, 16, 15} fits neither, so its message stops after the shapes. With batch set, the first dim is
// a sample count and one sample is checked: {8, 5} is reported as [1, 5], and {6, 2} passes
// against kDynamic as [1, 2] but fails where only [2, 2] is listed. The row names become test
// names, so they must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckShape,
    ::testing::Values(
        CheckCase{"exact", kNchwImage, {1, 3, 16, 16}, false, ""},
        CheckCase{
            "nhwc_given_to_nchw",
            kNchwImage,
            {1, 16, 16, 3},
            false,
            "Input shape mismatch at index 0: expected [1, 3, 16, 16], got [1, 16, 16, 3]; the array is laid "
            "out NHWC, but this session takes NCHW: transpose it, or create the session with the provider "
            "option layout set to \"nhwc\""},
        CheckCase{
            "nchw_given_to_nhwc",
            kNhwcImage,
            {1, 3, 16, 16},
            false,
            "Input shape mismatch at index 0: expected [1, 16, 16, 3], got [1, 3, 16, 16]; the array is laid "
            "out NCHW, but this session takes NHWC: transpose it, or create the session with the provider "
            "option layout set to \"nchw_software\""},
        CheckCase{"other_mismatch_has_no_hint",
                  kNchwImage,
                  {1, 3, 16, 15},
                  false,
                  "Input shape mismatch at index 0: expected [1, 3, 16, 16], got [1, 3, 16, 15]"},
        CheckCase{"rank", kVector, {4}, false, "Input shape mismatch at index 0: expected [1, 4], got [4]"},
        CheckCase{"dynamic_listed", kDynamic, {5, 2}, false, ""},
        CheckCase{"dynamic_unlisted",
                  kDynamic,
                  {4, 2},
                  false,
                  "Input shape mismatch at index 0: expected one of [3, 2], [1, 2], [5, 2], got [4, 2]"},
        CheckCase{"batch_of_samples", kVector, {8, 4}, true, ""},
        CheckCase{"batch_names_the_sample_shape",
                  kVector,
                  {8, 5},
                  true,
                  "Input shape mismatch at index 0: expected [1, 4], got [1, 5]"},
        CheckCase{"dynamic_batch_needs_a_listed_sample", kDynamic, {6, 2}, true, ""},
        CheckCase{"dynamic_batch_sample_unlisted",
                  InputShapeRule{{{2, 2}}, true, RKNN_TENSOR_UNDEFINED},
                  {6, 2},
                  true,
                  "Input shape mismatch at index 0: expected one of [2, 2], got [1, 2]"}),
    [](const auto& info) { return info.param.name; });

TEST(CheckShape, TheMessageNamesTheInputIndex) {
    try {
        // Called directly because the refusal helper cannot pass another index. If the shape were
        // accepted, FAIL would record that and leave the test without entering the catch.
        check_input_shape({2}, kVector, 3, false);
        FAIL() << "accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "Input shape mismatch at index 3: expected [1, 4], got [2]");
    }
}

TEST(Layout, EveryTextInAnyCase) {
    struct Case {
        const char* text;
        Layout layout;
        bool software_nchw;
    };
    // The software texts pair an NHWC engine layout with the flag set, the combination that makes
    // make_shape_rule present an NHWC input in NCHW order. Plain "nchw" leaves the flag off and
    // asks the engine itself for NCHW.
    for (const Case c :
         {Case{"nchw", Layout::NCHW, false}, Case{"Original", Layout::NCHW, false},
          Case{"NCHW_SOFTWARE", Layout::NHWC, true}, Case{"original_software", Layout::NHWC, true},
          Case{"nhwc", Layout::NHWC, false}, Case{"Any", Layout::ANY, false}}) {
        const auto choice = map_layout(c.text);
        EXPECT_EQ(choice.engine_layout, c.layout) << c.text;
        EXPECT_EQ(choice.software_nchw, c.software_nchw) << c.text;
    }
}

TEST(Layout, AnUnknownTextIsNamedAsGiven) {
    try {
        map_layout("NHWX");
        FAIL() << "accepted";
    } catch (const std::runtime_error& error) {
        // The text is quoted in its original case although matching ignores case, unlike an
        // unknown tp_mode, which is reported trimmed and lowered.
        EXPECT_EQ(std::string(error.what()), "Unknown layout: NHWX");
    }
}

}  // namespace
