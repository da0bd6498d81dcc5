// The slot for live sources' frames: the newest frame waits there for room and replaces an older one;
// included only through nimbat_async.hpp.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#ifndef VUSK_NIMBAT_ASYNC_PARTS
#error "include nimbat_async.hpp, not one of its parts"
#endif

namespace vusk::rk {

inline bool AsyncNimbat::asyncInferenceLatest(TaskCallback cb, std::function<void()> replaced,
                                              std::vector<OwnedInput>& inputs) {
    if (asyncInferenceOwned(cb, inputs)) {
        // Queued: a frame still waiting is older than this one.
        let_go_parked_frame();
        return true;
    }
    // Refused for room, so far only the input count is checked: the rest is, before the frame is kept.
    check_latest_inputs(inputs);
    park_frame(
        ParkedFrame{std::move(cb), std::move(replaced), std::move(inputs), std::chrono::steady_clock::now()});
    inputs.clear();
    // Room may have freed between the refusal and the parking, with nobody to offer it then.
    offer_parked_frame();
    return false;
}

// The checks asyncInferenceOwned makes of admitted inputs, with the same messages.
inline void AsyncNimbat::check_latest_inputs(const std::vector<OwnedInput>& inputs) const {
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const OwnedInput& input = inputs[i];
        const Task::Shape shape = checked_shape(i, input.bytes.size(), input.type, input.n_dims, input.dims);
        if (options_.io_mem) check_memory_input(i, input.type, shape);
    }
}

// Puts `frame` into the slot; the frame it replaces is let go. Throws Closed once stopAccepting() has been
// called, whose letting go of the slot comes after the flag is cleared.
inline void AsyncNimbat::park_frame(ParkedFrame frame) {
    std::optional<ParkedFrame> older;
    {
        std::lock_guard<std::mutex> lock(parked_mutex_);
        if (!accepting_.load()) throw Closed();
        older = std::exchange(parked_, std::move(frame));
        frame_parked_.store(true);
    }
    if (older) let_go(std::move(*older));
}

// Room may have freed: the frame in the slot, if any, is offered to the engine, and kept there when it is
// refused again, unless a newer one took its place meanwhile. Called by workers as they take a task and by
// the callback thread after each delivery, holding no engine lock.
inline void AsyncNimbat::offer_parked_frame() {
    if (!frame_parked_.load()) return;
    std::optional<ParkedFrame> frame;
    {
        std::lock_guard<std::mutex> lock(parked_mutex_);
        if (!parked_) return;
        frame = std::exchange(parked_, std::nullopt);
        frame_parked_.store(false);
    }
    bool queued = false;
    try {
        queued = submit_parked(*frame);
    } catch (...) {
        // Closed meanwhile, or the runtime's memory failed: the frame is let go.
    }
    if (queued) return;
    {
        std::lock_guard<std::mutex> lock(parked_mutex_);
        // stopAccepting() clears the flag before it empties the slot, so a frame put back here is let go
        // by it or seen not accepted.
        if (!parked_ && accepting_.load()) {
            parked_ = std::move(frame);
            frame_parked_.store(true);
            return;
        }
    }
    let_go(std::move(*frame));
}

// One attempt to queue the frame from the slot; true once queued. Its inputs were checked as it was parked.
inline bool AsyncNimbat::submit_parked(ParkedFrame& frame) {
    if (!accepting_.load()) throw Closed();
    if (!admission(PacingSlot::take, Asker::frame_slot).admitted) return false;
    if (options_.io_mem)
        return submit_owned_to_memory(frame.callback, frame.inputs, frame.accepted_at).has_value();
    queue_owned(frame.callback, frame.inputs, frame.accepted_at);
    return true;
}

// Empties the slot, letting its frame go: by stopAccepting(), and by a newer frame queued at once.
inline void AsyncNimbat::let_go_parked_frame() {
    if (!frame_parked_.load()) return;
    std::optional<ParkedFrame> frame;
    {
        std::lock_guard<std::mutex> lock(parked_mutex_);
        frame = std::exchange(parked_, std::nullopt);
        frame_parked_.store(false);
    }
    if (frame) let_go(std::move(*frame));
}

// Hands a frame let go to the callback thread, which calls its `replaced` and counts it; its callback and
// inputs go with the notice, released there.
inline void AsyncNimbat::let_go(ParkedFrame frame) {
    auto held = std::make_shared<ParkedFrame>(std::move(frame));
    Delivery notice;
    notice.outcome = Outcome::replaced;
    notice.run = [held] {
        if (held->replaced) held->replaced();
    };
    enqueueCallback(std::move(notice));
}

}  // namespace vusk::rk
