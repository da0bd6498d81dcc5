// The runtime calls one by one: what each accepts, what it refuses, and what a refusal leaves unchanged.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <thread>

#include "sim_support.hpp"

namespace {

using nlohmann::json;
using simtest::Context;

// Inputs "a" float32 [2, 3] and "b" int8 [2, 3]; outputs "s" = a + b and "t" = sum of b.
json two_io_model() {
    // Output "s" starts from input 0 and adds input 1, so a float and an int8 tensor meet in one
    // operator. Output "t" collapses "b" to a single value and is declared int16, wider than its
    // int8 source.
    return R"({
        "inputs": [{"name": "a", "type": "float32", "dims": [2, 3]},
                   {"name": "b", "type": "int8", "dims": [2, 3]}],
        "outputs": [{"name": "s", "from": 0, "ops": [{"op": "add", "input": 1}]},
                    {"name": "t", "from": 1, "ops": [{"op": "sum"}], "type": "int16"}]
    })"_json;
}

// Trace lines are compared as whole strings, so this must match the runtime's own "ctx=" spelling
// exactly.
std::string context_text(rknn_context ctx) { return "ctx=" + std::to_string(ctx); }

// Does one full set, run and get round on input 0 and output 0, and returns the first negative
// code without making the later calls. Callers size y to the four elements of the tiny model
// before the call.
int run_tiny(rknn_context ctx, std::vector<float> x, std::vector<float>& y) {
    if (int rc = simtest::set_float_input(ctx, 0, x); rc < 0) return rc;
    if (int rc = rknn_run(ctx, nullptr); rc < 0) return rc;
    return simtest::get_float_output(ctx, 0, y);
}

// Each call spoils one argument and keeps the others good, so each refusal has a single cause. The
// handle must still be 0 afterwards.
TEST(InitTest, RefusesMissingArguments) {
    std::string text = simtest::tiny_model().dump();
    rknn_context ctx = 0;
    EXPECT_EQ(rknn_init(nullptr, text.data(), text.size(), 0, nullptr), RKNN_ERR_PARAM_INVALID);
    EXPECT_EQ(rknn_init(&ctx, nullptr, text.size(), 0, nullptr), RKNN_ERR_PARAM_INVALID);
    EXPECT_EQ(rknn_init(&ctx, text.data(), 0, 0, nullptr), RKNN_ERR_PARAM_INVALID);
    EXPECT_EQ(ctx, 0u);
}

TEST(InitTest, ContextIdsCountUpAndAreNeverReused) {
    simtest::clear_trace();
    Context first(simtest::tiny_model());
    ASSERT_TRUE(first.ok());
    rknn_context old_id = first.get();
    first.reset();
    Context second(simtest::tiny_model());
    ASSERT_TRUE(second.ok());
    EXPECT_GT(second.get(), old_id);
    EXPECT_EQ(simtest::trace_lines(),
              (std::vector<std::string>{"init " + context_text(old_id) + " priority=high",
                                        "destroy " + context_text(old_id),
                                        "init " + context_text(second.get()) + " priority=high"}));
}

TEST(InitTest, TheTraceSaysWhetherInitAskedForTheHighPriority) {
    const std::string text = simtest::tiny_model().dump();
    for (auto [flag, priority] : {std::pair<uint32_t, const char*>{0, "high"},
                                  {RKNN_FLAG_DISABLE_PROC_HIGH_PRIORITY, "normal"},
                                  {RKNN_FLAG_DISABLE_PROC_HIGH_PRIORITY | 1u, "normal"}}) {
        simtest::clear_trace();
        rknn_context ctx = 0;
        ASSERT_EQ(rknn_init(&ctx, const_cast<char*>(text.data()), static_cast<uint32_t>(text.size()), flag,
                            nullptr),
                  RKNN_SUCC);
        EXPECT_EQ(simtest::trace_lines(),
                  std::vector<std::string>{"init " + context_text(ctx) + " priority=" + priority});
        EXPECT_EQ(rknn_destroy(ctx), RKNN_SUCC);
    }
}

// The parent is destroyed before the duplicate runs, so the result can't depend on the parent
// being alive. The tiny model computes 2 * x + 1, which turns 0, 1, 2, 3 into 1, 3, 5, 7.
TEST(DupTest, DuplicateRunsTheSameModelAndOutlivesItsParent) {
    simtest::clear_trace();
    Context parent(simtest::tiny_model());
    rknn_context in = parent.get(), out = 0;
    ASSERT_EQ(rknn_dup_context(&in, &out), RKNN_SUCC);
    Context dup;
    // From here the Context holds the raw id, and the run below takes it from dup.get().
    dup.adopt(out);
    EXPECT_EQ(simtest::count_trace("dup " + context_text(out) + " from=" + std::to_string(in)), 1u);

    parent.reset();
    std::vector<float> y(4);
    ASSERT_EQ(run_tiny(dup.get(), {0, 1, 2, 3}, y), RKNN_SUCC);
    EXPECT_EQ(y, (std::vector<float>{1, 3, 5, 7}));
}

TEST(DupTest, RefusesBadArguments) {
    Context parent(simtest::tiny_model());
    // Ids count up, so one this far above the newest has not been handed out yet. It stands for a
    // context that never existed, while DestroyTest covers one that did.
    rknn_context in = parent.get(), out = 0, dead = parent.get() + 100000;
    EXPECT_EQ(rknn_dup_context(nullptr, &out), RKNN_ERR_PARAM_INVALID);
    EXPECT_EQ(rknn_dup_context(&in, nullptr), RKNN_ERR_PARAM_INVALID);
    EXPECT_EQ(rknn_dup_context(&dead, &out), RKNN_ERR_CTX_INVALID);
    EXPECT_EQ(out, 0u);
}

// Every call on a context that was destroyed is refused with RKNN_ERR_CTX_INVALID.
TEST(DestroyTest, DestroyedContextIsRefusedByEveryCall) {
    Context c(simtest::tiny_model());
    // The id is copied before reset, because the calls below need the number of a context that no
    // longer exists.
    rknn_context ctx = c.get();
    c.reset();
    rknn_input_output_num num{};
    std::vector<float> x(4);
    // The records are filled in properly, here four floats in 16 bytes, so the dead context is
    // what gets refused and not the arguments.
    rknn_input in{0, x.data(), 16, 0, RKNN_TENSOR_FLOAT32, RKNN_TENSOR_UNDEFINED};
    rknn_output out{1, 1, 0, x.data(), 16};
    rknn_tensor_attr attr{};
    rknn_custom_op op{};
    // An operator with an empty type name is refused for that alone, so this one gets a name and a
    // compute function.
    std::strcpy(op.op_type, "t");
    op.compute = [](const rknn_custom_op_tensor*, rknn_custom_op_tensor*, void*) { return 0; };
    rknn_context dup = 0;
    EXPECT_EQ(rknn_destroy(ctx), RKNN_ERR_CTX_INVALID);
    EXPECT_EQ(rknn_dup_context(&ctx, &dup), RKNN_ERR_CTX_INVALID);
    EXPECT_EQ(rknn_query(ctx, RKNN_QUERY_IN_OUT_NUM, &num, sizeof num), RKNN_ERR_CTX_INVALID);
    EXPECT_EQ(rknn_inputs_set(ctx, 1, &in), RKNN_ERR_CTX_INVALID);
    EXPECT_EQ(rknn_set_input_shapes(ctx, 1, &attr), RKNN_ERR_CTX_INVALID);
    EXPECT_EQ(rknn_set_core_mask(ctx, RKNN_NPU_CORE_0), RKNN_ERR_CTX_INVALID);
    EXPECT_EQ(rknn_run(ctx, nullptr), RKNN_ERR_CTX_INVALID);
    EXPECT_EQ(rknn_outputs_get(ctx, 1, &out, nullptr), RKNN_ERR_CTX_INVALID);
    EXPECT_EQ(rknn_outputs_release(ctx, 1, &out), RKNN_ERR_CTX_INVALID);
    EXPECT_EQ(rknn_register_custom_ops(ctx, &op, 1), RKNN_ERR_CTX_INVALID);
    rknn_tensor_mem mem{};
    // This call returns a pointer and not a code, so its refusal shows as null.
    EXPECT_EQ(rknn_create_mem(ctx, 16), nullptr);
    EXPECT_EQ(rknn_destroy_mem(ctx, &mem), RKNN_ERR_CTX_INVALID);
    EXPECT_EQ(rknn_set_io_mem(ctx, &mem, &attr), RKNN_ERR_CTX_INVALID);
    EXPECT_EQ(rknn_mem_sync(ctx, &mem, RKNN_MEMORY_SYNC_TO_DEVICE), RKNN_ERR_CTX_INVALID);
    EXPECT_EQ(rknn_destroy(0), RKNN_ERR_CTX_INVALID);
}

// The version strings are put into the model and must come back unchanged, including the spaces
// and brackets. The attributes are checked on entry 1 of each side, so an answer that ignores the
// requested index would show.
TEST(QueryTest, ReportsCountsAttributesAndVersions) {
    json m = two_io_model();
    m["api_version"] = "1.6.0 (build 42)";
    m["driver_version"] = "0.7.2";
    Context c(m);
    ASSERT_TRUE(c.ok());

    rknn_input_output_num num{};
    ASSERT_EQ(rknn_query(c.get(), RKNN_QUERY_IN_OUT_NUM, &num, sizeof num), RKNN_SUCC);
    EXPECT_EQ(num.n_input, 2u);
    EXPECT_EQ(num.n_output, 2u);

    rknn_tensor_attr b{};
    // The index is the caller's part of the record: it selects the tensor and must be set before
    // the query fills in the rest.
    b.index = 1;
    ASSERT_EQ(rknn_query(c.get(), RKNN_QUERY_INPUT_ATTR, &b, sizeof b), RKNN_SUCC);
    EXPECT_EQ(b.index, 1u);
    EXPECT_STREQ(b.name, "b");
    EXPECT_EQ(b.type, RKNN_TENSOR_INT8);
    // With two dimensions there is no image layout to report, unlike the four-dimensional inputs
    // in the next test.
    EXPECT_EQ(b.fmt, RKNN_TENSOR_UNDEFINED);
    EXPECT_EQ(b.n_dims, 2u);
    EXPECT_EQ(b.dims[0], 2u);
    EXPECT_EQ(b.dims[1], 3u);
    EXPECT_EQ(b.n_elems, 6u);
    // Size counts bytes: 2 * 3 elements of one byte each. The int16 output below has one element
    // and therefore size 2.
    EXPECT_EQ(b.size, 6u);

    rknn_tensor_attr t{};
    t.index = 1;
    ASSERT_EQ(rknn_query(c.get(), RKNN_QUERY_OUTPUT_ATTR, &t, sizeof t), RKNN_SUCC);
    EXPECT_STREQ(t.name, "t");
    EXPECT_EQ(t.type, RKNN_TENSOR_INT16);
    // A sum leaves one element, reported as one dimension of length 1 and not as zero dimensions.
    EXPECT_EQ(t.n_dims, 1u);
    EXPECT_EQ(t.dims[0], 1u);
    EXPECT_EQ(t.n_elems, 1u);
    EXPECT_EQ(t.size, 2u);
    EXPECT_EQ(t.fmt, RKNN_TENSOR_UNDEFINED);

    rknn_sdk_version v{};
    ASSERT_EQ(rknn_query(c.get(), RKNN_QUERY_SDK_VERSION, &v, sizeof v), RKNN_SUCC);
    EXPECT_STREQ(v.api_version, "1.6.0 (build 42)");
    EXPECT_STREQ(v.drv_version, "0.7.2");
}

// The first input names no layout and is reported as NHWC; the second asks for NCHW. Both have 1 *
// 3 * 5 * 6 = 90 elements, so the count can't tell them apart and dims[1] is checked too: 5 for
// the first, 3 for the second.
TEST(QueryTest, FourDimensionalInputsReportTheirLayout) {
    json m = R"({"inputs": [{"name": "nhwc", "type": "uint8", "dims": [1, 5, 6, 3]},
                            {"name": "nchw", "type": "uint8", "dims": [1, 3, 5, 6], "fmt": "nchw"}],
                 "outputs": [{"name": "o"}]})"_json;
    Context c(m);
    ASSERT_TRUE(c.ok()) << rknn_sim_last_error();
    for (uint32_t i : {0u, 1u}) {
        rknn_tensor_attr a{};
        a.index = i;
        ASSERT_EQ(rknn_query(c.get(), RKNN_QUERY_INPUT_ATTR, &a, sizeof a), RKNN_SUCC);
        EXPECT_EQ(a.fmt, i == 0 ? RKNN_TENSOR_NHWC : RKNN_TENSOR_NCHW);
        EXPECT_EQ(a.dims[1], i == 0 ? 5u : 3u);
        EXPECT_EQ(a.n_elems, 90u);
    }
    // The output has no operators and its index stays 0. It still reports four dimensions and the
    // NHWC layout, as the first input does.
    rknn_tensor_attr o{};
    ASSERT_EQ(rknn_query(c.get(), RKNN_QUERY_OUTPUT_ATTR, &o, sizeof o), RKNN_SUCC);
    EXPECT_EQ(o.n_dims, 4u);
    EXPECT_EQ(o.fmt, RKNN_TENSOR_NHWC);
}

// Pairs a query command with the size of the record it fills, which is also the smallest size the
// call accepts.
struct QueryCase {
    rknn_query_cmd cmd;
    size_t record;
};

TEST(QueryTest, RefusesRecordsSmallerThanTheirType) {
    Context c(two_io_model());
    const QueryCase cases[] = {
        {RKNN_QUERY_IN_OUT_NUM, sizeof(rknn_input_output_num)},
        {RKNN_QUERY_INPUT_ATTR, sizeof(rknn_tensor_attr)},
        {RKNN_QUERY_OUTPUT_ATTR, sizeof(rknn_tensor_attr)},
        {RKNN_QUERY_SDK_VERSION, sizeof(rknn_sdk_version)},
        {RKNN_QUERY_INPUT_DYNAMIC_RANGE, sizeof(rknn_input_range)},
        {RKNN_QUERY_CURRENT_OUTPUT_ATTR, sizeof(rknn_tensor_attr)},
        {RKNN_QUERY_NATIVE_INPUT_ATTR, sizeof(rknn_tensor_attr)},
        {RKNN_QUERY_NATIVE_OUTPUT_ATTR, sizeof(rknn_tensor_attr)},
        {RKNN_QUERY_NATIVE_NHWC_OUTPUT_ATTR, sizeof(rknn_tensor_attr)},
    };
    for (const QueryCase& q : cases) {
        // A record one byte short, filled with a marker that must survive the refusal.
        std::vector<unsigned char> record(q.record + 8, 0xAB);
        // Without this the marker bytes would be read as a huge index, and the full-size query
        // below would be refused for the index.
        std::memset(record.data(), 0, sizeof(uint32_t));  // index 0
        // The buffer itself is large enough, so only the size passed in can cause the refusal.
        EXPECT_EQ(rknn_query(c.get(), q.cmd, record.data(), q.record - 1), RKNN_ERR_PARAM_INVALID) << q.cmd;
        // This is the last byte inside the claimed size: for an 8-byte record the call is told 7,
        // and byte 6 is checked. A runtime that filled in as much as fits would overwrite it.
        EXPECT_EQ(record[q.record - 2], 0xAB) << q.cmd;
        EXPECT_EQ(rknn_query(c.get(), q.cmd, record.data(), q.record), RKNN_SUCC) << q.cmd;
    }
}

TEST(QueryTest, RefusesUnknownCommandsIndexesAndNullRecords) {
    Context c(two_io_model());
    rknn_tensor_attr a{};
    rknn_input_range r{};
    EXPECT_EQ(rknn_query(c.get(), static_cast<rknn_query_cmd>(3), &a, sizeof a), RKNN_ERR_PARAM_INVALID);
    EXPECT_EQ(rknn_query(c.get(), RKNN_QUERY_INPUT_ATTR, nullptr, sizeof a), RKNN_ERR_PARAM_INVALID);
    // The model has two inputs and two outputs, so 2 is the first index out of range on both
    // sides. The error code follows the side that was asked about.
    a.index = 2;
    EXPECT_EQ(rknn_query(c.get(), RKNN_QUERY_INPUT_ATTR, &a, sizeof a), RKNN_ERR_INPUT_INVALID);
    EXPECT_EQ(rknn_query(c.get(), RKNN_QUERY_OUTPUT_ATTR, &a, sizeof a), RKNN_ERR_OUTPUT_INVALID);
    EXPECT_EQ(rknn_query(c.get(), RKNN_QUERY_CURRENT_OUTPUT_ATTR, &a, sizeof a), RKNN_ERR_OUTPUT_INVALID);
    r.index = 2;
    EXPECT_EQ(rknn_query(c.get(), RKNN_QUERY_INPUT_DYNAMIC_RANGE, &r, sizeof r), RKNN_ERR_INPUT_INVALID);
}

// A valid rknn_input for input "a" or "b" of two_io_model, which a case then spoils.
struct InputSetCase {
    // Printed when the case fails, since all cases share one loop.
    const char* what;
    // Changes a fresh, valid list in place; it may also change the list's length, so the count is
    // taken afterwards.
    std::function<void(std::vector<rknn_input>&)> spoil;
    int expected;
};

// A good set comes first, then a series of refused ones, and a final run shows which values the
// context kept. The refusals are checked through the result because the stored inputs are not read
// back directly.
TEST(InputsSetTest, RefusalsChangeNothing) {
    Context c(two_io_model());
    std::vector<float> a{1, 2, 3, 4, 5, 6};
    std::vector<int8_t> b{10, 20, 30, 40, 50, 60};
    // Builds a new list on each call, so what one case spoils doesn't reach the next. The sizes
    // are exact: six floats are 24 bytes, six int8 values are 6.
    auto good = [&] {
        return std::vector<rknn_input>{
            {0, a.data(), 24, 0, RKNN_TENSOR_FLOAT32, RKNN_TENSOR_UNDEFINED},
            {1, b.data(), 6, 0, RKNN_TENSOR_INT8, RKNN_TENSOR_UNDEFINED},
        };
    };
    auto set = good();
    ASSERT_EQ(rknn_inputs_set(c.get(), 2, set.data()), RKNN_SUCC);

    std::vector<float> other(6, -1000.0f);
    const InputSetCase cases[] = {
        {"no inputs", [](auto& v) { v.clear(); }, RKNN_ERR_PARAM_INVALID},
        {"more inputs than the model has", [](auto& v) { v.push_back(v[0]); }, RKNN_ERR_PARAM_INVALID},
        {"index beyond the model", [](auto& v) { v[1].index = 2; }, RKNN_ERR_INPUT_INVALID},
        {"same index twice", [](auto& v) { v[1] = v[0]; }, RKNN_ERR_INPUT_INVALID},
        {"one byte short", [](auto& v) { v[0].size = 23; }, RKNN_ERR_INPUT_INVALID},
        {"one byte too many", [](auto& v) { v[0].size = 25; }, RKNN_ERR_INPUT_INVALID},
        {"size right for another type", [](auto& v) { v[1].type = RKNN_TENSOR_INT16; },
         RKNN_ERR_INPUT_INVALID},
        {"int4", [](auto& v) { v[1].type = RKNN_TENSOR_INT4; }, RKNN_ERR_INPUT_INVALID},
        {"bfloat16",
         [](auto& v) {
             // The size is raised to 12, right for six two-byte elements, so the type is the
             // reason for the refusal and not the length.
             v[1].type = RKNN_TENSOR_BFLOAT16;
             v[1].size = 12;
         },
         RKNN_ERR_INPUT_INVALID},
        {"NC1HWC2 format", [](auto& v) { v[0].fmt = RKNN_TENSOR_NC1HWC2; }, RKNN_ERR_INPUT_INVALID},
        {"no buffer", [](auto& v) { v[0].buf = nullptr; }, RKNN_ERR_PARAM_INVALID},
    };
    for (const InputSetCase& k : cases) {
        auto v = good();
        v[0].buf = other.data();  // would change input "a" if the call let anything through
        // Must come after the buffer swap, or the "no buffer" case would get its null pointer
        // overwritten.
        k.spoil(v);
        EXPECT_EQ(rknn_inputs_set(c.get(), static_cast<uint32_t>(v.size()), v.empty() ? nullptr : v.data()),
                  k.expected)
            << k.what;
    }
    EXPECT_EQ(rknn_inputs_set(c.get(), 1, nullptr), RKNN_ERR_PARAM_INVALID);

    // The sums come from the first set: 1 + 10 = 11 up to 6 + 60 = 66. Had any refused call stored
    // its "a", the first sum would be -1000 + 10 = -990.
    ASSERT_EQ(rknn_run(c.get(), nullptr), RKNN_SUCC);
    std::vector<float> s(6);
    ASSERT_EQ(simtest::get_float_output(c.get(), 0, s), RKNN_SUCC);
    EXPECT_EQ(s, (std::vector<float>{11, 22, 33, 44, 55, 66}));
}

// The run refused for the missing "b" must not drop "a": the second set supplies only "b", and the
// next run succeeds. Output "t" is then -(1 + 2 + 3 + 4 + 5 + 6) = -21.
TEST(InputsSetTest, InputsMaySetOneAtATime) {
    Context c(two_io_model());
    std::vector<float> a{1, 2, 3, 4, 5, 6};
    std::vector<int8_t> b{-1, -2, -3, -4, -5, -6};
    rknn_input first{0, a.data(), 24, 0, RKNN_TENSOR_FLOAT32, RKNN_TENSOR_UNDEFINED};
    rknn_input second{1, b.data(), 6, 0, RKNN_TENSOR_INT8, RKNN_TENSOR_UNDEFINED};
    ASSERT_EQ(rknn_inputs_set(c.get(), 1, &first), RKNN_SUCC);
    EXPECT_EQ(rknn_run(c.get(), nullptr), RKNN_ERR_INPUT_INVALID);  // "b" is still missing
    ASSERT_EQ(rknn_inputs_set(c.get(), 1, &second), RKNN_SUCC);
    ASSERT_EQ(rknn_run(c.get(), nullptr), RKNN_SUCC);
    std::vector<float> t(1);
    ASSERT_EQ(simtest::get_float_output(c.get(), 1, t), RKNN_SUCC);
    EXPECT_EQ(t[0], -21.0f);
}

TEST(InputsSetTest, PassThroughTakesTheModelsOwnTypeAndLayout) {
    Context c(two_io_model());
    std::vector<float> a{1, 2, 3, 4, 5, 6};
    std::vector<int8_t> b{1, 1, 1, 1, 1, 1};
    // The declared type and format are ignored with pass_through: "b" is read as int8.
    rknn_input in[2] = {{0, a.data(), 24, 1, RKNN_TENSOR_UINT8, RKNN_TENSOR_NC1HWC2},
                        {1, b.data(), 6, 1, RKNN_TENSOR_FLOAT32, RKNN_TENSOR_NCHW}};
    // The NC1HWC2 format on "a" is refused in an ordinary set, so success here shows that it was
    // ignored. The sizes still have to be those of the model's types, 24 and 6 bytes.
    ASSERT_EQ(rknn_inputs_set(c.get(), 2, in), RKNN_SUCC);
    ASSERT_EQ(rknn_run(c.get(), nullptr), RKNN_SUCC);
    std::vector<float> s(6);
    ASSERT_EQ(simtest::get_float_output(c.get(), 0, s), RKNN_SUCC);
    EXPECT_EQ(s, (std::vector<float>{2, 3, 4, 5, 6, 7}));
}

// A failed run must not make outputs readable, so the read is tried both before and after one. The
// -7 filler shows that neither attempt wrote to the buffer.
TEST(OutputsGetTest, RefusesUntilARunSucceeds) {
    Context c(simtest::tiny_model());
    std::vector<float> y(4, -7.0f);
    EXPECT_EQ(simtest::get_float_output(c.get(), 0, y), RKNN_ERR_OUTPUT_INVALID);
    EXPECT_EQ(rknn_run(c.get(), nullptr), RKNN_ERR_INPUT_INVALID);
    EXPECT_EQ(simtest::get_float_output(c.get(), 0, y), RKNN_ERR_OUTPUT_INVALID);
    EXPECT_EQ(y, std::vector<float>(4, -7.0f));
}

TEST(OutputsGetTest, RefusesBuffersThatDoNotFit) {
    Context c(two_io_model());
    std::vector<float> a(6, 1.0f);
    std::vector<int8_t> b(6, 2);
    rknn_input in[2] = {{0, a.data(), 24, 0, RKNN_TENSOR_FLOAT32, RKNN_TENSOR_UNDEFINED},
                        {1, b.data(), 6, 0, RKNN_TENSOR_INT8, RKNN_TENSOR_UNDEFINED}};
    ASSERT_EQ(rknn_inputs_set(c.get(), 2, in), RKNN_SUCC);
    ASSERT_EQ(rknn_run(c.get(), nullptr), RKNN_SUCC);

    // One float more than "s" needs, so a write past the sixth element would replace the last -1.
    std::vector<float> s(7, -1.0f), t(1, -1.0f);
    auto outputs = [&] { return std::vector<rknn_output>{{1, 1, 0, s.data(), 24}, {1, 1, 1, t.data(), 4}}; };
    struct Case {
        const char* what;
        std::function<void(std::vector<rknn_output>&)> spoil;
        int expected;
    };
    const Case cases[] = {
        {"buffer one float short", [](auto& v) { v[0].size = 20; }, RKNN_ERR_OUTPUT_INVALID},
        {"index beyond the model", [](auto& v) { v[1].index = 2; }, RKNN_ERR_OUTPUT_INVALID},
        {"same index twice", [](auto& v) { v[1].index = 0; }, RKNN_ERR_OUTPUT_INVALID},
        {"no buffer", [](auto& v) { v[1].buf = nullptr; }, RKNN_ERR_PARAM_INVALID},
        {"more outputs than the model has", [](auto& v) { v.push_back(v[0]); }, RKNN_ERR_PARAM_INVALID},
    };
    for (const Case& k : cases) {
        auto v = outputs();
        k.spoil(v);
        EXPECT_EQ(rknn_outputs_get(c.get(), static_cast<uint32_t>(v.size()), v.data(), nullptr), k.expected)
            << k.what;
        // Several cases leave the first output valid and spoil only the second. An unchanged
        // buffer shows that the whole list is checked before anything is written.
        EXPECT_EQ(s, std::vector<float>(7, -1.0f)) << k.what;  // nothing written on refusal
    }
    EXPECT_EQ(rknn_outputs_get(c.get(), 0, nullptr, nullptr), RKNN_ERR_PARAM_INVALID);

    auto v = outputs();
    v[0].size = 28;  // a larger buffer is fine
    ASSERT_EQ(rknn_outputs_get(c.get(), 2, v.data(), nullptr), RKNN_SUCC);
    // Each sum is 1 + 2 = 3, and the seventh float keeps its -1 although the buffer size covered
    // it. Output "t" is six times 2, so 12.
    EXPECT_EQ(s, (std::vector<float>{3, 3, 3, 3, 3, 3, -1}));
    EXPECT_EQ(t[0], 12.0f);
    // Releasing the caller's buffers leaves them alone.
    ASSERT_EQ(rknn_outputs_release(c.get(), 2, v.data()), RKNN_SUCC);
    // The pointer stays set here, whereas release nulls it for a buffer the runtime allocated.
    EXPECT_EQ(v[0].buf, s.data());
    EXPECT_EQ(s[0], 3.0f);
}

TEST(OutputsGetTest, RuntimeAllocatesBuffersWhenAskedAndReleaseFreesThem) {
    Context c(simtest::tiny_model());
    std::vector<float> x{1, 2, 3, 4};
    ASSERT_EQ(simtest::set_float_input(c.get(), 0, x), RKNN_SUCC);
    ASSERT_EQ(rknn_run(c.get(), nullptr), RKNN_SUCC);
    // The second field is 0, so the runtime supplies the buffer and fills in both pointer and
    // size. Four floats give 16 bytes, and the last value is 2 * 4 + 1 = 9.
    rknn_output out{1, 0, 0, nullptr, 0};
    ASSERT_EQ(rknn_outputs_get(c.get(), 1, &out, nullptr), RKNN_SUCC);
    ASSERT_NE(out.buf, nullptr);
    EXPECT_EQ(out.size, 16u);
    EXPECT_EQ(static_cast<float*>(out.buf)[3], 9.0f);
    ASSERT_EQ(rknn_outputs_release(c.get(), 1, &out), RKNN_SUCC);
    EXPECT_EQ(out.buf, nullptr);
    // An unreleased buffer goes with the context (the leak checker watches this one).
    ASSERT_EQ(rknn_outputs_get(c.get(), 1, &out, nullptr), RKNN_SUCC);
}

// Setting inputs and reading outputs are independent: after new inputs the old result, 2 * 1 + 1 =
// 3, is still returned. Only the next run replaces it with 2 * 5 + 1 = 11.
TEST(OutputsGetTest, ResultsStayWithTheContextUntilTheNextRun) {
    Context c(simtest::tiny_model());
    std::vector<float> y(4);
    ASSERT_EQ(run_tiny(c.get(), {1, 1, 1, 1}, y), RKNN_SUCC);
    std::vector<float> x{5, 5, 5, 5};
    ASSERT_EQ(simtest::set_float_input(c.get(), 0, x), RKNN_SUCC);
    ASSERT_EQ(simtest::get_float_output(c.get(), 0, y), RKNN_SUCC);  // a second read, new inputs not run yet
    EXPECT_EQ(y, std::vector<float>(4, 3.0f));
    ASSERT_EQ(rknn_run(c.get(), nullptr), RKNN_SUCC);
    ASSERT_EQ(simtest::get_float_output(c.get(), 0, y), RKNN_SUCC);
    EXPECT_EQ(y, std::vector<float>(4, 11.0f));
}

// Many threads, each with its own contexts (one loaded, one duplicated) of the same model, at once.
TEST(ConcurrencyTest, ContextsOfOneModelRunFromManyThreads) {
    json m = simtest::tiny_model(3, 50);
    std::vector<std::thread> threads;
    // Each thread writes only its own slot, so the counters need no lock.
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            Context own(m);
            rknn_context in = own.get(), out = 0;
            // Trouble in a thread is only counted here; the main thread does the checking once all
            // have finished.
            if (!own.ok() || rknn_dup_context(&in, &out) != RKNN_SUCC) {
                ++failures[t];
                return;
            }
            Context dup;
            dup.adopt(out);
            for (int i = 0; i < 40; ++i) {
                // The value differs for each thread and round, so a result that leaked from
                // another context would not match. Thread 3 in round 7 uses 3007 and expects 6015,
                // and all these numbers are exact in a float.
                float v = static_cast<float>(t * 1000 + i);
                std::vector<float> y(4);
                // Odd rounds use the loaded context and even rounds the duplicate, so both are
                // exercised in turn.
                rknn_context ctx = i % 2 ? own.get() : dup.get();
                if (run_tiny(ctx, {v, v, v, v}, y) != RKNN_SUCC || y != std::vector<float>(4, 2 * v + 1))
                    ++failures[t];
            }
        });
    }
    // The threads hold references to the model and the counters, so they must end before the
    // counters are read and both go out of scope.
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures, std::vector<int>(8, 0));
}

}  // namespace
