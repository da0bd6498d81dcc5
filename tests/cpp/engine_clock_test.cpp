// Pacing and run timing against a wall clock that is set back or forward while the engine works.
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

namespace wallclock {

// Seconds added to every reading of the wall clock in this process.
inline std::atomic<long> offset_s{0};

}  // namespace wallclock

// Takes the place of the C library's clock_gettime for the whole process (the C++ clocks read through it):
// the wall clock moves by the offset, the monotonic clocks are left alone.
extern "C" int clock_gettime(clockid_t clock, struct timespec* ts) noexcept {
    const long ret = syscall(SYS_clock_gettime, clock, ts);
    if (ret == 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE)) {
        ts->tv_sec += wallclock::offset_s.load();
    }
    return static_cast<int>(ret);
}

#include <gtest/gtest.h>

#include "engine_support.hpp"

namespace {

using enginetest::AsyncNimbat;
using enginetest::float_view;
using enginetest::make_engine;
using enginetest::Options;
using enginetest::Recorder;

constexpr long kHour = 3600;

struct ClockStep {
    const char* name;
    long step_s;      // how far the wall clock moves
    bool during_run;  // while a run is held in the runtime, or between two submissions
};

void PrintTo(const ClockStep& step, std::ostream* os) { *os << step.name; }

class WallClockStep : public ::testing::TestWithParam<ClockStep> {
  protected:
    void TearDown() override { wallclock::offset_s = 0; }

    // Moves the wall clock and checks that the C++ clocks see it, so the test cannot pass without a step.
    static void step_wall_clock(long step_s) {
        const auto before = std::chrono::system_clock::now();
        wallclock::offset_s = step_s;
        const auto moved = std::chrono::system_clock::now() - before;
        ASSERT_GT(std::chrono::abs(moved), std::chrono::minutes(59)) << "the wall clock did not move";
    }

    // Retries a paced submission until it is accepted; false when the deadline passes first.
    bool submitted(AsyncNimbat& engine) {
        return simtest::wait_until([&] {
            return engine.asyncInferenceDyn(rec.callback(), {float_view(values, {1, 4})}).has_value();
        });
    }

    const std::vector<float> values{1, 2, 3, 4};
    Recorder rec;
};

TEST_P(WallClockStep, PacedSubmissionsGoOnAtTheirInterval) {
    const ClockStep step = GetParam();
    Options o;
    o.enable_pacing = true;
    auto engine = make_engine(simtest::write_model(simtest::tiny_model(1, 2000)), o);
    ASSERT_TRUE(submitted(*engine));
    ASSERT_TRUE(rec.wait_for(1));  // the average run time is known from here on
    simtest::clear_trace();
    {
        simtest::Gate gate;
        ASSERT_TRUE(submitted(*engine));
        ASSERT_TRUE(simtest::wait_until([] { return enginetest::run_lines().size() == 1; }));
        if (step.during_run) step_wall_clock(step.step_s);
    }
    ASSERT_TRUE(rec.wait_for(2));
    if (!step.during_run) step_wall_clock(step.step_s);
    // Paced at about 2 ms; a run time or an elapsed time taken across the step would stall for minutes.
    EXPECT_TRUE(submitted(*engine));
    EXPECT_TRUE(submitted(*engine));
    ASSERT_TRUE(rec.wait_for(4));
}

INSTANTIATE_TEST_SUITE_P(Steps, WallClockStep,
                         ::testing::Values(ClockStep{"back_an_hour_between_submissions", -kHour, false},
                                           ClockStep{"forward_an_hour_during_a_run", kHour, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
