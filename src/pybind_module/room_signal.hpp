// An eventfd through which the engine tells an event loop that room may have freed; only by
// pybind_module.cpp.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "common.hpp"

namespace {

// The session and the room listener it gives the engine share it, so the descriptor stays open as long as
// either may use it: an event loop watching it never sees it closed (and its number reused) under it. The
// listener raises it on a worker or the callback thread, the loop reads it back to zero. Any thread.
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
    int fd_;  // owned: closed by the last owner
};

}  // namespace
