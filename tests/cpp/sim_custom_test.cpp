// Custom operators: registration per context, their compute in the graph, and their refusals.
#include <gtest/gtest.h>

#include <cstring>

#include "sim_support.hpp"

namespace {

using nlohmann::json;
using simtest::Context;

// What the compute saw, and the factor it multiplies by; owned by the test, passed as user_data.
struct Scaler {
    float factor = 1.0f;
    // Counts each entry into the compute, including one that ends in a refusal; a plain int will
    // do, as these tests make their runs one after another.
    int calls = 0;
    // Overwritten by each call, so this and the element count describe the latest one.
    std::vector<uint32_t> dims;
    uint64_t n_elems = 0;
};

// Returns 0 for success and a negative value for failure. The call and the input's shape are
// recorded before the check, so a test can see them even if the compute refuses.
int scale_compute(const rknn_custom_op_tensor* in, rknn_custom_op_tensor* out, void* user_data) {
    auto* s = static_cast<Scaler*>(user_data);
    ++s->calls;
    s->dims.assign(in->dims, in->dims + in->n_dims);
    s->n_elems = in->n_elems;
    // The loop below writes as many elements as the input has, so an output of another size must
    // be turned away first.
    if (out->n_elems != in->n_elems || out->n_dims != in->n_dims) return -1;
    for (uint64_t i = 0; i < in->n_elems; ++i) out->data[i] = in->data[i] * s->factor;
    return 0;
}

int failing_compute(const rknn_custom_op_tensor*, rknn_custom_op_tensor*, void*) { return -7; }

rknn_custom_op make_op(const char* type, rknn_custom_op_compute compute, void* user_data = nullptr) {
    // The struct starts zeroed and strncpy stops one byte short of the field, so the last byte
    // stays zero and a long name is cut but still terminated.
    rknn_custom_op op{};
    std::strncpy(op.op_type, type, sizeof op.op_type - 1);
    op.compute = compute;
    // A bare pointer: the Scaler behind it has to outlive every run that may call the compute.
    op.user_data = user_data;
    return op;
}

// Input x [2, 2]; output y = custom "Scale" of x, plus 1.
json custom_model(const char* type = "Scale") {
    json m = simtest::tiny_model();
    m["inputs"][0]["dims"] = {2, 2};
    // Replaces the operators of the tiny model. The plain scale after the custom one turns its
    // result v into v*1 + 1, which proves that the custom output is fed on through the graph.
    m["outputs"][0]["ops"] = {{{"op", "custom"}, {"type", type}}, {{"op", "scale"}, {"mul", 1}, {"add", 1}}};
    return m;
}

// Returns the code of the first step that fails, so a refusal by the run is not hidden by the read
// after it. The caller passes `y` already sized to four.
int run_once(rknn_context ctx, std::vector<float>& y) {
    std::vector<float> x{1, 2, 3, 4};
    if (int rc = simtest::set_float_input(ctx, 0, x); rc < 0) return rc;
    if (int rc = rknn_run(ctx, nullptr); rc < 0) return rc;
    return simtest::get_float_output(ctx, 0, y);
}

TEST(CustomOpTest, RegisteredOperatorComputesInTheGraph) {
    Context c(custom_model());
    Scaler scaler;
    scaler.factor = 10.0f;
    rknn_custom_op op = make_op("Scale", scale_compute, &scaler);
    simtest::clear_trace();
    ASSERT_EQ(rknn_register_custom_ops(c.get(), &op, 1), RKNN_SUCC);
    // The whole trace is compared, so registration must write this one line and nothing else.
    EXPECT_EQ(simtest::trace_lines(),
              std::vector<std::string>{"register ctx=" + std::to_string(c.get()) + " op=Scale"});

    std::vector<float> y(4);
    ASSERT_EQ(run_once(c.get(), y), RKNN_SUCC);
    // Each value is x*10 + 1: 1 gives 11 and 4 gives 41.
    EXPECT_EQ(y, (std::vector<float>{11, 21, 31, 41}));
    EXPECT_EQ(scaler.calls, 1);
    EXPECT_EQ(scaler.dims, (std::vector<uint32_t>{2, 2}));
    EXPECT_EQ(scaler.n_elems, 4u);
}

TEST(CustomOpTest, UnregisteredOperatorFailsTheRun) {
    Context c(custom_model());
    Scaler scaler;
    // Something is registered, only under another name, so the run has to fail on the lookup by
    // type and not on an empty list.
    rknn_custom_op other = make_op("NotScale", scale_compute, &scaler);
    ASSERT_EQ(rknn_register_custom_ops(c.get(), &other, 1), RKNN_SUCC);
    simtest::clear_trace();
    std::vector<float> y(4);
    // Registration does not check the name against the model; the missing operator comes to light
    // when the graph is run.
    EXPECT_EQ(run_once(c.get(), y), RKNN_ERR_OP_UNSUPPORTED);
    EXPECT_EQ(scaler.calls, 0);
    EXPECT_EQ(simtest::count_trace("run "), 0u);  // refused before it took a core
}

TEST(CustomOpTest, RegistrationBelongsToOneContext) {
    Context parent(custom_model());
    Scaler scaler;
    rknn_custom_op op = make_op("Scale", scale_compute, &scaler);
    ASSERT_EQ(rknn_register_custom_ops(parent.get(), &op, 1), RKNN_SUCC);
    rknn_context in = parent.get(), out = 0;
    ASSERT_EQ(rknn_dup_context(&in, &out), RKNN_SUCC);
    Context dup;
    // Hands the raw handle to a Context, which then looks after it like the others.
    dup.adopt(out);
    std::vector<float> y(4);
    // A duplicate starts without its parent's operators and needs a registration of its own.
    EXPECT_EQ(run_once(dup.get(), y), RKNN_ERR_OP_UNSUPPORTED);
    ASSERT_EQ(rknn_register_custom_ops(dup.get(), &op, 1), RKNN_SUCC);
    EXPECT_EQ(run_once(dup.get(), y), RKNN_SUCC);
    EXPECT_EQ(run_once(parent.get(), y), RKNN_SUCC);
    // One call each for the duplicate and the parent; the refused run did not reach the compute.
    EXPECT_EQ(scaler.calls, 2);
}

TEST(CustomOpTest, RegisteringAgainReplacesTheOperator) {
    Context c(custom_model());
    Scaler twice, thrice;
    twice.factor = 2.0f;
    thrice.factor = 3.0f;
    rknn_custom_op ops[2] = {make_op("Scale", scale_compute, &twice),
                             make_op("Scale", scale_compute, &thrice)};
    ASSERT_EQ(rknn_register_custom_ops(c.get(), &ops[0], 1), RKNN_SUCC);
    ASSERT_EQ(rknn_register_custom_ops(c.get(), &ops[1], 1), RKNN_SUCC);
    std::vector<float> y(4);
    ASSERT_EQ(run_once(c.get(), y), RKNN_SUCC);
    // 3x + 1, from the second registration. The first would have given 3 for x = 1, and both in a
    // row 7.
    EXPECT_EQ(y, (std::vector<float>{4, 7, 10, 13}));
}

TEST(CustomOpTest, FailingComputeFailsTheRunAndFreesItsCore) {
    json m = custom_model();
    // With a single core, a failed run that kept it would leave the next one waiting for ever.
    m["cores"] = 1;
    Context c(m);
    rknn_custom_op op = make_op("Scale", failing_compute);
    ASSERT_EQ(rknn_register_custom_ops(c.get(), &op, 1), RKNN_SUCC);
    std::vector<float> y(4);
    // The compute's own -7 does not come through; the run reports its general failure code.
    EXPECT_EQ(run_once(c.get(), y), RKNN_ERR_FAIL);
    // After a failed run there is no output to fetch, so the read is refused too.
    EXPECT_EQ(simtest::get_float_output(c.get(), 0, y), RKNN_ERR_OUTPUT_INVALID);
    // The only core was handed back: a working operator runs on it next.
    Scaler scaler;
    rknn_custom_op good = make_op("Scale", scale_compute, &scaler);
    ASSERT_EQ(rknn_register_custom_ops(c.get(), &good, 1), RKNN_SUCC);
    EXPECT_EQ(run_once(c.get(), y), RKNN_SUCC);
}

TEST(CustomOpTest, SeveralOperatorsInOneCall) {
    json m = custom_model("A");
    m["outputs"][0]["ops"].push_back({{"op", "custom"}, {"type", "B"}});
    Context c(m);
    Scaler a, b;
    a.factor = 2.0f;
    b.factor = -1.0f;
    rknn_custom_op ops[2] = {make_op("A", scale_compute, &a), make_op("B", scale_compute, &b)};
    simtest::clear_trace();
    ASSERT_EQ(rknn_register_custom_ops(c.get(), ops, 2), RKNN_SUCC);
    EXPECT_EQ(simtest::count_trace("register "), 2u);
    std::vector<float> y(4);
    ASSERT_EQ(run_once(c.get(), y), RKNN_SUCC);
    // Operators run in the order listed: 1 becomes 2 in A, 3 after the added one, and -3 in B.
    // With B ahead of the addition it would have been -1.
    EXPECT_EQ(y, (std::vector<float>{-3, -5, -7, -9}));
}

TEST(CustomOpTest, RefusesIncompleteOperatorsAndRegistersNoneOfThem) {
    Context c(custom_model());
    Scaler scaler;
    rknn_custom_op unterminated = make_op("", scale_compute, &scaler);
    // Fills the whole field, leaving no zero byte to end the name. make_op cannot build this, as
    // it keeps the last byte clear.
    std::memset(unterminated.op_type, 'x', sizeof unterminated.op_type);
    struct Case {
        const char* what;
        rknn_custom_op bad;
    };
    const Case cases[] = {
        {"empty type", make_op("", scale_compute, &scaler)},
        {"no compute", make_op("Other", nullptr)},
        {"type without an end", unterminated},
    };
    simtest::clear_trace();
    for (const Case& k : cases) {
        // The good operator comes first, so storing entries while still checking the rest would
        // leave it registered.
        rknn_custom_op ops[2] = {make_op("Scale", scale_compute, &scaler), k.bad};
        EXPECT_EQ(rknn_register_custom_ops(c.get(), ops, 2), RKNN_ERR_PARAM_INVALID) << k.what;
    }
    rknn_custom_op op = make_op("Scale", scale_compute, &scaler);
    // A null list and a count of zero are refused as well, even where the other argument is fine.
    EXPECT_EQ(rknn_register_custom_ops(c.get(), nullptr, 1), RKNN_ERR_PARAM_INVALID);
    EXPECT_EQ(rknn_register_custom_ops(c.get(), &op, 0), RKNN_ERR_PARAM_INVALID);
    EXPECT_EQ(simtest::count_trace("register "), 0u);
    std::vector<float> y(4);
    EXPECT_EQ(run_once(c.get(), y), RKNN_ERR_OP_UNSUPPORTED);  // the good one of each pair was not kept
}

}  // namespace
