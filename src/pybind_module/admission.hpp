// How a submission waits for room (at once, up to a time limit, or without one), the refusal it raises and
// its texts, in one place for run_async, submit and aio; only by pybind_module.cpp.
#pragma once

#include <Python.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <stdexcept>

#include "common.hpp"
#include "request.hpp"
#include "waits.hpp"

namespace vusk::pybind_module {

// How long run_async (and aio.run_async) waits for room by default before it gives up.
constexpr std::chrono::seconds kRunAsyncRoomLimit{10};
constexpr const char* kRunAsyncTimedOut =
    "run_async submit timed out: async queue/callback pipeline is saturated";
constexpr const char* kSubmitTimedOut = "submit timed out: async queue/callback pipeline is saturated";
constexpr const char* kNoRoomNow =
    "no room for the request now: the session's queue, or its results waiting for their callbacks, is full";
// What the callback (err) or the future of a frame submitted with latest=True learns when it was let go
// unrun: a newer frame took its place, or the session was closed while it waited for room.
constexpr const char* kFrameDropped = "frame dropped: a newer frame replaced it before the session had room";

// The exception types, made once by bind_admission() and kept for the process's life.
struct AdmissionErrors {
    PyObject* queue_full = nullptr;     // QueueFull(RuntimeError, queue.Full)
    PyObject* frame_dropped = nullptr;  // FrameDropped(RuntimeError)
};

AdmissionErrors& admission_errors() {
    static AdmissionErrors errors;
    return errors;
}

[[noreturn]] void raise_as(PyObject* type, const char* text) {
    PyErr_SetString(type, text);
    throw py::error_already_set();
}

// The limit of a submission's wait for room: `block` False is no wait at all, `timeout` None no limit.
std::optional<std::chrono::steady_clock::duration> room_limit(bool block, py::handle timeout) {
    if (!block) return std::chrono::steady_clock::duration::zero();
    if (timeout.is_none()) return std::nullopt;
    const double seconds = PyFloat_AsDouble(timeout.ptr());
    if (seconds == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        throw py::type_error("timeout must be a number of seconds or None");
    }
    if (std::isnan(seconds) || seconds < 0.0)
        throw py::value_error("timeout must be a non-negative number or None");
    // Past about 30 years a limit is no limit, and would overflow the clock.
    if (seconds > 1e9) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds));
}

// Offers `request` until the engine takes it or `limit` passes, as submit_when_room does; when it is not
// taken, counts it (refused, or timed out) and raises QueueFull with kNoRoomNow or `timed_out_text`.
void submit_within(Engine& engine, EngineRequest& request, const PythonCompletion& completion,
                   std::optional<std::chrono::steady_clock::duration> limit, const char* timed_out_text) {
    if (submit_when_room(engine, [&] { return request.try_submit(completion); }, limit)) return;
    const bool at_once = limit && limit->count() == 0;
    engine.countNotAdmitted(at_once ? Engine::NotAdmitted::refused : Engine::NotAdmitted::timed_out);
    raise_as(admission_errors().queue_full, at_once ? kNoRoomNow : timed_out_text);
}

// Makes the exception types and the constants that Python code shares with the submissions here.
void bind_admission(py::module_& m) {
    AdmissionErrors& errors = admission_errors();
    py::object queue_full_base = py::module_::import("queue").attr("Full");
    py::tuple bases = py::make_tuple(py::handle(PyExc_RuntimeError), queue_full_base);
    errors.queue_full = PyErr_NewExceptionWithDoc(
        "vusk_tolvane_nimbat_async.QueueFull",
        "The session had no room for a request: at once (block=False) or within its timeout.\n"
        "\n"
        "A RuntimeError, as the refusals before it were, and a queue.Full, as a full queue.Queue raises.",
        bases.ptr(), nullptr);
    if (errors.queue_full == nullptr) throw py::error_already_set();
    errors.frame_dropped = PyErr_NewExceptionWithDoc(
        "vusk_tolvane_nimbat_async.FrameDropped",
        "A frame submitted with latest=True was let go unrun: a newer one replaced it while the session had\n"
        "no room, or the session was closed while it waited.",
        PyExc_RuntimeError, nullptr);
    if (errors.frame_dropped == nullptr) throw py::error_already_set();
    m.attr("QueueFull") = py::handle(errors.queue_full);
    m.attr("FrameDropped") = py::handle(errors.frame_dropped);
    m.attr("FRAME_DROPPED") = kFrameDropped;
    m.attr("_RUN_ASYNC_TIMEOUT") = std::chrono::duration<double>(kRunAsyncRoomLimit).count();
    m.attr("_RUN_ASYNC_TIMED_OUT") = kRunAsyncTimedOut;
    m.attr("_NO_ROOM_NOW") = kNoRoomNow;
}

}  // namespace vusk::pybind_module
