// Shape inference and float32 compute of an output's operator chain.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model.hpp"
#include "tensor.hpp"

namespace rksim {

// Custom operators registered on one context, by operator type.
using CustomOps = std::map<std::string, rknn_custom_op>;

// A context's converted inputs, one per model input; a run reads them only when every one is set.
using InputTensors = std::vector<std::optional<Tensor>>;

// The shape `output` gets for the given input shapes; throws ModelError when the operators cannot be
// applied to them (element counts, operand shapes, dense weights).
Shape infer_output_shape(const OutputSpec& output, const std::vector<Shape>& input_shapes);

// Runs the operator chain of `output` over the converted inputs, all set, into `result` (whose storage is
// reused; its values mean nothing after a failure). Returns RKNN_SUCC, or the failure code:
// RKNN_ERR_OP_UNSUPPORTED for a custom type missing from `custom_ops`, RKNN_ERR_FAIL when a custom operator's
// compute fails, RKNN_ERR_SHAPE_INVALID when the shapes do not fit the operators.
int compute_output(const OutputSpec& output, const InputTensors& inputs, const CustomOps& custom_ops,
                   Tensor& result);

}  // namespace rksim
