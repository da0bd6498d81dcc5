// run_pipeline and drain_pipeline: each calling thread's `depth` requests in flight, results oldest first;
// included only by pybind_module.cpp.
#pragma once

#include <cstddef>
#include <deque>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "common.hpp"
#include "entry_guard.hpp"
#include "pipelines.hpp"
#include "run_sync.hpp"
#include "session.hpp"
#include "waits.hpp"

namespace vusk::pybind_module {

// The DrainError type of _core: a RuntimeError whose `results` are those delivered before the failure.
py::handle& drain_error_type() {
    static py::handle type;  // made once by register_drain_error, never released
    return type;
}

void register_drain_error(py::module_& m) {
    drain_error_type() = PyErr_NewExceptionWithDoc(
        "vusk_tolvane_nimbat_async._core.DrainError",
        "Raised by drain_pipeline() when a request failed (\"Inference failed\") or was dropped by a\n"
        "close (\"session is closed\"). results holds the results of the requests before it, oldest\n"
        "first, as drain_pipeline() would have returned them; the requests after it are dropped.",
        PyExc_RuntimeError, nullptr);
    if (!drain_error_type()) throw py::error_already_set();
    m.add_object("DrainError", drain_error_type());
}

// Raises DrainError(text) with `results`, the outputs of the requests drained before the failed one.
[[noreturn]] void raise_drain_error(const std::string& text, py::list results) {
    py::object error = drain_error_type()(text);
    error.attr("results") = std::move(results);
    PyErr_SetObject(drain_error_type().ptr(), error.ptr());
    throw py::error_already_set();
}

py::object InferenceSession::run_pipeline(py::object input_feed, std::size_t depth, bool reset) {
    const EntryGuard entry = enter(Call::run_pipeline);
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
    const EntryGuard entry = enter(Call::drain_pipeline);
    // Taken out first: whatever ends the drain early (a failed request, a signal) drops the rest with it.
    std::deque<PendingResult> pending = pipelines_->take_own();
    py::list results;
    for (PendingResult& request : pending) {
        std::string failure = "Inference failed";
        try {
            const TaskResult result = wait_for_future(request.future);
            if (!result.first.empty()) {
                results.append(outputs_to_python(result.first, result.second));
                continue;
            }
        } catch (const py::error_already_set&) {
            throw;  // a signal handler's exception, or one of building the outputs
        } catch (const std::runtime_error& error) {
            failure = error.what();  // "session is closed": the request was dropped unrun
        }
        raise_drain_error(failure, std::move(results));
    }
    return results;
}

// DrainError in the module, and run_pipeline and drain_pipeline among the session's methods.
void bind_run_pipeline(py::module_& m, py::class_<InferenceSession>& session) {
    register_drain_error(m);
    session
        .def("run_pipeline", &InferenceSession::run_pipeline, py::arg("input_feed"), py::arg("depth") = 3,
             py::arg("reset") = false,
             "run_pipeline(self, input_feed, depth=3, reset=False)\n"
             "--\n"
             "\n"
             "Pipeline mode. Returns None until the pipeline is filled, then returns\n"
             "the oldest pending result. Use reset=True to clear the pipeline.")
        .def("drain_pipeline", &InferenceSession::drain_pipeline,
             "drain_pipeline(self)\n"
             "--\n"
             "\n"
             "Wait for every request still in the calling thread's pipeline (each thread\n"
             "has its own) and return their results, oldest first: a list with one entry\n"
             "per request, each what run_pipeline would have returned for it (empty when\n"
             "nothing is in flight). The pipeline is empty afterwards; the next\n"
             "run_pipeline starts filling it. A failed request raises DrainError, a\n"
             "RuntimeError ('Inference failed', or 'session is closed' for a request a close\n"
             "dropped) whose results are those of the requests before it, oldest first; the\n"
             "requests after it are dropped.");
}

}  // namespace vusk::pybind_module
