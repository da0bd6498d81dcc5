// One context's runtime memory for zero-copy I/O: its input sets and its pool of output sets, lent to result
// arrays; only through nimbat_async.hpp.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#ifndef VUSK_NIMBAT_ASYNC_PARTS
#error "include nimbat_async.hpp, not one of its parts"
#endif

#include "memory_calls.hpp"
#include "output_memory.hpp"

namespace vusk::rk {

// Output sets each context makes at start-up: one for the run in hand and one for the arrays of the last.
inline constexpr std::size_t kFirstOutputSets = 2;
// The most output sets a context has. It makes more only while callers keep the arrays of all it has, and
// never lends its last free one once it has this many: that run's outputs are copied out instead.
inline constexpr std::size_t kMaxOutputSets = 4;

// Plugin libraries kept open while a context that may use their operators lives; the last owner closes them.
// Made and owned by the engine's shutdown, then by the contexts that outlive the engine.
struct PluginLibraries {
    std::vector<void*> handles;
    PluginLibraries() = default;
    PluginLibraries(const PluginLibraries&) = delete;
    PluginLibraries& operator=(const PluginLibraries&) = delete;
    ~PluginLibraries() {
        for (void* handle : handles) {
            if (handle != nullptr) dlclose(handle);
        }
    }
};

// The runtime memory of one context: input sets, which submitters fill and runs read, and output sets,
// which runs fill and result arrays borrow (one memory per model input or output in each). Shared by the
// engine and by the owner of every lent output set; the last owner destroys the memories and, once the
// engine has handed it the context at shutdown, the context itself. Threads: the context's worker binds,
// syncs and takes output sets; a submitter writes the input set the engine reserved for it; any thread
// gives a lent set back (pool_mutex_).
class ContextMemory : public std::enable_shared_from_this<ContextMemory> {
  public:
    using Set = std::vector<rknn_tensor_mem*>;

    // Makes `input_sets` input sets and `output_sets` output sets (at most kMaxOutputSets) for the tensors of
    // `inputs` and `outputs` (the records rknn_set_io_mem takes) and binds the first of each, so that a model
    // whose tensors cannot be bound is refused here. Throws std::runtime_error, after destroying what it
    // made.
    ContextMemory(rknn_context ctx, std::size_t index, const std::vector<rknn_tensor_attr>& inputs,
                  const std::vector<rknn_tensor_attr>& outputs, std::size_t input_sets,
                  std::size_t output_sets = kFirstOutputSets);
    // Destroys every memory and then, when handed over, the context; nothing in a forked child, where they
    // are the parent's.
    ~ContextMemory();
    ContextMemory(const ContextMemory&) = delete;
    ContextMemory& operator=(const ContextMemory&) = delete;

    // Where a submitter writes input `input` of input set `set`, and how that memory lays it out.
    uint8_t* input_bytes(std::size_t set, std::size_t input) const {
        return static_cast<uint8_t*>(input_sets_[set][input]->virt_addr);
    }
    const rknn_tensor_attr& input_attr(std::size_t input) const { return inputs_[input]; }
    rknn_context context() const { return ctx_; }
    std::size_t input_set_count() const { return input_sets_.size(); }

    // The worker's steps of a run. Input set `set`, which a submitter wrote, synced to the device and bound.
    bool prepare_inputs(std::size_t set);
    // A free output set (the bound one when it is free, so that no rebind is needed), or a new one while the
    // pool is below its bound; nothing when none can be had.
    std::optional<std::size_t> take_output_set();
    // Output set `set` bound for the next run.
    bool bind_outputs(std::size_t set);
    // After a run into output set `set`: its memories synced from the device and handed out as one array per
    // output, lent (the set comes back when the last of them is freed) or, at the pool's bound, copied out.
    // False, the set given back, when a call fails.
    bool hand_out(std::size_t set, const std::vector<rknn_tensor_attr>& attrs,
                  std::vector<std::shared_ptr<float[]>>& outputs);
    // Whether the output set bound now is free, so that a run needs no bind. Any thread.
    bool bound_outputs_free() {
        std::lock_guard<std::mutex> lock(pool_mutex_);
        return std::find(free_outputs_.begin(), free_outputs_.end(), bound_outputs_.load()) !=
               free_outputs_.end();
    }
    // Puts output set `set` back for later runs. Any thread.
    void give_back(std::size_t set);
    // The runs whose outputs hand_out copied, every set being lent. Any thread.
    uint64_t copied_outputs() const { return copied_outputs_.load(std::memory_order_relaxed); }

    // Shutdown, on the owning thread once the workers are joined: the context is this object's to destroy
    // from now on, and `plugins` stay open until it is.
    void hand_over(std::shared_ptr<PluginLibraries> plugins);

  private:
    // Whether output memory bound as `out` holds NC1HWC2 blocks, which hand_out reads into the model's order.
    static bool in_blocks(const rknn_tensor_attr& out) {
        return out.fmt == RKNN_TENSOR_NC1HWC2 && out.n_dims == 5;
    }
    Set make_set(const std::vector<rknn_tensor_attr>& tensors, bool inputs) const;
    void destroy_set(const Set& set) const;
    enum class OnRefusal { fail, throw_message };
    bool bind(const Set& set, const std::vector<rknn_tensor_attr>& tensors, const char* kind,
              OnRefusal on_refusal = OnRefusal::fail) const;
    bool sync(const Set& set, rknn_mem_sync_mode mode) const;

    static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

    const MemoryCalls& calls_ = memory_calls();      // the runtime's memory calls, all present
    rknn_context ctx_;                               // the context the memories belong to
    std::size_t index_;                              // the context's worker index, for messages
    std::vector<rknn_tensor_attr> inputs_;           // per input: what its memory holds (native attribute)
    std::vector<rknn_tensor_attr> outputs_;          // per output: what its memory receives
    std::vector<Set> input_sets_;                    // fixed after construction
    std::vector<Set> output_sets_;                   // grown by the worker only, below kMaxOutputSets
    std::size_t bound_inputs_ = kNone;               // the worker's: the sets bound now, kNone when unknown
    std::atomic<std::size_t> bound_outputs_{kNone};  // written by the worker, read by submitters too
    std::mutex pool_mutex_;  // guards free_outputs_: the worker takes sets, any thread gives them back
    std::vector<std::size_t> free_outputs_;     // output sets not lent and not in a run
    std::atomic<uint64_t> copied_outputs_{0};   // counted by the worker, read by stats()
    bool owns_context_ = false;                 // set by hand_over
    std::shared_ptr<PluginLibraries> plugins_;  // held from hand_over on, released after the context
    ProcessStamp created_;                      // the memories are only this process's to touch
};

// One lent output set: its arrays' shared owner, which gives the set back when the last array is freed.
struct OutputLoan {
    std::shared_ptr<ContextMemory> memory;
    std::size_t set;
    OutputLoan(std::shared_ptr<ContextMemory> owner, std::size_t index)
        : memory(std::move(owner)), set(index) {}
    OutputLoan(const OutputLoan&) = delete;
    OutputLoan& operator=(const OutputLoan&) = delete;
    ~OutputLoan() { memory->give_back(set); }
};

inline ContextMemory::ContextMemory(rknn_context ctx, std::size_t index,
                                    const std::vector<rknn_tensor_attr>& inputs,
                                    const std::vector<rknn_tensor_attr>& outputs, std::size_t input_sets,
                                    std::size_t output_sets)
    : ctx_(ctx), index_(index), inputs_(inputs), outputs_(outputs) {
    try {
        for (std::size_t s = 0; s < input_sets; ++s) input_sets_.push_back(make_set(inputs_, true));
        for (std::size_t s = 0; s < std::clamp<std::size_t>(output_sets, 1, kMaxOutputSets); ++s) {
            output_sets_.push_back(make_set(outputs_, false));
            free_outputs_.push_back(s);
        }
        bind(input_sets_[0], inputs_, "input", OnRefusal::throw_message);
        bind(output_sets_[0], outputs_, "output", OnRefusal::throw_message);
        bound_inputs_ = 0;
        bound_outputs_ = 0;
    } catch (...) {
        for (const Set& set : input_sets_) destroy_set(set);
        for (const Set& set : output_sets_) destroy_set(set);
        throw;
    }
}

inline ContextMemory::~ContextMemory() {
    if (!created_.is_this_process()) return;
    for (const Set& set : input_sets_) destroy_set(set);
    for (const Set& set : output_sets_) destroy_set(set);
    if (owns_context_ && ctx_ != 0) rknn_destroy(ctx_);
}

// One memory per tensor, sized for what it holds; throws when the runtime makes none. A set that fails
// part-way is destroyed here.
inline ContextMemory::Set ContextMemory::make_set(const std::vector<rknn_tensor_attr>& tensors,
                                                  bool inputs) const {
    Set set;
    set.reserve(tensors.size());
    for (std::size_t i = 0; i < tensors.size(); ++i) {
        const rknn_tensor_attr& attr = tensors[i];
        const uint32_t bytes = std::max<uint32_t>({attr.size, attr.size_with_stride, 1});
        rknn_tensor_mem* mem = calls_.create_mem(ctx_, bytes);
        if (mem == nullptr) {
            destroy_set(set);
            throw std::runtime_error("io_mem: rknn_create_mem of " + std::to_string(bytes) + " bytes for " +
                                     (inputs ? "input " : "output ") + std::to_string(i) +
                                     " failed for thread " + std::to_string(index_));
        }
        set.push_back(mem);
    }
    return set;
}

inline void ContextMemory::destroy_set(const Set& set) const {
    for (rknn_tensor_mem* mem : set) calls_.destroy_mem(ctx_, mem);
}

// Binds each memory of `set` to its tensor; a refusal returns false, or at start-up throws the message.
inline bool ContextMemory::bind(const Set& set, const std::vector<rknn_tensor_attr>& tensors,
                                const char* kind, OnRefusal on_refusal) const {
    for (std::size_t i = 0; i < set.size(); ++i) {
        rknn_tensor_attr attr = tensors[i];  // the runtime takes a mutable record
        const int ret = calls_.set_io_mem(ctx_, set[i], &attr);
        if (ret >= 0) continue;
        if (on_refusal == OnRefusal::fail) return false;
        throw std::runtime_error(std::string("io_mem: rknn_set_io_mem failed for ") + kind + " " +
                                 std::to_string(i) + " (" + tensors[i].name + ") of thread " +
                                 std::to_string(index_) + " with error code: " + std::to_string(ret));
    }
    return true;
}

inline bool ContextMemory::sync(const Set& set, rknn_mem_sync_mode mode) const {
    for (rknn_tensor_mem* mem : set) {
        if (calls_.mem_sync(ctx_, mem, mode) < 0) return false;
    }
    return true;
}

inline bool ContextMemory::prepare_inputs(std::size_t set) {
    if (!sync(input_sets_[set], RKNN_MEMORY_SYNC_TO_DEVICE)) return false;
    if (bound_inputs_ == set) return true;
    bound_inputs_ = kNone;
    if (!bind(input_sets_[set], inputs_, "input")) return false;
    bound_inputs_ = set;
    return true;
}

inline std::optional<std::size_t> ContextMemory::take_output_set() {
    {
        std::lock_guard<std::mutex> lock(pool_mutex_);
        if (!free_outputs_.empty()) {
            auto it = std::find(free_outputs_.begin(), free_outputs_.end(), bound_outputs_.load());
            if (it == free_outputs_.end()) it = free_outputs_.end() - 1;
            const std::size_t set = *it;
            free_outputs_.erase(it);
            return set;
        }
    }
    // Every set is lent: callers keep their arrays, so the pool grows, up to its bound. A bound pool always
    // keeps one set free (hand_out), so this is reached only below it.
    if (output_sets_.size() >= kMaxOutputSets) return std::nullopt;
    try {
        output_sets_.push_back(make_set(outputs_, false));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return output_sets_.size() - 1;
}

inline bool ContextMemory::bind_outputs(std::size_t set) {
    if (bound_outputs_ == set) return true;
    bound_outputs_ = kNone;
    if (!bind(output_sets_[set], outputs_, "output")) return false;
    bound_outputs_ = set;
    return true;
}

inline bool ContextMemory::hand_out(std::size_t set, const std::vector<rknn_tensor_attr>& attrs,
                                    std::vector<std::shared_ptr<float[]>>& outputs) {
    const Set& memories = output_sets_[set];
    if (!sync(memories, RKNN_MEMORY_SYNC_FROM_DEVICE)) {
        give_back(set);
        return false;
    }
    // Outputs bound as NC1HWC2 blocks are read into arrays of their own in the model's order; the others are
    // lent, or copied out when the pool is at its bound with no other set free (lending this one would leave
    // the next run none). A set none of whose outputs is lent is free again at once.
    const bool any_lent = std::any_of(outputs_.begin(), outputs_.end(),
                                      [](const rknn_tensor_attr& out) { return !in_blocks(out); });
    bool lend = any_lent && output_sets_.size() < kMaxOutputSets;
    if (any_lent && !lend) {
        std::lock_guard<std::mutex> lock(pool_mutex_);
        lend = !free_outputs_.empty();
    }
    if (any_lent && !lend) copied_outputs_.fetch_add(1, std::memory_order_relaxed);
    // The set's owner while its arrays are made: with a lent output, theirs too; else it is given back here.
    const auto loan = std::make_shared<OutputLoan>(shared_from_this(), set);
    outputs.reserve(memories.size());
    for (std::size_t i = 0; i < memories.size(); ++i) {
        const auto* bytes = static_cast<const uint8_t*>(memories[i]->virt_addr);
        if (lend && !in_blocks(outputs_[i])) {
            outputs.emplace_back(loan, static_cast<float*>(memories[i]->virt_addr));
            continue;
        }
        // float32 values, or a quantised output's codes in storage of floats (attrs[i].type says which).
        const std::size_t size = std::size_t{attrs[i].n_elems} * AsyncNimbat::rknnTypeSize(attrs[i].type);
        float* own = new (std::nothrow) float[(size + sizeof(float) - 1) / sizeof(float)];
        if (own == nullptr) return false;
        outputs.emplace_back(own);
        if (in_blocks(outputs_[i])) {
            read_output_blocks(bytes, outputs_[i], attrs[i], reinterpret_cast<uint8_t*>(own));
        } else {
            std::memcpy(own, bytes, size);
        }
    }
    return true;
}

inline void ContextMemory::give_back(std::size_t set) {
    // In a forked child the lock may be held by a thread that stayed in the parent.
    if (!created_.is_this_process()) return;
    std::lock_guard<std::mutex> lock(pool_mutex_);
    free_outputs_.push_back(set);
}

inline void ContextMemory::hand_over(std::shared_ptr<PluginLibraries> plugins) {
    owns_context_ = true;
    plugins_ = std::move(plugins);
}

}  // namespace vusk::rk
