// The gate engine threads pass into the interpreter, the one way through it, and shared Python refs; only by
// pybind_module.cpp.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "common.hpp"

namespace vusk::pybind_module {

// True once the interpreter has begun to shut down (or has finished). A thread other than the
// finalising one must not take the interpreter lock then: CPython would end that thread inside
// the attempt, unwinding through whatever engine code called it.
bool interpreter_finalizing() {
    if (!Py_IsInitialized()) return true;
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// The way engine threads into the interpreter. CPython ends any thread other than the finalising one
// that takes the interpreter lock once finalisation has begun, unwinding it through engine code (and
// aborting the process where that code catches everything or must not throw). A flag tested before
// taking the lock cannot close that race: the thread may already be waiting for the lock. So the gate
// is closed earlier, by an atexit hook, which waits for the threads inside to leave; after that no
// engine thread asks for the lock again. Engine threads pass it; the hook runs on the main thread.
class PythonGate {
  public:
    static PythonGate& instance() { return *current().load(); }

    // In a forked child: the threads counted inside are not there to leave, and one of them may have held
    // the mutex at the fork. The child gets a fresh open gate; the inherited one is left alone.
    static void replace_in_forked_child() { current().store(new PythonGate); }

    // True when the caller may take the interpreter lock; it must then call leave() once it has let go.
    bool enter() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return false;
        ++inside_;
        return true;
    }

    void leave() {
        std::lock_guard<std::mutex> lock(mutex_);
        --inside_;
        left_.notify_all();
    }

    // Like enter(), for a thread taking the lock back after a wait: once the gate is closed only the
    // thread that closed it (the one that finalises) may.
    bool enter_to_take_back() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_ && std::this_thread::get_id() != closer_) return false;
        ++inside_;
        return true;
    }

    // Called with the interpreter lock held; lets it go while the threads inside finish.
    void close() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closed_ = true;
            closer_ = std::this_thread::get_id();
        }
        py::gil_scoped_release nogil;
        std::unique_lock<std::mutex> lock(mutex_);
        left_.wait(lock, [this] { return inside_ == 0; });
    }

    // A new interpreter in the same process (module initialised again) may be entered again.
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = false;
    }

    bool is_closed() {
        std::lock_guard<std::mutex> lock(mutex_);
        return closed_;
    }

  private:
    static std::atomic<PythonGate*>& current() {
        // Never destroyed: engine threads may outlive statics.
        static std::atomic<PythonGate*> gate{new PythonGate};
        return gate;
    }

    std::mutex mutex_;              // guards closed_ and inside_
    std::condition_variable left_;  // threads leaving signal close()
    bool closed_ = false;
    std::thread::id closer_;  // the thread that closed the gate
    int inside_ = 0;          // threads holding or waiting for the interpreter lock through the gate
};

// One passage through the gate; false when the interpreter is exiting and must not be entered.
class PythonEntry {
  public:
    PythonEntry() : gate_(PythonGate::instance()), entered_(gate_.enter()) {
        // Defence for an interpreter that finalises without running its atexit hooks.
        if (entered_ && interpreter_finalizing()) {
            gate_.leave();
            entered_ = false;
        }
    }
    ~PythonEntry() {
        // A passage begun before a fork is not counted by the child's fresh gate.
        if (entered_ && &gate_ == &PythonGate::instance()) gate_.leave();
    }
    PythonEntry(const PythonEntry&) = delete;
    PythonEntry& operator=(const PythonEntry&) = delete;
    explicit operator bool() const { return entered_; }

  private:
    PythonGate& gate_;  // the gate passed, which a fork may have replaced since
    bool entered_;
};

// Lets go of the interpreter lock for a wait and takes it back at the end of the scope, like
// py::gil_scoped_release, except when the interpreter is exiting by then (the gate closed): a thread
// other than the finalising one, a daemon thread, must not take the lock again, as CPython would end
// it inside the attempt, here in a destructor, and abort the process. It waits for the process to end.
class GilReleased {
  public:
    GilReleased() : state_(PyEval_SaveThread()) {}
    ~GilReleased() {
        PythonGate& gate = PythonGate::instance();
        if (!gate.enter_to_take_back()) {
            for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
        }
        PyEval_RestoreThread(state_);
        gate.leave();
    }
    GilReleased(const GilReleased&) = delete;
    GilReleased& operator=(const GilReleased&) = delete;

    // Takes the lock back for a moment to run Python's signal handlers, under the same gate rule as the
    // destructor: once the gate is closed to this thread it does nothing. False when a handler raised; its
    // exception is then this thread's current Python error, to be thrown once the lock is back for good.
    bool run_signal_handlers() {
        PythonGate& gate = PythonGate::instance();
        if (!gate.enter_to_take_back()) return true;
        PyEval_RestoreThread(state_);
        const bool quiet = PyErr_CheckSignals() == 0;
        state_ = PyEval_SaveThread();
        gate.leave();
        return quiet;
    }

  private:
    PyThreadState* state_;
};

// The one way a thread that does not hold the interpreter lock (an engine thread, most often) runs Python:
// it passes the gate, then takes the lock for `body`. False, without running `body`, once the interpreter is
// exiting, when CPython would end a thread that took the lock. Completions come through
// make_python_completion, which calls it.
template <class Body>
bool run_with_python(Body&& body) {
    PythonEntry entry;
    if (!entry) return false;
    py::gil_scoped_acquire gil;
    body();
    return true;
}

// Moves `obj` into a shared owner. Copies are made and dropped without the interpreter lock; the
// last release takes the lock (from any thread, re-entrantly) to drop the reference. During
// interpreter shutdown (the gate closed) the reference is leaked on purpose: taking the lock then is
// not possible, and dropping it without the lock would corrupt the interpreter.
template <typename T>
std::shared_ptr<T> make_py_shared(T obj) {
    auto release = [](T* holder) {
        if (!run_with_python([holder] { T dropped = std::move(*holder); })) holder->release();
        delete holder;
    };
    // shared_ptr runs `release` itself if it cannot allocate its control block.
    return std::shared_ptr<T>(new T(std::move(obj)), release);
}

// Opens the gate as the module is imported, replaces it in a forked child and closes it at exit.
void bind_python_gate() {
    // Engine threads stop entering the interpreter before it finalises (see PythonGate).
    PythonGate::instance().open();
    static const int fork_handler =
        pthread_atfork(nullptr, nullptr, [] { PythonGate::replace_in_forked_child(); });
    static_cast<void>(fork_handler);
    py::module_::import("atexit").attr("register")(
        py::cpp_function([] { PythonGate::instance().close(); }, py::name("_close_python_gate")));
}

}  // namespace vusk::pybind_module
