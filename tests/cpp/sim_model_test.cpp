// Model file parsing: every malformed, inconsistent or oversized file fails rknn_init with a negative code.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <string>

#include "sim_support.hpp"

namespace {

using nlohmann::json;

// Feeds damaged or inconsistent model texts to rknn_init and checks how the load fails, then loads
// good models and checks what they compute and report. A BadModel row pairs a function that builds
// the text with a fragment of the expected error; most rows take simtest::tiny_model(), edit its
// JSON and dump it again. The parameterised test makes one test of each row, capturing standard
// error around the load so that the logged line can be compared with rknn_sim_last_error(). The
// plain tests after it cover load failures with other causes, long weight arrays, default values
// and empty tensors.
struct BadModel {
    const char* what;
    // Called when the test runs, so the tiny model is not built while the table itself is being
    // initialised.
    std::function<std::string()> text;  // the file's bytes
    // Matched as a substring, so the words around it are free to change. Rows that care about the
    // position spell out the path, such as ops[0].weights[3].
    const char* reason;                 // part of rknn_sim_last_error() that names the fault
};

// The tiny model with one change applied.
std::function<std::string()> edited(std::function<void(json&)> edit) {
    // The edit is captured by value because the returned function outlives this call. Each call
    // starts from a fresh tiny model, so one row's change cannot leak into another row.
    return [edit] {
        json m = simtest::tiny_model();
        edit(m);
        return m.dump();
    };
}

// For texts that are not an edit of the tiny model, such as 100000 opening brackets, which test
// the parser's depth limit. The captured copy keeps the bytes alive as long as the table.
std::function<std::string()> raw(std::string text) {
    return [text] { return text; };
}

// Returns a reference into m, so assigning through it changes the model being edited. On a mutable
// json, operator[] adds a missing key, which is how rows introduce fields such as w_stride.
json& input0(json& m) { return m["inputs"][0]; }
json& ops0(json& m) { return m["outputs"][0]["ops"]; }

// The number of weights is not checked against the units here, so rows can build a wrong count on
// purpose. On the tiny model's 4 input values, 2 units need 2 * 4 = 8 weights, and the row that
// passes 7 is refused.
json dense_op(int units, std::vector<float> weights) {
    return {{"op", "dense"}, {"units", units}, {"weights", weights}};
}

// Each edit should break one rule only, or an earlier check may report a different reason. Mind
// the braces: nlohmann::json reads a list of pairs that start with a string as an object, so
// {{"call", "rknn_run"}} is an object, while one more pair of braces makes it an array holding
// that object. The "faults not an array" row relies on this. The row with four dims of 65536
// multiplies to 2^64, which is 0 in 64 bits, so a check made on the wrapped product would let it
// through.
const BadModel kBadModels[] = {
    {"truncated JSON",
     [] {
         // Half of the dump always lacks the closing brace of the top-level object, so the text
         // cannot be complete JSON wherever the cut falls.
         auto t = simtest::tiny_model().dump();
         return t.substr(0, t.size() / 2);
     },
     "not valid JSON"},
    {"not JSON at all", raw("hello"), "not valid JSON"},
    {"trailing garbage", [] { return simtest::tiny_model().dump() + "}"; }, "not valid JSON"},
    {"deeply nested arrays", raw(std::string(100000, '[')), "nested too deeply"},
    {"top level is an array", raw("[1, 2]"), "model must be an object"},
    {"inputs missing", edited([](json& m) { m.erase("inputs"); }), "model.inputs is missing"},
    {"outputs missing", edited([](json& m) { m.erase("outputs"); }), "model.outputs is missing"},
    {"inputs of the wrong type", edited([](json& m) { m["inputs"] = 3; }), "must be an array"},
    {"no outputs", edited([](json& m) { m["outputs"] = json::array(); }), "must not be empty"},
    {"wrong format", edited([](json& m) { m["format"] = "onnx"; }), "format must be rknn-sim"},
    {"wrong version", edited([](json& m) { m["version"] = 2; }), "version must be 1"},
    {"input type missing", edited([](json& m) { input0(m).erase("type"); }), "type is missing"},
    {"unknown input type", edited([](json& m) { input0(m)["type"] = "float64"; }), "unknown element type"},
    {"unknown input type with a line break", edited([](json& m) { input0(m)["type"] = "float\n64"; }),
     "unknown element type"},
    {"input type not a string", edited([](json& m) { input0(m)["type"] = 5; }), "must be a string"},
    {"dims missing", edited([](json& m) { input0(m).erase("dims"); }), "dims is missing"},
    {"dims not an array", edited([](json& m) { input0(m)["dims"] = "1,4"; }), "must be an array"},
    {"negative dim", edited([](json& m) { input0(m)["dims"] = {1, -4}; }), "must not be negative"},
    {"fractional dim", edited([](json& m) { input0(m)["dims"] = {1, 1.5}; }), "must be an integer"},
    {"dim beyond 32 bits", edited([](json& m) { input0(m)["dims"] = {1, 1000000000000LL}; }), "too large"},
    {"dims whose product wraps to zero in 64 bits",
     edited([](json& m) { input0(m)["dims"] = {65536, 65536, 65536, 65536}; }), "too many elements"},
    {"huge element count", edited([](json& m) { input0(m)["dims"] = {100000, 100000}; }),
     "too many elements"},
    {"17 dims", edited([](json& m) { input0(m)["dims"] = std::vector<int>(17, 1); }), "more than 16"},
    {"name too long", edited([](json& m) { input0(m)["name"] = std::string(300, 'n'); }), "longer than"},
    {"nchw on a 2-D input", edited([](json& m) { input0(m)["fmt"] = "nchw"; }), "needs a 4-D input"},
    {"w_stride on a 2-D input", edited([](json& m) { input0(m)["w_stride"] = 4; }), "needs a 4-D input"},
    {"w_stride below the width", edited([](json& m) {
         // Without a fmt, 4-D dims are NHWC, so the width is the third number, 3, and a stride of
         // 2 cannot hold a row.
         input0(m)["dims"] = {1, 2, 3, 1};
         input0(m)["w_stride"] = 2;
     }),
     "at least the width, 3"},
    {"w_stride below the width of an nchw input", edited([](json& m) {
         // In NCHW the width is the last number. The 3 sits there and the height is 2, so a parser
         // that took the width from the NHWC position would accept the stride of 2.
         input0(m)["dims"] = {1, 1, 2, 3};
         input0(m)["fmt"] = "nchw";
         input0(m)["w_stride"] = 2;
     }),
     "at least the width, 3"},
    {"w_stride on a dynamic input", edited([](json& m) {
         input0(m)["shapes"] = {{1, 2, 3, 1}, {1, 2, 4, 1}};
         // The 2-D dims would disagree with the 4-D shapes, which is an error of its own. Erasing
         // them leaves w_stride on a dynamic input as the fault.
         input0(m).erase("dims");
         input0(m)["w_stride"] = 8;
     }),
     "without shapes"},
    {"w_stride padding past the element cap", edited([](json& m) {
         // Unpadded this is 1024 * 64 = 65536 elements, which is modest. With the stride in place
         // of the width of 1 it becomes 65536 * 4000000, about 2.6e11, so the cap has to be
         // applied to the padded size as well.
         input0(m)["dims"] = {1, 1024, 1, 64};
         input0(m)["w_stride"] = 4000000;
     }),
     "too large"},
    {"unknown fmt", edited([](json& m) { input0(m)["fmt"] = "chw"; }), "must be nhwc, nchw or undefined"},
    {"empty shapes", edited([](json& m) { input0(m)["shapes"] = json::array(); }), "must not be empty"},
    {"shapes of mixed rank", edited([](json& m) { input0(m)["shapes"] = {{1, 4}, {1, 2, 2}}; }),
     "mixes ranks"},
    {"dims unlike the first shape", edited([](json& m) { input0(m)["shapes"] = {{2, 4}, {1, 4}}; }),
     "differs from the first"},
    {"from beyond the inputs", edited([](json& m) { m["outputs"][0]["from"] = 1; }), "names no input"},
    {"negative from", edited([](json& m) { m["outputs"][0]["from"] = -1; }), "must not be negative"},
    {"op missing its name", edited([](json& m) { ops0(m) = {{{"mul", 2}}}; }), "op is missing"},
    {"unknown op", edited([](json& m) { ops0(m) = {{{"op", "conv"}}}; }), "unknown operator 'conv'"},
    {"ops not an array", edited([](json& m) { ops0(m) = "scale"; }), "must be an array"},
    {"scale factor not a number", edited([](json& m) { ops0(m)[0]["mul"] = "2"; }), "must be a number"},
    {"scale factor beyond float32", edited([](json& m) { ops0(m)[0]["mul"] = 1e39; }), "finite float32"},
    {"add of a missing input", edited([](json& m) { ops0(m) = {{{"op", "add"}, {"input", 1}}}; }),
     "names no input"},
    {"add without input", edited([](json& m) { ops0(m) = {{{"op", "add"}}}; }), "input is missing"},
    {"dense weights too few", edited([](json& m) { ops0(m) = {dense_op(2, {1, 2, 3, 4, 5, 6, 7})}; }),
     "weights hold 7 values"},
    {"dense bias of the wrong length", edited([](json& m) {
         // Four weights are right for one unit over four inputs, so the two bias values are the
         // only mismatch.
         ops0(m) = {dense_op(1, {1, 2, 3, 4})};
         ops0(m)[0]["bias"] = {1, 2};
     }),
     "must hold 1 values"},
    {"dense of zero units", edited([](json& m) { ops0(m) = {dense_op(0, {})}; }), "at least 1"},
    {"dense weights not numbers", edited([](json& m) {
         ops0(m) = {dense_op(1, {1, 2, 3, 4})};
         ops0(m)[0]["weights"][2] = "x";
     }),
     "must be a number"},
    {"dense weight beyond float32", edited([](json& m) {
         ops0(m) = {dense_op(1, {1, 2, 3, 4})};
         // The largest float32 is about 3.4e38. 1e39 is a valid JSON number and a valid double, so
         // it is the narrowing to float32 that has to be checked.
         ops0(m)[0]["weights"][1] = 1e39;
     }),
     "ops[0].weights[1] is not a finite float32 value"},
    {"dense weights holding an array", edited([](json& m) {
         ops0(m) = {dense_op(1, {1, 2, 3, 4})};
         // The list becomes a nested JSON array in place of one number. The array keeps four
         // entries, so a check of the length alone would not notice.
         ops0(m)[0]["weights"][3] = {1, 2};
     }),
     "ops[0].weights[3] must be a number"},
    {"dense bias holding null", edited([](json& m) {
         ops0(m) = {dense_op(1, {1, 2, 3, 4})};
         // The braces make an array holding one null, which is the right length for one unit. The
         // type of the entry is what fails.
         ops0(m)[0]["bias"] = {nullptr};
     }),
     "ops[0].bias[0] must be a number"},
    {"long dense weights with a string at the end", edited([](json& m) {
         // The input is widened to 1000 so that 2 * 1000 = 2000 weights is the right count. Only
         // the last entry is bad, so the error has to carry the index 1999 from the far end of a
         // long array.
         input0(m)["dims"] = {1, 1000};
         ops0(m) = {dense_op(2, std::vector<float>(2000, 0.5f))};
         ops0(m)[0]["weights"][1999] = "x";
     }),
     "ops[0].weights[1999] must be a number"},
    {"reshape changing the element count",
     edited([](json& m) { ops0(m) = {{{"op", "reshape"}, {"dims", {3}}}}; }), "changes the element count"},
    {"fill without dims", edited([](json& m) { ops0(m) = {{{"op", "fill"}}}; }), "dims is missing"},
    {"custom without a type", edited([](json& m) { ops0(m) = {{{"op", "custom"}, {"type", ""}}}; }),
     "must not be empty"},
    {"zero cores", edited([](json& m) { m["cores"] = 0; }), "at least 1"},
    {"too many cores", edited([](json& m) { m["cores"] = 17; }), "too large"},
    {"negative latency", edited([](json& m) { m["latency_us"] = -5; }), "must not be negative"},
    {"negative host time", edited([](json& m) { m["inputs_set_ns_per_byte"] = -1; }), "must be from 0 to"},
    {"absurd host time", edited([](json& m) { m["outputs_get_ns_per_element"] = 2e6; }), "must be from 0 to"},
    {"host time not a number", edited([](json& m) { m["inputs_set_ns_per_byte"] = "12"; }),
     "must be a number"},
    {"per-call host time too large", edited([](json& m) { m["mem_sync_ns_per_call"] = 2e9; }),
     "model.mem_sync_ns_per_call must be from 0 to"},
    {"per-call host time negative", edited([](json& m) { m["set_io_mem_ns_per_call"] = -1; }),
     "must be from 0 to"},
    {"unknown automatic core rule", edited([](json& m) { m["auto_core"] = "first"; }), "random or idle"},
    {"speed-up on more cores than the model has",
     edited([](json& m) { m["multi_core_speedup"] = {{"4", 2}}; }), "from 2 to the model's 3"},
    {"speed-up on one core", edited([](json& m) { m["multi_core_speedup"] = {{"1", 1}}; }), "from 2 to"},
    {"speed-up key not a number", edited([](json& m) { m["multi_core_speedup"] = {{"two", 1}}; }),
     "from 2 to"},
    {"speed-up past the cores", edited([](json& m) { m["multi_core_speedup"] = {{"2", 2.5}}; }), "at most 2"},
    {"speed-up of zero", edited([](json& m) { m["multi_core_speedup"] = {{"3", 0}}; }), "more than 0"},
    {"speed-up not an object", edited([](json& m) { m["multi_core_speedup"] = {1.9}; }), "must be an object"},
    {"fault for no call", edited([](json& m) { m["faults"] = {{{"call", "rknn_fly"}}}; }),
     "names no runtime call"},
    {"fault with a positive code",
     edited([](json& m) { m["faults"] = {{{"call", "rknn_run"}, {"code", 3}}}; }), "negative 32-bit"},
    {"fault with cmd on rknn_run",
     edited([](json& m) { m["faults"] = {{{"call", "rknn_run"}, {"cmd", 1}}}; }), "rknn_query only"},
    {"when_first_value on rknn_query",
     edited([](json& m) { m["faults"] = {{{"call", "rknn_query"}, {"when_first_value", 1}}}; }),
     "rknn_run only"},
    {"faults not an array", edited([](json& m) { m["faults"] = {{"call", "rknn_run"}}; }),
     "must be an array"},
};

// Needs no state of its own: each test gets its row through GetParam().
class BadModelTest : public ::testing::TestWithParam<BadModel> {};

// The failure is also logged: exactly one line on standard error, with the reason the test hook gives.
TEST_P(BadModelTest, InitFailsWithTheReason) {
    const BadModel& bad = GetParam();
    // Kept in a local because rknn_init is handed a pointer into it.
    std::string text = bad.text();
    // Starts at 0 so the check after the call shows that a failed load leaves no handle behind.
    rknn_context ctx = 0;
    ::testing::internal::CaptureStderr();
    int rc = rknn_init(&ctx, text.data(), static_cast<uint32_t>(text.size()), 0, nullptr);
    // Ends the capture, and has to happen before the next CaptureStderr, since gtest allows one
    // capture at a time.
    std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, RKNN_ERR_MODEL_INVALID) << bad.what;
    EXPECT_EQ(ctx, 0u);
    EXPECT_NE(std::string(rknn_sim_last_error()).find(bad.reason), std::string::npos)
        << bad.what << ": " << rknn_sim_last_error();
    // Compares the whole output, so a second message, a missing prefix or wording that differs
    // from the hook fails the test.
    EXPECT_EQ(logged, std::string("rknn_init: ") + rknn_sim_last_error() + "\n");
    // The comparison above would still pass if the reason itself held a line break. Counting the
    // breaks catches that, which matters for the row whose type is "float\n64".
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
}

// gtest accepts only letters, digits and underscores in a parameterised test's name, and the names
// must be unique. "speed-up of zero" becomes speed_up_of_zero, so two rows must not differ in
// punctuation alone. The cast is needed because isalnum is undefined for negative char values.
std::string case_name(const ::testing::TestParamInfo<BadModel>& info) {
    std::string name = info.param.what;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Malformed, BadModelTest, ::testing::ValuesIn(kBadModels), case_name);

// Loads that fail for other reasons than the file's contents log their line too; a load that works is quiet.
TEST(InitLogTest, EveryFailedLoadLogsOneLineAndASuccessNone) {
    const std::string good = simtest::tiny_model().dump();
    json faulty = simtest::tiny_model();
    // The file itself is well formed. The rule makes rknn_init return -3, so this is a refused
    // load that is not a parse error.
    faulty["faults"] = {{{"call", "rknn_init"}, {"code", -3}}};
    const std::string refused = faulty.dump();
    struct Case {
        const char* what;
        bool pass_context;
        const std::string* text;  // null: no model bytes
        int code;
        const char* line;  // what standard error gets, empty for none
    };
    // Each failing row has one thing wrong, and the texts are shared by pointer, so good and
    // refused must outlive the table.
    const Case cases[] = {
        {"no context pointer", false, &good, RKNN_ERR_PARAM_INVALID, "rknn_init: no context pointer\n"},
        {"no model bytes", true, nullptr, RKNN_ERR_PARAM_INVALID, "rknn_init: no model bytes\n"},
        {"fault rule", true, &refused, -3, "rknn_init: fault rule for rknn_init\n"},
        {"a good file", true, &good, RKNN_SUCC, ""},
    };
    for (const Case& c : cases) {
        // With no text the string is empty, so the call below passes a null pointer together with
        // a size of 0.
        std::string bytes = c.text ? *c.text : std::string();
        rknn_context ctx = 0;
        ::testing::internal::CaptureStderr();
        int rc = rknn_init(c.pass_context ? &ctx : nullptr, c.text ? bytes.data() : nullptr,
                           static_cast<uint32_t>(bytes.size()), 0, nullptr);
        std::string logged = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, c.code) << c.what;
        EXPECT_EQ(logged, c.line) << c.what;
        // A context exists only after a successful load, so the failing rows have nothing to
        // destroy.
        if (rc == RKNN_SUCC) rknn_destroy(ctx);
    }
}

// Weight and bias arrays are read past the JSON tree, long ones into storage sized from a first look at the
// text: every value in its place, whatever kind of JSON number wrote it.
TEST(ModelTest, LongFloatArraysKeepEveryValueInOrder) {
    // A multiple of 3, so the repeating pattern in row0 ends on a whole group and its sum is
    // exact.
    constexpr int n = 1500;
    json row0 = json::array(), row1 = json::array();
    for (int i = 0; i < n; ++i) {
        // The three values are stored as a signed integer, a floating-point number and an unsigned
        // integer, which are the three number kinds nlohmann::json keeps apart.
        row0.push_back(i % 3 == 0 ? json(-2) : i % 3 == 1 ? json(0.25) : json(4u));  // sums to 2.25 per 3
        // Zero everywhere but the last place, so a final value that is lost or lands in the first
        // row shows in the output.
        row1.push_back(i == n - 1 ? json(1.5e3) : json(0));
    }
    json weights = row0;
    // Weights are laid out unit by unit: the first 1500 belong to output 0 and the next 1500 to
    // output 1.
    weights.insert(weights.end(), row1.begin(), row1.end());
    json m = simtest::tiny_model();
    input0(m)["dims"] = {1, n};
    ops0(m) = {{{"op", "dense"}, {"units", 2}, {"weights", weights}, {"bias", {0.5, -1}}}};
    // A weights key where no operator reads one is left alone.
    input0(m)["weights"] = {"not", "floats"};
    simtest::Context c(m);
    ASSERT_EQ(c.init_result(), RKNN_SUCC) << rknn_sim_last_error();

    // With every input at 1, each output is the sum of its row of weights plus its bias.
    std::vector<float> x(n, 1.0f), out(2);
    ASSERT_EQ(simtest::set_float_input(c.get(), 0, x), RKNN_SUCC);
    ASSERT_EQ(rknn_run(c.get(), nullptr), RKNN_SUCC);
    ASSERT_EQ(simtest::get_float_output(c.get(), 0, out), RKNN_SUCC);
    // Row 0 gives 500 groups of 2.25, or 1125, plus 0.5 = 1125.5. Row 1 gives 1500 - 1 = 1499.
    // float32 holds both exactly, so an equality check is sound.
    EXPECT_EQ(out, (std::vector<float>{2.25f * n / 3 + 0.5f, 1.5e3f - 1}));
}

TEST(ModelTest, DefaultsFillWhatAFileLeavesOut) {
    json m = R"({"inputs": [{"type": "uint8", "dims": [1, 2, 2, 3]}], "outputs": [{}]})"_json;
    simtest::Context c(m);
    ASSERT_EQ(c.init_result(), RKNN_SUCC) << rknn_sim_last_error();
    // A successful load leaves the error text empty.
    EXPECT_STREQ(rknn_sim_last_error(), "");

    rknn_sdk_version v{};
    ASSERT_EQ(rknn_query(c.get(), RKNN_QUERY_SDK_VERSION, &v, sizeof v), RKNN_SUCC);
    EXPECT_STREQ(v.api_version, "2.3.2 (simulated)");
    EXPECT_STREQ(v.drv_version, "0.9.8");

    // Zero initialisation also sets index to 0, which selects the first input. The output query
    // below relies on the same thing.
    rknn_tensor_attr in{};
    ASSERT_EQ(rknn_query(c.get(), RKNN_QUERY_INPUT_ATTR, &in, sizeof in), RKNN_SUCC);
    EXPECT_STREQ(in.name, "");
    EXPECT_EQ(in.fmt, RKNN_TENSOR_NHWC);  // 4-D inputs are NHWC unless the file says otherwise

    // No ops and `from` 0: the output is input 0 as float32, reported as float32.
    rknn_tensor_attr out{};
    ASSERT_EQ(rknn_query(c.get(), RKNN_QUERY_OUTPUT_ATTR, &out, sizeof out), RKNN_SUCC);
    EXPECT_EQ(out.type, RKNN_TENSOR_FLOAT32);
    EXPECT_EQ(out.n_elems, 12u);
    // 1 * 2 * 2 * 3 = 12 elements at 4 bytes each. The uint8 input would take 12 bytes, so 48
    // shows that the default output type is float32.
    EXPECT_EQ(out.size, 48u);
}

TEST(ModelTest, ZeroSizedDimsAreAllowed) {
    // A zero dimension makes an empty tensor, however large the other dimensions are.
    json m = simtest::tiny_model();
    // 4000000000 fits an unsigned 32-bit dimension but not a signed one. The element cap applies
    // to the product, which is 0 here.
    m["inputs"][0]["dims"] = {0, 4000000000u};
    m["outputs"][0]["ops"] = {{{"op", "sum"}}};
    simtest::Context c(m);
    ASSERT_EQ(c.init_result(), RKNN_SUCC) << rknn_sim_last_error();
    rknn_tensor_attr in{};
    ASSERT_EQ(rknn_query(c.get(), RKNN_QUERY_INPUT_ATTR, &in, sizeof in), RKNN_SUCC);
    EXPECT_EQ(in.n_elems, 0u);
}

}  // namespace
