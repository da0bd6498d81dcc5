// Core exclusivity across the process, and the automatic core's two rules.
#include "cores.hpp"

#include <new>
#include <random>

#include "exports.hpp"
#include "process_wide.hpp"

namespace rksim {

NpuCores& npu_cores() { return process_wide<NpuCores>(); }

uint32_t NpuCores::claimed_before(Queue::const_iterator self) const {
    uint32_t claimed = 0;
    for (auto it = waiting_.begin(); it != self; ++it) claimed |= *it;
    return claimed;
}

template <class Pick>
uint32_t NpuCores::take_in_turn(uint32_t cores, const std::function<void(uint32_t)>& on_wait, Pick pick) {
    std::unique_lock<std::mutex> lock(mutex_);
    uint32_t taken = pick(busy_ | claimed_before(waiting_.end()));
    if (taken == 0) {
        // The hook may lock other state (the trace): never under this lock, which fork() handlers take.
        const auto self = waiting_.insert(waiting_.end(), cores);
        lock.unlock();
        on_wait(cores);
        lock.lock();
        // Cores an older waiter needs are as good as busy: taking one would let this run pass it.
        idle_cv_.wait(lock, [&] { return (taken = pick(busy_ | claimed_before(self))) != 0; });
        waiting_.erase(self);
        // Younger waiters that this one held back may now go.
        idle_cv_.notify_all();
    }
    busy_ |= taken;
    return taken;
}

void NpuCores::take(uint32_t wanted, const std::function<void(uint32_t)>& on_wait) {
    take_in_turn(wanted, on_wait, [&](uint32_t unavailable) { return unavailable & wanted ? 0 : wanted; });
}

uint32_t NpuCores::take_lowest_idle(uint32_t among, const std::function<void(uint32_t)>& on_wait) {
    return take_in_turn(among, on_wait, [&](uint32_t unavailable) {
        const uint32_t idle = among & ~unavailable;
        return idle & (~idle + 1);
    });
}

void NpuCores::release(uint32_t taken) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        busy_ &= ~taken;
    }
    idle_cv_.notify_all();
}

void NpuCores::before_fork() { npu_cores().mutex_.lock(); }

void NpuCores::after_fork_in_parent() { npu_cores().mutex_.unlock(); }

// The parent's runs hold cores in threads the child does not have, and may be counted as the condition
// variable's waiters: the child gets idle cores and a new condition variable, the old one left, not
// destroyed (glibc can block destroying one with waiters).
void NpuCores::after_fork_in_child() {
    NpuCores& cores = npu_cores();
    new (&cores.idle_cv_) std::condition_variable;
    cores.busy_ = 0;
    // The entries belong to the parent's waiting threads; the nodes are left, as the condition variable is.
    new (&cores.waiting_) Queue;
    cores.mutex_.unlock();
}

bool CorePool::accepts(uint32_t mask) const {
    if (mask == RKNN_NPU_CORE_AUTO || mask == RKNN_NPU_CORE_ALL) return true;
    return (mask & ~all()) == 0;
}

namespace {

// One of the model's `count` cores, uniformly; each thread has its own generator, so no lock is needed.
uint32_t random_core(uint32_t count) {
    thread_local std::minstd_rand generator{std::random_device{}()};
    return std::uniform_int_distribution<uint32_t>(0, count - 1)(generator);
}

}  // namespace

uint32_t CorePool::acquire(uint32_t mask, const std::function<void(uint32_t)>& on_wait) const {
    NpuCores& cores = npu_cores();
    if (mask == RKNN_NPU_CORE_AUTO) {
        if (auto_core_ == AutoCore::Idle) return cores.take_lowest_idle(all(), on_wait);
        const uint32_t picked = 1u << random_core(count_);
        cores.take(picked, on_wait);
        return picked;
    }
    const uint32_t wanted = mask == RKNN_NPU_CORE_ALL ? all() : mask;
    cores.take(wanted, on_wait);
    return wanted;
}

}  // namespace rksim
