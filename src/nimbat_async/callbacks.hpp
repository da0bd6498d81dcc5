// Completion delivery on the callback thread, one at a time; included only through nimbat_async.hpp.
#pragma once

#ifndef VUSK_NIMBAT_ASYNC_PARTS
#error "include nimbat_async.hpp, not one of its parts"
#endif

namespace vusk::rk {

inline void AsyncNimbat::enqueueCallback(Delivery delivery) {
    // A replaced completion may own objects whose release takes other locks (the interpreter lock in the
    // Python layer); it is destroyed after callback_mutex_ is released.
    Delivery replaced;
    std::lock_guard<std::mutex> lock(callback_mutex_);
    if (delivery.outcome == Outcome::replaced) {
        frame_notices_.push(std::move(delivery));
    } else if (options_.sequential_callbacks) {
        Delivery& slot = pending_callbacks_[delivery.id];
        replaced = std::move(slot);
        slot = std::move(delivery);
    } else {
        callback_queue_.push(std::move(delivery));
    }
    callback_cv_.notify_all();
}

inline void AsyncNimbat::callbackThreadFunc() {
    pthread_setname_np(pthread_self(), "Nimbat_Callback");
    bool draining = false;
    for (;;) {
        Delivery delivery;
        if (!take_next_completion(delivery, draining)) return;
        note_room_freed();
        // Counted before it runs, so that a caller its completion wakes sees it in stats(); handed over
        // (for waitForDelivery) once it has run. A frame let go from the slot has no id to hand over.
        count_outcome(delivery);
        if (delivery.run) delivery.run();
        if (delivery.outcome != Outcome::replaced) note_delivered(delivery.id);
        delivery = Delivery{};  // what the completion held goes before the slot's frame takes the room
        offer_parked_frame();
    }
}

// Counts how a task ended and, for a run, its latency and queue wait. Callback thread only.
inline void AsyncNimbat::count_outcome(const Delivery& delivery) {
    switch (delivery.outcome) {
        case Outcome::completed:
            completed_.fetch_add(1);
            break;
        case Outcome::failed:
            failed_.fetch_add(1);
            break;
        case Outcome::dropped:
            dropped_.fetch_add(1);
            return;
        case Outcome::replaced:
            replaced_.fetch_add(1);
            return;
    }
    const auto now = std::chrono::steady_clock::now();
    latency_.record(now - delivery.accepted_at, now);
    queue_wait_.record(delivery.taken_at - delivery.accepted_at, now);
}

// Moves the mark below which every id has been handed over; out of order (unordered mode) an id waits in
// delivered_early_ until the ids below it follow. Callback thread only.
inline void AsyncNimbat::note_delivered(uint64_t id) {
    uint64_t through = delivered_through_.load();
    if (id != through) {
        delivered_early_.insert(id);
        return;
    }
    for (++through; delivered_early_.erase(through) > 0;) ++through;
    delivered_through_.store(through);
    // As note_room_freed: a waiter counts itself before it looks at the mark, so either it sees the store
    // above or this load sees it.
    if (delivery_waiters_.load() == 0) return;
    {
        std::lock_guard<std::mutex> lock(delivery_mutex_);
    }
    delivery_cv_.notify_all();
}

// Until stop, waits for the next completion due; once stopped (`draining`), takes only what is due without
// waiting: in task id order the unbroken run of ids from next_callback_id_, unordered the whole queue. False
// when there is nothing left to run.
inline bool AsyncNimbat::take_next_completion(Delivery& delivery, bool& draining) {
    if (stop_.load()) draining = true;
    std::unique_lock<std::mutex> lock(callback_mutex_);
    if (!draining) {
        callback_cv_.wait(lock, [&] { return stop_.load() || completion_due(); });
        // In task id order a stop ends the waiting even with the next completion ready; unordered, a queued
        // completion is still taken first.
        draining = stop_.load() && (options_.sequential_callbacks || !completion_due());
    }
    if (!completion_due()) return false;
    if (!frame_notices_.empty()) {
        delivery = std::move(frame_notices_.front());
        frame_notices_.pop();
    } else if (options_.sequential_callbacks) {
        auto it = pending_callbacks_.find(next_callback_id_);
        delivery = std::move(it->second);
        pending_callbacks_.erase(it);
        ++next_callback_id_;
    } else {
        delivery = std::move(callback_queue_.front());
        callback_queue_.pop();
    }
    if (!draining) callback_cv_.notify_all();
    return true;
}

// Called with callback_mutex_ held.
inline bool AsyncNimbat::completion_due() const {
    if (!frame_notices_.empty()) return true;
    return options_.sequential_callbacks ? pending_callbacks_.count(next_callback_id_) > 0
                                         : !callback_queue_.empty();
}

}  // namespace vusk::rk
