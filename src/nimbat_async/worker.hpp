// Worker loop: take a task, run it on its context, hand over the completion; only through nimbat_async.hpp.
#pragma once

#include <algorithm>
#include <cstring>
#include <new>

#ifndef VUSK_NIMBAT_ASYNC_PARTS
#error "include nimbat_async.hpp, not one of its parts"
#endif

namespace vusk::rk {

inline void AsyncNimbat::workerThreadFunc(int index, int core) {
    while (!stop_.load()) {
        Task task;
        if (!take_task(static_cast<std::size_t>(index), static_cast<uint64_t>(core), task)) return;
        note_room_freed();
        offer_parked_frame();
        const auto i = static_cast<std::size_t>(index);
        run_task(contexts_[i], worker_counters_[i], context_shapes_[i], task);
        // The task, its input copies and its copy of the callback are released here, on this thread.
    }
}

inline bool AsyncNimbat::take_task(std::size_t index, uint64_t core, Task& task) {
    std::unique_lock<std::mutex> lock(queue_mutex_);
    // Only the front task is looked at, so tasks leave the queue in the order they were queued. A task
    // written into one context's memory waits for that context's worker.
    queue_cv_.wait(lock, [&] {
        if (stop_.load()) return true;
        if (tasks_.empty()) return false;
        const Task& front = tasks_.front();
        return front.core == core && (front.context == Task::kAnyContext || front.context == index);
    });
    if (stop_.load() && tasks_.empty()) return false;
    task = std::move(tasks_.front());
    tasks_.pop();
    dequeued_.fetch_add(1);
    // The new front task may belong to another core's worker.
    queue_cv_.notify_all();
    return true;
}

inline void AsyncNimbat::run_task(rknn_context ctx, WorkerCounters& counters,
                                  std::vector<Task::Shape>& shapes, Task& task) {
    std::vector<std::shared_ptr<float[]>> outputs;
    std::vector<rknn_tensor_attr> attrs;
    bool ok = false;
    // The real clock: pacing's, which a test may substitute, counts its own readings.
    const auto started = std::chrono::steady_clock::now();
    try {
        ok = run_on_context(ctx, shapes, task, outputs, attrs);
    } catch (...) {
        // Nothing may leave a worker thread; the task fails like any other.
        ok = false;
    }
    // Counted before the completion is handed on, so whoever its delivery wakes sees the run in stats().
    counters.busy_ns.fetch_add(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started)
            .count());
    counters.runs.fetch_add(1);

    const uint64_t id = task.id;
    std::function<void()> completion;
    if (ok) {
        {
            std::lock_guard<std::mutex> lock(output_attrs_mutex_);
            task_output_attrs_[id] = std::move(attrs);
        }
        completion = [callback = task.callback, id, outputs = std::move(outputs)]() mutable {
            if (callback) callback(id, std::move(outputs));
        };
    } else {
        outputs.clear();
        completion = [callback = task.callback, id]() {
            if (callback) callback(id, {});
        };
    }
    enqueueCallback(Delivery{id, ok ? Outcome::completed : Outcome::failed, std::move(completion),
                             task.accepted_at, started});
}

inline bool AsyncNimbat::run_on_context(rknn_context ctx, std::vector<Task::Shape>& shapes, Task& task,
                                        std::vector<std::shared_ptr<float[]>>& outputs,
                                        std::vector<rknn_tensor_attr>& attrs) {
    if (options_.io_mem) return run_through_memory(ctx, task, outputs, attrs);
    std::vector<rknn_input> inputs = bind_inputs(task);
    if (is_dynamic_shape_ && !set_input_shapes(ctx, shapes, task)) return false;
    if (rknn_inputs_set(ctx, io_num_.n_input, inputs.data()) < 0) return false;
    if (!run_timed(ctx)) return false;
    if (is_dynamic_shape_) {
        attrs.assign(io_num_.n_output, rknn_tensor_attr{});
        if (!query_run_output_attrs(ctx, attrs)) return false;
    } else {
        attrs = output_attrs_;
    }
    mark_returned_types(attrs);
    return fetch_outputs(ctx, attrs, outputs);
}

// The runtime's input records over the task's own copies, which outlive the run.
inline std::vector<rknn_input> AsyncNimbat::bind_inputs(Task& task) const {
    // An input of zero elements has no storage; the runtime still gets a valid address.
    static uint8_t empty_input = 0;
    std::vector<rknn_input> inputs(io_num_.n_input, rknn_input{});
    for (uint32_t i = 0; i < io_num_.n_input; ++i) {
        InputBuffer& bytes = task.inputs[i];
        rknn_input& in = inputs[i];
        in.index = i;
        in.buf = bytes.empty() ? &empty_input : bytes.data();
        in.size = static_cast<uint32_t>(bytes.size());
        in.pass_through = options_.pass_through && is_quantised(input_attrs_[i]) ? 1 : 0;
        in.type = task.types[i];
        in.fmt = caller_format(input_attrs_[i]);
    }
    return inputs;
}

// The runtime re-plans a context for new shapes, which costs CPU: the vendor calls for it only on the first
// run and when the shape changes, so a context keeps its shapes until a task brings others.
inline bool AsyncNimbat::set_input_shapes(rknn_context ctx, std::vector<Task::Shape>& current,
                                          const Task& task) const {
    const auto same = [](const Task::Shape& x, const Task::Shape& y) {
        return x.n_dims == y.n_dims && std::equal(x.dims, x.dims + x.n_dims, y.dims);
    };
    if (!current.empty() &&
        std::equal(current.begin(), current.end(), task.shapes.begin(), task.shapes.end(), same))
        return true;
    current.clear();  // unknown until the call succeeds
    std::vector<rknn_tensor_attr> shapes = input_attrs_;
    for (uint32_t i = 0; i < io_num_.n_input; ++i) {
        shapes[i].index = i;
        shapes[i].n_dims = task.shapes[i].n_dims;
        std::memcpy(shapes[i].dims, task.shapes[i].dims, sizeof(shapes[i].dims));
        // The request's dims are in the caller's layout; the runtime reads dims in the order fmt names.
        shapes[i].fmt = caller_format(input_attrs_[i]);
    }
    if (rknn_set_input_shapes(ctx, io_num_.n_input, shapes.data()) < 0) return false;
    current = task.shapes;
    return true;
}

inline bool AsyncNimbat::run_timed(rknn_context ctx) {
    const auto started = VUSK_NIMBAT_CLOCK_NOW();
    const int run_ret = rknn_run(ctx, nullptr);
    const auto finished = VUSK_NIMBAT_CLOCK_NOW();
    if (run_ret < 0) return false;
    pacer_.record(finished - started);
    return true;
}

// One buffer per output, sized by `attrs` and filled by the runtime in place: float32 values, or a
// quantised output's codes (want_float 0, no conversion) when its attribute's type says so.
inline bool AsyncNimbat::fetch_outputs(rknn_context ctx, const std::vector<rknn_tensor_attr>& attrs,
                                       std::vector<std::shared_ptr<float[]>>& outputs) {
    const uint32_t n_output = io_num_.n_output;
    std::vector<rknn_output> requested(n_output, rknn_output{});
    outputs.reserve(n_output);
    for (uint32_t i = 0; i < n_output; ++i) {
        const bool codes = returns_codes(attrs[i]);
        const std::size_t bytes =
            std::size_t{attrs[i].n_elems} * (codes ? rknnTypeSize(attrs[i].type) : sizeof(float));
        float* buffer = new (std::nothrow) float[(bytes + sizeof(float) - 1) / sizeof(float)];
        if (buffer == nullptr) return false;
        outputs.emplace_back(buffer);
        rknn_output& out = requested[i];
        out.want_float = codes ? 0 : 1;
        out.is_prealloc = 1;
        out.index = i;
        out.buf = buffer;
        out.size = static_cast<uint32_t>(bytes);
    }
    const bool fetched = rknn_outputs_get(ctx, n_output, requested.data(), nullptr) >= 0;
    rknn_outputs_release(ctx, n_output, requested.data());
    return fetched;
}

inline bool AsyncNimbat::query_run_output_attrs(rknn_context ctx,
                                                std::vector<rknn_tensor_attr>& attrs) const {
    for (uint32_t i = 0; i < attrs.size(); ++i) {
        rknn_tensor_attr& attr = attrs[i];
        attr.index = i;
        if (rknn_query(ctx, RKNN_QUERY_CURRENT_OUTPUT_ATTR, &attr, sizeof(attr)) >= 0) continue;
        attr.index = i;
        if (rknn_query(ctx, RKNN_QUERY_OUTPUT_ATTR, &attr, sizeof(attr)) < 0) return false;
    }
    return true;
}

inline std::vector<rknn_tensor_attr> AsyncNimbat::takeTaskOutputAttrs(uint64_t id) {
    std::lock_guard<std::mutex> lock(output_attrs_mutex_);
    auto it = task_output_attrs_.find(id);
    if (it == task_output_attrs_.end()) return {};
    std::vector<rknn_tensor_attr> attrs = std::move(it->second);
    task_output_attrs_.erase(it);
    return attrs;
}

}  // namespace vusk::rk
