// Completion delivery on the callback thread, one at a time; included only through nimbat_async.hpp.
#pragma once

#ifndef VUSK_NIMBAT_ASYNC_PARTS
#error "include nimbat_async.hpp, not one of its parts"
#endif

namespace vusk::rk {

inline void AsyncNimbat::enqueueCallback(Delivery delivery) { delivery_.enqueue(std::move(delivery)); }

inline void AsyncNimbat::callbackThreadFunc() {
    pthread_setname_np(pthread_self(), "Nimbat_Callback");
    bool draining = false;
    for (;;) {
        Delivery delivery;
        if (!delivery_.take_next(delivery, draining)) return;
        note_room_freed();
        // Counted before it runs, so that a caller its completion wakes sees it in stats(); handed over
        // (for waitForDelivery) once it has run. A frame let go from the slot has no id to hand over.
        count_outcome(delivery);
        if (delivery.run) delivery.run();
        if (delivery.outcome != Outcome::replaced) delivery_.note_delivered(delivery.id);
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

}  // namespace vusk::rk
