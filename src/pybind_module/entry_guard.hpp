// The guard every public method of InferenceSession opens first, and the refusals it gives; only by
// pybind_module.cpp.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "callback_waits.hpp"
#include "common.hpp"
#include "engine_users.hpp"
#include "python_gate.hpp"

namespace {

// What a public method does, which decides where it may be called.
enum class CallKind {
    waits,     // waits for a result the engine delivers: run, batch dispatch, run_pipeline, drain_pipeline
    submits,   // hands a request over and returns; the result reaches Python later, on the callback thread
    metadata,  // reads what the session holds: names, NodeArgs, options, repr, stats; allowed everywhere
    closes,    // closes the session, waiting for what was accepted only where that can be served
};

constexpr const char* kCreatedInAnotherProcess =
    "Session was created in another process; create a new InferenceSession after fork";
constexpr const char* kOnOwnCallbackThread =
    "run, batch dispatch and run_pipeline cannot be called from this session's own callback thread; use "
    "run_async";
constexpr const char* kWaitsForThisCallback =
    "run, batch dispatch and run_pipeline cannot be called from this callback: the session called is waiting "
    "in "
    "its own callback for this callback's session; use run_async";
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
    EntryGuard(CallKind kind, std::shared_ptr<Engine> engine, EngineUsers& users) {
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
                if (engine->runs_on_engine_thread()) throw std::runtime_error(kOnOwnCallbackThread);
                if (CallbackWaits::would_wait_for_itself(engine.get())) {
                    throw std::runtime_error(kWaitsForThisCallback);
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

}  // namespace
