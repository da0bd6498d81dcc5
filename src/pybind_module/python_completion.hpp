// Completions that deliver a result to Python on the engine's callback thread, built only here; only by
// pybind_module.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "callback_waits.hpp"
#include "common.hpp"
#include "python_gate.hpp"

namespace vusk::pybind_module {

// Hands a Python error that nobody can catch to sys.unraisablehook; needs the interpreter lock.
void report_unraisable(py::error_already_set& error) {
    py::object context = error.value();
    error.discard_as_unraisable(context);
}

#if PY_VERSION_HEX >= 0x030D0000
// sys.UnraisableHookArgs, which sys does not export and sys.__unraisablehook__ insists on: the type of what
// one report through PyErr_FormatUnraisable hands a hook set for that moment. Kept for good; the lock held.
py::handle unraisable_hook_args_type() {
    static PyObject* type = nullptr;
    if (type == nullptr) {
        const py::module_ sys = py::module_::import("sys");
        const py::object saved = sys.attr("unraisablehook");
        py::object captured;
        // A C++ hook never lets go of the lock, so no other thread's report can reach it.
        sys.attr("unraisablehook") =
            py::cpp_function([&captured](py::handle args) { captured = py::type::of(args); });
        PyErr_SetString(PyExc_RuntimeError, "probe");
        PyErr_FormatUnraisable(nullptr);
        sys.attr("unraisablehook") = saved;
        if (!captured) throw std::runtime_error("sys.unraisablehook received no report");
        type = captured.release().ptr();
    }
    return type;
}

// Hands `hook` one report, as CPython does: a hook that raises is reported to the default one.
void call_unraisable_hook(py::handle hook, py::handle exc_type, py::handle exc_value, py::handle traceback,
                          const std::string& err_msg, py::handle object) {
    const py::object args =
        unraisable_hook_args_type()(py::make_tuple(exc_type, exc_value, traceback, err_msg, object));
    try {
        hook(args);
    } catch (py::error_already_set& raised) {
        const py::object fallback = py::module_::import("sys").attr("__unraisablehook__");
        fallback(unraisable_hook_args_type()(
            py::make_tuple(raised.type(), raised.value(), raised.trace() ? raised.trace() : py::none(),
                           "Exception ignored in sys.unraisablehook", hook)));
    }
}
#endif

// The same for an error of `culprit`, the callable that raised, called `where`: the report reads "Exception
// ignored WHERE: repr(culprit)", and the hook gets `culprit` as its object. 3.13 has no call for that, so
// the report is made as CPython makes one.
void report_unraisable(py::error_already_set& error, py::handle culprit, const std::string& where) {
#if PY_VERSION_HEX >= 0x030D0000
    try {
        py::object hook = py::module_::import("sys").attr("unraisablehook");
        if (hook.is_none()) hook = py::module_::import("sys").attr("__unraisablehook__");
        call_unraisable_hook(hook, error.type(), error.value(), error.trace() ? error.trace() : py::none(),
                             "Exception ignored " + where, culprit);
    } catch (py::error_already_set& failed) {
        failed.restore();
        PyErr_FormatUnraisable("Exception ignored %s: %R", where.c_str(), culprit.ptr());
    }
#else
    error.restore();
    _PyErr_WriteUnraisableMsg(where.c_str(), culprit.ptr());
#endif
}

// repr(value) cut short as reprlib does, for a report; reprlib answers for an object whose own repr raises,
// and the type's name stands in where even that fails.
std::string short_repr(py::handle value) {
    try {
        return py::module_::import("reprlib").attr("repr")(value).cast<std::string>();
    } catch (py::error_already_set&) {
        return std::string("<") + Py_TYPE(value.ptr())->tp_name + " object>";
    }
}

// How a completion holds what its delivery needs: a Python object through make_py_shared, anything else in a
// plain shared pointer, so that engine threads copy and drop the completion without the interpreter lock.
template <class T>
auto hold_for_completion(T value) {
    if constexpr (std::is_base_of_v<py::handle, T>) {
        return make_py_shared(std::move(value));
    } else {
        return std::make_shared<const T>(std::move(value));
    }
}

// Whether a delivery type has `dropped(held...)`, for a request the engine drops unrun.
template <class Deliver, class = void>
struct ReportsDrops : std::false_type {};
template <class Deliver>
struct ReportsDrops<Deliver, std::void_t<decltype(&Deliver::dropped)>> : std::true_type {};

// Whether a delivery type has `replaced(held...)`, for a frame let go from the engine's frame slot.
template <class Deliver, class = void>
struct ReportsReplacements : std::false_type {};
template <class Deliver>
struct ReportsReplacements<Deliver, std::void_t<decltype(&Deliver::replaced)>> : std::true_type {};

// Runs `body` with the interpreter lock; a Python error it lets out goes to sys.unraisablehook.
template <class Body>
void run_reporting_errors(Body&& body) {
    run_with_python([&] {
        try {
            body();
        } catch (py::error_already_set& error) {
            report_unraisable(error);
        } catch (...) {
        }
    });
}

// Whether the engine took a completion's request and whether the completion has run, shared by its copies;
// see PythonCompletion.
struct DeliveryState {
    virtual ~DeliveryState() = default;
    bool accepted = false;   // set by the submitting thread around each attempt (EngineRequest)
    bool delivered = false;  // set on the callback thread before the delivery runs
};

// What one completion holds. When the last copy goes without the completion having run although the engine
// took its request (it dropped the request: closed without waiting, or deleted), a delivery that reports
// drops is told, with the interpreter lock; one that does not (a run_async callback) is not called at all.
template <class Deliver, class... Holders>
struct HeldForDelivery : DeliveryState {
    explicit HeldForDelivery(Holders... held) : holders(std::move(held)...) {}
    ~HeldForDelivery() override {
        if constexpr (ReportsDrops<Deliver>::value) {
            if (!accepted || delivered) return;
            run_reporting_errors(
                [&] { std::apply([](const auto&... holder) { Deliver{}.dropped(*holder...); }, holders); });
        }
    }
    HeldForDelivery(const HeldForDelivery&) = delete;
    HeldForDelivery& operator=(const HeldForDelivery&) = delete;

    std::tuple<Holders...> holders;
};

// A completion for the engine and the state its copies share, which the submission marks accepted; and, for
// a delivery that reports them, what tells it that its frame was let go unrun (Engine::asyncInferenceLatest).
struct PythonCompletion {
    Engine::TaskCallback callback;
    std::shared_ptr<DeliveryState> state;
    std::function<void()> replaced;
};

// The completion of a request on `engine` whose result goes to Python. On the callback thread it passes the
// gate, takes the interpreter lock, marks the thread as running a callback of `engine` (see CallbackWaits)
// and calls deliver(engine, task id, outputs, held...); once the interpreter is exiting the delivery is
// skipped, and what is held leaks on purpose. `deliver` captures nothing: what it needs travels in `held`,
// so that no Python object reaches an engine thread any other way. A Python error it lets out goes to
// sys.unraisablehook; nothing else leaves it. A request the engine accepted and dropped unrun calls
// deliver.dropped(held...), when the delivery has one; a frame let go from the frame slot calls
// deliver.replaced(held...) the same way as a delivery, on the callback thread.
template <class Deliver, class... Held>
PythonCompletion make_python_completion(Engine& engine, Deliver deliver, Held... held) {
    static_assert(std::is_empty_v<Deliver>, "a delivery captures nothing: pass what it needs as held values");
    using State = HeldForDelivery<Deliver, decltype(hold_for_completion(std::move(held)))...>;
    auto state = std::make_shared<State>(hold_for_completion(std::move(held))...);
    Engine::TaskCallback callback = [engine = &engine, deliver, state](std::uint64_t id,
                                                                       OutputBuffers outputs) {
        state->delivered = true;
        run_reporting_errors([&] {
            CallbackWaits::InCallback in_callback(engine);
            std::apply([&](const auto&... holder) { deliver(*engine, id, std::move(outputs), *holder...); },
                       state->holders);
        });
    };
    std::function<void()> replaced;
    if constexpr (ReportsReplacements<Deliver>::value) {
        replaced = [engine = &engine, deliver, state] {
            state->delivered = true;
            run_reporting_errors([&] {
                CallbackWaits::InCallback in_callback(engine);
                std::apply([&](const auto&... holder) { deliver.replaced(*holder...); }, state->holders);
            });
        };
    }
    return PythonCompletion{std::move(callback), std::move(state), std::move(replaced)};
}

}  // namespace vusk::pybind_module
