// run_async: time-limited submission, completions calling a Python callback; only by pybind_module.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "admission.hpp"
#include "common.hpp"
#include "entry_guard.hpp"
#include "python_completion.hpp"
#include "request.hpp"
#include "session.hpp"
#include "waits.hpp"

namespace vusk::pybind_module {

// Calls the user's callback with (results, user_data, err); an error in building the results, or a C++ one
// from the call, is passed on as err. On the callback thread, through make_python_completion.
struct DeliverToCallback {
    void operator()(Engine& engine, std::uint64_t id, OutputBuffers outputs, py::function& callback,
                    py::object& user_data, const std::vector<std::size_t>& indices) const {
        try {
            if (outputs.empty()) {
                callback(py::none(), user_data, "Inference failed");
                return;
            }
            py::list results = task_results(engine, id, outputs, indices);
            callback(results, user_data, "");
        } catch (py::error_already_set& error) {
            report(error, callback, user_data);
        } catch (const std::exception& error) {
            try {
                callback(py::none(), user_data, error.what());
            } catch (py::error_already_set& raised) {
                report(raised, callback, user_data);
            }
        }
    }

    // A frame of latest=True let go unrun: the callback learns it from err.
    void replaced(py::function& callback, py::object& user_data, const std::vector<std::size_t>&) const {
        try {
            callback(py::none(), user_data, kFrameDropped);
        } catch (py::error_already_set& error) {
            report(error, callback, user_data);
        }
    }

    // The report names the callback and the request, which the exception alone does not.
    static void report(py::error_already_set& error, py::handle callback, py::handle user_data) {
        report_unraisable(error, callback, "in run_async callback for user_data=" + short_repr(user_data));
    }
};

// Hands a request over as run_async's and submit's arguments say: `latest` into the frame slot when there
// is no room, else waiting for room up to `limit` (QueueFull past it). Without the interpreter lock.
void submit_as_asked(Engine& engine, const std::vector<ParsedInput>& inputs,
                     const PythonCompletion& completion, bool latest,
                     std::optional<std::chrono::steady_clock::duration> limit, const char* timed_out_text) {
    EngineRequest request(engine, inputs);
    if (latest) {
        GilReleased nogil;
        request.submit_latest(completion);
        return;
    }
    submit_within(engine, request, completion, limit, timed_out_text);
}

void InferenceSession::run_async(py::object output_names, py::object input_feed, py::object callback,
                                 py::object user_data, py::object run_options, bool block, py::object timeout,
                                 bool latest) {
    const EntryGuard entry = enter(Call::run_async);
    const auto limit = room_limit(block, timeout);
    if (callback.is_none() || !PyCallable_Check(callback.ptr())) {
        throw std::runtime_error("callback must be callable");
    }
    if (parse_dispatch_batch_flag(run_options)) {
        throw std::runtime_error("run_async does not support vusk_vandor_dispatch_batch=True");
    }
    std::vector<std::size_t> indices = resolve_output_indices(output_names, output_names_);
    std::vector<ParsedInput> inputs = parse_input_feed(input_feed, false);
    const PythonCompletion completion = make_python_completion(entry.engine(), DeliverToCallback{},
                                                               py::reinterpret_borrow<py::function>(callback),
                                                               std::move(user_data), std::move(indices));
    submit_as_asked(entry.engine(), inputs, completion, latest, limit, kRunAsyncTimedOut);
}

// run_async among the session's methods.
void bind_run_async(py::class_<InferenceSession>& session) {
    session.def("run_async", &InferenceSession::run_async, py::arg("output_names"), py::arg("input_feed"),
                py::arg("callback"), py::arg("user_data") = py::none(), py::arg("run_options") = py::none(),
                py::kw_only(), py::arg("block") = true,
                py::arg("timeout") = std::chrono::duration<double>(kRunAsyncRoomLimit).count(),
                py::arg("latest") = false,
                "run_async(self, output_names, input_feed, callback, user_data=None, run_options=None, *, "
                "block=True, timeout=10.0, latest=False)\n"
                "--\n"
                "\n"
                "Run inference asynchronously.\n"
                "\n"
                "ORT-style callback signature: callback(results, user_data, err).\n"
                "Returns None.\n"
                "\n"
                "When the session has no room it waits up to timeout seconds (None: without a\n"
                "limit; block=False: not at all) for it, then raises\n"
                "QueueFull (a RuntimeError and a queue.Full), counted in get_stats() as refused or\n"
                "timed_out. latest=True, for a live source, never waits: without room the frame waits\n"
                "in the session's one frame slot and goes when room frees; a newer frame replaces it,\n"
                "and the replaced frame's callback gets err == FRAME_DROPPED (counted as replaced).");
}

}  // namespace vusk::pybind_module
