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
#include "session.hpp"

namespace {

// The one execution provider, under the name ONNX Runtime users look for.
constexpr const char* kProviderName = "RknpuExecutionProvider";

std::string python_repr(const std::string& text) { return py::repr(py::str(text)).cast<std::string>(); }

// A file name as os.fsdecode gives it back, then repr'd: bytes that are not UTF-8 show as surrogate escapes.
std::string path_repr(const std::string& path) {
    auto name = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
    if (!name) throw py::error_already_set();
    return py::repr(name).cast<std::string>();
}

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
    const EntryGuard entry = enter(CallKind::metadata);
    return {kProviderName};
}

py::dict InferenceSession::get_provider_options() const {
    const EntryGuard entry = enter(CallKind::metadata);
    py::dict providers;
    providers[kProviderName] = format_session_config(config_);
    return providers;
}

// Where the workers run: the distinct scheduled cores, or the core mask every context shares.
std::string worker_placement(const SessionConfig& config) {
    if (!config.schedule) {
        return "with tp_mode=" + python_repr(tp_mode_text(config.core_mask.value_or(RKNN_NPU_CORE_AUTO)));
    }
    const std::set<std::size_t> cores(config.schedule->begin(), config.schedule->end());
    return "on cores " + list_text(cores, [](std::size_t core) { return std::to_string(core); });
}

std::string InferenceSession::repr() const {
    const EntryGuard entry = enter(CallKind::metadata);
    return "InferenceSession(" + path_repr(model_path_) + ", inputs=" + list_text(input_names_, python_repr) +
           ", outputs=" + list_text(output_names_, python_repr) +
           ", workers=" + std::to_string(engine_->worker_count()) + " " + worker_placement(config_) + ")";
}

}  // namespace
