// The pacer on its own, against a test clock: the interval, its slots, the moving average, disabled.
#include <atomic>
#include <chrono>
#include <cstdint>

namespace fakeclock {
inline std::atomic<int64_t> now_us{1'000'000};
inline std::chrono::steady_clock::time_point now() {
    return std::chrono::steady_clock::time_point{std::chrono::microseconds(now_us.load())};
}
}  // namespace fakeclock

#define VUSK_NIMBAT_CLOCK_NOW() fakeclock::now()

#include <gtest/gtest.h>

#include "nimbat_async.hpp"

namespace {

using vusk::rk::Pacer;
using us = std::chrono::microseconds;

class PacerTest : public ::testing::Test {
  protected:
    void SetUp() override { fakeclock::now_us = 1'000'000; }
    static void at(int64_t t) { fakeclock::now_us = 1'000'000 + t; }
};

TEST_F(PacerTest, WithoutAnAverageEveryAskMayGo) {
    Pacer pacer(true, 1);
    EXPECT_EQ(pacer.left(Pacer::Slot::take), us(0));
    EXPECT_EQ(pacer.left(Pacer::Slot::take), us(0));
}

TEST_F(PacerTest, TheIntervalIsTheAverageOverTheCoresAndOnlyATakeStartsTheNext) {
    Pacer pacer(true, 3);  // made at t = 0: the first interval starts then
    pacer.record(us(3000));
    EXPECT_EQ(pacer.left(Pacer::Slot::take), us(1000));
    at(400);
    EXPECT_EQ(pacer.left(Pacer::Slot::look), us(600));
    at(1500);
    EXPECT_EQ(pacer.left(Pacer::Slot::look), us(-500));  // free, and a look takes no slot
    at(1600);
    EXPECT_EQ(pacer.left(Pacer::Slot::take), us(-600));  // free: the next interval starts now
    EXPECT_EQ(pacer.left(Pacer::Slot::take), us(1000));  // refused, and a refusal takes no slot
    at(2600);
    EXPECT_EQ(pacer.left(Pacer::Slot::look), us(0));
}

TEST_F(PacerTest, TheFirstRunCountsWholeAndEachLaterOneAtFivePercent) {
    Pacer pacer(true, 0);  // no cores reads one
    pacer.record(us(1000));
    EXPECT_EQ(pacer.left(Pacer::Slot::look), us(1000));
    pacer.record(us(3000));
    EXPECT_EQ(pacer.left(Pacer::Slot::look), us(1100));
}

TEST_F(PacerTest, ADisabledPacerNeverPacesAndRecordsNothing) {
    Pacer pacer(false, 1);
    EXPECT_FALSE(pacer.enabled());
    pacer.record(us(5000));
    EXPECT_EQ(pacer.left(Pacer::Slot::take), us(0));
    EXPECT_EQ(pacer.left(Pacer::Slot::look), us(0));
}

}  // namespace
