// How a close() on one thread waits for another thread's close() in progress to end; included only by
// pybind_module.cpp.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "common.hpp"

namespace vusk::pybind_module {

// The close() that delivers what was accepted waits without the interpreter lock; a close() on another
// thread meanwhile must not return before it has (its caller expects what close() promises), nor wait for the
// engine the first one is about to destroy. It waits here instead, until the first one ends, whether it let
// the engine go or was interrupted. Owned by the session; the closing threads call it, mutex_ is a leaf.
class CloseAttempts {
  public:
    // The attempt of the calling thread begins; with the interpreter lock held, and none begun elsewhere.
    void begin() { closer_ = std::this_thread::get_id(); }

    // The attempt ends, on the thread that began it, with the interpreter lock held.
    void end() {
        closer_.reset();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++ended_;
        }
        ended_signal_.notify_all();
    }

    // Whether an attempt is in progress on another thread; with the interpreter lock held. An attempt of this
    // thread's own (close() from a signal handler that interrupted it) is not waited for: it could never end.
    bool elsewhere() const { return closer_ && *closer_ != std::this_thread::get_id(); }
    bool in_progress() const { return closer_.has_value(); }

    // The attempts ended so far; with the interpreter lock held, before waiting_past.
    std::uint64_t ended() {
        std::lock_guard<std::mutex> lock(mutex_);
        return ended_;
    }

    // True once more than `seen` attempts have ended, false after `timeout`; without the interpreter lock.
    bool waiting_past(std::uint64_t seen, std::chrono::nanoseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return ended_signal_.wait_for(lock, timeout, [&] { return ended_ > seen; });
    }

  private:
    std::optional<std::thread::id> closer_;  // the thread whose close() is in progress; the interpreter lock
    std::mutex mutex_;                       // guards ended_
    std::condition_variable ended_signal_;   // end() signals the close() calls waiting_past
    std::uint64_t ended_ = 0;                // attempts ended
};

}  // namespace vusk::pybind_module
