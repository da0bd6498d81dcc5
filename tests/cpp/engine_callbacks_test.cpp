// Callback dispatcher and shutdown: ordered and unordered delivery, re-entrant completions, draining on stop.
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

const std::vector<float> kNormal{1, 2, 3, 4};
const std::vector<float> kFailing{255, 0, 0, 0};

std::vector<AsyncNimbat::InputView> views(const std::vector<float>& v) { return {float_view(v, {1, 4})}; }

json model_failing_on_255() {
    json m = simtest::tiny_model(3);
    m["faults"] = json::array({{{"call", "rknn_run"}, {"code", -1}, {"when_first_value", 255}}});
    return m;
}

// A completion that records into `rec` and holds `token`, so a test can see when the engine lets go of it.
AsyncNimbat::TaskCallback tracked(Recorder& rec, const std::shared_ptr<int>& token) {
    return [token, cb = rec.callback()](uint64_t id, Outputs outputs) { cb(id, std::move(outputs)); };
}

class Delivery : public ::testing::TestWithParam<bool> {};

TEST_P(Delivery, LaterIdsThatFinishFirstAreDeliveredInTheModesOrder) {
    const bool sequential = GetParam();
    Options o;
    o.sequential_callbacks = sequential;
    o.schedule = std::vector<std::size_t>{0, 1, 1, 1};
    Recorder rec;
    auto engine = make_engine(simtest::write_model(model_failing_on_255()), o);
    simtest::clear_trace();
    {
        simtest::Gate gate;
        ASSERT_EQ(engine->asyncInferenceDyn(rec.callback(), views(kNormal)), std::optional<uint64_t>(0));
        ASSERT_TRUE(simtest::wait_until([] { return enginetest::run_lines().size() == 1; }));
        // Tasks 1 to 3 run on core 1 and fail before the gate, while task 0 is still held on core 0.
        for (uint64_t id = 1; id <= 3; ++id) {
            ASSERT_EQ(engine->asyncInferenceDyn(rec.callback(), views(kFailing)),
                      std::optional<uint64_t>(id));
            if (!sequential) {
                ASSERT_TRUE(rec.wait_for(id));
            }
        }
        ASSERT_TRUE(simtest::wait_until([] { return enginetest::thread_state("Nimbat_W1_C1") == 'S'; }));
        if (sequential) {
            EXPECT_TRUE(rec.done().empty()) << "nothing may run before completion 0";
        }
    }
    ASSERT_TRUE(rec.wait_for(4));
    const std::vector<uint64_t> expected =
        sequential ? std::vector<uint64_t>{0, 1, 2, 3} : std::vector<uint64_t>{1, 2, 3, 0};
    EXPECT_EQ(rec.ids(), expected);
    for (const auto& c : rec.done()) {
        EXPECT_EQ(c.outputs.empty(), c.id != 0) << "task " << c.id;
        EXPECT_EQ(c.thread_name, "Nimbat_Callback");
    }
}

TEST_P(Delivery, ACompletionMaySubmitTheNextRequest) {
    Options o;
    o.sequential_callbacks = GetParam();
    Recorder rec;
    auto engine = make_engine(simtest::write_model(simtest::tiny_model(3)), o);
    std::optional<uint64_t> inner_id;
    auto outer = [&](uint64_t id, Outputs outputs) {
        inner_id = engine->asyncInferenceDyn(rec.callback(), views(kNormal));
        rec.callback()(id, std::move(outputs));
    };
    ASSERT_EQ(engine->asyncInferenceDyn(outer, views(kNormal)), std::optional<uint64_t>(0));
    ASSERT_TRUE(rec.wait_for(2));
    EXPECT_EQ(inner_id, std::optional<uint64_t>(1));
    EXPECT_EQ(rec.ids(), (std::vector<uint64_t>{0, 1}));
    for (const auto& c : rec.done()) {
        EXPECT_EQ(c.thread_name, "Nimbat_Callback");
        EXPECT_EQ(enginetest::first_output(c, 4), (std::vector<float>{3, 5, 7, 9}));
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, Delivery, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "sequential" : "unordered"; });

class Shutdown : public ::testing::TestWithParam<bool> {};

TEST_P(Shutdown, QueuedTasksAreDroppedUncalledAndContextsReleased) {
    Options o;
    o.sequential_callbacks = GetParam();
    Recorder rec;
    auto engine = make_engine(simtest::write_model(simtest::tiny_model(3)), o);
    ASSERT_TRUE(simtest::wait_until([] { return enginetest::threads_named_like("Nimbat_Callback") == 1; }));
    std::vector<std::shared_ptr<int>> tokens;
    for (int i = 0; i < 4; ++i) tokens.push_back(std::make_shared<int>(i));
    simtest::clear_trace();

    simtest::Gate gate;
    ASSERT_TRUE(engine->asyncInferenceDyn(tracked(rec, tokens[0]), views(kNormal)).has_value());
    ASSERT_TRUE(simtest::wait_until([] { return enginetest::run_lines().size() == 1; }));
    for (int i = 1; i < 4; ++i)
        ASSERT_TRUE(engine->asyncInferenceDyn(tracked(rec, tokens[i]), views(kNormal)));

    std::thread destroyer([&] { engine.reset(); });
    // The callback thread returns once it sees the stop flag; only then may the held run finish, so that the
    // worker sees the flag too and takes no queued task.
    ASSERT_TRUE(simtest::wait_until([] { return enginetest::threads_named_like("Nimbat_Callback") == 0; }));
    gate.open();
    destroyer.join();

    EXPECT_TRUE(rec.done().empty()) << "no completion may run after the callback thread has stopped";
    for (int i = 0; i < 4; ++i) EXPECT_EQ(tokens[i].use_count(), 1) << "completion " << i << " is still held";
    EXPECT_EQ(enginetest::run_lines().size(), 1u) << "a queued task ran during shutdown";
    EXPECT_TRUE(enginetest::all_contexts_destroyed());
    // Waited for: under qemu a joined thread can still be listed for a moment.
    EXPECT_TRUE(simtest::wait_until([] { return enginetest::threads_named_like("Nimbat_") == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Modes, Shutdown, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "sequential" : "unordered"; });

TEST(Shutdown, EachWaitingWorkerTakesOneQueuedTaskWhateverItsCore) {
    Options o;
    o.sequential_callbacks = false;
    o.schedule = std::vector<std::size_t>{0, 1, 2};
    Recorder rec;
    auto engine = make_engine(simtest::write_model(model_failing_on_255()), o);
    simtest::clear_trace();
    simtest::Gate gate;
    ASSERT_EQ(engine->asyncInferenceDyn(rec.callback(), views(kNormal)), std::optional<uint64_t>(0));
    ASSERT_TRUE(simtest::wait_until([] { return enginetest::run_lines().size() == 1; }));
    // Tasks 1 and 2 fail before the gate, so the workers of cores 1 and 2 are idle again.
    for (uint64_t id = 1; id <= 2; ++id)
        ASSERT_EQ(engine->asyncInferenceDyn(rec.callback(), views(kFailing)), std::optional<uint64_t>(id));
    ASSERT_TRUE(rec.wait_for(2));
    // A delivered failure does not mean its worker is back in the queue wait; one still on its way
    // there when the stop comes leaves without taking a task.
    for (const char* worker : {"Nimbat_W1_C1", "Nimbat_W2_C2"})
        ASSERT_TRUE(simtest::wait_until([&] { return enginetest::thread_state(worker) == 'S'; }));
    // Task 3 (core 0) is the front task while core 0 is busy: the other two workers keep waiting.
    std::vector<std::shared_ptr<int>> tokens;
    for (uint64_t id = 3; id <= 5; ++id) {
        tokens.push_back(std::make_shared<int>(0));
        ASSERT_EQ(engine->asyncInferenceDyn(tracked(rec, tokens.back()), views(kNormal)),
                  std::optional<uint64_t>(id));
    }

    std::thread destroyer([&] { engine.reset(); });
    // On stop the two waiting workers take tasks 3 and 4 and run them on their own cores.
    EXPECT_TRUE(simtest::wait_until([] { return enginetest::run_lines().size() == 3; }));
    gate.open();
    destroyer.join();
    const auto runs = enginetest::run_lines();
    ASSERT_EQ(runs.size(), 3u) << "a worker took more than one task after stop";
    EXPECT_EQ((std::multiset<std::string>{runs[1].cores, runs[2].cores}),
              (std::multiset<std::string>{"1", "2"}));
    for (const auto& token : tokens) EXPECT_EQ(token.use_count(), 1);
    EXPECT_TRUE(enginetest::all_contexts_destroyed());
}

// Holds the callback thread inside completion 0 until released.
struct HeldFirstCompletion {
    enginetest::Latch release;
    std::atomic<bool> entered{false};
    AsyncNimbat::TaskCallback callback(Recorder& rec) {
        return [this, cb = rec.callback()](uint64_t id, Outputs outputs) {
            entered = true;
            release.wait();
            cb(id, std::move(outputs));
        };
    }
};

// Opens the latch when a test leaves early, before the engine it was declared after is destroyed.
struct OpenOnExit {
    enginetest::Latch& latch;
    ~OpenOnExit() { latch.open(); }
};

TEST(Shutdown, UnorderedStopRunsEveryQueuedCompletion) {
    Options o;
    o.sequential_callbacks = false;
    Recorder rec;
    HeldFirstCompletion first;
    auto engine = make_engine(simtest::write_model(simtest::tiny_model(3)), o);
    OpenOnExit opener{first.release};
    ASSERT_TRUE(engine->asyncInferenceDyn(first.callback(rec), views(kNormal)).has_value());
    ASSERT_TRUE(simtest::wait_until([&] { return first.entered.load(); }));
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(engine->asyncInferenceDyn(rec.callback(), views(kNormal)));
    // One worker runs the tasks in order, and stores a task's attributes just before handing its completion
    // over, so once task 3's are there every completion is (or is about to be) queued.
    ASSERT_TRUE(simtest::wait_until([&] { return !engine->takeTaskOutputAttrs(3).empty(); }));

    std::thread destroyer([&] { engine.reset(); });
    ASSERT_TRUE(simtest::wait_until([] { return enginetest::threads_named_like("Nimbat_W") == 0; }));
    first.release.open();
    destroyer.join();
    EXPECT_EQ(rec.ids(), (std::vector<uint64_t>{0, 1, 2, 3}));
}

TEST(Shutdown, SequentialStopRunsOnlyTheUnbrokenRunOfIds) {
    Options o;
    o.schedule = std::vector<std::size_t>{0, 0, 0, 1, 0};
    Recorder rec;
    HeldFirstCompletion first;
    auto engine = make_engine(simtest::write_model(model_failing_on_255()), o);
    OpenOnExit opener{first.release};
    auto token3 = std::make_shared<int>(3), token4 = std::make_shared<int>(4);

    ASSERT_EQ(engine->asyncInferenceDyn(first.callback(rec), views(kNormal)), std::optional<uint64_t>(0));
    ASSERT_TRUE(simtest::wait_until([&] { return first.entered.load(); }));
    ASSERT_EQ(engine->asyncInferenceDyn(rec.callback(), views(kNormal)), std::optional<uint64_t>(1));
    ASSERT_EQ(engine->asyncInferenceDyn(rec.callback(), views(kNormal)), std::optional<uint64_t>(2));
    ASSERT_TRUE(simtest::wait_until([&] { return !engine->takeTaskOutputAttrs(2).empty(); }));

    simtest::clear_trace();
    simtest::Gate gate;
    // Task 3 is held on core 1; task 4 fails on core 0 without reaching the gate.
    ASSERT_EQ(engine->asyncInferenceDyn(tracked(rec, token3), views(kNormal)), std::optional<uint64_t>(3));
    ASSERT_TRUE(simtest::wait_until([] { return enginetest::run_lines().size() == 1; }));
    ASSERT_EQ(engine->asyncInferenceDyn(tracked(rec, token4), views(kFailing)), std::optional<uint64_t>(4));
    ASSERT_TRUE(simtest::wait_until([] { return enginetest::thread_state("Nimbat_W0_C0") == 'S'; }));

    std::thread destroyer([&] { engine.reset(); });
    ASSERT_TRUE(simtest::wait_until([] { return enginetest::threads_named_like("Nimbat_W0") == 0; }));
    first.release.open();
    ASSERT_TRUE(simtest::wait_until([] { return enginetest::threads_named_like("Nimbat_Callback") == 0; }));
    gate.open();
    destroyer.join();

    EXPECT_EQ(rec.ids(), (std::vector<uint64_t>{0, 1, 2})) << "the drain stops at the first missing id";
    EXPECT_EQ(token3.use_count(), 1);
    EXPECT_EQ(token4.use_count(), 1);
    EXPECT_TRUE(enginetest::all_contexts_destroyed());
}

}  // namespace
