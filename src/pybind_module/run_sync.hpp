// run: blocking submission, single requests and batches across cores; included only by pybind_module.cpp.
#pragma once

#include <pybind11/numpy.h>
#include <rknn_api.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common.hpp"
#include "entry_guard.hpp"
#include "request.hpp"
#include "session.hpp"
#include "waits.hpp"

namespace vusk::pybind_module {

// Hands one request to `engine`, waiting for room without the interpreter lock; the future gets its result.
std::future<TaskResult> submit_task_blocking(Engine& engine, std::vector<ParsedInput> inputs) {
    auto promise = std::make_shared<std::promise<TaskResult>>();
    std::future<TaskResult> future = promise->get_future();
    // The completion captures the engine, which outlives it, and nothing of the session: the completions of
    // the final drain run while the session is being destroyed.
    const Engine::TaskCallback completion = [engine = &engine, promise](std::uint64_t id,
                                                                        OutputBuffers outputs) {
        try {
            auto attrs = task_output_attrs(*engine, id);
            promise->set_value(TaskResult{std::move(outputs), std::move(attrs)});
        } catch (...) {
            try {
                promise->set_exception(std::current_exception());
            } catch (...) {
            }
        }
    };
    // Without the lock while retrying: a refusal for a full completion backlog only clears once
    // run_async completions, which need the lock, have been delivered.
    EngineRequest request(engine, inputs);
    submit_when_room(engine, [&] { return request.try_submit(completion); }, std::nullopt);
    return future;  // `inputs` drops its array references here, with the lock held again
}

TaskResult InferenceSession::run_sync(Engine& engine, std::vector<ParsedInput> inputs) {
    std::future<TaskResult> future = submit_task_blocking(engine, std::move(inputs));
    TaskResult result = wait_for_future(future);
    if (result.first.empty()) throw std::runtime_error("Inference failed");
    if (result.second.size() != output_attrs_.size()) throw std::runtime_error("Output attr count mismatch");
    return result;
}

py::list InferenceSession::build_outputs(const std::vector<std::size_t>& indices,
                                         const TaskResult& result) const {
    return build_outputs_by_indices(indices, result.first, result.second);
}

// The default input_feed is bound with, so that a call without it gets one line on how to call run: the
// binding layer's own error would print every argument given, a whole array for run(feed). Never released.
py::handle missing_argument() {
    static PyObject* const missing = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    return missing;
}

py::list InferenceSession::run(py::object output_names, py::object input_feed, py::object run_options) {
    const EntryGuard entry = enter(Call::run);
    if (input_feed.is(missing_argument())) {
        throw py::type_error(
            "run() takes the input feed second: call run(None, input_feed) or "
            "run(input_feed=input_feed)");
    }
    const bool dispatch_batch = parse_dispatch_batch_flag(run_options);
    const std::vector<std::size_t> indices = resolve_output_indices(output_names, output_names_);
    std::vector<ParsedInput> inputs = parse_input_feed(input_feed, dispatch_batch);
    if (dispatch_batch) return run_batch(entry.engine(), std::move(inputs), indices);
    const TaskResult result = run_sync(entry.engine(), std::move(inputs));
    return build_outputs(indices, result);
}

// Checks the batch inputs against the model and returns the batch size.
std::size_t check_batch_inputs(const std::vector<ParsedInput>& inputs,
                               const std::vector<rknn_tensor_attr>& attrs) {
    std::size_t batch = 0;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const py::array& array = inputs[i].array;
        if (array.ndim() < 1) throw std::runtime_error("Batch input rank must be >= 1");
        const auto extent = static_cast<std::size_t>(array.shape(0));
        if (i == 0) {
            batch = extent;
        } else if (extent != batch) {
            throw std::runtime_error("Batch size mismatch across inputs");
        }
        if (attrs[i].n_dims == 0 || attrs[i].dims[0] > 1) {
            throw std::runtime_error("Batch mode requires model input batch dimension == 1");
        }
        if (batch == 0) throw std::runtime_error("Batch size must be greater than 0");
        if (inputs[i].size % batch != 0) {
            throw std::runtime_error("Batch input bytes mismatch at input index " + std::to_string(i));
        }
    }
    return batch;
}

// Sample `b` of every input, pointing into the batch arrays at their first-axis stride.
std::vector<ParsedInput> slice_batch_sample(const std::vector<ParsedInput>& inputs, std::size_t batch,
                                            std::size_t b) {
    std::vector<ParsedInput> sample;
    sample.reserve(inputs.size());
    for (const auto& input : inputs) {
        if (input.n_dims == 0) throw std::runtime_error("Batch input rank must be >= 1");
        ParsedInput record = input;
        record.size = input.size / batch;
        // An array without bytes may carry any strides (NumPy calls it contiguous whatever they are),
        // so b times its stride can overflow; nothing is read from it, so its pointer stays put.
        if (record.size != 0) record.data = input.data + static_cast<std::int64_t>(b) * input.strides[0];
        record.dims[0] = 1;
        sample.push_back(std::move(record));
    }
    return sample;
}

void check_batch_output_attrs(const std::vector<TaskResult>& results, std::size_t model_outputs) {
    const auto& first = results.front().second;
    if (first.size() != model_outputs) throw std::runtime_error("Invalid output attrs in batch mode");
    for (std::size_t b = 1; b < results.size(); ++b) {
        const auto& attrs = results[b].second;
        if (attrs.size() != first.size()) throw std::runtime_error("Batch output attr count mismatch");
        for (std::size_t k = 0; k < attrs.size(); ++k) {
            if (attrs[k].n_dims != first[k].n_dims) throw std::runtime_error("Batch output rank mismatch");
            for (std::uint32_t d = 0; d < attrs[k].n_dims && d < RKNN_MAX_DIMS; ++d) {
                if (attrs[k].dims[d] != first[k].dims[d])
                    throw std::runtime_error("Batch output shape mismatch");
            }
        }
    }
}

// Stacks output `index` of every sample along a new leading axis. A first dimension of 1 is
// replaced by the batch; any other first dimension is kept, so the array always holds every
// sample's whole output and nothing is written past its end.
py::array stack_batch_output(const std::vector<TaskResult>& results, std::size_t index) {
    const rknn_tensor_attr& attr = results.front().second[index];
    const std::uint32_t n_dims = std::min<std::uint32_t>(attr.n_dims, RKNN_MAX_DIMS);
    std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(results.size())};
    std::size_t per_sample = 1;
    for (std::uint32_t d = 0; d < n_dims; ++d) {
        per_sample *= attr.dims[d];
        if (d > 0 || attr.dims[0] != 1) shape.push_back(static_cast<py::ssize_t>(attr.dims[d]));
    }
    // float32 values, or a quantised output's codes (see make_output_array).
    const py::dtype dtype = output_dtype(attr);
    const auto item = static_cast<std::size_t>(dtype.itemsize());
    py::array stacked(dtype, shape);
    auto* out = static_cast<std::uint8_t*>(stacked.mutable_data());
    for (std::size_t b = 0; b < results.size(); ++b) {
        const auto& outputs = results[b].first;
        if (index >= outputs.size()) throw std::runtime_error("Output index out of range");
        // Never read past the sample's buffer either: it holds n_elems elements.
        const std::size_t count = std::min<std::size_t>(per_sample, results[b].second[index].n_elems);
        std::uint8_t* row = out + b * per_sample * item;
        std::memcpy(row, outputs[index].get(), count * item);
        std::fill(row + count * item, row + per_sample * item, std::uint8_t{0});
    }
    return stacked;
}

py::list InferenceSession::run_batch(Engine& engine, std::vector<ParsedInput> inputs,
                                     const std::vector<std::size_t>& indices) {
    if (inputs.empty()) throw std::runtime_error("No inputs provided");
    const std::size_t batch = check_batch_inputs(inputs, input_attrs_);

    // Every sample goes in before the first wait, so the samples run on all contexts at once.
    std::vector<std::future<TaskResult>> futures;
    futures.reserve(batch);
    for (std::size_t b = 0; b < batch; ++b) {
        futures.push_back(submit_task_blocking(engine, slice_batch_sample(inputs, batch, b)));
    }

    std::vector<TaskResult> results;
    results.reserve(batch);
    wait_running_signal_handlers([&](auto slice) {
        for (std::size_t b = results.size(); b < batch; ++b) {
            if (futures[b].wait_for(slice) != std::future_status::ready) return false;
            results.push_back(take_ready(futures[b]));
            if (results.back().first.empty()) throw std::runtime_error("Inference failed in batch mode");
        }
        return true;
    });

    check_batch_output_attrs(results, output_attrs_.size());
    py::list stacked;
    for (std::size_t index : indices) {
        if (index >= results.front().second.size()) throw std::runtime_error("Output index out of range");
        stacked.append(stack_batch_output(results, index));
    }
    return stacked;
}

// run, with the default that makes a call without input_feed say how to call it.
void bind_run_sync(py::class_<InferenceSession>& session) {
    session.def("run", &InferenceSession::run, py::arg("output_names") = py::none(),
                py::arg("input_feed") = py::reinterpret_borrow<py::object>(missing_argument()),
                py::arg("run_options") = py::none(),
                "run(self, output_names, input_feed, run_options=None)\n"
                "--\n"
                "\n"
                "Run inference.\n"
                "\n"
                "output_names: list of output names or None for all.\n"
                "input_feed: dict(name->ndarray), list/tuple of ndarrays, or a single ndarray.\n"
                "run_options: supports key 'vusk_vandor_dispatch_batch' (bool).\n"
                "\n"
                "Call it as run(None, input_feed) or run(input_feed=input_feed).");
}

}  // namespace vusk::pybind_module
