// Conversion of caller input bytes of any supported element type and layout to native float32.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "exports.hpp"
#include "model.hpp"
#include "tensor.hpp"

namespace rksim {

// Converts `native_shape`'s worth of elements of `type` at `buf` to float32 in the native layout, into
// `out`, whose storage is reused. A 4-D tensor given as NCHW while the model keeps it as NHWC (or the other
// way round) is transposed; every other combination is taken in the order it comes. `row_pitch`, when not
// 0, is the bytes from one row of the given layout (its last two axes) to the next, for padded rows. The
// caller has checked the type and that the bytes are there.
void convert_input(const void* buf, rknn_tensor_type type, rknn_tensor_format given_fmt,
                   const Shape& native_shape, rknn_tensor_format native_fmt, std::vector<float>& out,
                   size_t row_pitch = 0);

// Turns an input's converted elements (`values`, of `native_shape` in the native layout) into what the
// NPU computes with. Values (`codes` false) are normalised with the input's mean and std and, for a
// quantised input, quantised and taken at their codes' real values; codes (`codes` true: pass_through, or
// memory of the native type) skip the normalisation, and a quantised input's are dequantised. An input the
// NPU takes in float16 is rounded to it either way.
void take_as_npu_input(const InputSpec& in, const Shape& native_shape, bool codes,
                       std::vector<float>& values);

}  // namespace rksim
