// The eventfds through which the engine tells event loops that room may have freed; only by
// pybind_module.cpp.
#pragma once

#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common.hpp"

namespace vusk::pybind_module {

// One eventfd, owned: closed by its last owner.
class RoomSignal {
  public:
    RoomSignal() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
        if (fd_ < 0) throw std::runtime_error(std::string("cannot make an eventfd: ") + std::strerror(errno));
    }
    ~RoomSignal() { ::close(fd_); }
    RoomSignal(const RoomSignal&) = delete;
    RoomSignal& operator=(const RoomSignal&) = delete;

    int fileno() const { return fd_; }

    // Makes the descriptor readable. A counter already at its maximum refuses the write, and is readable.
    void raise() const {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(fd_, &one, sizeof(one));
    }

  private:
    int fd_;
};

// One timerfd, owned: readable once the time it was last set to has come. It wakes an event loop at a time
// known ahead (the end of pacing's interval) to within the timer's slack, where a loop's own timer would be
// rounded up to the next millisecond by the selector.
class RoomTimer {
  public:
    RoomTimer() : fd_(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)) {
        if (fd_ < 0) throw std::runtime_error(std::string("cannot make a timerfd: ") + std::strerror(errno));
    }
    ~RoomTimer() { ::close(fd_); }
    RoomTimer(const RoomTimer&) = delete;
    RoomTimer& operator=(const RoomTimer&) = delete;

    int fileno() const { return fd_; }

    // Readable `delay` from now (at least a nanosecond: zero would disarm it).
    void set(std::chrono::nanoseconds delay) const {
        const auto ns = std::max<std::int64_t>(delay.count(), 1);
        itimerspec when{};
        when.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
        when.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
        [[maybe_unused]] const int set = timerfd_settime(fd_, 0, &when, nullptr);
    }

  private:
    int fd_;
};

// The eventfds of the event loops that wait for room on one session, one per loop, and a timerfd beside
// each. Room freed raises one of the armed eventfds, the one armed longest ago: the loop it wakes takes what
// room there is and arms itself again if it still waits, and a loop that stops waiting arms the engine for
// the others (see release_room_fd), so that each room event wakes one loop, not every one of them to find
// one slot. The session adds, arms and removes them with the interpreter lock held, which serialises those;
// the engine's room listener reads them on a worker or the callback thread through an atomic snapshot of
// the list, so a descriptor stays open while the listener may raise it, and a loop watching it never sees it
// closed (and its number reused) under it.
class RoomSignals {
  public:
    int add() {
        auto entry = std::make_shared<Entry>();
        auto list = std::make_shared<List>(*snapshot());
        list->push_back(entry);
        std::atomic_store(&list_, std::shared_ptr<const List>(std::move(list)));
        return entry->signal.fileno();
    }

    void remove(int fd) {
        auto list = std::make_shared<List>(*snapshot());
        list->erase(std::remove_if(list->begin(), list->end(),
                                   [fd](const auto& entry) { return entry->signal.fileno() == fd; }),
                    list->end());
        std::atomic_store(&list_, std::shared_ptr<const List>(std::move(list)));
    }

    // Arms the loop's eventfd for `waiting` submissions; false for a descriptor not made by add().
    bool arm(int fd, std::size_t waiting) {
        const auto list = snapshot();
        for (const auto& entry : *list) {
            if (entry->signal.fileno() != fd) continue;
            entry->waiting.store(waiting);
            entry->armed_at.store(next_arming_.fetch_add(1));
            entry->armed.store(true);
            return true;
        }
        return false;
    }

    // The timerfd beside eventfd `fd`, or -1 for a descriptor not made by add().
    int timer_fd(int fd) const {
        const auto list = snapshot();
        for (const auto& entry : *list) {
            if (entry->signal.fileno() == fd) return entry->timer.fileno();
        }
        return -1;
    }

    // Has the timerfd beside eventfd `fd` become readable `delay` from now.
    void wake_after(int fd, std::chrono::nanoseconds delay) const {
        const auto list = snapshot();
        for (const auto& entry : *list) {
            if (entry->signal.fileno() == fd) entry->timer.set(delay);
        }
    }

    // The submissions the armed loops stand for.
    std::size_t waiting() const {
        std::size_t total = 0;
        const auto list = snapshot();
        for (const auto& entry : *list) total += entry->armed.load() ? entry->waiting.load() : 0;
        return total;
    }

    // The room listener: raises, and disarms, the eventfd armed longest ago, if any. Returns how many
    // submissions the eventfds still armed stand for, which keeps the engine's listener armed for them: a
    // loop woken but slow to run (its thread busy) must not hold up the others.
    std::size_t raise_armed() const {
        const auto list = snapshot();
        for (;;) {
            Entry* first = nullptr;
            for (const auto& entry : *list) {
                if (entry->armed.load() &&
                    (first == nullptr || entry->armed_at.load() < first->armed_at.load()))
                    first = entry.get();
            }
            if (first == nullptr) return 0;
            // Another raise may have taken it meanwhile: then the next one.
            if (first->armed.exchange(false)) {
                first->signal.raise();
                return still_waiting();
            }
        }
    }

    // What the armed eventfds stand for, at least one per eventfd armed: nonzero while any is.
    std::size_t still_waiting() const {
        const auto list = snapshot();
        std::size_t armed = 0;
        for (const auto& entry : *list) armed += entry->armed.load() ? 1 : 0;
        return armed == 0 ? 0 : std::max(armed, waiting());
    }

    // The eventfd armed longest ago, or -1 when none is armed.
    int first_armed() const {
        const auto list = snapshot();
        const Entry* first = nullptr;
        for (const auto& entry : *list) {
            if (entry->armed.load() && (first == nullptr || entry->armed_at.load() < first->armed_at.load()))
                first = entry.get();
        }
        return first == nullptr ? -1 : first->signal.fileno();
    }

  private:
    struct Entry {
        RoomSignal signal;
        RoomTimer timer;
        std::atomic<bool> armed{false};
        std::atomic<std::size_t> waiting{0};
        std::atomic<std::uint64_t> armed_at{0};  // its place among the armings, earliest first
    };
    using List = std::vector<std::shared_ptr<Entry>>;

    // Hold the result in a local while iterating: in `for (x : *snapshot())` the snapshot itself is a
    // temporary that dies before the loop body runs, and a list replaced meanwhile is freed under it.
    std::shared_ptr<const List> snapshot() const { return std::atomic_load(&list_); }

    std::shared_ptr<const List> list_ = std::make_shared<const List>();  // replaced whole, never changed
    std::atomic<std::uint64_t> next_arming_{0};                          // the next arm()'s place
};

}  // namespace vusk::pybind_module
