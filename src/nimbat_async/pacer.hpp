// Pacing: submissions spaced by the average run time over the cores that share the work; included only
// through nimbat_async.hpp, ahead of the engine's class, which holds one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

#ifndef VUSK_NIMBAT_ASYNC_PARTS
#error "include nimbat_async.hpp, not one of its parts"
#endif

namespace vusk::rk {

// Spaces submissions by the measured run time divided by the cores that run them. Submitters (any thread)
// ask what is left of the interval and take a slot under the pacer's own lock; workers record each run's
// time into an atomic average without it. A disabled pacer never paces, records nothing and takes no lock.
// Made by the engine's owner; every member may be called from any thread, holding no other lock.
class Pacer {
  public:
    // Whether an ask starts the next interval: a submission does, a waiter only looks.
    enum class Slot { take, look };

    // `cores`: how many distinct cores the tasks are spread over, the divisor of the average (0 reads 1).
    Pacer(bool enabled, std::size_t cores)
        : enabled_(enabled),
          cores_(cores > 0 ? cores : 1),
          last_slot_(enabled ? VUSK_NIMBAT_CLOCK_NOW() : Time{}) {}

    Pacer(const Pacer&) = delete;
    Pacer& operator=(const Pacer&) = delete;

    bool enabled() const { return enabled_; }

    // What is left of the interval since the last slot was taken, zero or less once a request may go (zero
    // without an average yet, or disabled); when nothing is left and `slot` says take, the next interval
    // starts now.
    std::chrono::microseconds left(Slot slot) {
        if (!enabled_) return std::chrono::microseconds(0);
        std::lock_guard<std::mutex> lock(mutex_);
        const std::chrono::microseconds left = left_locked();
        if (left.count() <= 0 && slot == Slot::take) last_slot_ = VUSK_NIMBAT_CLOCK_NOW();
        return left;
    }

    // Counts one successful run's time into the average: the first run whole, each later one at 5%.
    void record(std::chrono::steady_clock::duration run_time) {
        if (!enabled_) return;
        const auto sample =
            static_cast<float>(std::chrono::duration_cast<std::chrono::microseconds>(run_time).count());
        // Separate load and store: a concurrent update from another worker may be lost, which pacing
        // tolerates.
        const float avg = avg_run_us_.load();
        avg_run_us_.store(avg == 0.0f ? sample : avg * 0.95f + sample * 0.05f);
    }

  private:
    using Time = std::chrono::steady_clock::time_point;

    std::chrono::microseconds left_locked() const {
        const float avg = avg_run_us_.load();
        if (avg <= 0.0f) return std::chrono::microseconds(0);
        const auto interval = static_cast<int64_t>(avg / static_cast<float>(cores_));
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::microseconds>(VUSK_NIMBAT_CLOCK_NOW() - last_slot_)
                .count();
        return std::chrono::microseconds(interval - elapsed);
    }

    const bool enabled_;
    const std::size_t cores_;              // distinct scheduled cores, at least 1
    std::atomic<float> avg_run_us_{0.0f};  // workers store run times, submitters read them
    std::mutex mutex_;                     // serialises the submitters' asks; guards last_slot_
    Time last_slot_;                       // when the last slot was taken
};

}  // namespace vusk::rk
