// Which session's callback thread waits in a blocking call on which other session, so that two callbacks
// never wait for each other; only by pybind_module.cpp.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "common.hpp"

namespace vusk::pybind_module {

// A call that waits (of kind waits in kCalls, or a wait for a future of submit), made inside a callback,
// holds that engine's callback thread until another engine delivers its result. When that other engine's
// callback thread is itself held, directly or along a chain, by a call waiting on the first one, neither
// result can ever be delivered. The table holds one edge per held callback thread; every access is made
// with the interpreter lock held, which serialises them (and is the one lock a forked child can rely on).
class CallbackWaits {
  public:
    // The engine whose user callback runs on this thread, or null; set only for the callback's duration.
    static const Engine*& running_callback() {
        thread_local const Engine* engine = nullptr;
        return engine;
    }

    // An engine as the opaque number Python holds (a future of submit): never turned back into a pointer.
    static std::uintptr_t number_of(const Engine* engine) { return reinterpret_cast<std::uintptr_t>(engine); }

    // Marks this thread as running a callback of `engine` until the scope ends.
    class InCallback {
      public:
        explicit InCallback(const Engine* engine) : previous_(running_callback()) {
            running_callback() = engine;
        }
        ~InCallback() { running_callback() = previous_; }
        InCallback(const InCallback&) = delete;
        InCallback& operator=(const InCallback&) = delete;

      private:
        const Engine* previous_;
    };

    // True when the calling thread runs a callback and `target` waits, along the recorded edges, for this
    // thread's engine: a wait for `target` here would close the circle, and neither could ever be served.
    static bool would_wait_for_itself(const Engine* target) {
        const Engine* waiter = running_callback();
        return waiter && reaches(table(), target, waiter);
    }

    // Records, for the scope, that the calling thread (when it runs a callback) waits for `target`; asked
    // would_wait_for_itself first, with the interpreter lock held since.
    class Waiting {
      public:
        explicit Waiting(const Engine* target) : waiter_(running_callback()) {
            if (waiter_) table()[waiter_] = target;
        }
        ~Waiting() {
            if (waiter_) table().erase(waiter_);
        }
        Waiting(const Waiting&) = delete;
        Waiting& operator=(const Waiting&) = delete;

      private:
        const Engine* waiter_;
    };

  private:
    using Edges = std::unordered_map<const Engine*, const Engine*>;

    static Edges& table() {
        static Edges* edges = new Edges;  // never destroyed: engine threads may outlive statics
        return *edges;
    }

    // True when following the edges from `from` arrives at `to`. The edges form no cycle (one is refused
    // before it closes), so the walk ends; the bound only guards against a table gone wrong.
    static bool reaches(const Edges& edges, const Engine* from, const Engine* to) {
        for (std::size_t steps = 0; from && steps <= edges.size(); ++steps) {
            if (from == to) return true;
            const auto next = edges.find(from);
            from = next == edges.end() ? nullptr : next->second;
        }
        return false;
    }
};

}  // namespace vusk::pybind_module
