// A wait for a future of submit inside a callback: refused where it could never end, recorded for the
// callbacks' circle check while it lasts; included only by pybind_module.cpp.
#pragma once

#include <cstdint>
#include <stdexcept>

#include "callback_waits.hpp"
#include "common.hpp"

namespace vusk::pybind_module {

constexpr const char* kFutureOnOwnCallbackThread =
    "a future of submit cannot be waited for on its session's own callback thread, which is the thread that "
    "resolves it; use add_done_callback";
constexpr const char* kFutureWaitsForThisCallback =
    "a future of submit cannot be waited for in this callback: its session is waiting in its own callback "
    "for "
    "this callback's session; use add_done_callback";

// Runs `wait` (the future's own result() or exception(), with the interpreter lock held; it lets go of the
// lock while it blocks) for a pending future of the engine numbered `engine`. The number is only compared
// with other engines' addresses, never followed: once the future is resolved its engine may be gone.
py::object wait_for_future_in_callback(std::uintptr_t engine, const py::object& wait) {
    const auto* target = reinterpret_cast<const Engine*>(engine);
    if (CallbackWaits::running_callback() == target) throw std::runtime_error(kFutureOnOwnCallbackThread);
    if (CallbackWaits::would_wait_for_itself(target)) throw std::runtime_error(kFutureWaitsForThisCallback);
    const CallbackWaits::Waiting waiting(target);
    return wait();
}

// _wait_for_future in the module, for the futures of submit.
void bind_future_waits(py::module_& m) {
    m.def("_wait_for_future", &wait_for_future_in_callback, py::arg("engine"), py::arg("wait"),
          "_wait_for_future(engine, wait)\n"
          "--\n"
          "\n"
          "For the futures of submit: calls wait() unless this thread runs a callback that a wait for\n"
          "the engine numbered engine could never end in, which it refuses with a RuntimeError.");
}

}  // namespace vusk::pybind_module
