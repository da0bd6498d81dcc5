// Closing an engine: submissions refused, queued tasks dropped or delivered, waiting until everything
// accepted has been handed over, and the room listener an event loop arms.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "engine_support.hpp"

namespace {

using enginetest::AsyncNimbat;
using enginetest::float_view;
using enginetest::HeldEngine;
using enginetest::make_engine;
using enginetest::Options;
using enginetest::Outputs;
using enginetest::Recorder;

// kMoment bounds the waits that are expected to time out, so each costs a passing run 20 ms. kLong
// bounds the waits that are expected to succeed, and is used up only when a test fails.
constexpr auto kMoment = std::chrono::milliseconds(20);
constexpr auto kLong = std::chrono::seconds(30);

// Callbacks that note, through what they hold, whether they were destroyed without being called.
class Tracked {
  public:
    // Once this returns, the lambda and its copies hold the only strong references to the token,
    // so the token expires when the last copy of the callback is destroyed.
    AsyncNimbat::TaskCallback callback(Recorder& rec) {
        auto token = std::make_shared<int>(0);
        tokens_.push_back(token);
        return
            [token, inner = rec.callback()](uint64_t id, Outputs outputs) { inner(id, std::move(outputs)); };
    }
    // A callback that ran and was then destroyed counts as well, so a test has to compare this
    // with the ids in the Recorder to know that a callback was let go uncalled.
    std::size_t released() const {
        std::size_t n = 0;
        for (const auto& token : tokens_) n += token.expired();
        return n;
    }

  private:
    // Weak, because a strong reference here would keep every token alive and released() at 0.
    std::vector<std::weak_ptr<int>> tokens_;
};

// The default of 64 leaves room for the tasks the tests queue; a test that needs a full queue
// passes 1.
Options mode(bool sequential, std::size_t max_queue_size = 64) {
    Options o;
    o.sequential_callbacks = sequential;
    o.max_queue_size = max_queue_size;
    return o;
}

// The parameter is sequential_callbacks, so each test below runs in both delivery modes.
class Closing : public ::testing::TestWithParam<bool> {};

TEST_P(Closing, DroppingTheQueueReleasesItsCallbacksUncalledAndLetsTheRunInHandThrough) {
    Recorder rec;
    Tracked tracked;
    HeldEngine h(mode(GetParam()), 3, [&] { return tracked.callback(rec); });
    h.engine->stopAccepting(true);
    // Closing is reported by an exception, since an empty result already means that there is no
    // room and the caller should retry.
    EXPECT_THROW(h.engine->asyncInferenceDyn(rec.callback(), h.views), AsyncNimbat::Closed);
    EXPECT_EQ(tracked.released(), 3u) << "the queued callbacks are let go at once";
    // Ids 0 (held) and 1 to 3 (queued) were given out before the close. Dropping does not take
    // them back, and the refused submission adds none.
    EXPECT_EQ(h.engine->acceptedCount(), 4u);
    EXPECT_FALSE(h.engine->waitForDelivery(4, kMoment)) << "the run in hand is still held";

    h.gate->open();
    // Dropped tasks count as settled: only id 0 reaches a callback, yet the wait for all four ids
    // succeeds.
    EXPECT_TRUE(h.engine->waitForDelivery(4, kLong));
    EXPECT_EQ(rec.ids(), std::vector<uint64_t>{0});
    const AsyncNimbat::Stats s = h.engine->stats();
    EXPECT_EQ(s.completed, 1u);
    EXPECT_EQ(s.dropped, 3u);
    EXPECT_EQ(s.queued + s.in_flight, 0u);
}

TEST_P(Closing, KeepingTheQueueDeliversEverythingAccepted) {
    Recorder rec;
    HeldEngine h(mode(GetParam()), 3, [&] { return rec.callback(); });
    h.engine->stopAccepting(false);
    EXPECT_THROW(h.engine->asyncInferenceDyn(rec.callback(), h.views), AsyncNimbat::Closed);
    // The queue was kept, so nothing can be handed over before the gate opens: run 0 is held and
    // the three others wait behind it.
    EXPECT_FALSE(h.engine->waitForDelivery(h.engine->acceptedCount(), kMoment));

    h.gate->open();
    EXPECT_TRUE(h.engine->waitForDelivery(h.engine->acceptedCount(), kLong));
    // waitForDelivery returns once the last completion has run, not only once it is due.
    EXPECT_EQ(rec.done().size(), 4u);
    EXPECT_EQ(h.engine->stats().completed, 4u);
    EXPECT_EQ(h.engine->stats().dropped, 0u);
}

// One queued task fills the queue of one, so the submission returns empty and the thread sleeps in
// waitForRoom. Closing has to wake it, and its next attempt then throws Closed, which ends the
// loop.
TEST_P(Closing, ASubmitterWaitingForRoomLearnsThatTheEngineClosed) {
    Recorder rec;
    HeldEngine h(mode(GetParam(), 1), 1, [&] { return rec.callback(); });
    AsyncNimbat& engine = *h.engine;
    std::atomic<bool> closed_seen{false};
    std::thread submitter([&] {
        try {
            while (!engine.asyncInferenceDyn(rec.callback(), h.views)) engine.waitForRoom(kLong);
        } catch (const AsyncNimbat::Closed&) {
            closed_seen = true;
        }
    });
    // Closing before the thread waits would make its first submission throw, and the wake-up would
    // go untested.
    const bool waiting = simtest::wait_until([&] { return engine.stats().waiting_for_room == 1; });
    engine.stopAccepting(true);
    // Sampled while the gate is still shut, so the wake-up cannot come from the held run
    // finishing. Both results are checked only after the join, with the thread already gone.
    const bool seen = simtest::wait_until([&] { return closed_seen.load(); });
    h.gate->open();
    submitter.join();
    EXPECT_TRUE(waiting);
    EXPECT_TRUE(seen) << "the waiter slept on with the engine closed";
    EXPECT_TRUE(engine.waitForDelivery(engine.acceptedCount(), kLong));
}

INSTANTIATE_TEST_SUITE_P(Modes, Closing, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "sequential" : "unordered"; });

TEST(WaitForDelivery, OutOfOrderCompletionsDoNotCountForTheIdsBelowThem) {
    // Unordered, on two cores: task 1 fails at once while task 0 is held, so it is handed over first.
    Options o;
    o.sequential_callbacks = false;
    // Two cores are needed because the held run occupies one of them; the failing task must have
    // another to run on.
    o.schedule = std::vector<std::size_t>{0, 1};
    nlohmann::json model = simtest::tiny_model(2);
    // The fault is chosen by the first input value, so it hits the task that starts with 255 and
    // spares the one that starts with 1.
    model["faults"] = {{{"call", "rknn_run"}, {"code", -1}, {"when_first_value", 255}}};
    Recorder rec;
    auto engine = make_engine(simtest::write_model(model), o);
    simtest::clear_trace();
    const std::vector<float> held{1, 2, 3, 4};
    const std::vector<float> failing{255, 2, 3, 4};
    simtest::Gate gate;
    ASSERT_TRUE(engine->asyncInferenceDyn(rec.callback(), {float_view(held, {1, 4})}).has_value());
    // Makes sure task 0 is already inside the runtime before task 1 is submitted. The trace was
    // cleared above, so the one run line is its own.
    ASSERT_TRUE(simtest::wait_until([] { return simtest::count_trace("run ") == 1; }));
    ASSERT_TRUE(engine->asyncInferenceDyn(rec.callback(), {float_view(failing, {1, 4})}).has_value());
    // A failed request still calls its callback, which is how id 1 arrives here.
    ASSERT_TRUE(rec.wait_for(1));
    EXPECT_EQ(rec.ids(), std::vector<uint64_t>{1});

    // The argument n stands for ids 0 to n-1, not for n completions. One callback has run, but it
    // was for id 1, so even a wait for 1 must time out while id 0 is held.
    EXPECT_FALSE(engine->waitForDelivery(1, kMoment));
    EXPECT_FALSE(engine->waitForDelivery(2, kMoment));
    gate.open();
    EXPECT_TRUE(engine->waitForDelivery(2, kLong));
    EXPECT_EQ(engine->stats().failed, 1u);
}

// A full engine (one run held, one task queued) whose room listener counts its calls.
struct Listened {
    // rec and calls are declared before h because the callbacks and the listener use them: they
    // exist before the engine gets its first task and are destroyed after h.
    Recorder rec;
    std::atomic<int> calls{0};
    HeldEngine h{mode(true, 1), 1, [this] { return rec.callback(); }};
    Listened() {
        h.engine->setRoomListener([this] {
            ++calls;
            return std::size_t{0};
        });
    }
};

TEST(RoomListener, IsCalledOnceWhenRoomFreesAndNotWhileNothingFrees) {
    Listened l;
    // An empty result means the listener is armed and will be called; a duration means it is not,
    // and tells the caller how long to wait before trying again. The argument is the number of
    // waiters, which the stats report.
    EXPECT_EQ(l.h.engine->armRoomListener(5), std::nullopt) << "the queue is full: armed";
    EXPECT_EQ(l.h.engine->stats().waiting_for_room, 5u);
    l.h.gate->open();
    ASSERT_TRUE(l.rec.wait_for(2));
    EXPECT_EQ(l.calls.load(), 1) << "one call per arming, however much room frees";
    EXPECT_EQ(l.h.engine->stats().waiting_for_room, 0u);

    EXPECT_EQ(l.h.engine->armRoomListener(1), std::optional(std::chrono::microseconds(0))) << "room now";
    // This task takes room and gives it back while nothing is armed, so the count must stay at 1.
    l.h.submit();
    ASSERT_TRUE(l.rec.wait_for(3));
    EXPECT_EQ(l.calls.load(), 1) << "an armed listener that found room is disarmed";
}

TEST(RoomListener, ClosingCallsAnArmedListener) {
    Listened l;
    ASSERT_EQ(l.h.engine->armRoomListener(1), std::nullopt);
    l.h.engine->stopAccepting(false);
    // Read straight after stopAccepting with the gate still shut, so the call comes from closing
    // and not from room being freed.
    EXPECT_EQ(l.calls.load(), 1);
    // Arming after the close must not return empty, or the caller would wait for a call that has
    // no reason to come.
    EXPECT_EQ(l.h.engine->armRoomListener(1), std::optional(std::chrono::microseconds(0)))
        << "a closed engine has the caller try again, to be told";
    l.h.gate->open();
    EXPECT_TRUE(l.h.engine->waitForDelivery(2, kLong));
}

TEST(ModelSource, BytesLoadLikeTheFileAndGetTheSameChecks) {
    const std::string text = simtest::tiny_model(1).dump();
    Recorder rec;
    auto engine = std::make_unique<AsyncNimbat>(
        AsyncNimbat::ModelSource::from_bytes(std::vector<uint8_t>(text.begin(), text.end())),
        AsyncNimbat::Options{});
    const std::vector<float> values{1, 2, 3, 4};
    ASSERT_TRUE(engine->asyncInferenceDyn(rec.callback(), {float_view(values, {1, 4})}).has_value());
    ASSERT_TRUE(rec.wait_for(1));
    // The tiny model computes y = 2x + 1, so 1, 2, 3, 4 become 3, 5, 7, 9.
    EXPECT_EQ(enginetest::first_output(rec.done()[0], 4), (std::vector<float>{3, 5, 7, 9}));

    const std::string broken = "{not json";
    try {
        AsyncNimbat(AsyncNimbat::ModelSource::from_bytes(std::vector<uint8_t>(broken.begin(), broken.end())),
                    AsyncNimbat::Options{});
        FAIL() << "a broken model loaded";
    } catch (const std::runtime_error& error) {
        // rfind with position 0 tests for a prefix. The text ends at the minus sign, so any
        // negative error code passes.
        EXPECT_EQ(std::string(error.what()).rfind("rknn_init failed with error code: -", 0), 0u)
            << error.what();
    }
}

}  // namespace
