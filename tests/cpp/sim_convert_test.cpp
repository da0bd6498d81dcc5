// Input conversion: every element type to float32, and NCHW/NHWC layouts to the model's native one.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "sim_support.hpp"

namespace {

using nlohmann::json;
using simtest::Context;

// A float32 input of `dims` (native layout `fmt`) passed through unchanged to output 0.
json identity_model(std::vector<uint32_t> dims, const char* fmt = nullptr) {
    // Each inner pair starts with a string, so nlohmann::json builds an object from this list; the
    // braces around `input` below then wrap it in a one-element array.
    json input = {{"name", "x"}, {"type", "float32"}, {"dims", dims}};
    // A null `fmt` leaves the key out altogether, so the model falls back to its default layout.
    if (fmt) input["fmt"] = fmt;
    return {{"inputs", {input}}, {"outputs", {{{"name", "y"}}}}};
}

template <class T>
std::vector<unsigned char> bytes_of(std::vector<T> values) {
    // The size is counted in bytes, so six int64 values give 48. The type is fixed by the caller
    // because std::vector<bool> has no data(); the bool row therefore passes uint8_t.
    std::vector<unsigned char> out(values.size() * sizeof(T));
    std::memcpy(out.data(), values.data(), out.size());
    return out;
}

// Sets input 0 from raw bytes, runs, and returns output 0 (n floats); fails the test on any error.
std::vector<float> convert(Context& c, std::vector<unsigned char> data, rknn_tensor_type type,
                           rknn_tensor_format fmt, size_t n) {
    // The zero after the size is pass_through: the runtime has to convert type and layout itself.
    // `data` is a by-value parameter, so the buffer lives until the run and the read below are
    // done.
    rknn_input in{0, data.data(), static_cast<uint32_t>(data.size()), 0, type, fmt};
    // EXPECT rather than ASSERT, since an ASSERT returns without a value and cannot stand in a
    // function that returns a vector.
    EXPECT_EQ(rknn_inputs_set(c.get(), 1, &in), RKNN_SUCC);
    EXPECT_EQ(rknn_run(c.get(), nullptr), RKNN_SUCC);
    // The filler matches no expected value, so an element the runtime leaves unwritten shows up in
    // the comparison.
    std::vector<float> out(n, -12345.0f);
    EXPECT_EQ(simtest::get_float_output(c.get(), 0, out), RKNN_SUCC);
    return out;
}

// One element type: the bytes a caller would hand over and the floats that must come back. Both
// lists need six entries, because the test loads a {2, 3} model.
struct TypeCase {
    const char* what;
    rknn_tensor_type type;
    std::vector<unsigned char> data;  // six elements
    // Compared exactly, so integers float32 cannot hold are written already rounded: 16777217 is
    // 2^24 + 1, halfway between two floats, and goes to the even one, 16777216.
    std::vector<float> expected;
};

const float kInf = std::numeric_limits<float>::infinity();

// For the half 0x3555 the exponent bits are 13 and the mantissa 341, which gives (1 + 341/1024) *
// 2^(13-15) = 0.333251953125. NaN has no row here, as it would compare unequal even to itself.
const TypeCase kTypeCases[] = {
    {"float32",
     RKNN_TENSOR_FLOAT32,
     bytes_of<float>({1.5f, -2.0f, 0.0f, 1e-30f, 3e38f, -kInf}),
     {1.5f, -2.0f, 0.0f, 1e-30f, 3e38f, -kInf}},
    // 1, -2, 1/3 rounded, the smallest subnormal 2^-24, the largest finite 65504, minus infinity.
    {"float16",
     RKNN_TENSOR_FLOAT16,
     bytes_of<uint16_t>({0x3C00, 0xC000, 0x3555, 0x0001, 0x7BFF, 0xFC00}),
     {1.0f, -2.0f, 0.333251953125f, 5.9604644775390625e-8f, 65504.0f, -kInf}},
    {"int8", RKNN_TENSOR_INT8, bytes_of<int8_t>({-128, 127, 0, -1, 5, -5}), {-128, 127, 0, -1, 5, -5}},
    {"uint8", RKNN_TENSOR_UINT8, bytes_of<uint8_t>({0, 255, 128, 1, 254, 7}), {0, 255, 128, 1, 254, 7}},
    {"int16",
     RKNN_TENSOR_INT16,
     bytes_of<int16_t>({-32768, 32767, 0, -1, 300, -300}),
     {-32768, 32767, 0, -1, 300, -300}},
    {"uint16",
     RKNN_TENSOR_UINT16,
     bytes_of<uint16_t>({0, 65535, 32768, 1, 256, 9}),
     {0, 65535, 32768, 1, 256, 9}},
    {"int32",
     RKNN_TENSOR_INT32,
     bytes_of<int32_t>({INT32_MIN, INT32_MAX, 0, -1, 16777217, -7}),
     {-2147483648.0f, 2147483648.0f, 0, -1, 16777216.0f, -7}},
    {"uint32",
     RKNN_TENSOR_UINT32,
     bytes_of<uint32_t>({0, UINT32_MAX, 1, 100000, 3000000000u, 2}),
     {0, 4294967296.0f, 1, 100000, 3000000000.0f, 2}},
    {"int64",
     RKNN_TENSOR_INT64,
     bytes_of<int64_t>({INT64_MIN, INT64_MAX, 0, -1, 1LL << 40, -(1LL << 40)}),
     {-9.223372036854775808e18f, 9.223372036854775808e18f, 0, -1, 1099511627776.0f, -1099511627776.0f}},
    // Any nonzero byte is true.
    {"bool", RKNN_TENSOR_BOOL, bytes_of<uint8_t>({0, 1, 2, 255, 0, 128}), {0, 1, 1, 1, 0, 1}},
};

// Instantiated tests get the prefix AllTypes/, so the plain TEST of the same name below belongs to
// a separate suite.
class TypeConversionTest : public ::testing::TestWithParam<TypeCase> {};

TEST_P(TypeConversionTest, ElementsBecomeFloat32) {
    const TypeCase& k = GetParam();
    Context c(identity_model({2, 3}));
    ASSERT_TRUE(c.ok());
    // An undefined layout on a 2-D input leaves the order alone, so a difference here comes from
    // the element conversion.
    EXPECT_EQ(convert(c, k.data, k.type, RKNN_TENSOR_UNDEFINED, 6), k.expected);
}

// The label becomes part of the test's name, so each `what` in the table must be unique and hold
// only characters gtest accepts there.
INSTANTIATE_TEST_SUITE_P(AllTypes, TypeConversionTest, ::testing::ValuesIn(kTypeCases),
                         [](const auto& info) { return std::string(info.param.what); });

TEST(TypeConversionTest, HalfNanAndNegativeZero) {
    Context c(identity_model({1, 2}));
    auto out =
        convert(c, bytes_of<uint16_t>({0x7E00, 0x8000}), RKNN_TENSOR_FLOAT16, RKNN_TENSOR_UNDEFINED, 2);
    // 0x7E00 has all exponent bits set and a nonzero mantissa, which is NaN; isnan is needed
    // because no equality check can succeed on it.
    EXPECT_TRUE(std::isnan(out[0]));
    EXPECT_EQ(out[1], 0.0f);
    // -0.0f == 0.0f holds, so the check above passes for either zero and only the sign bit tells
    // them apart.
    EXPECT_TRUE(std::signbit(out[1]));
}

// One pairing of native and given layout. The dims must multiply to 12, the number of values the
// test sends. In the first row H=2, W=3, C=2: output 1 is h=0, w=0, c=1, which sits at (1*2 + 0)*3
// + 0 = 6 in NCHW.
struct LayoutCase {
    const char* what;
    std::vector<uint32_t> model_dims;  // native order
    const char* model_fmt;             // null: the default for 4-D, NHWC
    rknn_tensor_format given;
    std::vector<float> expected;  // output 0 for the input values 0, 1, 2, ... in the given order
};

// Values 0..11 in the given order; the expected lists were worked out by hand from the index formulas
// NCHW: ((n*C + c)*H + h)*W + w and NHWC: ((n*H + h)*W + w)*C + c.
const LayoutCase kLayoutCases[] = {
    {"NCHW into NHWC", {1, 2, 3, 2}, nullptr, RKNN_TENSOR_NCHW, {0, 6, 1, 7, 2, 8, 3, 9, 4, 10, 5, 11}},
    {"NCHW into NHWC with a batch of two",
     {2, 1, 2, 3},
     "nhwc",
     RKNN_TENSOR_NCHW,
     {0, 2, 4, 1, 3, 5, 6, 8, 10, 7, 9, 11}},
    {"NHWC into NHWC is taken as it is",
     {1, 2, 3, 2},
     nullptr,
     RKNN_TENSOR_NHWC,
     {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
    {"undefined into NHWC is taken as it is",
     {1, 2, 3, 2},
     nullptr,
     RKNN_TENSOR_UNDEFINED,
     {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
    {"NHWC into NCHW", {1, 2, 2, 3}, "nchw", RKNN_TENSOR_NHWC, {0, 2, 4, 6, 8, 10, 1, 3, 5, 7, 9, 11}},
    {"NCHW into NCHW is taken as it is",
     {1, 2, 2, 3},
     "nchw",
     RKNN_TENSOR_NCHW,
     {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
    {"NCHW into an undefined 4-D layout is taken as it is",
     {1, 2, 3, 2},
     "undefined",
     RKNN_TENSOR_NCHW,
     {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
    {"NCHW on a 2-D input is taken as it is",
     {3, 4},
     nullptr,
     RKNN_TENSOR_NCHW,
     {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
};

class LayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(LayoutTest, InputArrivesInTheNativeLayout) {
    const LayoutCase& k = GetParam();
    Context c(identity_model(k.model_dims, k.model_fmt));
    ASSERT_TRUE(c.ok()) << rknn_sim_last_error();
    std::vector<float> values(12);
    // Each value equals its own position in the given order, so the output reads directly as a
    // list of source indices.
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
    EXPECT_EQ(convert(c, bytes_of(values), RKNN_TENSOR_FLOAT32, k.given, 12), k.expected);
}

INSTANTIATE_TEST_SUITE_P(Layouts, LayoutTest, ::testing::ValuesIn(kLayoutCases), [](const auto& info) {
    std::string name = info.param.what;
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
});

TEST(LayoutTest, TypeAndLayoutConvertTogether) {
    Context c(identity_model({1, 2, 3, 2}));
    std::vector<uint8_t> values(12);
    // The values run from 200 to 211: they fit in uint8 but lie above 127, so reading them as
    // signed would turn 200 into -56.
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<uint8_t>(200 + i);
    auto out = convert(c, bytes_of(values), RKNN_TENSOR_UINT8, RKNN_TENSOR_NCHW, 12);
    // The same permutation as the first layout row, with 200 added to each entry.
    EXPECT_EQ(out, (std::vector<float>{200, 206, 201, 207, 202, 208, 203, 209, 204, 210, 205, 211}));
}

}  // namespace
