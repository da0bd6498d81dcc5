// The engine's figures: requests accepted and handed over, what it holds at one moment, and each worker's
// runs and busy time, against the simulator's trace.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "engine_support.hpp"

namespace {

using enginetest::AsyncNimbat;
using enginetest::float_view;
using enginetest::HeldEngine;
using enginetest::make_engine;
using enginetest::Options;
using enginetest::Recorder;

constexpr int kLatencyUs = 1000;

// The tiny model on three cores, whose run fails when the first input value is 255.
nlohmann::json failing_on_255() {
    nlohmann::json model = simtest::tiny_model(3, kLatencyUs);
    model["faults"] = {{{"call", "rknn_run"}, {"code", -1}, {"when_first_value", 255}}};
    return model;
}

TEST(Stats, RunsPerWorkerAndOutcomesMatchTheTrace) {
    Options o;
    o.schedule = std::vector<std::size_t>{0, 1, 2};
    Recorder rec;
    auto engine = make_engine(simtest::write_model(failing_on_255()), o);
    simtest::clear_trace();

    // Task k runs on core k % 3; tasks 4 and 9 fail (cores 1 and 0), before the runtime traces a run.
    constexpr int kTasks = 12;
    std::vector<std::vector<float>> values;
    for (int k = 0; k < kTasks; ++k) values.push_back({k == 4 || k == 9 ? 255.0f : 1.0f, 2, 3, 4});
    const auto began = std::chrono::steady_clock::now();
    for (const auto& v : values) {
        while (!engine->asyncInferenceDyn(rec.callback(), {float_view(v, {1, 4})})) {
            engine->waitForRoom(std::chrono::milliseconds(1));
        }
    }
    ASSERT_TRUE(rec.wait_for(kTasks));
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

    const AsyncNimbat::Stats s = engine->stats();
    EXPECT_EQ(s.accepted, 12u);
    EXPECT_EQ(s.completed, 10u);
    EXPECT_EQ(s.failed, 2u);
    EXPECT_EQ(s.dropped, 0u);
    EXPECT_EQ(s.queued, 0u);
    EXPECT_EQ(s.in_flight, 0u);
    EXPECT_EQ(s.waiting_for_room, 0u);

    std::map<std::string, uint64_t> traced_on;
    for (const auto& run : enginetest::run_lines()) ++traced_on[run.cores];
    EXPECT_EQ(enginetest::run_lines().size(), 10u) << "a failing run is refused before it is traced";
    const std::map<std::size_t, uint64_t> failed_on{{0, 1}, {1, 1}, {2, 0}};
    ASSERT_EQ(s.workers.size(), 3u);
    for (std::size_t i = 0; i < s.workers.size(); ++i) {
        const AsyncNimbat::WorkerStats& w = s.workers[i];
        ASSERT_TRUE(w.core.has_value());
        EXPECT_EQ(*w.core, i);
        const uint64_t traced = traced_on[std::to_string(i)];
        EXPECT_EQ(w.runs, traced + failed_on.at(i)) << "worker " << i;
        // The simulator waits out the latency of every traced run; a worker cannot be busy longer than the
        // whole test took.
        EXPECT_GE(w.busy_seconds, static_cast<double>(traced) * kLatencyUs * 1e-6) << "worker " << i;
        EXPECT_LE(w.busy_seconds, elapsed) << "worker " << i;
    }
}

TEST(Stats, QueuedInFlightAndWaitingForRoomWhileARunIsHeld) {
    Options o;
    o.max_queue_size = 2;
    Recorder rec;
    {
        HeldEngine h(o, 2, [&] { return rec.callback(); });
        AsyncNimbat& engine = *h.engine;
        std::thread submitter([&engine, &rec, views = h.views] {
            while (!engine.asyncInferenceDyn(rec.callback(), views))
                engine.waitForRoom(std::chrono::seconds(1));
        });
        // No early return below while the submitter runs: it is joined before the engine goes.
        EXPECT_TRUE(simtest::wait_until([&] { return engine.stats().waiting_for_room == 1; }));
        const AsyncNimbat::Stats held = engine.stats();
        EXPECT_EQ(held.accepted, 3u);
        EXPECT_EQ(held.queued, 2u);
        EXPECT_EQ(held.in_flight, 3u);
        EXPECT_EQ(held.completed + held.failed, 0u);
        EXPECT_EQ(held.workers.size(), 1u);
        EXPECT_FALSE(held.workers.at(0).core.has_value()) << "no schedule: the runtime picks the core";
        EXPECT_EQ(held.workers.at(0).runs, 0u) << "the run in hand is counted once it ends";

        h.gate.reset();
        submitter.join();
        ASSERT_TRUE(rec.wait_for(4));
        const AsyncNimbat::Stats after = engine.stats();
        EXPECT_EQ(after.accepted, 4u);
        EXPECT_EQ(after.completed, 4u);
        EXPECT_EQ(after.queued + after.in_flight + after.waiting_for_room, 0u);
        EXPECT_EQ(after.workers[0].runs, 4u);
    }
}

TEST(Stats, ARunIsCountedBeforeItsCompletionRuns) {
    Recorder rec;
    auto engine = make_engine(simtest::write_model(simtest::tiny_model(1)));
    const std::vector<float> values{1, 2, 3, 4};
    std::atomic<uint64_t> seen_runs{0};
    std::atomic<uint64_t> seen_completed{0};
    std::atomic<bool> done{false};
    auto callback = [&](uint64_t, enginetest::Outputs) {
        const AsyncNimbat::Stats s = engine->stats();
        seen_runs = s.workers[0].runs;
        seen_completed = s.completed;
        done = true;
    };
    ASSERT_TRUE(engine->asyncInferenceDyn(callback, {float_view(values, {1, 4})}).has_value());
    ASSERT_TRUE(simtest::wait_until([&] { return done.load(); }));
    EXPECT_EQ(seen_runs.load(), 1u);
    EXPECT_EQ(seen_completed.load(), 1u);
}

}  // namespace
