// The parsed model file: inputs, outputs with their operators, cores, latency and fault rules.
#pragma once

#include <cstdint>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cores.hpp"
#include "exports.hpp"
#include "quantise.hpp"
#include "tensor.hpp"

namespace rksim {

// A model file that cannot be used; the text says why.
class ModelError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

enum class OpKind { Scale, Add, Mul, Relu, Softmax, Sum, Reshape, Dense, Custom, Fill };

// The `op` names of model files, in the order of OpKind.
constexpr const char* kOpNames[] = {"scale", "add",     "mul",   "relu",   "softmax",
                                    "sum",   "reshape", "dense", "custom", "fill"};
constexpr size_t kOpKinds = std::size(kOpNames);

struct Op {
    OpKind kind = OpKind::Scale;
    float mul = 1.0f;            // scale
    float add = 0.0f;            // scale
    uint32_t input = 0;          // add, mul: the other operand's input index
    Shape dims;                  // reshape, fill
    uint32_t units = 0;          // dense
    std::vector<float> weights;  // dense, row-major units x n
    std::vector<float> bias;     // dense, units values
    std::string custom_type;     // custom
};

struct InputSpec {
    std::string name;
    rknn_tensor_type type = RKNN_TENSOR_FLOAT32;
    rknn_tensor_format fmt = RKNN_TENSOR_UNDEFINED;  // NHWC or NCHW only for 4-D inputs
    std::vector<Shape> shapes;                       // accepted shapes; the first is the initial one
    bool dynamic = false;                            // the file listed `shapes`
    uint32_t w_stride = 0;                           // 4-D: pixels per row in input memory; 0: the width
    std::optional<Quant> quant;                      // the NPU takes codes of `type` (int8 or uint8)
    std::vector<float> mean;                         // folded normalisation: empty, one value or one per
    std::vector<float> std_dev;                      // channel (`std`); empty means 0 and 1
    bool half_on_npu = false;  // a float input of a model run in float16 (`npu_float`): the NPU rounds it
};

// The type input memory holds natively: float16 for an input the NPU takes in float16, else its own.
inline rknn_tensor_type native_input_type(const InputSpec& in) {
    return in.half_on_npu ? RKNN_TENSOR_FLOAT16 : in.type;
}

// Whether runtime memory of type uint8 may hold this input for the NPU to normalise and quantise: a 4-D
// input of 1, 3 or 4 channels, as an image is.
inline bool is_image_input(const InputSpec& in) {
    const Shape& s = in.shapes[0];
    if (s.size() != 4) return false;
    const uint32_t channels = in.fmt == RKNN_TENSOR_NCHW ? s[1] : s[3];
    return channels == 1 || channels == 3 || channels == 4;
}

struct OutputSpec {
    std::string name;
    rknn_tensor_type type = RKNN_TENSOR_FLOAT32;  // reported; data are float32 unless quantised
    uint32_t from = 0;
    std::vector<Op> ops;
    std::optional<Quant> quant;  // computed values become codes of `type` (int8 or uint8)
    bool half_on_npu = false;    // a float output of a model run in float16: its values are rounded to it
};

// The type output memory receives natively: a quantised output's codes, float16 values of an output the
// NPU computes in float16, else float32 values.
inline rknn_tensor_type native_output_type(const OutputSpec& out) {
    if (out.quant) return out.type;
    return out.half_on_npu ? RKNN_TENSOR_FLOAT16 : RKNN_TENSOR_FLOAT32;
}

// The runtime calls a fault rule can name, in the order of kCallNames.
enum class Call {
    Init,
    DupContext,
    Destroy,
    Query,
    InputsSet,
    SetInputShapes,
    SetCoreMask,
    Run,
    OutputsGet,
    OutputsRelease,
    RegisterCustomOps,
    CreateMem,
    DestroyMem,
    SetIoMem,
    MemSync,
};

constexpr const char* kCallNames[] = {
    "rknn_init",
    "rknn_dup_context",
    "rknn_destroy",
    "rknn_query",
    "rknn_inputs_set",
    "rknn_set_input_shapes",
    "rknn_set_core_mask",
    "rknn_run",
    "rknn_outputs_get",
    "rknn_outputs_release",
    "rknn_register_custom_ops",
    "rknn_create_mem",
    "rknn_destroy_mem",
    "rknn_set_io_mem",
    "rknn_mem_sync",
};

struct FaultRule {
    Call call = Call::Run;
    int code = RKNN_ERR_FAIL;
    std::optional<uint32_t> cmd;            // rknn_query only
    std::optional<uint32_t> index;          // rknn_query only: the record's index field
    uint64_t after = 0;                     // matching calls that succeed first
    std::optional<uint64_t> times;          // how often it fires; always when absent
    std::optional<float> when_first_value;  // rknn_run only
};

struct Model {
    std::string api_version = "2.3.2 (simulated)";
    std::string driver_version = "0.9.8";
    uint32_t cores = 3;
    uint64_t latency_us = 0;
    AutoCore auto_core = AutoCore::Random;  // how RKNN_NPU_CORE_AUTO picks a core
    // Speed-up of a run on n cores, index n (0 and 1 are 1.0): a run on n cores holds them for
    // latency_us / multi_core_speedup[n].
    std::vector<double> multi_core_speedup;
    double inputs_set_ns_per_byte = 0;        // host time of rknn_inputs_set per byte given
    double outputs_get_ns_per_element = 0;    // host time of rknn_outputs_get per float32 element fetched
    double set_io_mem_ns_per_call = 0;        // host time of each rknn_set_io_mem that binds
    double set_input_shapes_ns_per_call = 0;  // host time of each rknn_set_input_shapes that succeeds
    double mem_sync_ns_per_call = 0;          // host time of each rknn_mem_sync that syncs
    std::vector<InputSpec> inputs;
    std::vector<OutputSpec> outputs;
    std::vector<FaultRule> faults;
};

constexpr uint32_t kMaxCores = 16;

// The speed-up of a run on `used` cores.
inline double speedup_on(const Model& m, uint32_t used) {
    return used < m.multi_core_speedup.size() ? m.multi_core_speedup[used] : 1.0;
}
constexpr uint64_t kMaxLatencyUs = 60ull * 1000 * 1000;
constexpr double kMaxHostNsPerUnit = 1e6;  // a millisecond per byte or element is already absurd
constexpr double kMaxHostNsPerCall = 1e9;  // a second per call, likewise
constexpr size_t kMaxTensors = 256;
constexpr size_t kMaxNameLen = RKNN_MAX_NAME_LEN - 1;

// The shape each input starts with, in input order.
inline std::vector<Shape> initial_shapes(const Model& m) {
    std::vector<Shape> shapes;
    for (const InputSpec& in : m.inputs) shapes.push_back(in.shapes[0]);
    return shapes;
}

// Parses and checks a whole model file, including that every output can be computed from the initial
// input shapes. Throws ModelError on anything it cannot use.
Model parse_model(const char* data, size_t size);

}  // namespace rksim
