// io_mem: requests written straight into each context's runtime memory and run through it, results lent
// from its output pool; only through nimbat_async.hpp.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#ifndef VUSK_NIMBAT_ASYNC_PARTS
#error "include nimbat_async.hpp, not one of its parts"
#endif

namespace vusk::rk {

// Input sets per context: one for the run in hand and enough for the queue's share, within [2, 4].
inline std::size_t input_sets_per_context(std::size_t max_queue_size, std::size_t workers) {
    const std::size_t share = (max_queue_size + workers - 1) / workers;
    return std::clamp<std::size_t>(1 + share, 2, 4);
}

// Before any context is made: what io_mem cannot take is refused with the reason.
inline void AsyncNimbat::check_io_mem_model() const {
    if (!memory_calls().complete()) {
        throw std::runtime_error(
            "io_mem: the runtime does not offer the memory calls (rknn_create_mem, rknn_destroy_mem, "
            "rknn_set_io_mem, rknn_mem_sync); open the session without io_mem");
    }
    for (std::size_t i = 0; i < input_ranges_.size(); ++i) {
        if (!input_ranges_[i].empty()) {
            throw std::runtime_error("io_mem: input " + std::to_string(i) +
                                     " has dynamic shapes, which runtime memory cannot follow; open the "
                                     "session without io_mem");
        }
    }
}

// The records rknn_set_io_mem binds: each input as its memory holds it (the native attribute, NC1HWC2 blocks
// included; a quantised image as uint8 pixels unless pass_through gives codes), each output as it comes
// back: float32 values, or a quantised one's codes with native outputs. A native 4-D output is NC1HWC2
// blocks. Where they hold the returned type as it is (codes, or float32 values of a float output) the blocks
// are bound and hand_out reads them into the model's order on the worker, in less time than the runtime's
// reordering pass; where the type changes (codes dequantised to float32) the output is bound in the
// model's order and shape, so the runtime's conversion reorders in the same pass and gives what the normal
// path gives (docs/zero-copy.md has the figures).
inline void AsyncNimbat::query_memory_attrs(std::vector<rknn_tensor_attr>& inputs,
                                            std::vector<rknn_tensor_attr>& outputs) const {
    inputs = query_tensor_attrs(RKNN_QUERY_NATIVE_INPUT_ATTR, io_num_.n_input, "native input");
    for (rknn_tensor_attr& in : inputs) {
        if (options_.pass_through || !takes_uint8_image(in)) continue;
        const uint32_t type_size = static_cast<uint32_t>(rknnTypeSize(in.type));
        in.type = RKNN_TENSOR_UINT8;
        in.size = in.n_elems;
        in.size_with_stride /= type_size;
    }
    outputs = query_tensor_attrs(RKNN_QUERY_NATIVE_OUTPUT_ATTR, io_num_.n_output, "native output");
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        rknn_tensor_attr& out = outputs[i];
        rknn_tensor_attr returned = output_attrs_[i];
        if (!returns_codes(returned)) returned.type = RKNN_TENSOR_FLOAT32;
        if (holds_blocks_of(out, returned)) continue;
        out.type = returned.type;
        out.fmt = returned.fmt;
        out.n_dims = returned.n_dims;
        std::copy(returned.dims, returned.dims + RKNN_MAX_DIMS, out.dims);
        out.n_elems = returned.n_elems;
        out.size = returned.n_elems * static_cast<uint32_t>(rknnTypeSize(out.type));
        out.size_with_stride = out.size;
    }
}

// Start-up, once every worker's context exists: each worker's input sets, each on a context of its own
// (set 0 on the worker's, the others on contexts made for them, which share the model's weights when
// duplicated) with memory bound once here, and which workers serve each core. The vendor binds memory once
// and then runs repeatedly, so no run rebinds an input set; a set's outputs stay bound too while the
// caller frees their arrays before the set comes round again.
inline void AsyncNimbat::make_context_memory(std::vector<uint8_t>& model,
                                             const std::vector<std::size_t>& cores) {
    std::vector<rknn_tensor_attr> inputs;
    std::vector<rknn_tensor_attr> outputs;
    query_memory_attrs(inputs, outputs);
    const std::size_t sets = input_sets_per_context(options_.max_queue_size, contexts_.size());
    context_memory_.assign(contexts_.size(), {});
    free_input_sets_.assign(contexts_.size(), {});
    for (std::size_t i = 0; i < contexts_.size(); ++i) {
        for (std::size_t s = 0; s < sets; ++s) {
            const rknn_context ctx = s == 0 ? contexts_[i] : new_context(model);
            try {
                context_memory_[i].push_back(std::make_shared<ContextMemory>(ctx, i, inputs, outputs, 1, 1));
            } catch (...) {
                if (s != 0) rknn_destroy(ctx);
                throw;
            }
            free_input_sets_[i].push_back(s);
        }
        core_contexts_[cores[i % cores.size()]].push_back(i);
    }
}

// What a submission through memory needs beyond the usual checks: a type the memory takes exactly, and the
// element count the memory holds.
inline void AsyncNimbat::check_memory_input(std::size_t index, rknn_tensor_type type,
                                            const Task::Shape& shape) const {
    const rknn_tensor_attr& native = context_memory_.front().front()->input_attr(index);
    const rknn_tensor_attr& model = input_attrs_[index];
    const std::string input = "io_mem: input " + input_label(model, index);
    check_pass_through(index, type);
    // Memory of the model's own quantised type holds codes; uint8 image memory is quantised by the NPU.
    const bool quantised = is_quantised(model) && !options_.pass_through;
    if (quantised && native.type == model.type) {
        throw std::runtime_error(input + " is quantised " + tensor_type_name(model.type) +
                                 ", and its memory takes codes, not values (got " + tensor_type_name(type) +
                                 "); open the session without io_mem, where the runtime quantises, or with "
                                 "pass_through to give " +
                                 tensor_type_name(model.type) + " codes");
    }
    if (!converts_exactly(type, native.type) && !rounds_as_runtime_does(model.type, native.type)) {
        if (quantised) {
            throw std::runtime_error(
                input + " is a quantised image input bound as " + tensor_type_name(native.type) + "; got " +
                tensor_type_name(type) + ": give " + tensor_type_name(native.type) +
                " frames, or open the session without io_mem to pass values of any dtype");
        }
        throw std::runtime_error(input + " is " + tensor_type_name(type) + ", which the model's " +
                                 tensor_type_name(native.type) + " input memory cannot hold exactly; give " +
                                 tensor_type_name(native.type) + ", or open the session without io_mem");
    }
    // The model's count: NC1HWC2 memory holds padding channels besides.
    const uint64_t elements = calcNumElements(shape.dims, shape.n_dims);
    if (elements != model.n_elems) {
        throw std::runtime_error(input + " has " + std::to_string(elements) +
                                 " elements, the model's input " + std::to_string(model.n_elems));
    }
}

// Whether the core of the next task has an input set free. Takes input_sets_mutex_.
inline bool AsyncNimbat::input_memory_free() {
    std::lock_guard<std::mutex> lock(input_sets_mutex_);
    const std::size_t core = schedule_[next_task_id_.load() % schedule_.size()];
    const auto& serving = core_contexts_.at(core);
    return std::any_of(serving.begin(), serving.end(),
                       [&](std::size_t c) { return !free_input_sets_[c].empty(); });
}

// The next task id and an input set for it on a context of its core, the one with the most sets free;
// nothing when all of that core's are in use. Ids are taken here only, so they stay dense.
inline std::optional<AsyncNimbat::InputSetReservation> AsyncNimbat::reserve_input_set() {
    std::lock_guard<std::mutex> lock(input_sets_mutex_);
    // Looked at under the lock the id is taken with, as queue_task does (see stopAccepting).
    if (!accepting_.load()) throw Closed();
    const uint64_t id = next_task_id_.load();
    const std::size_t core = schedule_[id % schedule_.size()];
    std::size_t best = contexts_.size();
    for (std::size_t c : core_contexts_.at(core)) {
        if (free_input_sets_[c].empty()) continue;
        if (best == contexts_.size() || free_input_sets_[c].size() > free_input_sets_[best].size()) best = c;
    }
    if (best == contexts_.size()) return std::nullopt;
    // A set whose bound outputs are free, so the run binds nothing: only that set's own runs lend them, and
    // it is reserved now. Of those, the one freed longest ago on the context with the most sets free;
    // failing any, the set freed longest ago there, whose run binds another output set or grows its pool.
    std::size_t context = best;
    auto chosen = free_input_sets_[best].begin();
    bool bound_free = false;
    for (std::size_t c : core_contexts_.at(core)) {
        for (auto it = free_input_sets_[c].begin(); it != free_input_sets_[c].end(); ++it) {
            if (!context_memory_[c][*it]->bound_outputs_free()) continue;
            if (!bound_free || free_input_sets_[c].size() > free_input_sets_[context].size()) {
                context = c;
                chosen = it;
                bound_free = true;
            }
            break;
        }
    }
    best = context;
    const std::size_t set = *chosen;
    free_input_sets_[best].erase(chosen);
    next_task_id_.store(id + 1);
    return InputSetReservation{id, core, best, set};
}

// A worker is done reading input set `set` of context `context`: a submitter may fill it again.
inline void AsyncNimbat::release_input_set(std::size_t context, std::size_t set) {
    {
        std::lock_guard<std::mutex> lock(input_sets_mutex_);
        free_input_sets_[context].push_back(set);
    }
    note_room_freed();
}

// Checks the inputs, writes them into a reserved input set and queues the task; nothing when that core's
// input memory is all in use. The caller's bytes are copied once, converted or transposed on the way.
inline std::optional<uint64_t> AsyncNimbat::submit_to_memory(
    TaskCallback cb, const std::vector<InputView>& inputs,
    std::chrono::steady_clock::time_point accepted_at) {
    Task task;
    task.types.reserve(inputs.size());
    task.shapes.reserve(inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const InputView& in = inputs[i];
        task.shapes.push_back(checked_shape(i, in.size, in.type, in.n_dims, in.dims));
        check_memory_input(i, in.type, task.shapes.back());
        task.types.push_back(in.type);
    }
    const std::optional<InputSetReservation> slot = reserve_input_set();
    if (!slot) return std::nullopt;
    const ContextMemory& memory = *context_memory_[slot->context][slot->set];
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const rknn_tensor_format fmt = caller_format(input_attrs_[i]);
        const Task::Shape& shape = task.shapes[i];
        const uint32_t channels = shape.n_dims == 4 ? shape.dims[fmt == RKNN_TENSOR_NCHW ? 1 : 3] : 0;
        const InputBytes bytes{static_cast<const uint8_t*>(inputs[i].data), inputs[i].type, fmt, channels};
        write_input_memory(bytes, memory.input_attr(i), memory.input_bytes(0, i));
    }
    task.id = slot->id;
    task.core = slot->core;
    task.context = slot->context;
    task.input_set = slot->set;
    task.callback = std::move(cb);
    task.accepted_at = accepted_at;
    return push_task(std::move(task));
}

// submit_to_memory for buffers the caller built; queued, they are left empty as asyncInferenceOwned says.
inline std::optional<uint64_t> AsyncNimbat::submit_owned_to_memory(
    TaskCallback cb, std::vector<OwnedInput>& inputs, std::chrono::steady_clock::time_point accepted_at) {
    std::vector<InputView> views;
    views.reserve(inputs.size());
    for (const OwnedInput& input : inputs) {
        InputView view{input.bytes.data(), input.bytes.size(), input.type, input.n_dims, {}};
        std::copy(input.dims, input.dims + RKNN_MAX_DIMS, view.dims);
        views.push_back(view);
    }
    std::optional<uint64_t> id = submit_to_memory(std::move(cb), views, accepted_at);
    if (id) {
        for (OwnedInput& input : inputs) InputBuffer().swap(input.bytes);
    }
    return id;
}

// A task of worker `ctx` run through its input set's memory, on that set's context. The set is released
// once the run has read it.
inline bool AsyncNimbat::run_through_memory(rknn_context ctx, Task& task,
                                            std::vector<std::shared_ptr<float[]>>& outputs,
                                            std::vector<rknn_tensor_attr>& attrs) {
    // Stopping, a worker may take another context's task; its input lies in that context's memory.
    if (task.context >= contexts_.size() || contexts_[task.context] != ctx) return false;
    if (task.input_set >= context_memory_[task.context].size()) return false;
    ContextMemory& memory = *context_memory_[task.context][task.input_set];
    struct InputRelease {
        AsyncNimbat& engine;
        const Task& task;
        bool done = false;
        void now() {
            if (!done) engine.release_input_set(task.context, task.input_set);
            done = true;
        }
        ~InputRelease() { now(); }
    } input_release{*this, task};

    if (!memory.prepare_inputs(0)) return false;
    const std::optional<std::size_t> set = memory.take_output_set();
    if (!set) return false;
    if (!memory.bind_outputs(*set) || !run_timed(memory.context())) {
        memory.give_back(*set);
        return false;
    }
    input_release.now();
    attrs = output_attrs_;
    mark_returned_types(attrs);
    return memory.hand_out(*set, attrs, outputs);
}

}  // namespace vusk::rk
