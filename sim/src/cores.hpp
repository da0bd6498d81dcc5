// The simulated NPU cores of one model and the leases runs take on them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace rksim {

// Which of a model's cores are busy. Shared by every context of the model; any thread may call it.
class CorePool {
  public:
    explicit CorePool(uint32_t count) : count_(count) {}

    uint32_t count() const { return count_; }

    // Bit mask of every core the pool has.
    uint32_t all() const { return count_ >= 32 ? ~0u : (1u << count_) - 1; }

    // True when `mask` is one the pool can serve: 0 (any core), 0xFFFF (all of them) or a set of its cores.
    bool accepts(uint32_t mask) const;

    // Waits until the cores `mask` asks for are idle and takes them; returns the cores taken as bits.
    // Auto (0) takes the lowest idle core.
    uint32_t acquire(uint32_t mask);

    // Hands back cores taken by acquire and wakes the runs waiting for them.
    void release(uint32_t taken);

  private:
    const uint32_t count_;
    std::mutex mutex_;                 // guards busy_
    std::condition_variable idle_cv_;  // release signals acquire that cores became idle
    uint32_t busy_ = 0;                // one bit per core that runs a job now
};

// Holds the cores of one run and gives them back when it goes.
class CoreLease {
  public:
    CoreLease(CorePool& pool, uint32_t mask) : pool_(pool), taken_(pool.acquire(mask)) {}
    ~CoreLease() { pool_.release(taken_); }
    CoreLease(const CoreLease&) = delete;
    CoreLease& operator=(const CoreLease&) = delete;

    uint32_t taken() const { return taken_; }

  private:
    CorePool& pool_;
    const uint32_t taken_;
};

}  // namespace rksim
