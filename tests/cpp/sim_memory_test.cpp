// Runtime memory: native attributes, binding and its refusals, runs through memory, syncs and the trace.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "sim_support.hpp"

namespace {

using nlohmann::json;
using simtest::Context;
using simtest::Mem;
using simtest::query_attr;

// Copies just the first n_dims entries, so whatever the unused slots of the fixed array hold
// cannot affect a comparison.
std::vector<uint32_t> dims_of(const rknn_tensor_attr& a) { return {a.dims, a.dims + a.n_dims}; }

// Writes `value` as one element of `type` at p; the types these tests put in memory.
void put(unsigned char* p, rknn_tensor_type type, float value) {
    // A type without its own case is written as a four-byte float32. Adding a narrower type to
    // these tests needs a case here and a matching size in type_bytes, or neighbouring elements
    // would overwrite each other.
    switch (type) {
        case RKNN_TENSOR_UINT8:
            *p = static_cast<uint8_t>(value);
            return;
        case RKNN_TENSOR_INT16: {
            auto v = static_cast<int16_t>(value);
            // Copied bytewise because p points into a byte buffer and need not be aligned for the
            // type.
            std::memcpy(p, &v, sizeof v);
            return;
        }
        default:
            std::memcpy(p, &value, sizeof value);
    }
}

// Has to agree with what put writes, since callers use it both to size buffers and to step from
// element to element.
size_t type_bytes(rknn_tensor_type type) {
    return type == RKNN_TENSOR_UINT8 ? 1 : type == RKNN_TENSOR_INT16 ? 2 : 4;
}

// ---- native attributes ----

struct NativeCase {
    // The text becomes the gtest case name through simtest::case_name, so it has to differ from
    // case to case.
    const char* what;
    json input;
    std::vector<uint32_t> dims;
    rknn_tensor_format fmt;
    rknn_tensor_type type;
    // Strides count pixels and rows, while size_with_stride counts bytes with the padding
    // included.
    uint32_t w_stride, h_stride, size_with_stride;
};

const NativeCase kNativeCases[] = {
    {"nhwc uint8",
     R"({"type": "uint8", "dims": [1, 2, 3, 4]})"_json,
     {1, 2, 3, 4},
     RKNN_TENSOR_NHWC,
     RKNN_TENSOR_UINT8,
     3,
     2,
     24},
    {"nchw float32 held as nhwc",
     R"({"type": "float32", "fmt": "nchw", "dims": [1, 4, 2, 3]})"_json,
     {1, 2, 3, 4},
     RKNN_TENSOR_NHWC,
     RKNN_TENSOR_FLOAT32,
     3,
     2,
     96},
    {"padded rows",
     R"({"type": "uint8", "dims": [1, 2, 3, 4], "w_stride": 5})"_json,
     {1, 2, 3, 4},
     RKNN_TENSOR_NHWC,
     RKNN_TENSOR_UINT8,
     5,
     2,
     40},
    {"padded nchw int16",
     R"({"type": "int16", "fmt": "nchw", "dims": [2, 4, 2, 3], "w_stride": 8})"_json,
     {2, 2, 3, 4},
     RKNN_TENSOR_NHWC,
     RKNN_TENSOR_INT16,
     8,
     2,
     256},
    {"2-D float16",
     R"({"type": "float16", "dims": [2, 3]})"_json,
     {2, 3},
     RKNN_TENSOR_UNDEFINED,
     RKNN_TENSOR_FLOAT16,
     0,
     0,
     12},
    // 4-D bool and int64 are native NCHW whatever order the model keeps them in, of any channel count.
    {"bool nhwc held as nchw",
     R"({"type": "bool", "dims": [1, 2, 3, 4]})"_json,
     {1, 4, 2, 3},
     RKNN_TENSOR_NCHW,
     RKNN_TENSOR_BOOL,
     3,
     2,
     24},
    {"int64 nchw of five channels",
     R"({"type": "int64", "fmt": "nchw", "dims": [2, 5, 2, 3]})"_json,
     {2, 5, 2, 3},
     RKNN_TENSOR_NCHW,
     RKNN_TENSOR_INT64,
     3,
     2,
     480},
    {"2-D int64",
     R"({"type": "int64", "dims": [2, 3]})"_json,
     {2, 3},
     RKNN_TENSOR_UNDEFINED,
     RKNN_TENSOR_INT64,
     0,
     0,
     48},
};

class NativeAttrTest : public ::testing::TestWithParam<NativeCase> {};

TEST_P(NativeAttrTest, InputAttributesSayWhatMemoryHolds) {
    const NativeCase& k = GetParam();
    json input = k.input;
    // The table leaves the name out, so it is added here; the check on native->name relies on it.
    input["name"] = "x";
    Context c(json{{"inputs", {input}}, {"outputs", {{{"name", "y"}}}}});
    ASSERT_TRUE(c.ok()) << rknn_sim_last_error();
    auto native = query_attr(c.get(), RKNN_QUERY_NATIVE_INPUT_ATTR, 0);
    auto kept = query_attr(c.get(), RKNN_QUERY_INPUT_ATTR, 0);
    ASSERT_TRUE(native && kept);
    EXPECT_STREQ(native->name, "x");
    EXPECT_EQ(dims_of(*native), k.dims);
    EXPECT_EQ(native->fmt, k.fmt);
    EXPECT_EQ(native->type, k.type);
    // Element count and plain size are compared with the ordinary query, as neither reordering the
    // dims nor padding the rows changes them.
    EXPECT_EQ(native->n_elems, kept->n_elems);
    EXPECT_EQ(native->size, kept->size);  // unpadded
    // The stride fields have to be the same in both records, so either query tells a caller how
    // much memory to make.
    for (const rknn_tensor_attr* a : {&*native, &*kept}) {
        EXPECT_EQ(a->w_stride, k.w_stride);
        EXPECT_EQ(a->h_stride, k.h_stride);
        EXPECT_EQ(a->size_with_stride, k.size_with_stride);
        EXPECT_EQ(a->qnt_type, RKNN_TENSOR_QNT_NONE);
        EXPECT_EQ(a->scale, 1.0f);
        EXPECT_EQ(a->zp, 0);
        EXPECT_EQ(a->pass_through, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, NativeAttrTest, ::testing::ValuesIn(kNativeCases),
                         [](const auto& info) { return simtest::case_name(info.param.what); });

// Where the normal record of a 4-D bool or int64 input differs from its NCHW native one: the model file's
// row padding and an undefined order. The normal query keeps reporting what it always did.
TEST(NativeAttrTest, NchwInputsIgnoreRowPaddingAndTakeAnUndefinedOrderAsItIs) {
    struct Case {
        json input;
        std::vector<uint32_t> native_dims;
        rknn_tensor_format kept_fmt;
        uint32_t kept_w_stride, kept_size_with_stride;
    };
    const Case cases[] = {
        {R"({"type": "bool", "dims": [1, 2, 3, 4], "w_stride": 5})"_json,
         {1, 4, 2, 3},
         RKNN_TENSOR_NHWC,
         5,
         40},
        {R"({"type": "int64", "fmt": "nchw", "dims": [1, 4, 2, 3], "w_stride": 8})"_json,
         {1, 4, 2, 3},
         RKNN_TENSOR_NCHW,
         8,
         512},
        {R"({"type": "int64", "fmt": "undefined", "dims": [1, 2, 3, 4]})"_json,
         {1, 2, 3, 4},
         RKNN_TENSOR_UNDEFINED,
         3,
         192},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.input.dump());
        json input = k.input;
        input["name"] = "x";
        Context c(json{{"inputs", {input}}, {"outputs", {{{"name", "y"}}}}});
        ASSERT_TRUE(c.ok()) << rknn_sim_last_error();
        auto native = query_attr(c.get(), RKNN_QUERY_NATIVE_INPUT_ATTR, 0);
        auto kept = query_attr(c.get(), RKNN_QUERY_INPUT_ATTR, 0);
        ASSERT_TRUE(native && kept);
        EXPECT_EQ(native->fmt, RKNN_TENSOR_NCHW);
        EXPECT_EQ(dims_of(*native), k.native_dims);
        EXPECT_EQ(native->w_stride, k.native_dims[3]);
        EXPECT_EQ(native->size_with_stride, native->size);
        EXPECT_EQ(kept->fmt, k.kept_fmt);
        EXPECT_EQ(dims_of(*kept), input["dims"].get<std::vector<uint32_t>>());
        EXPECT_EQ(kept->w_stride, k.kept_w_stride);
        EXPECT_EQ(kept->size_with_stride, k.kept_size_with_stride);
    }
}

TEST(NativeAttrTest, OutputMemoryGetsFloat32WhateverTheOutputReports) {
    json m = R"({"inputs": [{"name": "x", "type": "uint8", "dims": [1, 2, 3, 4]}],
                 "outputs": [{"name": "y", "type": "int16"}]})"_json;
    Context c(m);
    auto reported = query_attr(c.get(), RKNN_QUERY_OUTPUT_ATTR, 0);
    ASSERT_TRUE(reported);
    EXPECT_EQ(reported->type, RKNN_TENSOR_INT16);
    for (auto cmd : {RKNN_QUERY_NATIVE_OUTPUT_ATTR, RKNN_QUERY_NATIVE_NHWC_OUTPUT_ATTR}) {
        auto a = query_attr(c.get(), cmd, 0);
        ASSERT_TRUE(a) << cmd;
        EXPECT_STREQ(a->name, "y");
        EXPECT_EQ(a->type, RKNN_TENSOR_FLOAT32);
        if (cmd == RKNN_QUERY_NATIVE_NHWC_OUTPUT_ATTR) {
            EXPECT_EQ(dims_of(*a), dims_of(*reported));
            EXPECT_EQ(a->fmt, reported->fmt);
        } else {  // a 4-D output in blocks of four float32 channels
            EXPECT_EQ(dims_of(*a), (std::vector<uint32_t>{1, 1, 2, 3, 4}));
            EXPECT_EQ(a->fmt, RKNN_TENSOR_NC1HWC2);
        }
        EXPECT_EQ(a->size, 24u * 4);
        EXPECT_EQ(a->size_with_stride, 24u * 4);
        EXPECT_FALSE(query_attr(c.get(), cmd, 1)) << cmd;
    }
    EXPECT_FALSE(query_attr(c.get(), RKNN_QUERY_NATIVE_INPUT_ATTR, 1));
}

// ---- runs through memory read what the normal path reads ----

struct ReadCase {
    // The memory holds either the model's own type or uint8; read_cases builds no other pairing.
    rknn_tensor_type model_type, memory_type;
    bool nchw;          // the model keeps the input as NCHW
    uint32_t w_stride;  // 0: rows not padded
};

// gtest needs unique names made of letters, digits and underscores. All four fields go in, for
// example f32_model_u8_memory_nchw_padded.
std::string read_case_name(const ::testing::TestParamInfo<ReadCase>& info) {
    auto type_name = [](rknn_tensor_type t) {
        return t == RKNN_TENSOR_UINT8 ? "u8" : t == RKNN_TENSOR_INT16 ? "i16" : "f32";
    };
    const ReadCase& k = info.param;
    return std::string(type_name(k.model_type)) + "_model_" + type_name(k.memory_type) + "_memory_" +
           (k.nchw ? "nchw" : "nhwc") + (k.w_stride ? "_padded" : "");
}

// Five type pairs (one for uint8, two each for float32 and int16) times two layouts times two
// strides make 20 cases.
std::vector<ReadCase> read_cases() {
    std::vector<ReadCase> cases;
    for (auto model_type : {RKNN_TENSOR_UINT8, RKNN_TENSOR_FLOAT32, RKNN_TENSOR_INT16}) {
        std::vector<rknn_tensor_type> memory_types{model_type};
        // For a uint8 model this entry would repeat the first one, and the repeated cases would
        // have clashing test names.
        if (model_type != RKNN_TENSOR_UINT8) memory_types.push_back(RKNN_TENSOR_UINT8);
        for (auto memory_type : memory_types)
            for (bool nchw : {false, true})
                for (uint32_t stride : {0u, 5u}) cases.push_back({model_type, memory_type, nchw, stride});
    }
    return cases;
}

class ReadThroughMemoryTest : public ::testing::TestWithParam<ReadCase> {};

// The input [n, h, w, c] = [1, 2, 2, 3] holds 1, 2, ..., 12 in NHWC order (three channels: native NHWC);
// the output is 2x + 1 in the model's own layout, so a wrong element order, type or row pitch shows.
TEST_P(ReadThroughMemoryTest, OutputsEqualThoseOfTheNormalPath) {
    const ReadCase& k = GetParam();
    const char* type_names[] = {"float32", "float16", "int8", "uint8", "int16"};
    json input = {{"name", "x"}, {"type", type_names[k.model_type]}};
    input["dims"] = k.nchw ? std::vector<uint32_t>{1, 3, 2, 2} : std::vector<uint32_t>{1, 2, 2, 3};
    input["fmt"] = k.nchw ? "nchw" : "nhwc";
    if (k.w_stride) input["w_stride"] = k.w_stride;
    json m = {{"inputs", {input}},
              {"outputs", {{{"name", "y"}, {"ops", {{{"op", "scale"}, {"mul", 2}, {"add", 1}}}}}}}};
    Context normal(m), zero_copy(m);
    ASSERT_TRUE(normal.ok() && zero_copy.ok()) << rknn_sim_last_error();

    // The normal path: dense NHWC bytes of the memory's type.
    std::vector<unsigned char> dense(12 * type_bytes(k.memory_type));
    for (int i = 0; i < 12; ++i) put(dense.data() + i * type_bytes(k.memory_type), k.memory_type, i + 1.0f);
    rknn_input in{0, dense.data(), static_cast<uint32_t>(dense.size()), 0, k.memory_type, RKNN_TENSOR_NHWC};
    ASSERT_EQ(rknn_inputs_set(normal.get(), 1, &in), RKNN_SUCC);
    ASSERT_EQ(rknn_run(normal.get(), nullptr), RKNN_SUCC);
    std::vector<float> expected(12);
    ASSERT_EQ(simtest::get_float_output(normal.get(), 0, expected), RKNN_SUCC);
    EXPECT_EQ(expected[0], 3.0f);

    // Through memory: rows w_stride pixels apart, the padding filled with values that must not be read.
    auto in_attr = query_attr(zero_copy.get(), RKNN_QUERY_NATIVE_INPUT_ATTR, 0);
    auto out_attr = query_attr(zero_copy.get(), RKNN_QUERY_NATIVE_NHWC_OUTPUT_ATTR, 0);
    ASSERT_TRUE(in_attr && out_attr);
    in_attr->type = k.memory_type;
    const size_t step = type_bytes(k.memory_type), pitch = in_attr->w_stride * 3 * step;
    Mem input_mem(zero_copy.get(), 2 * static_cast<uint32_t>(pitch));
    Mem output_mem(zero_copy.get(), out_attr->size_with_stride);
    ASSERT_EQ(rknn_set_io_mem(zero_copy.get(), input_mem.get(), &*in_attr), RKNN_SUCC);
    ASSERT_EQ(rknn_set_io_mem(zero_copy.get(), output_mem.get(), &*out_attr), RKNN_SUCC);
    std::memset(input_mem.bytes(), 0x7d, 2 * pitch);
    for (int row = 0, value = 1; row < 2; ++row)
        for (int i = 0; i < 6; ++i, ++value)
            put(input_mem.bytes() + row * pitch + i * step, k.memory_type, static_cast<float>(value));
    ASSERT_EQ(input_mem.sync(RKNN_MEMORY_SYNC_TO_DEVICE), RKNN_SUCC);
    ASSERT_EQ(rknn_run(zero_copy.get(), nullptr), RKNN_SUCC);
    ASSERT_EQ(output_mem.sync(RKNN_MEMORY_SYNC_FROM_DEVICE), RKNN_SUCC);
    EXPECT_EQ(std::vector<float>(output_mem.floats(), output_mem.floats() + 12), expected);
}

INSTANTIATE_TEST_SUITE_P(TypesLayoutsStrides, ReadThroughMemoryTest, ::testing::ValuesIn(read_cases()),
                         read_case_name);

// ---- NC1HWC2 ----

rknn_sim_totals totals() {
    rknn_sim_totals t{};
    rknn_sim_get_totals(&t);
    return t;
}

struct BlockCase {
    rknn_tensor_type type;
    uint32_t channels;
    uint32_t c2;  // what the native attributes must report for this type
};

std::vector<BlockCase> block_cases() {
    std::vector<BlockCase> cases;
    for (uint32_t c : {2u, 5u, 16u, 17u}) {
        cases.push_back({RKNN_TENSOR_UINT8, c, 16});
        cases.push_back({RKNN_TENSOR_FLOAT32, c, 4});
    }
    return cases;
}

class BlockLayoutTest : public ::testing::TestWithParam<BlockCase> {
  protected:
    static constexpr uint32_t kPixels = 6;  // [n, h, w] = [1, 2, 3]

    // Input "x" [1, 2, 3, C] NHWC of the case's type; output "y" = 2x + 1, of the same shape.
    json model() const {
        const char* type = GetParam().type == RKNN_TENSOR_UINT8 ? "uint8" : "float32";
        return {{"inputs", {{{"name", "x"}, {"type", type}, {"dims", {1, 2, 3, GetParam().channels}}}}},
                {"outputs", {{{"name", "y"}, {"ops", {{{"op", "scale"}, {"mul", 2}, {"add", 1}}}}}}}};
    }
    uint32_t count() const { return kPixels * GetParam().channels; }
    // Element e of the input, pixel e / C and channel e % C in NHWC order.
    static float value(uint32_t e) { return static_cast<float>(e % 97 + 1); }

    std::vector<float> normal_outputs() const {
        Context normal(model());
        EXPECT_TRUE(normal.ok()) << rknn_sim_last_error();
        std::vector<float> x(count()), y(count());
        for (uint32_t e = 0; e < count(); ++e) x[e] = value(e);
        EXPECT_EQ(simtest::set_float_input(normal.get(), 0, x), RKNN_SUCC);
        EXPECT_EQ(rknn_run(normal.get(), nullptr), RKNN_SUCC);
        EXPECT_EQ(simtest::get_float_output(normal.get(), 0, y), RKNN_SUCC);
        return y;
    }
};

// Both native attributes are blocks of C2 channels; memory in that layout is read without its padding
// channels (filled with garbage here) and written with them zero, at no host cost.
TEST_P(BlockLayoutTest, NativeMemoryRoundTripsWithPaddingIgnoredAndZeroed) {
    const BlockCase& k = GetParam();
    const std::vector<float> expected = normal_outputs();
    Context c(model());
    ASSERT_TRUE(c.ok()) << rknn_sim_last_error();
    auto in = query_attr(c.get(), RKNN_QUERY_NATIVE_INPUT_ATTR, 0);
    auto out = query_attr(c.get(), RKNN_QUERY_NATIVE_OUTPUT_ATTR, 0);
    ASSERT_TRUE(in && out);
    const uint32_t c1 = (k.channels + k.c2 - 1) / k.c2;
    EXPECT_EQ(in->fmt, RKNN_TENSOR_NC1HWC2);
    EXPECT_EQ(dims_of(*in), (std::vector<uint32_t>{1, c1, 2, 3, k.c2}));
    EXPECT_EQ(in->size, c1 * kPixels * k.c2 * type_bytes(k.type));
    EXPECT_EQ(out->fmt, RKNN_TENSOR_NC1HWC2);
    EXPECT_EQ(out->type, RKNN_TENSOR_FLOAT32);
    const uint32_t out_c2 = out->dims[4];
    EXPECT_EQ(dims_of(*out), (std::vector<uint32_t>{1, (k.channels + 3) / 4, 2, 3, 4u}));
    auto nhwc = query_attr(c.get(), RKNN_QUERY_NATIVE_NHWC_OUTPUT_ATTR, 0);
    ASSERT_TRUE(nhwc);
    EXPECT_EQ(nhwc->fmt, RKNN_TENSOR_NHWC);
    EXPECT_EQ(dims_of(*nhwc), (std::vector<uint32_t>{1, 2, 3, k.channels}));

    const uint32_t c2 = in->dims[4];
    Mem input(c.get(), in->size), output(c.get(), out->size);
    ASSERT_EQ(rknn_set_io_mem(c.get(), input.get(), &*in), RKNN_SUCC);
    ASSERT_EQ(rknn_set_io_mem(c.get(), output.get(), &*out), RKNN_SUCC);
    std::memset(input.bytes(), 0x7d, in->size);
    const size_t step = type_bytes(k.type);
    for (uint32_t e = 0; e < count(); ++e) {
        const uint32_t pixel = e / k.channels, ch = e % k.channels;
        put(input.bytes() + ((ch / c2 * kPixels + pixel) * c2 + ch % c2) * step, k.type, value(e));
    }
    const rknn_sim_totals before = totals();
    ASSERT_EQ(input.sync(RKNN_MEMORY_SYNC_TO_DEVICE), RKNN_SUCC);
    ASSERT_EQ(rknn_run(c.get(), nullptr), RKNN_SUCC);
    ASSERT_EQ(output.sync(RKNN_MEMORY_SYNC_FROM_DEVICE), RKNN_SUCC);
    EXPECT_EQ(totals().host_time_ns, before.host_time_ns) << "nothing for the CPU to convert";
    const uint32_t out_c1 = out->dims[1];
    for (uint32_t block = 0; block < out_c1; ++block)
        for (uint32_t pixel = 0; pixel < kPixels; ++pixel)
            for (uint32_t j = 0; j < out_c2; ++j) {
                const uint32_t ch = block * out_c2 + j;
                const float got = output.floats()[(block * kPixels + pixel) * out_c2 + j];
                const float want = ch < k.channels ? expected[pixel * k.channels + ch] : 0.0f;
                EXPECT_EQ(got, want) << "block " << block << " pixel " << pixel << " channel " << ch;
            }
}

// Memory bound in NHWC instead holds the same values in the model's order, and the CPU converts both
// ways on every run, charged as host time.
TEST_P(BlockLayoutTest, NhwcMemoryIsConvertedAtAHostCost) {
    const BlockCase& k = GetParam();
    const std::vector<float> expected = normal_outputs();
    Context c(model());
    ASSERT_TRUE(c.ok()) << rknn_sim_last_error();
    auto in = query_attr(c.get(), RKNN_QUERY_INPUT_ATTR, 0);
    auto out = query_attr(c.get(), RKNN_QUERY_NATIVE_NHWC_OUTPUT_ATTR, 0);
    ASSERT_TRUE(in && out);
    const size_t step = type_bytes(k.type);
    Mem input(c.get(), count() * static_cast<uint32_t>(step)), output(c.get(), count() * 4);
    ASSERT_EQ(rknn_set_io_mem(c.get(), input.get(), &*in), RKNN_SUCC);
    ASSERT_EQ(rknn_set_io_mem(c.get(), output.get(), &*out), RKNN_SUCC);
    for (uint32_t e = 0; e < count(); ++e) put(input.bytes() + e * step, k.type, value(e));
    const rknn_sim_totals before = totals();
    ASSERT_EQ(input.sync(RKNN_MEMORY_SYNC_TO_DEVICE), RKNN_SUCC);
    ASSERT_EQ(rknn_run(c.get(), nullptr), RKNN_SUCC);
    ASSERT_EQ(output.sync(RKNN_MEMORY_SYNC_FROM_DEVICE), RKNN_SUCC);
    EXPECT_GT(totals().host_time_ns, before.host_time_ns);
    EXPECT_EQ(std::vector<float>(output.floats(), output.floats() + count()), expected);
}

INSTANTIATE_TEST_SUITE_P(TypesAndChannels, BlockLayoutTest, ::testing::ValuesIn(block_cases()),
                         [](const auto& info) {
                             return std::string(info.param.type == RKNN_TENSOR_UINT8 ? "u8_" : "f32_") +
                                    std::to_string(info.param.channels) + "_channels";
                         });

// A block record whose C2 is not the one the runtime lays out is refused, not misread.
TEST(BlockLayoutRefusalTest, AnotherC2IsRefused) {
    Context c(json{{"inputs", {{{"name", "x"}, {"type", "uint8"}, {"dims", {1, 2, 3, 5}}}}},
                   {"outputs", {{{"name", "y"}}}}});
    ASSERT_TRUE(c.ok()) << rknn_sim_last_error();
    auto in = query_attr(c.get(), RKNN_QUERY_NATIVE_INPUT_ATTR, 0);
    ASSERT_TRUE(in);
    Mem mem(c.get(), 1024);
    in->dims[1] = 2;
    in->dims[4] = 8;
    EXPECT_EQ(rknn_set_io_mem(c.get(), mem.get(), &*in), RKNN_ERR_INPUT_INVALID);
}

// ---- NCHW: 4-D bool and int64 ----

struct PlaneCase {
    rknn_tensor_type model_type, memory_type;
    const char* fmt;  // the order the model keeps the input in
};

std::vector<PlaneCase> plane_cases() {
    std::vector<PlaneCase> cases;
    for (const char* fmt : {"nhwc", "nchw", "undefined"}) {
        cases.push_back({RKNN_TENSOR_BOOL, RKNN_TENSOR_BOOL, fmt});
        cases.push_back({RKNN_TENSOR_INT64, RKNN_TENSOR_INT64, fmt});
        cases.push_back({RKNN_TENSOR_INT64, RKNN_TENSOR_UINT8, fmt});
    }
    return cases;
}

class PlaneLayoutTest : public ::testing::TestWithParam<PlaneCase> {
  protected:
    static constexpr uint32_t kCount = 60;  // [n, c, h, w] = [2, 5, 2, 3]

    // Input "x" of the case's type, [2, 2, 3, 5] kept NHWC or [2, 5, 2, 3] otherwise; output "y" = 2x + 1
    // flattened in the model's order (so its memory needs no conversion either).
    json model() const {
        const PlaneCase& k = GetParam();
        const bool nhwc = std::string(k.fmt) == "nhwc";
        json input = {{"name", "x"},
                      {"type", k.model_type == RKNN_TENSOR_BOOL ? "bool" : "int64"},
                      {"fmt", k.fmt},
                      {"dims", nhwc ? std::vector<uint32_t>{2, 2, 3, 5} : std::vector<uint32_t>{2, 5, 2, 3}}};
        const json ops = {{{"op", "scale"}, {"mul", 2}, {"add", 1}}, {{"op", "reshape"}, {"dims", {kCount}}}};
        return {{"inputs", {input}}, {"outputs", {{{"name", "y"}, {"ops", ops}}}}};
    }

    // Element e of the input in NCHW order as bytes of the memory's type: no two neighbours along any axis
    // alike, negative int64 values included.
    std::vector<unsigned char> nchw_bytes() const {
        const rknn_tensor_type type = GetParam().memory_type;
        const size_t size = type == RKNN_TENSOR_INT64 ? 8 : 1;
        std::vector<unsigned char> bytes(kCount * size);
        for (uint32_t e = 0; e < kCount; ++e) {
            if (type == RKNN_TENSOR_INT64) {
                const int64_t v = static_cast<int64_t>(e * 37 % 61) - 30;
                std::memcpy(bytes.data() + e * 8, &v, 8);
            } else {
                bytes[e] =
                    type == RKNN_TENSOR_BOOL ? (e * e / 3 + e) % 2 : static_cast<unsigned char>(e * 37 % 61);
            }
        }
        return bytes;
    }
};

// Memory bound as the native record says holds NCHW planes, read into the model's own order at no host
// cost; the outputs are those of the normal path given the same bytes as NCHW.
TEST_P(PlaneLayoutTest, NativeMemoryIsReadAsNchw) {
    const PlaneCase& k = GetParam();
    std::vector<unsigned char> bytes = nchw_bytes();
    Context normal(model()), c(model());
    ASSERT_TRUE(normal.ok() && c.ok()) << rknn_sim_last_error();
    rknn_input given{0, bytes.data(),  static_cast<uint32_t>(bytes.size()),
                     0, k.memory_type, RKNN_TENSOR_NCHW};
    ASSERT_EQ(rknn_inputs_set(normal.get(), 1, &given), RKNN_SUCC);
    ASSERT_EQ(rknn_run(normal.get(), nullptr), RKNN_SUCC);
    std::vector<float> expected(kCount);
    ASSERT_EQ(simtest::get_float_output(normal.get(), 0, expected), RKNN_SUCC);

    auto in = query_attr(c.get(), RKNN_QUERY_NATIVE_INPUT_ATTR, 0);
    auto out = query_attr(c.get(), RKNN_QUERY_NATIVE_OUTPUT_ATTR, 0);
    ASSERT_TRUE(in && out);
    EXPECT_EQ(in->fmt, RKNN_TENSOR_NCHW);
    EXPECT_EQ(dims_of(*in), (std::vector<uint32_t>{2, 5, 2, 3}));
    in->type = k.memory_type;
    Mem input(c.get(), static_cast<uint32_t>(bytes.size())), output(c.get(), out->size_with_stride);
    ASSERT_EQ(rknn_set_io_mem(c.get(), input.get(), &*in), RKNN_SUCC);
    ASSERT_EQ(rknn_set_io_mem(c.get(), output.get(), &*out), RKNN_SUCC);
    std::memcpy(input.bytes(), bytes.data(), bytes.size());
    const rknn_sim_totals before = totals();
    ASSERT_EQ(input.sync(RKNN_MEMORY_SYNC_TO_DEVICE), RKNN_SUCC);
    ASSERT_EQ(rknn_run(c.get(), nullptr), RKNN_SUCC);
    ASSERT_EQ(output.sync(RKNN_MEMORY_SYNC_FROM_DEVICE), RKNN_SUCC);
    EXPECT_EQ(totals().host_time_ns, before.host_time_ns) << "nothing for the CPU to convert";
    EXPECT_EQ(std::vector<float>(output.floats(), output.floats() + kCount), expected);
    // And worked out here: 2x + 1 of element [i, k, p] of the planes, at [i, p, k] where the model keeps
    // NHWC.
    const bool nhwc = std::string(k.fmt) == "nhwc";
    std::vector<float> own_order(kCount);
    for (uint32_t e = 0; e < kCount; ++e) {
        const uint32_t i = e / 30, ch = e / 6 % 5, p = e % 6;
        float x = bytes[e];
        if (k.memory_type == RKNN_TENSOR_INT64) {
            int64_t v;
            std::memcpy(&v, bytes.data() + e * 8, 8);
            x = static_cast<float>(v);
        }
        own_order[nhwc ? i * 30 + p * 5 + ch : e] = 2 * x + 1;
    }
    EXPECT_EQ(expected, own_order);
}

INSTANTIATE_TEST_SUITE_P(TypesAndOrders, PlaneLayoutTest, ::testing::ValuesIn(plane_cases()),
                         [](const auto& info) {
                             const PlaneCase& k = info.param;
                             return std::string(k.model_type == RKNN_TENSOR_BOOL ? "bool" : "i64") +
                                    (k.memory_type == RKNN_TENSOR_UINT8 ? "_u8_memory_" : "_") + k.fmt;
                         });

// ---- syncs ----

// Input "x" uint8 [1, 4] and output "y" = 2x + 1, with memory bound to both.
class BoundModel {
  public:
    // The sizes fit the tensors exactly: 4 uint8 elements are 4 bytes in, 4 float32 elements are
    // 16 bytes out. Faults are part of the model, so a rule can already fire while this
    // constructor runs.
    explicit BoundModel(json faults = json::array())
        : ctx_(json{{"inputs", {{{"name", "x"}, {"type", "uint8"}, {"dims", {1, 4}}}}},
                    {"outputs", {{{"name", "y"}, {"ops", {{{"op", "scale"}, {"mul", 2}, {"add", 1}}}}}}},
                    {"faults", faults}}),
          input(ctx_.get(), 4),
          output(ctx_.get(), 16) {
        auto in_attr = query_attr(ctx_.get(), RKNN_QUERY_NATIVE_INPUT_ATTR, 0);
        auto out_attr = query_attr(ctx_.get(), RKNN_QUERY_NATIVE_OUTPUT_ATTR, 0);
        // The chain stops at the first failure, so an empty record is never dereferenced and the
        // output is not bound when the input was refused. A constructor cannot return a code, so
        // the result is kept for ok().
        bound_ = in_attr && out_attr && rknn_set_io_mem(ctx_.get(), input.get(), &*in_attr) == RKNN_SUCC &&
                 rknn_set_io_mem(ctx_.get(), output.get(), &*out_attr) == RKNN_SUCC;
    }

    // Tests check this first, because without both bindings the syncs and runs that follow would
    // not mean what they expect.
    bool ok() const { return bound_; }
    rknn_context ctx() const { return ctx_.get(); }
    // Copies exactly 4 bytes, so x must hold at least that many. Nothing is synced here; that is
    // left to each test.
    void write(std::vector<uint8_t> x) { std::memcpy(input.bytes(), x.data(), 4); }
    // Returns a copy of the CPU's view, so a result kept by a test does not change with a later
    // sync.
    std::vector<float> read() const { return {output.floats(), output.floats() + 4}; }
    int run() { return rknn_run(ctx_.get(), nullptr); }

  private:
    Context ctx_;
    bool bound_ = false;

  public:
    Mem input, output;  // made after the context, destroyed before it
};

TEST(SyncTest, AMissingSyncLeavesTheOtherSideStale) {
    BoundModel b;
    ASSERT_TRUE(b.ok());
    b.write({1, 2, 3, 4});
    ASSERT_EQ(b.run(), RKNN_SUCC);  // no TO_DEVICE: the run reads the NPU's zeros
    ASSERT_EQ(b.output.sync(RKNN_MEMORY_SYNC_FROM_DEVICE), RKNN_SUCC);
    // 2 * 0 + 1 = 1 in each place. The ones also show that the output sync did copy, as fresh
    // memory holds zeros.
    EXPECT_EQ(b.read(), std::vector<float>(4, 1.0f));

    ASSERT_EQ(b.input.sync(RKNN_MEMORY_SYNC_TO_DEVICE), RKNN_SUCC);
    ASSERT_EQ(b.run(), RKNN_SUCC);
    EXPECT_EQ(b.read(), std::vector<float>(4, 1.0f)) << "no FROM_DEVICE: the CPU still sees the last sync";
    ASSERT_EQ(b.output.sync(RKNN_MEMORY_SYNC_FROM_DEVICE), RKNN_SUCC);
    EXPECT_EQ(b.read(), (std::vector<float>{3, 5, 7, 9}));

    b.write({9, 9, 9, 9});  // the CPU's view only: the next run still reads 1, 2, 3, 4
    ASSERT_EQ(b.run(), RKNN_SUCC);
    ASSERT_EQ(b.output.sync(RKNN_MEMORY_SYNC_FROM_DEVICE), RKNN_SUCC);
    // Had the run seen the new bytes, the result would be 2 * 9 + 1 = 19 in each place.
    EXPECT_EQ(b.read(), (std::vector<float>{3, 5, 7, 9}));
}

TEST(SyncTest, BidirectionalTakesTheSideThatWroteLast) {
    BoundModel b;
    ASSERT_TRUE(b.ok());
    b.write({1, 2, 3, 4});
    ASSERT_EQ(b.input.sync(RKNN_MEMORY_SYNC_BIDIRECTIONAL), RKNN_SUCC);  // the CPU wrote: to the NPU
    ASSERT_EQ(b.run(), RKNN_SUCC);
    ASSERT_EQ(b.output.sync(RKNN_MEMORY_SYNC_BIDIRECTIONAL), RKNN_SUCC);  // the run wrote: to the CPU
    EXPECT_EQ(b.read(), (std::vector<float>{3, 5, 7, 9}));
    EXPECT_EQ(b.input.sync(RKNN_MEMORY_SYNC_BIDIRECTIONAL), RKNN_SUCC);  // nothing new: the CPU's again
    EXPECT_EQ(b.input.bytes()[3], 4);
}

TEST(SyncTest, RefusesBadModesAndForeignMemory) {
    // The second model's memory is valid and bound, just to another context, which makes ownership
    // the reason for the refusal.
    BoundModel b, other;
    ASSERT_TRUE(b.ok() && other.ok());
    EXPECT_EQ(rknn_mem_sync(b.ctx(), nullptr, RKNN_MEMORY_SYNC_TO_DEVICE), RKNN_ERR_PARAM_INVALID);
    // Zero names no direction, so there is nothing to copy either way.
    EXPECT_EQ(rknn_mem_sync(b.ctx(), b.input.get(), static_cast<rknn_mem_sync_mode>(0)),
              RKNN_ERR_PARAM_INVALID);
    EXPECT_EQ(rknn_mem_sync(b.ctx(), other.input.get(), RKNN_MEMORY_SYNC_TO_DEVICE), RKNN_ERR_PARAM_INVALID);
    // The pointer is kept from before the destroy to serve as a stale handle. The test only passes
    // it on and never reads through it.
    rknn_tensor_mem* gone = b.input.get();
    ASSERT_EQ(b.input.destroy(), RKNN_SUCC);
    EXPECT_EQ(rknn_mem_sync(b.ctx(), gone, RKNN_MEMORY_SYNC_TO_DEVICE), RKNN_ERR_PARAM_INVALID);
}

// ---- making and destroying memory ----

TEST(CreateMemTest, MakesZeroedAlignedMemoryTheRuntimeDescribes) {
    Context c(simtest::tiny_model());
    Mem m(c.get(), 1000);
    ASSERT_NE(m.get(), nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(m.get()->virt_addr) % 64, 0u);
    // The record shows the size that was asked for, not one rounded up to the 64-byte alignment.
    EXPECT_EQ(m.get()->size, 1000u);
    EXPECT_EQ(m.get()->fd, -1);
    EXPECT_EQ(m.get()->offset, 0);
    EXPECT_EQ(m.get()->flags, 0u);
    EXPECT_EQ(m.get()->priv_data, nullptr);
    EXPECT_EQ(std::count(m.bytes(), m.bytes() + 1000, 0), 1000);
}

TEST(CreateMemTest, RefusesWithNull) {
    json faulty = simtest::tiny_model();
    // The rule is used up by one call, so the second creation in the same context has to succeed.
    faulty["faults"] = {{{"call", "rknn_create_mem"}, {"times", 1}}};
    Context c(simtest::tiny_model()), f(faulty);
    EXPECT_EQ(rknn_create_mem(c.get(), 0), nullptr);
    // One byte more than 2^29 = 536,870,912 is refused for its size. The function returns a
    // pointer, so each refusal shows as null and not as an error code.
    EXPECT_EQ(rknn_create_mem(c.get(), (1u << 29) + 1), nullptr);
    // The offset turns the handle into one that belongs to no context.
    EXPECT_EQ(rknn_create_mem(c.get() + 100000, 16), nullptr);
    EXPECT_EQ(rknn_create_mem(f.get(), 16), nullptr);
    Mem after_the_fault(f.get(), 16);
    EXPECT_NE(after_the_fault.get(), nullptr);
}

// The record is the caller's to read only: the runtime keeps its own size and address.
TEST(CreateMemTest, ChangingTheRecordChangesNothing) {
    BoundModel b;
    ASSERT_TRUE(b.ok());
    b.write({1, 2, 3, 4});
    ASSERT_EQ(b.input.sync(RKNN_MEMORY_SYNC_TO_DEVICE), RKNN_SUCC);
    // Kept so that the record can be restored; the edits leave it with a size of 1 and no address
    // during the run and the sync.
    void* real = b.output.get()->virt_addr;
    b.output.get()->size = 1;
    b.output.get()->virt_addr = nullptr;
    ASSERT_EQ(b.run(), RKNN_SUCC);
    ASSERT_EQ(b.output.sync(RKNN_MEMORY_SYNC_FROM_DEVICE), RKNN_SUCC);
    // The address goes back before read() looks at the memory. The values then show that the run
    // wrote all 16 bytes to the real place.
    b.output.get()->virt_addr = real;
    EXPECT_EQ(b.read(), (std::vector<float>{3, 5, 7, 9}));
}

TEST(DestroyMemTest, RefusesMemoryThatIsNotThisContextsAndUnbindsWhatItFrees) {
    BoundModel b, other;
    ASSERT_TRUE(b.ok() && other.ok());
    EXPECT_EQ(rknn_destroy_mem(b.ctx(), nullptr), RKNN_ERR_PARAM_INVALID);
    EXPECT_EQ(rknn_destroy_mem(b.ctx(), other.input.get()), RKNN_ERR_PARAM_INVALID);

    // Destroying bound memory also unbinds it, so the run that follows must not write to the freed
    // output.
    ASSERT_EQ(b.output.destroy(), RKNN_SUCC);
    ASSERT_EQ(b.input.sync(RKNN_MEMORY_SYNC_TO_DEVICE), RKNN_SUCC);
    EXPECT_EQ(b.run(), RKNN_SUCC) << "an output without memory is computed and dropped";
    rknn_tensor_mem* gone = b.input.get();
    ASSERT_EQ(b.input.destroy(), RKNN_SUCC);
    EXPECT_EQ(rknn_destroy_mem(b.ctx(), gone), RKNN_ERR_PARAM_INVALID);
    EXPECT_EQ(b.run(), RKNN_ERR_INPUT_INVALID) << "the input lost its memory";
    // Four elements are the right size for the input, so the refusal comes from the binding, which
    // outlives the memory it named.
    std::vector<float> x(4);
    EXPECT_EQ(simtest::set_float_input(b.ctx(), 0, x), RKNN_ERR_PARAM_INVALID) << "still bound to memory";
}

// ---- binding ----

// Input "x" float32 [1, 2, 3, 4] with rows 5 pixels apart; output "y" [1, 2, 3, 4].
json bind_model() {
    // With its padding the input takes 2 * 5 * 4 * 4 = 160 bytes; the output, whose rows are not
    // padded, takes 2 * 3 * 4 * 4 = 96.
    return R"({"inputs": [{"name": "x", "type": "float32", "dims": [1, 2, 3, 4], "w_stride": 5}],
               "outputs": [{"name": "y", "ops": [{"op": "relu"}]}]})"_json;
}

struct BindCase {
    const char* what;
    bool input;  // bind to the input, else to the output
    // May change the record, the memory size or both; the test applies it before making the
    // memory.
    std::function<void(rknn_tensor_attr&, uint32_t& size)> edit;
    int code;
};

// Each case changes one thing in a record that would otherwise bind, so the code can be traced to
// that change. A tensor that is found but does not fit gives INPUT_INVALID or OUTPUT_INVALID by
// its side, while a record that matches no tensor gives PARAM_INVALID. The uint8 case passes
// because 40 bytes are enough and 160 are there.
const BindCase kBindCases[] = {
    {"input memory one byte short", true, [](rknn_tensor_attr&, uint32_t& size) { --size; },
     RKNN_ERR_INPUT_INVALID},
    {"output memory one byte short", false, [](rknn_tensor_attr&, uint32_t& size) { --size; },
     RKNN_ERR_OUTPUT_INVALID},
    {"uint8 memory for the input fits", true,
     [](rknn_tensor_attr& a, uint32_t&) { a.type = RKNN_TENSOR_UINT8; }, RKNN_SUCC},
    {"input type neither the model's nor uint8", true,
     [](rknn_tensor_attr& a, uint32_t&) { a.type = RKNN_TENSOR_INT16; }, RKNN_ERR_INPUT_INVALID},
    {"input as nchw", true, [](rknn_tensor_attr& a, uint32_t&) { a.fmt = RKNN_TENSOR_NCHW; },
     RKNN_ERR_INPUT_INVALID},
    {"input dims in nchw order", true,
     [](rknn_tensor_attr& a, uint32_t&) {
         // Turns [1, 2, 3, 4] into [1, 4, 2, 3]. The element count stays at 24, so it is the order
         // that gets refused.
         a.dims[1] = 4;
         a.dims[2] = 2;
         a.dims[3] = 3;
     },
     RKNN_ERR_INPUT_INVALID},
    {"input rows unpadded", true, [](rknn_tensor_attr& a, uint32_t&) { a.w_stride = 0; },
     RKNN_ERR_INPUT_INVALID},
    {"input rows padded otherwise", true, [](rknn_tensor_attr& a, uint32_t&) { a.w_stride = 6; },
     RKNN_ERR_INPUT_INVALID},
    {"output as float16", false, [](rknn_tensor_attr& a, uint32_t&) { a.type = RKNN_TENSOR_FLOAT16; },
     RKNN_ERR_OUTPUT_INVALID},
    {"output of other dims", false, [](rknn_tensor_attr& a, uint32_t&) { a.n_dims = 2; },
     RKNN_ERR_OUTPUT_INVALID},
    {"a name no tensor has", true, [](rknn_tensor_attr& a, uint32_t&) { std::strcpy(a.name, "z"); },
     RKNN_ERR_PARAM_INVALID},
    {"an index no tensor has", false, [](rknn_tensor_attr& a, uint32_t&) { a.index = 1; },
     RKNN_ERR_PARAM_INVALID},
};

// Input "x" bool [1, 2, 3, 4] (native NCHW [1, 4, 2, 3]) with rows 5 pixels apart in the model file, which
// NCHW memory has no use for; output "y" [1, 2, 3, 4].
json nchw_bind_model() {
    return R"({"inputs": [{"name": "x", "type": "bool", "dims": [1, 2, 3, 4], "w_stride": 5}],
               "outputs": [{"name": "y", "ops": [{"op": "relu"}]}]})"_json;
}

const BindCase kNchwBindCases[] = {
    {"native record fits", true, [](rknn_tensor_attr&, uint32_t&) {}, RKNN_SUCC},
    {"rows unpadded said as zero", true, [](rknn_tensor_attr& a, uint32_t&) { a.w_stride = 0; }, RKNN_SUCC},
    {"memory one byte short", true, [](rknn_tensor_attr&, uint32_t& size) { --size; },
     RKNN_ERR_INPUT_INVALID},
    {"rows padded as the model file says", true, [](rknn_tensor_attr& a, uint32_t&) { a.w_stride = 5; },
     RKNN_ERR_INPUT_INVALID},
    {"said as nhwc", true, [](rknn_tensor_attr& a, uint32_t&) { a.fmt = RKNN_TENSOR_NHWC; },
     RKNN_ERR_INPUT_INVALID},
    {"nhwc dims", true,
     [](rknn_tensor_attr& a, uint32_t&) {
         a.dims[1] = 2;
         a.dims[2] = 3;
         a.dims[3] = 4;
         a.fmt = RKNN_TENSOR_NHWC;
     },
     RKNN_ERR_INPUT_INVALID},
    {"nhwc dims said as nchw", true,
     [](rknn_tensor_attr& a, uint32_t&) {
         a.dims[1] = 2;
         a.dims[2] = 3;
         a.dims[3] = 4;
     },
     RKNN_ERR_INPUT_INVALID},
    {"as nc1hwc2", true, [](rknn_tensor_attr& a, uint32_t&) { a.fmt = RKNN_TENSOR_NC1HWC2; },
     RKNN_ERR_INPUT_INVALID},
};

// Each record starts as the native query gives it, with memory of exactly size_with_stride bytes; a
// refusal leaves the context on the normal path.
void expect_bind(const json& model, const BindCase& k) {
    Context c(model);
    ASSERT_TRUE(c.ok()) << rknn_sim_last_error();
    auto attr =
        query_attr(c.get(), k.input ? RKNN_QUERY_NATIVE_INPUT_ATTR : RKNN_QUERY_NATIVE_OUTPUT_ATTR, 0);
    ASSERT_TRUE(attr);
    uint32_t size = attr->size_with_stride;
    k.edit(*attr, size);
    Mem m(c.get(), size);
    EXPECT_EQ(rknn_set_io_mem(c.get(), m.get(), &*attr), k.code);
    std::vector<float> x(24, 1.0f);
    EXPECT_EQ(simtest::set_float_input(c.get(), 0, x, RKNN_TENSOR_NHWC),
              k.code == RKNN_SUCC ? RKNN_ERR_PARAM_INVALID : RKNN_SUCC);
}

class BindTest : public ::testing::TestWithParam<BindCase> {};

TEST_P(BindTest, BindsOnlyMemoryThatFitsTheTensor) { expect_bind(bind_model(), GetParam()); }

INSTANTIATE_TEST_SUITE_P(Records, BindTest, ::testing::ValuesIn(kBindCases),
                         [](const auto& info) { return simtest::case_name(info.param.what); });

class NchwBindTest : public ::testing::TestWithParam<BindCase> {};

TEST_P(NchwBindTest, BindsOnlyDenseNchwMemory) { expect_bind(nchw_bind_model(), GetParam()); }

INSTANTIATE_TEST_SUITE_P(Records, NchwBindTest, ::testing::ValuesIn(kNchwBindCases),
                         [](const auto& info) { return simtest::case_name(info.param.what); });

TEST(BindTest, RefusesMemoryItCannotUse) {
    Context c(bind_model()), other(bind_model());
    auto attr = query_attr(c.get(), RKNN_QUERY_NATIVE_INPUT_ATTR, 0);
    ASSERT_TRUE(attr);
    // Both have the same size and come from the same model, so the context that owns them is the
    // sole difference.
    Mem mine(c.get(), attr->size_with_stride), theirs(other.get(), attr->size_with_stride);
    Mem gone(c.get(), attr->size_with_stride);
    rknn_tensor_mem* destroyed = gone.get();
    ASSERT_EQ(gone.destroy(), RKNN_SUCC);
    EXPECT_EQ(rknn_set_io_mem(c.get(), nullptr, &*attr), RKNN_ERR_PARAM_INVALID);
    EXPECT_EQ(rknn_set_io_mem(c.get(), mine.get(), nullptr), RKNN_ERR_PARAM_INVALID);
    EXPECT_EQ(rknn_set_io_mem(c.get(), theirs.get(), &*attr), RKNN_ERR_PARAM_INVALID);
    EXPECT_EQ(rknn_set_io_mem(c.get(), destroyed, &*attr), RKNN_ERR_PARAM_INVALID);
    // An unknown context has its own code, CTX_INVALID, apart from the PARAM_INVALID given for bad
    // memory or a missing record.
    EXPECT_EQ(rknn_set_io_mem(other.get() + 100000, mine.get(), &*attr), RKNN_ERR_CTX_INVALID);
}

// What rknn_set_io_mem says to memory for input 0 of `model`, named by the native record.
int bind_first_input(const json& model) {
    // Context and memory last only for this call, so callers get nothing but the code.
    Context c(model);
    auto attr = query_attr(c.get(), RKNN_QUERY_NATIVE_INPUT_ATTR, 0);
    // Keeps a failed query apart from a refused bind, as none of the callers expects
    // RKNN_ERR_FAIL.
    if (!attr) return RKNN_ERR_FAIL;
    // More than the models passed in need, at most 8 bytes, so the size is never the reason for a
    // refusal.
    Mem mem(c.get(), 64);
    return rknn_set_io_mem(c.get(), mem.get(), &*attr);
}

TEST(BindTest, NamesTellInputFromOutputUnlessTheyAreShared) {
    // The native records of an unnamed model name its tensors apart; the empty name names both.
    Context unnamed(R"({"inputs": [{"type": "uint8", "dims": [4]}], "outputs": [{}]})"_json);
    auto in = query_attr(unnamed.get(), RKNN_QUERY_NATIVE_INPUT_ATTR, 0);
    auto out = query_attr(unnamed.get(), RKNN_QUERY_NATIVE_OUTPUT_ATTR, 0);
    auto plain = query_attr(unnamed.get(), RKNN_QUERY_INPUT_ATTR, 0);
    ASSERT_TRUE(in && out && plain);
    // The generated names appear in the native records only; the ordinary query still reports the
    // empty name the model has.
    EXPECT_STREQ(in->name, "input_0");
    EXPECT_STREQ(out->name, "output_0");
    EXPECT_STREQ(plain->name, "");
    Mem in_mem(unnamed.get(), 64), out_mem(unnamed.get(), 64);
    EXPECT_EQ(rknn_set_io_mem(unnamed.get(), in_mem.get(), &*in), RKNN_SUCC);
    EXPECT_EQ(rknn_set_io_mem(unnamed.get(), out_mem.get(), &*out), RKNN_SUCC);
    // The same record was accepted a moment ago, so the missing name alone makes it ambiguous
    // between input 0 and output 0.
    in->name[0] = '\0';
    EXPECT_EQ(rknn_set_io_mem(unnamed.get(), in_mem.get(), &*in), RKNN_ERR_PARAM_INVALID);

    // A name given to both an input and an output is as ambiguous as an empty one, even though the
    // record came from the native input query.
    EXPECT_EQ(
        bind_first_input(
            R"({"inputs": [{"name": "t", "type": "uint8", "dims": [4]}], "outputs": [{"name": "t"}]})"_json),
        RKNN_ERR_PARAM_INVALID);
}

// An input that lists several shapes has no single layout to bind memory to, and is refused with a
// code of its own.
TEST(BindTest, RefusesDynamicShapes) {
    EXPECT_EQ(
        bind_first_input(
            R"({"inputs": [{"name": "x", "type": "uint8", "shapes": [[1, 4], [2, 4]]}], "outputs": [{"name": "y"}]})"_json),
        RKNN_ERR_SHAPE_INVALID);
}

TEST(BindTest, MemoryBoundRefusesTheNormalPath) {
    BoundModel b;
    ASSERT_TRUE(b.ok());
    std::vector<uint8_t> x{1, 2, 3, 4};
    rknn_input in{0, x.data(), 4, 0, RKNN_TENSOR_UINT8, RKNN_TENSOR_UNDEFINED};
    EXPECT_EQ(rknn_inputs_set(b.ctx(), 1, &in), RKNN_ERR_PARAM_INVALID);
    // The run comes first so that the get below cannot be refused for want of one.
    ASSERT_EQ(b.run(), RKNN_SUCC);
    std::vector<float> y(4);
    // Asks for float values in the caller's own buffer of 16 bytes, just enough for 4 elements, so
    // the bound output is what causes the refusal.
    rknn_output out{1, 1, 0, y.data(), 16};
    EXPECT_EQ(rknn_outputs_get(b.ctx(), 1, &out, nullptr), RKNN_ERR_PARAM_INVALID);
    EXPECT_EQ(rknn_outputs_release(b.ctx(), 1, &out), RKNN_SUCC);
}

// ---- faults, trace and threads ----

TEST(MemoryFaultTest, RulesForTheMemoryCallsFire) {
    // The first two rules have no limit, so the bind rule fires in the constructor and again
    // below. The destroy rule fires once, which leaves the memory free to be destroyed when b goes
    // out of scope. Distinct codes show which rule answered.
    BoundModel b(R"([{"call": "rknn_set_io_mem", "code": -31}, {"call": "rknn_mem_sync", "code": -32},
                     {"call": "rknn_destroy_mem", "code": -33, "times": 1}])"_json);
    EXPECT_FALSE(b.ok());
    auto attr = query_attr(b.ctx(), RKNN_QUERY_NATIVE_INPUT_ATTR, 0);
    ASSERT_TRUE(attr);
    EXPECT_EQ(rknn_set_io_mem(b.ctx(), b.input.get(), &*attr), -31);
    EXPECT_EQ(b.input.sync(RKNN_MEMORY_SYNC_TO_DEVICE), -32);
    EXPECT_EQ(rknn_destroy_mem(b.ctx(), b.input.get()), -33);
}

// when_first_value looks at what the run reads: the NPU's view of input 0's memory.
TEST(MemoryFaultTest, WhenFirstValueReadsTheNpusView) {
    // Only the first element is compared, so a 9 followed by zeros is enough to set the rule off
    // once the NPU has it.
    BoundModel b(R"([{"call": "rknn_run", "code": -3, "when_first_value": 9}])"_json);
    ASSERT_TRUE(b.ok());
    b.write({9, 0, 0, 0});
    EXPECT_EQ(b.run(), RKNN_SUCC) << "not synced: the run reads 0";
    ASSERT_EQ(b.input.sync(RKNN_MEMORY_SYNC_TO_DEVICE), RKNN_SUCC);
    EXPECT_EQ(b.run(), -3);
}

TEST(MemoryTraceTest, RecordsMemoryMadeBoundSyncedAndDestroyed) {
    simtest::clear_trace();
    {
        BoundModel b;
        ASSERT_TRUE(b.ok());
        ASSERT_EQ(b.input.sync(RKNN_MEMORY_SYNC_TO_DEVICE), RKNN_SUCC);
        ASSERT_EQ(b.run(), RKNN_SUCC);
        ASSERT_EQ(b.output.sync(RKNN_MEMORY_SYNC_BIDIRECTIONAL), RKNN_SUCC);
    }
    std::vector<std::string> lines = simtest::trace_lines();
    ASSERT_EQ(lines.size(), 11u);
    auto word_at = [](const std::string& line, size_t k) {  // the k-th space-separated word
        size_t start = 0;
        for (size_t i = 0; i < k; ++i) start = line.find(' ', start) + 1;
        return line.substr(start, line.find(' ', start) - start);
    };
    const std::string ctx = word_at(lines[0], 1), in = word_at(lines[1], 2), out = word_at(lines[2], 2);
    EXPECT_NE(in, out);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "init " + ctx + " priority=high",
                         "mem_create " + ctx + " " + in + " size=4",
                         "mem_create " + ctx + " " + out + " size=16",
                         "mem_bind " + ctx + " " + in + " input=0",
                         "mem_bind " + ctx + " " + out + " output=0",
                         "mem_sync " + ctx + " " + in + " mode=to_device",
                         lines[6],
                         "mem_sync " + ctx + " " + out + " mode=from_device",
                         "mem_destroy " + ctx + " " + out,
                         "mem_destroy " + ctx + " " + in,
                         "destroy " + ctx,
                     }));
    EXPECT_EQ(lines[6].rfind("run " + ctx + " core=", 0), 0u) << lines[6];
}

// Contexts of one model run through their own memory on their own threads; any mix-up of memory or
// state between them shows in the values (and to ThreadSanitizer).
TEST(MemoryThreadTest, ContextsRunThroughTheirMemoryConcurrently) {
    // Thread t writes t * 60 + i, so the ranges 0-49, 60-109 and 120-169 do not overlap and a
    // value from another thread stands out. The largest, 169, fits in uint8_t; with five threads 4
    // * 60 + 49 = 289 would not.
    constexpr int kThreads = 3, kRuns = 50;
    // The -1 stays when a thread could not bind its memory, so a thread that did no work fails the
    // final check as well.
    std::vector<int> wrong(kThreads, -1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &wrong] {
            BoundModel b;
            if (!b.ok()) return;
            wrong[t] = 0;
            for (int i = 0; i < kRuns; ++i) {
                auto v = static_cast<uint8_t>(t * 60 + i);
                b.write({v, v, v, v});
                // Evaluation stops at the first failure, so a round adds at most one to the count.
                // Each thread writes only its own slot, which is why no lock is needed.
                if (b.input.sync(RKNN_MEMORY_SYNC_TO_DEVICE) != RKNN_SUCC || b.run() != RKNN_SUCC ||
                    b.output.sync(RKNN_MEMORY_SYNC_FROM_DEVICE) != RKNN_SUCC ||
                    b.read() != std::vector<float>(4, 2.0f * v + 1))
                    ++wrong[t];
            }
        });
    // All threads have to finish before `wrong` is read, and a joinable std::thread that is
    // destroyed ends the program.
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
}

}  // namespace
