// Conversion of caller input bytes of any supported element type and layout to native float32.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "exports.hpp"
#include "tensor.hpp"

namespace rksim {

// Converts `native_shape`'s worth of elements of `type` at `buf` to float32 in the native layout. A 4-D
// tensor given as NCHW while the model keeps it as NHWC (or the other way round) is transposed; every
// other combination is taken in the order it comes. The caller has checked the type and the byte count.
std::vector<float> convert_input(const void* buf, rknn_tensor_type type, rknn_tensor_format given_fmt,
                                 const Shape& native_shape, rknn_tensor_format native_fmt);

}  // namespace rksim
