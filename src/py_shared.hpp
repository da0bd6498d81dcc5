// Python references that engine threads may copy and drop: the last owner takes the interpreter lock.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <utility>

namespace py = pybind11;

namespace {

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

// Moves `obj` into a shared owner. Copies are made and dropped without the interpreter lock; the
// last release takes the lock (from any thread, re-entrantly) to drop the reference. During
// interpreter shutdown the reference is leaked on purpose: taking the lock then is not possible,
// and dropping it without the lock would corrupt the interpreter.
template <typename T>
std::shared_ptr<T> make_py_shared(T obj) {
    auto release = [](T* holder) {
        if (interpreter_finalizing()) {
            holder->release();
        } else {
            py::gil_scoped_acquire gil;
            T dropped = std::move(*holder);
        }
        delete holder;
    };
    // shared_ptr runs `release` itself if it cannot allocate its control block.
    return std::shared_ptr<T>(new T(std::move(obj)), release);
}

}  // namespace
