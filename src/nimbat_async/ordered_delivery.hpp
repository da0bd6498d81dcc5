// The completions waiting for the callback thread, their order and the mark of what has been handed over;
// included only through nimbat_async.hpp, ahead of the engine's class, which holds one.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <queue>
#include <set>
#include <utility>

#ifndef VUSK_NIMBAT_ASYNC_PARTS
#error "include nimbat_async.hpp, not one of its parts"
#endif

namespace vusk::rk {

// Holds the completions that wait for the one thread that runs them: in task id order (each id waits in a
// map until the ids below it have come) or as they arrive, with notices of replaced frames first in either
// mode; and the mark below which every id has been handed over, for waitForDelivery. Any thread may enqueue,
// stop, ask the backlog and wait for the mark; take_next and note_delivered belong to the one thread that
// runs completions. Its two locks are leaves and never held together.
class OrderedDelivery {
  public:
    // How a task ended; `replaced` is a frame let go from the slot, which has no id and is handed over
    // outside the id order.
    enum class Outcome { completed, failed, dropped, replaced };
    // A completion waiting for the callback thread: its task, how the task ended and what to run, and when
    // the task was accepted and taken by a worker (for the latency figures).
    struct Delivery {
        uint64_t id = 0;
        Outcome outcome = Outcome::failed;
        std::function<void()> run;
        std::chrono::steady_clock::time_point accepted_at{};
        std::chrono::steady_clock::time_point taken_at{};
    };

    // `in_id_order`: completions are handed over in task id order, 0, 1, 2, ...; else as they arrive.
    explicit OrderedDelivery(bool in_id_order) : in_id_order_(in_id_order) {}
    OrderedDelivery(const OrderedDelivery&) = delete;
    OrderedDelivery& operator=(const OrderedDelivery&) = delete;

    // Queues one completion and wakes the taker. A completion it replaces (an id given twice) may own
    // objects whose release takes other locks (the interpreter lock in the Python layer): it is destroyed
    // after mutex_ is released.
    void enqueue(Delivery delivery) {
        Delivery replaced;
        std::lock_guard<std::mutex> lock(mutex_);
        if (delivery.outcome == Outcome::replaced) {
            frame_notices_.push(std::move(delivery));
        } else if (in_id_order_) {
            Delivery& slot = pending_[delivery.id];
            replaced = std::move(slot);
            slot = std::move(delivery);
        } else {
            queue_.push(std::move(delivery));
        }
        cv_.notify_all();
    }

    // From now on take_next stops waiting: it hands over only what is already due, then reports the end.
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopped_.store(true);
        }
        cv_.notify_all();
    }

    // The completions queued and not yet taken (in id order: also those waiting for their turn).
    std::size_t backlog() {
        std::lock_guard<std::mutex> lock(mutex_);
        return in_id_order_ ? pending_.size() : queue_.size();
    }

    // Until stop, waits for the next completion due; once stopped (`draining`), takes only what is due
    // without waiting: in task id order the unbroken run of ids from the next one due, unordered the whole
    // queue. False when there is nothing left to run. The taking thread only.
    bool take_next(Delivery& delivery, bool& draining) {
        if (stopped_.load()) draining = true;
        std::unique_lock<std::mutex> lock(mutex_);
        if (!draining) {
            cv_.wait(lock, [&] { return stopped_.load() || due(); });
            // In task id order a stop ends the waiting even with the next completion ready; unordered, a
            // queued completion is still taken first.
            draining = stopped_.load() && (in_id_order_ || !due());
        }
        if (!due()) return false;
        if (!frame_notices_.empty()) {
            delivery = std::move(frame_notices_.front());
            frame_notices_.pop();
        } else if (in_id_order_) {
            auto it = pending_.find(next_id_);
            delivery = std::move(it->second);
            pending_.erase(it);
            ++next_id_;
        } else {
            delivery = std::move(queue_.front());
            queue_.pop();
        }
        if (!draining) cv_.notify_all();
        return true;
    }

    // Id `id` has been handed over: moves the mark below which every id has been; out of order (unordered
    // mode) an id waits in early_ until the ids below it follow. The taking thread only; without a waiter
    // it takes no lock.
    void note_delivered(uint64_t id) {
        uint64_t through = through_.load();
        if (id != through) {
            early_.insert(id);
            return;
        }
        for (++through; early_.erase(through) > 0;) ++through;
        through_.store(through);
        // A waiter counts itself before it looks at the mark, so either it sees the store above or this
        // load sees it.
        if (waiters_.load() == 0) return;
        {
            std::lock_guard<std::mutex> lock(waiters_mutex_);
        }
        waiters_cv_.notify_all();
    }

    // True once every id below `count` has been handed over, false after `timeout`. `timeout` is added to
    // the clock's now: wait in slices rather than pass a maximum that would overflow.
    bool wait_delivered(uint64_t count, std::chrono::nanoseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::unique_lock<std::mutex> lock(waiters_mutex_);
        waiters_.fetch_add(1);
        struct Leave {
            std::atomic<int>& waiters;
            ~Leave() { waiters.fetch_sub(1); }
        } leave{waiters_};
        return waiters_cv_.wait_until(lock, deadline, [&] { return through_.load() >= count; });
    }

    // Every id below it has been handed over. Reads an atomic only.
    uint64_t delivered_through() const { return through_.load(); }

  private:
    // Called with mutex_ held.
    bool due() const {
        if (!frame_notices_.empty()) return true;
        return in_id_order_ ? pending_.count(next_id_) > 0 : !queue_.empty();
    }

    const bool in_id_order_;
    std::mutex mutex_;  // guards queue_, frame_notices_, next_id_, pending_; a leaf, never held as one runs
    std::condition_variable cv_;                                // enqueue and stop signal the taker
    std::atomic<bool> stopped_{false};                          // set once by stop, under mutex_
    std::queue<Delivery, std::deque<Delivery>> queue_;          // unordered mode
    std::queue<Delivery, std::deque<Delivery>> frame_notices_;  // replaced frames, both modes, first
    uint64_t next_id_ = 0;                                      // the next id to hand over in id order
    std::map<uint64_t, Delivery> pending_;                      // in id order: waiting for their turn
    std::atomic<uint64_t> through_{0};    // every id below it handed over; the taker's stores
    std::set<uint64_t> early_;            // the taker only: ids handed over above that mark
    std::atomic<int> waiters_{0};         // threads inside wait_delivered; note_delivered signals only then
    std::mutex waiters_mutex_;            // taken by the taker to signal, never with another lock
    std::condition_variable waiters_cv_;  // note_delivered signals wait_delivered
};

}  // namespace vusk::rk
