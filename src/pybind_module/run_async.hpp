// run_async: time-limited submission, completions calling a Python callback; only by pybind_module.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common.hpp"
#include "entry_guard.hpp"
#include "python_completion.hpp"
#include "request.hpp"
#include "session.hpp"
#include "waits.hpp"

namespace {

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

    // The report names the callback and the request, which the exception alone does not.
    static void report(py::error_already_set& error, py::handle callback, py::handle user_data) {
        report_unraisable(error, callback, "in run_async callback for user_data=" + short_repr(user_data));
    }
};

void submit_task_async_blocking(Engine& engine, const std::vector<ParsedInput>& inputs,
                                const PythonCompletion& completion) {
    EngineRequest request(engine, inputs);
    if (!submit_when_room(engine, [&] { return request.try_submit(completion); }, std::chrono::seconds(10))) {
        throw std::runtime_error("run_async submit timed out: async queue/callback pipeline is saturated");
    }
}

void InferenceSession::run_async(py::object output_names, py::object input_feed, py::object callback,
                                 py::object user_data, py::object run_options) {
    const EntryGuard entry = enter(Call::run_async);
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
    submit_task_async_blocking(entry.engine(), inputs, completion);
}

}  // namespace
