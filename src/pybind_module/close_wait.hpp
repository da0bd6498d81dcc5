// wait(), close() and the with block: waiting until what was accepted has been delivered, then letting the
// engine go; included only by pybind_module.cpp.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>

#include "close_attempts.hpp"
#include "common.hpp"
#include "entry_guard.hpp"
#include "session.hpp"
#include "waits.hpp"

namespace vusk::pybind_module {

bool InferenceSession::wait(std::optional<double> timeout) {
    const EntryGuard entry = enter(Call::wait);
    Engine& engine = entry.engine();
    if (timeout && std::isnan(*timeout)) throw std::runtime_error("timeout must be a number of seconds");
    // Requests accepted from now on, from any thread, are not waited for.
    const std::uint64_t accepted = engine.acceptedCount();
    const auto start = std::chrono::steady_clock::now();
    // Past about 292 years the clock's arithmetic would overflow: that is no timeout at all.
    const bool forever = !timeout || *timeout > 1e9;
    const auto limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(forever ? 0.0 : std::max(*timeout, 0.0)));
    bool delivered = false;
    wait_running_signal_handlers([&](auto slice) {
        if (forever) return delivered = engine.waitForDelivery(accepted, slice);
        const auto left = limit - (std::chrono::steady_clock::now() - start);
        delivered = engine.waitForDelivery(accepted, std::min<std::chrono::nanoseconds>(slice, left));
        return delivered || std::chrono::steady_clock::now() - start >= limit;
    });
    return delivered;
}

// Closing takes three steps: no new request is taken (at once, on every thread), what was accepted is
// delivered (or, with `wait` false, what is still queued is dropped and the runs in hand finish), and the
// session lets go of its reference to the engine, which it destroys itself once no other thread's call uses
// it. Where this thread may not wait (see EntryGuard), or is itself inside a call of this session, a helper
// thread holds the engine until what was accepted is delivered, and close returns at once; the last of the
// helper and the calls in progress to let the engine go destroys it (engine_owner.hpp). Interrupted while it
// waits, the session stays closed and a later close() goes on from there. A close() while another thread's is
// in progress waits for that one to end, and then goes on from there too.
void InferenceSession::close(bool wait) {
    const EntryGuard entry = enter(Call::close);
    // Not from inside a call of this session (close() in an __array__ of its input, or in a signal handler
    // that interrupted a run): the close in progress waits for that call to leave.
    while (entry.may_wait() && !users_->includes_this_thread() && close_attempts_.elsewhere()) {
        const std::uint64_t seen = close_attempts_.ended();
        wait_running_signal_handlers([&](auto slice) { return close_attempts_.waiting_past(seen, slice); });
    }
    if (!engine_ || close_attempts_.in_progress()) return;
    close_attempts_.begin();
    struct Done {
        CloseAttempts& attempts;
        ~Done() { attempts.end(); }
    } done{close_attempts_};
    closed_ = true;
    // The session's reference stays in engine_ until the end: a close interrupted while it waits leaves the
    // session closed with its engine, and a later close() goes on from there.
    std::shared_ptr<Engine> engine = engine_;

    const bool here = entry.may_wait() && !users_->includes_this_thread();
    // In a forked child the engine's locks may be held by the parent's threads, which the child has not.
    const bool ours = engine->created_in_this_process();
    if (ours) engine->stopAccepting(!wait);
    const std::uint64_t accepted = engine->acceptedCount();
    if (here) {
        wait_running_signal_handlers([&](auto slice) { return engine->waitForDelivery(accepted, slice); });
        wait_running_signal_handlers([&](auto slice) { return users_->wait_until_empty(slice); });
    }
    closed_engine_ = engine;
    engine_.reset();
    if (!here && ours) hold_until_delivered(std::move(engine), accepted);
    // Here the last reference, once the calls have left: the engine is destroyed now (engine_owner.hpp).
    engine.reset();
}

void InferenceSession::enter_block() const { const EntryGuard entry = enter(Call::enter); }

// wait, close and the with block among the session's methods.
void bind_close_wait(py::class_<InferenceSession>& session) {
    session
        .def("wait", &InferenceSession::wait, py::arg("timeout") = py::none(),
             "wait(self, timeout=None)\n"
             "--\n"
             "\n"
             "Wait until every request accepted so far, from any thread, has been delivered:\n"
             "its callback has returned, its future or run() call has its result. Returns True,\n"
             "or False when timeout seconds pass first. Refused in the session's own callback.")
        .def("close", &InferenceSession::close, py::arg("wait") = true,
             "close(self, wait=True)\n"
             "--\n"
             "\n"
             "Close the session: new requests raise RuntimeError('session is closed'). With\n"
             "wait=True every accepted request is delivered first; wait=False drops what is\n"
             "still queued. Then the runtime contexts and threads are released. Called again,\n"
             "it does nothing. In the session's own callback it returns at once, and the rest\n"
             "happens once the callback has returned. Names, inputs, outputs, options, repr and\n"
             "get_stats() still work afterwards.")
        .def(
            "__enter__",
            [](py::object self) {
                self.cast<const InferenceSession&>().enter_block();
                return self;
            },
            "__enter__(self)\n--\n\nReturn the session, for a with block that closes it.")
        .def(
            "__exit__",
            [](InferenceSession& session, py::object, py::object, py::object) { session.close(true); },
            py::arg("exc_type"), py::arg("exc_value"), py::arg("traceback"),
            "__exit__(self, exc_type, exc_value, traceback)\n--\n\nclose(wait=True).");
}

}  // namespace vusk::pybind_module
