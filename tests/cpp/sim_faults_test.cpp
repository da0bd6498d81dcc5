// Fault rules of the model file: which calls they hit, when, how often, and who shares their counters.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "sim_support.hpp"

namespace {

using nlohmann::json;
using simtest::Context;

// Both arguments are copies, so the caller's model stays as it was. `faults` must be an array of
// rules and replaces any the model already had.
json with_faults(json faults, json model = simtest::tiny_model()) {
    model["faults"] = std::move(faults);
    return model;
}

// `first` lands in element 0, the one a when_first_value rule looks at. An input error is returned
// before the run, so a fault on rknn_inputs_set would surface here as well.
int run_with(rknn_context ctx, float first) {
    std::vector<float> x{first, 0, 0, 0};
    if (int rc = simtest::set_float_input(ctx, 0, x); rc < 0) return rc;
    return rknn_run(ctx, nullptr);
}

// "S" for each successful run and "F" for each failed one, over `n` runs.
std::string run_pattern(rknn_context ctx, int n) {
    std::string out;
    // Any code other than RKNN_SUCC counts as F, so the pattern shows when a rule fires but not
    // what it returns.
    for (int i = 0; i < n; ++i) out += run_with(ctx, 1.0f) == RKNN_SUCC ? 'S' : 'F';
    return out;
}

TEST(FaultTest, AfterAndTimesChooseWhichCallsFail) {
    struct Case {
        json rule;
        const char* pattern;
    };
    // `after` lets that many calls through, then `times` limits how many fail. With 1 and 2, run 1
    // passes, runs 2 and 3 fail, and 4 and 5 pass. Without `times` the failures do not stop; with
    // 0 they do not begin.
    const Case cases[] = {
        {R"({"call": "rknn_run"})"_json, "FFFFF"},
        {R"({"call": "rknn_run", "after": 2})"_json, "SSFFF"},
        {R"({"call": "rknn_run", "times": 1})"_json, "FSSSS"},
        {R"({"call": "rknn_run", "after": 1, "times": 2})"_json, "SFFSS"},
        {R"({"call": "rknn_run", "times": 0})"_json, "SSSSS"},
    };
    for (const Case& k : cases) {
        // The braces wrap the single rule in an array, the form the model's "faults" entry takes.
        Context c(with_faults({k.rule}));
        ASSERT_TRUE(c.ok()) << rknn_sim_last_error();
        EXPECT_EQ(run_pattern(c.get(), 5), k.pattern) << k.rule.dump();
    }
}

TEST(FaultTest, ReturnsTheCodeTheRuleNames) {
    Context c(with_faults(R"([{"call": "rknn_run", "code": -42}])"_json));
    EXPECT_EQ(run_with(c.get(), 1.0f), -42);
    // A rule without a code falls back to RKNN_ERR_FAIL.
    Context d(with_faults(R"([{"call": "rknn_run"}])"_json));
    EXPECT_EQ(run_with(d.get(), 1.0f), RKNN_ERR_FAIL);
}

TEST(FaultTest, WhenFirstValuePicksRequestsByTheirFirstElement) {
    json m = with_faults(R"([{"call": "rknn_run", "code": -3, "when_first_value": 255}])"_json);
    m["inputs"][0]["type"] = "uint8";
    Context c(m);
    auto run_u8 = [&](uint8_t first) {
        // The other three bytes are 255 as well, so a rule that looked beyond the first element
        // would also fire on the run with 254.
        std::vector<uint8_t> x{first, 255, 255, 255};
        rknn_input in{0, x.data(), 4, 0, RKNN_TENSOR_UINT8, RKNN_TENSOR_UNDEFINED};
        EXPECT_EQ(rknn_inputs_set(c.get(), 1, &in), RKNN_SUCC);
        return rknn_run(c.get(), nullptr);
    };
    EXPECT_EQ(run_u8(255), -3);
    EXPECT_EQ(run_u8(254), RKNN_SUCC);
    EXPECT_EQ(run_u8(255), -3);
    EXPECT_EQ(run_with(c.get(), 255.0f), -3);  // compared after conversion to float32
    // 255.5 would match if the value were first narrowed to the input's uint8; it is compared as
    // the float it arrived as.
    EXPECT_EQ(run_with(c.get(), 255.5f), RKNN_SUCC);
}

TEST(FaultTest, WhenFirstValueCountsOnlyMatchingRuns) {
    Context c(with_faults(R"([{"call": "rknn_run", "when_first_value": 7, "after": 1}])"_json));
    EXPECT_EQ(run_with(c.get(), 7.0f), RKNN_SUCC);  // the one matching run let through
    // This run carries 1, so the rule passes it by. The next one is the second with a 7, and
    // `after` has been used up by the first.
    EXPECT_EQ(run_with(c.get(), 1.0f), RKNN_SUCC);
    EXPECT_EQ(run_with(c.get(), 7.0f), RKNN_ERR_FAIL);
}

TEST(FaultTest, QueryRulesNarrowByCommandAndIndex) {
    // The first rule names command 1, the input attribute query, and only index 1. The second
    // names command 15, the current output attribute query, without an index, and so hits every
    // index asked for.
    json m =
        R"({"inputs": [{"name": "a", "type": "float32", "dims": [1]}, {"name": "b", "type": "float32", "dims": [1]}],
                 "outputs": [{"name": "x"}, {"name": "y", "from": 1}],
                 "faults": [{"call": "rknn_query", "cmd": 1, "index": 1, "code": -21},
                            {"call": "rknn_query", "cmd": 15, "code": -22}]})"_json;
    Context c(m);
    ASSERT_TRUE(c.ok()) << rknn_sim_last_error();
    // The index travels inside the attribute struct, and that is where the rule has to read it
    // from.
    auto query = [&](rknn_query_cmd cmd, uint32_t index) {
        rknn_tensor_attr a{};
        a.index = index;
        return rknn_query(c.get(), cmd, &a, sizeof a);
    };
    EXPECT_EQ(query(RKNN_QUERY_INPUT_ATTR, 0), RKNN_SUCC);
    EXPECT_EQ(query(RKNN_QUERY_INPUT_ATTR, 1), -21);
    EXPECT_EQ(query(RKNN_QUERY_OUTPUT_ATTR, 1), RKNN_SUCC);
    EXPECT_EQ(query(RKNN_QUERY_CURRENT_OUTPUT_ATTR, 0), -22);
    EXPECT_EQ(query(RKNN_QUERY_CURRENT_OUTPUT_ATTR, 1), -22);
    rknn_input_output_num num{};
    // This command is named by neither rule, so it goes through.
    EXPECT_EQ(rknn_query(c.get(), RKNN_QUERY_IN_OUT_NUM, &num, sizeof num), RKNN_SUCC);
}

TEST(FaultTest, AFaultChangesNothing) {
    // Each rule fires once: on the second rknn_inputs_set, and on the first mask and destroy
    // calls. The limit on destroy leaves a later attempt free to succeed when the context is
    // finally cleaned up.
    Context c(with_faults(R"([{"call": "rknn_inputs_set", "after": 1, "times": 1},
                              {"call": "rknn_set_core_mask", "times": 1},
                              {"call": "rknn_destroy", "times": 1}])"_json));
    std::vector<float> first{1, 1, 1, 1}, second{5, 5, 5, 5}, y(4);
    ASSERT_EQ(simtest::set_float_input(c.get(), 0, first), RKNN_SUCC);
    EXPECT_EQ(simtest::set_float_input(c.get(), 0, second), RKNN_ERR_FAIL);
    ASSERT_EQ(rknn_run(c.get(), nullptr), RKNN_SUCC);
    ASSERT_EQ(simtest::get_float_output(c.get(), 0, y), RKNN_SUCC);
    // The model computes 2x + 1, so the ones give 3; the refused fives would have given 11.
    EXPECT_EQ(y, std::vector<float>(4, 3.0f));  // the first input is still there

    simtest::clear_trace();
    EXPECT_EQ(rknn_set_core_mask(c.get(), RKNN_NPU_CORE_2), RKNN_ERR_FAIL);
    // The fault comes before the call takes effect, so not even its trace line appears.
    EXPECT_EQ(simtest::count_trace("core_mask "), 0u);

    rknn_context ctx = c.get();
    EXPECT_EQ(rknn_destroy(ctx), RKNN_ERR_FAIL);
    rknn_input_output_num num{};
    EXPECT_EQ(rknn_query(ctx, RKNN_QUERY_IN_OUT_NUM, &num, sizeof num), RKNN_SUCC);  // still alive
    EXPECT_EQ(simtest::count_trace("destroy "), 0u);
}

TEST(FaultTest, CountersAreSharedByDuplicatedAndReloadedContexts) {
    json m = with_faults(R"([{"call": "rknn_run", "after": 2, "times": 1, "code": -9}])"_json);
    Context first(m);
    rknn_context in = first.get(), out = 0;
    ASSERT_EQ(rknn_dup_context(&in, &out), RKNN_SUCC);
    Context dup;
    dup.adopt(out);
    // Loading the same bytes while `first` is alive joins the existing counters instead of
    // starting new ones.
    Context reloaded(m);  // the same bytes loaded again while `first` lives
    EXPECT_EQ(run_with(first.get(), 1.0f), RKNN_SUCC);
    EXPECT_EQ(run_with(dup.get(), 1.0f), RKNN_SUCC);
    // The third run over all three contexts: the first two used up `after`. Each context has run
    // just once so far, so separate counters would have let this one pass.
    EXPECT_EQ(run_with(reloaded.get(), 1.0f), -9);
    // `times` is shared too and is now spent, so the fourth run succeeds.
    EXPECT_EQ(run_with(first.get(), 1.0f), RKNN_SUCC);

    // Another file, even one that differs only in a byte, counts on its own.
    json other_file = m;
    other_file["latency_us"] = 1;
    Context other(other_file);
    // Fails on its third run although the rule above is exhausted, so this file's count began at
    // zero.
    EXPECT_EQ(run_pattern(other.get(), 4), "SSFS");
}

TEST(FaultTest, CountersStartAfreshOnceEveryContextIsGone) {
    json m = with_faults(R"([{"call": "rknn_run", "times": 1}])"_json);
    {
        Context c(m);
        EXPECT_EQ(run_pattern(c.get(), 2), "FS");
    }
    Context again(m);
    EXPECT_EQ(run_pattern(again.get(), 2), "FS");
}

TEST(FaultTest, InitFaultsCountLoadsOfTheSameFile) {
    json m = with_faults(R"([{"call": "rknn_init", "after": 1, "times": 1, "code": -6}])"_json);
    Context first(m);
    ASSERT_TRUE(first.ok());
    Context second(m);
    // The second load of these bytes fails. `first` stays alive throughout, which keeps the count
    // going from one load to the next.
    EXPECT_EQ(second.init_result(), -6);
    Context third(m);
    // The refused load used up `times`, so the third one succeeds.
    EXPECT_TRUE(third.ok());
}

// Every call name a rule can carry reaches its call.
TEST(FaultTest, EveryCallCanBeFaulted) {
    rknn_custom_op op{};
    std::strcpy(op.op_type, "noop");
    op.compute = [](const rknn_custom_op_tensor*, rknn_custom_op_tensor*, void*) { return 0; };
    // `invoke` makes one call that must succeed when no fault hits it. It is a std::function and
    // not a function pointer because one of the lambdas captures `op`.
    struct Case {
        const char* call;
        std::function<int(rknn_context)> invoke;
    };
    const Case cases[] = {
        {"rknn_dup_context",
         [](rknn_context ctx) {
             rknn_context out = 0;
             int rc = rknn_dup_context(&ctx, &out);
             // The second invocation does create a duplicate, which has to be destroyed here; the
             // caller sees only the code.
             if (rc == RKNN_SUCC) rknn_destroy(out);
             return rc;
         }},
        {"rknn_query",
         [](rknn_context ctx) {
             rknn_input_output_num num{};
             return rknn_query(ctx, RKNN_QUERY_IN_OUT_NUM, &num, sizeof num);
         }},
        {"rknn_inputs_set",
         [](rknn_context ctx) {
             std::vector<float> x(4);
             return simtest::set_float_input(ctx, 0, x);
         }},
        {"rknn_set_input_shapes",
         [](rknn_context ctx) {
             rknn_tensor_attr a{};
             // The model's input takes four values, so {1, 4} is a shape it can accept once the
             // fault is spent.
             a.n_dims = 2;
             a.dims[0] = 1;
             a.dims[1] = 4;
             return rknn_set_input_shapes(ctx, 1, &a);
         }},
        {"rknn_set_core_mask", [](rknn_context ctx) { return rknn_set_core_mask(ctx, RKNN_NPU_CORE_0); }},
        {"rknn_run", [](rknn_context ctx) { return run_with(ctx, 1.0f); }},
        {"rknn_outputs_get",
         [](rknn_context ctx) {
             // Outputs exist only after a run, so the second invocation needs one to succeed. Its
             // own result is not checked, as the fault sits on the call below.
             run_with(ctx, 1.0f);
             std::vector<float> y(4);
             // Asks for floats in a buffer the caller provides: want_float and is_prealloc are 1,
             // the index is 0, and 16 bytes hold four floats.
             rknn_output o{1, 1, 0, y.data(), 16};
             return rknn_outputs_get(ctx, 1, &o, nullptr);
         }},
        {"rknn_outputs_release",
         [](rknn_context ctx) {
             std::vector<float> y(4);
             rknn_output o{1, 1, 0, y.data(), 16};
             return rknn_outputs_release(ctx, 1, &o);
         }},
        {"rknn_register_custom_ops",
         [&op](rknn_context ctx) { return rknn_register_custom_ops(ctx, &op, 1); }},
        {"rknn_destroy", [](rknn_context ctx) { return rknn_destroy(ctx); }},
    };
    int code = -100;
    for (const Case& k : cases) {
        // Each row gets its own code, -101, -102 and so on, so an ordinary runtime error is not
        // mistaken for the fault.
        --code;
        Context c(with_faults({{{"call", k.call}, {"code", code}, {"times", 1}}}));
        ASSERT_TRUE(c.ok()) << k.call << ": " << rknn_sim_last_error();
        EXPECT_EQ(k.invoke(c.get()), code) << k.call;
        // `times` is 1, so the second call must do its real work, which also checks that the
        // lambda is valid without a fault.
        EXPECT_GE(k.invoke(c.get()), 0) << k.call << " fails only once";
        // The handle is gone by now; giving the Context 0 keeps it from destroying it again.
        if (std::string(k.call) == "rknn_destroy") c.adopt(0);  // already destroyed by its second call
    }
    // Stands outside the table, whose rows all need a context that has loaded.
    Context init_fault(with_faults(R"([{"call": "rknn_init", "code": -123}])"_json));
    EXPECT_EQ(init_fault.init_result(), -123);
}

// The exported list of call names is the one fault rules are checked against: each name loads as a rule's
// call, and it holds the eleven runtime calls in the order the runtime declares them.
TEST(FaultTest, CallNamesAreTheOnesRulesAccept) {
    std::vector<std::string> names;
    std::string text = rknn_sim_call_names();
    for (size_t start = 0; start <= text.size();) {
        // With no newline left, find returns npos and min turns it into the text's end; `start`
        // then moves one past the size and the loop stops. "a\nb" gives "a" and "b", while a
        // trailing newline would add an empty name and fail the comparison.
        size_t end = std::min(text.find('\n', start), text.size());
        names.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    EXPECT_EQ(names, (std::vector<std::string>{
                         "rknn_init", "rknn_dup_context", "rknn_destroy", "rknn_query", "rknn_inputs_set",
                         "rknn_set_input_shapes", "rknn_set_core_mask", "rknn_run", "rknn_outputs_get",
                         "rknn_outputs_release", "rknn_register_custom_ops", "rknn_create_mem",
                         "rknn_destroy_mem", "rknn_set_io_mem", "rknn_mem_sync"}));
    for (const std::string& name : names) {
        json m = simtest::tiny_model();
        // The name is checked as the model loads, so loading is enough. The high `after` matters
        // for rknn_init, whose rule would otherwise fail the very load being tested.
        m["faults"] = {{{"call", name}, {"after", 1000}}};  // never fires within this test
        Context c(m);
        EXPECT_TRUE(c.ok()) << name << ": " << rknn_sim_last_error();
    }
    // Two plain char pointers are compared by address here, not by content, so a fresh copy for
    // each call would fail.
    EXPECT_EQ(rknn_sim_call_names(), rknn_sim_call_names()) << "one static text, not one per call";
}

}  // namespace
