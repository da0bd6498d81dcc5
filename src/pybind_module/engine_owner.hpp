// Who owns a session's engine: the session and every call in progress, the last of them letting it go on a
// thread that may join it; included only by pybind_module.cpp.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "common.hpp"
#include "python_gate.hpp"

namespace vusk::pybind_module {

// The figures an engine had as it was let go, for get_stats() once nothing holds the engine any more. The
// last owner records them, on whichever thread; the session reads them with the interpreter lock held.
// mutex_ is a leaf.
class FinalStats {
  public:
    void record(Engine::Stats stats) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stats_ = std::move(stats);
        }
        recorded_.notify_all();
    }

    // The figures, once recorded: the last owner records them first thing, so a reader that found the
    // engine gone waits only for the moment between the last reference going and the record.
    Engine::Stats get() {
        std::unique_lock<std::mutex> lock(mutex_);
        recorded_.wait(lock, [this] { return stats_.has_value(); });
        return *stats_;
    }

  private:
    std::mutex mutex_;                    // guards stats_
    std::condition_variable recorded_;    // record() signals get()
    std::optional<Engine::Stats> stats_;  // set once, by the engine's last owner
};

// Says once on standard error, however many engines are left, that no thread could be started to shut one
// down; touches no Python.
void say_engine_left_running(const std::exception& error) {
    static std::atomic<bool> said{false};
    if (!said.exchange(true)) {
        std::fprintf(
            stderr,
            "vusk_tolvane_nimbat_async: a session dropped on an engine thread is left running and is "
            "not freed: no thread could be started to shut it down (%s)\n",
            error.what());
    }
}

// Whether this thread is a helper that holds an engine without the interpreter lock (hold_until_delivered).
// Every other holder lets its reference go with the lock held: a call's guard, the session, close().
bool& holds_engine_without_python() {
    thread_local bool helper = false;
    return helper;
}

// Destroys an engine whose last reference has gone, after recording its figures. A forked child leaks it:
// the engine's threads stayed in the parent, and its locks and runtime contexts are the parent's, so joining
// or destroying anything would hang or crash. On an engine's thread (inside a callback, or the release of
// what a request held), this engine's or another's, this thread cannot join itself, and the other engine's
// owner may be joining this engine's threads: a helper thread destroys it then, and when no thread can be
// started the engine is left to run on its own threads. Elsewhere it is destroyed here, without the
// interpreter lock, as its callback thread takes that lock to deliver and the engine joins that thread.
// Queued requests are dropped; the completions still to run use only the engine.
void destroy_engine(Engine* engine, FinalStats& final_stats) {
    final_stats.record(engine->stats());
    if (!engine->created_in_this_process()) return;
    if (Engine::runs_on_any_engine_thread()) {
        try {
            std::thread([engine] { delete engine; }).detach();
        } catch (
            const std::exception& error) {  // std::system_error, or std::bad_alloc for the thread's state
            say_engine_left_running(error);
        }
        return;
    }
    if (holds_engine_without_python()) {
        delete engine;
        return;
    }
    GilReleased nogil;
    delete engine;
}

// A new engine, owned from here by the shared references of the session and of the calls that use it; the
// last one to go destroys it (destroy_engine), recording its figures into `final_stats`.
std::shared_ptr<Engine> share_engine(std::unique_ptr<Engine> engine,
                                     std::shared_ptr<FinalStats> final_stats) {
    return std::shared_ptr<Engine>(engine.release(), [final_stats = std::move(final_stats)](Engine* owned) {
        destroy_engine(owned, *final_stats);
    });
}

// Holds `engine` on a thread of its own until every id below `deliver_first` has been handed over, for a
// close() that may not wait itself; whoever lets the engine go last destroys it. When no thread can be
// started, the reference is never let go and the engine is left running on its own threads.
void hold_until_delivered(std::shared_ptr<Engine> engine, std::uint64_t deliver_first) {
    auto* held = new std::shared_ptr<Engine>(std::move(engine));
    try {
        std::thread([held, deliver_first] {
            holds_engine_without_python() = true;
            while (!(*held)->waitForDelivery(deliver_first, std::chrono::seconds(1))) {
            }
            delete held;
        }).detach();
    } catch (const std::exception& error) {
        say_engine_left_running(error);
    }
}

}  // namespace vusk::pybind_module
