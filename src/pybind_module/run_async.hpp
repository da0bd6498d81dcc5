// run_async: time-limited submission, completions calling a Python callback; only by pybind_module.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "callback_waits.hpp"
#include "common.hpp"
#include "python_gate.hpp"
#include "request.hpp"
#include "session.hpp"
#include "waits.hpp"

namespace {

// Hands a Python error that nobody can catch to sys.unraisablehook; needs the interpreter lock.
void report_unraisable(py::error_already_set& error) {
    py::object context = error.value();
    error.discard_as_unraisable(context);
}

Engine::TaskCallback InferenceSession::make_async_completion(
    std::shared_ptr<py::function> callback, std::shared_ptr<py::object> user_data,
    std::shared_ptr<std::vector<std::size_t>> indices) {
    Engine* engine = engine_.get();  // captured: engine_ is already reset during the final drain
    return [engine, callback, user_data, indices](std::uint64_t id, OutputBuffers outputs) {
        // A thread that takes the lock while the interpreter shuts down is ended inside the
        // attempt; once the interpreter is exiting the delivery is skipped instead (the holders
        // then leak their references on purpose).
        PythonEntry entry;
        if (!entry) return;
        py::gil_scoped_acquire gil;
        CallbackWaits::InCallback in_callback(engine);
        try {
            if (outputs.empty()) {
                (*callback)(py::none(), *user_data, "Inference failed");
                return;
            }
            auto attrs = task_output_attrs(*engine, id);
            py::list results = build_outputs_by_indices(*indices, outputs, attrs);
            (*callback)(results, *user_data, "");
        } catch (py::error_already_set& error) {
            report_unraisable(error);
        } catch (const std::exception& error) {
            try {
                (*callback)(py::none(), *user_data, error.what());
            } catch (py::error_already_set& inner) {
                report_unraisable(inner);
            } catch (...) {
            }
        } catch (...) {
        }
    };
}

void InferenceSession::submit_task_async_blocking(std::vector<ParsedInput> inputs,
                                                  const Engine::TaskCallback& completion) {
    EngineRequest request(*engine_, inputs);
    if (!submit_when_room(
            *engine_, [&] { return request.try_submit(completion); }, std::chrono::seconds(10))) {
        throw std::runtime_error("run_async submit timed out: async queue/callback pipeline is saturated");
    }
}

void InferenceSession::run_async(py::object output_names, py::object input_feed, py::object callback,
                                 py::object user_data, py::object run_options) {
    refuse_where_unusable(false);
    // Past the module's atexit hook no completion can be delivered any more.
    if (PythonGate::instance().is_closed()) throw std::runtime_error("interpreter is shutting down");
    if (callback.is_none() || !PyCallable_Check(callback.ptr())) {
        throw std::runtime_error("callback must be callable");
    }
    if (parse_dispatch_batch_flag(run_options)) {
        throw std::runtime_error("run_async does not support vusk_vandor_dispatch_batch=True");
    }
    std::vector<std::size_t> indices = resolve_output_indices(output_names, output_names_);
    std::vector<ParsedInput> inputs = parse_input_feed(input_feed, false);
    const Engine::TaskCallback completion = make_async_completion(
        make_py_shared(py::reinterpret_borrow<py::function>(callback)), make_py_shared(std::move(user_data)),
        std::make_shared<std::vector<std::size_t>>(std::move(indices)));
    submit_task_async_blocking(std::move(inputs), completion);
}

}  // namespace
