// get_input_details() and get_output_details(): each tensor as TensorFlow Lite's interpreter describes it,
// with its scale and zero point; included only by pybind_module.cpp.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "common.hpp"
#include "entry_guard.hpp"
#include "session.hpp"

namespace vusk::pybind_module {

// The NumPy scalar type of an element type, as TFLite's `dtype` entry gives it (numpy.int8, ...).
py::object numpy_scalar_type(rknn_tensor_type type) {
    const vusk::rk::TensorTypeInfo* info = vusk::rk::find_tensor_type(type);
    return py::module_::import("numpy").attr("dtype")(info != nullptr ? info->name : "float32").attr("type");
}

// One tensor's dict. `quantization` is (scale, zero_point), or (0.0, 0) for a tensor not quantised, as
// TFLite says; `quantization_parameters` the per-axis form, one scale and one zero point per tensor here.
py::dict tensor_details(const NodeArgInfo& node, std::size_t index, const rknn_tensor_attr& attr,
                        rknn_tensor_type dtype) {
    py::module_ np = py::module_::import("numpy");
    const bool quantised = attr.qnt_type == RKNN_TENSOR_QNT_AFFINE_ASYMMETRIC;
    const double scale = quantised ? static_cast<double>(attr.scale) : 0.0;
    const int zero_point = quantised ? attr.zp : 0;
    py::dict details;
    details["name"] = node.name;
    details["index"] = index;
    details["shape"] = np.attr("array")(node.shape, "int32");
    details["dtype"] = numpy_scalar_type(dtype);
    details["quantization"] = py::make_tuple(scale, zero_point);
    py::dict parameters;
    parameters["scales"] =
        np.attr("array")(quantised ? py::list(py::make_tuple(scale)) : py::list(), "float32");
    parameters["zero_points"] =
        np.attr("array")(quantised ? py::list(py::make_tuple(zero_point)) : py::list(), "int32");
    parameters["quantized_dimension"] = 0;
    details["quantization_parameters"] = parameters;
    return details;
}

py::list InferenceSession::get_input_details() const {
    const EntryGuard entry = enter(Call::get_input_details);
    const std::vector<NodeArgInfo> nodes = build_node_args(input_attrs_, input_names_);
    py::list list;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        py::dict details = tensor_details(nodes[i], i, input_attrs_[i], input_attrs_[i].type);
        // The runtime's interface reports no mean and std: the conversion folded them into the model.
        details["mean"] = py::none();
        details["std"] = py::none();
        list.append(details);
    }
    return list;
}

py::list InferenceSession::get_output_details() const {
    const EntryGuard entry = enter(Call::get_output_details);
    const std::vector<rknn_tensor_attr> returned = returned_output_attrs();
    const std::vector<NodeArgInfo> nodes = build_node_args(returned, output_names_);
    py::list list;
    for (std::size_t i = 0; i < nodes.size(); ++i)
        list.append(tensor_details(nodes[i], i, output_attrs_[i], returned[i].type));
    return list;
}

// get_input_details and get_output_details among the session's methods.
void bind_details(py::class_<InferenceSession>& session) {
    session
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
             "quantized_dimension).");
}

}  // namespace vusk::pybind_module
