// The asyncio front's submission, which never waits, and the eventfds its loops watch for room; included
// only by pybind_module.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common.hpp"
#include "entry_guard.hpp"
#include "python_completion.hpp"
#include "request.hpp"
#include "room_signal.hpp"
#include "session.hpp"

namespace vusk::pybind_module {

// Has settle(future, results, err) run on the loop's own thread. A closed loop has nobody left to await it.
void settle_on_loop(py::object& loop, py::object& settle, py::object& future, py::object results,
                    const std::string& err) {
    try {
        loop.attr("call_soon_threadsafe")(settle, future, std::move(results), err);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_RuntimeError)) throw;
    }
}

// Hands the outputs, or the error text, to the loop. On the callback thread, through make_python_completion.
struct DeliverToLoop {
    void operator()(Engine& engine, std::uint64_t id, OutputBuffers outputs, py::object& loop,
                    py::object& settle, py::object& future, const std::vector<std::size_t>& indices) const {
        py::object results = py::none();
        std::string err;
        try {
            results = task_results(engine, id, outputs, indices);
        } catch (const py::error_already_set&) {
            throw;
        } catch (const std::exception& error) {
            err = error.what();
        }
        settle_on_loop(loop, settle, future, std::move(results), err);
    }

    void dropped(py::object& loop, py::object& settle, py::object& future,
                 const std::vector<std::size_t>&) const {
        settle_on_loop(loop, settle, future, py::none(), kSessionClosed);
    }
};

bool InferenceSession::try_submit_for_loop(py::object loop, py::object settle, py::object future,
                                           py::object output_names, py::object input_feed,
                                           py::object run_options) {
    const EntryGuard entry = enter(Call::try_submit_for_loop);
    if (parse_dispatch_batch_flag(run_options)) {
        throw std::runtime_error("run_async does not support vusk_vandor_dispatch_batch=True");
    }
    std::vector<std::size_t> indices = resolve_output_indices(output_names, output_names_);
    std::vector<ParsedInput> inputs = parse_input_feed(input_feed, false);
    const PythonCompletion completion =
        make_python_completion(entry.engine(), DeliverToLoop{}, std::move(loop), std::move(settle),
                               std::move(future), std::move(indices));
    // One attempt, on the loop's thread: it holds the interpreter lock for as long as the input copy takes.
    EngineRequest request(entry.engine(), inputs);
    return request.try_submit(completion);
}

int InferenceSession::room_fd() {
    const EntryGuard entry = enter(Call::room_fd);
    if (!room_signals_) {
        auto signals = std::make_shared<RoomSignals>();
        entry.engine().setRoomListener([signals] { return signals->raise_armed(); });
        room_signals_ = std::move(signals);
    }
    return room_signals_->add();
}

int InferenceSession::room_timer_fd(int fd) {
    const EntryGuard entry = enter(Call::room_timer_fd);
    const int timer = room_signals_ ? room_signals_->timer_fd(fd) : -1;
    if (timer < 0) throw std::runtime_error("not an eventfd of this session's: " + std::to_string(fd));
    return timer;
}

py::object InferenceSession::arm_room_fd(int fd, std::size_t waiting) {
    const EntryGuard entry = enter(Call::arm_room_fd);
    if (!room_signals_ || !room_signals_->arm(fd, waiting)) {
        throw std::runtime_error("not an eventfd of this session's: " + std::to_string(fd));
    }
    const auto retry_after = entry.engine().armRoomListener(room_signals_->waiting());
    if (!retry_after) return py::none();
    // Paced: the slot's time is known, and the loop's timerfd wakes it then.
    if (retry_after->count() > 0) {
        room_signals_->wake_after(fd, *retry_after);
        return py::none();
    }
    return py::float_(0.0);
}

void InferenceSession::release_room_fd(int fd) {
    const EntryGuard entry = enter(Call::release_room_fd);
    if (!room_signals_) return;
    room_signals_->remove(fd);
    // Room events wake one loop at a time, each arming the engine again while it waits: a loop that stops
    // waiting hands that on to the loops still armed.
    const int next = room_signals_->first_armed();
    const std::shared_ptr<Engine>& engine = entry.engine_if_any();
    if (next < 0 || !engine || !engine->created_in_this_process()) return;
    const auto retry_after = engine->armRoomListener(room_signals_->waiting());
    if (!retry_after) return;
    if (retry_after->count() > 0) {
        room_signals_->wake_after(next, *retry_after);
    } else {
        room_signals_->raise_armed();
    }
}

// aio gave up on a request that found no room, at once or within its time limit: counted as run_async's.
void InferenceSession::note_not_admitted(bool at_once) {
    const EntryGuard entry = enter(Call::note_not_admitted);
    if (const std::shared_ptr<Engine>& engine = entry.engine_if_any()) {
        engine->countNotAdmitted(at_once ? Engine::NotAdmitted::refused : Engine::NotAdmitted::timed_out);
    }
}

// The private methods aio submits and waits for room with.
void bind_run_loop(py::class_<InferenceSession>& session) {
    session
        .def("_try_submit_for_loop", &InferenceSession::try_submit_for_loop, py::arg("loop"),
             py::arg("settle"), py::arg("future"), py::arg("output_names"), py::arg("input_feed"),
             py::arg("run_options"),
             "_try_submit_for_loop(self, loop, settle, future, output_names, input_feed, run_options)\n"
             "--\n"
             "\n"
             "For aio: submit once, without waiting; False when there is no room. The outcome is\n"
             "handed to loop.call_soon_threadsafe(settle, future, results, err).")
        .def("_room_fd", &InferenceSession::room_fd,
             "_room_fd(self)\n"
             "--\n"
             "\n"
             "For aio: a new eventfd, one per event loop, readable once armed and room may have freed.")
        .def("_room_timer_fd", &InferenceSession::room_timer_fd, py::arg("fd"),
             "_room_timer_fd(self, fd)\n"
             "--\n"
             "\n"
             "For aio: the timerfd beside eventfd fd, readable when a paced session's next slot comes.")
        .def("_arm_room_fd", &InferenceSession::arm_room_fd, py::arg("fd"), py::arg("waiting"),
             "_arm_room_fd(self, fd, waiting)\n"
             "--\n"
             "\n"
             "For aio: have the eventfd raised once room frees, for `waiting` submissions (on a\n"
             "paced session, also the timerfd at the next slot). Returns None once armed, or 0.0\n"
             "to try again now.")
        .def("_release_room_fd", &InferenceSession::release_room_fd, py::arg("fd"),
             "_release_room_fd(self, fd)\n--\n\nFor aio: the loop no longer watches the eventfd.")
        .def("_note_not_admitted", &InferenceSession::note_not_admitted, py::arg("at_once"),
             "_note_not_admitted(self, at_once)\n--\n\nFor aio: count a request given up for want of room, "
             "at once or in time.");
}

}  // namespace vusk::pybind_module
