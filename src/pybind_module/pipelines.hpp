// Each calling thread's run_pipeline state in one session, dropped when the thread ends; only by
// pybind_module.cpp.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "common.hpp"

namespace vusk::pybind_module {

// A pipeline request whose result has not been handed back yet.
struct PendingResult {
    std::future<TaskResult> future;
};

// One thread's pipeline: the depth in force and its requests in flight, oldest first.
struct Pipeline {
    std::size_t depth = 0;
    std::deque<PendingResult> pending;
};

// The pipelines of one session, one per calling thread, so that a thread only ever gets back the results
// of its own requests. The session owns the table; a thread with a pipeline here holds a weak reference,
// through which the thread's end removes its pipeline. Any thread may call; mutex_ is held only for the
// bookkeeping. Pipelines hold no Python object, so they may go on any thread without the interpreter lock.
class PipelineTable : public std::enable_shared_from_this<PipelineTable> {
  public:
    // Adds `request` to the calling thread's pipeline, restarting that pipeline at `depth` first when `reset`
    // is set or the depth differs. Returns the oldest request, taken out, once more than `depth` are in
    // flight.
    std::optional<PendingResult> push(PendingResult request, std::size_t depth, bool reset);

    // Takes the calling thread's pipeline out whole: its requests, oldest first. The next push starts afresh.
    std::deque<PendingResult> take_own() { return take(std::this_thread::get_id()); }

    // Drops the pipeline of `thread`, if it has one; dropped requests still run, their results discarded.
    void forget(std::thread::id thread) { take(thread); }

  private:
    std::deque<PendingResult> take(std::thread::id thread);

    std::mutex mutex_;                               // guards pipelines_; callers hold it one at a time
    std::map<std::thread::id, Pipeline> pipelines_;  // a thread's entry lives from its first push
};

// The tables in which the calling thread has a pipeline. Destroyed as the thread ends, it removes the
// thread's pipeline from each table still alive; a table that went first (its session was dropped) is
// skipped. Used by its own thread only.
class ThreadPipelines {
  public:
    static ThreadPipelines& mine() {
        thread_local ThreadPipelines tables;
        return tables;
    }

    // Remembers `table` once, however often the thread's pipeline there is drained and started again.
    void note(const std::shared_ptr<PipelineTable>& table) {
        tables_.erase(std::remove_if(tables_.begin(), tables_.end(),
                                     [](const std::weak_ptr<PipelineTable>& weak) { return weak.expired(); }),
                      tables_.end());
        for (const auto& weak : tables_) {
            if (!weak.owner_before(table) && !table.owner_before(weak)) return;
        }
        tables_.push_back(table);
    }

    ~ThreadPipelines() {
        // A forked child's copy of a table may have been locked by a parent thread at the fork: it is left.
        if (!created_.is_this_process()) return;
        for (const auto& weak : tables_) {
            if (auto table = weak.lock()) table->forget(thread_);
        }
    }

  private:
    ThreadPipelines() = default;
    std::thread::id thread_ = std::this_thread::get_id();
    vusk::rk::ProcessStamp created_;  // the process whose tables these are
    std::vector<std::weak_ptr<PipelineTable>> tables_;
};

std::optional<PendingResult> PipelineTable::push(PendingResult request, std::size_t depth, bool reset) {
    std::deque<PendingResult> dropped;  // let go after the lock, which is held for the bookkeeping alone
    std::lock_guard<std::mutex> lock(mutex_);
    auto [it, fresh] = pipelines_.try_emplace(std::this_thread::get_id());
    if (fresh) ThreadPipelines::mine().note(shared_from_this());
    Pipeline& own = it->second;
    if (fresh || reset || depth != own.depth) {
        own.depth = depth;
        dropped = std::move(own.pending);
        own.pending.clear();
    }
    own.pending.push_back(std::move(request));
    if (own.pending.size() <= own.depth) return std::nullopt;
    std::optional<PendingResult> oldest(std::move(own.pending.front()));
    own.pending.pop_front();
    return oldest;
}

std::deque<PendingResult> PipelineTable::take(std::thread::id thread) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = pipelines_.find(thread);
    if (it == pipelines_.end()) return {};
    std::deque<PendingResult> pending = std::move(it->second.pending);
    pipelines_.erase(it);
    return pending;
}

}  // namespace vusk::pybind_module
