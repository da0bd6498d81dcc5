// Quantised tensors: the rounding rule at both ends of each type, normalisation, pass_through, want_float,
// the attributes that report scale and zero point, zero-copy memory of either type, and the host time.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "sim_support.hpp"

namespace {

using nlohmann::json;
using simtest::Context;
using simtest::Mem;
using simtest::query_attr;

// Checks how values become 8-bit codes and back on each route through the runtime: inputs set by
// value or as ready codes, outputs fetched as codes or floats, and memory bound for zero-copy use.
// Small model builders supply the JSON, and npu_value() recomputes the expected result
// independently of the runtime. The usual path is to load a Context, set an input, run, then fetch
// the output. Tests of host time read totals() before and after a step and compare the difference,
// since the counters keep running across calls.
rknn_sim_totals totals() {
    rknn_sim_totals t{};
    rknn_sim_get_totals(&t);
    return t;
}

// Float input "x" [1, n] to output "y", its values quantised as `type` with scale and zero point.
json quantised_output_model(const char* type, double scale, int zp, size_t n) {
    // The output has no ops, so it carries the input's values unchanged and quantising them is the
    // only arithmetic under test.
    json m = {
        {"inputs", {{{"name", "x"}, {"type", "float32"}, {"dims", {1, n}}}}},
        {"outputs", {{{"name", "y"}, {"type", type}, {"quant", {{"scale", scale}, {"zero_point", zp}}}}}}};
    return m;
}

int get_output(rknn_context ctx, uint32_t index, bool want_float, void* buf, size_t bytes) {
    rknn_output o{};
    o.want_float = want_float ? 1 : 0;
    // The caller supplies the buffer, so bytes has to match what the output needs: one per element
    // for codes, four for floats. A buffer one byte short is refused, as the host time test
    // checks.
    o.is_prealloc = 1;
    o.index = index;
    o.buf = buf;
    o.size = static_cast<uint32_t>(bytes);
    return rknn_outputs_get(ctx, 1, &o, nullptr);
}

// One value and the code it must become. The real value expected back is derived from code, zp and
// scale, so it needs no field.
struct RuleCase {
    const char* what;
    const char* type;
    double scale;
    int zp;
    float value;
    int code;
};

// The code is value / scale, rounded with ties away from zero, plus the zero point, then clamped
// to the type's range. Rounding comes before the zero point is added: -3 / 2 = -1.5 rounds to -2
// and gives 126, while rounding -1.5 + 128 = 126.5 afterwards would give 127. The scales are
// powers of two, so the ties are exact in float32.
const RuleCase kRuleCases[] = {
    {"int8 zero at the zero point", "int8", 0.5, -3, 0.0f, -3},
    {"int8 tie up away from zero", "int8", 0.5, 0, 0.25f, 1},
    {"int8 tie down away from zero", "int8", 0.5, 0, -0.25f, -1},
    {"int8 tie 2.5 to 3, not to even", "int8", 0.5, 0, 1.25f, 3},
    {"int8 tie -2.5 to -3", "int8", 0.5, 0, -1.25f, -3},
    {"int8 below a tie rounds down", "int8", 0.5, 0, 0.2f, 0},
    {"int8 top end", "int8", 1.0, 0, 127.0f, 127},
    {"int8 saturates above", "int8", 1.0, 0, 128.0f, 127},
    {"int8 bottom end", "int8", 1.0, 0, -128.0f, -128},
    {"int8 saturates below", "int8", 1.0, 0, -1e30f, -128},
    {"int8 zero point shifts the range", "int8", 1.0, 100, 30.0f, 127},
    {"uint8 bottom end", "uint8", 0.25, 0, 0.0f, 0},
    {"uint8 saturates below", "uint8", 0.25, 0, -1.0f, 0},
    {"uint8 top end", "uint8", 0.25, 0, 63.75f, 255},
    {"uint8 saturates above", "uint8", 0.25, 0, 64.0f, 255},
    {"uint8 tie with a zero point", "uint8", 2.0, 128, 3.0f, 130},
    {"uint8 negative tie", "uint8", 2.0, 128, -3.0f, 126},
};

// Holds nothing; the row from GetParam() is all that varies between tests.
class QuantRuleTest : public ::testing::TestWithParam<RuleCase> {};

// Codes with want_float 0, their real values with want_float 1: a board's quantisation error shows in both.
TEST_P(QuantRuleTest, OutputsAreQuantisedByTheRule) {
    const RuleCase& k = GetParam();
    Context c(quantised_output_model(k.type, k.scale, k.zp, 1));
    ASSERT_TRUE(c.ok()) << rknn_sim_last_error();
    std::vector<float> x{k.value};
    ASSERT_EQ(simtest::set_float_input(c.get(), 0, x), RKNN_SUCC);
    ASSERT_EQ(rknn_run(c.get(), nullptr), RKNN_SUCC);
    unsigned char code = 0;
    ASSERT_EQ(get_output(c.get(), 0, false, &code, 1), RKNN_SUCC);
    // The byte is read unsigned, so an int8 code has to be reinterpreted: 253 stands for -3.
    const int got = std::string(k.type) == "int8" ? static_cast<int8_t>(code) : code;
    EXPECT_EQ(got, k.code);
    float real = 0;
    ASSERT_EQ(get_output(c.get(), 0, true, &real, sizeof real), RKNN_SUCC);
    // The float is rebuilt from the code, not taken from the original value. With scale 0.5, an
    // input of 1.25 has code 3 and comes back as 1.5.
    EXPECT_EQ(real, static_cast<float>(k.code - k.zp) * static_cast<float>(k.scale));
}

INSTANTIATE_TEST_SUITE_P(Codes, QuantRuleTest, ::testing::ValuesIn(kRuleCases),
                         [](const auto& info) { return simtest::case_name(info.param.what); });

// Input "x" int8 [1, 2, 2, 3] NHWC, scale 0.5, zero point -10, per-channel mean and std; output "y" its
// values as the NPU computes with them, float32.
json quantised_input_model() {
    // With this scale and zero point the codes cover (-128 + 10) * 0.5 = -59 up to (127 + 10) *
    // 0.5 = 68.5, and normalised values outside that range saturate.
    return {{"inputs",
             {{{"name", "x"},
               {"type", "int8"},
               {"dims", {1, 2, 2, 3}},
               {"quant", {{"scale", 0.5}, {"zero_point", -10}}},
               {"mean", {10, 20, 30}},
               {"std", {2, 4, 0.5}}}}},
            {"outputs", {{{"name", "y"}}}}};
}

// What the NPU computes with for value v of channel c of quantised_input_model().
float npu_value(float v, int c) {
    const float mean[] = {10, 20, 30}, std_dev[] = {2, 4, 0.5};
    const float steps = ((v - mean[c]) / std_dev[c]) / 0.5f;
    // std::round takes ties away from zero, and the zero point is added after it, as in the rule
    // table. For 23 in channel 1: (23 - 20) / 4 = 0.75, which is 1.5 steps, rounded to 2, code -8,
    // and the function returns 1.0.
    const int code = std::clamp(static_cast<int>(std::round(steps)) - 10, -128, 127);
    return static_cast<float>(code + 10) * 0.5f;
}

// Four pixels of three channels, chosen to reach the edges: 255 in channel 0 saturates at 127, 0
// in channel 2 would be -130 and stops at -128, and 23 and 21 in channel 1 fall on ties.
const std::vector<uint8_t> kPixels{0, 20, 30, 255, 23, 100, 13, 21, 31, 12, 255, 0};

TEST(QuantInputTest, ValuesAreNormalisedAndQuantised) {
    Context c(quantised_input_model());
    ASSERT_TRUE(c.ok()) << rknn_sim_last_error();
    // Copied because rknn_input takes a non-const buffer pointer and kPixels is const.
    std::vector<uint8_t> x = kPixels;
    // The fields are index, buffer, size in bytes, pass_through, type and layout. With
    // pass_through at 0 the runtime normalises and quantises the bytes.
    rknn_input in{0, x.data(), 12, 0, RKNN_TENSOR_UINT8, RKNN_TENSOR_NHWC};
    ASSERT_EQ(rknn_inputs_set(c.get(), 1, &in), RKNN_SUCC);
    ASSERT_EQ(rknn_run(c.get(), nullptr), RKNN_SUCC);
    std::vector<float> y(12);
    ASSERT_EQ(simtest::get_float_output(c.get(), 0, y), RKNN_SUCC);
    // In NHWC order the channel is the fastest-moving index, so i % 3 picks the mean and std.
    for (size_t i = 0; i < 12; ++i) EXPECT_EQ(y[i], npu_value(kPixels[i], i % 3)) << "element " << i;
}

// A fault rule's first value is the value given, as through memory, not what the NPU computes with.
TEST(QuantInputTest, FaultRulesSeeTheValueGiven) {
    json m = quantised_input_model();
    // A given 30 in channel 0 is normalised to (30 - 10) / 2 = 10, so a rule that looked at the
    // computed value would not fire.
    m["faults"] = {{{"call", "rknn_run"}, {"code", -7}, {"when_first_value", 30}}};
    Context c(m);
    // Both values go through the same context, so the second pass also shows that a run works
    // again after one that the rule failed.
    for (uint8_t first : {uint8_t{30}, uint8_t{31}}) {
        std::vector<uint8_t> x = kPixels;
        x[0] = first;
        rknn_input in{0, x.data(), 12, 0, RKNN_TENSOR_UINT8, RKNN_TENSOR_NHWC};
        ASSERT_EQ(rknn_inputs_set(c.get(), 1, &in), RKNN_SUCC);
        EXPECT_EQ(rknn_run(c.get(), nullptr), first == 30 ? -7 : RKNN_SUCC) << int(first);
    }
}

TEST(QuantInputTest, NchwValuesTakeTheirChannelsMeanAndStd) {
    Context c(quantised_input_model());
    std::vector<float> nchw(12);
    // Element i belongs to channel i % 3 and pixel i / 3, and NCHW stores the 4 pixels of a
    // channel together. Element 5 is channel 2 of pixel 1, so it moves to 2 * 4 + 1 = 9.
    for (size_t i = 0; i < 12; ++i) nchw[(i % 3) * 4 + i / 3] = kPixels[i];  // NHWC to NCHW
    ASSERT_EQ(simtest::set_float_input(c.get(), 0, nchw, RKNN_TENSOR_NCHW), RKNN_SUCC);
    ASSERT_EQ(rknn_run(c.get(), nullptr), RKNN_SUCC);
    std::vector<float> y(12);
    ASSERT_EQ(simtest::get_float_output(c.get(), 0, y), RKNN_SUCC);
    // The output is still in NHWC order, so the expected values are the same as for the uint8
    // input.
    for (size_t i = 0; i < 12; ++i) EXPECT_EQ(y[i], npu_value(kPixels[i], i % 3)) << "element " << i;
}

TEST(QuantInputTest, PassThroughTakesCodesAndRefusesAnotherSize) {
    Context c(quantised_input_model());
    // Includes both ends of int8 and the zero point -10, which must come out as 0.
    std::vector<int8_t> codes{-128, -10, 0, 127, 1, 2, 3, 4, 5, 6, 7, 8};
    rknn_input in{0, codes.data(), 12, 1, RKNN_TENSOR_FLOAT32, RKNN_TENSOR_NCHW};  // type and fmt ignored
    ASSERT_EQ(rknn_inputs_set(c.get(), 1, &in), RKNN_SUCC);
    ASSERT_EQ(rknn_run(c.get(), nullptr), RKNN_SUCC);
    std::vector<float> y(12);
    ASSERT_EQ(simtest::get_float_output(c.get(), 0, y), RKNN_SUCC);
    // Mean and std play no part here: a code is turned straight into its value, so 127 gives 68.5.
    for (size_t i = 0; i < 12; ++i) EXPECT_EQ(y[i], (codes[i] + 10) * 0.5f) << "element " << i;
    in.size = 48;  // float32's size, not the codes'
    EXPECT_EQ(rknn_inputs_set(c.get(), 1, &in), RKNN_ERR_INPUT_INVALID);
}

TEST(QuantAttrTest, QuantisedTensorsReportScaleAndZeroPoint) {
    json m = quantised_input_model();
    // Replaces the whole outputs array, so one quantised and one plain float output can be
    // compared in the same model.
    m["outputs"] = {{{"name", "y"}, {"type", "uint8"}, {"quant", {{"scale", 0.25}, {"zero_point", 7}}}},
                    {{"name", "z"}}};
    Context c(m);
    ASSERT_TRUE(c.ok()) << rknn_sim_last_error();
    struct Expect {
        rknn_query_cmd cmd;
        uint32_t index;
        rknn_tensor_type type;
        rknn_tensor_qnt_type qnt;
        int32_t zp;
        float scale;
    };
    // A tensor without quantisation reports zero point 0 and scale 1, so applying the usual
    // formula to it changes nothing.
    const Expect expected[] = {
        {RKNN_QUERY_INPUT_ATTR, 0, RKNN_TENSOR_INT8, RKNN_TENSOR_QNT_AFFINE_ASYMMETRIC, -10, 0.5f},
        {RKNN_QUERY_NATIVE_INPUT_ATTR, 0, RKNN_TENSOR_INT8, RKNN_TENSOR_QNT_AFFINE_ASYMMETRIC, -10, 0.5f},
        {RKNN_QUERY_OUTPUT_ATTR, 0, RKNN_TENSOR_UINT8, RKNN_TENSOR_QNT_AFFINE_ASYMMETRIC, 7, 0.25f},
        {RKNN_QUERY_NATIVE_OUTPUT_ATTR, 0, RKNN_TENSOR_UINT8, RKNN_TENSOR_QNT_AFFINE_ASYMMETRIC, 7, 0.25f},
        {RKNN_QUERY_CURRENT_OUTPUT_ATTR, 0, RKNN_TENSOR_UINT8, RKNN_TENSOR_QNT_AFFINE_ASYMMETRIC, 7, 0.25f},
        {RKNN_QUERY_OUTPUT_ATTR, 1, RKNN_TENSOR_FLOAT32, RKNN_TENSOR_QNT_NONE, 0, 1.0f},
        {RKNN_QUERY_NATIVE_OUTPUT_ATTR, 1, RKNN_TENSOR_FLOAT32, RKNN_TENSOR_QNT_NONE, 0, 1.0f},
    };
    for (const Expect& e : expected) {
        auto attr = query_attr(c.get(), e.cmd, e.index);
        ASSERT_TRUE(attr) << "cmd " << e.cmd;
        EXPECT_EQ(attr->type, e.type) << "cmd " << e.cmd << " index " << e.index;
        EXPECT_EQ(attr->qnt_type, e.qnt) << "cmd " << e.cmd << " index " << e.index;
        EXPECT_EQ(attr->zp, e.zp) << "cmd " << e.cmd << " index " << e.index;
        EXPECT_EQ(attr->scale, e.scale) << "cmd " << e.cmd << " index " << e.index;
        // fl belongs to the fixed-point scheme, which neither kind of tensor uses here.
        EXPECT_EQ(attr->fl, 0);
    }
    EXPECT_EQ(query_attr(c.get(), RKNN_QUERY_NATIVE_NHWC_OUTPUT_ATTR, 0)->size, 12u) << "one byte per code";
    // The native layout stores channels in blocks of 16, so the 3 channels are padded to one block
    // for each of the 2 * 2 pixels, 64 bytes against 12 in NHWC.
    EXPECT_EQ(query_attr(c.get(), RKNN_QUERY_NATIVE_OUTPUT_ATTR, 0)->size, 4u * 16) << "blocks of 16 codes";
}

// Describes one change that turns the good quantised model into one that must be refused.
struct FileCase {
    const char* what;
    std::function<void(json&)> change;  // applied to quantised_input_model()
    const char* error;                  // part of the logged reason
};

// Some reasons carry an index even for a plain number: a std of 0 is reported as std[0], because a
// single value is treated as a list of one. The zero point limits follow the tensor's type, hence
// a row for each type.
const FileCase kFileCases[] = {
    {"float input", [](json& m) { m["inputs"][0]["type"] = "float32"; }, "quant needs type int8 or uint8"},
    {"float output", [](json& m) { m["outputs"][0]["quant"] = {{"scale", 1}, {"zero_point", 0}}; },
     "outputs[0].quant needs type int8 or uint8"},
    {"zero scale", [](json& m) { m["inputs"][0]["quant"]["scale"] = 0; }, "scale must be above 0"},
    {"negative scale", [](json& m) { m["inputs"][0]["quant"]["scale"] = -0.5; }, "scale must be above 0"},
    {"huge scale", [](json& m) { m["inputs"][0]["quant"]["scale"] = 1e300; }, "not a finite float32"},
    {"no scale", [](json& m) { m["inputs"][0]["quant"].erase("scale"); }, "quant.scale is missing"},
    {"int8 zero point too high", [](json& m) { m["inputs"][0]["quant"]["zero_point"] = 128; },
     "zero_point must be from -128 to 127"},
    {"uint8 zero point below 0",
     [](json& m) {
         // The type has to change too, since -1 is a valid zero point for int8.
         m["inputs"][0]["type"] = "uint8";
         m["inputs"][0]["quant"]["zero_point"] = -1;
     },
     "zero_point must be from 0 to 255"},
    {"fractional zero point", [](json& m) { m["inputs"][0]["quant"]["zero_point"] = 1.5; },
     "zero_point must be an integer"},
    {"mean per channel of another count", [](json& m) { m["inputs"][0]["mean"] = {1, 2}; },
     "mean must hold one value or one per channel, 3"},
    {"zero std", [](json& m) { m["inputs"][0]["std"] = 0; }, "std[0] must not be 0"},
    {"empty mean", [](json& m) { m["inputs"][0]["mean"] = json::array(); }, "mean must hold one value"},
};

// Used by the refused rows. Their instantiated suite is called Refused/QuantFileTest, so the plain
// test of the same name further down counts as a separate suite.
class QuantFileTest : public ::testing::TestWithParam<FileCase> {};

TEST_P(QuantFileTest, AModelTheRuntimeCannotQuantiseIsRefused) {
    json m = quantised_input_model();
    GetParam().change(m);
    // Created empty so that init_text() can return the load's result code, which is what the test
    // examines.
    Context c;
    EXPECT_LT(c.init_text(m.dump()), 0);
    EXPECT_NE(std::string(rknn_sim_last_error()).find(GetParam().error), std::string::npos)
        << rknn_sim_last_error();
}

INSTANTIATE_TEST_SUITE_P(Refused, QuantFileTest, ::testing::ValuesIn(kFileCases),
                         [](const auto& info) { return simtest::case_name(info.param.what); });

TEST(QuantFileTest, OneMeanAndStdServeEveryChannel) {
    json m = quantised_input_model();
    // Covers both spellings of a shared value: a bare number for the mean and a list of one for
    // the std.
    m["inputs"][0]["mean"] = 5;
    m["inputs"][0]["std"] = {2};
    Context c(m);
    EXPECT_TRUE(c.ok()) << rknn_sim_last_error();
}

// Zero-copy: uint8 image memory is normalised and quantised by the NPU, memory of the native type holds
// codes; output memory takes codes or float32, the latter converted by the CPU at the model's host rate.
class QuantMemoryTest : public ::testing::Test {
  protected:
    // The output memory as `output_query` reports it: NC1HWC2 blocks, or the output's own NHWC order.
    void bind(rknn_tensor_type input_type, rknn_tensor_type output_type, rknn_query_cmd output_query) {
        json m = quantised_input_model();
        m["outputs"][0]["type"] = "int8";
        // The same scale and zero point as the input, so a value that is already a multiple of 0.5
        // in range is not rounded a second time and input codes come out unchanged.
        m["outputs"][0]["quant"] = {{"scale", 0.5}, {"zero_point", -10}};
        // A large rate, so that any conversion done by the CPU shows clearly in the host time.
        m["outputs_get_ns_per_element"] = 1000;
        ctx_ = std::make_unique<Context>(m);
        ASSERT_TRUE(ctx_->ok()) << rknn_sim_last_error();
        auto in = query_attr(ctx_->get(), RKNN_QUERY_NATIVE_INPUT_ATTR, 0);
        auto out = query_attr(ctx_->get(), output_query, 0);
        ASSERT_TRUE(in && out);
        // The queried attributes supply the layout and size. Changing the type alone tells the
        // runtime what the bound memory will hold.
        in->type = input_type;
        out->type = output_type;
        // 64 bytes fit every use in these tests: 12 input bytes, 4 blocks of 16 output codes, or
        // 12 floats in 48 bytes.
        input_ = std::make_unique<Mem>(ctx_->get(), 64);
        output_ = std::make_unique<Mem>(ctx_->get(), 64);
        ASSERT_EQ(rknn_set_io_mem(ctx_->get(), input_->get(), &*in), RKNN_SUCC);
        ASSERT_EQ(rknn_set_io_mem(ctx_->get(), output_->get(), &*out), RKNN_SUCC);
    }

    void run(const void* input, size_t bytes) {
        // The order matters: the CPU's writes are synced to the device before the run, and the
        // result is synced back before the CPU reads it.
        std::memcpy(input_->bytes(), input, bytes);
        ASSERT_EQ(input_->sync(RKNN_MEMORY_SYNC_TO_DEVICE), RKNN_SUCC);
        ASSERT_EQ(rknn_run(ctx_->get(), nullptr), RKNN_SUCC);
        ASSERT_EQ(output_->sync(RKNN_MEMORY_SYNC_FROM_DEVICE), RKNN_SUCC);
    }

    // Declared ahead of the memories so that it is destroyed after them, since members are
    // destroyed in reverse order and each Mem was created from this context.
    std::unique_ptr<Context> ctx_;
    std::unique_ptr<Mem> input_, output_;
};

TEST_F(QuantMemoryTest, Uint8ImagesAreQuantisedIntoCodeMemoryFree) {
    bind(RKNN_TENSOR_UINT8, RKNN_TENSOR_INT8, RKNN_QUERY_NATIVE_OUTPUT_ATTR);
    // Taken after bind(), so the cost of loading and binding is left out of the comparison.
    rknn_sim_totals before = totals();
    run(kPixels.data(), kPixels.size());
    EXPECT_EQ(totals().host_time_ns, before.host_time_ns);
    for (size_t i = 0; i < 12; ++i) {
        // Pixel i / 3 holds its three channels at the start of its block of 16.
        const int code = static_cast<int8_t>(output_->bytes()[(i / 3) * 16 + i % 3]);
        // The code is turned back into a value because npu_value() returns one. This gives the
        // same number, as input and output share their quantisation.
        EXPECT_EQ(static_cast<float>(code + 10) * 0.5f, npu_value(kPixels[i], i % 3)) << "element " << i;
    }
}

TEST_F(QuantMemoryTest, NativeMemoryHoldsCodesAndFloatMemoryCostsHostTime) {
    bind(RKNN_TENSOR_INT8, RKNN_TENSOR_FLOAT32, RKNN_QUERY_NATIVE_NHWC_OUTPUT_ATTR);
    std::vector<int8_t> codes{-128, -10, 0, 127, 1, 2, 3, 4, 5, 6, 7, 8};
    rknn_sim_totals before = totals();
    run(codes.data(), codes.size());
    // The CPU converts the 12 values to float32, giving 12000 ns. The previous test binds code
    // memory for the output and sees no host time at all.
    EXPECT_EQ(totals().host_time_ns - before.host_time_ns, 12u * 1000) << "12 elements at 1000 ns";
    // This binding uses the NHWC layout, so the floats lie next to each other and need no block
    // arithmetic.
    for (size_t i = 0; i < 12; ++i) EXPECT_EQ(output_->floats()[i], (codes[i] + 10) * 0.5f) << i;
}

TEST(QuantMemoryRefusalTest, OnlyImageInputsTakeUint8Memory) {
    json m = {{"inputs",
               {{{"name", "x"},
                 {"type", "int8"},
                 {"dims", {1, 5}},
                 {"quant", {{"scale", 0.5}, {"zero_point", 0}}}}}},
              {"outputs", {{{"name", "y"}}}}};
    Context c(m);
    ASSERT_TRUE(c.ok()) << rknn_sim_last_error();
    auto in = query_attr(c.get(), RKNN_QUERY_NATIVE_INPUT_ATTR, 0);
    Mem mem(c.get(), 64);
    in->type = RKNN_TENSOR_UINT8;
    EXPECT_EQ(rknn_set_io_mem(c.get(), mem.get(), &*in), RKNN_ERR_INPUT_INVALID);
    in->type = RKNN_TENSOR_INT8;
    // The same memory is accepted once the type is the native one, which shows that the refusal
    // above came from the uint8 type and not from the buffer.
    EXPECT_EQ(rknn_set_io_mem(c.get(), mem.get(), &*in), RKNN_SUCC);
}

// Codes are copied (at a memory copy's rate), values are converted (at the model's rate per element).
TEST(QuantHostTimeTest, CodesCostACopyAndFloatsTheConversion) {
    // 10000 elements make the copy cost a whole number of nanoseconds: 10000 bytes at 0.1 ns is
    // 1000.
    json m = quantised_output_model("int8", 0.5, 0, 10000);
    m["outputs_get_ns_per_element"] = 100;
    Context c(m);
    std::vector<float> x(10000, 1.0f);
    ASSERT_EQ(simtest::set_float_input(c.get(), 0, x), RKNN_SUCC);
    ASSERT_EQ(rknn_run(c.get(), nullptr), RKNN_SUCC);
    std::vector<int8_t> codes(10000);
    // Read after the run, so just the two fetches are measured. The reading between them closes
    // the first interval and opens the second.
    rknn_sim_totals before = totals();
    ASSERT_EQ(get_output(c.get(), 0, false, codes.data(), codes.size()), RKNN_SUCC);
    rknn_sim_totals as_codes = totals();
    // x is reused as the destination. It already has 10000 floats, and the input was handed over
    // before the run.
    ASSERT_EQ(get_output(c.get(), 0, true, x.data(), x.size() * 4), RKNN_SUCC);
    EXPECT_EQ(as_codes.host_time_ns - before.host_time_ns, 1000u) << "0.1 ns per byte";
    EXPECT_EQ(totals().host_time_ns - as_codes.host_time_ns, 1'000'000u) << "100 ns per element";
    // The input of 1.0 divided by the scale of 0.5 gives code 2.
    EXPECT_EQ(codes[0], 2);
    EXPECT_EQ(get_output(c.get(), 0, false, codes.data(), codes.size() - 1), RKNN_ERR_OUTPUT_INVALID);
}

TEST(QuantHostTimeTest, OutputsTheRuntimeAllocatesHoldCodes) {
    Context c(quantised_output_model("uint8", 0.5, 3, 3));
    std::vector<float> x{0.0f, 1.0f, -1.0f};
    ASSERT_EQ(simtest::set_float_input(c.get(), 0, x), RKNN_SUCC);
    ASSERT_EQ(rknn_run(c.get(), nullptr), RKNN_SUCC);
    // Zero initialisation leaves is_prealloc at 0 and buf null, which asks the runtime to allocate
    // the buffer and fill in buf and size.
    rknn_output o{};
    o.want_float = 0;
    ASSERT_EQ(rknn_outputs_get(c.get(), 1, &o, nullptr), RKNN_SUCC);
    ASSERT_EQ(o.size, 3u);
    const auto* codes = static_cast<const uint8_t*>(o.buf);
    // Zero maps to the zero point 3, and 1.0 and -1.0 are two steps of 0.5 either side of it. The
    // codes are copied into a vector here because the buffer must not be read after the release
    // below.
    EXPECT_EQ(std::vector<int>(codes, codes + 3), (std::vector<int>{3, 5, 1}));
    EXPECT_EQ(rknn_outputs_release(c.get(), 1, &o), RKNN_SUCC);
}

}  // namespace
