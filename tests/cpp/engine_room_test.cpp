// Waiting for room: a refused submitter is woken by a taken task, a delivered completion or the end of the
// pacing interval, and gives up after its timeout when none comes.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine_support.hpp"

namespace {

using enginetest::AsyncNimbat;
using enginetest::float_view;
using enginetest::make_engine;
using enginetest::Options;
using enginetest::Outputs;
using enginetest::Recorder;

// Far longer than any test waits for an effect: a waiter that is never woken is still asleep when the
// test's deadline passes.
constexpr auto kNeverWoken = std::chrono::seconds(120);

// A thread that submits one request, waiting for room after each refusal, as the Python layer does.
class Submitter {
  public:
    Submitter(AsyncNimbat& engine, AsyncNimbat::TaskCallback callback,
              std::vector<AsyncNimbat::InputView> views)
        : thread_([this, &engine, callback = std::move(callback), views = std::move(views)] {
              pthread_setname_np(pthread_self(), "room_submitter");
              for (;;) {
                  if (auto id = engine.asyncInferenceDyn(callback, views)) {
                      accepted_id_ = static_cast<int64_t>(*id);
                      return;
                  }
                  ++refusals_;
                  engine.waitForRoom(kNeverWoken);
              }
          }) {}
    ~Submitter() { thread_.join(); }

    // Refused at least once and now asleep: its next attempt needs a wake-up.
    bool waiting() const { return refusals_ > 0 && enginetest::thread_state("room_submitter") == 'S'; }
    std::optional<uint64_t> accepted() const {
        const int64_t id = accepted_id_.load();
        return id < 0 ? std::nullopt : std::optional<uint64_t>(static_cast<uint64_t>(id));
    }

  private:
    std::atomic<int> refusals_{0};
    std::atomic<int64_t> accepted_id_{-1};
    std::thread thread_;  // last: started once the counters exist
};

Options queue_of(std::size_t size) {
    Options o;
    o.max_queue_size = size;
    return o;
}

// One worker whose queue holds `queue_size` tasks. fill(), with the run gate closed, has the worker's run
// held and the queue full behind it. The recorder outlives the engine, whose completions it records.
struct OneWorker {
    explicit OneWorker(std::size_t size)
        : queue_size(size),
          engine(make_engine(simtest::write_model(simtest::tiny_model(1)), queue_of(size))) {
        simtest::clear_trace();
    }

    void fill(const simtest::Gate&) {
        ASSERT_TRUE(engine->asyncInferenceDyn(rec.callback(), views).has_value());
        ASSERT_TRUE(simtest::wait_until([] { return simtest::count_trace("run ") == 1; }));
        for (std::size_t i = 0; i < queue_size; ++i) {
            ASSERT_TRUE(engine->asyncInferenceDyn(rec.callback(), views).has_value());
        }
    }

    const std::size_t queue_size;
    const std::vector<float> values{1, 2, 3, 4};
    const std::vector<AsyncNimbat::InputView> views{float_view(values, {1, 4})};
    Recorder rec;
    std::unique_ptr<AsyncNimbat> engine;
};

TEST(WaitForRoom, ARefusedSubmitterIsTakenOnceAWorkerTakesATask) {
    OneWorker w(3);
    std::optional<Submitter> submitter;
    simtest::Gate gate;  // opened, should the test fail, before the submitter is joined
    w.fill(gate);

    submitter.emplace(*w.engine, w.rec.callback(), w.views);
    ASSERT_TRUE(simtest::wait_until([&] { return submitter->waiting(); }));
    EXPECT_FALSE(submitter->accepted().has_value()) << "the queue is full while the worker is held";

    gate.open();
    EXPECT_TRUE(simtest::wait_until([&] { return submitter->accepted().has_value(); }))
        << "the submitter slept through the worker taking a task";
    EXPECT_EQ(submitter->accepted(), std::optional<uint64_t>(4));
    submitter.reset();
    ASSERT_TRUE(w.rec.wait_for(5));
}

class WaitForDelivery : public ::testing::TestWithParam<bool> {};

TEST_P(WaitForDelivery, ARefusedSubmitterIsTakenOnceTheBacklogDrains) {
    Options o;
    o.sequential_callbacks = GetParam();
    Recorder rec;
    auto engine = make_engine(simtest::write_model(simtest::tiny_model(3)), o);
    const std::vector<float> values{1, 2, 3, 4};
    const std::vector<AsyncNimbat::InputView> views{float_view(values, {1, 4})};

    // Completion 0 holds the callback thread until the test lets it go; eight more then wait for delivery.
    enginetest::Latch release;
    std::optional<Submitter> submitter;
    struct OpenOnExit {
        enginetest::Latch& latch;
        ~OpenOnExit() { latch.open(); }
    } open_on_exit{release};  // should the test fail, before the submitter is joined
    ASSERT_TRUE(enginetest::hold_callback_thread(*engine, views, release));
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(engine->asyncInferenceDyn(rec.callback(), views).has_value());
    ASSERT_TRUE(simtest::wait_until([&] { return enginetest::saturated(*engine); }));

    submitter.emplace(*engine, rec.callback(), views);
    ASSERT_TRUE(simtest::wait_until([&] { return submitter->waiting(); }));
    EXPECT_FALSE(submitter->accepted().has_value()) << "eight completions wait for delivery";

    release.open();
    EXPECT_TRUE(simtest::wait_until([&] { return submitter->accepted().has_value(); }))
        << "the submitter slept through the deliveries";
    submitter.reset();
    ASSERT_TRUE(rec.wait_for(9));
}

INSTANTIATE_TEST_SUITE_P(Modes, WaitForDelivery, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "sequential" : "unordered"; });

TEST(WaitForRoom, APacedRefusalWaitsOutTheIntervalAlone) {
    simtest::clear_trace();
    Options o;
    o.enable_pacing = true;
    Recorder rec;
    // One core, so the interval is the whole run time: long enough that the refusal below is certain.
    auto engine = make_engine(simtest::write_model(simtest::tiny_model(1, 200'000)), o);
    const std::vector<float> values{1, 2, 3, 4};
    const std::vector<AsyncNimbat::InputView> views{float_view(values, {1, 4})};
    ASSERT_TRUE(engine->asyncInferenceDyn(rec.callback(), views).has_value());
    ASSERT_TRUE(rec.wait_for(1));

    simtest::Gate gate;
    ASSERT_TRUE(engine->asyncInferenceDyn(rec.callback(), views).has_value());
    // The task is taken and held: from here no worker or delivery wakes anyone, only the interval's end.
    ASSERT_TRUE(simtest::wait_until([] { return simtest::count_trace("run ") == 2; }));
    ASSERT_FALSE(engine->asyncInferenceDyn(rec.callback(), views).has_value());
    EXPECT_TRUE(engine->waitForRoom(kNeverWoken));
    EXPECT_TRUE(engine->asyncInferenceDyn(rec.callback(), views).has_value());
    gate.open();
    ASSERT_TRUE(rec.wait_for(3));
}

TEST(WaitForRoom, GivesUpAfterItsTimeoutWhenNothingFrees) {
    OneWorker w(1);
    simtest::Gate gate;
    w.fill(gate);
    EXPECT_FALSE(w.engine->waitForRoom(std::chrono::milliseconds(5)));
    gate.open();
    ASSERT_TRUE(w.rec.wait_for(2));
}

}  // namespace
