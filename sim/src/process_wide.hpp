// The one instance of a process-wide state, made on first use and kept consistent across fork().
#pragma once

#include <pthread.h>

namespace rksim {

// Returns the process's one T, made on first use and never destroyed, so calls made during static
// destruction still find it. Making it registers T's static fork handlers: before_fork in the forking
// thread, then after_fork_in_parent or, in the child, after_fork_in_child. Any thread may call it.
template <class T>
T& process_wide() {
    static T* const instance = [] {
        auto* fresh = new T;
        pthread_atfork(T::before_fork, T::after_fork_in_parent, T::after_fork_in_child);
        return fresh;
    }();
    return *instance;
}

}  // namespace rksim
