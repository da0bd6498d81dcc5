// The frame slot of live sources (a newer frame replaces the one waiting for room, which is told), and the
// figures that time the requests: the histogram behind the percentiles and the engine's use of it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "engine_support.hpp"

namespace {

using enginetest::AsyncNimbat;
using enginetest::HeldEngine;
using enginetest::make_engine;
using enginetest::Options;
using enginetest::Recorder;
using vusk::rk::LatencyWindow;
using namespace std::chrono_literals;

// A float32 [1, 4] input the engine takes over, all four values `value` (or `count` of them).
std::vector<AsyncNimbat::OwnedInput> frame(float value, std::size_t count = 4) {
    AsyncNimbat::OwnedInput input{};
    const std::vector<float> values(count, value);
    // The buffer is sized by count while the shape below stays [1, 4]. With count 3 it holds 12
    // bytes where the shape needs 16, which is how a test makes a bad frame.
    input.bytes = AsyncNimbat::InputBuffer(count * sizeof(float));
    std::memcpy(input.bytes.data(), values.data(), input.bytes.size());
    input.type = RKNN_TENSOR_FLOAT32;
    input.n_dims = 2;
    input.dims[0] = 1;
    input.dims[1] = 4;
    std::vector<AsyncNimbat::OwnedInput> inputs;
    inputs.push_back(std::move(input));
    return inputs;
}

// Counts the calls of the `replaced` functions it makes, by tag; any thread may wait for a count.
class Replacements {
  public:
    // The notice may be called on a thread of the engine, so it adds its tag under the lock.
    std::function<void()> notice(int tag) {
        return [this, tag] {
            std::lock_guard<std::mutex> lock(mutex_);
            tags_.push_back(tag);
            cv_.notify_all();
        };
    }
    // Returns a copy of all tags so far, even when 30 seconds pass without reaching the count, so
    // a missing notice shows up as a failed comparison and not as a hang. Tags beyond the count
    // are included, which lets a test catch one too many.
    std::vector<int> wait_for(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait_for(lock, 30s, [&] { return tags_.size() >= count; });
        return tags_;
    }

  private:
    std::mutex mutex_;            // guards tags_
    std::condition_variable cv_;  // each notice signals waiters
    std::vector<int> tags_;
};

// An engine with one worker holding a run at the gate and one task queued: no room.
struct FullEngine {
    FullEngine() : held(options(), 1, [this] { return rec.callback(); }) {}
    static Options options() {
        Options o;
        // With a queue of one, the single queued task leaves no room, so the next frame has to go
        // to the slot.
        o.max_queue_size = 1;
        return o;
    }
    // Declared before held, whose tasks call back into it, so it is built first and destroyed
    // last.
    Recorder rec;
    HeldEngine held;
};

// Frame 1 (all 10) takes the empty slot, frame 2 (all 20) pushes it out, and frame 3 (all 30)
// pushes out frame 2. Tags 1 and 2 are told in that order, and only frame 3 is left to run.
TEST(FrameSlot, ANewerFrameReplacesTheWaitingOneWhichIsToldAndNeverRun) {
    FullEngine full;
    AsyncNimbat& engine = *full.held.engine;
    Replacements replaced;
    for (int tag = 1; tag <= 3; ++tag) {
        auto inputs = frame(10.0f * tag);
        // An empty result means the frame went to the slot and not to the queue, so there is no id
        // to return.
        EXPECT_FALSE(engine.asyncInferenceLatest(full.rec.callback(), replaced.notice(tag), inputs));
        EXPECT_TRUE(inputs.empty()) << "the slot took the frame";
    }
    EXPECT_EQ(replaced.wait_for(2), (std::vector<int>{1, 2}));
    EXPECT_EQ(engine.stats().replaced, 2u);
    EXPECT_EQ(engine.stats().accepted, 2u) << "a frame in the slot has no id yet";

    full.held.gate->open();
    // Three callbacks: the held run, the queued task, and the frame from the slot, which gets id 2
    // only when room frees and it is accepted.
    ASSERT_TRUE(full.rec.wait_for(3));
    const auto done = full.rec.done();
    ASSERT_EQ(done.size(), 3u);
    EXPECT_EQ(done[2].id, 2u);
    // 2 * 30 + 1 = 61; a replaced frame would have given 21 or 41.
    EXPECT_EQ(done[2].outputs[0][0], 61.0f) << "the newest frame ran (y = 2x + 1)";
    ASSERT_TRUE(engine.waitForDelivery(3, 30s));
    // The tags are read again after the last delivery, so a notice wrongly sent for frame 3 by
    // then would make three.
    EXPECT_EQ(replaced.wait_for(2).size(), 2u) << "the frame that ran was not told";
    const AsyncNimbat::Stats s = engine.stats();
    EXPECT_EQ(s.accepted, 3u);
    EXPECT_EQ(s.completed, 3u);
    EXPECT_EQ(s.replaced, 2u);
}

TEST(FrameSlot, WithRoomTheFrameIsQueuedAtOnce) {
    Recorder rec;
    auto engine = make_engine(simtest::write_model(simtest::tiny_model(1)));
    Replacements replaced;
    auto inputs = frame(5.0f);
    // A result with an id means the frame skipped the slot. Its output is 2 * 5 + 1 = 11, and
    // nothing was replaced.
    EXPECT_TRUE(engine->asyncInferenceLatest(rec.callback(), replaced.notice(1), inputs));
    ASSERT_TRUE(rec.wait_for(1));
    EXPECT_EQ(rec.done()[0].outputs[0][3], 11.0f);
    EXPECT_EQ(engine->stats().replaced, 0u);
}

TEST(FrameSlot, StopAcceptingLetsTheWaitingFrameGoAndTellsIt) {
    FullEngine full;
    AsyncNimbat& engine = *full.held.engine;
    Replacements replaced;
    auto inputs = frame(7.0f);
    EXPECT_FALSE(engine.asyncInferenceLatest(full.rec.callback(), replaced.notice(7), inputs));
    // Passing false keeps the queued task, but the frame in the slot goes all the same: it has no
    // id and was never accepted, so its notice is called and its callback is not.
    engine.stopAccepting(false);
    EXPECT_EQ(replaced.wait_for(1), (std::vector<int>{7}));
    auto later = frame(8.0f);
    EXPECT_THROW(engine.asyncInferenceLatest(full.rec.callback(), replaced.notice(8), later),
                 AsyncNimbat::Closed);
    full.held.gate->open();
    // Two ids were accepted, the held run and the queued task; the frame in the slot does not
    // count.
    ASSERT_TRUE(engine.waitForDelivery(2, 30s));
    EXPECT_EQ(full.rec.done().size(), 2u) << "the frame let go never ran";
}

// The size has to be checked at submission, even with no room to run the frame. A check made only
// after the swap would already have pushed out the good frame.
TEST(FrameSlot, ABadFrameIsRefusedBeforeItTakesTheSlot) {
    FullEngine full;
    AsyncNimbat& engine = *full.held.engine;
    Replacements replaced;
    auto good = frame(1.0f);
    EXPECT_FALSE(engine.asyncInferenceLatest(full.rec.callback(), replaced.notice(1), good));
    auto bad = frame(2.0f, 3);
    // The inner handler checks the message and throws again, so that EXPECT_THROW still sees the
    // exception and checks its type.
    EXPECT_THROW(
        {
            try {
                engine.asyncInferenceLatest(full.rec.callback(), replaced.notice(2), bad);
            } catch (const std::runtime_error& error) {
                EXPECT_NE(std::string(error.what()).find("Input size mismatch"), std::string::npos);
                throw;
            }
        },
        std::runtime_error);
    EXPECT_EQ(bad.size(), 1u) << "a refused frame stays with the caller";
    full.held.gate->open();
    ASSERT_TRUE(full.rec.wait_for(3));
    // 2 * 1 + 1 = 3 comes from the good frame, which ran third, after the held run and the queued
    // task.
    EXPECT_EQ(full.rec.done()[2].outputs[0][0], 3.0f) << "the good frame kept its place";
}

TEST(LatencyWindow, BucketsHoldEachDurationWithinASixteenth) {
    for (uint64_t ns : {1500ull, 4096ull, 123457ull, 17490000ull, 999999999ull, 60000000000ull}) {
        const double middle = LatencyWindow::bucket_middle_ns(LatencyWindow::bucket_of(ns));
        // The allowed error grows with the duration: 256 ns at 4096 ns, and about 1.09 ms at 17.49
        // ms.
        EXPECT_NEAR(middle, static_cast<double>(ns), static_cast<double>(ns) / 16) << ns << " ns";
    }
    // Everything below 1024 ns shares bucket 0, and 1024 ns is the first duration above it. At the
    // other end, durations too long for the scale share one bucket, so they cannot index past the
    // end.
    EXPECT_EQ(LatencyWindow::bucket_of(0), 0u);
    EXPECT_EQ(LatencyWindow::bucket_of(1023), 0u);
    EXPECT_LT(LatencyWindow::bucket_of(1023), LatencyWindow::bucket_of(1024));
    EXPECT_EQ(LatencyWindow::bucket_of(~uint64_t{0}), LatencyWindow::bucket_of(uint64_t{1} << 62))
        << "clamped";
}

TEST(LatencyWindow, PercentilesOfKnownDurations) {
    LatencyWindow window;
    const auto now = LatencyWindow::Clock::now();
    EXPECT_EQ(window.percentiles(now).count, 0u);
    // Each whole millisecond from 1 to 100 is recorded once, so percentile p is p ms. Results are
    // in seconds, and the tolerance is the one a bucket allows.
    for (int ms = 1; ms <= 100; ++ms) window.record(std::chrono::milliseconds(ms), now);
    const LatencyWindow::Percentiles p = window.percentiles(now);
    EXPECT_EQ(p.count, 100u);
    EXPECT_NEAR(p.p50, 0.050, 0.050 / 16);
    EXPECT_NEAR(p.p90, 0.090, 0.090 / 16);
    EXPECT_NEAR(p.p99, 0.099, 0.099 / 16);
}

// The time is passed in on every call, so the test moves through the slices without sleeping.
TEST(LatencyWindow, OnlyTheRecentSlicesCount) {
    LatencyWindow window;
    const auto start = LatencyWindow::Clock::now();
    window.record(1s, start);
    const auto later = start + LatencyWindow::kSliceLength;
    window.record(2ms, later);
    EXPECT_EQ(window.percentiles(later).count, 2u);
    // Once its slice is kSlices old, a duration no longer counts, even before its slot is reused.
    const auto past = start + LatencyWindow::kSliceLength * LatencyWindow::kSlices;
    // The 1 s duration is now kSlices slices old and drops out, while the 2 ms one, a slice
    // younger, still counts.
    EXPECT_EQ(window.percentiles(past).count, 1u);
    EXPECT_NEAR(window.percentiles(past).p99, 0.002, 0.002 / 16);
    window.record(3ms, past);  // reuses the first slice's slot
    EXPECT_EQ(window.percentiles(past).count, 2u);
    // If reusing the slot added to its old contents, the 1 s duration would return and p99 would
    // be near 1; with 2 ms and 3 ms alone it stays below 0.01.
    EXPECT_LT(window.percentiles(past).p99, 0.01);
}

TEST(Stats, LatencyAndQueueWaitCoverTheSimulatedRunTime) {
    constexpr int kRunUs = 5000;
    Options o;
    o.max_queue_size = 4;
    Recorder rec;
    auto engine = make_engine(simtest::write_model(simtest::tiny_model(1, kRunUs)), o);
    const std::vector<float> values{1, 2, 3, 4};
    for (int i = 0; i < 8; ++i) {
        // Eight requests against a queue of four: a refused submission waits up to 1 ms for room
        // and tries again, so some requests queue behind others.
        while (!engine->asyncInferenceDyn(rec.callback(), {enginetest::float_view(values, {1, 4})})) {
            engine->waitForRoom(1ms);
        }
    }
    ASSERT_TRUE(engine->waitForDelivery(8, 30s));
    const AsyncNimbat::Stats s = engine->stats();
    EXPECT_EQ(s.latency.count, 8u);
    EXPECT_EQ(s.queue_wait.count, 8u);
    // Every request waited at least its run; most of those queued behind others waited a run in the queue.
    EXPECT_GE(s.latency.p50, kRunUs * 1e-6 * 15 / 16);
    // The bound is 5 ms less the sixteenth a bucket may be off: 0.005 * 15 / 16 = 0.0046875 s.
    EXPECT_GE(s.queue_wait.p90, kRunUs * 1e-6 * 15 / 16);
    // Latency covers the wait in the queue and the run after it, so its median must be the larger.
    EXPECT_LT(s.queue_wait.p50, s.latency.p50);
}

}  // namespace
