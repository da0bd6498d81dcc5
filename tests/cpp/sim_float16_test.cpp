// Models run in float16 on the NPU ("npu_float"): rounding on both paths, float16 native attributes, float16
// memory read and written, and the CPU's conversions of float32 memory charged as host time.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "sim_support.hpp"

namespace {

using nlohmann::json;
using simtest::Context;
using simtest::Mem;
using simtest::query_attr;

// The expected result where rounding overflows: the largest finite float16 is 65504, and
// magnitudes from 65520 up become infinity with their sign kept.
const float kInf = std::numeric_limits<float>::infinity();

// Binary16 to binary32 for normal and subnormal halves, written out from the format's definition.
float half_value(uint16_t h) {
    const int exponent = (h >> 10) & 0x1f;
    const float mantissa = static_cast<float>(h & 0x3ff);
    // A subnormal has no implicit leading one, so its mantissa counts steps of 2^-24; a normal
    // half adds 1024 for that bit. 0x3c00 has exponent 15 and mantissa 0, which gives 1024 * 2^-10
    // = 1. Exponent 31 gets no branch of its own, so callers must keep to finite halves, up to
    // 0x7bff = 2047 * 2^5 = 65504.
    const float magnitude =
        exponent == 0 ? std::ldexp(mantissa, -24) : std::ldexp(1024 + mantissa, exponent - 25);
    return (h & 0x8000) ? -magnitude : magnitude;
}

// With the default empty `ops` the output is the input itself, so a test that passes none sees the
// effect of rounding alone.
json half_model(std::vector<uint32_t> dims, json ops = json::array()) {
    return {{"npu_float", "float16"},
            {"inputs", {{{"name", "x"}, {"type", "float32"}, {"fmt", "undefined"}, {"dims", dims}}}},
            {"outputs", {{{"name", "y"}, {"ops", ops}}}}};
}

// Runs `model` once on a fresh context through the normal set, run and get calls, with float32 on
// both sides. `outputs` must be the element count of output 0. Failures are reported with EXPECT
// because gtest's ASSERT macros cannot be used in a function that returns a value.
std::vector<float> run_normal(const json& model, std::vector<float> x, size_t outputs) {
    Context c(model);
    EXPECT_TRUE(c.ok()) << rknn_sim_last_error();
    std::vector<float> y(outputs);
    EXPECT_EQ(simtest::set_float_input(c.get(), 0, x), RKNN_SUCC);
    EXPECT_EQ(rknn_run(c.get(), nullptr), RKNN_SUCC);
    EXPECT_EQ(simtest::get_float_output(c.get(), 0, y), RKNN_SUCC);
    return y;
}

struct RoundingCase {
    const char* what;
    float given;
    float npu;  // what the NPU computes with: the nearest float16, ties to even
};

// Between 1 and 2 float16 steps by 2^-10, so 1 + 2^-11 is a tie and goes to 1, whose mantissa is
// even, while 1 + 3 * 2^-11 goes up to 1 + 2^-9. Near the top the step is 32, so 65520 ties
// between 65504 and 65536 and overflows. Subnormals step by 2^-24: 3 * 2^-25 is one and a half
// steps and goes to two, 2^-23.
const RoundingCase kRounding[] = {
    {"one", 1.0f, 1.0f},
    {"tie below goes to even", 1.0f + std::ldexp(1.0f, -11), 1.0f},
    {"tie above goes to even", 1.0f + 3 * std::ldexp(1.0f, -11), 1.0f + std::ldexp(1.0f, -9)},
    {"just past a tie", 1.0f + std::ldexp(1.0f, -11) + std::ldexp(1.0f, -20), 1.0f + std::ldexp(1.0f, -10)},
    {"a tenth", 0.1f, 0.0999755859375f},
    {"largest half", 65504.0f, 65504.0f},
    {"below the overflow tie", 65519.0f, 65504.0f},
    {"the overflow tie", 65520.0f, kInf},
    {"far beyond", -70000.0f, -kInf},
    {"smallest subnormal", std::ldexp(1.0f, -24), std::ldexp(1.0f, -24)},
    {"half of it, a tie to zero", std::ldexp(1.0f, -25), 0.0f},
    {"a subnormal tie to even", 3 * std::ldexp(1.0f, -25), std::ldexp(1.0f, -23)},
    {"just past the zero tie", std::ldexp(1.0f, -25) + std::ldexp(1.0f, -40), std::ldexp(1.0f, -24)},
    {"just below the smallest normal", std::ldexp(1.0f, -14) - std::ldexp(1.0f, -26), std::ldexp(1.0f, -14)},
    {"negative", -2.71875f - std::ldexp(1.0f, -12), -2.71875f},
};

TEST(HalfRoundingTest, InputsAndOutputsAreRoundedToNearestEven) {
    std::vector<float> given, npu;
    for (const RoundingCase& k : kRounding) {
        given.push_back(k.given);
        npu.push_back(k.npu);
    }
    const auto n = static_cast<uint32_t>(given.size());
    // One run covers the whole table, an element per case. Comparing whole vectors works for the
    // infinities, which equal themselves, but could not work for NaN, which has its own test.
    EXPECT_EQ(run_normal(half_model({1, n}), given, n), npu);
    // The output is rounded too: thrice 1 + 2^-10 is 3 + 3 * 2^-10, halfway between two float16 neighbours.
    const json triple = json::array({{{"op", "scale"}, {"mul", 3}}});
    // The input 1 + 2^-10 is itself a float16, so only the output can round here. From 2 to 4 the
    // step is 2^-9, and of the neighbours 3 + 2^-9 and 3 + 2^-8 the second has the even mantissa.
    EXPECT_EQ(run_normal(half_model({1, 1}, triple), {1.0f + std::ldexp(1.0f, -10)}, 1),
              std::vector<float>{3.0f + std::ldexp(1.0f, -8)});
}

TEST(HalfRoundingTest, NanAndNegativeZeroSurvive) {
    const auto y = run_normal(half_model({1, 2}), {std::nanf(""), -0.0f}, 2);
    EXPECT_TRUE(std::isnan(y[0]));
    EXPECT_EQ(y[1], 0.0f);
    // -0.0f == 0.0f holds, so the comparison above passes for either zero and only the sign bit
    // shows that the minus was kept.
    EXPECT_TRUE(std::signbit(y[1]));
}

TEST(HalfRoundingTest, EveryHalfAndEveryMidpointBetweenNeighbours) {
    // All finite positive halves and the midpoints between neighbours (ties to even), in one run.
    std::vector<float> given, npu;
    // Each step uses h and h + 1, so the loop ends with the pair 0x7bfe and 0x7bff; one more would
    // reach 0x7c00, which is infinity and which half_value does not handle.
    for (uint16_t h = 0; h < 0x7bff; ++h) {
        const float low = half_value(h), high = half_value(static_cast<uint16_t>(h + 1));
        given.push_back(low);
        npu.push_back(low);
        given.push_back(low + (high - low) / 2);  // exact: float32 has the bits
        // The lowest bit of h is the lowest bit of the mantissa, so of two neighbours the one with
        // even h wins the tie. This also holds across a change of exponent: between 0x3bff and
        // 0x3c00 the midpoint goes up to 0x3c00, which is 1.
        npu.push_back((h & 1) == 0 ? low : high);
    }
    const auto n = static_cast<uint32_t>(given.size());
    const auto y = run_normal(half_model({1, n}), given, n);
    // ASSERT stops at the first mismatch and names its input, where comparing the vectors would
    // print tens of thousands of values.
    for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(y[i], npu[i]) << "given " << given[i];
}

TEST(HalfModelTest, WithoutTheKeyOrWithFloat32NothingIsRounded) {
    // Float32 holds this value exactly but float16 would round it to 1, so getting it back
    // unchanged proves that neither path rounded.
    const float fine = 1.0f + std::ldexp(1.0f, -20);
    for (const char* setting : {"", "float32"}) {
        json model = half_model({1, 1});
        if (*setting) {
            model["npu_float"] = setting;
        } else {
            // half_model writes the key in each model it builds, so the default is reached only by
            // taking the key out.
            model.erase("npu_float");
        }
        EXPECT_EQ(run_normal(model, {fine}, 1), std::vector<float>{fine}) << setting;
        // run_normal's context ends with that call, so the attribute needs a context of its own.
        Context c(model);
        EXPECT_EQ(query_attr(c.get(), RKNN_QUERY_NATIVE_INPUT_ATTR, 0)->type, RKNN_TENSOR_FLOAT32);
    }
}

TEST(HalfModelTest, AnUnknownNpuFloatIsRefusedWithItsReason) {
    json model = half_model({1, 1});
    model["npu_float"] = "bfloat16";
    // The bad value is refused when the context is created, before any input is set or run made.
    Context c(model);
    EXPECT_FALSE(c.ok());
    EXPECT_NE(
        std::string(rknn_sim_last_error()).find("model.npu_float must be float32 or float16, not 'bfloat16'"),
        std::string::npos)
        << rknn_sim_last_error();
}

// ---- attributes ----

// Float inputs of 3 and 5 channels, an int32 input and a quantised one; a 4-D and a 2-D output.
json mixed_model() {
    // Output `y` takes the 5-channel input and `z` the quantised one, so the outputs show both a
    // block layout and a float result that comes from int8 data.
    return {{"npu_float", "float16"},
            {"inputs",
             {{{"name", "img"}, {"type", "float32"}, {"dims", {1, 2, 3, 3}}},
              {{"name", "feat"}, {"type", "float32"}, {"dims", {1, 2, 3, 5}}},
              {{"name", "ids"}, {"type", "int32"}, {"fmt", "undefined"}, {"dims", {1, 4}}},
              {{"name", "q"},
               {"type", "int8"},
               {"fmt", "undefined"},
               {"dims", {1, 4}},
               {"quant", {{"scale", 0.5}, {"zero_point", 0}}}}}},
            {"outputs", {{{"name", "y"}, {"from", 1}}, {{"name", "z"}, {"from", 3}}}}};
}

// `dims` is a fixed-size array of which only the first `n_dims` entries belong to the shape.
std::vector<uint32_t> dims_of(const rknn_tensor_attr& a) { return {a.dims, a.dims + a.n_dims}; }

TEST(HalfAttributesTest, NativeAttributesReportFloat16AndTheNormalOnesTheFilesType) {
    Context c(mixed_model());
    ASSERT_TRUE(c.ok()) << rknn_sim_last_error();
    struct Expected {
        rknn_tensor_type type;
        rknn_tensor_format fmt;
        std::vector<uint32_t> dims;
        uint32_t size;
    };
    // Sizes are in bytes: `img` has 1 * 2 * 3 * 3 = 18 elements of 2 bytes. The 5 channels of
    // `feat` fill part of one 8-channel block, so its size counts the padding too: 1 * 1 * 2 * 3 *
    // 8 = 48 elements. The integer inputs keep their type, and int32 takes 4 * 4 = 16 bytes.
    const Expected inputs[] = {
        {RKNN_TENSOR_FLOAT16, RKNN_TENSOR_NHWC, {1, 2, 3, 3}, 18 * 2},
        {RKNN_TENSOR_FLOAT16, RKNN_TENSOR_NC1HWC2, {1, 1, 2, 3, 8}, 48 * 2},  // C2 = 8 float16 channels
        {RKNN_TENSOR_INT32, RKNN_TENSOR_UNDEFINED, {1, 4}, 16},
        {RKNN_TENSOR_INT8, RKNN_TENSOR_UNDEFINED, {1, 4}, 4},
    };
    for (uint32_t i = 0; i < 4; ++i) {
        auto a = query_attr(c.get(), RKNN_QUERY_NATIVE_INPUT_ATTR, i);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->type, inputs[i].type) << i;
        EXPECT_EQ(a->fmt, inputs[i].fmt) << i;
        EXPECT_EQ(dims_of(*a), inputs[i].dims) << i;
        EXPECT_EQ(a->size, inputs[i].size) << i;
        // The normal query keeps the type in the model file, so it differs from the native one
        // just for the two float inputs.
        EXPECT_EQ(query_attr(c.get(), RKNN_QUERY_INPUT_ATTR, i)->type,
                  i < 2 ? RKNN_TENSOR_FLOAT32 : inputs[i].type);
    }
    auto y = query_attr(c.get(), RKNN_QUERY_NATIVE_OUTPUT_ATTR, 0);
    auto y_nhwc = query_attr(c.get(), RKNN_QUERY_NATIVE_NHWC_OUTPUT_ATTR, 0);
    auto z = query_attr(c.get(), RKNN_QUERY_NATIVE_OUTPUT_ATTR, 1);
    ASSERT_TRUE(y && y_nhwc && z);
    EXPECT_EQ(y->type, RKNN_TENSOR_FLOAT16);
    EXPECT_EQ(dims_of(*y), (std::vector<uint32_t>{1, 1, 2, 3, 8}));
    EXPECT_EQ(y_nhwc->type, RKNN_TENSOR_FLOAT16);
    // The NHWC view has the real 5 channels, where the block layout above pads them to 8.
    EXPECT_EQ(dims_of(*y_nhwc), (std::vector<uint32_t>{1, 2, 3, 5}));
    EXPECT_EQ(z->type, RKNN_TENSOR_FLOAT16);
    EXPECT_EQ(query_attr(c.get(), RKNN_QUERY_OUTPUT_ATTR, 0)->type, RKNN_TENSOR_FLOAT32);
}

// ---- memory ----

rknn_sim_totals totals() {
    // The totals are asked for without a context, so they are not those of one model; tests take
    // them before and after the calls they measure and compare the two.
    rknn_sim_totals t{};
    rknn_sim_get_totals(&t);
    return t;
}

// Writes `value` as two float16 bytes by trying halves upwards from 0. `value` must be exactly a
// finite float16: for one such as 0.1f no half matches and the search would not end.
void put_half(unsigned char* at, float value) {
    uint16_t h = 0;  // the value is a half here, so the search finds it exactly
    while (half_value(h) != std::fabs(value)) ++h;
    // signbit, unlike a comparison with zero, also sees the minus of -0.0f.
    if (std::signbit(value)) h |= 0x8000;
    std::memcpy(at, &h, 2);
}

float get_half(const unsigned char* at) {
    uint16_t h;
    std::memcpy(&h, at, 2);
    return half_value(h);
}

// Input "x" float32 [1, 2, 3, C] NHWC, output "y" = x / 3 of the same shape, with host time per byte set
// and fetched.
class HalfMemoryTest : public ::testing::TestWithParam<uint32_t> {
  protected:
    static constexpr uint32_t kPixels = 6;
    // At 3 channels there are 18 elements, so a float32 input costs 72 * 1000 = 72000 ns and
    // fetching the output 18 * 2000 = 36000 ns.
    static constexpr double kSetNsPerByte = 1000, kGetNsPerElement = 2000;

    json model() const {
        // A third of most inputs is no exact float16, so the scale makes the output rounding
        // matter even when the inputs are exact.
        return {{"npu_float", "float16"},
                {"inputs_set_ns_per_byte", kSetNsPerByte},
                {"outputs_get_ns_per_element", kGetNsPerElement},
                {"inputs", {{{"name", "x"}, {"type", "float32"}, {"dims", {1, 2, 3, GetParam()}}}}},
                {"outputs", {{{"name", "y"}, {"ops", {{{"op", "scale"}, {"mul", 1.0 / 3}}}}}}}};
    }
    uint32_t count() const { return kPixels * GetParam(); }
    // Values that float16 holds exactly and, unless `exact`, others that it rounds.
    std::vector<float> given(bool exact) const {
        std::vector<float> x(count());
        // The multiples of 0.75 run from 0 to 9 and repeat after 13 elements. Since 13 shares no
        // factor with 3, 5 or 9 channels, an element read from a neighbouring pixel or channel has
        // a different value.
        for (uint32_t e = 0; e < count(); ++e)
            x[e] = static_cast<float>(e % 13) * 0.75f + (!exact && e % 2 ? 0.1f : 0.0f);
        return x;
    }
};

TEST_P(HalfMemoryTest, NativeFloat16MemoryMatchesTheNormalPathAtNoHostCost) {
    // put_half can store only exact float16 values, hence the exact inputs. The same values sent
    // through the normal path give the expected output.
    const std::vector<float> x = given(true);
    const std::vector<float> expected = run_normal(model(), x, count());
    Context c(model());
    ASSERT_TRUE(c.ok()) << rknn_sim_last_error();
    auto in = query_attr(c.get(), RKNN_QUERY_NATIVE_INPUT_ATTR, 0);
    auto out = query_attr(c.get(), RKNN_QUERY_NATIVE_OUTPUT_ATTR, 0);
    ASSERT_TRUE(in && out);
    Mem input(c.get(), in->size_with_stride), output(c.get(), out->size);
    ASSERT_EQ(rknn_set_io_mem(c.get(), input.get(), &*in), RKNN_SUCC);
    ASSERT_EQ(rknn_set_io_mem(c.get(), output.get(), &*out), RKNN_SUCC);
    const bool blocks = in->fmt == RKNN_TENSOR_NC1HWC2;
    const uint32_t c2 = blocks ? in->dims[4] : GetParam();
    for (uint32_t e = 0; e < count(); ++e) {
        const uint32_t pixel = e / GetParam(), ch = e % GetParam();
        // Blocks are stored one after another, each holding all pixels with c2 channels apiece.
        // With 9 channels and c2 = 8, element 17 is pixel 1, channel 8, so it lies in block 1 at
        // (1 * 6 + 1) * 8 + 0 = 56, byte 112.
        const uint32_t at = blocks ? (ch / c2 * kPixels + pixel) * c2 + ch % c2 : e;
        put_half(input.bytes() + at * 2, x[e]);
    }
    // Taken after run_normal and the binding, because the normal path above is charged host time
    // that must not count here.
    const rknn_sim_totals before = totals();
    ASSERT_EQ(input.sync(RKNN_MEMORY_SYNC_TO_DEVICE), RKNN_SUCC);
    ASSERT_EQ(rknn_run(c.get(), nullptr), RKNN_SUCC);
    ASSERT_EQ(output.sync(RKNN_MEMORY_SYNC_FROM_DEVICE), RKNN_SUCC);
    EXPECT_EQ(totals().host_time_ns, before.host_time_ns) << "nothing for the CPU to convert";
    // The input's layout depends on the channel count, but the output is read as blocks for all
    // three parameters, so dims[4] is its block width even at 3 channels.
    const uint32_t out_c2 = out->dims[4];
    for (uint32_t e = 0; e < count(); ++e) {
        const uint32_t pixel = e / GetParam(), ch = e % GetParam();
        const uint32_t at = (ch / out_c2 * kPixels + pixel) * out_c2 + ch % out_c2;
        ASSERT_EQ(get_half(output.bytes() + at * 2), expected[e]) << "element " << e;
    }
}

TEST_P(HalfMemoryTest, Float32MemoryIsConvertedByTheCpuAtItsHostTime) {
    // Half of these values need rounding, so a CPU conversion that rounded differently from the
    // normal path would show in the output.
    const std::vector<float> x = given(false);
    const std::vector<float> expected = run_normal(model(), x, count());
    Context c(model());
    ASSERT_TRUE(c.ok()) << rknn_sim_last_error();
    auto in = query_attr(c.get(), RKNN_QUERY_INPUT_ATTR, 0);  // float32 NHWC: the file's type and order
    auto out = query_attr(c.get(), RKNN_QUERY_OUTPUT_ATTR, 0);
    ASSERT_TRUE(in && out);
    Mem input(c.get(), count() * 4), output(c.get(), count() * 4);
    ASSERT_EQ(rknn_set_io_mem(c.get(), input.get(), &*in), RKNN_SUCC);
    ASSERT_EQ(rknn_set_io_mem(c.get(), output.get(), &*out), RKNN_SUCC);
    std::memcpy(input.bytes(), x.data(), x.size() * 4);
    const rknn_sim_totals before = totals();
    ASSERT_EQ(input.sync(RKNN_MEMORY_SYNC_TO_DEVICE), RKNN_SUCC);
    ASSERT_EQ(rknn_run(c.get(), nullptr), RKNN_SUCC);
    ASSERT_EQ(output.sync(RKNN_MEMORY_SYNC_FROM_DEVICE), RKNN_SUCC);
    // The input's type at rknn_inputs_set's rate (and its layout per byte when it is blocks natively); the
    // output's type and layout in one pass at rknn_outputs_get's rate.
    const bool blocks = GetParam() != 3;
    // The layout change costs 0.5 ns per float32 byte. With 5 channels the input has 120 bytes:
    // 120000 ns for the type, 60 for the layout and 60000 for the 30 output elements, 180060 in
    // all. With 3 channels the input stays NHWC and the total is 108000.
    const double layout = blocks ? 0.5 * count() * 4 : 0;
    EXPECT_EQ(totals().host_time_ns - before.host_time_ns,
              static_cast<uint64_t>(kSetNsPerByte * count() * 4 + layout + kGetNsPerElement * count()));
    EXPECT_EQ(std::vector<float>(output.floats(), output.floats() + count()), expected);
}

// 3 channels keep the input NHWC, 5 fill part of one block, and 9 need a second block that holds a
// single channel.
INSTANTIATE_TEST_SUITE_P(Channels, HalfMemoryTest, ::testing::Values(3u, 5u, 9u),
                         [](const auto& info) { return std::to_string(info.param) + "_channels"; });

TEST(HalfMemoryRefusalTest, OtherTypesAreRefused) {
    Context c(mixed_model());
    ASSERT_TRUE(c.ok()) << rknn_sim_last_error();
    // Far larger than either tensor needs, so the refusals below come from the type and not from
    // the size.
    Mem mem(c.get(), 1024);
    auto in = query_attr(c.get(), RKNN_QUERY_NATIVE_INPUT_ATTR, 0);
    auto out = query_attr(c.get(), RKNN_QUERY_NATIVE_OUTPUT_ATTR, 1);
    ASSERT_TRUE(in && out);
    // The attribute is the one the runtime reported, with nothing but its type changed.
    in->type = RKNN_TENSOR_INT16;
    EXPECT_EQ(rknn_set_io_mem(c.get(), mem.get(), &*in), RKNN_ERR_INPUT_INVALID);
    out->type = RKNN_TENSOR_INT8;
    EXPECT_EQ(rknn_set_io_mem(c.get(), mem.get(), &*out), RKNN_ERR_OUTPUT_INVALID);
}

// pass_through hands the NPU its native type: float16 bytes.
TEST(HalfPassThroughTest, TakesFloat16Bytes) {
    Context c(half_model({1, 2}));
    ASSERT_TRUE(c.ok()) << rknn_sim_last_error();
    uint16_t halves[2] = {0x3c00, 0xc000};  // 1 and -2
    float floats[2] = {1.0f, -2.0f};
    rknn_input in{};
    in.index = 0;
    in.pass_through = 1;
    in.buf = floats;
    in.size = sizeof floats;
    // Two float16 elements take 4 bytes and this buffer has 8. The refusal leaves the context
    // usable, as the next call on it succeeds.
    EXPECT_EQ(rknn_inputs_set(c.get(), 1, &in), RKNN_ERR_INPUT_INVALID) << "float32 bytes are not float16";
    in.buf = halves;
    in.size = sizeof halves;
    ASSERT_EQ(rknn_inputs_set(c.get(), 1, &in), RKNN_SUCC);
    ASSERT_EQ(rknn_run(c.get(), nullptr), RKNN_SUCC);
    std::vector<float> y(2);
    ASSERT_EQ(simtest::get_float_output(c.get(), 0, y), RKNN_SUCC);
    EXPECT_EQ(y, (std::vector<float>{1.0f, -2.0f}));
}

}  // namespace
