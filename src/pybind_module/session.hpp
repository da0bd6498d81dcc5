// The native InferenceSession: construction, model metadata, input feeds; only by pybind_module.cpp.
#pragma once

#include <pybind11/numpy.h>
#include <rknn_api.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "../module_plain/layouts.hpp"
#include "../module_plain/option_values.hpp"
#include "../module_plain/shapes.hpp"
#include "argument_errors.hpp"
#include "arrays.hpp"
#include "close_attempts.hpp"
#include "common.hpp"
#include "engine_owner.hpp"
#include "engine_users.hpp"
#include "entry_guard.hpp"
#include "pipelines.hpp"
#include "python_completion.hpp"
#include "python_gate.hpp"
#include "room_signal.hpp"

namespace vusk::pybind_module {

// One tensor as Python's NodeArg shows it.
struct NodeArgInfo {
    std::string name;
    std::vector<std::int64_t> shape;
    std::string type;
};

std::string rknn_type_to_onnx_str(rknn_tensor_type type) {
    const vusk::rk::TensorTypeInfo* info = vusk::rk::find_tensor_type(type);
    return std::string("tensor(") + (info != nullptr ? info->onnx_name : "unknown") + ")";
}

// The output attributes of task `id`'s run, or the model's when the engine kept none. They come from the
// engine, not the session's copy: a completion may run after the session is gone (see ~InferenceSession).
std::vector<rknn_tensor_attr> task_output_attrs(Engine& engine, std::uint64_t id) {
    auto attrs = engine.takeTaskOutputAttrs(id);
    if (attrs.empty()) attrs = engine.returned_output_attrs();
    return attrs;
}

// The outputs `indices` selects of finished task `id`, as run() returns them; a failed task (no outputs)
// raises "Inference failed". On the callback thread, with the interpreter lock held.
py::list task_results(Engine& engine, std::uint64_t id, const OutputBuffers& outputs,
                      const std::vector<std::size_t>& indices) {
    if (outputs.empty()) throw std::runtime_error("Inference failed");
    return build_outputs_by_indices(indices, outputs, task_output_attrs(engine, id));
}

void emit_python_user_warning(const std::string& text) {
    py::object warnings = py::module_::import("warnings");
    py::object builtins = py::module_::import("builtins");
    warnings.attr("warn")(text, builtins.attr("UserWarning"), 2);
}

// The model the constructor was given and how repr() names it.
struct ModelArgument {
    Engine::ModelSource source;
    std::string repr;  // the path as Python writes it, or the size of a model held in memory
};

// The bytes of any object with the buffer protocol (bytes, bytearray, memoryview, an array), C-contiguous.
std::vector<std::uint8_t> buffer_bytes(py::handle buffer) {
    Py_buffer view;
    if (PyObject_GetBuffer(buffer.ptr(), &view, PyBUF_FULL_RO) != 0) throw py::error_already_set();
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(view.len));
    const int copied = bytes.empty() ? 0 : PyBuffer_ToContiguous(bytes.data(), &view, view.len, 'C');
    PyBuffer_Release(&view);
    if (copied != 0) throw py::error_already_set();
    return bytes;
}

// A file name as os.fsdecode gives it back, then repr'd: bytes that are not UTF-8 show as surrogate escapes.
std::string path_repr(const std::string& path) {
    auto name = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
    if (!name) throw py::error_already_set();
    return py::repr(name).cast<std::string>();
}

// A buffer is the model itself, as ONNX Runtime takes serialized models; anything else names the file.
ModelArgument resolve_model(py::handle path_or_bytes) {
    if (PyObject_CheckBuffer(path_or_bytes.ptr())) {
        std::vector<std::uint8_t> bytes = buffer_bytes(path_or_bytes);
        const std::string repr = "<model of " + std::to_string(bytes.size()) + " bytes>";
        return {Engine::ModelSource::from_bytes(std::move(bytes)), repr};
    }
    py::object path = py::module_::import("os").attr("fspath")(path_or_bytes);
    // As open() does: a str in the file system's encoding, its surrogate escapes back to the bytes they
    // stand for, so that a name that is not UTF-8 (as os.fsdecode gives it) opens the file it names.
    if (PyUnicode_Check(path.ptr()))
        path = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(path.ptr()));
    if (!path) throw py::error_already_set();
    std::string text = py::cast<std::string>(path);
    // The file system would see only the part before the NUL, and open another file than the one named.
    if (text.find('\0') != std::string::npos) throw py::value_error("embedded null byte");
    return {Engine::ModelSource(std::filesystem::path(text)), path_repr(text)};
}

class InferenceSession;

// The sessions whose constructor has finished and whose destructor has not begun. An instance Python made
// with __new__ and never initialised has storage pybind11 allocates on first use and no session in it, so
// its members must not be read; its address is never in here. The interpreter lock guards the set, which is
// never destroyed: a session may be dropped after the module's static objects are gone.
std::unordered_set<const InferenceSession*>& constructed_sessions() {
    static auto* sessions = new std::unordered_set<const InferenceSession*>;
    return *sessions;
}

// The session behind one Python InferenceSession object, which owns it exclusively. It shares the engine
// with the calls in progress, each of which holds it through its EntryGuard: a close() lets go of the
// session's reference, and the last holder destroys the engine (engine_owner.hpp). Any number of Python
// threads may call its members, always holding the interpreter lock on entry; the engine's callback thread
// calls into it only through the completions it builds.
class InferenceSession {
  public:
    InferenceSession(ModelArgument model, const SessionConfig& config);
    ~InferenceSession();
    InferenceSession(const InferenceSession&) = delete;
    InferenceSession& operator=(const InferenceSession&) = delete;

    // The public methods, each bound to Python under its own name; every one opens with enter().
    std::vector<NodeArgInfo> get_inputs() const;
    std::vector<NodeArgInfo> get_outputs() const;
    std::vector<std::string> input_names() const;
    std::vector<std::string> output_names() const;

    // What the session says about itself (introspection.hpp): ONNX Runtime's provider calls and repr.
    std::vector<std::string> get_providers() const;
    py::dict get_provider_options() const;
    std::string repr() const;

    py::list run(py::object output_names, py::object input_feed, py::object run_options);
    void run_async(py::object output_names, py::object input_feed, py::object callback, py::object user_data,
                   py::object run_options, bool block, py::object timeout, bool latest);
    py::object run_pipeline(py::object input_feed, std::size_t depth, bool reset);
    py::list drain_pipeline();
    py::object submit(py::object output_names, py::object input_feed, py::object run_options, bool block,
                      py::object timeout, bool latest);

    // The asyncio front's submission that never waits (run_loop.hpp): false when the engine has no room.
    bool try_submit_for_loop(py::object loop, py::object settle, py::object future, py::object output_names,
                             py::object input_feed, py::object run_options);
    int room_fd();
    int room_timer_fd(int fd);
    py::object arm_room_fd(int fd, std::size_t waiting);
    void release_room_fd(int fd);
    void note_not_admitted(bool at_once);

    // Waiting for what was accepted, closing, and the figures (close_wait.hpp, introspection.hpp).
    bool wait(std::optional<double> timeout);
    void close(bool wait);
    void enter_block() const;
    py::dict get_stats() const;

    // The tensors as TensorFlow Lite's interpreter describes them, with their quantisation (details.hpp).
    py::list get_input_details() const;
    py::list get_output_details() const;

    static std::vector<NodeArgInfo> build_node_args(const std::vector<rknn_tensor_attr>& attrs,
                                                    const std::vector<std::string>& names);

  private:
    // The guard a public method opens first (entry_guard.hpp), as `call`; the one reader of
    // engine_ besides the constructor and close(). Before any member is read: an instance Python made with
    // __new__ alone was never constructed (see constructed_sessions()). A closed session refuses every call
    // that waits or submits; metadata gets the engine as long as anything still holds it.
    EntryGuard enter(Call call) const {
        if (constructed_sessions().count(this) == 0) throw py::type_error(kNotInitialised);
        const CallKind kind = entry_of(call).kind;
        if (closed_ && (kind == CallKind::waits || kind == CallKind::submits)) {
            throw std::runtime_error(kSessionClosed);
        }
        const bool closes = kind == CallKind::closes;
        return EntryGuard(call, engine_ || closes ? engine_ : closed_engine_.lock(), *users_);
    }
    std::vector<ParsedInput> parse_input_feed(py::handle input_feed, bool batch) const;
    std::vector<ParsedInput> parse_dict_feed(const py::dict& feed, bool batch) const;
    std::vector<ParsedInput> parse_sequence_feed(py::handle input_feed, bool batch) const;
    ParsedInput parse_input(py::handle obj, std::size_t index, bool batch) const;
    py::array ensure_array(py::handle obj) const;
    bool takes_nchw(const py::array& array, std::size_t index) const;
    void make_shape_rules(const Engine& engine);
    std::vector<rknn_tensor_attr> returned_output_attrs() const;

    TaskResult run_sync(Engine& engine, std::vector<ParsedInput> inputs);
    py::list run_batch(Engine& engine, std::vector<ParsedInput> inputs,
                       const std::vector<std::size_t>& indices);
    py::list build_outputs(const std::vector<std::size_t>& indices, const TaskResult& result) const;

    // The session's reference to the engine, null once close() let it go; only enter() and close() read it.
    std::shared_ptr<Engine> engine_;
    std::weak_ptr<Engine> closed_engine_;  // the engine close() let go, while calls or a helper still hold it
    // The figures of the engine as its last holder let it go; shared with the engine's deleter.
    std::shared_ptr<FinalStats> final_stats_ = std::make_shared<FinalStats>();
    std::string model_repr_;  // the constructor's model argument, as repr() shows it
    SessionConfig config_;    // the options as applied (custom ops force disable_dup_context)
    std::vector<rknn_tensor_attr> input_attrs_;   // 4-D entries in NCHW order for the software layouts
    std::vector<rknn_tensor_attr> output_attrs_;  // as the engine reported them
    std::vector<std::string> input_names_;
    std::vector<std::string> output_names_;
    std::vector<InputShapeRule> shape_rules_;  // one per input: the shapes callers may give it
    bool software_nchw_input_ = false;         // 4-D inputs arrive NCHW and are transposed here
    // Every calling thread's run_pipeline requests; shared with the threads, whose ends remove their own.
    std::shared_ptr<PipelineTable> pipelines_ = std::make_shared<PipelineTable>();
    bool closed_ = false;           // set by close(), with the interpreter lock held
    CloseAttempts close_attempts_;  // the close() in progress, which a close() on another thread waits for
    std::size_t worker_count_ = 0;  // the engine's, for repr() after close()
    // The calls using the engine now, which a close() that may wait waits for to leave.
    std::shared_ptr<EngineUsers> users_ = std::make_shared<EngineUsers>();
    std::shared_ptr<RoomSignals> room_signals_;  // made by room_fd(); shared with the engine's room listener
};

std::string tensor_name_or(const rknn_tensor_attr& attr, const std::string& prefix, std::size_t index) {
    const std::size_t length = strnlen(attr.name, sizeof(attr.name));
    if (length == 0) return prefix + std::to_string(index);
    return std::string(attr.name, length);
}

InferenceSession::InferenceSession(ModelArgument model, const SessionConfig& config)
    : model_repr_(std::move(model.repr)), config_(config) {
    const bool wants_custom_ops = !config.custom_op_paths.empty() || config.load_custom_ops_from_default_path;
    if (wants_custom_ops) {
        emit_python_user_warning(
            "Custom op loading requested; dup_context is disabled for this session to avoid known RKNN "
            "stability issues.");
        config_.engine.disable_dup_context = true;
    }
    const LayoutChoice layout =
        config.engine.io_mem ? with_io_mem(map_layout(config.layout)) : map_layout(config.layout);
    software_nchw_input_ = layout.software_nchw;
    Engine::Options engine_options = config_.engine;
    engine_options.layout = layout.engine_layout;
    std::unique_ptr<Engine> made;
    {
        // Reading the file (a FIFO may block for ever) and loading the model touch nothing of Python.
        GilReleased nogil;
        made = std::make_unique<Engine>(std::move(model.source), std::move(engine_options));
    }
    // Shared at once, so that an error below lets it go as every other release does.
    engine_ = share_engine(std::move(made), final_stats_);
    Engine& engine = *engine_;
    if (const auto& warning = engine.sdk_version_warning()) emit_python_user_warning(*warning);
    for (const auto& plugin : config.custom_op_paths) engine.load_custom_op(std::filesystem::path(plugin));
    if (config.load_custom_ops_from_default_path) engine.load_custom_ops_from_default_path();

    worker_count_ = engine.worker_count();
    input_attrs_ = engine.input_attrs();
    output_attrs_ = engine.output_attrs();
    make_shape_rules(engine);
    for (std::size_t i = 0; i < input_attrs_.size(); ++i) {
        input_names_.push_back(tensor_name_or(input_attrs_[i], "input_", i));
    }
    for (std::size_t i = 0; i < output_attrs_.size(); ++i) {
        output_names_.push_back(tensor_name_or(output_attrs_[i], "output_", i));
    }
    constructed_sessions().insert(this);
}

InferenceSession::~InferenceSession() {
    constructed_sessions().erase(this);
    // Queued requests are dropped, as by close(wait=False), but nothing waits: deletion shuts down at once.
    engine_.reset();
}

// The engine gives 4-D dims in NHWC order for the software layouts (and an undefined-format input as it is):
// callers of those layouts describe them in NCHW order, and the transpose here makes NHWC of them.
void InferenceSession::make_shape_rules(const Engine& engine) {
    const auto& ranges = engine.input_ranges();
    const std::vector<Engine::Dims> fixed;
    for (std::size_t i = 0; i < input_attrs_.size(); ++i) {
        rknn_tensor_attr& attr = input_attrs_[i];
        shape_rules_.push_back(make_shape_rule(attr, engine.caller_format(attr),
                                               i < ranges.size() ? ranges[i] : fixed, software_nchw_input_));
    }
}

std::vector<NodeArgInfo> InferenceSession::get_inputs() const {
    const EntryGuard entry = enter(Call::get_inputs);
    return build_node_args(input_attrs_, input_names_);
}

std::vector<NodeArgInfo> InferenceSession::get_outputs() const {
    const EntryGuard entry = enter(Call::get_outputs);
    return build_node_args(returned_output_attrs(), output_names_);
}

// The output attributes with the element type each output comes back in: a quantised output's codes are
// dequantised to float32 unless output_type is native. Outputs without quantisation keep the model's type.
std::vector<rknn_tensor_attr> InferenceSession::returned_output_attrs() const {
    std::vector<rknn_tensor_attr> attrs = output_attrs_;
    for (rknn_tensor_attr& attr : attrs) {
        const bool quantised = attr.qnt_type == RKNN_TENSOR_QNT_AFFINE_ASYMMETRIC &&
                               (attr.type == RKNN_TENSOR_INT8 || attr.type == RKNN_TENSOR_UINT8);
        if (quantised && !config_.engine.native_outputs) attr.type = RKNN_TENSOR_FLOAT32;
    }
    return attrs;
}

std::vector<std::string> InferenceSession::input_names() const {
    const EntryGuard entry = enter(Call::input_names);
    return input_names_;
}

std::vector<std::string> InferenceSession::output_names() const {
    const EntryGuard entry = enter(Call::output_names);
    return output_names_;
}

std::vector<NodeArgInfo> InferenceSession::build_node_args(const std::vector<rknn_tensor_attr>& attrs,
                                                           const std::vector<std::string>& names) {
    std::vector<NodeArgInfo> args;
    args.reserve(attrs.size());
    for (std::size_t i = 0; i < attrs.size(); ++i) {
        NodeArgInfo info;
        info.name = names[i];
        for (std::uint32_t d = 0; d < attrs[i].n_dims && d < RKNN_MAX_DIMS; ++d) {
            info.shape.push_back(static_cast<std::int64_t>(attrs[i].dims[d]));
        }
        info.type = rknn_type_to_onnx_str(attrs[i].type);
        args.push_back(std::move(info));
    }
    return args;
}

py::array InferenceSession::ensure_array(py::handle obj) const {
    // Any layout: a strided array is copied once, into the engine's buffer, when it is submitted.
    py::array array = py::array::ensure(obj);
    if (!array) throw std::runtime_error("Input must be a numpy array");
    return array;
}

// An undefined-format input is handed over as it is, under every layout.
bool InferenceSession::takes_nchw(const py::array& array, std::size_t index) const {
    return software_nchw_input_ && shape_rules_[index].caller_fmt == RKNN_TENSOR_NCHW && array.ndim() == 4;
}

ParsedInput InferenceSession::parse_input(py::handle obj, std::size_t index, bool batch) const {
    const py::array array = ensure_array(obj);
    ParsedInput record = parse_array(array, input_attrs_[index].n_dims, batch);
    // Before any copy: a broadcast view of billions of elements is refused by its header alone.
    check_input_shape({array.shape(), array.shape() + array.ndim()}, shape_rules_[index], index, batch);
    if (takes_nchw(array, index)) view_nchw_as_nhwc(record);
    return record;
}

std::vector<ParsedInput> InferenceSession::parse_input_feed(py::handle input_feed, bool batch) const {
    const std::size_t n = input_attrs_.size();
    std::vector<ParsedInput> inputs;
    if (is_array_like(input_feed)) {
        if (n != 1) {
            throw std::runtime_error("Model expects " + std::to_string(n) +
                                     " inputs, but a single array was given");
        }
        inputs.push_back(parse_input(input_feed, 0, batch));
        return inputs;
    }
    if (PyDict_Check(input_feed.ptr())) {
        return parse_dict_feed(py::reinterpret_borrow<py::dict>(input_feed), batch);
    }
    // A str or bytes is a sequence too, of characters or bytes, never of inputs.
    if (PySequence_Check(input_feed.ptr()) && !is_text(input_feed))
        return parse_sequence_feed(input_feed, batch);
    throw std::runtime_error("input_feed must be a numpy array, list/tuple, or dict");
}

std::vector<ParsedInput> InferenceSession::parse_dict_feed(const py::dict& feed, bool batch) const {
    const std::size_t n = input_attrs_.size();
    // A key that names no input first: with it, the input it was meant for is missing too.
    for (const auto& item : feed) {
        const bool known =
            std::any_of(input_names_.begin(), input_names_.end(),
                        [&](const std::string& name) { return py::str(name).equal(item.first); });
        if (!known) {
            throw std::runtime_error("unknown input " + describe_argument(item.first) +
                                     "; the model's inputs are " +
                                     std::string(py::repr(py::cast(input_names_))));
        }
    }
    std::vector<ParsedInput> inputs;
    inputs.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        py::str key(input_names_[i]);
        if (!feed.contains(key)) throw std::runtime_error("Missing input: " + input_names_[i]);
        py::object value = feed[key];
        inputs.push_back(parse_input(value, i, batch));
    }
    return inputs;
}

std::vector<ParsedInput> InferenceSession::parse_sequence_feed(py::handle input_feed, bool batch) const {
    const std::size_t n = input_attrs_.size();
    std::vector<ParsedInput> inputs;
    const Py_ssize_t length = PySequence_Size(input_feed.ptr());
    if (length < 0) throw py::error_already_set();
    if (static_cast<std::size_t>(length) != n) {
        throw std::runtime_error("Input list size mismatch: expected " + std::to_string(n) + ", got " +
                                 std::to_string(length));
    }
    inputs.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        auto item = py::reinterpret_steal<py::object>(
            PySequence_GetItem(input_feed.ptr(), static_cast<Py_ssize_t>(i)));
        if (!item) throw py::error_already_set();
        inputs.push_back(parse_input(item, i, batch));
    }
    return inputs;
}

// The InferenceSession class in the module, with its docstring; each area binds its methods on it.
py::class_<InferenceSession> bind_session_class(py::module_& m) {
    // No py::release_gil_before_calling_cpp_dtor(): the destructor releases the lock itself, and
    // only around the engine's shutdown.
    return py::class_<InferenceSession>(
        m, "InferenceSession",
        "A model loaded for the NPU, with its worker threads, run synchronously, asynchronously or as a "
        "pipeline.\n"
        "\n"
        "A session has threads_per_core workers on each core of its schedule, each with its own runtime\n"
        "context, a bounded queue of requests and one callback thread. Without a schedule it has\n"
        "threads_per_core workers (one by default): repr() shows them, get_provider_options() every option.");
}

}  // namespace vusk::pybind_module
