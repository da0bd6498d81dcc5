// Waits without the interpreter lock that still run Python's signal handlers, and the submission loop that
// waits for room; included only by pybind_module.cpp.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>

#include "common.hpp"
#include "entry_guard.hpp"
#include "python_gate.hpp"

namespace vusk::pybind_module {

// The thread Python runs signal handlers on: the main thread as threading names it when the module is
// imported, and in a forked child the thread that forked, which the child's interpreter makes its main
// thread.
std::atomic<unsigned long>& main_thread_ident() {
    static std::atomic<unsigned long> ident{0};
    return ident;
}

// How long a waiting main thread goes without running Python's signal handlers.
constexpr auto kSignalCheckInterval = std::chrono::milliseconds(50);
// The longest a refused submission sleeps between attempts, should a wake-up from the engine be missed.
constexpr auto kRoomRetryInterval = std::chrono::milliseconds(1);

// A Python signal handler raised while a call waited (KeyboardInterrupt, for Ctrl-C); its own type so that a
// call can undo what the interruption leaves half done. The Python error is the handler's exception.
class SignalRaised : public py::error_already_set {};

// Lets go of the interpreter lock until `ready(slice)` returns true; `ready` blocks for at most about `slice`
// and runs without the lock. Between slices the main thread (the only one Python runs signal handlers on)
// takes the lock back for a moment to run them; when one raises, the wait ends with SignalRaised and what was
// awaited is left to finish on its own. Called with the lock held; exceptions from `ready` pass through, the
// lock held again.
template <class Ready>
void wait_running_signal_handlers(Ready&& ready) {
    const bool runs_handlers = PyThread_get_thread_ident() == main_thread_ident().load();
    bool raised = false;
    {
        GilReleased nogil;
        while (!ready(kSignalCheckInterval)) {
            if (runs_handlers && !nogil.run_signal_handlers()) {
                raised = true;
                break;
            }
        }
    }
    if (raised) throw SignalRaised();
}

// The value of a ready `future`; a stored exception is rethrown. A promise broken unfulfilled is a request
// the engine dropped unrun, which only closing the session does.
template <class T>
T take_ready(std::future<T>& future) {
    try {
        return future.get();
    } catch (const std::future_error&) {
        throw std::runtime_error(kSessionClosed);
    }
}

// The value of `future`, waited for as wait_running_signal_handlers does (see take_ready).
template <class T>
T wait_for_future(std::future<T>& future) {
    wait_running_signal_handlers(
        [&](auto slice) { return future.wait_for(slice) == std::future_status::ready; });
    return take_ready(future);
}

// Offers one request to the engine with `try_submit` (true once queued) until it is accepted, sleeping after
// each refusal until the engine may have room. With a `limit`, false once a refusal comes `limit` or more
// after the first attempt (a zero limit: one attempt). Waits as wait_running_signal_handlers does;
// `try_submit` runs without the interpreter lock and its errors pass through.
template <class TrySubmit>
bool submit_when_room(Engine& engine, TrySubmit&& try_submit,
                      std::optional<std::chrono::steady_clock::duration> limit) {
    const auto start = std::chrono::steady_clock::now();
    bool accepted = false;
    wait_running_signal_handlers([&](auto slice) {
        const auto slice_end = std::chrono::steady_clock::now() + slice;
        for (;;) {
            if (try_submit()) return accepted = true;
            const auto now = std::chrono::steady_clock::now();
            if (limit && now - start >= *limit) return true;
            if (now >= slice_end) return false;
            engine.waitForRoom(kRoomRetryInterval);
        }
    });
    return accepted;
}

// Learns the main thread as the module is imported, and the thread that forked in a forked child (after the
// gate's own handler, which bind_python_gate registers first).
void bind_waits() {
    main_thread_ident() =
        py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    static const int fork_handler =
        pthread_atfork(nullptr, nullptr, [] { main_thread_ident() = PyThread_get_thread_ident(); });
    static_cast<void>(fork_handler);
}

}  // namespace vusk::pybind_module
