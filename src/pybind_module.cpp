// The _core extension module: NodeArg and InferenceSession bound with their arguments and docstrings.

// The module parts check that they are compiled here, in the one translation unit that owns them.
#define VUSK_NIMBAT_PYBIND_MODULE

#include <pthread.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>

#include "pybind_module/common.hpp"
#include "pybind_module/options.hpp"
#include "pybind_module/python_gate.hpp"
#include "pybind_module/run_async.hpp"
#include "pybind_module/run_pipeline.hpp"
#include "pybind_module/run_sync.hpp"
#include "pybind_module/session.hpp"

namespace {

std::unique_ptr<InferenceSession> create_session(py::object path_or_bytes, py::object /*sess_options*/,
                                                 py::object /*providers*/, py::object provider_options,
                                                 py::kwargs /*ignored*/) {
    // Options first: an option error wins over a bad path.
    const SessionConfig config = parse_session_config(extract_provider_options(provider_options));
    const std::string model_path = resolve_model_path(path_or_bytes);
    return std::make_unique<InferenceSession>(model_path, config);
}

void bind_node_arg(py::module_& m) {
    py::class_<NodeArgInfo>(m, "NodeArg")
        .def_property_readonly("name", [](const NodeArgInfo& info) { return info.name; })
        .def_property_readonly("shape", [](const NodeArgInfo& info) { return info.shape; })
        .def_property_readonly(
            "type", [](const NodeArgInfo& info) { return info.type; }, "Type string like 'tensor(float32)'.");
}

void bind_inference_session(py::module_& m) {
    // No py::release_gil_before_calling_cpp_dtor(): the destructor releases the lock itself, and
    // only around the engine's shutdown.
    py::class_<InferenceSession>(m, "InferenceSession")
        .def(py::init(&create_session), py::arg("path_or_bytes"), py::arg("sess_options") = py::none(),
             py::arg("providers") = py::none(), py::arg("provider_options") = py::none(),
             "Create an inference session.\n"
             "\n"
             "ORT-style constructor. provider_options carries RKNN runtime options, including custom op "
             "loading settings.")
        .def("run", &InferenceSession::run, py::arg("output_names") = py::none(), py::arg("input_feed"),
             py::arg("run_options") = py::none(),
             "Run inference.\n"
             "\n"
             "output_names: list of output names or None for all.\n"
             "input_feed: dict(name->ndarray), list/tuple of ndarrays, or a single ndarray.\n"
             "run_options: supports key 'vusk_vandor_dispatch_batch' (bool).")
        .def("run_async", &InferenceSession::run_async, py::arg("output_names"), py::arg("input_feed"),
             py::arg("callback"), py::arg("user_data") = py::none(), py::arg("run_options") = py::none(),
             "Run inference asynchronously.\n"
             "\n"
             "ORT-style callback signature: callback(results, user_data, err).\n"
             "Returns None.")
        .def("run_pipeline", &InferenceSession::run_pipeline, py::arg("input_feed"), py::arg("depth") = 3,
             py::arg("reset") = false,
             "Pipeline mode. Returns None until the pipeline is filled, then returns\n"
             "the oldest pending result. Use reset=True to clear the pipeline.")
        .def("get_inputs", &InferenceSession::get_inputs, "Return input NodeArg list (onnxruntime-style).")
        .def("get_outputs", &InferenceSession::get_outputs, "Return output NodeArg list (onnxruntime-style).")
        .def_property_readonly("input_names", &InferenceSession::input_names)
        .def_property_readonly("output_names", &InferenceSession::output_names);
}

}  // namespace

PYBIND11_MODULE(_core, m) {
    m.doc() = "Python bindings for vusk_tolvane_nimbat_async.";
    bind_node_arg(m);
    bind_inference_session(m);
    m.attr("__version__") = VUSK_VERSION;
    // Engine threads stop entering the interpreter before it finalises (see PythonGate).
    PythonGate::instance().open();
    static const int fork_handler =
        pthread_atfork(nullptr, nullptr, [] { PythonGate::replace_in_forked_child(); });
    static_cast<void>(fork_handler);
    py::module_::import("atexit").attr("register")(
        py::cpp_function([] { PythonGate::instance().close(); }, py::name("_close_python_gate")));
}
