// Worker loop: the head-of-queue rule, input formats, dynamic shapes, per-task output attributes, failures.
#include <gtest/gtest.h>

#include "engine_support.hpp"

namespace {

using enginetest::AsyncNimbat;
using enginetest::float_view;
using enginetest::make_engine;
using enginetest::Options;
using enginetest::Outputs;
using enginetest::Recorder;
using nlohmann::json;

// The attribute's dims array has a fixed capacity, of which the first n_dims entries are in use.
// Copying just those lets tests compare shapes with plain vectors, whatever the tail holds.
std::vector<uint32_t> dims_of(const rknn_tensor_attr& attr) {
    return std::vector<uint32_t>(attr.dims, attr.dims + attr.n_dims);
}

// The schedule alternates cores, so even ids go to core 0 and odd ids to core 1. The test first
// shows both cores running side by side, then keeps core 0 busy with task 2 while core 1 is idle,
// and checks that task 5 does not overtake task 4.
TEST(HeadOfQueue, WorkersTakeOnlyTheFrontTask) {
    json model = simtest::tiny_model(3);
    // The fault depends on the input's first value, so `failing` (255) makes its run fail and
    // `normal` (1) does not.
    model["faults"] = json::array({{{"call", "rknn_run"}, {"code", -1}, {"when_first_value", 255}}});
    Options o;
    o.schedule = std::vector<std::size_t>{0, 1};
    // Task 3 must be delivered while task 2 is still held in its run. Delivery in submission order
    // would keep it back until task 2 finished, and the wait for a third completion would time
    // out.
    o.sequential_callbacks = false;
    // A bound of two makes tasks 4 and 5 fill the queue, so a refused extra request shows that
    // neither has been taken.
    o.max_queue_size = 2;
    // Declared before the engine and so destroyed after it, because the callbacks keep a pointer
    // to the recorder.
    Recorder rec;
    auto engine = make_engine(simtest::write_model(model), o);
    const std::vector<float> normal{1, 2, 3, 4}, failing{255, 0, 0, 0};
    const auto views = [](const std::vector<float>& v) {
        return std::vector<AsyncNimbat::InputView>{float_view(v, {1, 4})};
    };
    // The counts of run lines below start from here.
    simtest::clear_trace();
    {
        // The gate's scope ends with this block, and its destruction lets both held runs finish.
        simtest::Gate gate;
        // Task 0 (core 0) is held in its run; task 1 (core 1) becomes the front task and starts at once.
        ASSERT_EQ(engine->asyncInferenceDyn(rec.callback(), views(normal)), std::optional<uint64_t>(0));
        // Waiting for task 0's run line before submitting task 1 fixes the order of the first two
        // lines, which the core checks below index.
        ASSERT_TRUE(simtest::wait_until([] { return enginetest::run_lines().size() == 1; }));
        ASSERT_EQ(engine->asyncInferenceDyn(rec.callback(), views(normal)), std::optional<uint64_t>(1));
        ASSERT_TRUE(simtest::wait_until([] { return enginetest::run_lines().size() == 2; }));
        EXPECT_EQ(enginetest::run_lines()[0].cores, "0");
        EXPECT_EQ(enginetest::run_lines()[1].cores, "1");
    }
    ASSERT_TRUE(rec.wait_for(2));

    // Declared after the engine, so if an assertion leaves the test early the gate goes first and
    // the held run can end before the engine is destroyed.
    simtest::Gate gate;
    ASSERT_EQ(engine->asyncInferenceDyn(rec.callback(), views(normal)), std::optional<uint64_t>(2));
    ASSERT_TRUE(simtest::wait_until([] { return enginetest::run_lines().size() == 3; }));
    // Task 3 fails before it reaches the gate, which leaves core 1's worker idle.
    ASSERT_EQ(engine->asyncInferenceDyn(rec.callback(), views(failing)), std::optional<uint64_t>(3));
    ASSERT_TRUE(rec.wait_for(3));
    // Completions are recorded in the order they run: tasks 0 and 1 take the first two places, and
    // task 3 comes third because task 2 is still held.
    EXPECT_EQ(rec.done()[2].id, 3u);
    EXPECT_TRUE(rec.done()[2].outputs.empty());

    // Task 4 (core 0) stays at the front while core 0 is busy, and task 5 (core 1) waits behind it.
    ASSERT_EQ(engine->asyncInferenceDyn(rec.callback(), views(normal)), std::optional<uint64_t>(4));
    ASSERT_EQ(engine->asyncInferenceDyn(rec.callback(), views(normal)), std::optional<uint64_t>(5));
    // A waiting worker is made runnable by the notification itself, so once core 1's worker sleeps again it
    // has looked at the queue with task 5 in it.
    ASSERT_TRUE(simtest::wait_until([] { return enginetest::thread_state("Nimbat_W1_C1") == 'S'; }));
    EXPECT_FALSE(engine->asyncInferenceDyn(rec.callback(), views(normal)).has_value())
        << "both tasks must still be queued";
    // The three lines belong to tasks 0, 1 and 2. The failed run of task 3 adds no line, which is
    // also why six tasks end with five lines.
    EXPECT_EQ(enginetest::run_lines().size(), 3u) << "task 5 started although task 4 was at the front";

    gate.open();
    ASSERT_TRUE(rec.wait_for(6));
    const auto runs = enginetest::run_lines();
    ASSERT_EQ(runs.size(), 5u);
    // Tasks 4 and 5 run on different workers once the gate opens, so their lines may come in
    // either order. The multiset compares the cores without regard to it.
    std::multiset<std::string> last_two{runs[3].cores, runs[4].cores};
    EXPECT_EQ(last_two, (std::multiset<std::string>{"0", "1"}));
    for (const auto& c : rec.done()) EXPECT_EQ(c.outputs.empty(), c.id == 3) << "task " << c.id;
}

// The output applies no operations to the input, so it shows the values in the order the runtime
// read them. With C, H and W all 2, the dims read the same in NCHW and NHWC, and a wrong format
// shows up as reordered values, not as a refused shape.
json nhwc_model() {
    json m = simtest::tiny_model(3);
    m["inputs"] =
        json::array({{{"name", "image"}, {"type", "float32"}, {"fmt", "nhwc"}, {"dims", {1, 2, 2, 2}}}});
    m["outputs"] = json::array({{{"name", "pixels"}, {"from", 0}, {"ops", json::array()}}});
    return m;
}

struct FormatCase {
    AsyncNimbat::Layout layout;
    std::vector<float> expected;  // the runtime's NHWC view of the values 0..7
};

class InputFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(InputFormat, FourDimensionalInputsAreBoundInTheLayoutsFormat) {
    Options o;
    o.layout = GetParam().layout;
    Recorder rec;
    auto engine = make_engine(simtest::write_model(nhwc_model()), o);
    const std::vector<float> values{0, 1, 2, 3, 4, 5, 6, 7};
    ASSERT_TRUE(engine->asyncInferenceDyn(rec.callback(), {float_view(values, {1, 2, 2, 2})}).has_value());
    ASSERT_TRUE(rec.wait_for(1));
    EXPECT_EQ(enginetest::first_output(rec.done()[0], 8), GetParam().expected);
}

// For NCHW the value at [c][h][w] is 4c + 2h + w. The pixel at h=0, w=1 therefore holds 1 for
// channel 0 and 5 for channel 1, the second pair of the expected list. The other two layouts leave
// the order unchanged.
INSTANTIATE_TEST_SUITE_P(Layouts, InputFormat,
                         ::testing::Values(
                             // NCHW [c][h][w] becomes NHWC [h][w][c]
                             FormatCase{AsyncNimbat::Layout::NCHW, {0, 4, 1, 5, 2, 6, 3, 7}},
                             FormatCase{AsyncNimbat::Layout::NHWC, {0, 1, 2, 3, 4, 5, 6, 7}},
                             FormatCase{AsyncNimbat::Layout::ANY, {0, 1, 2, 3, 4, 5, 6, 7}}),
                         [](const auto& info) { return std::to_string(info.index); });

// `shapes` lists the input shapes the model accepts, in the order that `fmt` names. The output is
// twice the input and keeps its shape, so its attributes also tell which input shape was in force.
json dynamic_model(json shapes, json fmt = "undefined") {
    json m = simtest::tiny_model(3);
    m["inputs"] = json::array({{{"name", "x"}, {"type", "float32"}, {"fmt", fmt}, {"shapes", shapes}}});
    m["outputs"] = json::array({{{"name", "y"}, {"from", 0}, {"ops", {{{"op", "scale"}, {"mul", 2.0}}}}}});
    return m;
}

// Runs one request and collects, inside its completion, the task's output attributes.
struct Collected {
    Outputs outputs;
    std::vector<rknn_tensor_attr> attrs;
};

// Blocks until the completion has run, which keeps `values` and the captured locals in place while
// the task uses them. It throws on a refusal or a timeout because gtest's ASSERT macros need a
// function that returns void.
Collected run_one(AsyncNimbat& engine, const std::vector<float>& values, std::vector<uint32_t> dims) {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<Collected> got;
    auto id = engine.asyncInferenceDyn(
        [&](uint64_t task, Outputs outputs) {
            // The attributes are taken inside the completion, so this also requires the engine to
            // have recorded them before it calls back.
            Collected c{std::move(outputs), engine.takeTaskOutputAttrs(task)};
            std::lock_guard<std::mutex> lock(mutex);
            got = std::move(c);
            // Notifying with the mutex held keeps the waiter from returning, and destroying `cv`,
            // before notify_all has finished.
            cv.notify_all();
        },
        {float_view(values, std::move(dims))});
    if (!id) throw std::runtime_error("request refused");
    std::unique_lock<std::mutex> lock(mutex);
    if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return got.has_value(); }))
        throw std::runtime_error("no completion");
    return std::move(*got);
}

// The widths go 3, 2, 3, so the shape changes between requests and then returns to an earlier one.
// Attributes left over from the previous task would show the wrong width. For width 3 the input 1,
// 2, 3 gives 2, 4, 6.
TEST(DynamicShapes, EachTaskRecordsTheShapesOfItsRun) {
    auto engine = make_engine(simtest::write_model(dynamic_model({{1, 2}, {1, 3}})));
    for (uint32_t width : {3u, 2u, 3u}) {
        std::vector<float> values(width);
        for (uint32_t i = 0; i < width; ++i) values[i] = static_cast<float>(i + 1);
        Collected c = run_one(*engine, values, {1, width});
        ASSERT_EQ(c.outputs.size(), 1u);
        ASSERT_EQ(c.attrs.size(), 1u);
        EXPECT_EQ(dims_of(c.attrs[0]), (std::vector<uint32_t>{1, width}));
        EXPECT_EQ(c.attrs[0].n_elems, width);
        for (uint32_t i = 0; i < width; ++i) EXPECT_EQ(c.outputs[0][i], 2.0f * (i + 1));
    }
}

TEST(DynamicShapes, NchwLayoutNamesTheOrderOfItsDims) {
    const json shapes = {{1, 2, 2, 1}, {1, 3, 3, 1}};
    Options o;
    o.layout = AsyncNimbat::Layout::NCHW;
    auto engine = make_engine(simtest::write_model(dynamic_model(shapes, "nhwc")), o);
    // The model's first shape is NHWC [1, 2, 2, 1], and the engine reports it in the caller's
    // order as [1, 1, 2, 2].
    EXPECT_EQ(dims_of(engine->input_attrs()[0]), (std::vector<uint32_t>{1, 1, 2, 2}));
    const std::vector<float> values(9, 1.0f);
    Collected c = run_one(*engine, values, {1, 1, 3, 3});
    ASSERT_EQ(c.outputs.size(), 1u) << "the runtime refused the shape [1, 1, 3, 3] given as NCHW";
    ASSERT_EQ(c.attrs.size(), 1u);
    // The task's output attributes keep the runtime's own order, so the request's [1, 1, 3, 3]
    // appears here as [1, 3, 3, 1].
    EXPECT_EQ(dims_of(c.attrs[0]), (std::vector<uint32_t>{1, 3, 3, 1}));
    EXPECT_EQ(c.outputs[0][8], 2.0f);
}

// C, H and W are 2, 3 and 1, all different, so dims taken in the wrong order give another shape:
// [1, 2, 3, 1] in NCHW against [1, 3, 1, 2] in NHWC.
struct DynamicFormatCase {
    const char* fmt;
    AsyncNimbat::Layout layout;
    std::vector<uint32_t> given;   // the second shape (N 1, C 2, H 3, W 1) as the caller gives it
    std::vector<uint32_t> stored;  // that shape as the runtime stores it
};

class DynamicFormat : public ::testing::TestWithParam<DynamicFormatCase> {};

TEST_P(DynamicFormat, RequestDimsAreSetInTheOrderTheCallerGaveThem) {
    const auto& k = GetParam();
    const bool nhwc = std::string(k.fmt) == "nhwc";
    // The second shape is written in the model's own format, with "undefined" treated like "nchw".
    // It has 6 elements against 8 in the first, so the six values below fit the second alone.
    const json shapes = nhwc ? json{{1, 2, 2, 2}, {1, 3, 1, 2}} : json{{1, 2, 2, 2}, {1, 2, 3, 1}};
    Options o;
    o.layout = k.layout;
    auto engine = make_engine(simtest::write_model(dynamic_model(shapes, k.fmt)), o);
    const std::vector<float> values{1, 2, 3, 4, 5, 6};
    Collected c = run_one(*engine, values, k.given);
    ASSERT_EQ(c.outputs.size(), 1u) << "the runtime refused the request's shape";
    ASSERT_EQ(c.attrs.size(), 1u);
    EXPECT_EQ(dims_of(c.attrs[0]), k.stored);
}

// The ANY case gives its dims as NHWC and expects them stored as NCHW, the same result as the NHWC
// layout. For an "undefined" model the dims are stored just as given.
INSTANTIATE_TEST_SUITE_P(
    Cases, DynamicFormat,
    ::testing::Values(DynamicFormatCase{"nhwc", AsyncNimbat::Layout::NCHW, {1, 2, 3, 1}, {1, 3, 1, 2}},
                      DynamicFormatCase{"nhwc", AsyncNimbat::Layout::NHWC, {1, 3, 1, 2}, {1, 3, 1, 2}},
                      DynamicFormatCase{"nchw", AsyncNimbat::Layout::NCHW, {1, 2, 3, 1}, {1, 2, 3, 1}},
                      DynamicFormatCase{"nchw", AsyncNimbat::Layout::NHWC, {1, 3, 1, 2}, {1, 2, 3, 1}},
                      DynamicFormatCase{"nchw", AsyncNimbat::Layout::ANY, {1, 3, 1, 2}, {1, 2, 3, 1}},
                      DynamicFormatCase{"undefined", AsyncNimbat::Layout::NCHW, {1, 2, 3, 1}, {1, 2, 3, 1}}),
    [](const auto& info) { return std::to_string(info.index); });

// A fixed-shape task must report the same dims as the engine's own output attributes. Taking an
// entry removes it, so a second call for that id returns an empty list, as does an id that was
// never issued.
TEST(OutputAttrs, FixedShapeTasksRecordTheModelsAttributesOnce) {
    Recorder rec;
    auto engine = make_engine(simtest::write_model(simtest::tiny_model(3)));
    const std::vector<float> values{1, 2, 3, 4};
    auto id = engine->asyncInferenceDyn(rec.callback(), {float_view(values, {1, 4})});
    ASSERT_TRUE(id.has_value());
    ASSERT_TRUE(rec.wait_for(1));
    auto attrs = engine->takeTaskOutputAttrs(*id);
    ASSERT_EQ(attrs.size(), 1u);
    EXPECT_EQ(dims_of(attrs[0]), dims_of(engine->output_attrs()[0]));
    EXPECT_EQ(attrs[0].n_elems, 4u);
    EXPECT_STREQ(attrs[0].name, "y");
    EXPECT_TRUE(engine->takeTaskOutputAttrs(*id).empty()) << "an entry is taken only once";
    EXPECT_TRUE(engine->takeTaskOutputAttrs(12345).empty());
}

// `faults` goes into the model's JSON, and `first_fails` tells whether the first task should
// complete with empty outputs or succeed in spite of the fault.
struct FailureCase {
    std::string label;
    bool dynamic;
    json faults;
    bool first_fails;
};

// Each fault fires once, so it is used up by the first task and the second can succeed. When the
// query for the current output attributes fails alone, the fallback query still supplies them and
// the task succeeds. When both fail, so does the task.
const FailureCase kFailureCases[] = {
    {"set_input_shapes", true, {{{"call", "rknn_set_input_shapes"}, {"code", -15}, {"times", 1}}}, true},
    {"inputs_set", false, {{{"call", "rknn_inputs_set"}, {"code", -8}, {"times", 1}}}, true},
    {"run", false, {{{"call", "rknn_run"}, {"code", -1}, {"times", 1}}}, true},
    // Start-up queries output attribute 0 once, so the second such query is the worker's fallback.
    {"both_output_attr_queries",
     true,
     {{{"call", "rknn_query"}, {"cmd", 15}, {"code", -1}, {"times", 1}},
      {{"call", "rknn_query"}, {"cmd", 2}, {"code", -1}, {"after", 1}, {"times", 1}}},
     true},
    {"current_output_attr_query_alone",
     true,
     {{{"call", "rknn_query"}, {"cmd", 15}, {"code", -1}, {"times", 1}}},
     false},
    {"outputs_get", false, {{{"call", "rknn_outputs_get"}, {"code", -9}, {"times", 1}}}, true},
};

class WorkerFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(WorkerFailure, FailsOnlyThatTask) {
    const FailureCase& c = GetParam();
    // The four values fit the dynamic model's first shape, [1, 4], so the same request serves both
    // kinds of model.
    json model = c.dynamic ? dynamic_model({{1, 4}, {1, 2}}) : simtest::tiny_model(3);
    model["faults"] = c.faults;
    auto engine = make_engine(simtest::write_model(model));
    const std::vector<float> values{1, 2, 3, 4};

    Collected first = run_one(*engine, values, {1, 4});
    if (c.first_fails) {
        EXPECT_TRUE(first.outputs.empty());
        EXPECT_TRUE(first.attrs.empty()) << "a failed task records no attributes";
    } else {
        ASSERT_EQ(first.outputs.size(), 1u);
        ASSERT_EQ(first.attrs.size(), 1u);
        EXPECT_EQ(first.attrs[0].n_elems, 4u);
    }

    Collected second = run_one(*engine, values, {1, 4});
    ASSERT_EQ(second.outputs.size(), 1u) << "the worker must go on after a failure";
    ASSERT_EQ(second.attrs.size(), 1u);
    const float offset = c.dynamic ? 0.0f : 1.0f;  // the dynamic model has no offset
    // For the inputs 1, 2, 3, 4 the fixed model gives 3, 5, 7, 9 and the dynamic one 2, 4, 6, 8.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(second.outputs[0][i], 2.0f * values[i] + offset);
}

INSTANTIATE_TEST_SUITE_P(Cases, WorkerFailure, ::testing::ValuesIn(kFailureCases),
                         [](const auto& info) { return info.param.label; });

// Several workers finish tasks out of step, yet with the default sequential callbacks the
// completions must arrive in id order, failed ones included.
TEST(WorkerFailure, EveryTaskOfAManyWorkerEngineCompletesOnce) {
    json model = simtest::tiny_model(3);
    model["faults"] = json::array({{{"call", "rknn_run"}, {"code", -1}, {"when_first_value", 7}}});
    Options o;
    o.schedule = std::vector<std::size_t>{0, 1, 2};
    o.threads_per_core = 2;
    Recorder rec;
    auto engine = make_engine(simtest::write_model(model), o);
    constexpr uint64_t kTasks = 60;
    std::vector<std::vector<float>> inputs;
    // The first value is the id's last digit, so the fault for 7 hits tasks 7, 17, 27, 37, 47 and
    // 57. The views point into these vectors, which therefore stay unchanged until the tasks are
    // done.
    for (uint64_t i = 0; i < kTasks; ++i) inputs.push_back({static_cast<float>(i % 10), 0, 0, 0});
    for (uint64_t i = 0; i < kTasks;) {
        // The index advances only when a request is accepted, so a refused one is tried again with
        // the same input and task i always carries inputs[i].
        if (engine->asyncInferenceDyn(rec.callback(), {float_view(inputs[i], {1, 4})})) {
            ++i;
        } else {
            std::this_thread::yield();
        }
    }
    ASSERT_TRUE(rec.wait_for(kTasks));
    const auto done = rec.done();
    for (uint64_t i = 0; i < kTasks; ++i) {
        // Matching each position to its id rules out a lost, repeated or reordered completion
        // among the sixty.
        ASSERT_EQ(done[i].id, i);
        EXPECT_EQ(done[i].outputs.empty(), i % 10 == 7) << "task " << i;
        if (!done[i].outputs.empty()) {
            // Task 23, for example, starts with 3 and must return 7.
            EXPECT_EQ(done[i].outputs[0][0], 2.0f * (i % 10) + 1.0f);
        }
        // The name has 15 characters, the most a Linux thread name can hold beside its terminator.
        EXPECT_EQ(done[i].thread_name, "Nimbat_Callback");
    }
}

}  // namespace
