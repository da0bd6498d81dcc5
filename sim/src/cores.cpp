// Core exclusivity across the process, and the automatic core's two rules.
#include "cores.hpp"

#include <new>
#include <random>

#include "exports.hpp"
#include "process_wide.hpp"

namespace rksim {

NpuCores& npu_cores() { return process_wide<NpuCores>(); }

void NpuCores::take(uint32_t wanted, const std::function<void(uint32_t)>& on_wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (busy_ & wanted) {
        // The hook may lock other state (the trace): never under this lock, which fork() handlers take.
        lock.unlock();
        on_wait(wanted);
        lock.lock();
    }
    idle_cv_.wait(lock, [&] { return (busy_ & wanted) == 0; });
    busy_ |= wanted;
}

uint32_t NpuCores::take_lowest_idle(uint32_t among, const std::function<void(uint32_t)>& on_wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    if ((busy_ & among) == among) {
        lock.unlock();
        on_wait(among);
        lock.lock();
    }
    idle_cv_.wait(lock, [&] { return (busy_ & among) != among; });
    const uint32_t idle = among & ~busy_;
    const uint32_t lowest = idle & (~idle + 1);
    busy_ |= lowest;
    return lowest;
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
