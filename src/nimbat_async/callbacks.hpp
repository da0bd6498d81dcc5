// Completion delivery on the callback thread, one at a time; included only through nimbat_async.hpp.
#pragma once

#ifndef VUSK_NIMBAT_ASYNC_PARTS
#error "include nimbat_async.hpp, not one of its parts"
#endif

namespace vusk::rk {

inline void AsyncNimbat::enqueueCallback(uint64_t id, std::function<void()> completion) {
    // A replaced completion may own objects whose release takes other locks (the interpreter lock in the
    // Python layer); it is destroyed after callback_mutex_ is released.
    std::function<void()> replaced;
    std::lock_guard<std::mutex> lock(callback_mutex_);
    if (sequential_callbacks_) {
        std::function<void()>& slot = pending_callbacks_[id];
        replaced = std::move(slot);
        slot = std::move(completion);
    } else {
        callback_queue_.push(std::move(completion));
    }
    callback_cv_.notify_all();
}

inline void AsyncNimbat::callbackThreadFunc() {
    pthread_setname_np(pthread_self(), "Nimbat_Callback");
    bool draining = false;
    for (;;) {
        std::function<void()> completion;
        if (!take_next_completion(completion, draining)) return;
        if (completion) completion();
    }
}

// Until stop, waits for the next completion due; once stopped (`draining`), takes only what is due without
// waiting: in task id order the unbroken run of ids from next_callback_id_, unordered the whole queue. False
// when there is nothing left to run.
inline bool AsyncNimbat::take_next_completion(std::function<void()>& completion, bool& draining) {
    if (stop_.load()) draining = true;
    std::unique_lock<std::mutex> lock(callback_mutex_);
    if (!draining) {
        callback_cv_.wait(lock, [&] { return stop_.load() || completion_due(); });
        // In task id order a stop ends the waiting even with the next completion ready; unordered, a queued
        // completion is still taken first.
        draining = stop_.load() && (sequential_callbacks_ || !completion_due());
    }
    if (!completion_due()) return false;
    if (sequential_callbacks_) {
        auto it = pending_callbacks_.find(next_callback_id_);
        completion = std::move(it->second);
        pending_callbacks_.erase(it);
        ++next_callback_id_;
    } else {
        completion = std::move(callback_queue_.front());
        callback_queue_.pop();
    }
    if (!draining) callback_cv_.notify_all();
    return true;
}

// Called with callback_mutex_ held.
inline bool AsyncNimbat::completion_due() const {
    return sequential_callbacks_ ? pending_callbacks_.count(next_callback_id_) > 0 : !callback_queue_.empty();
}

}  // namespace vusk::rk
