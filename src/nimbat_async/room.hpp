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

inline void AsyncNimbat::note_room_freed() { room_waits_.note_freed(); }

inline void AsyncNimbat::setRoomListener(std::function<std::size_t()> listener) {
    room_waits_.set_listener(std::move(listener));
}

inline std::optional<std::chrono::microseconds> AsyncNimbat::armRoomListener(std::size_t waiting) {
    room_waits_.arm(waiting);
    // Room may have freed since the caller's refusal, before the listener was armed.
    const Admission now = admission(PacingSlot::look);
    if (!accepting_.load() || now.admitted) {
        // The caller tries again at once; a call of the listener would only wake it for nothing.
        room_waits_.disarm();
        return std::chrono::microseconds(0);
    }
    if (now.paced()) return now.pacing_left;
    return std::nullopt;
}

inline bool AsyncNimbat::waitForRoom(std::chrono::nanoseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    RoomWaits::Waiter waiter(
        room_waits_);  // counted before the look below: room freed after it wakes the wait
    // Room may have freed between the caller's refusal and the count above; never asked under the room's
    // lock.
    const Admission now = admission(PacingSlot::look);
    if (now.admitted) return true;
    // The pacing interval ends on its own, with no thread to signal it: its end is a deadline of the wait.
    const auto until =
        now.paced() ? std::min(deadline, std::chrono::steady_clock::now() + now.pacing_left) : deadline;

    return waiter.wait_until(until) || until < deadline;
}

}  // namespace vusk::rk
