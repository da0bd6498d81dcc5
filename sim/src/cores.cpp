// Core exclusivity: a core never runs two jobs at once.
#include "cores.hpp"

#include "exports.hpp"

namespace rksim {

bool CorePool::accepts(uint32_t mask) const {
    if (mask == RKNN_NPU_CORE_AUTO || mask == RKNN_NPU_CORE_ALL) return true;
    return (mask & ~all()) == 0;
}

uint32_t CorePool::acquire(uint32_t mask) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (mask == RKNN_NPU_CORE_AUTO) {
        idle_cv_.wait(lock, [&] { return (busy_ & all()) != all(); });
        uint32_t idle = all() & ~busy_;
        // Isolates the lowest set bit: with cores 0b111 and busy 0b001, idle is 0b110 and this
        // gives 0b010.
        uint32_t lowest = idle & (~idle + 1);
        busy_ |= lowest;
        return lowest;
    }
    uint32_t wanted = mask == RKNN_NPU_CORE_ALL ? all() : mask;
    // Takes all wanted cores in one step and holds none while waiting, so overlapping requests
    // cannot deadlock.
    idle_cv_.wait(lock, [&] { return (busy_ & wanted) == 0; });
    busy_ |= wanted;
    return wanted;
}

void CorePool::release(uint32_t taken) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        busy_ &= ~taken;
    }
    // Waiters want different cores, so waking just one might pick a run that still cannot start.
    idle_cv_.notify_all();
}

}  // namespace rksim
