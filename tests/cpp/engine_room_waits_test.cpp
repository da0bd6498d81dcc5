// Room waits on their own: waiters woken by room freed after they started, the armed listener's calls and
// the submissions it stands for, and the wake at close.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <future>
#include <thread>
#include <vector>

#include "nimbat_async.hpp"
#include "sim_support.hpp"

namespace {

using vusk::rk::RoomWaits;
constexpr auto kLong = std::chrono::seconds(60);

TEST(RoomWaits, AWaiterWakesOnRoomFreedAfterItStartedAndIsCountedMeanwhile) {
    RoomWaits room;
    room.note_freed();  // before the waiter: not its event
    auto woken = std::async(std::launch::async, [&] {
        RoomWaits::Waiter waiter(room);
        return waiter.wait_until(std::chrono::steady_clock::now() + kLong);
    });
    ASSERT_TRUE(simtest::wait_until([&] { return room.waiting() == 1; }));
    room.note_freed();
    EXPECT_TRUE(woken.get());
    EXPECT_EQ(room.waiting(), 0u);
}

TEST(RoomWaits, AWaiterWithNoRoomFreedGivesUpAtItsDeadline) {
    RoomWaits room;
    RoomWaits::Waiter waiter(room);
    EXPECT_FALSE(waiter.wait_until(std::chrono::steady_clock::now()));
}

// The listener's calls: each returns how many submissions still wait behind it.
struct ListenerCase {
    const char* what;
    std::vector<std::size_t> returns;  // what successive calls return
    std::size_t frees;                 // note_freed() calls after arm(3)
    std::size_t calls;                 // calls expected
    uint64_t waiting;                  // waiting() expected afterwards
};

class Listener : public ::testing::TestWithParam<ListenerCase> {};

TEST_P(Listener, IsCalledOnceArmedAndStaysArmedForWhoStillWaits) {
    const ListenerCase& c = GetParam();
    RoomWaits room;
    std::size_t calls = 0;
    room.set_listener([&] { return calls < c.returns.size() ? c.returns[calls++] : (++calls, 0); });
    room.note_freed();  // not armed: not called
    EXPECT_EQ(calls, 0u);
    room.arm(3);
    EXPECT_EQ(room.waiting(), 3u);
    for (std::size_t i = 0; i < c.frees; ++i) room.note_freed();
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(room.waiting(), c.waiting);
}

INSTANTIATE_TEST_SUITE_P(Calls, Listener,
                         ::testing::Values(ListenerCase{"one_call_disarms", {0}, 3, 1, 0},
                                           ListenerCase{"some_still_waiting_keep_it_armed", {2, 1}, 1, 1, 2},
                                           ListenerCase{"until_none_is_left", {2, 1, 0}, 5, 3, 0}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST(RoomWaits, ADisarmedListenerIsNotCalled) {
    RoomWaits room;
    std::size_t calls = 0;
    room.set_listener([&] { return ++calls, std::size_t{0}; });
    room.arm(2);
    room.disarm();
    EXPECT_EQ(room.waiting(), 0u);
    room.note_freed();
    EXPECT_EQ(calls, 0u);
}

TEST(RoomWaits, AtCloseTheListenerIsCalledUntilNoneWaitsAndEveryWaiterWakes) {
    RoomWaits room;
    std::size_t left = 4;
    std::size_t calls = 0;
    room.set_listener([&] { return ++calls, --left; });
    room.arm(4);
    auto woken = std::async(std::launch::async, [&] {
        RoomWaits::Waiter waiter(room);
        return waiter.wait_until(std::chrono::steady_clock::now() + kLong);
    });
    ASSERT_TRUE(simtest::wait_until([&] { return room.waiting() == 5; }));
    room.wake_all();
    EXPECT_TRUE(woken.get());
    EXPECT_EQ(calls, 4u);
    EXPECT_EQ(room.waiting(), 0u);
}

}  // namespace
