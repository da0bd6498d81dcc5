// Waiting for room: refused submitters sleep until a worker takes a task, a completion is delivered or pacing
// allows, or have a listener called then; included only through nimbat_async.hpp.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#ifndef VUSK_NIMBAT_ASYNC_PARTS
#error "include nimbat_async.hpp, not one of its parts"
#endif

namespace vusk::rk {

inline void AsyncNimbat::note_room_freed() {
    // Tasks are taken far more often than anyone waits for room: without a waiter these are two atomic loads.
    // A waiter counts itself (an armed listener: arms itself) before it looks at the queue and the backlog,
    // under the locks this thread has just released, so either it sees the room freed here or these loads
    // see it.
    const bool threads = room_waiters_.load() != 0;
    if (!threads && !room_listener_armed_.load()) return;
    {
        std::lock_guard<std::mutex> lock(room_mutex_);
        ++room_events_;
        if (room_listener_armed_.exchange(false)) {
            listener_waiting_.store(0);
            const std::size_t still_waiting = room_listener_ ? room_listener_() : 0;
            if (still_waiting != 0) {
                listener_waiting_.store(still_waiting);
                room_listener_armed_.store(true);
            }
        }
    }
    if (threads) room_cv_.notify_all();
}

inline void AsyncNimbat::setRoomListener(std::function<std::size_t()> listener) {
    std::function<std::size_t()> replaced;  // let go after the lock: it may own what its owner shares
    std::lock_guard<std::mutex> lock(room_mutex_);
    replaced = std::exchange(room_listener_, std::move(listener));
}

inline std::optional<std::chrono::microseconds> AsyncNimbat::armRoomListener(std::size_t waiting) {
    listener_waiting_.store(waiting);
    room_listener_armed_.store(true);
    // Room may have freed since the caller's refusal, before the listener was armed.
    const Admission now = admission(PacingSlot::look);
    if (!accepting_.load() || now.admitted) {
        // The caller tries again at once; a call of the listener would only wake it for nothing.
        if (room_listener_armed_.exchange(false)) listener_waiting_.store(0);
        return std::chrono::microseconds(0);
    }
    if (now.paced()) return now.pacing_left;
    return std::nullopt;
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
