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

namespace {

bool InferenceSession::wait(std::optional<double> timeout) {
    const EntryGuard entry = enter(CallKind::waits);
    if (timeout && std::isnan(*timeout)) throw std::runtime_error("timeout must be a number of seconds");
    // Requests accepted from now on, from any thread, are not waited for.
    const std::uint64_t accepted = engine_->acceptedCount();
    const auto start = std::chrono::steady_clock::now();
    // Past about 292 years the clock's arithmetic would overflow: that is no timeout at all.
    const bool forever = !timeout || *timeout > 1e9;
    const auto limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(forever ? 0.0 : std::max(*timeout, 0.0)));
    bool delivered = false;
    wait_running_signal_handlers([&](auto slice) {
        if (forever) return delivered = engine_->waitForDelivery(accepted, slice);
        const auto left = limit - (std::chrono::steady_clock::now() - start);
        delivered = engine_->waitForDelivery(accepted, std::min<std::chrono::nanoseconds>(slice, left));
        return delivered || std::chrono::steady_clock::now() - start >= limit;
    });
    return delivered;
}

// Closing takes three steps: no new request is taken (at once, on every thread), what was accepted is
// delivered (or, with `wait` false, what is still queued is dropped and the runs in hand finish), and the
// engine is let go once no other thread's call uses it. Where this thread may not wait (see EntryGuard), or
// is itself inside a call of this session, the last two steps happen on a helper thread and close returns
// at once. Interrupted while it waits, the session stays closed and a later close() goes on from there. A
// close() while another thread's is in progress waits for that one to end, and then goes on from there too.
void InferenceSession::close(bool wait) {
    const EntryGuard entry = enter(CallKind::closes);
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

    const bool here = entry.may_wait() && !users_->includes_this_thread();
    // In a forked child the engine's locks may be held by the parent's threads, which the child has not.
    if (engine_->created_in_this_process()) engine_->stopAccepting(!wait);
    const std::uint64_t accepted = engine_->acceptedCount();
    if (here) {
        wait_running_signal_handlers([&](auto slice) { return engine_->waitForDelivery(accepted, slice); });
        wait_running_signal_handlers([&](auto slice) { return users_->wait_until_empty(slice); });
    }
    final_stats_ = engine_->stats();
    release_engine(here, accepted);
}

void InferenceSession::enter_block() const { const EntryGuard entry = enter(CallKind::metadata); }

}  // namespace
