// run_pipeline and drain_pipeline: each calling thread's `depth` requests in flight, results oldest first;
// included only by pybind_module.cpp.
#pragma once

#include <cstddef>
#include <deque>
#include <future>
#include <optional>
#include <stdexcept>
#include <utility>

#include "common.hpp"
#include "entry_guard.hpp"
#include "pipelines.hpp"
#include "run_sync.hpp"
#include "session.hpp"
#include "waits.hpp"

namespace {

py::object InferenceSession::run_pipeline(py::object input_feed, std::size_t depth, bool reset) {
    const EntryGuard entry = enter(CallKind::waits);
    if (depth == 0) throw std::runtime_error("pipeline depth must be > 0");
    TaskResult result;
    try {
        std::future<TaskResult> future =
            submit_task_blocking(entry.engine(), parse_input_feed(input_feed, false));
        // Dropped requests keep running; their results are discarded on arrival.
        std::optional<PendingResult> oldest =
            pipelines_->push(PendingResult{std::move(future)}, depth, reset);
        if (!oldest) return py::none();
        result = wait_for_future(oldest->future);
    } catch (const SignalRaised&) {
        // Interrupted, the caller cannot tell which of its requests went in: it starts again from empty.
        pipelines_->take_own();
        throw;
    }
    if (result.first.empty()) throw std::runtime_error("Inference failed");
    return outputs_to_python(result.first, result.second);
}

py::list InferenceSession::drain_pipeline() {
    // A forked child's copy of the pipeline waits for threads it does not have.
    const EntryGuard entry = enter(CallKind::waits);
    // Taken out first: whatever ends the drain early (a failed request, a signal) drops the rest with it.
    std::deque<PendingResult> pending = pipelines_->take_own();
    py::list results;
    for (PendingResult& request : pending) {
        const TaskResult result = wait_for_future(request.future);
        if (result.first.empty()) throw std::runtime_error("Inference failed");
        results.append(outputs_to_python(result.first, result.second));
    }
    return results;
}

}  // namespace
