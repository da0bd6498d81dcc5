// Task submission: element sizes, input validation, refusals by the queue and backlog bounds, ids and cores.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine_support.hpp"

namespace {

using enginetest::AsyncNimbat;
using enginetest::float_view;
using enginetest::make_engine;
using enginetest::Options;
using enginetest::Outputs;
using enginetest::Recorder;
using nlohmann::json;

// The table pairs ten type codes with their width in bytes. EXPECT, rather than ASSERT, lets the
// loop report each wrong code in a single run.
TEST(TypeSize, EachSupportedCodeHasItsWidth) {
    const std::pair<rknn_tensor_type, std::size_t> sizes[] = {
        {RKNN_TENSOR_FLOAT32, 4}, {RKNN_TENSOR_FLOAT16, 2}, {RKNN_TENSOR_INT8, 1},  {RKNN_TENSOR_UINT8, 1},
        {RKNN_TENSOR_INT16, 2},   {RKNN_TENSOR_UINT16, 2},  {RKNN_TENSOR_INT32, 4}, {RKNN_TENSOR_UINT32, 4},
        {RKNN_TENSOR_INT64, 8},   {RKNN_TENSOR_BOOL, 1},
    };
    for (const auto& [type, size] : sizes)
        EXPECT_EQ(AsyncNimbat::rknnTypeSize(type), size) << "type " << type;
    // These codes must throw instead of returning a width, because a made-up width would let a
    // later size check compare against a wrong byte count.
    for (auto type : {RKNN_TENSOR_INT4, RKNN_TENSOR_BFLOAT16, RKNN_TENSOR_TYPE_MAX}) {
        try {
            AsyncNimbat::rknnTypeSize(type);
            // ADD_FAILURE records the failure without leaving the test, so the remaining codes are
            // still tried; FAIL would return at the first one.
            ADD_FAILURE() << "type " << type << " accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Unsupported rknn tensor type");
        }
    }
}

// The rows cover the edges of the product: no dimensions give 1 (a scalar), a zero anywhere gives
// 0, and 65536 * 65536 gives 2^32, which would be 0 if the product were kept in 32 bits. This
// function wraps on overflow; the submission cases below show that a request is not judged by the
// wrapped value.
TEST(ElementCount, MultipliesInSixtyFourBits) {
    struct Row {
        std::vector<uint32_t> dims;
        uint64_t elements;
    };
    const Row rows[] = {
        {{}, 1},
        {{2, 3}, 6},
        {{5, 0, 7}, 0},
        {{65536, 65536}, 1ull << 32},
        {{0xFFFFFFFFu, 0xFFFFFFFFu, 3}, 0xFFFFFFFFull * 0xFFFFFFFFull * 3ull},  // wraps modulo 2^64
    };
    for (const Row& r : rows) {
        // For the empty row data() may be null, so a count of 0 must return 1 without reading the
        // pointer.
        EXPECT_EQ(AsyncNimbat::calcNumElements(r.dims.data(), static_cast<uint32_t>(r.dims.size())),
                  r.elements);
    }
}

// A second input lets the cases below put the defect at index 0 or at index 1, and makes a single
// view a count mismatch.
json two_input_model() {
    json m = simtest::tiny_model(3);
    m["inputs"].push_back({{"name", "z"}, {"type", "float32"}, {"dims", {1, 4}}});
    return m;
}

// The views come from a function rather than being stored, because a view only points at its
// floats: each test builds them from its own vector, which outlives the call under test.
struct RejectCase {
    std::string label;
    std::function<std::vector<AsyncNimbat::InputView>(const std::vector<float>&)> views;
    std::string message;
};

// A view of the first four floats of `v` as [1, 4].
AsyncNimbat::InputView view14(const std::vector<float>& v) {
    // The tests pass eight floats while [1, 4] covers four, so the size is set to exactly 16
    // bytes; any mismatch then comes from what a case changes afterwards.
    AsyncNimbat::InputView view = float_view(v, {1, 4});
    view.size = 4 * sizeof(float);
    return view;
}

// Apart from the one short list, each case spoils one view and leaves the other valid, so the
// exact message shows which check fired and, where it carries an index, for which input.
std::vector<RejectCase> reject_cases() {
    return {
        {"one_view_for_two_inputs",
         [](const auto& v) { return std::vector<AsyncNimbat::InputView>{view14(v)}; },
         "Input count mismatch"},
        {"null_data",
         [](const auto& v) {
             // The size is 0 as well, which does not match the 16 bytes of [1, 4]; the expected
             // message therefore also fixes that the null check comes before the size check.
             auto a = view14(v);
             a.data = nullptr;
             a.size = 0;
             return std::vector<AsyncNimbat::InputView>{a, view14(v)};
         },
         "Input data is null"},
        {"rank_17_at_second",
         [](const auto& v) {
             // The dims array of a view has RKNN_MAX_DIMS (16) entries, so a rank of 17 has to be
             // refused before the dims are read, or the read would run past the array.
             auto b = view14(v);
             b.n_dims = 17;
             return std::vector<AsyncNimbat::InputView>{view14(v), b};
         },
         "Input rank is too large at index 1"},
        {"type_int4",
         [](const auto& v) {
             auto a = view14(v);
             a.type = RKNN_TENSOR_INT4;
             return std::vector<AsyncNimbat::InputView>{a, view14(v)};
         },
         "Unsupported rknn tensor type"},
        {"type_bfloat16",
         [](const auto& v) {
             auto b = view14(v);
             b.type = RKNN_TENSOR_BFLOAT16;
             return std::vector<AsyncNimbat::InputView>{view14(v), b};
         },
         "Unsupported rknn tensor type"},
        {"size_23_for_2x3_floats",
         [](const auto& v) {
             // The expected count comes from the view's own shape and type, not from the model: 2
             // * 3 floats * 4 bytes = 24. One byte short is enough to be refused.
             auto a = float_view(v, {2, 3});
             a.size = 23;
             return std::vector<AsyncNimbat::InputView>{a, view14(v)};
         },
         "Input size mismatch at index 0: expected 24 bytes, got 23"},
        // 5 * 5581 * 8681 * 49477 * 384773 floats are 2^64 + 4 bytes: the wrapped count is the 4 given.
        {"byte_count_wrapping_to_the_size",
         [](const auto& v) {
             auto a = float_view(v, {5, 5581, 8681, 49477, 384773});
             a.size = 4;
             return std::vector<AsyncNimbat::InputView>{a, view14(v)};
         },
         "Input size mismatch at index 0: expected 18446744073709551620 bytes, got 4"},
        {"element_count_wrapping_to_zero",
         [](const auto& v) {
             // 65536^4 is 2^64 elements, which is 0 in 64 bits and would agree with the size of 0.
             // The message must give the true 2^66 bytes, so the check cannot rest on a wrapped
             // product.
             auto b = float_view(v, {65536, 65536, 65536, 65536});
             b.size = 0;
             return std::vector<AsyncNimbat::InputView>{view14(v), b};
         },
         "Input size mismatch at index 1: expected 73786976294838206464 bytes, got 0"},
        {"size_mismatch_at_second",
         [](const auto& v) {
             // Only the type changes: four int64 values need 4 * 8 = 32 bytes, while the view
             // still describes 16.
             auto b = view14(v);
             b.type = RKNN_TENSOR_INT64;
             return std::vector<AsyncNimbat::InputView>{view14(v), b};
         },
         "Input size mismatch at index 1: expected 32 bytes, got 16"},
    };
}

class Rejection : public ::testing::TestWithParam<RejectCase> {};

// A request that fails validation must leave no mark on the engine: no id used, no copy of the
// callback kept, and no completion delivered. The valid request at the end shows that the engine
// still works.
TEST_P(Rejection, ThrowsTakesNoIdAndDropsTheCallback) {
    Recorder rec;
    auto engine = make_engine(simtest::write_model(two_input_model()));
    const std::vector<float> values(8, 1.0f);
    // The callback captures a copy of this pointer, so the use count falls back to 1 only once
    // every copy of the callback has been destroyed.
    auto token = std::make_shared<int>(0);
    bool called = false;
    try {
        engine->asyncInferenceDyn([token, &called](uint64_t, Outputs) { called = true; },
                                  GetParam().views(values));
        FAIL() << "request accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), GetParam().message);
    }
    EXPECT_EQ(token.use_count(), 1) << "the refused callback is still held";

    auto id = engine->asyncInferenceDyn(rec.callback(), {view14(values), view14(values)});
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(*id, 0u) << "a rejected request must not take an id";
    ASSERT_TRUE(rec.wait_for(1));
    // This is checked after the accepted request has gone all the way through, so that a refused
    // task which had slipped into the engine would have had a chance to call back.
    EXPECT_FALSE(called);
}

// The same request as buffers the caller built.
std::vector<AsyncNimbat::OwnedInput> owned_inputs(const std::vector<AsyncNimbat::InputView>& views) {
    std::vector<AsyncNimbat::OwnedInput> owned;
    for (const auto& view : views) {
        const auto* first = static_cast<const uint8_t*>(view.data);
        AsyncNimbat::OwnedInput input{
            AsyncNimbat::InputBuffer(first, first + view.size), view.type, view.n_dims, {}};
        // The whole array is copied instead of n_dims entries, because the rank 17 case would
        // otherwise read and write one entry past the end of both arrays.
        std::copy(view.dims, view.dims + RKNN_MAX_DIMS, input.dims);
        owned.push_back(std::move(input));
    }
    return owned;
}

// Runs the same cases through the owning entry point. Since that call may take the buffers from
// the caller, a refusal must also leave them unchanged, so that the caller can correct the request
// or give it up.
TEST_P(Rejection, OwnedInputsGetTheSameChecksAndStayWithTheCaller) {
    if (GetParam().label == "null_data") GTEST_SKIP() << "a built buffer has no null pointer";
    Recorder rec;
    auto engine = make_engine(simtest::write_model(two_input_model()));
    std::vector<float> values(8);
    // Distinct values make a changed or swapped buffer visible in the comparison with the copy
    // taken before the call.
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
    std::vector<AsyncNimbat::OwnedInput> inputs = owned_inputs(GetParam().views(values));
    const std::vector<AsyncNimbat::OwnedInput> before = inputs;
    try {
        engine->asyncInferenceOwned([](uint64_t, Outputs) {}, inputs);
        FAIL() << "request accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), GetParam().message);
    }
    ASSERT_EQ(inputs.size(), before.size());
    for (std::size_t i = 0; i < inputs.size(); ++i)
        EXPECT_EQ(inputs[i].bytes, before[i].bytes) << "input " << i;

    auto id = engine->asyncInferenceDyn(rec.callback(), {view14(values), view14(values)});
    EXPECT_EQ(id, std::optional<uint64_t>(0)) << "a rejected request must not take an id";
    ASSERT_TRUE(rec.wait_for(1));
}

// Each label becomes part of a test name, so labels must be unique and made of letters, digits and
// underscores. Both Rejection tests run once for each case.
INSTANTIATE_TEST_SUITE_P(Cases, Rejection, ::testing::ValuesIn(reject_cases()),
                         [](const auto& info) { return info.param.label; });

// With the default empty list of ops the output repeats the input, as the scalar test relies on:
// 2.5 in, 2.5 out. An empty array for `dims` declares a scalar.
json single_input_model(json dims, json extra_ops = json::array()) {
    json m = simtest::tiny_model(3);
    m["inputs"] = json::array({{{"name", "x"}, {"type", "float32"}, {"dims", dims}}});
    m["outputs"] = json::array({{{"name", "y"}, {"from", 0}, {"ops", extra_ops}}});
    return m;
}

// Covers both ends of the permitted rank: 16, one below the rank 17 that is refused above, and 0.
TEST(Submission, SixteenDimensionsAndScalarsAreAccepted) {
    {
        Recorder rec;
        auto engine = make_engine(simtest::write_model(simtest::tiny_model(3)));
        const std::vector<float> values{1, 2, 3, 4};
        AsyncNimbat::InputView view = float_view(values, {});
        view.n_dims = 16;
        // Fifteen ones and a final 4 still make four elements, so the 16 bytes match and the tiny
        // model gives its usual 2x + 1: 1, 2, 3, 4 become 3, 5, 7, 9.
        for (uint32_t i = 0; i < 15; ++i) view.dims[i] = 1;
        view.dims[15] = 4;
        ASSERT_TRUE(engine->asyncInferenceDyn(rec.callback(), {view}).has_value());
        ASSERT_TRUE(rec.wait_for(1));
        EXPECT_EQ(enginetest::first_output(rec.done()[0], 4), (std::vector<float>{3, 5, 7, 9}));
    }
    {
        Recorder rec;
        auto engine = make_engine(simtest::write_model(single_input_model(json::array())));
        const std::vector<float> value{2.5f};
        AsyncNimbat::InputView view = float_view(value, {});
        // No dimensions mean one element, not none, so a scalar float takes 4 bytes.
        EXPECT_EQ(view.size, 4u);
        ASSERT_TRUE(engine->asyncInferenceDyn(rec.callback(), {view}).has_value());
        ASSERT_TRUE(rec.wait_for(1));
        EXPECT_EQ(enginetest::first_output(rec.done()[0], 1), (std::vector<float>{2.5f}));
    }
}

TEST(Submission, ZeroElementInputIsAcceptedWithoutBytes) {
    Recorder rec;
    auto engine = make_engine(simtest::write_model(simtest::tiny_model(3)));
    const float dummy = 0;
    // A zero dimension empties the tensor even where the other dims alone would overflow a byte count.
    const std::vector<std::vector<uint32_t>> shapes = {{0, 4}, {65536, 65536, 65536, 65536, 0}};
    for (std::size_t n = 0; n < shapes.size(); ++n) {
        AsyncNimbat::InputView view{};
        // The pointer must not be null even though no bytes are read, since null data is refused
        // whatever its size.
        view.data = &dummy;
        view.size = 0;
        view.type = RKNN_TENSOR_FLOAT32;
        view.n_dims = static_cast<uint32_t>(shapes[n].size());
        std::copy(shapes[n].begin(), shapes[n].end(), view.dims);
        // Validation passes, because 0 elements need 0 bytes, so the request gets an id although
        // its run is going to fail. The failure arrives as a completion with empty outputs, not as
        // an exception here.
        auto id = engine->asyncInferenceDyn(rec.callback(), {view});
        ASSERT_EQ(id, std::optional<uint64_t>(n)) << "shape " << n;
        // The model wants four floats, so the runtime refuses the empty input and the task fails.
        ASSERT_TRUE(rec.wait_for(n + 1));
        EXPECT_TRUE(rec.done()[n].outputs.empty());
    }
}

TEST(Submission, InputBytesAreCopiedAtSubmission) {
    Recorder rec;
    auto engine = make_engine(simtest::write_model(simtest::tiny_model(3)));
    std::vector<float> values{1, 2, 3, 4};
    {
        // The gate keeps the run from finishing until the block ends, so the overwrite below is
        // sure to happen before the result exists. Had the engine kept only the pointer, the
        // outputs could come from the new values: 2 * 100 + 1 = 201.
        simtest::Gate gate;
        ASSERT_TRUE(engine->asyncInferenceDyn(rec.callback(), {float_view(values, {1, 4})}).has_value());
        // The task may still be queued or held in its run; either way the caller's buffer is free again.
        values.assign(4, 100.0f);
    }
    ASSERT_TRUE(rec.wait_for(1));
    EXPECT_EQ(enginetest::first_output(rec.done()[0], 4), (std::vector<float>{3, 5, 7, 9}));
}

// An engine of the tiny model with the queue bound `max_queue_size`, on a freshly cleared trace.
std::unique_ptr<AsyncNimbat> bounded_engine(std::size_t max_queue_size) {
    // Clearing the trace first lets the tests take a count of one "run " line to mean that this
    // engine's first task has reached its run.
    simtest::clear_trace();
    Options o;
    o.max_queue_size = max_queue_size;
    return make_engine(simtest::write_model(simtest::tiny_model(3)), o);
}

// The bound counts waiting tasks and not the one being run, so with a bound of 3 the engine takes
// ids 0 to 3 and refuses the next two requests. Refusals return no value and use no id, so the
// request after them gets 4.
TEST(Submission, FullQueueRefusesAndIdsStayDense) {
    Recorder rec;
    auto engine = bounded_engine(3);
    const std::vector<float> values{1, 2, 3, 4};
    const auto views = std::vector<AsyncNimbat::InputView>{float_view(values, {1, 4})};
    {
        simtest::Gate gate;
        // The wait that follows this is needed: while task 0 is still queued it takes one of the
        // three places, and the request expected to get id 3 would be refused.
        ASSERT_EQ(engine->asyncInferenceDyn(rec.callback(), views), std::optional<uint64_t>(0));
        // The only worker holds task 0 in its run, so the next three stay queued.
        ASSERT_TRUE(simtest::wait_until([] { return simtest::count_trace("run ") == 1; }));
        for (uint64_t want = 1; want <= 3; ++want) {
            EXPECT_EQ(engine->asyncInferenceDyn(rec.callback(), views), std::optional<uint64_t>(want));
        }
        for (int i = 0; i < 2; ++i) {
            auto token = std::make_shared<int>(0);
            auto refused = engine->asyncInferenceDyn([token](uint64_t, Outputs) {}, views);
            EXPECT_FALSE(refused.has_value());
            EXPECT_EQ(token.use_count(), 1) << "a refused callback must be dropped";
        }
    }
    ASSERT_TRUE(rec.wait_for(4));
    EXPECT_EQ(engine->asyncInferenceDyn(rec.callback(), views), std::optional<uint64_t>(4));
    ASSERT_TRUE(rec.wait_for(5));
    EXPECT_EQ(rec.ids(), (std::vector<uint64_t>{0, 1, 2, 3, 4}));
}

// With a bound of 1, one task in its run and one queued leave no room for the owned request. It is
// refused first, then retried with the same `inputs` object once the queue has drained.
TEST(OwnedSubmission, TakesTheBuffersOrLeavesThemForTheRetry) {
    Recorder rec;
    auto engine = bounded_engine(1);
    const std::vector<float> filler{0, 0, 0, 0};
    // The braced floats last only until the end of this statement, which is enough because
    // owned_inputs copies the bytes before it returns.
    std::vector<AsyncNimbat::OwnedInput> inputs = owned_inputs({float_view({1, 2, 3, 4}, {1, 4})});
    // Remembering the address lets the test tell a buffer left in place from one moved away and
    // replaced by an equal copy.
    const uint8_t* bytes = inputs[0].bytes.data();
    {
        simtest::Gate gate;
        ASSERT_EQ(engine->asyncInferenceDyn(rec.callback(), {float_view(filler, {1, 4})}),
                  std::optional<uint64_t>(0));
        ASSERT_TRUE(simtest::wait_until([] { return simtest::count_trace("run ") == 1; }));
        ASSERT_EQ(engine->asyncInferenceDyn(rec.callback(), {float_view(filler, {1, 4})}),
                  std::optional<uint64_t>(1));
        auto token = std::make_shared<int>(0);
        EXPECT_FALSE(engine->asyncInferenceOwned([token](uint64_t, Outputs) {}, inputs).has_value());
        EXPECT_EQ(token.use_count(), 1) << "a refused callback must be dropped";
        ASSERT_EQ(inputs.size(), 1u);
        EXPECT_EQ(inputs[0].bytes.data(), bytes) << "a refusal must leave the buffer where it was";
        EXPECT_EQ(inputs[0].bytes.size(), 4 * sizeof(float));
    }
    // Both fillers must be delivered before the retry, otherwise the queue might still be full.
    // The retry gets id 2, as the refusal used none.
    ASSERT_TRUE(rec.wait_for(2));
    EXPECT_EQ(engine->asyncInferenceOwned(rec.callback(), inputs), std::optional<uint64_t>(2));
    EXPECT_TRUE(inputs[0].bytes.empty()) << "the task takes the buffer";
    ASSERT_TRUE(rec.wait_for(3));
    // The result 3, 5, 7, 9 can only come from the owned values; the zero fillers give 1 for each
    // element.
    EXPECT_EQ(enginetest::first_output(rec.done()[2], 4), (std::vector<float>{3, 5, 7, 9}));
}

// Holds the callback thread inside one completion so that finished tasks pile up undelivered. The
// parameter selects sequential or unordered callbacks, and the bound must hold in both modes.
class Backlog : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        Options o;
        o.sequential_callbacks = GetParam();
        engine = make_engine(simtest::write_model(simtest::tiny_model(3)), o);
    }
    void TearDown() override { release.open(); }  // a failed test must not leave the callback thread held

    // Completion 0 holds the callback thread until `release` opens and then runs `then`; completions 1 to 8
    // wait for delivery behind it until the backlog is full.
    void fill_backlog_behind(std::function<void()> then) {
        // Completion 0 uses its own callback and is not recorded in `rec`, so the counts the tests
        // wait for start with id 1.
        ASSERT_TRUE(engine
                        ->asyncInferenceDyn(
                            [this, then](uint64_t, Outputs) {
                                entered = true;
                                release.wait();
                                then();
                            },
                            views)
                        .has_value());
        // Until the callback has been entered, nothing holds up delivery and later completions
        // could go out instead of piling up.
        ASSERT_TRUE(simtest::wait_until([&] { return entered.load(); }));
        for (uint64_t want = 1; want <= 8; ++want) {
            ASSERT_EQ(engine->asyncInferenceDyn(rec.callback(), views), std::optional<uint64_t>(want))
                << "at most seven completions wait, so this one is accepted";
        }
        // Being accepted is not being finished: the backlog is full only when all eight tasks have
        // run, so a request sent before that could still be accepted.
        ASSERT_TRUE(simtest::wait_until([&] { return enginetest::saturated(*engine); }));
    }

    // Members are initialised in the order they are declared, so `values` must stay above `views`,
    // which point into it.
    const std::vector<float> values{1, 2, 3, 4};
    const std::vector<AsyncNimbat::InputView> views{float_view(values, {1, 4})};
    Recorder rec;
    enginetest::Latch release;
    std::atomic<bool> entered{false};
    std::unique_ptr<AsyncNimbat> engine;  // declared last: destroyed, and its threads joined, first
};

TEST_P(Backlog, EightUndeliveredCompletionsRefuseNewRequests) {
    fill_backlog_behind([] {});
    EXPECT_FALSE(engine->asyncInferenceDyn(rec.callback(), views).has_value());

    release.open();
    ASSERT_TRUE(rec.wait_for(8));
    // The refused request took no id, so after 0 to 8 the next one is 9.
    EXPECT_EQ(engine->asyncInferenceDyn(rec.callback(), views), std::optional<uint64_t>(9));
    ASSERT_TRUE(rec.wait_for(9));
}

TEST_P(Backlog, TheCallbackThreadItselfIsNotRefusedForAFullBacklog) {
    // The callback thread is the only one that could drain the backlog it submits into.
    std::optional<uint64_t> resubmitted;
    // This runs on the callback thread after `release` opens, while completions 1 to 8 are still
    // waiting. A refusal would leave `resubmitted` empty and `rec` at eight completions, so the
    // wait for nine would fail too.
    fill_backlog_behind([&] { resubmitted = engine->asyncInferenceDyn(rec.callback(), views); });

    release.open();
    ASSERT_TRUE(rec.wait_for(9));
    EXPECT_EQ(resubmitted, std::optional<uint64_t>(9));
}

INSTANTIATE_TEST_SUITE_P(Modes, Backlog, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "sequential" : "unordered"; });

TEST(Submission, AForkedChildIsRefusedAndTheParentGoesOn) {
    Recorder rec;
    auto engine = make_engine(simtest::write_model(simtest::tiny_model(3)));
    const std::vector<float> values{1, 2, 3, 4};
    const auto views = std::vector<AsyncNimbat::InputView>{float_view(values, {1, 4})};
    ASSERT_EQ(engine->asyncInferenceDyn(rec.callback(), views), std::optional<uint64_t>(0));

    // Only the calling thread exists in the child. The engine's workers and callback thread do
    // not, so a request accepted there would never be run.
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // The child reports through its exit status, because a failed assertion in its copy of the
        // test would not reach the parent: 0 for the expected refusal, 1 if the request was
        // accepted, 2 for a different message or a wrong created_in_this_process().
        int status = 1;
        try {
            engine->asyncInferenceDyn(rec.callback(), views);
        } catch (const std::runtime_error& e) {
            const bool named = std::string(e.what()) == "the engine was created in another process";
            status = named && !engine->created_in_this_process() ? 0 : 2;
        }
        _exit(status);  // without destructors: the engine's threads are not in this process
    }
    int status = 0;
    // WNOHANG makes waitpid return 0 while the child is running, so wait_until governs the waiting
    // and a stuck child does not block the test inside waitpid.
    ASSERT_TRUE(simtest::wait_until([&] { return waitpid(child, &status, WNOHANG) == child; }));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: accepted, 2: another error";

    EXPECT_TRUE(engine->created_in_this_process());
    // The child's attempt worked on its own copy of memory, so the parent's next id is still 1.
    EXPECT_EQ(engine->asyncInferenceDyn(rec.callback(), views), std::optional<uint64_t>(1));
    ASSERT_TRUE(rec.wait_for(2));
}

// The schedule repeats and is indexed by id modulo its length: ids 0 to 4 use entries 0, 1, 2, 0,
// 1 of {1, 1, 2}, hence cores 1, 1, 2, 1, 1.
TEST(Submission, ScheduleGivesEachIdItsCore) {
    Options o;
    o.schedule = std::vector<std::size_t>{1, 1, 2};
    Recorder rec;
    auto engine = make_engine(simtest::write_model(simtest::tiny_model(3)), o);
    const std::vector<float> values{1, 2, 3, 4};
    std::vector<std::string> cores;
    for (uint64_t id = 0; id < 5; ++id) {
        ASSERT_EQ(engine->asyncInferenceDyn(rec.callback(), {float_view(values, {1, 4})}),
                  std::optional<uint64_t>(id));
        // Waiting for each task before sending the next makes the last traced run the one that
        // belongs to this id.
        ASSERT_TRUE(rec.wait_for(id + 1));
        cores.push_back(enginetest::run_lines().back().cores);
    }
    EXPECT_EQ(cores, (std::vector<std::string>{"1", "1", "2", "1", "1"}));
}

TEST(Submission, ConcurrentSubmittersGetDistinctDenseIds) {
    Recorder rec;
    auto engine = make_engine(simtest::write_model(simtest::tiny_model(3)), Options{});
    const std::vector<float> values{1, 2, 3, 4};
    constexpr int kThreads = 4, kEach = 25;
    std::vector<std::thread> submitters;
    for (int t = 0; t < kThreads; ++t) {
        submitters.emplace_back([&] {
            // The counter advances only when a request is accepted. A refused one is tried again
            // after a yield, so each thread ends with exactly 25 accepted requests, 100 in all.
            for (int i = 0; i < kEach;) {
                if (engine->asyncInferenceDyn(rec.callback(), {float_view(values, {1, 4})})) {
                    ++i;
                } else {
                    std::this_thread::yield();
                }
            }
        });
    }
    for (auto& s : submitters) s.join();
    ASSERT_TRUE(rec.wait_for(kThreads * kEach));
    std::vector<uint64_t> want(kThreads * kEach);
    for (std::size_t i = 0; i < want.size(); ++i) want[i] = i;
    // Ids must be 0 to 99 with no gap or repeat. They are compared unsorted, so the order of
    // delivery is checked as well.
    EXPECT_EQ(rec.ids(), want) << "sequential delivery of dense ids";
}

}  // namespace
