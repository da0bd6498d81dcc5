// Submission pacing against a test clock: the interval from the moving average of run times, per core.
#include <atomic>
#include <chrono>
#include <thread>

namespace fakeclock {

// Microseconds since the clock's epoch, as the submitting (main) thread sees them.
inline std::atomic<int64_t> now_us{5'000'000};
// How long every run appears to take.
inline std::atomic<int64_t> run_us{0};
// Set during static initialisation, which runs on the thread that later enters main and runs the
// test bodies. Another thread that calls now() is therefore treated as a worker.
inline const std::thread::id main_thread = std::this_thread::get_id();

// Worker threads read the clock right before and right after each run; the second reading is run_us later.
inline std::chrono::steady_clock::time_point now() {
    const std::chrono::steady_clock::time_point t{std::chrono::microseconds(now_us.load())};
    if (std::this_thread::get_id() == main_thread) return t;
    // One flag per worker, so workers on different cores can't disturb each other's alternation.
    // With now_us at 6'000'000 and run_us at 3000, a worker reads 6'000'000, then 6'003'000, a run
    // of 3000 us. An extra clock reading on a worker would swap start and end for the runs after
    // it.
    thread_local bool after_run = false;
    const bool finished = after_run;
    after_run = !after_run;
    return finished ? t + std::chrono::microseconds(run_us.load()) : t;
}

}  // namespace fakeclock

// Has to come before engine_support.hpp, so that the engine code included there finds the macro
// already defined.
#define VUSK_NIMBAT_CLOCK_NOW() fakeclock::now()

#include <gtest/gtest.h>

#include "engine_support.hpp"

namespace {

using enginetest::AsyncNimbat;
using enginetest::float_view;
using enginetest::make_engine;
using enginetest::Options;
using enginetest::Outputs;
using enginetest::Recorder;

// The tests hold their engine in a local variable, so it is destroyed before the fixture's
// recorder and values, which its callbacks and input views refer to.
class Pacing : public ::testing::Test {
  protected:
    // The clock values are globals that outlive a test, so each test starts by putting them back.
    void SetUp() override {
        fakeclock::now_us = 5'000'000;
        fakeclock::run_us = 0;
    }

    std::unique_ptr<AsyncNimbat> paced_engine(std::optional<std::vector<std::size_t>> schedule) {
        Options o;
        o.enable_pacing = true;
        o.schedule = std::move(schedule);
        return make_engine(simtest::write_model(simtest::tiny_model(3)), o);
    }

    // Moves the clock first, then submits. Gives the request's id, or nullopt when the engine
    // refuses it.
    std::optional<uint64_t> submit_at(AsyncNimbat& engine, int64_t at_us) {
        fakeclock::now_us = at_us;
        return engine.asyncInferenceDyn(rec.callback(), {float_view(values, {1, 4})});
    }

    const std::vector<float> values{1, 2, 3, 4};
    Recorder rec;
};

TEST_F(Pacing, NoAverageYetAcceptsEveryRequest) {
    auto engine = paced_engine(std::nullopt);
    for (uint64_t id = 0; id < 5; ++id) EXPECT_EQ(submit_at(*engine, 5'000'000), std::optional<uint64_t>(id));
    ASSERT_TRUE(rec.wait_for(5));
}

TEST_F(Pacing, IntervalIsTheAverageRunTimeDividedByTheScheduledCores) {
    fakeclock::run_us = 3000;
    // Core 0 is listed twice but counts once: 3000 / 3 = 1000. Dividing by the four entries would
    // give 750 and let the request at t0 + 999 through.
    auto engine = paced_engine(std::vector<std::size_t>{2, 0, 1, 0});
    const int64_t t0 = 6'000'000;
    ASSERT_EQ(submit_at(*engine, t0), std::optional<uint64_t>(0));
    ASSERT_TRUE(rec.wait_for(1));
    // Average 3000 us over three distinct cores: one request per 1000 us.
    EXPECT_FALSE(submit_at(*engine, t0 + 999).has_value());
    // A refusal does not restart the interval: counted from the attempt at t0 + 999, this request
    // would come 1 us later and be refused.
    EXPECT_EQ(submit_at(*engine, t0 + 1000), std::optional<uint64_t>(1));
    EXPECT_FALSE(submit_at(*engine, t0 + 1999).has_value());
    ASSERT_TRUE(rec.wait_for(2));
}

TEST_F(Pacing, AverageMovesByFivePercentOfEachRun) {
    fakeclock::run_us = 1000;
    auto engine = paced_engine(std::nullopt);
    const int64_t t0 = 7'000'000;
    ASSERT_EQ(submit_at(*engine, t0), std::optional<uint64_t>(0));
    ASSERT_TRUE(rec.wait_for(1));
    // Changed after the first run was delivered, since the worker reads run_us when that run ends.
    // The first run sets the average to its full 1000 us.
    fakeclock::run_us = 2000;
    ASSERT_EQ(submit_at(*engine, t0 + 1000), std::optional<uint64_t>(1));
    ASSERT_TRUE(rec.wait_for(2));
    // 1000 * 0.95 + 2000 * 0.05 = 1050
    EXPECT_FALSE(submit_at(*engine, t0 + 1000 + 1049).has_value());
    EXPECT_EQ(submit_at(*engine, t0 + 1000 + 1050), std::optional<uint64_t>(2));
    ASSERT_TRUE(rec.wait_for(3));
}

TEST_F(Pacing, FailedRunsLeaveTheAverageAlone) {
    nlohmann::json model = simtest::tiny_model(3);
    model["faults"] = nlohmann::json::array({{{"call", "rknn_run"}, {"code", -1}, {"times", 1}}});
    Options o;
    o.enable_pacing = true;
    auto engine = make_engine(simtest::write_model(model), o);
    fakeclock::run_us = 4000;
    ASSERT_EQ(submit_at(*engine, 8'000'000), std::optional<uint64_t>(0));
    ASSERT_TRUE(rec.wait_for(1));
    ASSERT_TRUE(rec.done()[0].outputs.empty());
    // Submitted at the same instant as request 0, so it passes only while there is no average. Had
    // the failed run's 4000 us counted, it would be refused.
    EXPECT_EQ(submit_at(*engine, 8'000'000), std::optional<uint64_t>(1)) << "a failed run must not count";
    ASSERT_TRUE(rec.wait_for(2));
    EXPECT_FALSE(submit_at(*engine, 8'000'000 + 3999).has_value());
}

TEST_F(Pacing, ARejectedRequestStillCountsAsTheLastPacedSubmission) {
    fakeclock::run_us = 1000;
    auto engine = paced_engine(std::nullopt);
    const int64_t t0 = 9'000'000;
    ASSERT_EQ(submit_at(*engine, t0), std::optional<uint64_t>(0));
    ASSERT_TRUE(rec.wait_for(1));

    // 5000 us after the first submission is well past the 1000 us interval, so pacing lets the
    // request through to the input check, which throws on the null data.
    fakeclock::now_us = t0 + 5000;
    AsyncNimbat::InputView null_view = float_view(values, {1, 4});
    null_view.data = nullptr;
    EXPECT_THROW(engine->asyncInferenceDyn([](uint64_t, Outputs) {}, {null_view}), std::runtime_error);
    // Only 999 us after the rejected request, although 5999 us after the last accepted one.
    EXPECT_FALSE(submit_at(*engine, t0 + 5999).has_value());
    EXPECT_EQ(submit_at(*engine, t0 + 6000), std::optional<uint64_t>(1));
    ASSERT_TRUE(rec.wait_for(2));
}

TEST_F(Pacing, APacedRefusalComesBeforeTheInputCountCheck) {
    fakeclock::run_us = 1000;
    auto engine = paced_engine(std::nullopt);
    ASSERT_EQ(submit_at(*engine, 10'000'000), std::optional<uint64_t>(0));
    ASSERT_TRUE(rec.wait_for(1));
    fakeclock::now_us = 10'000'000 + 10;
    // Ten microseconds into a 1000 us interval, with no inputs for a model that takes one: the
    // result is an ordinary refusal, not an exception.
    EXPECT_FALSE(engine->asyncInferenceDyn([](uint64_t, Outputs) {}, {}).has_value());
}

}  // namespace
