// The engine's figures: requests accepted and handed over, what it holds now, each worker's runs and busy
// time; included only through nimbat_async.hpp.
#pragma once

#include <chrono>

#ifndef VUSK_NIMBAT_ASYNC_PARTS
#error "include nimbat_async.hpp, not one of its parts"
#endif

namespace vusk::rk {

inline AsyncNimbat::Stats AsyncNimbat::stats() const {
    Stats s;
    // Each count only grows, and a task is accepted before it leaves the queue or is handed over: read in
    // this order, the later reads are never behind the earlier ones, so the differences are never negative.
    s.completed = completed_.load();
    s.failed = failed_.load();
    s.dropped = dropped_.load();
    const uint64_t dequeued = dequeued_.load();
    s.accepted = next_task_id_.load();
    s.queued = s.accepted - dequeued;
    s.in_flight = s.accepted - s.completed - s.failed - s.dropped;
    s.waiting_for_room = room_waits_.waiting();
    s.refused = refused_.load();
    s.timed_out = timed_out_.load();
    s.replaced = replaced_.load();
    for (const auto& memories : context_memory_) {
        for (const auto& memory : memories) s.copied_outputs += memory->copied_outputs();
    }
    const auto now = std::chrono::steady_clock::now();
    s.latency = latency_.percentiles(now);
    s.queue_wait = queue_wait_.percentiles(now);
    for (std::size_t i = 0; i < worker_cores_.size(); ++i) {
        WorkerStats worker;
        if (use_schedule_) worker.core = worker_cores_[i];
        worker.runs = worker_counters_[i].runs.load();
        worker.busy_seconds =
            std::chrono::duration<double>(std::chrono::nanoseconds(worker_counters_[i].busy_ns.load()))
                .count();
        s.workers.push_back(worker);
    }
    return s;
}

}  // namespace vusk::rk
