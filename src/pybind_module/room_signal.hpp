// The eventfds through which the engine tells event loops that room may have freed; only by
// pybind_module.cpp.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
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

// The eventfds of the event loops that wait for room on one session, one per loop, each raised once it is
// armed and room frees. The session adds, arms and removes them with the interpreter lock held, which
// serialises those; the engine's room listener reads them on a worker or the callback thread through an
// atomic snapshot of the list, so a descriptor stays open while the listener may raise it, and a loop
// watching it never sees it closed (and its number reused) under it.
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
            entry->armed.store(true);
            return true;
        }
        return false;
    }

    // The submissions the armed loops stand for.
    std::size_t waiting() const {
        std::size_t total = 0;
        const auto list = snapshot();
        for (const auto& entry : *list) total += entry->armed.load() ? entry->waiting.load() : 0;
        return total;
    }

    // The room listener: raises, and disarms, every armed eventfd.
    void raise_armed() const {
        const auto list = snapshot();
        for (const auto& entry : *list) {
            if (entry->armed.exchange(false)) entry->signal.raise();
        }
    }

  private:
    struct Entry {
        RoomSignal signal;
        std::atomic<bool> armed{false};
        std::atomic<std::size_t> waiting{0};
    };
    using List = std::vector<std::shared_ptr<Entry>>;

    // Hold the result in a local while iterating: in `for (x : *snapshot())` the snapshot itself is a
    // temporary that dies before the loop body runs, and a list replaced meanwhile is freed under it.
    std::shared_ptr<const List> snapshot() const { return std::atomic_load(&list_); }

    std::shared_ptr<const List> list_ = std::make_shared<const List>();  // replaced whole, never changed
};

}  // namespace vusk::pybind_module
