// Waiting for room: refused submitters sleep until a worker takes a task, a completion is delivered or pacing
// allows; included only through nimbat_async.hpp.
#pragma once

#include <algorithm>
#include <chrono>

#ifndef VUSK_NIMBAT_ASYNC_PARTS
#error "include nimbat_async.hpp, not one of its parts"
#endif

namespace vusk::rk {

inline void AsyncNimbat::note_room_freed() {
    // Tasks are taken far more often than anyone waits for room: without a waiter this is one atomic load.
    // A waiter counts itself before it looks at the queue and the backlog, under the locks this thread has
    // just released, so either it sees the room freed here or this load sees it.
    if (room_waiters_.load() == 0) return;
    {
        std::lock_guard<std::mutex> lock(room_mutex_);
        ++room_events_;
    }
    room_cv_.notify_all();
}

inline bool AsyncNimbat::waitForRoom(std::chrono::nanoseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    uint64_t seen = 0;
    {
        std::lock_guard<std::mutex> lock(room_mutex_);
        room_waiters_.fetch_add(1);
        seen = room_events_;
    }
    struct Leave {
        std::atomic<int>& waiters;
        ~Leave() { waiters.fetch_sub(1); }
    } leave{room_waiters_};

    // Room may have freed between the caller's refusal and the count above; never asked under room_mutex_.
    const Admission now = admission(PacingSlot::look);
    if (now.admitted) return true;
    // The pacing interval ends on its own, with no thread to signal it: its end is a deadline of the wait.
    const auto until =
        now.paced() ? std::min(deadline, std::chrono::steady_clock::now() + now.pacing_left) : deadline;

    std::unique_lock<std::mutex> lock(room_mutex_);
    const bool woken = room_cv_.wait_until(lock, until, [&] { return room_events_ != seen; });
    return woken || until < deadline;
}

}  // namespace vusk::rk
