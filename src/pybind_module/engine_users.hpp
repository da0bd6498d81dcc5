// The threads inside a session's calls that use its engine, so that close() can wait for them to leave; only
// by pybind_module.cpp.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "common.hpp"

namespace vusk::pybind_module {

// Every call that waits or submits uses the engine without the interpreter lock for a while, so close() may
// release the engine only once the last of them has left. Shared by the session and the thread close()
// hands the release to, when it cannot wait itself. Any thread; mutex_ is a leaf, taken with or without the
// interpreter lock.
class EngineUsers {
  public:
    // Counts the calling thread in for the scope of one call; enter with the interpreter lock held, after
    // the session was found open.
    class Inside {
      public:
        explicit Inside(EngineUsers& users) : users_(users) {
            std::lock_guard<std::mutex> lock(users_.mutex_);
            users_.inside_.push_back(std::this_thread::get_id());
        }
        ~Inside() {
            {
                std::lock_guard<std::mutex> lock(users_.mutex_);
                auto& inside = users_.inside_;
                inside.erase(std::find(inside.begin(), inside.end(), std::this_thread::get_id()));
            }
            users_.left_.notify_all();
        }
        Inside(const Inside&) = delete;
        Inside& operator=(const Inside&) = delete;

      private:
        EngineUsers& users_;
    };

    // True when the calling thread is itself inside a call (close() from a signal handler or a __del__ that
    // interrupted one): it cannot wait for itself to leave.
    bool includes_this_thread() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::find(inside_.begin(), inside_.end(), std::this_thread::get_id()) != inside_.end();
    }

    // True once no call is inside, false after `timeout`.
    bool wait_until_empty(std::chrono::nanoseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return left_.wait_for(lock, timeout, [this] { return inside_.empty(); });
    }

  private:
    std::mutex mutex_;                     // guards inside_
    std::condition_variable left_;         // a call leaving signals close() and the release thread
    std::vector<std::thread::id> inside_;  // one entry per call inside, its thread's
};

}  // namespace vusk::pybind_module
