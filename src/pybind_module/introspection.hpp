// What a session says about itself: its provider, the options in effect, the reprs of NodeArg and
// InferenceSession; included only by pybind_module.cpp.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "common.hpp"
#include "entry_guard.hpp"
#include "options.hpp"
#include "providers.hpp"
#include "session.hpp"

namespace {

std::string python_repr(const std::string& text) { return py::repr(py::str(text)).cast<std::string>(); }

template <typename T, typename Format>
std::string list_text(const T& items, Format format) {
    std::string text = "[";
    for (const auto& item : items) text += (text.size() > 1 ? ", " : "") + format(item);
    return text + "]";
}

std::string node_arg_repr(const NodeArgInfo& info) {
    return "NodeArg(name=" + python_repr(info.name) + ", type=" + python_repr(info.type) +
           ", shape=" + list_text(info.shape, [](std::int64_t d) { return std::to_string(d); }) + ")";
}

std::vector<std::string> InferenceSession::get_providers() const {
    const EntryGuard entry = enter(Call::get_providers);
    return {kProviderName};
}

py::dict InferenceSession::get_provider_options() const {
    const EntryGuard entry = enter(Call::get_provider_options);
    py::dict providers;
    providers[kProviderName] = format_session_config(config_);
    return providers;
}

// Where the workers run: the distinct scheduled cores, or the core mask every context shares.
std::string worker_placement(const SessionConfig& config) {
    if (!config.engine.schedule) {
        return "with tp_mode=" +
               python_repr(tp_mode_text(config.engine.core_mask.value_or(RKNN_NPU_CORE_AUTO)));
    }
    const std::set<std::size_t> cores(config.engine.schedule->begin(), config.engine.schedule->end());
    return "on cores " + list_text(cores, [](std::size_t core) { return std::to_string(core); });
}

std::string InferenceSession::repr() const {
    const EntryGuard entry = enter(Call::repr);
    return "InferenceSession(" + model_repr_ + ", inputs=" + list_text(input_names_, python_repr) +
           ", outputs=" + list_text(output_names_, python_repr) +
           ", workers=" + std::to_string(worker_count_) + " " + worker_placement(config_) +
           (closed_ ? ", closed" : "") + ")";
}

// Percentiles in seconds, and how many durations they are taken over.
py::dict percentiles_dict(const vusk::rk::LatencyWindow::Percentiles& figures) {
    py::dict entry;
    entry["p50"] = figures.p50;
    entry["p90"] = figures.p90;
    entry["p99"] = figures.p99;
    entry["count"] = figures.count;
    return entry;
}

py::dict stats_dict(const Engine::Stats& stats) {
    py::list workers;
    for (const Engine::WorkerStats& worker : stats.workers) {
        py::dict entry;
        entry["core"] = worker.core ? py::object(py::int_(*worker.core)) : py::object(py::none());
        entry["runs"] = worker.runs;
        entry["busy_seconds"] = worker.busy_seconds;
        workers.append(entry);
    }
    py::dict figures;
    figures["accepted"] = stats.accepted;
    figures["completed"] = stats.completed;
    figures["failed"] = stats.failed;
    figures["dropped"] = stats.dropped;
    figures["in_flight"] = stats.in_flight;
    figures["queued"] = stats.queued;
    figures["waiting_for_room"] = stats.waiting_for_room;
    figures["refused"] = stats.refused;
    figures["timed_out"] = stats.timed_out;
    figures["replaced"] = stats.replaced;
    figures["copied_outputs"] = stats.copied_outputs;
    figures["latency"] = percentiles_dict(stats.latency);
    figures["queue_wait"] = percentiles_dict(stats.queue_wait);
    figures["workers"] = workers;
    return figures;
}

py::dict InferenceSession::get_stats() const {
    const EntryGuard entry = enter(Call::get_stats);
    // Once closed, the engine's figures as long as anything holds it, and then those it left.
    return stats_dict(entry.engine_if_any() ? entry.engine().stats() : final_stats_->get());
}

}  // namespace
