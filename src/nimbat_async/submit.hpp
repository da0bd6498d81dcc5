// Submission: pacing, back-pressure, input checks and queuing; included only through nimbat_async.hpp.
#pragma once

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#ifndef VUSK_NIMBAT_ASYNC_PARTS
#error "include nimbat_async.hpp, not one of its parts"
#endif

namespace vusk::rk {

// Completions waiting for delivery at which new requests are refused.
inline constexpr std::size_t kMaxWaitingCompletions = 8;

// The tensor types requests may carry. `name` is also NumPy's name for the type; `onnx_name` is the one type
// strings use, "tensor(<onnx_name>)", and differs from it only for FLOAT32.
struct TensorTypeInfo {
    rknn_tensor_type type;
    std::size_t size;
    const char* name;
    const char* onnx_name;
};

inline constexpr TensorTypeInfo kTensorTypes[] = {
    {RKNN_TENSOR_FLOAT32, 4, "float32", "float"}, {RKNN_TENSOR_FLOAT16, 2, "float16", "float16"},
    {RKNN_TENSOR_INT8, 1, "int8", "int8"},        {RKNN_TENSOR_UINT8, 1, "uint8", "uint8"},
    {RKNN_TENSOR_INT16, 2, "int16", "int16"},     {RKNN_TENSOR_UINT16, 2, "uint16", "uint16"},
    {RKNN_TENSOR_INT32, 4, "int32", "int32"},     {RKNN_TENSOR_UINT32, 4, "uint32", "uint32"},
    {RKNN_TENSOR_INT64, 8, "int64", "int64"},     {RKNN_TENSOR_BOOL, 1, "bool", "bool"},
};

// The entry for `type`, or null for a type requests may not carry.
inline const TensorTypeInfo* find_tensor_type(rknn_tensor_type type) {
    for (const TensorTypeInfo& info : kTensorTypes) {
        if (info.type == type) return &info;
    }
    return nullptr;
}

inline std::size_t AsyncNimbat::rknnTypeSize(rknn_tensor_type type) {
    const TensorTypeInfo* info = find_tensor_type(type);
    if (info == nullptr) throw std::runtime_error("Unsupported rknn tensor type");
    return info->size;
}

inline uint64_t AsyncNimbat::calcNumElements(const uint32_t* dims, uint32_t n_dims) {
    uint64_t elements = 1;
    for (uint32_t i = 0; i < n_dims; ++i) elements *= static_cast<uint64_t>(dims[i]);
    return elements;
}

// calcNumElements wraps, so a shape of huge dims can land on any small byte count; the size check needs to
// know whether the true count fits at all.
inline bool byte_count_fits(const uint32_t* dims, uint32_t n_dims, uint64_t element_size) {
    // A zero dimension empties the tensor however large the others are.
    if (std::find(dims, dims + n_dims, 0u) != dims + n_dims) return true;
    uint64_t bytes = element_size;
    for (uint32_t i = 0; i < n_dims; ++i) {
        if (__builtin_mul_overflow(bytes, uint64_t{dims[i]}, &bytes)) return false;
    }
    return true;
}

// The true byte count in decimal, also past 64 bits, so a mismatch message never names a wrapped value.
inline std::string byte_count_text(const uint32_t* dims, uint32_t n_dims, uint64_t element_size) {
    constexpr uint64_t kBase = 1'000'000'000;
    std::vector<uint64_t> limbs{element_size};  // base 10^9, least significant first
    for (uint32_t i = 0; i < n_dims; ++i) {
        // A limb below 10^9 times a factor below 2^32, plus the carry, stays below 2^64.
        uint64_t carry = 0;
        for (uint64_t& limb : limbs) {
            const uint64_t value = limb * dims[i] + carry;
            limb = value % kBase;
            carry = value / kBase;
        }
        for (; carry != 0; carry /= kBase) limbs.push_back(carry % kBase);
    }
    while (limbs.size() > 1 && limbs.back() == 0) limbs.pop_back();
    std::string text = std::to_string(limbs.back());
    for (auto it = limbs.rbegin() + 1; it != limbs.rend(); ++it) {
        const std::string digits = std::to_string(*it);
        text += std::string(9 - digits.size(), '0') + digits;
    }
    return text;
}

inline bool AsyncNimbat::queue_allows_submission() {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    return tasks_.size() < options_.max_queue_size;
}

inline bool AsyncNimbat::backlog_allows_submission() { return delivery_.backlog() < kMaxWaitingCompletions; }

// The one rule for "may a submission be taken now?", asked by submissions and by waitForRoom alike: pacing's
// interval is over, the queue is below its bound and so is the completion backlog. The bounds are looked at
// only once pacing allows, one lock at a time.
inline AsyncNimbat::Admission AsyncNimbat::admission(PacingSlot slot, Asker asker) {
    if (pacer_.enabled()) {
        const std::chrono::microseconds left = pacer_.left(slot);
        if (left.count() > 0) return Admission{false, left};
    }
    // Only the callback thread drains the backlog: refused there, it would wait for itself. A frame it offers
    // from the slot is held to the bound, as it is offered again at the next delivery.
    const bool own = asker == Asker::caller && runs_on_callback_thread();
    const bool room = queue_allows_submission() && (own || backlog_allows_submission()) &&
                      (!options_.io_mem || input_memory_free());
    return Admission{room, std::chrono::microseconds(0)};
}

// Steps every request passes before its inputs are looked at; false when it is refused for now.
inline bool AsyncNimbat::admits_submission(std::size_t input_count) {
    // The parent's threads are not here to run the task, and its locks may be held by threads that are gone.
    if (!created_in_this_process()) throw std::runtime_error("the engine was created in another process");
    if (!accepting_.load()) throw Closed();
    const Admission now = admission(PacingSlot::take);
    // A paced request is refused before its count is checked, a request refused for room after.
    if (now.paced()) return false;
    if (input_count != input_attrs_.size()) throw std::runtime_error("Input count mismatch");
    return now.admitted;
}

// The shape of input `index` once its byte count is known to match its dims and type; throws otherwise.
inline AsyncNimbat::Task::Shape AsyncNimbat::checked_shape(std::size_t index, std::size_t size,
                                                           rknn_tensor_type type, uint32_t n_dims,
                                                           const uint32_t* dims) {
    if (n_dims > RKNN_MAX_DIMS) {
        throw std::runtime_error("Input rank is too large at index " + std::to_string(index));
    }
    const uint64_t element_size = rknnTypeSize(type);
    const uint64_t bytes = calcNumElements(dims, n_dims) * element_size;
    if (size != bytes || !byte_count_fits(dims, n_dims, element_size)) {
        throw std::runtime_error("Input size mismatch at index " + std::to_string(index) + ": expected " +
                                 byte_count_text(dims, n_dims, element_size) + " bytes, got " +
                                 std::to_string(size));
    }
    Task::Shape shape;
    shape.n_dims = n_dims;
    std::copy(dims, dims + n_dims, shape.dims);
    return shape;
}

inline uint64_t AsyncNimbat::queue_task(Task task, TaskCallback cb,
                                        std::chrono::steady_clock::time_point accepted_at) {
    task.callback = std::move(cb);
    task.accepted_at = accepted_at;
    uint64_t id = 0;
    {
        // The id is taken with the push, after the last look at accepting_: once stopAccepting has cleared it
        // no id is given out, so acceptedCount() is final and the ids handed over have no gaps.
        std::lock_guard<std::mutex> lock(queue_mutex_);
        if (!accepting_.load()) throw Closed();
        id = task.id = next_task_id_.fetch_add(1);
        task.core = schedule_[id % schedule_.size()];
        tasks_.push(std::move(task));
    }
    queue_cv_.notify_all();
    return id;
}

// Appends a task whose id and core are set and wakes the workers. Its id was given out while the engine
// accepted, so it is queued even once stopAccepting has been called: it is among acceptedCount().
inline uint64_t AsyncNimbat::push_task(Task task) {
    const uint64_t id = task.id;
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        tasks_.push(std::move(task));
    }
    queue_cv_.notify_all();
    return id;
}

inline std::optional<uint64_t> AsyncNimbat::asyncInferenceDyn(TaskCallback cb,
                                                              const std::vector<InputView>& inputs) {
    if (!admits_submission(inputs.size())) return std::nullopt;
    const auto accepted_at = std::chrono::steady_clock::now();
    if (options_.io_mem) {
        for (const InputView& view : inputs) {
            if (view.data == nullptr) throw std::runtime_error("Input data is null");
        }
        return submit_to_memory(std::move(cb), inputs, accepted_at);
    }

    Task task;
    task.inputs.reserve(inputs.size());
    task.types.reserve(inputs.size());
    task.shapes.reserve(inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) check_pass_through(i, inputs[i].type);
    for (std::size_t i = 0; i < inputs.size(); ++i) copy_input(inputs[i], i, task);
    return queue_task(std::move(task), std::move(cb), accepted_at);
}

// Checks input `index` against its own description and appends a private copy of it to `task`.
inline void AsyncNimbat::copy_input(const InputView& view, std::size_t index, Task& task) {
    if (view.data == nullptr) throw std::runtime_error("Input data is null");
    task.shapes.push_back(checked_shape(index, view.size, view.type, view.n_dims, view.dims));
    InputBuffer& bytes = task.inputs.emplace_back(view.size);
    if (view.size != 0) std::memcpy(bytes.data(), view.data, view.size);
    task.types.push_back(view.type);
}

inline std::optional<uint64_t> AsyncNimbat::asyncInferenceOwned(TaskCallback cb,
                                                                std::vector<OwnedInput>& inputs) {
    if (!admits_submission(inputs.size())) return std::nullopt;
    const auto accepted_at = std::chrono::steady_clock::now();
    if (options_.io_mem) return submit_owned_to_memory(std::move(cb), inputs, accepted_at);
    return queue_owned(std::move(cb), inputs, accepted_at);
}

// asyncInferenceOwned once admitted, without io_mem.
inline uint64_t AsyncNimbat::queue_owned(TaskCallback cb, std::vector<OwnedInput>& inputs,
                                         std::chrono::steady_clock::time_point accepted_at) {
    // Every input is checked before any buffer moves, so a rejected request leaves them all with the caller.
    Task task;
    task.shapes.reserve(inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const OwnedInput& input = inputs[i];
        check_pass_through(i, input.type);
        task.shapes.push_back(checked_shape(i, input.bytes.size(), input.type, input.n_dims, input.dims));
    }
    task.inputs.reserve(inputs.size());
    task.types.reserve(inputs.size());
    for (OwnedInput& input : inputs) {
        task.inputs.push_back(std::move(input.bytes));
        input.bytes.clear();  // a moved-from vector is only valid; the contract says empty
        task.types.push_back(input.type);
    }
    return queue_task(std::move(task), std::move(cb), accepted_at);
}

}  // namespace vusk::rk
