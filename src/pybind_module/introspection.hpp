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

namespace vusk::pybind_module {

// Builds the answers to Python's questions about a session as new strings, lists and dicts, and
// registers them with the module beside the NodeArg type. The session methods defined here first
// open the entry guard as metadata calls, which it lets through also after a close and in a forked
// child. The provider, the options and the repr come from what the session itself keeps, so they
// need no engine; the stats come from the engine while the guard holds one. Nearly everything here
// makes Python objects, so the interpreter lock must be held.
std::string python_repr(const std::string& text) { return py::repr(py::str(text)).cast<std::string>(); }

// Works on anything a range-for can walk, here vectors and a set; format must return a std::string
// for one item. The items 1, 3, 224 give "[1, 3, 224]", and no items give "[]".
template <typename T, typename Format>
std::string list_text(const T& items, Format format) {
    std::string text = "[";
    // The text is longer than its opening bracket once an item is in it, which is how the first
    // item goes without a comma. This relies on format never returning an empty text for the first
    // item.
    for (const auto& item : items) text += (text.size() > 1 ? ", " : "") + format(item);
    return text + "]";
}

// Name and type go through Python's own repr, so quotes, backslashes and control characters in a
// tensor name come out escaped: NodeArg(name='x', type='tensor(float32)', shape=[1, 3]).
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
    // The inner dict leaves out schedule or tp_mode, whichever is not in effect, so that passing
    // it back does not set both. It is made anew for each call, and a caller who changes it
    // changes nothing in the session.
    providers[kProviderName] = format_session_config(config_);
    return providers;
}

// Where the workers run: the distinct scheduled cores, or the core mask every context shares.
std::string worker_placement(const SessionConfig& config) {
    // With neither a schedule nor a mask set this reads auto, the same fallback as the tp_mode
    // entry of kOptionKeys; keep the two alike, or repr and get_provider_options would disagree.
    if (!config.engine.schedule) {
        return "with tp_mode=" +
               python_repr(tp_mode_text(config.engine.core_mask.value_or(RKNN_NPU_CORE_AUTO)));
    }
    // The set drops repeats and sorts, so a schedule of 2,0,2 reads "on cores [0, 2]". The order
    // in which requests take the cores is therefore not to be read from the repr.
    const std::set<std::size_t> cores(config.engine.schedule->begin(), config.engine.schedule->end());
    return "on cores " + list_text(cores, [](std::size_t core) { return std::to_string(core); });
}

// A session with three workers on a schedule of 0,1,2 ends in "workers=3 on cores [0, 1, 2])", and
// in ", closed)" once it is closed.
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

// Works on a plain Stats value and not on an engine, so that live figures and those left after a
// close take the same path and have the same keys.
py::dict stats_dict(const Engine::Stats& stats) {
    py::list workers;
    for (const Engine::WorkerStats& worker : stats.workers) {
        py::dict entry;
        // Both branches are wrapped in py::object because the conditional operator needs one
        // common type for an int and None.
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
    // The guard must outlive the reading of the figures: its reference keeps the engine alive if
    // the session is closed meanwhile. Metadata calls are not counted among the engine's users, so
    // a close does not wait for this one.
    const EntryGuard entry = enter(Call::get_stats);
    // Once closed, the engine's figures as long as anything holds it, and then those it left.
    return stats_dict(entry.engine_if_any() ? entry.engine().stats() : final_stats_->get());
}

// Equal NodeArgs describe the same tensor: name, type and shape.
py::object node_arg_key(const NodeArgInfo& info) {
    // The shape is cast to a list first, which Python cannot hash; as a tuple it lets the whole
    // key serve for both equality and hash.
    return py::make_tuple(info.name, info.type, py::tuple(py::cast(info.shape)));
}

void bind_node_arg(py::module_& m) {
    py::class_<NodeArgInfo> node_arg(m, "NodeArg");
    // The properties are read-only because equality and hash are computed from them: a NodeArg
    // changed while in a set or a dict could no longer be found there.
    node_arg.def_property_readonly("name", [](const NodeArgInfo& info) { return info.name; })
        .def_property_readonly("shape", [](const NodeArgInfo& info) { return info.shape; })
        .def_property_readonly(
            "type", [](const NodeArgInfo& info) { return info.type; }, "Type string like 'tensor(float32)'.")
        .def("__eq__",
             [](const NodeArgInfo& info, py::object other) -> py::object {
                 // NotImplemented, rather than an error, lets Python try the other operand and
                 // then fall back to identity, so comparing a NodeArg with a str gives False. It
                 // is borrowed because the new object needs a reference of its own.
                 if (!py::isinstance<NodeArgInfo>(other))
                     return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                 return py::bool_(node_arg_key(info).equal(node_arg_key(other.cast<const NodeArgInfo&>())));
             })
        .def("__hash__", [](const NodeArgInfo& info) { return py::hash(node_arg_key(info)); })
        .def("__repr__", &node_arg_repr);
    // pybind11 makes NodeArgs for get_inputs() and get_outputs() without calling __new__; one made through
    // NodeArg.__new__ would hold no tensor at all, and reading it would read memory never written.
    node_arg.def_static(
        "__new__",
        [](py::handle, py::args, py::kwargs) -> py::object {
            // The signature takes any arguments, so that each attempt gets this message and not a
            // complaint about its arguments.
            throw py::type_error(
                "NodeArg objects cannot be created; get them from get_inputs() or get_outputs()");
        },
        "__new__(cls, *args, **kwargs)\n--\n\nRefused: NodeArg objects come only from a session.");
    refuse_pickling(node_arg, "NodeArg");
}

// What a session tells about itself among its methods, and whether the runtime offers io_mem.
void bind_introspection(py::module_& m, py::class_<InferenceSession>& session) {
    // A method added here should open the guard like the others, which takes a value in Call and
    // its entry in kCalls at the same position.
    session
        .def("get_stats", &InferenceSession::get_stats,
             "get_stats(self)\n"
             "--\n"
             "\n"
             "Return the session's figures since construction: accepted, completed, failed and\n"
             "dropped requests; in_flight, queued and waiting_for_room now; refused and timed_out\n"
             "submissions (QueueFull), replaced frames (latest=True), copied_outputs (io_mem runs\n"
             "whose outputs were copied, every output set being lent); latency (accepted to\n"
             "delivered) and queue_wait (accepted to taken by a worker) over the last 15 to 20\n"
             "seconds, each a dict of p50, p90, p99 in seconds and count; and workers, one dict per\n"
             "worker with its core (None without a schedule), runs and busy_seconds.")
        .def("get_inputs", &InferenceSession::get_inputs,
             "get_inputs(self)\n--\n\nReturn input NodeArg list (onnxruntime-style).")
        .def("get_outputs", &InferenceSession::get_outputs,
             "get_outputs(self)\n--\n\nReturn output NodeArg list (onnxruntime-style).")
        .def_property_readonly("input_names", &InferenceSession::input_names)
        .def_property_readonly("output_names", &InferenceSession::output_names)
        .def("get_providers", &InferenceSession::get_providers,
             "get_providers(self)\n--\n\nReturn the execution providers (onnxruntime-style): "
             "['RknpuExecutionProvider'].")
        .def("get_provider_options", &InferenceSession::get_provider_options,
             "get_provider_options(self)\n"
             "--\n"
             "\n"
             "Return {provider: {key: value}} (onnxruntime-style): every provider_options key at its\n"
             "value in effect, as text (custom_op_paths as a list of paths). Passing the inner dict\n"
             "back as provider_options makes a session with the same options.")
        .def("__repr__", &InferenceSession::repr, "__repr__(self)\n--\n\nReturn repr(self).");
    // A function of the module and not of a session, so a caller can ask before creating a session
    // with io_mem.
    m.def("runtime_offers_io_mem", &Engine::runtime_offers_io_mem,
          "runtime_offers_io_mem()\n"
          "--\n"
          "\n"
          "Whether the NPU runtime the module loaded has the memory calls that the io_mem option\n"
          "needs (rknn_create_mem, rknn_destroy_mem, rknn_set_io_mem, rknn_mem_sync).");
}

}  // namespace vusk::pybind_module
