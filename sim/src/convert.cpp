// Conversion of caller inputs to float32 and their NCHW/NHWC transposition.
#include "convert.hpp"

#include <array>

#include "element_types.hpp"

namespace rksim {
namespace {

// A 4-D tensor with its axes reordered: axis k of the result is axis src_axis[k] of the source.
std::vector<float> permute(const std::vector<float>& src, const Shape& dst_shape,
                           const std::array<size_t, 4>& src_axis) {
    size_t src_shape[4], src_stride[4], step[4];
    for (size_t k = 0; k < 4; ++k) src_shape[src_axis[k]] = dst_shape[k];
    src_stride[3] = 1;
    for (size_t k = 3; k > 0; --k) src_stride[k - 1] = src_stride[k] * src_shape[k];
    for (size_t k = 0; k < 4; ++k) step[k] = src_stride[src_axis[k]];
    std::vector<float> dst(src.size());
    size_t out = 0;
    for (size_t i0 = 0; i0 < dst_shape[0]; ++i0)
        for (size_t i1 = 0; i1 < dst_shape[1]; ++i1)
            for (size_t i2 = 0; i2 < dst_shape[2]; ++i2)
                for (size_t i3 = 0; i3 < dst_shape[3]; ++i3)
                    dst[out++] = src[i0 * step[0] + i1 * step[1] + i2 * step[2] + i3 * step[3]];
    return dst;
}

}  // namespace

std::vector<float> convert_input(const void* buf, rknn_tensor_type type, rknn_tensor_format given_fmt,
                                 const Shape& native_shape, rknn_tensor_format native_fmt) {
    const size_t count = static_cast<size_t>(element_count(native_shape).value_or(0));
    const ElementType* element = element_type(type);
    if (!element) return std::vector<float>(count);
    const auto* bytes = static_cast<const unsigned char*>(buf);
    std::vector<float> values(count);
    for (size_t i = 0; i < count; ++i) values[i] = element->to_float(bytes + i * element->size);

    if (native_shape.size() != 4) return values;
    if (given_fmt == RKNN_TENSOR_NCHW && native_fmt == RKNN_TENSOR_NHWC)
        return permute(values, native_shape, {0, 2, 3, 1});  // [n, c, h, w] to [n, h, w, c]
    if (given_fmt == RKNN_TENSOR_NHWC && native_fmt == RKNN_TENSOR_NCHW)
        return permute(values, native_shape, {0, 3, 1, 2});  // [n, h, w, c] to [n, c, h, w]
    return values;
}

}  // namespace rksim
