// The simulated NPU cores, which belong to the process, and the rules by which a model's runs take them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>

namespace rksim {

// How RKNN_NPU_CORE_AUTO chooses: any core at random, busy or not (the vendor's header), or the lowest idle
// one (a model-file choice, "auto_core": "idle").
enum class AutoCore { Random, Idle };

// The process's simulated NPU: its cores, shared by every context of every model, so a core never runs two
// jobs at once whichever models they come from. Core c of every model is the same core. Runs waiting for a
// core get it in the order they came, as jobs queued to a core's driver do: a freed core goes to the oldest
// run waiting for it, never to whichever thread wakes first. Any thread may call it; a forked child starts
// with every core idle and nothing waiting (the parent's runs are not the child's).
class NpuCores {
  public:
    // Waits until every core of `wanted` is idle and takes them. `on_wait` is called, without any lock held,
    // with `wanted` when it has to wait.
    void take(uint32_t wanted, const std::function<void(uint32_t)>& on_wait);
    // Waits until one core of `among` is idle and takes the lowest of them; returns it as a bit.
    uint32_t take_lowest_idle(uint32_t among, const std::function<void(uint32_t)>& on_wait);
    // Hands back cores taken and wakes the runs waiting for them.
    void release(uint32_t taken);

    static void before_fork();
    static void after_fork_in_parent();
    static void after_fork_in_child();

  private:
    // Per waiting run, the cores it waits for (all of them, or one of them for the lowest idle).
    using Queue = std::list<uint32_t>;

    // Takes the cores `pick` finds among those neither busy nor waited for by an older run; when it finds
    // none, queues the run as waiting for `cores` and waits for its turn.
    template <class Pick>
    uint32_t take_in_turn(uint32_t cores, const std::function<void(uint32_t)>& on_wait, Pick pick);
    // Cores that runs queued before `self` wait for, which this one must leave to them.
    uint32_t claimed_before(Queue::const_iterator self) const;

    std::mutex mutex_;                 // guards busy_ and waiting_
    std::condition_variable idle_cv_;  // release and a waiter's leaving signal the takers to look again
    uint32_t busy_ = 0;                // one bit per core that runs a job now
    Queue waiting_;                    // runs waiting for cores, oldest first; each entry its waiter's
};

// The process's one NpuCores.
NpuCores& npu_cores();

// A model's view of the NPU: how many of the process's cores it may name and how AUTO picks among them.
// Shared by every context of the model; immutable, so any thread may call it.
class CorePool {
  public:
    CorePool(uint32_t count, AutoCore auto_core) : count_(count), auto_core_(auto_core) {}

    uint32_t count() const { return count_; }

    // Bit mask of every core the model has.
    uint32_t all() const { return count_ >= 32 ? ~0u : (1u << count_) - 1; }

    // True when `mask` is one the model can use: 0 (auto), 0xFFFF (all of them) or a set of its cores.
    bool accepts(uint32_t mask) const;

    // Waits until the cores `mask` asks for are idle and takes them; returns the cores taken as bits.
    // `on_wait` hears of the cores a run waits for, when it waits.
    uint32_t acquire(uint32_t mask, const std::function<void(uint32_t)>& on_wait) const;

    // Hands back cores taken by acquire.
    void release(uint32_t taken) const { npu_cores().release(taken); }

  private:
    const uint32_t count_;
    const AutoCore auto_core_;
};

// Holds the cores of one run and gives them back when it goes.
class CoreLease {
  public:
    CoreLease(const CorePool& pool, uint32_t mask, const std::function<void(uint32_t)>& on_wait)
        : pool_(pool), taken_(pool.acquire(mask, on_wait)) {}
    ~CoreLease() { pool_.release(taken_); }
    CoreLease(const CoreLease&) = delete;
    CoreLease& operator=(const CoreLease&) = delete;

    uint32_t taken() const { return taken_; }

  private:
    const CorePool& pool_;
    const uint32_t taken_;
};

}  // namespace rksim
