// Host time: rknn_inputs_set, rknn_outputs_get and the memory and shape calls take at least what the model
// says a board's CPU spends, and the totals count it; refused calls and runs through memory cost none.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "sim_support.hpp"

namespace {

using nlohmann::json;
using simtest::Context;
using Clock = std::chrono::steady_clock;

// Input "x" float32 [1, 1000] and output "y" of the same shape, with the given host times.
json costly_model(double ns_per_byte, double ns_per_element) {
    // 1000 elements make round costs: a float32 input is 4000 bytes, so 1000 ns per byte comes to
    // 4 ms. The two rates are separate so that a case can charge one direction and leave the other
    // free.
    json m = R"({"inputs": [{"name": "x", "type": "float32", "dims": [1, 1000]}],
                 "outputs": [{"name": "y", "ops": [{"op": "relu"}]}]})"_json;
    m["inputs_set_ns_per_byte"] = ns_per_byte;
    m["outputs_get_ns_per_element"] = ns_per_element;
    return m;
}

rknn_sim_totals totals() {
    rknn_sim_totals t{};
    rknn_sim_get_totals(&t);
    return t;
}

// Sends `bytes` bytes whatever the tensor needs, so a test can also pass a wrong size. Each byte
// is 1 for any type, since these tests look at cost and not at values.
int set_input(rknn_context ctx, rknn_tensor_type type, size_t bytes) {
    std::vector<unsigned char> x(bytes, 1);
    rknn_input in{0, x.data(), static_cast<uint32_t>(bytes), 0, type, RKNN_TENSOR_UNDEFINED};
    return rknn_inputs_set(ctx, 1, &in);
}

struct CostCase {
    const char* what;
    double ns_per_byte, ns_per_element;
    std::function<int(rknn_context)> call;  // the measured call; the context has a run behind it
    // Used twice: as the least time the call may take and as the exact amount the totals must grow
    // by.
    int64_t cost_ns;
};

// The input's cost follows the bytes the caller passes, not the model's float32 type: 1000 uint8
// elements cost 1000 * 2500 = 2.5 ms where float32 costs 10 ms. The rate 2.75 would give 8000 or
// 12000 if it were made whole before multiplying, instead of 11000. Outputs are charged per
// element, 1000 * 8000 = 8 ms.
const CostCase kCostCases[] = {
    {"float32 input", 2500, 0, [](rknn_context c) { return set_input(c, RKNN_TENSOR_FLOAT32, 4000); },
     10'000'000},
    {"uint8 input, a byte per element", 2500, 0,
     [](rknn_context c) { return set_input(c, RKNN_TENSOR_UINT8, 1000); }, 2'500'000},
    {"fractional rate", 2.75, 0, [](rknn_context c) { return set_input(c, RKNN_TENSOR_FLOAT32, 4000); },
     11'000},
    {"outputs", 0, 8000,
     [](rknn_context c) {
         std::vector<float> y(1000);
         return simtest::get_float_output(c, 0, y);
     },
     8'000'000},
};

class HostTimeTest : public ::testing::TestWithParam<CostCase> {};

// A lower bound only: how much longer a loaded machine takes is no behaviour of the runtime.
TEST_P(HostTimeTest, CallTakesAtLeastItsHostTime) {
    const CostCase& k = GetParam();
    Context c(costly_model(k.ns_per_byte, k.ns_per_element));
    ASSERT_TRUE(c.ok()) << rknn_sim_last_error();
    // The output case needs a finished run to fetch from. This call is charged as well, so the
    // totals are read only after the setup.
    ASSERT_EQ(set_input(c.get(), RKNN_TENSOR_FLOAT32, 4000), RKNN_SUCC);
    ASSERT_EQ(rknn_run(c.get(), nullptr), RKNN_SUCC);

    rknn_sim_totals before = totals();
    auto start = Clock::now();
    ASSERT_EQ(k.call(c.get()), RKNN_SUCC);
    auto took = Clock::now() - start;
    EXPECT_GE(took, std::chrono::nanoseconds(k.cost_ns));
    // The charge is exact although the elapsed time is only bounded from below, so a charge made
    // twice or to the wrong rate fails here.
    EXPECT_EQ(totals().host_time_ns - before.host_time_ns, static_cast<uint64_t>(k.cost_ns));
}

INSTANTIATE_TEST_SUITE_P(Calls, HostTimeTest, ::testing::ValuesIn(kCostCases),
                         [](const auto& info) { return simtest::case_name(info.param.what); });

TEST(HostTimeTest, RefusedCallsCostNothing) {
    json m = costly_model(1000, 1000);
    // The fault hits the first rknn_outputs_get and is then used up, so the second one reaches the
    // runtime's own check.
    m["faults"] = {{{"call", "rknn_outputs_get"}, {"times", 1}}};
    Context c(m);
    rknn_sim_totals before = totals();
    // One byte short of the 4000 that the input needs.
    EXPECT_EQ(set_input(c.get(), RKNN_TENSOR_FLOAT32, 3999), RKNN_ERR_INPUT_INVALID);
    std::vector<float> y(1000), short_y(999);
    // These two calls must come before the run: the first meets the fault, and the second is
    // refused because there is no output to fetch yet.
    EXPECT_EQ(simtest::get_float_output(c.get(), 0, y), RKNN_ERR_FAIL);            // the fault
    EXPECT_EQ(simtest::get_float_output(c.get(), 0, y), RKNN_ERR_OUTPUT_INVALID);  // no run yet
    ASSERT_EQ(set_input(c.get(), RKNN_TENSOR_FLOAT32, 4000), RKNN_SUCC);
    ASSERT_EQ(rknn_run(c.get(), nullptr), RKNN_SUCC);
    EXPECT_EQ(simtest::get_float_output(c.get(), 0, short_y), RKNN_ERR_OUTPUT_INVALID);
    // 4000 bytes at 1000 ns each. The four refused calls would have added to this had they been
    // charged.
    EXPECT_EQ(totals().host_time_ns - before.host_time_ns, 4'000'000u) << "only the input that was set";
}

TEST(HostTimeTest, RunsThroughMemoryCostNoHostTime) {
    // Both rates are set, so a charge for the copies of the normal path would show if these runs
    // made one.
    Context c(costly_model(1000, 1000));
    auto in_attr = simtest::query_attr(c.get(), RKNN_QUERY_NATIVE_INPUT_ATTR, 0);
    auto out_attr = simtest::query_attr(c.get(), RKNN_QUERY_NATIVE_OUTPUT_ATTR, 0);
    ASSERT_TRUE(in_attr && out_attr);
    simtest::Mem input(c.get(), in_attr->size_with_stride), output(c.get(), out_attr->size_with_stride);
    ASSERT_EQ(rknn_set_io_mem(c.get(), input.get(), &*in_attr), RKNN_SUCC);
    ASSERT_EQ(rknn_set_io_mem(c.get(), output.get(), &*out_attr), RKNN_SUCC);
    // Read after the memory is bound, so the difference covers just the two syncs and the run.
    rknn_sim_totals before = totals();
    ASSERT_EQ(input.sync(RKNN_MEMORY_SYNC_TO_DEVICE), RKNN_SUCC);
    ASSERT_EQ(rknn_run(c.get(), nullptr), RKNN_SUCC);
    ASSERT_EQ(output.sync(RKNN_MEMORY_SYNC_FROM_DEVICE), RKNN_SUCC);
    EXPECT_EQ(totals().host_time_ns, before.host_time_ns);
}

// The simulator's own work, NPU side included, is counted apart, so a benchmark can take it out.
TEST(HostTimeTest, TotalsCountTheSimulatorsOwnWork) {
    // The tensors are large, 100000 elements in and 300000 out, so that each step does enough work
    // for the counter to move; the checks below need a strict rise.
    json m = R"({"inputs": [{"name": "x", "type": "uint8", "dims": [1, 100000]}],
                 "outputs": [{"name": "y", "ops": [{"op": "fill", "dims": [3, 100000]}]}]})"_json;
    Context c(m);
    std::vector<uint8_t> x(100000, 3);
    rknn_input in{0, x.data(), 100000, 0, RKNN_TENSOR_UINT8, RKNN_TENSOR_UNDEFINED};
    rknn_sim_totals first = totals();  // counting starts here
    ASSERT_EQ(rknn_inputs_set(c.get(), 1, &in), RKNN_SUCC);
    rknn_sim_totals set = totals();
    ASSERT_EQ(rknn_run(c.get(), nullptr), RKNN_SUCC);
    rknn_sim_totals ran = totals();
    EXPECT_GT(set.sim_cpu_ns, first.sim_cpu_ns);
    EXPECT_GT(ran.sim_cpu_ns, set.sim_cpu_ns);
    // The model sets no host-time rates, so the simulator's own work must not leak into the time
    // charged for the board.
    EXPECT_EQ(ran.host_time_ns, first.host_time_ns);
}

TEST(HostTimeTest, ModelsWithoutHostTimeChargeNone) {
    Context c(simtest::tiny_model());
    rknn_sim_totals before = totals();
    std::vector<float> x(4), y(4);
    ASSERT_EQ(simtest::set_float_input(c.get(), 0, x), RKNN_SUCC);
    ASSERT_EQ(rknn_run(c.get(), nullptr), RKNN_SUCC);
    ASSERT_EQ(simtest::get_float_output(c.get(), 0, y), RKNN_SUCC);
    EXPECT_EQ(totals().host_time_ns, before.host_time_ns);
}

}  // namespace

// The calls that cost a board's CPU a fixed time each, as the model file says; each case makes the call
// once on a fresh context of `model` and returns its result.
struct PerCallCase {
    // The model key that holds the call's cost. `model` comes without it, and the test adds it
    // when there is a cost to charge.
    const char* key;
    json model;
    std::function<int(rknn_context)> call;
};

// Allocates memory of the input's native size and hands it to `then`; despite the name it does not
// call rknn_set_io_mem. The memory object lives only until `then` returns, so the callback must
// finish its work with it. A failed query returns an error, which the test reports as a failed
// call.
int bind_input_memory(rknn_context c, const std::function<int(rknn_context, simtest::Mem&)>& then) {
    auto attr = simtest::query_attr(c, RKNN_QUERY_NATIVE_INPUT_ATTR, 0);
    if (!attr) return RKNN_ERR_FAIL;
    simtest::Mem input(c, attr->size_with_stride);
    return then(c, input);
}

const PerCallCase kPerCallCases[] = {
    {"set_io_mem_ns_per_call", costly_model(0, 0),
     [](rknn_context c) {
         // The attribute is queried again because the callback receives just the context and the
         // memory.
         return bind_input_memory(c, [](rknn_context ctx, simtest::Mem& mem) {
             auto attr = simtest::query_attr(ctx, RKNN_QUERY_NATIVE_INPUT_ATTR, 0);
             return rknn_set_io_mem(ctx, mem.get(), &*attr);
         });
     }},
    {"mem_sync_ns_per_call", costly_model(0, 0),
     [](rknn_context c) {
         // The memory is synced without being bound first, so the sync's charge is not mixed with
         // that of rknn_set_io_mem.
         return bind_input_memory(
             c, [](rknn_context, simtest::Mem& mem) { return mem.sync(RKNN_MEMORY_SYNC_TO_DEVICE); });
     }},
    {"set_input_shapes_ns_per_call",
     R"({"inputs": [{"name": "x", "type": "float32", "shapes": [[1, 4], [2, 4]]}],
         "outputs": [{"name": "y", "ops": [{"op": "relu"}]}]})"_json,
     [](rknn_context c) {
         // The model lists the shapes [1, 4] and [2, 4], and this picks the second, so the call
         // asks for one of the listed shapes.
         rknn_tensor_attr attr{};
         attr.index = 0;
         attr.n_dims = 2;
         attr.dims[0] = 2;
         attr.dims[1] = 4;
         attr.fmt = RKNN_TENSOR_UNDEFINED;
         return rknn_set_input_shapes(c, 1, &attr);
     }},
};

TEST(HostTimeTest, MemoryAndShapeCallsTakeTheirHostTimePerCall) {
    for (const PerCallCase& k : kPerCallCases) {
        // The first pass leaves the key out and must charge nothing; the second sets 3 ms.
        // Together they show that the charge comes from the key.
        for (double cost_ns : {0.0, 3e6}) {
            json m = k.model;
            if (cost_ns > 0) m[k.key] = cost_ns;
            // A new context each time, since the model file is read when the context is created
            // and the cost has to be in it by then.
            Context c(m);
            ASSERT_TRUE(c.ok()) << rknn_sim_last_error();
            rknn_sim_totals before = totals();
            auto start = Clock::now();
            ASSERT_EQ(k.call(c.get()), RKNN_SUCC) << k.key;
            auto took = Clock::now() - start;
            EXPECT_GE(took, std::chrono::nanoseconds(static_cast<int64_t>(cost_ns))) << k.key;
            // The measured call also includes the attribute queries and the memory allocation of
            // bind_input_memory, so an exact match shows that these add no host time of their own.
            EXPECT_EQ(totals().host_time_ns - before.host_time_ns, static_cast<uint64_t>(cost_ns)) << k.key;
        }
    }
}
