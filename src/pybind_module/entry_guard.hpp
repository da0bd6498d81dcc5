// The guard every public method of InferenceSession opens first, and the refusals it gives; only by
// pybind_module.cpp.
#pragma once

#include <cstddef>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "callback_waits.hpp"
#include "common.hpp"
#include "engine_users.hpp"
#include "python_gate.hpp"

namespace vusk::pybind_module {

// What a public method does, which decides where it may be called.
enum class CallKind {
    waits,     // waits for a result the engine delivers
    submits,   // hands a request over and returns; the result reaches Python later, on the callback thread
    metadata,  // reads what the session holds: names, NodeArgs, options, repr, stats; allowed everywhere
    closes,    // closes the session, waiting for what was accepted only where that can be served
};

// The public methods of InferenceSession, each of which opens the guard as itself.
enum class Call {
    run,
    run_pipeline,
    drain_pipeline,
    wait,
    run_async,
    submit,
    try_submit_for_loop,
    room_fd,
    arm_room_fd,
    room_timer_fd,
    release_room_fd,
    note_not_admitted,
    get_inputs,
    get_outputs,
    get_input_details,
    get_output_details,
    input_names,
    output_names,
    get_providers,
    get_provider_options,
    repr,
    get_stats,
    enter,
    close,
};

// Each call with its name, as Python calls it, and its kind, in the order of Call: the one list from which
// the refusals and _core._CALL_KINDS are made, and the docs and tests checked.
struct CallEntry {
    Call call;
    const char* name;
    CallKind kind;
};
constexpr CallEntry kCalls[] = {
    {Call::run, "run", CallKind::waits},
    {Call::run_pipeline, "run_pipeline", CallKind::waits},
    {Call::drain_pipeline, "drain_pipeline", CallKind::waits},
    {Call::wait, "wait", CallKind::waits},
    {Call::run_async, "run_async", CallKind::submits},
    {Call::submit, "submit", CallKind::submits},
    {Call::try_submit_for_loop, "_try_submit_for_loop", CallKind::submits},
    {Call::room_fd, "_room_fd", CallKind::submits},
    {Call::arm_room_fd, "_arm_room_fd", CallKind::submits},
    {Call::room_timer_fd, "_room_timer_fd", CallKind::submits},
    {Call::release_room_fd, "_release_room_fd", CallKind::metadata},
    {Call::note_not_admitted, "_note_not_admitted", CallKind::metadata},
    {Call::get_inputs, "get_inputs", CallKind::metadata},
    {Call::get_outputs, "get_outputs", CallKind::metadata},
    {Call::get_input_details, "get_input_details", CallKind::metadata},
    {Call::get_output_details, "get_output_details", CallKind::metadata},
    {Call::input_names, "input_names", CallKind::metadata},
    {Call::output_names, "output_names", CallKind::metadata},
    {Call::get_providers, "get_providers", CallKind::metadata},
    {Call::get_provider_options, "get_provider_options", CallKind::metadata},
    {Call::repr, "__repr__", CallKind::metadata},
    {Call::get_stats, "get_stats", CallKind::metadata},
    {Call::enter, "__enter__", CallKind::metadata},
    {Call::close, "close", CallKind::closes},
};

constexpr bool one_entry_per_call_in_order() {
    for (std::size_t i = 0; i < std::size(kCalls); ++i) {
        if (static_cast<std::size_t>(kCalls[i].call) != i) return false;
    }
    return std::size(kCalls) == static_cast<std::size_t>(Call::close) + 1;
}
static_assert(one_entry_per_call_in_order(), "kCalls has one entry per Call, in the order of Call");

constexpr const CallEntry& entry_of(Call call) { return kCalls[static_cast<std::size_t>(call)]; }

// kCalls for Python (_core._CALL_KINDS): each call's name and its kind's.
py::dict call_kinds() {
    static constexpr const char* kKindNames[] = {"waits", "submits", "metadata", "closes"};
    py::dict kinds;
    for (const CallEntry& entry : kCalls)
        kinds[entry.name] = kKindNames[static_cast<std::size_t>(entry.kind)];
    return kinds;
}

// _CALL_KINDS in the module, for the tests and the docs that list the calls of each kind.
void bind_call_kinds(py::module_& m) { m.attr("_CALL_KINDS") = call_kinds(); }

constexpr const char* kCreatedInAnotherProcess =
    "Session was created in another process; create a new InferenceSession after fork";

// The refusals of a wait that could never end, naming the call made.
std::string on_own_callback_thread(const char* call) {
    return std::string(call) + " cannot be called from this session's own callback thread; use run_async";
}
std::string waits_for_this_callback(const char* call) {
    return std::string(call) +
           " cannot be called from this callback: the session called is waiting in its own callback for this "
           "callback's session; use run_async";
}
constexpr const char* kInterpreterShuttingDown = "interpreter is shutting down";
constexpr const char* kSessionClosed = "session is closed";
// A TypeError, before anything else: the object has no session in it.
constexpr const char* kNotInitialised =
    "InferenceSession object is not initialised; create it with InferenceSession(path_or_bytes, ...)";

// Opened by a public method before it does anything else, with the interpreter lock held, and kept until it
// returns. It hands the method the engine it may use, a reference of its own kept for the guard's whole life:
// a close() elsewhere meanwhile (another thread, a callback, a signal handler, Python code the call runs
// itself) only lets go of the session's reference, and whoever holds the engine last destroys it. It refuses
// at once what could never be served:
// - every request in a forked child: the engine's threads stayed in the parent;
// - past the module's atexit hook, a submission: its result could never be delivered;
// - a wait on one of the session's own engine threads (its callback, or the release of what a request held
//   on a worker), which would wait for itself, and a wait from a callback on a session whose own callback
//   waits, along a chain, for this one (see CallbackWaits).
// A wait it lets through is recorded for the circle check as long as the guard lives, and every call it lets
// through is counted among the engine's users (so that close() waits for it). Metadata passes, also once the
// session is closed (with the engine while anything still holds it, null after). A close is never refused,
// and keeps no reference (the close lets the session's own go): the guard says whether it may wait, which it
// may not in a forked child or where a wait would be refused, and records the wait when it may.
// Owned by the calling method's frame, on the calling thread.
class EntryGuard {
  public:
    EntryGuard(Call call, std::shared_ptr<Engine> engine, EngineUsers& users) {
        const CallKind kind = entry_of(call).kind;
        if (!engine) return;
        if (kind == CallKind::closes) {
            may_wait_ = engine->created_in_this_process() && !engine->runs_on_engine_thread() &&
                        !CallbackWaits::would_wait_for_itself(engine.get());
            if (may_wait_) waiting_.emplace(engine.get());
            return;
        }
        if (kind != CallKind::metadata) {
            if (!engine->created_in_this_process()) throw std::runtime_error(kCreatedInAnotherProcess);
            if (kind == CallKind::submits) {
                if (PythonGate::instance().is_closed()) throw std::runtime_error(kInterpreterShuttingDown);
            } else {
                const char* name = entry_of(call).name;
                if (engine->runs_on_engine_thread()) throw std::runtime_error(on_own_callback_thread(name));
                if (CallbackWaits::would_wait_for_itself(engine.get())) {
                    throw std::runtime_error(waits_for_this_callback(name));
                }
                waiting_.emplace(engine.get());
            }
            inside_.emplace(users);
        }
        engine_ = std::move(engine);
    }
    EntryGuard(const EntryGuard&) = delete;
    EntryGuard& operator=(const EntryGuard&) = delete;

    // The engine this call may use until it returns: never null for a call that waits or submits (a closed
    // session refuses those first); for metadata, null once the engine is gone.
    Engine& engine() const { return *engine_; }
    const std::shared_ptr<Engine>& engine_if_any() const { return engine_; }

    // For a close: whether this thread may wait for the engine's deliveries.
    bool may_wait() const { return may_wait_; }

  private:
    std::optional<CallbackWaits::Waiting> waiting_;  // the recorded wait of a waiting call or close
    // A waiting or submitting call, among the engine's users. Declared before engine_, so that the call lets
    // go of the engine before it leaves: a close() that waited for the users to leave then holds the last
    // reference, and destroys the engine itself.
    std::optional<EngineUsers::Inside> inside_;
    std::shared_ptr<Engine> engine_;  // the call's own reference; none for a close
    bool may_wait_ = false;
};

}  // namespace vusk::pybind_module
