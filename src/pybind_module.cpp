// The _core extension module: NodeArg and InferenceSession bound with their arguments and docstrings.

// The module parts check that they are compiled here, in the one translation unit that owns them.
#define VUSK_NIMBAT_PYBIND_MODULE

#include <pthread.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "pybind_module/admission.hpp"
#include "pybind_module/argument_errors.hpp"
#include "pybind_module/close_wait.hpp"
#include "pybind_module/common.hpp"
#include "pybind_module/details.hpp"
#include "pybind_module/future_waits.hpp"
#include "pybind_module/introspection.hpp"
#include "pybind_module/options.hpp"
#include "pybind_module/providers.hpp"
#include "pybind_module/python_gate.hpp"
#include "pybind_module/run_async.hpp"
#include "pybind_module/run_loop.hpp"
#include "pybind_module/run_pipeline.hpp"
#include "pybind_module/run_submit.hpp"
#include "pybind_module/run_sync.hpp"
#include "pybind_module/session.hpp"

namespace {

std::unique_ptr<InferenceSession> create_session(py::object path_or_bytes, py::object /*sess_options*/,
                                                 py::object providers, py::object provider_options,
                                                 py::kwargs /*ignored*/) {
    // Options first: an option error wins over a bad path.
    const SessionConfig config = parse_session_config(merged_provider_options(providers, provider_options));
    return std::make_unique<InferenceSession>(resolve_model(path_or_bytes), config);
}

// Equal NodeArgs describe the same tensor: name, type and shape.
py::object node_arg_key(const NodeArgInfo& info) {
    return py::make_tuple(info.name, info.type, py::tuple(py::cast(info.shape)));
}

// pickle and copy refuse the class under its own name. Without these, protocols 0 and 1 and a bare
// __reduce__() call the base type's constructor on the object, which ends the process.
template <class Class>
void refuse_pickling(py::class_<Class>& cls, const char* name) {
    const std::string message = std::string("cannot pickle '") + name + "' object";
    cls.def(
           "__reduce__", [message](py::handle) -> py::object { throw py::type_error(message); },
           "__reduce__(self)\n--\n\nRefused: the object cannot be pickled or copied.")
        .def(
            "__reduce_ex__",
            [message](py::handle, py::handle) -> py::object { throw py::type_error(message); },
            py::arg("protocol"),
            "__reduce_ex__(self, protocol)\n--\n\nRefused: the object cannot be pickled or copied.");
}

// pybind11 gives an error text to Python as UTF-8, and one that is not (a file name that is not, within it)
// would arrive as an empty RuntimeError: such a text arrives with its stray bytes as \x escapes instead.
void translate_undecodable_errors(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::runtime_error& raised) {
        const std::string text = raised.what();
        const auto size = static_cast<Py_ssize_t>(text.size());
        auto message = py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(text.data(), size, nullptr));
        if (message || typeid(raised) != typeid(std::runtime_error)) {
            PyErr_Clear();
            throw;  // pybind11's own translation
        }
        PyErr_Clear();
        message =
            py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(text.data(), size, "backslashreplace"));
        PyErr_SetObject(PyExc_RuntimeError, message.ptr());
    }
}

void bind_node_arg(py::module_& m) {
    py::class_<NodeArgInfo> node_arg(m, "NodeArg");
    node_arg.def_property_readonly("name", [](const NodeArgInfo& info) { return info.name; })
        .def_property_readonly("shape", [](const NodeArgInfo& info) { return info.shape; })
        .def_property_readonly(
            "type", [](const NodeArgInfo& info) { return info.type; }, "Type string like 'tensor(float32)'.")
        .def("__eq__",
             [](const NodeArgInfo& info, py::object other) -> py::object {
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
            throw py::type_error(
                "NodeArg objects cannot be created; get them from get_inputs() or get_outputs()");
        },
        "__new__(cls, *args, **kwargs)\n--\n\nRefused: NodeArg objects come only from a session.");
    refuse_pickling(node_arg, "NodeArg");
}

// Each docstring opens with the signature that inspect.signature() reads (the text up to "--" and a
// blank line, which __doc__ leaves out); pybind11's own signature line would hide it, so it is off.
// `run` is given as its positional form: a signature cannot show output_names' default in front of
// input_feed, which has none.
void bind_inference_session(py::module_& m) {
    py::options options;
    options.disable_function_signatures();
    // No py::release_gil_before_calling_cpp_dtor(): the destructor releases the lock itself, and
    // only around the engine's shutdown.
    py::class_<InferenceSession> session(
        m, "InferenceSession",
        "A model loaded for the NPU, with its worker threads, run synchronously, asynchronously or as a "
        "pipeline.\n"
        "\n"
        "A session has threads_per_core workers on each core of its schedule, each with its own runtime\n"
        "context, a bounded queue of requests and one callback thread. Without a schedule it has\n"
        "threads_per_core workers (one by default): repr() shows them, get_provider_options() every option.");
    // The keys and their defaults come from the option table.
    const std::string init_doc =
        "__init__(self, path_or_bytes, sess_options=None, providers=None, provider_options=None, "
        "**kwargs)\n"
        "--\n"
        "\n"
        "Create an inference session.\n"
        "\n"
        "ORT-style constructor. provider_options carries RKNN runtime options, including custom op "
        "loading settings.\n"
        "\n" +
        provider_options_doc();
    session
        .def(py::init(&create_session), py::arg("path_or_bytes"), py::arg("sess_options") = py::none(),
             py::arg("providers") = py::none(), py::arg("provider_options") = py::none(), init_doc.c_str())
        .def("run", &InferenceSession::run, py::arg("output_names") = py::none(),
             py::arg("input_feed") = py::reinterpret_borrow<py::object>(missing_argument()),
             py::arg("run_options") = py::none(),
             "run(self, output_names, input_feed, run_options=None)\n"
             "--\n"
             "\n"
             "Run inference.\n"
             "\n"
             "output_names: list of output names or None for all.\n"
             "input_feed: dict(name->ndarray), list/tuple of ndarrays, or a single ndarray.\n"
             "run_options: supports key 'vusk_vandor_dispatch_batch' (bool).\n"
             "\n"
             "Call it as run(None, input_feed) or run(input_feed=input_feed).")
        .def("run_async", &InferenceSession::run_async, py::arg("output_names"), py::arg("input_feed"),
             py::arg("callback"), py::arg("user_data") = py::none(), py::arg("run_options") = py::none(),
             py::kw_only(), py::arg("block") = true,
             py::arg("timeout") = std::chrono::duration<double>(kRunAsyncRoomLimit).count(),
             py::arg("latest") = false,
             "run_async(self, output_names, input_feed, callback, user_data=None, run_options=None, *, "
             "block=True, timeout=10.0, latest=False)\n"
             "--\n"
             "\n"
             "Run inference asynchronously.\n"
             "\n"
             "ORT-style callback signature: callback(results, user_data, err).\n"
             "Returns None.\n"
             "\n"
             "When the session has no room it waits up to timeout seconds (None: without a\n"
             "limit; block=False: not at all) for it, then raises\n"
             "QueueFull (a RuntimeError and a queue.Full), counted in get_stats() as refused or\n"
             "timed_out. latest=True, for a live source, never waits: without room the frame waits\n"
             "in the session's one frame slot and goes when room frees; a newer frame replaces it,\n"
             "and the replaced frame's callback gets err == FRAME_DROPPED (counted as replaced).")
        .def("run_pipeline", &InferenceSession::run_pipeline, py::arg("input_feed"), py::arg("depth") = 3,
             py::arg("reset") = false,
             "run_pipeline(self, input_feed, depth=3, reset=False)\n"
             "--\n"
             "\n"
             "Pipeline mode. Returns None until the pipeline is filled, then returns\n"
             "the oldest pending result. Use reset=True to clear the pipeline.")
        .def("drain_pipeline", &InferenceSession::drain_pipeline,
             "drain_pipeline(self)\n"
             "--\n"
             "\n"
             "Wait for every request still in the calling thread's pipeline (each thread\n"
             "has its own) and return their results, oldest first: a list with one entry\n"
             "per request, each what run_pipeline would have returned for it (empty when\n"
             "nothing is in flight). The pipeline is empty afterwards; the next\n"
             "run_pipeline starts filling it. A failed request raises DrainError, a\n"
             "RuntimeError ('Inference failed', or 'session is closed' for a request a close\n"
             "dropped) whose results are those of the requests before it, oldest first; the\n"
             "requests after it are dropped.")
        .def("submit", &InferenceSession::submit, py::arg("output_names"), py::arg("input_feed"),
             py::arg("run_options") = py::none(), py::kw_only(), py::arg("block") = true,
             py::arg("timeout") = py::none(), py::arg("latest") = false,
             "submit(self, output_names, input_feed, run_options=None, *, block=True, timeout=None, "
             "latest=False)\n"
             "--\n"
             "\n"
             "Submit one request and return a concurrent.futures.Future of its outputs.\n"
             "\n"
             "The future resolves to what run(output_names, input_feed) returns, or fails with\n"
             "what it raises; concurrent.futures.wait() and as_completed() work on it. It is\n"
             "running from the moment the request is accepted, so cancel() returns False.\n"
             "Waits for room in the queue as run does, by default without a limit; block and\n"
             "timeout are run_async's (QueueFull when there is no room in time), and so is\n"
             "latest, whose replaced frame's future fails with FrameDropped. Batch dispatch is\n"
             "not available here.")
        .def("wait", &InferenceSession::wait, py::arg("timeout") = py::none(),
             "wait(self, timeout=None)\n"
             "--\n"
             "\n"
             "Wait until every request accepted so far, from any thread, has been delivered:\n"
             "its callback has returned, its future or run() call has its result. Returns True,\n"
             "or False when timeout seconds pass first. Refused in the session's own callback.")
        .def("close", &InferenceSession::close, py::arg("wait") = true,
             "close(self, wait=True)\n"
             "--\n"
             "\n"
             "Close the session: new requests raise RuntimeError('session is closed'). With\n"
             "wait=True every accepted request is delivered first; wait=False drops what is\n"
             "still queued. Then the runtime contexts and threads are released. Called again,\n"
             "it does nothing. In the session's own callback it returns at once, and the rest\n"
             "happens once the callback has returned. Names, inputs, outputs, options, repr and\n"
             "get_stats() still work afterwards.")
        .def(
            "__enter__",
            [](py::object self) {
                self.cast<const InferenceSession&>().enter_block();
                return self;
            },
            "__enter__(self)\n--\n\nReturn the session, for a with block that closes it.")
        .def(
            "__exit__",
            [](InferenceSession& session, py::object, py::object, py::object) { session.close(true); },
            py::arg("exc_type"), py::arg("exc_value"), py::arg("traceback"),
            "__exit__(self, exc_type, exc_value, traceback)\n--\n\nclose(wait=True).")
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
        .def("_try_submit_for_loop", &InferenceSession::try_submit_for_loop, py::arg("loop"),
             py::arg("settle"), py::arg("future"), py::arg("output_names"), py::arg("input_feed"),
             py::arg("run_options"),
             "_try_submit_for_loop(self, loop, settle, future, output_names, input_feed, run_options)\n"
             "--\n"
             "\n"
             "For aio: submit once, without waiting; False when there is no room. The outcome is\n"
             "handed to loop.call_soon_threadsafe(settle, future, results, err).")
        .def("_room_fd", &InferenceSession::room_fd,
             "_room_fd(self)\n"
             "--\n"
             "\n"
             "For aio: a new eventfd, one per event loop, readable once armed and room may have freed.")
        .def("_room_timer_fd", &InferenceSession::room_timer_fd, py::arg("fd"),
             "_room_timer_fd(self, fd)\n"
             "--\n"
             "\n"
             "For aio: the timerfd beside eventfd fd, readable when a paced session's next slot comes.")
        .def("_arm_room_fd", &InferenceSession::arm_room_fd, py::arg("fd"), py::arg("waiting"),
             "_arm_room_fd(self, fd, waiting)\n"
             "--\n"
             "\n"
             "For aio: have the eventfd raised once room frees, for `waiting` submissions (on a\n"
             "paced session, also the timerfd at the next slot). Returns None once armed, or 0.0\n"
             "to try again now.")
        .def("_release_room_fd", &InferenceSession::release_room_fd, py::arg("fd"),
             "_release_room_fd(self, fd)\n--\n\nFor aio: the loop no longer watches the eventfd.")
        .def("_note_not_admitted", &InferenceSession::note_not_admitted, py::arg("at_once"),
             "_note_not_admitted(self, at_once)\n--\n\nFor aio: count a request given up for want of room, "
             "at once or in time.")
        .def("get_inputs", &InferenceSession::get_inputs,
             "get_inputs(self)\n--\n\nReturn input NodeArg list (onnxruntime-style).")
        .def("get_outputs", &InferenceSession::get_outputs,
             "get_outputs(self)\n--\n\nReturn output NodeArg list (onnxruntime-style).")
        .def("get_input_details", &InferenceSession::get_input_details,
             "get_input_details(self)\n"
             "--\n"
             "\n"
             "Return one dict per input, as TensorFlow Lite's interpreter gives them: name, index,\n"
             "shape, dtype (the model's own type, which pass_through takes), quantization\n"
             "((scale, zero_point), or (0.0, 0) when not quantised), quantization_parameters\n"
             "(scales, zero_points, quantized_dimension), and mean and std (None: the runtime does\n"
             "not report the normalisation the conversion folded into the model).")
        .def("get_output_details", &InferenceSession::get_output_details,
             "get_output_details(self)\n"
             "--\n"
             "\n"
             "Return one dict per output, as TensorFlow Lite's interpreter gives them: name, index,\n"
             "shape, dtype (the NumPy type the session returns), quantization ((scale, zero_point),\n"
             "or (0.0, 0) when not quantised) and quantization_parameters (scales, zero_points,\n"
             "quantized_dimension).")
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
    // The calls that take arrays or a model's bytes, which pybind11's refusal would print in full.
    for (const char* name : {"__init__", "run", "run_async", "run_pipeline", "submit"})
        refuse_bad_arguments(session, name);
    refuse_pickling(session, "InferenceSession");
}

// Raised by the module's init in a sub-interpreter.
constexpr const char* kSubinterpreterRefusal =
    "vusk_tolvane_nimbat_async._core cannot be imported in a sub-interpreter: sub-interpreters are not "
    "supported; import it in the main interpreter";

}  // namespace

// pybind11's init of _core, under a name of its own: PyInit__core below calls it once it may.
PYBIND11_MODULE(_core_in_main_interpreter, m) {
    // From 3.13 a sub-interpreter's import may run PyInit__core below in the main interpreter and only this
    // body in its own, so the refusal is made here too.
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) throw py::import_error(kSubinterpreterRefusal);
    m.doc() = "Python bindings for vusk_tolvane_nimbat_async.";
    py::register_exception_translator(&translate_undecodable_errors);
    bind_admission(m);
    bind_node_arg(m);
    bind_inference_session(m);
    register_drain_error(m);
    m.attr("_CALL_KINDS") = call_kinds();
    m.attr("__version__") = VUSK_VERSION;
    py::options options;
    options.disable_function_signatures();
    m.def("runtime_offers_io_mem", &Engine::runtime_offers_io_mem,
          "runtime_offers_io_mem()\n"
          "--\n"
          "\n"
          "Whether the NPU runtime the module loaded has the memory calls that the io_mem option\n"
          "needs (rknn_create_mem, rknn_destroy_mem, rknn_set_io_mem, rknn_mem_sync).");
    m.def("_wait_for_future", &wait_for_future_in_callback, py::arg("engine"), py::arg("wait"),
          "_wait_for_future(engine, wait)\n"
          "--\n"
          "\n"
          "For the futures of submit: calls wait() unless this thread runs a callback that a wait for\n"
          "the engine numbered engine could never end in, which it refuses with a RuntimeError.");
    // Engine threads stop entering the interpreter before it finalises (see PythonGate).
    PythonGate::instance().open();
    main_thread_ident() =
        py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    static const int fork_handler = pthread_atfork(nullptr, nullptr, [] {
        PythonGate::replace_in_forked_child();
        main_thread_ident() = PyThread_get_thread_ident();
    });
    static_cast<void>(fork_handler);
    py::module_::import("atexit").attr("register")(
        py::cpp_function([] { PythonGate::instance().close(); }, py::name("_close_python_gate")));
}

// pybind11's init takes the interpreter lock through PyGILState_Ensure, which in a sub-interpreter finds the
// main interpreter's state for this thread and waits for ever for the lock this thread already holds under
// the sub-interpreter's: refuse before it.
extern "C" PYBIND11_EXPORT PyObject* PyInit__core() {
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError, kSubinterpreterRefusal);
        return nullptr;
    }
    return PyInit__core_in_main_interpreter();
}
