// submit: a concurrent.futures.Future per request, running from the moment it is accepted; included only by
// pybind_module.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "admission.hpp"
#include "callback_waits.hpp"
#include "common.hpp"
#include "entry_guard.hpp"
#include "python_completion.hpp"
#include "request.hpp"
#include "session.hpp"
#include "waits.hpp"

namespace vusk::pybind_module {

py::object runtime_error_object(const char* text) {
    return py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(text);
}

// Resolves the future with what run() would return, or fails it with what run() would raise. On the
// callback thread, through make_python_completion; the future's done callbacks run there too, as a thread
// pool's run on its worker.
struct DeliverToFuture {
    void operator()(Engine& engine, std::uint64_t id, OutputBuffers outputs, py::object& future,
                    const std::vector<std::size_t>& indices) const {
        py::object results;
        try {
            results = task_results(engine, id, outputs, indices);
        } catch (py::error_already_set& error) {
            future.attr("set_exception")(error.value());
            return;
        } catch (const std::exception& error) {
            future.attr("set_exception")(runtime_error_object(error.what()));
            return;
        }
        future.attr("set_result")(results);
    }

    void dropped(py::object& future, const std::vector<std::size_t>&) const {
        future.attr("set_exception")(runtime_error_object(kSessionClosed));
    }

    void replaced(py::object& future, const std::vector<std::size_t>&) const {
        future.attr("set_exception")(py::handle(admission_errors().frame_dropped)(kFrameDropped));
    }
};

py::object InferenceSession::submit(py::object output_names, py::object input_feed, py::object run_options,
                                    bool block, py::object timeout, bool latest) {
    const EntryGuard entry = enter(Call::submit);
    const auto limit = room_limit(block, timeout);
    if (parse_dispatch_batch_flag(run_options)) {
        throw std::runtime_error("submit does not support vusk_vandor_dispatch_batch=True");
    }
    std::vector<std::size_t> indices = resolve_output_indices(output_names, output_names_);
    std::vector<ParsedInput> inputs = parse_input_feed(input_feed, false);
    // A concurrent.futures.Future that refuses result() on this engine's callback thread, which resolves it.
    py::object future = py::module_::import("vusk_tolvane_nimbat_async._futures")
                            .attr("SessionFuture")(CallbackWaits::number_of(&entry.engine()));
    // Running before anyone sees it: as a thread pool's, it can no longer be cancelled.
    future.attr("set_running_or_notify_cancel")();
    const PythonCompletion completion =
        make_python_completion(entry.engine(), DeliverToFuture{}, future, std::move(indices));
    // Waits for room as run() does, without the interpreter lock, by default without a limit.
    submit_as_asked(entry.engine(), inputs, completion, latest, limit, kSubmitTimedOut);
    return future;
}

// submit among the session's methods.
void bind_run_submit(py::class_<InferenceSession>& session) {
    session.def("submit", &InferenceSession::submit, py::arg("output_names"), py::arg("input_feed"),
                py::arg("run_options") = py::none(), py::kw_only(), py::arg("block") = true,
                py::arg("timeout") = py::none(), py::arg("latest") = false,
                "submit(self, output_names, input_feed, run_options=None, *, block=True, timeout=None, "
                "latest=False)\n"
                "--\n"
                "\n"
                "Submit one request and return a concurrent.futures.Future of its outputs.\n"
                "\n"
                "The future resolves to what run(output_names, input_feed) returns, or fails with\n"
                "what it raises; concurrent.futures.wait() and as_completed() work on it. It is\n"
                "running from the moment the request is accepted, so cancel() returns False.\n"
                "Waits for room in the queue as run does, by default without a limit; block and\n"
                "timeout are run_async's (QueueFull when there is no room in time), and so is\n"
                "latest, whose replaced frame's future fails with FrameDropped. Batch dispatch is\n"
                "not available here.");
}

}  // namespace vusk::pybind_module
