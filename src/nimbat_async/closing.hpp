// Closing: refusing new requests, dropping the queued ones, waiting until what was accepted is handed over;
// included only through nimbat_async.hpp.
#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#ifndef VUSK_NIMBAT_ASYNC_PARTS
#error "include nimbat_async.hpp, not one of its parts"
#endif

namespace vusk::rk {

inline void AsyncNimbat::stopAccepting(bool drop_queued) {
    // Under each lock an id is given out with: once both have been passed, no id is given out any more.
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        accepting_.store(false);
    }
    {
        std::lock_guard<std::mutex> lock(input_sets_mutex_);
    }
    // A frame waiting for room has no id: nothing waits for it, so it is let go, and told so.
    let_go_parked_frame();
    if (drop_queued) drop_queued_tasks();
    // Submitters asleep for room try again, and learn that the engine is closed.
    room_waits_.wake_all();
}

inline void AsyncNimbat::drop_queued_tasks() {
    std::vector<Task> dropped;
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        dropped.reserve(tasks_.size());
        for (; !tasks_.empty(); tasks_.pop()) dropped.push_back(std::move(tasks_.front()));
        dequeued_.fetch_add(dropped.size());
    }
    // In task id order the callback thread waits for every id: a dropped one is handed over as nothing.
    for (const Task& task : dropped) {
        if (options_.io_mem && task.context != Task::kAnyContext)
            release_input_set(task.context, task.input_set);
        enqueueCallback(Delivery{task.id, Outcome::dropped, nullptr});
    }
    // `dropped` goes here, with no engine lock held: its callbacks may hold objects whose release takes other
    // locks (the interpreter lock in the Python layer).
}

// `timeout` is added to the clock's now: wait in slices rather than pass a maximum that would overflow.
inline bool AsyncNimbat::waitForDelivery(uint64_t count, std::chrono::nanoseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> lock(delivery_mutex_);
    delivery_waiters_.fetch_add(1);
    struct Leave {
        std::atomic<int>& waiters;
        ~Leave() { waiters.fetch_sub(1); }
    } leave{delivery_waiters_};
    return delivery_cv_.wait_until(lock, deadline, [&] { return delivered_through_.load() >= count; });
}

}  // namespace vusk::rk
