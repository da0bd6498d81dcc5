// Ordered delivery on its own: the order completions are taken in, notices first, what a stop still hands
// over, the delivered mark and its waiters, and a replaced completion let go outside the lock.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "nimbat_async.hpp"
#include "sim_support.hpp"

namespace {

using vusk::rk::OrderedDelivery;
using Outcome = OrderedDelivery::Outcome;
constexpr auto kLong = std::chrono::seconds(60);

OrderedDelivery::Delivery completion(uint64_t id, Outcome outcome = Outcome::completed) {
    OrderedDelivery::Delivery delivery;
    delivery.id = id;
    delivery.outcome = outcome;
    return delivery;
}

// Takes, without waiting once stopped, until nothing is left; returns the ids taken (replaced: 1000 + id).
std::vector<uint64_t> take_all(OrderedDelivery& delivery, bool& draining) {
    std::vector<uint64_t> taken;
    OrderedDelivery::Delivery next;
    while (delivery.take_next(next, draining)) {
        taken.push_back(next.outcome == Outcome::replaced ? 1000 + next.id : next.id);
        if (!draining && taken.size() >= 16) break;
    }
    return taken;
}

struct OrderCase {
    const char* what;
    bool in_id_order;
    std::vector<uint64_t> enqueued;  // ids in arrival order; 1000 + id: a replaced frame's notice
    std::vector<uint64_t> taken;     // after a stop, what is still handed over, in order
};

class Order : public ::testing::TestWithParam<OrderCase> {};

TEST_P(Order, AStopHandsOverWhatIsDueInTheModesOrder) {
    const OrderCase& c = GetParam();
    OrderedDelivery delivery(c.in_id_order);
    for (uint64_t id : c.enqueued) {
        delivery.enqueue(id >= 1000 ? completion(id - 1000, Outcome::replaced) : completion(id));
    }
    delivery.stop();
    bool draining = false;
    EXPECT_EQ(take_all(delivery, draining), c.taken);
    EXPECT_TRUE(draining);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, Order,
    ::testing::Values(OrderCase{"id_order_sorts_arrivals", true, {2, 0, 1}, {0, 1, 2}},
                      OrderCase{"id_order_stops_at_a_gap", true, {3, 0, 1}, {0, 1}},
                      OrderCase{"id_order_hands_over_nothing_before_id_0", true, {1, 2}, {}},
                      OrderCase{"unordered_keeps_arrival_order", false, {2, 0, 3}, {2, 0, 3}},
                      OrderCase{"notices_come_first_in_id_order", true, {1, 0, 1005}, {1005, 0, 1}},
                      OrderCase{"notices_come_first_unordered", false, {1, 1005, 0}, {1005, 1, 0}}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(OrderedDelivery, TheTakerWaitsForTheIdDueAndForAStop) {
    OrderedDelivery delivery(true);
    auto taken = std::async(std::launch::async, [&] {
        bool draining = false;
        OrderedDelivery::Delivery next;
        std::vector<uint64_t> ids;
        while (delivery.take_next(next, draining)) ids.push_back(next.id);
        return ids;
    });
    delivery.enqueue(completion(1));
    ASSERT_TRUE(simtest::wait_until([&] { return delivery.backlog() == 1; }));
    delivery.enqueue(completion(0));  // now 0 and 1 are due
    ASSERT_TRUE(simtest::wait_until([&] { return delivery.backlog() == 0; }));
    delivery.enqueue(completion(3));  // 2 never comes: the stop ends the wait
    delivery.stop();
    EXPECT_EQ(taken.get(), (std::vector<uint64_t>{0, 1}));
    EXPECT_EQ(delivery.backlog(), 1u);
}

TEST(OrderedDelivery, TheMarkWaitsForEveryIdBelowItAndWakesItsWaiter) {
    OrderedDelivery delivery(false);
    auto reached = std::async(std::launch::async, [&] { return delivery.wait_delivered(3, kLong); });
    delivery.note_delivered(2);
    delivery.note_delivered(1);
    EXPECT_EQ(delivery.delivered_through(), 0u);
    EXPECT_FALSE(delivery.wait_delivered(1, std::chrono::nanoseconds(0)));
    delivery.note_delivered(0);
    EXPECT_EQ(delivery.delivered_through(), 3u);
    EXPECT_TRUE(reached.get());
    EXPECT_TRUE(delivery.wait_delivered(3, std::chrono::nanoseconds(0)));
}

// What a replaced completion holds may reach back into the delivery as it goes (a Python object's release
// does, through other locks): it must go after the lock is let go, or this deadlocks.
TEST(OrderedDelivery, AReplacedCompletionIsLetGoOutsideTheLock) {
    OrderedDelivery delivery(true);
    std::size_t seen_backlog = 99;
    struct ReachBack {
        ReachBack(OrderedDelivery& d, std::size_t& s) : delivery(d), seen(s) {}
        ~ReachBack() { seen = delivery.backlog(); }
        OrderedDelivery& delivery;
        std::size_t& seen;
    };
    auto first = completion(0);
    auto holder = std::make_shared<ReachBack>(delivery, seen_backlog);
    first.run = [holder] {};
    holder.reset();
    delivery.enqueue(std::move(first));
    auto done = std::async(std::launch::async, [&] { delivery.enqueue(completion(0)); });
    ASSERT_EQ(done.wait_for(kLong), std::future_status::ready);
    EXPECT_EQ(seen_backlog, 1u);
    bool draining = false;
    delivery.stop();
    EXPECT_EQ(take_all(delivery, draining), (std::vector<uint64_t>{0}));
}

}  // namespace
