// Who waits for room in the engine's queue, and their waking once room may have freed; included only through
// nimbat_async.hpp, ahead of the engine's class, which holds one.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>

#ifndef VUSK_NIMBAT_ASYNC_PARTS
#error "include nimbat_async.hpp, not one of its parts"
#endif

namespace vusk::rk {

// The threads that wait for room and the one listener an event loop arms in their place, woken once room may
// have freed: a worker took a task, a completion was delivered, the engine closed. It says nothing of whether
// there is room (the engine's admission rule does); it only counts the events, under its own lock, and wakes.
// Any thread may call every member, holding no other lock; the listener runs under that lock.
class RoomWaits {
  public:
    // One thread's wait, counted from its making to its end: room that frees after the making ends it.
    class Waiter {
      public:
        explicit Waiter(RoomWaits& room) : room_(room) {
            std::lock_guard<std::mutex> lock(room_.mutex_);
            room_.waiters_.fetch_add(1);
            seen_ = room_.events_;
        }
        ~Waiter() { room_.waiters_.fetch_sub(1); }
        Waiter(const Waiter&) = delete;
        Waiter& operator=(const Waiter&) = delete;

        // True once room has freed since the making, false at `until`.
        bool wait_until(std::chrono::steady_clock::time_point until) {
            std::unique_lock<std::mutex> lock(room_.mutex_);
            return room_.cv_.wait_until(lock, until, [&] { return room_.events_ != seen_; });
        }

      private:
        RoomWaits& room_;
        uint64_t seen_ = 0;  // events_ at the making
    };

    RoomWaits() = default;
    RoomWaits(const RoomWaits&) = delete;
    RoomWaits& operator=(const RoomWaits&) = delete;

    // Room may have freed: wakes the waiters and calls an armed listener once. Tasks are taken far more often
    // than anyone waits for room: without a waiter this is two atomic loads. A waiter counts itself (a
    // listener: is armed) before it looks at the queue and the backlog, under the locks the caller has just
    // released, so either it sees the room freed or these loads see it.
    void note_freed() {
        const bool threads = waiters_.load() != 0;
        if (!threads && !armed_.load()) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++events_;
            if (armed_.exchange(false)) {
                listener_waiting_.store(0);
                const std::size_t still_waiting = listener_ ? listener_() : 0;
                if (still_waiting != 0) {
                    listener_waiting_.store(still_waiting);
                    armed_.store(true);
                }
            }
        }
        if (threads) cv_.notify_all();
    }

    // The engine closed: every waiter, and every submission behind an armed listener, tries again and learns
    // so: a listener that wakes one at a time is called until none is left.
    void wake_all() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++events_;
            if (armed_.exchange(false) && listener_) {
                while (listener_() != 0) {
                }
            }
            listener_waiting_.store(0);
        }
        cv_.notify_all();
    }

    // Sets the function an armed listener calls, replacing any before; it returns how many submissions still
    // wait for a later call, which keeps it armed for them (see AsyncNimbat::setRoomListener).
    void set_listener(std::function<std::size_t()> listener) {
        std::function<std::size_t()> replaced;  // let go after the lock: it may own what its owner shares
        std::lock_guard<std::mutex> lock(mutex_);
        replaced = std::exchange(listener_, std::move(listener));
    }

    // Arms the listener for one call, standing for `waiting` submissions until then.
    void arm(std::size_t waiting) {
        listener_waiting_.store(waiting);
        armed_.store(true);
    }

    // Takes back an arming that no call has used yet.
    void disarm() {
        if (armed_.exchange(false)) listener_waiting_.store(0);
    }

    // The submissions waiting for room now: the threads inside a Waiter and those an armed listener stands
    // for. Reads atomics only (also in a forked child).
    uint64_t waiting() const { return static_cast<uint64_t>(waiters_.load()) + listener_waiting_.load(); }

  private:
    std::atomic<int> waiters_{0};  // threads inside a Waiter; note_freed signals only when nonzero
    std::mutex mutex_;             // guards events_ and listener_; never held with another engine lock
    std::condition_variable cv_;   // note_freed and wake_all signal the Waiters
    uint64_t events_ = 0;          // counts room freed while someone waited; Waiters watch it change
    std::function<std::size_t()> listener_;  // called when armed and room frees
    std::atomic<bool> armed_{false};  // set by arm and by a call that leaves some waiting; cleared by a call
    std::atomic<std::size_t> listener_waiting_{0};  // the submissions an armed listener stands for
};

}  // namespace vusk::rk
