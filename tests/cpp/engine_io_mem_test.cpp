// io_mem: results equal to the normal path's over types and layouts, the syncs around each run, the output
// pool's bound, arrays that outlive the engine, refusals and faults of the memory calls.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <regex>

#include "engine_support.hpp"

namespace {

using enginetest::AsyncNimbat;
using enginetest::make_engine;
using enginetest::Options;
using enginetest::Outputs;
using enginetest::Recorder;
using nlohmann::json;

// The lookup result is dereferenced directly, so `type` must be one the table holds.
const char* type_name(rknn_tensor_type type) { return vusk::rk::find_tensor_type(type)->name; }

// `values` as elements of `type`: float types from the values (rounded to float16 for it), integer types and
// bool from the values as int64 (small integers every such type holds), since the engine's converter makes
// integers of integers only.
std::vector<uint8_t> bytes_of(rknn_tensor_type type, const std::vector<float>& values) {
    const std::size_t size = AsyncNimbat::rknnTypeSize(type);
    std::vector<uint8_t> out(values.size() * size);
    const bool floating = type == RKNN_TENSOR_FLOAT32 || type == RKNN_TENSOR_FLOAT16;
    for (std::size_t i = 0; i < values.size(); ++i) {
        const auto value = static_cast<int64_t>(values[i]);
        const auto* src = floating ? reinterpret_cast<const uint8_t*>(&values[i])
                                   : reinterpret_cast<const uint8_t*>(&value);
        vusk::rk::convert_elements(src, floating ? RKNN_TENSOR_FLOAT32 : RKNN_TENSOR_INT64, floating ? 4 : 8,
                                   out.data() + i * size, type, static_cast<std::ptrdiff_t>(size), 1);
    }
    return out;
}

// A model of one input, with outputs that show its values in the order the model keeps them; run in float16
// on the NPU when `half_on_npu`.
json model_of(rknn_tensor_type type, const json& input, bool half_on_npu = false) {
    json in = input;
    in["name"] = "x";
    in["type"] = type_name(type);
    return {{"format", "rknn-sim"},
            {"npu_float", half_on_npu ? "float16" : "float32"},
            {"version", 1},
            {"cores", 3},
            {"inputs", {in}},
            {"outputs",
             {{{"name", "same"}, {"from", 0}, {"ops", json::array()}},
              {{"name", "scaled"}, {"from", 0}, {"ops", {{{"op", "scale"}, {"mul", 0.5}, {"add", 1.0}}}}}}}};
}

// The view borrows the storage of `bytes`, which must stay alive and unresized while the view is
// in use. The shape is taken from the engine's own attributes, so it follows the layout the engine
// reports and not the dims in the model file.
AsyncNimbat::InputView view_of(const std::vector<uint8_t>& bytes, rknn_tensor_type type,
                               const rknn_tensor_attr& attr) {
    AsyncNimbat::InputView view{};
    view.data = bytes.data();
    view.size = bytes.size();
    view.type = type;
    view.n_dims = attr.n_dims;
    // The whole fixed-size array is copied; `n_dims` says how many entries count.
    std::copy(attr.dims, attr.dims + RKNN_MAX_DIMS, view.dims);
    return view;
}

// Every output of one request as floats; empty when it failed.
std::vector<std::vector<float>> run_once(AsyncNimbat& engine, const std::vector<uint8_t>& bytes,
                                         rknn_tensor_type type, bool owned) {
    // Submits one request either as a borrowed view or as owned bytes, then waits for its
    // completion. Both ways use the same data, type and shape, so their results can be compared
    // directly.
    Recorder rec;
    const AsyncNimbat::InputView view = view_of(bytes, type, engine.input_attrs()[0]);
    std::optional<uint64_t> id;
    if (owned) {
        std::vector<AsyncNimbat::OwnedInput> inputs(1);
        inputs[0].bytes.assign(bytes.begin(), bytes.end());
        inputs[0].type = type;
        inputs[0].n_dims = view.n_dims;
        std::copy(view.dims, view.dims + RKNN_MAX_DIMS, inputs[0].dims);
        id = engine.asyncInferenceOwned(rec.callback(), inputs);
        // Applies only when an id was given. On acceptance the engine must have emptied the
        // caller's vector, which shows that the bytes were taken over and not copied.
        EXPECT_TRUE(!id || inputs[0].bytes.empty()) << "a queued request keeps no bytes of the caller's";
    } else {
        id = engine.asyncInferenceDyn(rec.callback(), {view});
    }
    EXPECT_TRUE(id.has_value());
    if (!id || !rec.wait_for(1)) return {};
    const Outputs outputs = rec.done()[0].outputs;
    // The outputs are bare float pointers without a length. The element counts come from the
    // attributes stored under this task's id.
    const auto attrs = engine.takeTaskOutputAttrs(*id);
    std::vector<std::vector<float>> values;
    // A failed request has no outputs, so the loop is skipped and the result is empty.
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        values.emplace_back(outputs[i].get(), outputs[i].get() + attrs[i].n_elems);
    }
    return values;
}

struct ResultCase {
    const char* what;
    rknn_tensor_type model_type;
    rknn_tensor_type caller_type;
    json input;  // the model file's input, bar name and type
    AsyncNimbat::Layout layout;
    bool half_on_npu = false;  // the model runs in float16: float input memory is float16, values rounded
};

const ResultCase kResultCases[] = {
    {"float32 nhwc", RKNN_TENSOR_FLOAT32, RKNN_TENSOR_FLOAT32, R"({"dims": [1, 2, 3, 4]})"_json,
     AsyncNimbat::Layout::NHWC},
    {"uint8 padded rows", RKNN_TENSOR_UINT8, RKNN_TENSOR_UINT8,
     R"({"dims": [1, 2, 3, 4], "w_stride": 5})"_json, AsyncNimbat::Layout::NHWC},
    {"uint8 given nchw", RKNN_TENSOR_UINT8, RKNN_TENSOR_UINT8, R"({"dims": [2, 2, 3, 4]})"_json,
     AsyncNimbat::Layout::NCHW},
    {"float16 given nchw padded", RKNN_TENSOR_FLOAT16, RKNN_TENSOR_FLOAT16,
     R"({"dims": [1, 2, 3, 4], "w_stride": 4})"_json, AsyncNimbat::Layout::NCHW},
    {"model keeps nchw, caller nhwc", RKNN_TENSOR_FLOAT32, RKNN_TENSOR_FLOAT32,
     R"({"fmt": "nchw", "dims": [1, 4, 2, 3]})"_json, AsyncNimbat::Layout::ANY},
    {"model keeps nchw, caller nchw", RKNN_TENSOR_INT16, RKNN_TENSOR_INT16,
     R"({"fmt": "nchw", "dims": [1, 4, 2, 3], "w_stride": 7})"_json, AsyncNimbat::Layout::NCHW},
    {"uint8 into float16", RKNN_TENSOR_FLOAT16, RKNN_TENSOR_UINT8, R"({"dims": [1, 2, 3, 4]})"_json,
     AsyncNimbat::Layout::NHWC},
    {"int16 into float32", RKNN_TENSOR_FLOAT32, RKNN_TENSOR_INT16, R"({"dims": [1, 2, 3, 4]})"_json,
     AsyncNimbat::Layout::NHWC},
    {"uint8 into float32 nchw padded", RKNN_TENSOR_FLOAT32, RKNN_TENSOR_UINT8,
     R"({"dims": [1, 2, 3, 4], "w_stride": 6})"_json, AsyncNimbat::Layout::NCHW},
    {"int8 into int32 2-D", RKNN_TENSOR_INT32, RKNN_TENSOR_INT8,
     R"({"fmt": "undefined", "dims": [3, 5]})"_json, AsyncNimbat::Layout::NCHW},
    {"uint32 into int64", RKNN_TENSOR_INT64, RKNN_TENSOR_UINT32, R"({"dims": [7]})"_json,
     AsyncNimbat::Layout::NHWC},
    {"bool", RKNN_TENSOR_BOOL, RKNN_TENSOR_BOOL, R"({"dims": [2, 3]})"_json, AsyncNimbat::Layout::NHWC},
    {"float32 scalar", RKNN_TENSOR_FLOAT32, RKNN_TENSOR_FLOAT32, R"({"dims": []})"_json,
     AsyncNimbat::Layout::NHWC},
    // Channel counts other than 1, 3 and 4: native NC1HWC2 inputs (C2 from the attribute, the last block
    // padded) and float32 outputs, whose blocks the engine reads into the output's own order.
    {"uint8 2 channels given nchw", RKNN_TENSOR_UINT8, RKNN_TENSOR_UINT8, R"({"dims": [1, 2, 3, 2]})"_json,
     AsyncNimbat::Layout::NCHW},
    {"float32 5 channels", RKNN_TENSOR_FLOAT32, RKNN_TENSOR_FLOAT32, R"({"dims": [1, 2, 3, 5]})"_json,
     AsyncNimbat::Layout::NHWC},
    {"uint8 16 channels two images", RKNN_TENSOR_UINT8, RKNN_TENSOR_UINT8, R"({"dims": [2, 2, 3, 16]})"_json,
     AsyncNimbat::Layout::NHWC},
    {"float16 17 channels given nchw", RKNN_TENSOR_FLOAT16, RKNN_TENSOR_FLOAT16,
     R"({"dims": [1, 2, 3, 17]})"_json, AsyncNimbat::Layout::NCHW},
    {"model keeps nchw 17 channels, caller nhwc", RKNN_TENSOR_FLOAT32, RKNN_TENSOR_FLOAT32,
     R"({"fmt": "nchw", "dims": [1, 17, 2, 3]})"_json, AsyncNimbat::Layout::ANY},
    {"uint8 into float32 5 channels given nchw", RKNN_TENSOR_FLOAT32, RKNN_TENSOR_UINT8,
     R"({"dims": [2, 2, 3, 5]})"_json, AsyncNimbat::Layout::NCHW},
    {"uint8 into float16 9 channels", RKNN_TENSOR_FLOAT16, RKNN_TENSOR_UINT8,
     R"({"dims": [1, 3, 2, 9]})"_json, AsyncNimbat::Layout::NHWC},
    // Models run in float16: float32 values rounded in the engine's one pass, as the runtime rounds them.
    {"float16 npu, float32 nhwc padded", RKNN_TENSOR_FLOAT32, RKNN_TENSOR_FLOAT32,
     R"({"dims": [1, 2, 3, 3], "w_stride": 8})"_json, AsyncNimbat::Layout::NHWC, true},
    {"float16 npu, float32 given nchw 5 channels", RKNN_TENSOR_FLOAT32, RKNN_TENSOR_FLOAT32,
     R"({"dims": [2, 2, 3, 5]})"_json, AsyncNimbat::Layout::NCHW, true},
    {"float16 npu, model keeps nchw 17 channels", RKNN_TENSOR_FLOAT32, RKNN_TENSOR_FLOAT32,
     R"({"fmt": "nchw", "dims": [1, 17, 2, 3]})"_json, AsyncNimbat::Layout::ANY, true},
    {"float16 npu, float16 given", RKNN_TENSOR_FLOAT32, RKNN_TENSOR_FLOAT16, R"({"dims": [1, 2, 3, 4]})"_json,
     AsyncNimbat::Layout::NHWC, true},
    {"float16 npu, int32 beyond 2048 2-D", RKNN_TENSOR_FLOAT32, RKNN_TENSOR_INT32,
     R"({"fmt": "undefined", "dims": [3, 5]})"_json, AsyncNimbat::Layout::NHWC, true},
    {"float16 npu, uint8 9 channels", RKNN_TENSOR_FLOAT32, RKNN_TENSOR_UINT8,
     R"({"dims": [1, 3, 2, 9]})"_json, AsyncNimbat::Layout::NHWC, true},
    // 4-D bool and int64: native NCHW planes, whichever order the model keeps and the caller gives.
    {"bool 4-D given nhwc", RKNN_TENSOR_BOOL, RKNN_TENSOR_BOOL, R"({"dims": [2, 2, 3, 5]})"_json,
     AsyncNimbat::Layout::NHWC},
    {"bool 4-D given nchw", RKNN_TENSOR_BOOL, RKNN_TENSOR_BOOL, R"({"dims": [1, 2, 3, 4]})"_json,
     AsyncNimbat::Layout::NCHW},
    {"int64 model keeps nchw, caller nhwc", RKNN_TENSOR_INT64, RKNN_TENSOR_INT64,
     R"({"fmt": "nchw", "dims": [2, 3, 2, 4]})"_json, AsyncNimbat::Layout::ANY},
    {"int64 model keeps nchw, caller nchw", RKNN_TENSOR_INT64, RKNN_TENSOR_INT64,
     R"({"fmt": "nchw", "dims": [1, 3, 2, 4]})"_json, AsyncNimbat::Layout::NCHW},
    {"uint32 into int64 4-D given nhwc", RKNN_TENSOR_INT64, RKNN_TENSOR_UINT32,
     R"({"dims": [1, 2, 3, 5], "w_stride": 6})"_json, AsyncNimbat::Layout::NHWC},
    {"int8 into int64 4-D given nchw", RKNN_TENSOR_INT64, RKNN_TENSOR_INT8, R"({"dims": [2, 2, 3, 1]})"_json,
     AsyncNimbat::Layout::NCHW},
    {"int64 4-D in an undefined order", RKNN_TENSOR_INT64, RKNN_TENSOR_INT64,
     R"({"fmt": "undefined", "dims": [1, 2, 3, 4]})"_json, AsyncNimbat::Layout::NHWC},
};

// Element i of request `request`: values every type of the case holds, which float16 rounds when the
// model runs in it (fractions, and integers above 2048).
float case_value(const ResultCase& k, std::size_t i, int request) {
    if (k.caller_type == RKNN_TENSOR_BOOL) return static_cast<float>((i + request) % 2);
    const auto base = static_cast<float>((i * 7 + request * 3) % 100);
    if (!k.half_on_npu || k.caller_type == RKNN_TENSOR_UINT8) return base;
    if (k.caller_type == RKNN_TENSOR_INT32) return base * 601 + 1;
    return base * 1.37f + 0.1f;
}

class ZeroCopyResults : public ::testing::TestWithParam<ResultCase> {};

TEST_P(ZeroCopyResults, EqualTheNormalPath) {
    const ResultCase& k = GetParam();
    const auto path = simtest::write_model(model_of(k.model_type, k.input, k.half_on_npu));
    Options normal_options;
    normal_options.layout = k.layout;
    Options memory_options = normal_options;
    memory_options.io_mem = true;
    auto normal = make_engine(path, normal_options);
    auto memory = make_engine(path, memory_options);
    const std::size_t count = normal->input_attrs()[0].n_elems;
    for (int request = 0; request < 3; ++request) {
        std::vector<float> values(count);
        for (std::size_t i = 0; i < count; ++i) values[i] = case_value(k, i, request);
        const auto bytes = bytes_of(k.caller_type, values);
        const auto expected = run_once(*normal, bytes, k.caller_type, false);
        ASSERT_EQ(expected.size(), 2u);
        EXPECT_EQ(run_once(*memory, bytes, k.caller_type, false), expected) << "request " << request;
        EXPECT_EQ(run_once(*memory, bytes, k.caller_type, true), expected) << "owned, request " << request;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ZeroCopyResults, ::testing::ValuesIn(kResultCases),
                         [](const auto& info) { return simtest::case_name(info.param.what); });

// ---- the one pass into NCHW memory ----

struct PlaneWriteCase {
    const char* what;
    rknn_tensor_type caller_type;
    rknn_tensor_format caller_fmt;
};

const PlaneWriteCase kPlaneWriteCases[] = {
    {"int64 given nchw", RKNN_TENSOR_INT64, RKNN_TENSOR_NCHW},
    {"int64 given nhwc", RKNN_TENSOR_INT64, RKNN_TENSOR_NHWC},
    {"int16 given nchw", RKNN_TENSOR_INT16, RKNN_TENSOR_NCHW},
    {"int16 given nhwc", RKNN_TENSOR_INT16, RKNN_TENSOR_NHWC},
    {"int64 in the memory's order", RKNN_TENSOR_INT64, RKNN_TENSOR_UNDEFINED},
};

class PlaneWrite : public ::testing::TestWithParam<PlaneWriteCase> {};

// An int64 record [n, c, h, w] = [2, 3, 2, 2] in NCHW memory gets element [i, k, y, x] at its plane's
// place, whatever order the caller gives it in and whether it is copied or converted on the way.
TEST_P(PlaneWrite, PutsEachElementInItsChannelsPlane) {
    const PlaneWriteCase& k = GetParam();
    rknn_tensor_attr native{};
    native.n_dims = 4;
    const uint32_t n = 2, c = 3, h = 2, w = 2, count = n * c * h * w;
    native.dims[0] = n;
    native.dims[1] = c;
    native.dims[2] = h;
    native.dims[3] = w;
    native.n_elems = count;
    native.fmt = RKNN_TENSOR_NCHW;
    native.type = RKNN_TENSOR_INT64;
    native.w_stride = w;
    // Element [i, k, y, x] is worth 1000 i + 100 k + 10 y + x, less 500 for a negative one.
    auto value = [](uint32_t i, uint32_t k, uint32_t y, uint32_t x) {
        return static_cast<float>(1000 * i + 100 * k + 10 * y + x) - 500.0f;
    };
    std::vector<float> given(count);
    for (uint32_t i = 0; i < n; ++i)
        for (uint32_t ch = 0; ch < c; ++ch)
            for (uint32_t y = 0; y < h; ++y)
                for (uint32_t x = 0; x < w; ++x) {
                    const uint32_t at = k.caller_fmt == RKNN_TENSOR_NHWC ? ((i * h + y) * w + x) * c + ch
                                                                         : ((i * c + ch) * h + y) * w + x;
                    given[at] = value(i, ch, y, x);
                }
    const std::vector<uint8_t> bytes = bytes_of(k.caller_type, given);
    std::vector<int64_t> memory(count + 1, 77);  // one past the end, which must stay as it was
    const vusk::rk::InputBytes in{bytes.data(), k.caller_type, k.caller_fmt, c};
    vusk::rk::write_input_memory(in, native, reinterpret_cast<uint8_t*>(memory.data()));
    for (uint32_t e = 0; e < count; ++e) {
        EXPECT_EQ(memory[e], static_cast<int64_t>(value(e / 12, e / 4 % 3, e / 2 % 2, e % 2)))
            << "element " << e;
    }
    EXPECT_EQ(memory[count], 77);
}

INSTANTIATE_TEST_SUITE_P(Cases, PlaneWrite, ::testing::ValuesIn(kPlaneWriteCases),
                         [](const auto& info) { return simtest::case_name(info.param.what); });

// The engine's float16 conversion: every half back to itself, every midpoint between neighbours to the
// even one, overflow to infinity, NaN to NaN; the model-level rounding is compared with the runtime's above.
TEST(HalfConversion, RoundsToNearestWithTiesToEven) {
    using vusk::rk::float_to_half;
    using vusk::rk::half_to_float;
    for (uint32_t h = 0; h < 0x7c00; ++h) {
        for (uint32_t sign : {0u, 0x8000u}) {
            const auto half = static_cast<uint16_t>(h | sign);
            ASSERT_EQ(float_to_half(half_to_float(half)), half) << std::hex << half;
        }
        if (h + 1 == 0x7c00) break;
        const float low = half_to_float(static_cast<uint16_t>(h));
        const float high = half_to_float(static_cast<uint16_t>(h + 1));
        const float middle = low + (high - low) / 2;
        ASSERT_EQ(float_to_half(middle), (h & 1) == 0 ? h : h + 1) << "midpoint above " << std::hex << h;
        ASSERT_EQ(float_to_half(std::nextafter(middle, 0.0f)), h) << "below the midpoint above " << h;
        ASSERT_EQ(float_to_half(std::nextafter(middle, high)), h + 1) << "past the midpoint above " << h;
    }
    EXPECT_EQ(float_to_half(65519.99f), 0x7bffu);
    EXPECT_EQ(float_to_half(65520.0f), 0x7c00u);
    EXPECT_EQ(float_to_half(-1e30f), 0xfc00u);
    EXPECT_EQ(float_to_half(std::numeric_limits<float>::infinity()), 0x7c00u);
    EXPECT_EQ(float_to_half(std::nanf("")) & 0x7e00u, 0x7e00u);
    EXPECT_EQ(float_to_half(1e-10f), 0u);
}

// ---- refusals ----

TEST(ZeroCopyRefusals, TypesThatWouldRoundAreRefusedAtSubmission) {
    Options o;
    o.io_mem = true;
    auto engine =
        make_engine(simtest::write_model(model_of(RKNN_TENSOR_UINT8, R"({"dims": [1, 4]})"_json)), o);
    const std::vector<float> values{1, 2, 3, 4};
    for (rknn_tensor_type type : {RKNN_TENSOR_FLOAT32, RKNN_TENSOR_INT16, RKNN_TENSOR_INT8}) {
        const auto bytes = bytes_of(type, values);
        try {
            engine->asyncInferenceDyn([](uint64_t, Outputs) {},
                                      {view_of(bytes, type, engine->input_attrs()[0])});
            ADD_FAILURE() << type_name(type) << " was taken";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("io_mem: input 'x' is ") + type_name(type) +
                          ", which the model's uint8 input memory cannot hold exactly; "
                          "give uint8, or open the session without io_mem");
        }
    }
    // A refused request takes no id: the next one is 0.
    const auto bytes = bytes_of(RKNN_TENSOR_UINT8, values);
    Recorder rec;
    EXPECT_EQ(engine->asyncInferenceDyn(rec.callback(),
                                        {view_of(bytes, RKNN_TENSOR_UINT8, engine->input_attrs()[0])}),
              std::optional<uint64_t>(0));
    ASSERT_TRUE(rec.wait_for(1));
}

struct QuantisedRefusal {
    const char* what;
    json input;  // the model file's one input, of type int8
    rknn_tensor_type given;
    std::string message;
};

const QuantisedRefusal kQuantisedRefusals[] = {
    {"image bound as uint8", R"({"name": "images", "fmt": "nhwc", "dims": [1, 2, 2, 3]})"_json,
     RKNN_TENSOR_FLOAT32,
     "io_mem: input 'images' is a quantised image input bound as uint8; got float32: give uint8 frames, or "
     "open the session without io_mem to pass values of any dtype"},
    {"unnamed image", R"({"name": "", "fmt": "nhwc", "dims": [1, 2, 2, 1]})"_json, RKNN_TENSOR_INT8,
     "io_mem: input 0 is a quantised image input bound as uint8; got int8: give uint8 frames, or open the "
     "session without io_mem to pass values of any dtype"},
    {"codes memory", R"({"name": "codes", "fmt": "undefined", "dims": [1, 6]})"_json, RKNN_TENSOR_INT8,
     "io_mem: input 'codes' is quantised int8, and its memory takes codes, not values (got int8); open the "
     "session without io_mem, where the runtime quantises, or with pass_through to give int8 codes"},
};

class ZeroCopyQuantisedRefusals : public ::testing::TestWithParam<QuantisedRefusal> {};

TEST_P(ZeroCopyQuantisedRefusals, NameTheInputItsDtypeAndWhatToGive) {
    const QuantisedRefusal& k = GetParam();
    json input = k.input;
    input["type"] = "int8";
    input["quant"] = {{"scale", 0.5}, {"zero_point", -10}};
    const json model = {{"format", "rknn-sim"},
                        {"version", 1},
                        {"inputs", {input}},
                        {"outputs", {{{"name", "same"}, {"from", 0}, {"ops", json::array()}}}}};
    Options o;
    o.io_mem = true;
    auto engine = make_engine(simtest::write_model(model), o);
    const std::vector<float> values(engine->input_attrs()[0].n_elems, 1.0f);
    const auto bytes = bytes_of(k.given, values);
    try {
        engine->asyncInferenceDyn([](uint64_t, Outputs) {},
                                  {view_of(bytes, k.given, engine->input_attrs()[0])});
        ADD_FAILURE() << type_name(k.given) << " was taken";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), k.message);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ZeroCopyQuantisedRefusals, ::testing::ValuesIn(kQuantisedRefusals),
                         [](const auto& info) { return simtest::case_name(info.param.what); });

TEST(ZeroCopyRefusals, ElementCountMustBeTheModels) {
    Options o;
    o.io_mem = true;
    auto engine =
        make_engine(simtest::write_model(model_of(RKNN_TENSOR_FLOAT32, R"({"dims": [1, 4]})"_json)), o);
    const std::vector<float> values{1, 2, 3};
    // Three elements for a model that takes four. The view is consistent in itself, so what is
    // refused is the mismatch with the model.
    auto view = enginetest::float_view(values, {1, 3});
    EXPECT_THROW(engine->asyncInferenceDyn([](uint64_t, Outputs) {}, {view}), std::runtime_error);
}

TEST(ZeroCopyRefusals, DynamicShapesAndUnbindableModelsAtConstruction) {
    Options o;
    o.io_mem = true;
    // The input lists two possible shapes, 1x4 and 2x4, in place of fixed dims.
    const json dynamic = model_of(RKNN_TENSOR_FLOAT32, R"({"shapes": [[1, 4], [2, 4]]})"_json);
    try {
        make_engine(simtest::write_model(dynamic), o);
        ADD_FAILURE() << "a dynamic model was taken";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("io_mem: input 0 has dynamic shapes"), std::string::npos)
            << e.what();
    }
    // An input and an output of one name at one index cannot be told apart by the runtime.
    json shared = model_of(RKNN_TENSOR_FLOAT32, R"({"dims": [1, 4]})"_json);
    // Output 0 now has the name of input 0, and both have index 0. The model file loads, and the
    // error comes from binding the memories.
    shared["outputs"][0]["name"] = "x";
    try {
        make_engine(simtest::write_model(shared), o);
        ADD_FAILURE() << "a model with a shared name was taken";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("io_mem: rknn_set_io_mem failed for input 0 (x)"),
                  std::string::npos)
            << e.what();
    }
    // Both constructors threw, yet the contexts they had opened must be gone: no engine object
    // exists whose destructor could release them.
    EXPECT_TRUE(enginetest::all_contexts_destroyed());
}

TEST(ZeroCopy, UnnamedTensorsWork) {
    Options o;
    o.io_mem = true;
    json m = simtest::tiny_model();
    // Input and output now share the empty name at index 0, the same clash as a shared "x" would
    // be. Here it must be accepted, and the request must give 2x + 1.
    m["inputs"][0]["name"] = "";
    m["outputs"][0]["name"] = "";
    auto engine = make_engine(simtest::write_model(m), o);
    const std::vector<float> x{1, 2, 3, 4};
    const auto bytes = bytes_of(RKNN_TENSOR_FLOAT32, x);
    EXPECT_EQ(run_once(*engine, bytes, RKNN_TENSOR_FLOAT32, false),
              (std::vector<std::vector<float>>{{3, 5, 7, 9}}));
}

// ---- the trace: syncs around runs, memory made ----

struct TraceEvent {
    // One trace line about memories or runs. `mem` is 0 for "run" and "destroy", which concern a
    // context as a whole.
    std::string kind;  // "to_device", "from_device", "run", "bind", "create", "destroy_mem", "destroy"
    uint64_t ctx;
    uint64_t mem;
};

// Parses the trace in order and leaves out lines of other kinds. `regex_match` needs the whole
// line to fit, so the pattern for "destroy" cannot take a "mem_destroy" line.
std::vector<TraceEvent> trace_events() {
    static const std::regex sync_re(R"(mem_sync ctx=(\d+) mem=(\d+) mode=(\w+))");
    static const std::regex run_re(R"(run ctx=(\d+) core=.*)");
    static const std::regex bind_re(R"(mem_bind ctx=(\d+) mem=(\d+) .*)");
    static const std::regex create_re(R"(mem_create ctx=(\d+) mem=(\d+) size=\d+)");
    static const std::regex mem_destroy_re(R"(mem_destroy ctx=(\d+) mem=(\d+))");
    static const std::regex destroy_re(R"(destroy ctx=(\d+))");
    std::vector<TraceEvent> events;
    std::smatch m;
    for (const auto& line : simtest::trace_lines()) {
        if (std::regex_match(line, m, sync_re)) {
            // The kind of a sync is its mode word, so `mem_sync ctx=2 mem=7 mode=to_device`
            // becomes {"to_device", 2, 7}.
            events.push_back({m[3], std::stoull(m[1]), std::stoull(m[2])});
        } else if (std::regex_match(line, m, run_re)) {
            events.push_back({"run", std::stoull(m[1]), 0});
        } else if (std::regex_match(line, m, bind_re)) {
            events.push_back({"bind", std::stoull(m[1]), std::stoull(m[2])});
        } else if (std::regex_match(line, m, create_re)) {
            events.push_back({"create", std::stoull(m[1]), std::stoull(m[2])});
        } else if (std::regex_match(line, m, mem_destroy_re)) {
            events.push_back({"destroy_mem", std::stoull(m[1]), std::stoull(m[2])});
        } else if (std::regex_match(line, m, destroy_re)) {
            events.push_back({"destroy", std::stoull(m[1]), 0});
        }
    }
    return events;
}

std::size_t count_events(const std::vector<TraceEvent>& events, const std::string& kind) {
    return static_cast<std::size_t>(
        std::count_if(events.begin(), events.end(), [&](const TraceEvent& e) { return e.kind == kind; }));
}

// Two inputs and two outputs, so that each run needs two syncs each way.
json two_by_two() {
    // The first output is a + b and the second 2b. Both inputs thus affect the results
    // differently, and swapped or stale memories show up in the values.
    return R"({"format": "rknn-sim", "version": 1, "cores": 3,
               "inputs": [{"name": "a", "type": "float32", "dims": [1, 4]},
                          {"name": "b", "type": "float32", "dims": [1, 4]}],
               "outputs": [{"name": "sum", "from": 0, "ops": [{"op": "add", "input": 1}]},
                           {"name": "b2", "from": 1, "ops": [{"op": "scale", "mul": 2, "add": 0}]}]})"_json;
}

TEST(ZeroCopyTrace, EveryRunIsPrecededBySyncsToTheDeviceAndFollowedBySyncsFromIt) {
    Options o;
    o.io_mem = true;
    o.schedule = std::vector<std::size_t>{0, 1};
    o.threads_per_core = 2;
    auto engine = make_engine(simtest::write_model(two_by_two()), o);
    simtest::clear_trace();
    Recorder rec;
    std::vector<std::vector<float>> a(12), b(12);
    // The first four requests are submitted while the gate holds every run: each takes an input set on
    // the worker of its core with the most free, so a core's second worker gets the core's second request
    // however fast runs finish, and every worker runs at least once.
    std::optional<simtest::Gate> gate(std::in_place);
    for (int r = 0; r < 12; ++r) {
        if (r == 4) gate.reset();
        a[r] = {float(r), 1, 2, 3};
        b[r] = {10, float(r), 0, -1};
        std::optional<uint64_t> id;
        ASSERT_TRUE(simtest::wait_until([&] {
            id = engine->asyncInferenceDyn(
                rec.callback(), {enginetest::float_view(a[r], {1, 4}), enginetest::float_view(b[r], {1, 4})});
            return id.has_value();
        }));
    }
    ASSERT_TRUE(rec.wait_for(12));
    for (const auto& c : rec.done()) {
        ASSERT_EQ(c.outputs.size(), 2u);
        const std::size_t r = c.id;
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(c.outputs[0][i], a[r][i] + b[r][i]) << "request " << r;
            EXPECT_EQ(c.outputs[1][i], 2 * b[r][i]) << "request " << r;
        }
    }
    // Per context: since its last run, both inputs synced to the device; after it, both outputs from it.
    std::map<uint64_t, std::vector<std::string>> per_context;
    for (const TraceEvent& e : trace_events()) {
        if (e.kind == "to_device" || e.kind == "from_device" || e.kind == "run")
            per_context[e.ctx].push_back(e.kind);
    }
    // Each worker's input sets have contexts of their own: at least one per worker ran.
    ASSERT_GE(per_context.size(), 4u) << "every worker ran";
    std::size_t runs = 0;
    for (const auto& [ctx, kinds] : per_context) {
        ASSERT_EQ(kinds.size() % 5, 0u) << "context " << ctx;
        for (std::size_t i = 0; i < kinds.size(); i += 5) {
            const std::vector<std::string> step(kinds.begin() + i, kinds.begin() + i + 5);
            EXPECT_EQ(step, (std::vector<std::string>{"to_device", "to_device", "run", "from_device",
                                                      "from_device"}))
                << "context " << ctx << ", run " << i / 5;
        }
        runs += kinds.size() / 5;
    }
    EXPECT_EQ(runs, 12u);
}

// ---- the output pool ----

class OutputPool : public ::testing::Test {
  protected:
    // Counts the memories made during construction, then clears the trace again. A test that
    // counts "create" events afterwards sees only those its own requests caused.
    void SetUp() override {
        Options o;
        o.io_mem = true;  // one worker: every run goes through one context's pool
        simtest::clear_trace();
        engine_ = make_engine(simtest::write_model(two_by_two()), o);
        made_at_start_ = 0;
        for (const auto& e : trace_events()) made_at_start_ += e.kind == "create";
        simtest::clear_trace();
    }

    // Request r's outputs; inputs a = [r, r, r, r], b = [1, 1, 1, 1].
    Outputs run(int r) {
        // The input vectors live in this function, which waits for the completion before it
        // returns.
        std::vector<float> a(4, float(r)), b(4, 1.0f);
        Recorder rec;
        // `EXPECT` is used because gtest's fatal `ASSERT` forms cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(engine_->asyncInferenceDyn(
            rec.callback(), {enginetest::float_view(a, {1, 4}), enginetest::float_view(b, {1, 4})}));
        EXPECT_TRUE(rec.wait_for(1));
        // The returned copy shares ownership with the recorder's. When the local recorder is
        // destroyed, the caller is left as the one keeping the outputs alive.
        return rec.done()[0].outputs;
    }

    std::unique_ptr<AsyncNimbat> engine_;
    std::size_t made_at_start_ = 0;
};

// Input sets per worker, each on its own context with its own output pool.
std::size_t input_sets_of_one_worker() {
    return vusk::rk::input_sets_per_context(Options{}.max_queue_size, 1);
}

TEST_F(OutputPool, StartsWithAnOutputSetPerInputSetAndNeitherMakesNorBindsMoreWhenArraysAreFreed) {
    // Each input set of two memories on its own context, with one output set of two.
    const std::size_t input_sets = input_sets_of_one_worker();
    EXPECT_EQ(made_at_start_, 2 * input_sets + 2 * input_sets);
    for (int r = 0; r < 20; ++r) {
        const Outputs out = run(r);
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[0][0], r + 1.0f);
    }
    const auto events = trace_events();
    EXPECT_EQ(count_events(events, "create"), 0u);
    EXPECT_EQ(count_events(events, "bind"), 0u) << "each context's memory stays bound";
}

TEST_F(OutputPool, GrowsToItsBoundWhileArraysAreKeptThenCopiesAndTakesSetsBack) {
    // The input sets take turns, so each one's pool sees every input_sets-th run.
    const std::size_t input_sets = input_sets_of_one_worker();
    const std::size_t runs = input_sets * (vusk::rk::kMaxOutputSets + 2);
    std::vector<Outputs> kept;
    for (std::size_t r = 0; r < runs; ++r) {
        kept.push_back(run(static_cast<int>(r)));
        ASSERT_EQ(kept.back().size(), 2u);
    }
    // Runs go to a set whose bound outputs are free, else the set freed longest ago, whose pool grows by a
    // set of two memories: every pool to one below its bound, then the first to its bound, where a run's
    // outputs are copied out and its set, free again, takes every later run. No more however many results
    // are kept.
    EXPECT_EQ(count_events(trace_events(), "create"), 2 * (input_sets * (vusk::rk::kMaxOutputSets - 2) + 1));
    // Every kept result is still its own: lent sets are not written again, copied ones are copies.
    for (std::size_t r = 0; r < runs; ++r) {
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(kept[r][0][i], r + 1.0f) << "request " << r;
            EXPECT_EQ(kept[r][1][i], 2.0f) << "request " << r;
        }
    }
    // Lent sets share one owner per run; copies are owned alone.
    std::size_t lent = 0;
    for (const Outputs& out : kept) lent += out[0].use_count() > 1;
    EXPECT_EQ(lent, input_sets * (vusk::rk::kMaxOutputSets - 1));
    kept.clear();
    simtest::clear_trace();
    for (int r = 0; r < 8; ++r) EXPECT_EQ(run(r)[0][0], r + 1.0f);
    EXPECT_EQ(count_events(trace_events(), "create"), 0u) << "freed sets are used again";
}

TEST(ZeroCopyLifetime, ArraysOutliveTheEngineAndTheContextGoesWithTheLast) {
    Options o;
    o.io_mem = true;
    o.schedule = std::vector<std::size_t>{0, 1};
    simtest::clear_trace();
    auto engine = make_engine(simtest::write_model(two_by_two()), o);
    const std::size_t contexts = enginetest::parse_contexts(simtest::trace_lines()).made.size();
    // Request 0 runs on core 0, request 1 on core 1; only request 0's outputs are kept.
    std::mutex mutex;
    std::condition_variable finished;
    Outputs kept;
    int done = 0;
    auto callback = [&](uint64_t id, Outputs outputs) {
        std::lock_guard<std::mutex> lock(mutex);
        if (id == 0) kept = std::move(outputs);
        ++done;
        finished.notify_all();
    };
    std::vector<float> a{1, 2, 3, 4}, b{5, 6, 7, 8};
    for (int r = 0; r < 2; ++r) {
        ASSERT_TRUE(engine->asyncInferenceDyn(
            callback, {enginetest::float_view(a, {1, 4}), enginetest::float_view(b, {1, 4})}));
    }
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(finished.wait_for(lock, std::chrono::seconds(30), [&] { return done == 2; }));
    }
    ASSERT_EQ(kept.size(), 2u);
    simtest::clear_trace();
    engine.reset();

    // Every context with nothing lent went with the engine, each with its memories first; the one whose
    // outputs request 0's arrays borrow stays.
    auto events = trace_events();
    ASSERT_EQ(count_events(events, "destroy"), contexts - 1);
    EXPECT_EQ(events.back().kind, "destroy");
    std::set<uint64_t> gone;
    for (const TraceEvent& e : events) {
        EXPECT_FALSE(gone.count(e.ctx)) << e.kind << " after its context went";
        if (e.kind == "destroy") gone.insert(e.ctx);
    }
    EXPECT_EQ(std::vector<float>(kept[0].get(), kept[0].get() + 4), (std::vector<float>{6, 8, 10, 12}));
    EXPECT_EQ(std::vector<float>(kept[1].get(), kept[1].get() + 4), (std::vector<float>{10, 12, 14, 16}));

    simtest::clear_trace();
    kept.clear();  // the last owner of the lent set
    events = trace_events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().kind, "destroy");
    EXPECT_FALSE(gone.count(events.back().ctx));
    EXPECT_EQ(count_events(events, "destroy_mem") + 1, events.size()) << "its memories, then the context";
}

// ---- faults of the memory calls ----

struct FaultCase {
    const char* what;
    json rule;
    std::string start_up_error;  // empty: construction succeeds
    int failing_request;         // of eight, each kept: -1 for none
};

// Start-up makes, for each of the four input sets, its input memories, its output memories (two each) and
// binds them: 16 memories and 16 binds. The sets take turns, so requests 0 to 3 find their outputs bound
// and free, and requests 4 and 5, their sets' outputs still kept, grow those pools and bind the new sets.
const FaultCase kFaultCases[] = {
    {"create at start up", R"({"call": "rknn_create_mem", "code": -1, "after": 5})"_json,
     "io_mem: rknn_create_mem of 16 bytes for input 1 failed for thread 0", -1},
    {"bind at start up", R"({"call": "rknn_set_io_mem", "code": -9, "after": 2})"_json,
     "io_mem: rknn_set_io_mem failed for output 0 (sum) of thread 0 with error code: -9", -1},
    {"bind of a run", R"({"call": "rknn_set_io_mem", "code": -1, "after": 16, "times": 1})"_json, "", 4},
    {"sync of a run", R"({"call": "rknn_mem_sync", "code": -1, "after": 6, "times": 1})"_json, "", 1},
    {"growth", R"({"call": "rknn_create_mem", "code": -1, "after": 18, "times": 1})"_json, "", 5},
};

class ZeroCopyFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(ZeroCopyFaults, FailOnlyTheirRequestOrTheStartUp) {
    const FaultCase& k = GetParam();
    json model = two_by_two();
    model["faults"] = json::array({k.rule});
    Options o;
    o.io_mem = true;
    simtest::clear_trace();
    std::unique_ptr<AsyncNimbat> engine;
    try {
        engine = make_engine(simtest::write_model(model), o);
        EXPECT_EQ(k.start_up_error, "");
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), k.start_up_error);
        const auto events = trace_events();
        EXPECT_EQ(count_events(events, "create"), count_events(events, "destroy_mem"));
        EXPECT_TRUE(enginetest::all_contexts_destroyed());
        return;
    }
    std::vector<Outputs> kept;
    for (int r = 0; r < 8; ++r) {
        std::vector<float> a(4, float(r)), b(4, 1.0f);
        Recorder rec;
        ASSERT_TRUE(engine->asyncInferenceDyn(
            rec.callback(), {enginetest::float_view(a, {1, 4}), enginetest::float_view(b, {1, 4})}));
        ASSERT_TRUE(rec.wait_for(1));
        kept.push_back(rec.done()[0].outputs);
        EXPECT_EQ(kept.back().empty(), r == k.failing_request) << "request " << r;
        if (!kept.back().empty()) {
            EXPECT_EQ(kept.back()[0][3], r + 1.0f) << "request " << r;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Calls, ZeroCopyFaults, ::testing::ValuesIn(kFaultCases),
                         [](const auto& info) { return simtest::case_name(info.param.what); });

}  // namespace
