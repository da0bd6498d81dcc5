// Start-up and shutdown: model, contexts, cores, threads, release; only through nimbat_async.hpp.
#pragma once

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <set>
#include <stdexcept>
#include <system_error>

#ifndef VUSK_NIMBAT_ASYNC_PARTS
#error "include nimbat_async.hpp, not one of its parts"
#endif

namespace vusk::rk {

// Raised for their whole life by the worker and callback threads of every engine in the process.
inline thread_local bool is_engine_thread = false;

#ifdef VUSK_NIMBAT_ASYNC_DISABLE_DUP_CONTEXT
inline constexpr bool kForceFreshContexts = true;
#else
inline constexpr bool kForceFreshContexts = false;
#endif

// Starts `body` on a new thread. When the system refuses one (a thread limit reached, no memory for its
// stack), the error names the thread and the system's reason, for example
//   "Failed to start worker thread 3 of 3 (Nimbat_W2_C0): Resource temporarily unavailable"
//   "Failed to start the callback thread (Nimbat_Callback): Resource temporarily unavailable"
// Worker threads count from 1 here and carry their name, whose number counts from 0 like the other
// start-up messages' thread indexes.
template <class Body>
std::thread start_thread(const std::string& which, Body&& body) {
    try {
        return std::thread(std::forward<Body>(body));
    } catch (const std::system_error& e) {
        throw std::runtime_error("Failed to start " + which + ": " + e.code().message());
    }
}

inline AsyncNimbat::AsyncNimbat(ModelSource model, Options options)
    : model_(std::move(model)),
      options_(std::move(options)),
      schedule_(options_.schedule.value_or(std::vector<std::size_t>{0})),
      use_schedule_(options_.schedule.has_value()),
      core_mask_(options_.core_mask.value_or(RKNN_NPU_CORE_AUTO)),
      disable_dup_context_(options_.disable_dup_context || kForceFreshContexts),
      pacer_(options_.enable_pacing, std::set<std::size_t>(schedule_.begin(), schedule_.end()).size()),
      delivery_(options_.sequential_callbacks),
      plugin_libraries_(std::make_shared<PluginLibraries>()) {
    // The class destructor does not run for a failed constructor, yet member threads must not be destroyed
    // while joinable and contexts must not leak: undo whatever start-up reached before rethrowing.
    try {
        init();
        callback_thread_ = start_thread("the callback thread (Nimbat_Callback)", [this] {
            is_engine_thread = true;
            callbackThreadFunc();
        });
    } catch (...) {
        stop_and_release();
        throw;
    }
}

inline AsyncNimbat::~AsyncNimbat() { stop_and_release(); }

inline bool AsyncNimbat::runs_on_engine_thread() const {
    const std::thread::id self = std::this_thread::get_id();
    if (callback_thread_.get_id() == self) return true;
    for (const auto& worker : workers_) {
        if (worker.get_id() == self) return true;
    }
    return false;
}

inline bool AsyncNimbat::runs_on_any_engine_thread() { return is_engine_thread; }

inline void AsyncNimbat::stop_and_release() {
    // A frame still waiting for room is told, by the callback thread's last deliveries.
    let_go_parked_frame();
    // stop_ is set under each lock so that a thread between its predicate test and its wait sees it.
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        stop_.store(true);
    }
    queue_cv_.notify_all();
    delivery_.stop();

    for (auto& worker : workers_) {
        if (worker.joinable()) worker.join();
    }
    if (callback_thread_.joinable()) callback_thread_.join();

    // Operators registered by a plugin live in its code, so contexts go first: the libraries close when
    // the last context is destroyed. The holder was made at construction, so nothing here allocates.
    std::shared_ptr<PluginLibraries> plugins = std::move(plugin_libraries_);
    if (plugins) plugins->handles.swap(plugin_handles_);
    // Before contexts_ is filled, ctx_ is the only context there is.
    if (contexts_.empty() && ctx_ != 0) rknn_destroy(ctx_);
    for (std::size_t i = 0; i < contexts_.size(); ++i) {
        if (i < context_memory_.size() && !context_memory_[i].empty()) {
            // Each memory goes first, and with it its context (the worker's is the first set's): now, or
            // once the last result array that borrows one of its output memories is freed.
            for (std::shared_ptr<ContextMemory>& memory : context_memory_[i]) {
                memory->hand_over(plugins);
                memory.reset();
            }
        } else if (contexts_[i] != 0) {
            rknn_destroy(contexts_[i]);
        }
        contexts_[i] = 0;
    }
    context_memory_.clear();
    ctx_ = 0;
}

inline uint32_t AsyncNimbat::init_flags() const {
    return options_.high_process_priority ? 0u : static_cast<uint32_t>(RKNN_FLAG_DISABLE_PROC_HIGH_PRIORITY);
}

inline void AsyncNimbat::init() {
    std::vector<uint8_t> model = model_bytes();

    int ret = rknn_init(&ctx_, model.data(), static_cast<uint32_t>(model.size()), init_flags(), nullptr);
    if (ret < 0) {
        ctx_ = 0;
        throw std::runtime_error("rknn_init failed with error code: " + std::to_string(ret));
    }

    warn_if_rknn_sdk_too_old();
    query_io_attributes();
    is_dynamic_shape_ = detect_dynamic_shape_model(ctx_);
    start_workers(model);
}

inline void AsyncNimbat::query_io_attributes() {
    int ret = rknn_query(ctx_, RKNN_QUERY_IN_OUT_NUM, &io_num_, sizeof(io_num_));
    if (ret < 0) {
        throw std::runtime_error("rknn_query for IO num failed with error code: " + std::to_string(ret));
    }

    input_attrs_ = query_tensor_attrs(RKNN_QUERY_INPUT_ATTR, io_num_.n_input, "input");
    output_attrs_ = query_tensor_attrs(RKNN_QUERY_OUTPUT_ATTR, io_num_.n_output, "output");
    // The runtime reports dims in the order it stores them; callers describe inputs in their layout's.
    // fmt keeps the runtime's value, so the stored order stays known.
    for (rknn_tensor_attr& attr : input_attrs_) {
        if (attr.n_dims == 4) base::reorder_dims(attr.dims, attr.fmt, caller_format(attr));
    }
}

// The attributes of the model's `count` inputs or outputs, as the runtime reports them; `kind` names which.
inline std::vector<rknn_tensor_attr> AsyncNimbat::query_tensor_attrs(rknn_query_cmd cmd, uint32_t count,
                                                                     const char* kind) const {
    std::vector<rknn_tensor_attr> attrs(count, rknn_tensor_attr{});
    for (uint32_t i = 0; i < count; ++i) {
        attrs[i].index = i;
        if (rknn_query(ctx_, cmd, &attrs[i], sizeof(attrs[i])) < 0) {
            throw std::runtime_error(std::string("Failed to query ") + kind + " attr for index " +
                                     std::to_string(i));
        }
    }
    return attrs;
}

inline bool AsyncNimbat::detect_dynamic_shape_model(rknn_context ctx) {
    input_ranges_.assign(io_num_.n_input, {});
    bool dynamic = false;
    for (uint32_t i = 0; i < io_num_.n_input; ++i) {
        // The record is large (dyn_range alone is 32 KiB), so it lives on the heap.
        auto range = std::make_unique<rknn_input_range>();
        std::memset(range.get(), 0, sizeof(rknn_input_range));
        range->index = i;
        // A failed query counts as a fixed-shape input.
        if (rknn_query(ctx, RKNN_QUERY_INPUT_DYNAMIC_RANGE, range.get(), sizeof(rknn_input_range)) < 0)
            continue;
        const uint32_t count = std::min<uint32_t>(range->shape_number, RKNN_MAX_DYNAMIC_SHAPE_NUM);
        const uint32_t n_dims = std::min<uint32_t>(range->n_dims, RKNN_MAX_DIMS);
        for (uint32_t s = 0; s < count; ++s) {
            uint32_t* dims = range->dyn_range[s];
            // The range lists dims in the order its own fmt names.
            if (n_dims == 4) base::reorder_dims(dims, range->fmt, caller_format(input_attrs_[i]));
            input_ranges_[i].emplace_back(dims, dims + n_dims);
        }
        dynamic = dynamic || count > 0;
    }
    return dynamic;
}

inline rknn_tensor_format AsyncNimbat::caller_format(const rknn_tensor_attr& attr) const {
    if (attr.n_dims != 4 || (attr.fmt != RKNN_TENSOR_NCHW && attr.fmt != RKNN_TENSOR_NHWC)) {
        return RKNN_TENSOR_UNDEFINED;
    }
    return options_.layout == Layout::NCHW ? RKNN_TENSOR_NCHW : RKNN_TENSOR_NHWC;
}

// Bit c selects core c; a core id past the mask's range maps to a bit no runtime accepts.
inline rknn_core_mask core_mask_for(std::size_t core) {
    return static_cast<rknn_core_mask>(core < 16 ? (1u << core) : (1u << 16));
}

inline void AsyncNimbat::start_workers(std::vector<uint8_t>& model) {
    std::vector<std::size_t> cores{0};
    if (use_schedule_) {
        if (schedule_.empty()) throw std::runtime_error("No NPU core selected");
        std::set<std::size_t> distinct(schedule_.begin(), schedule_.end());
        cores.assign(distinct.begin(), distinct.end());
    }
    if (options_.threads_per_core < 1) throw std::runtime_error("threads_per_core must be at least 1");
    const std::size_t n = cores.size() * static_cast<std::size_t>(options_.threads_per_core);

    if (options_.io_mem) check_io_mem_model();
    check_pass_through_layouts();
    make_contexts(model, n);
    if (options_.io_mem) make_context_memory(model, cores);
    worker_counters_ = std::make_unique<WorkerCounters[]>(n);
    context_shapes_.assign(n, {});

    // Room for every worker first: a started thread must never be dropped by a failed reallocation.
    workers_.reserve(n);

    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t core = cores[i % cores.size()];
        worker_cores_.push_back(core);
        const rknn_core_mask mask = use_schedule_ ? core_mask_for(core) : core_mask_;
        int ret = rknn_set_core_mask(contexts_[i], mask);
        // io_mem: the worker's other input sets run on contexts of their own, on the same core.
        for (std::size_t s = 1; ret >= 0 && i < context_memory_.size() && s < context_memory_[i].size(); ++s)
            ret = rknn_set_core_mask(context_memory_[i][s]->context(), mask);
        if (ret < 0) {
            throw std::runtime_error("rknn_set_core_mask failed for thread " + std::to_string(i) +
                                     " with error code: " + std::to_string(ret));
        }
        // Linux keeps at most 15 characters of a thread name.
        const std::string name = ("Nimbat_W" + std::to_string(i) + "_C" + std::to_string(core)).substr(0, 15);
        const std::string which =
            "worker thread " + std::to_string(i + 1) + " of " + std::to_string(n) + " (" + name + ")";
        workers_.push_back(
            start_thread(which, [this, index = static_cast<int>(i), core = static_cast<int>(core)] {
                is_engine_thread = true;
                workerThreadFunc(index, core);
            }));
        pthread_setname_np(workers_.back().native_handle(), name.c_str());
    }
}

// One context per worker: ctx_ first, then `n - 1` more, duplicated from it or made afresh.
inline void AsyncNimbat::make_contexts(std::vector<uint8_t>& model, std::size_t n) {
    contexts_.assign(n, 0);
    contexts_[0] = ctx_;
    for (std::size_t i = 1; i < n; ++i) contexts_[i] = new_context(model);
}

// One more context of the model, duplicated from ctx_ or made afresh; throws when the runtime refuses.
inline rknn_context AsyncNimbat::new_context(std::vector<uint8_t>& model) {
    rknn_context ctx = 0;
    if (disable_dup_context_) {
        int ret = rknn_init(&ctx, model.data(), static_cast<uint32_t>(model.size()), init_flags(), nullptr);
        if (ret < 0) throw std::runtime_error("rknn_init failed with error code: " + std::to_string(ret));
    } else {
        int ret = rknn_dup_context(&ctx_, &ctx);
        if (ret < 0)
            throw std::runtime_error("rknn_dup_context failed with error code: " + std::to_string(ret));
    }
    return ctx;
}

inline void AsyncNimbat::warn_if_rknn_sdk_too_old() {
    sdk_warning_.reset();
    rknn_sdk_version version{};
    if (rknn_query(ctx_, RKNN_QUERY_SDK_VERSION, &version, sizeof(version)) < 0) return;
    // The runtime's texts are fixed-size arrays; do not trust them to be terminated.
    version.api_version[sizeof(version.api_version) - 1] = '\0';
    std::array<int, 3> triplet{0, 0, 0};
    if (!parse_version_triplet(version.api_version, triplet)) return;
    if (is_version_less_than(triplet, 2, 3, 2)) {
        sdk_warning_ = std::string("RKNN API version ") + version.api_version +
                       " is likely outdated; behavior may be unstable.";
    }
}

inline bool AsyncNimbat::parse_version_triplet(const char* text, std::array<int, 3>& out) {
    out = {0, 0, 0};
    if (text == nullptr) return false;
    std::size_t stored = 0;
    long long number = 0;
    bool in_run = false;
    for (const char* p = text; *p != '\0' && stored < out.size(); ++p) {
        if (*p >= '0' && *p <= '9') {
            // Saturate instead of overflowing on absurdly long digit runs.
            number = std::min<long long>(number * 10 + (*p - '0'), INT_MAX);
            in_run = true;
        } else if (in_run) {
            out[stored++] = static_cast<int>(number);
            number = 0;
            in_run = false;
        }
    }
    if (in_run && stored < out.size()) out[stored++] = static_cast<int>(number);
    return stored > 0;
}

inline bool AsyncNimbat::is_version_less_than(const std::array<int, 3>& version, int major, int minor,
                                              int patch) {
    return version < std::array<int, 3>{major, minor, patch};
}

}  // namespace vusk::rk
