// run_pipeline: `depth` requests in flight, results oldest first; included only by pybind_module.cpp.
#pragma once

#include <cstddef>
#include <future>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "common.hpp"
#include "run_sync.hpp"
#include "session.hpp"

namespace {

py::object InferenceSession::run_pipeline(py::object input_feed, std::size_t depth, bool reset) {
    refuse_where_unusable(true);
    if (depth == 0) throw std::runtime_error("pipeline depth must be > 0");
    std::future<TaskResult> future = submit_task_blocking(parse_input_feed(input_feed, false));

    PendingResult oldest;
    {
        std::lock_guard<std::mutex> lock(pipeline_mutex_);
        if (reset || !pipeline_started_ || depth != pipeline_depth_) {
            // Dropped futures leave their tasks running; those results are discarded on arrival.
            pipeline_depth_ = depth;
            pipeline_started_ = true;
            pending_.clear();
        }
        pending_.push_back(PendingResult{std::move(future)});
        if (pending_.size() <= pipeline_depth_) return py::none();
        oldest = std::move(pending_.front());
        pending_.pop_front();
    }

    TaskResult result;
    {
        GilReleased nogil;
        result = oldest.future.get();
    }
    if (result.first.empty()) throw std::runtime_error("Inference failed");
    return outputs_to_python(result.first, result.second);
}

}  // namespace
