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
    if (sequential_callbacks_) {
        run_sequential_callbacks();
    } else {
        run_unordered_callbacks();
    }
}

inline void AsyncNimbat::run_sequential_callbacks() {
    while (!stop_.load()) {
        std::function<void()> completion;
        {
            std::unique_lock<std::mutex> lock(callback_mutex_);
            callback_cv_.wait(
                lock, [&] { return stop_.load() || pending_callbacks_.count(next_callback_id_) > 0; });
            if (stop_.load()) break;
            auto it = pending_callbacks_.find(next_callback_id_);
            completion = std::move(it->second);
            pending_callbacks_.erase(it);
            ++next_callback_id_;
            callback_cv_.notify_all();
        }
        note_room_freed();
        if (completion) completion();
    }

    // On stop only the unbroken run of ids from next_callback_id_ is delivered; later ids stay unrun.
    for (;;) {
        std::function<void()> completion;
        {
            std::lock_guard<std::mutex> lock(callback_mutex_);
            auto it = pending_callbacks_.find(next_callback_id_);
            if (it == pending_callbacks_.end()) return;
            completion = std::move(it->second);
            pending_callbacks_.erase(it);
            ++next_callback_id_;
        }
        if (completion) completion();
    }
}

inline void AsyncNimbat::run_unordered_callbacks() {
    while (!stop_.load()) {
        std::function<void()> completion;
        {
            std::unique_lock<std::mutex> lock(callback_mutex_);
            callback_cv_.wait(lock, [&] { return stop_.load() || !callback_queue_.empty(); });
            if (callback_queue_.empty()) break;
            completion = std::move(callback_queue_.front());
            callback_queue_.pop();
            callback_cv_.notify_all();
        }
        note_room_freed();
        if (completion) completion();
    }

    for (;;) {
        std::function<void()> completion;
        {
            std::lock_guard<std::mutex> lock(callback_mutex_);
            if (callback_queue_.empty()) return;
            completion = std::move(callback_queue_.front());
            callback_queue_.pop();
        }
        if (completion) completion();
    }
}

}  // namespace vusk::rk
