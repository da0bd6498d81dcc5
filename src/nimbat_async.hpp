// The inference engine vusk::rk::AsyncNimbat: NPU contexts, worker threads, task queue and ordered
// completions.
#pragma once

#include <dlfcn.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <queue>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "nimbat_base/dims.hpp"
#include "nimbat_base/engine_options.hpp"
#include "rknn_api.h"
#include "rknn_custom_op.h"

// The parts refuse to be included any other way; process.hpp and latency_window.hpp come first, as the
// class holds their types.
#define VUSK_NIMBAT_ASYNC_PARTS
#include "nimbat_async/latency_window.hpp"
#include "nimbat_async/process.hpp"

// Where load_custom_ops_from_default_path() looks; a test build may point it at a directory of its own.
// It is used as the argument of a std::string constructor, so it may also name a function call.
#ifndef VUSK_NIMBAT_DEFAULT_PLUGIN_DIR
#define VUSK_NIMBAT_DEFAULT_PLUGIN_DIR "/usr/lib/rknpu/op_plugins/"
#endif

// The clock behind pacing and run timing; a test build may substitute a controllable one returning a
// steady_clock time point. Monotonic: a wall clock set back (boards without a battery-backed clock jump at
// boot when the network time arrives) would otherwise stall pacing for as long as it went back.
#ifndef VUSK_NIMBAT_CLOCK_NOW
#define VUSK_NIMBAT_CLOCK_NOW() std::chrono::steady_clock::now()
#endif

// Holds the clock above.
#include "nimbat_async/pacer.hpp"

// The engine's other parts, each with its own lock.
#include "nimbat_async/ordered_delivery.hpp"
#include "nimbat_async/room_waits.hpp"

namespace vusk::rk {

class ContextMemory;
struct PluginLibraries;

// std::allocator, except that an element made without a value is left uninitialised: a task's input buffer
// made with a size is written in full by its maker, so clearing it first would be a wasted pass.
template <typename T>
struct UninitialisedAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UninitialisedAllocator<U>;
    };
    UninitialisedAllocator() = default;
    template <typename U>
    UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
    template <typename U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// Owns one model's RKNN contexts, its worker threads, the callback thread, queued tasks, undelivered
// completions and loaded plugin libraries. Construction, plugin loading and destruction belong to the owning
// thread; asyncInferenceDyn may be called from any thread, takeTaskOutputAttrs from any thread (typically a
// completion on the callback thread). A process forked from the creating one has none of the engine's
// threads, and its locks may be held by threads that are gone: there the engine must not be destroyed (its
// owner leaks it) and submissions throw.
// Operation names mix lowerCamelCase (asyncInferenceDyn) and snake_case (load_custom_op) on purpose: they are
// the names this engine's users know. Keep both.
class AsyncNimbat {
  public:
    // Input layout handed to the runtime for 4-D inputs.
    using Layout = base::InputLayout;
    // What the engine starts with, by name and with defaults (src/nimbat_base/engine_options.hpp).
    using Options = base::EngineOptions;

    // One input as the caller describes it; borrowed only for the duration of asyncInferenceDyn.
    struct InputView {
        const void* data;
        size_t size;
        rknn_tensor_type type;
        uint32_t n_dims;
        uint32_t dims[RKNN_MAX_DIMS];
    };

    // The extents of one tensor, outermost first.
    using Dims = base::Dims;

    // The bytes of one task input; made with a size they are left uninitialised for their maker to fill.
    using InputBuffer = std::vector<uint8_t, UninitialisedAllocator<uint8_t>>;

    // One input whose bytes the caller has built; asyncInferenceOwned moves `bytes` into the task.
    struct OwnedInput {
        InputBuffer bytes;
        rknn_tensor_type type;
        uint32_t n_dims;
        uint32_t dims[RKNN_MAX_DIMS];
    };

    // Completion of one task: its id and one buffer per model output, or none on failure. A buffer holds the
    // output's n_elems float32 values, or with native_outputs a quantised output's n_elems codes (one byte
    // each, from its start): the type of the task's output attribute (takeTaskOutputAttrs) says which.
    using TaskCallback = std::function<void(uint64_t, std::vector<std::shared_ptr<float[]>>)>;

    // One queued request with private copies of its inputs (with io_mem, written into input set
    // `input_set` of context `context` instead); moved from the queue into exactly one worker.
    struct Task {
        struct Shape {
            uint32_t n_dims = 0;
            uint32_t dims[RKNN_MAX_DIMS] = {};
        };
        static constexpr std::size_t kAnyContext = static_cast<std::size_t>(-1);
        uint64_t id = 0;
        std::vector<InputBuffer> inputs;
        std::vector<rknn_tensor_type> types;
        std::vector<Shape> shapes;
        TaskCallback callback;
        uint64_t core = 0;
        std::size_t context = kAnyContext;  // the only worker that may run it, or any worker of `core`
        std::size_t input_set = 0;
        std::chrono::steady_clock::time_point accepted_at{};  // when the engine took it: its latency's start
    };

    using CustomOpFunc = rknn_custom_op* (*)();

    // Where the model comes from: a file that start-up reads whole, or bytes the caller hands over (a model
    // held in memory); either way the runtime gets the bytes unchanged. A path converts to one implicitly.
    struct ModelSource {
        ModelSource(std::filesystem::path file) : path(std::move(file)) {}
        ModelSource(const std::string& file) : path(file) {}
        ModelSource(const char* file) : path(file) {}
        static ModelSource from_bytes(std::vector<uint8_t> model) {
            ModelSource source{std::filesystem::path()};
            source.bytes = std::move(model);
            return source;
        }
        std::filesystem::path path;                 // read at start-up unless bytes are given
        std::optional<std::vector<uint8_t>> bytes;  // the model itself; consumed by start-up
    };

    // Thrown by every submission once stopAccepting() has been called.
    struct Closed : std::runtime_error {
        Closed() : std::runtime_error("the engine no longer accepts requests") {}
    };

    // One worker's figures since construction.
    struct WorkerStats {
        std::optional<std::size_t> core;  // its scheduled core; none without a schedule
        uint64_t runs = 0;                // tasks it ran, failed ones included
        double busy_seconds = 0.0;        // time spent running them: the runtime calls of each task
    };

    // What the engine has done since construction and what it holds now, read from counters without any
    // lock a worker holds across a run. Each figure is exact; taken together they may be a moment apart.
    struct Stats {
        uint64_t accepted = 0;          // requests queued
        uint64_t completed = 0;         // completions handed over with outputs
        uint64_t failed = 0;            // completions handed over without (a failed run)
        uint64_t dropped = 0;           // requests dropped unrun by stopAccepting(true)
        uint64_t queued = 0;            // requests waiting for a worker now
        uint64_t in_flight = 0;         // accepted and not yet handed over or dropped
        uint64_t waiting_for_room = 0;  // refused submissions waiting for room now
        uint64_t refused = 0;           // submissions given up at once for want of room (countNotAdmitted)
        uint64_t timed_out = 0;         // submissions given up when their time limit passed without room
        uint64_t replaced = 0;          // frames of asyncInferenceLatest let go unrun from the slot
        uint64_t copied_outputs = 0;    // io_mem runs whose outputs were copied: every output set was lent
        LatencyWindow::Percentiles latency;     // accepted to handed over (completed or failed), recently
        LatencyWindow::Percentiles queue_wait;  // accepted to taken by a worker, recently
        std::vector<WorkerStats> workers;
    };

    // Loads the model and starts the contexts, workers and callback thread; the engine owns all of them.
    // With `io_mem`, inputs and outputs go through runtime memory that each context makes here: a request
    // is written straight into one of its context's input sets (two to four per context), and its outputs
    // are arrays over one of the context's output sets, lent until the last array is freed (kFirstOutputSets
    // made here, at most kMaxOutputSets, past which a run's outputs are copied out). io_mem refuses a
    // runtime without the memory calls and a model with dynamic shapes.
    // Throws std::runtime_error when start-up fails, after releasing what it had made. On the owning thread.
    explicit AsyncNimbat(ModelSource model, Options options = {});
    // Stops the threads (the callback thread first runs the completions still due), then destroys the
    // contexts and closes the plugins. A context whose output memory result arrays still borrow (io_mem)
    // lives on, with the plugins, until the last of them is freed. Owning thread only, never an engine
    // thread (runs_on_engine_thread).
    ~AsyncNimbat();

    AsyncNimbat(const AsyncNimbat&) = delete;
    AsyncNimbat& operator=(const AsyncNimbat&) = delete;
    AsyncNimbat(AsyncNimbat&&) = delete;
    AsyncNimbat& operator=(AsyncNimbat&&) = delete;

    // Queues one request and returns its id; returns nothing when refused (pacing, full queue, too many
    // undelivered completions: that bound does not apply on this engine's callback thread, the one thread
    // that drains them). Throws std::runtime_error on bad inputs and in a forked child, Closed once
    // stopAccepting() has been called. Copies the input
    // bytes before it returns; `cb` runs once, later, on the callback thread. Any thread.
    std::optional<uint64_t> asyncInferenceDyn(TaskCallback cb, const std::vector<InputView>& inputs);
    // The same request with buffers the caller built: the task takes each input's bytes instead of a copy.
    // Queued, `inputs` is left holding empty buffers; refused (empty result) or invalid (the same checks and
    // messages, bar the null pointer one) it is left untouched, so a retry need not rebuild it. Any thread.
    std::optional<uint64_t> asyncInferenceOwned(TaskCallback cb, std::vector<OwnedInput>& inputs);
    // For a live source, where the newest frame matters and an old one is worth nothing: queues the request
    // as asyncInferenceOwned does when the engine has room, and returns true. Without room it checks the
    // inputs, takes them into the engine's one slot for such frames and returns false: the frame goes from
    // there as soon as room frees (a worker takes a task, a completion is handed over). A frame waiting in
    // the slot is let go unrun when a newer one is queued or takes its place, or when stopAccepting() is
    // called: its `replaced` runs, on the callback thread and in no particular order with the completions,
    // and its `cb` never does. One slot per engine: frames of two sources replace each other. Throws as
    // asyncInferenceOwned does; `inputs` is left empty unless it throws. Any thread.
    bool asyncInferenceLatest(TaskCallback cb, std::function<void()> replaced,
                              std::vector<OwnedInput>& inputs);
    // Why a caller gave up on a request the engine kept refusing, counted in stats().
    enum class NotAdmitted { refused, timed_out };
    // Counts one request given up for `why`. Any thread.
    void countNotAdmitted(NotAdmitted why) {
        (why == NotAdmitted::refused ? refused_ : timed_out_).fetch_add(1, std::memory_order_relaxed);
    }
    // Hands over, and forgets, the output attributes of finished task `id`'s run; empty for a failed, unknown
    // or already collected task. Any thread, typically the task's own completion.
    std::vector<rknn_tensor_attr> takeTaskOutputAttrs(uint64_t id);
    // For a caller whose submission was just refused: returns once a worker has taken a task, a completion
    // has been delivered or pacing's interval is over (true), or after `timeout` (false). Any thread may
    // call, never holding an engine lock; it does not reserve the room, so the next attempt may still be
    // refused.
    bool waitForRoom(std::chrono::nanoseconds timeout);
    // Sets the function that an armed room listener calls (see armRoomListener), replacing any before. It
    // runs on a worker or the callback thread, under the room's lock: it must be quick and must not call into
    // the engine (writing to an eventfd, say). It returns how many submissions still wait for a later call:
    // nonzero keeps it armed for them (a listener that wakes one of several waiters at a time), zero
    // disarms it. stopAccepting() calls it until it returns zero. Any thread.
    void setRoomListener(std::function<std::size_t()> listener);
    // Arms the listener for one call, the next time room may have freed (as waitForRoom is woken), for a
    // caller that waits for room without a thread of its own, such as an event loop; `waiting` is how
    // many submissions wait behind it, counted in stats(). Returns nothing once armed, or how long to wait
    // before trying again without being called: zero when there is room now (or the engine is closed),
    // the rest of pacing's interval when paced. Any thread, never holding an engine lock.
    std::optional<std::chrono::microseconds> armRoomListener(std::size_t waiting);

    // From now on every submission throws Closed. With `drop_queued`, the tasks still queued are dropped
    // unrun: their callbacks are destroyed without being called (after the engine's locks are released) and
    // their ids count as handed over, so later completions are not held up in task id order. Wakes every
    // waiter for room. Any thread, holding no engine lock; again is harmless.
    void stopAccepting(bool drop_queued);
    // The requests accepted so far: task ids below it have been given out. Any thread.
    uint64_t acceptedCount() const { return next_task_id_.load(); }
    // Returns true once every task with an id below `count` has been handed over (its completion has run)
    // or dropped, false after `timeout`. Any thread but the callback thread, never holding an engine lock.
    bool waitForDelivery(uint64_t count, std::chrono::nanoseconds timeout);
    // The figures since construction (see Stats). Any thread, also in a forked child: it reads atomics only.
    Stats stats() const;

    // The outdated-runtime warning found at start-up, if any. Fixed after construction; any thread.
    const std::optional<std::string>& sdk_version_warning() const { return sdk_warning_; }
    // Whether extra contexts were duplicated from the first rather than made by rknn_init. Any thread.
    bool is_dup_context_enabled() const { return !disable_dup_context_; }
    // Whether inputs and outputs go through runtime memory. Any thread.
    bool io_mem() const { return options_.io_mem; }
    // Quantised inputs take codes of their own type (pass_through), quantised outputs come back as codes
    // (native_outputs). Any thread.
    bool pass_through() const { return options_.pass_through; }
    bool native_outputs() const { return options_.native_outputs; }
    // The options the engine started with. Fixed after construction; any thread.
    const Options& options() const { return options_; }
    // Whether the runtime the process loaded has the memory calls io_mem needs. Any thread.
    static bool runtime_offers_io_mem();
    // The worker threads started, cores x threads_per_core; fixed once construction returns, so any
    // thread may read it.
    std::size_t worker_count() const { return workers_.size(); }
    // True on one of this engine's worker threads or its callback thread. The engine must not be destroyed
    // there (it would join the calling thread itself): its owner hands the destruction to another thread.
    // Any thread.
    bool runs_on_engine_thread() const;
    // True on this engine's callback thread, where every completion runs. Any thread.
    bool runs_on_callback_thread() const { return callback_thread_.get_id() == std::this_thread::get_id(); }
    // True on a worker or callback thread of any engine in the process: destroying an engine there may join
    // a thread that is itself waiting to join the calling one. Any thread.
    static bool runs_on_any_engine_thread();
    // False in a process forked from the one that constructed the engine (see the class comment). Any thread.
    bool created_in_this_process() const { return created_.is_this_process(); }
    // The model's input and output counts and attributes (inputs' 4-D dims in the caller's layout), owned by
    // the engine and fixed after construction: valid for its lifetime, readable from any thread.
    const rknn_input_output_num& io_num() const { return io_num_; }
    const std::vector<rknn_tensor_attr>& input_attrs() const { return input_attrs_; }
    const std::vector<rknn_tensor_attr>& output_attrs() const { return output_attrs_; }
    // output_attrs() with each type set to what a completion's buffer holds: float32, or codes.
    std::vector<rknn_tensor_attr> returned_output_attrs() const {
        std::vector<rknn_tensor_attr> attrs = output_attrs_;
        mark_returned_types(attrs);
        return attrs;
    }
    // Per input, the shapes a dynamic-shape input accepts, in the runtime's order and with dims in the
    // caller's layout (as input_attrs() gives them); empty for an input of fixed shape. Set by start-up, then
    // read-only.
    const std::vector<std::vector<Dims>>& input_ranges() const { return input_ranges_; }
    // The format the caller's data and dims of an input are in under this engine's layout, for the runtime's
    // attribute `attr`: the layout's for a 4-D input the runtime stores as NCHW or NHWC, else undefined.
    rknn_tensor_format caller_format(const rknn_tensor_attr& attr) const;

    // Loads the plugin library at `path` and registers its operator on every context; the engine keeps the
    // library loaded until it is destroyed. Throws std::runtime_error when loading or registration fails
    // (std::invalid_argument for a null entry point). Owning thread only, before the first request.
    void load_custom_op(const std::filesystem::path& path);
    // load_custom_op for each librkcst_*.so in the default plugin directory; a missing directory or a failing
    // plugin is reported on stderr and skipped. Owning thread only, before the first request.
    void load_custom_ops_from_default_path();

    // Bytes per element of `type`; throws std::runtime_error for a type requests may not carry.
    static std::size_t rknnTypeSize(rknn_tensor_type type);
    // The product of the first `n_dims` dims (1 for none), wrapping modulo 2^64.
    static uint64_t calcNumElements(const uint32_t* dims, uint32_t n_dims);
    // Stores the first three digit runs of `text` in `out` (missing ones 0, each capped at INT_MAX); false
    // when `text` is null or holds no digit.
    static bool parse_version_triplet(const char* text, std::array<int, 3>& out);
    // Whether `version` comes before major.minor.patch, comparing in that order.
    static bool is_version_less_than(const std::array<int, 3>& version, int major, int minor, int patch);

  private:
    void init();
    // The rknn_init flags the options ask for.
    uint32_t init_flags() const;
    std::vector<uint8_t> read_model_file() const;
    void query_io_attributes();
    std::vector<rknn_tensor_attr> query_tensor_attrs(rknn_query_cmd cmd, uint32_t count,
                                                     const char* kind) const;
    std::vector<uint8_t> model_bytes();
    void start_workers(std::vector<uint8_t>& model);
    void make_contexts(std::vector<uint8_t>& model, std::size_t n);
    rknn_context new_context(std::vector<uint8_t>& model);
    void warn_if_rknn_sdk_too_old();
    bool detect_dynamic_shape_model(rknn_context ctx);
    void stop_and_release();

    // What the admission rule says of a submission at one moment (see admission()).
    struct Admission {
        bool admitted;                          // pacing, the queue bound and the backlog bound all allow it
        std::chrono::microseconds pacing_left;  // what is left of pacing's interval; above zero: paced
        bool paced() const { return pacing_left.count() > 0; }
    };
    // Whether an admission starts pacing's next interval: a submission does, a waiter only looks.
    using PacingSlot = Pacer::Slot;
    // Who asks: a caller's submission (the callback thread's own is never held to the completion backlog,
    // which only it drains), or the frame slot, which engine threads offer as room frees.
    enum class Asker { caller, frame_slot };

    // A frame of asyncInferenceLatest waiting for room (see there).
    struct ParkedFrame {
        TaskCallback callback;
        std::function<void()> replaced;
        std::vector<OwnedInput> inputs;
        std::chrono::steady_clock::time_point accepted_at;
    };

    bool queue_allows_submission();
    bool backlog_allows_submission();
    Admission admission(PacingSlot slot, Asker asker = Asker::caller);
    void note_room_freed();
    bool admits_submission(std::size_t input_count);
    static Task::Shape checked_shape(std::size_t index, std::size_t size, rknn_tensor_type type,
                                     uint32_t n_dims, const uint32_t* dims);
    uint64_t queue_task(Task task, TaskCallback cb, std::chrono::steady_clock::time_point accepted_at);
    uint64_t queue_owned(TaskCallback cb, std::vector<OwnedInput>& inputs,
                         std::chrono::steady_clock::time_point accepted_at);
    void check_latest_inputs(const std::vector<OwnedInput>& inputs) const;
    void park_frame(ParkedFrame frame);
    void offer_parked_frame();
    bool submit_parked(ParkedFrame& frame);
    void let_go_parked_frame();
    void let_go(ParkedFrame frame);
    uint64_t push_task(Task task);
    void drop_queued_tasks();
    static void copy_input(const InputView& view, std::size_t index, Task& task);

    // io_mem (zero_copy.hpp): an input set of one context, taken for the next task id.
    struct InputSetReservation {
        uint64_t id;
        uint64_t core;
        std::size_t context;
        std::size_t set;
    };
    void check_io_mem_model() const;
    // Quantised tensors (quantised.hpp).
    void check_pass_through(std::size_t index, rknn_tensor_type type) const;
    void check_pass_through_layouts() const;
    bool returns_codes(const rknn_tensor_attr& output) const;
    void mark_returned_types(std::vector<rknn_tensor_attr>& outputs) const;
    void query_memory_attrs(std::vector<rknn_tensor_attr>& inputs,
                            std::vector<rknn_tensor_attr>& outputs) const;
    void make_context_memory(std::vector<uint8_t>& model, const std::vector<std::size_t>& cores);
    void check_memory_input(std::size_t index, rknn_tensor_type type, const Task::Shape& shape) const;
    bool input_memory_free();
    std::optional<InputSetReservation> reserve_input_set();
    void release_input_set(std::size_t context, std::size_t set);
    std::optional<uint64_t> submit_to_memory(TaskCallback cb, const std::vector<InputView>& inputs,
                                             std::chrono::steady_clock::time_point accepted_at);
    std::optional<uint64_t> submit_owned_to_memory(TaskCallback cb, std::vector<OwnedInput>& inputs,
                                                   std::chrono::steady_clock::time_point accepted_at);
    bool run_through_memory(rknn_context ctx, Task& task, std::vector<std::shared_ptr<float[]>>& outputs,
                            std::vector<rknn_tensor_attr>& attrs);

    // One worker's counters, written by that worker alone and read by stats() from any thread.
    struct WorkerCounters {
        std::atomic<uint64_t> runs{0};
        std::atomic<int64_t> busy_ns{0};
    };

    void workerThreadFunc(int index, int core);
    bool take_task(std::size_t index, uint64_t core, Task& task);
    void run_task(rknn_context ctx, WorkerCounters& counters, std::vector<Task::Shape>& shapes, Task& task);
    bool run_on_context(rknn_context ctx, std::vector<Task::Shape>& shapes, Task& task,
                        std::vector<std::shared_ptr<float[]>>& outputs, std::vector<rknn_tensor_attr>& attrs);
    std::vector<rknn_input> bind_inputs(Task& task) const;
    bool set_input_shapes(rknn_context ctx, std::vector<Task::Shape>& shapes, const Task& task) const;
    bool run_timed(rknn_context ctx);
    bool fetch_outputs(rknn_context ctx, const std::vector<rknn_tensor_attr>& attrs,
                       std::vector<std::shared_ptr<float[]>>& outputs);
    bool query_run_output_attrs(rknn_context ctx, std::vector<rknn_tensor_attr>& attrs) const;

    // How a task ended and the completion that waits for the callback thread (ordered_delivery.hpp).
    using Outcome = OrderedDelivery::Outcome;
    using Delivery = OrderedDelivery::Delivery;

    void enqueueCallback(Delivery delivery);
    void callbackThreadFunc();
    void count_outcome(const Delivery& delivery);

    void register_custom_op_for_all_contexts(CustomOpFunc func);
    void register_custom_op_for_context(rknn_context ctx, CustomOpFunc func);

    // Set during start-up on the constructing thread and read-only afterwards, unless marked otherwise.
    rknn_input_output_num io_num_{};              // model input and output counts
    std::vector<rknn_tensor_attr> input_attrs_;   // one per input; dims in the caller's layout
    std::vector<rknn_tensor_attr> output_attrs_;  // one per output, as the runtime reports them
    std::vector<rknn_context> contexts_;          // context i belongs to worker i; element 0 is ctx_
    ModelSource model_;                           // the model start-up loads; its bytes are let go after
    const Options options_;              // as the owner gave them; the four members below follow from them
    std::vector<std::size_t> schedule_;  // task k runs on core schedule_[k % size]; {0} without a schedule
    bool use_schedule_;                  // a schedule was given: one core per context
    rknn_core_mask core_mask_;           // every context's mask without a schedule
    bool disable_dup_context_;           // extra contexts come from rknn_init (also forced by the build)
    Pacer pacer_;                        // spaces submissions; its own lock (after schedule_, its divisor)
    // io_mem: per worker, one memory per input set, each on a context of its own (the worker's for set 0).
    std::vector<std::vector<std::shared_ptr<ContextMemory>>> context_memory_;
    std::map<std::size_t, std::vector<std::size_t>> core_contexts_;  // io_mem: the contexts serving a core
    std::mutex input_sets_mutex_;  // io_mem: submitters reserve input sets and take ids, workers release sets
    std::vector<std::vector<std::size_t>> free_input_sets_;  // per context, guarded by input_sets_mutex_
    bool is_dynamic_shape_ = false;                          // tasks set their input shapes before a run
    std::vector<std::vector<Dims>> input_ranges_;        // per input: accepted shapes in the caller's layout
    rknn_context ctx_ = 0;                               // the first context, made by rknn_init
    std::vector<std::thread> workers_;                   // joined by the owning thread at shutdown
    std::vector<std::size_t> worker_cores_;              // worker i's core (the schedule's, else 0)
    std::unique_ptr<WorkerCounters[]> worker_counters_;  // one per worker, made before the workers start
    // Dynamic shapes: worker i's, the input shapes its context was last given; empty while unknown.
    std::vector<std::vector<Task::Shape>> context_shapes_;
    std::queue<Task, std::deque<Task>> tasks_;  // guarded by queue_mutex_
    std::mutex queue_mutex_;                    // submitters and workers take it to push and pop tasks_
    std::condition_variable queue_cv_;  // submitters, workers (new front task) and stop signal the workers
    std::atomic<bool> stop_{false};     // set once by the destructor, read by every engine thread
    // Taken, 0, 1, 2, ..., while accepting_ holds: under queue_mutex_ as a task is queued, or under
    // input_sets_mutex_ with an input set (io_mem).
    std::atomic<uint64_t> next_task_id_{0};
    std::atomic<bool> accepting_{true};  // cleared once, by stopAccepting, under both of those locks
    std::atomic<uint64_t> dequeued_{0};  // tasks that left tasks_ (taken or dropped), under queue_mutex_
    std::thread callback_thread_;        // runs every completion, one at a time
    OrderedDelivery delivery_;  // what waits for the callback thread and the delivered mark; its own locks
    std::atomic<uint64_t> completed_{0};  // the callback thread counts each outcome as it hands it over
    std::atomic<uint64_t> failed_{0};
    std::atomic<uint64_t> dropped_{0};
    std::atomic<uint64_t> replaced_{0};  // counted by the callback thread as it hands a notice over
    std::atomic<uint64_t> refused_{0};   // counted by callers that give up (countNotAdmitted)
    std::atomic<uint64_t> timed_out_{0};
    LatencyWindow latency_;     // the callback thread records each completion's accepted to handed over
    LatencyWindow queue_wait_;  // and its accepted to taken by a worker
    std::mutex parked_mutex_;   // guards parked_: submitters park, engine threads offer; no lock taken within
    std::optional<ParkedFrame> parked_;      // the frame slot of asyncInferenceLatest
    std::atomic<bool> frame_parked_{false};  // parked_ holds a frame: engine threads look only when set
    std::vector<void*> plugin_handles_;      // owning thread only: plugin loading and the destructor
    std::shared_ptr<PluginLibraries> plugin_libraries_;  // takes plugin_handles_ at shutdown, made beforehand
    std::optional<std::string> sdk_warning_;             // the outdated-runtime text, if any
    std::mutex output_attrs_mutex_;  // workers store and completions take task_output_attrs_ entries
    std::map<uint64_t, std::vector<rknn_tensor_attr>> task_output_attrs_;  // per finished task until taken
    RoomWaits
        room_waits_;  // who waits for room, woken as workers take tasks and completions go; its own lock
    ProcessStamp created_;  // the process that constructed the engine and runs its threads
};

}  // namespace vusk::rk

// The members' definitions.
#include "nimbat_async/callbacks.hpp"
#include "nimbat_async/closing.hpp"
#include "nimbat_async/context_memory.hpp"
#include "nimbat_async/frame_slot.hpp"
#include "nimbat_async/input_memory.hpp"
#include "nimbat_async/memory_calls.hpp"
#include "nimbat_async/model_file.hpp"
#include "nimbat_async/output_memory.hpp"
#include "nimbat_async/plugins.hpp"
#include "nimbat_async/room.hpp"
#include "nimbat_async/startup.hpp"
#include "nimbat_async/stats.hpp"
#include "nimbat_async/submit.hpp"

// After submit.hpp, whose element types it names, and before the parts below, which use its helpers.
#include "nimbat_async/quantised.hpp"
#include "nimbat_async/worker.hpp"
#include "nimbat_async/zero_copy.hpp"
#undef VUSK_NIMBAT_ASYNC_PARTS
