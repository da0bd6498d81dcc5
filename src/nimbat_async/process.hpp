// Which process an object was made in, told without a system call; included only through nimbat_async.hpp.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>

#ifndef VUSK_NIMBAT_ASYNC_PARTS
#error "include nimbat_async.hpp, not one of its parts"
#endif

namespace vusk::rk {

// The mark of the process that made its holder. A fork copies the mark into the child, where it no longer
// matches: a handler that the first mark registers counts every fork in the child it makes, so a child's
// count is always past its parent's at the fork, and a child's child's past that. Set once by its holder's
// constructor, then only read; any thread.
class ProcessStamp {
  public:
    ProcessStamp() : forks_seen_(forks_so_far()) {}

    // False in a process forked (once or several times over) from the one that made the stamp.
    bool is_this_process() const { return forks_seen_ == fork_count().load(std::memory_order_relaxed); }

  private:
    // Forks that led to this process; only the child handler changes it, in the new child.
    static std::atomic<std::uint64_t>& fork_count() {
        static std::atomic<std::uint64_t> count{0};
        return count;
    }

    static std::uint64_t forks_so_far() {
        // Registered before the first stamp exists: forks made earlier copy no stamp.
        static const bool counted = pthread_atfork(nullptr, nullptr, [] {
                                        fork_count().fetch_add(1, std::memory_order_relaxed);
                                    }) == 0;
        // Without the handler a child would pass for its parent; a stamp that cannot tell is refused.
        if (!counted) throw std::runtime_error("cannot register the fork handler");
        return fork_count().load(std::memory_order_relaxed);
    }

    std::uint64_t forks_seen_;  // fork_count() where the stamp was made
};

}  // namespace vusk::rk
