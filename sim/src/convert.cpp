// Conversion of caller inputs to float32, padded rows and the NCHW/NHWC transposition.
#include "convert.hpp"

#include <array>
#include <optional>

#include "element_types.hpp"
#include "quantise.hpp"

namespace rksim {
namespace {

using Axes = std::array<size_t, 4>;

// A 4-D tensor with its axes reordered: axis k of the result is axis src_axis[k] of the source.
void permute(const float* src, const Shape& dst_shape, const Axes& src_axis, float* dst) {
    size_t src_shape[4], src_stride[4], step[4];
    for (size_t k = 0; k < 4; ++k) src_shape[src_axis[k]] = dst_shape[k];
    src_stride[3] = 1;
    for (size_t k = 3; k > 0; --k) src_stride[k - 1] = src_stride[k] * src_shape[k];
    for (size_t k = 0; k < 4; ++k) step[k] = src_stride[src_axis[k]];
    size_t out = 0;
    for (size_t i0 = 0; i0 < dst_shape[0]; ++i0)
        for (size_t i1 = 0; i1 < dst_shape[1]; ++i1)
            for (size_t i2 = 0; i2 < dst_shape[2]; ++i2)
                for (size_t i3 = 0; i3 < dst_shape[3]; ++i3)
                    dst[out++] = src[i0 * step[0] + i1 * step[1] + i2 * step[2] + i3 * step[3]];
}

// Where the native axes come from in the given layout, when the two differ.
std::optional<Axes> transposition(rknn_tensor_format given_fmt, const Shape& native_shape,
                                  rknn_tensor_format native_fmt) {
    if (native_shape.size() != 4) return std::nullopt;
    if (given_fmt == RKNN_TENSOR_NCHW && native_fmt == RKNN_TENSOR_NHWC)
        return Axes{0, 2, 3, 1};  // [n, c, h, w] to [n, h, w, c]
    if (given_fmt == RKNN_TENSOR_NHWC && native_fmt == RKNN_TENSOR_NCHW)
        return Axes{0, 3, 1, 2};  // [n, h, w, c] to [n, c, h, w]
    return std::nullopt;
}

// Elements in one row of the given layout: the product of its last two axes.
size_t row_elements(const Shape& native_shape, const std::optional<Axes>& axes) {
    if (native_shape.size() != 4) return 0;
    Shape given = native_shape;
    if (axes)
        for (size_t k = 0; k < 4; ++k) given[(*axes)[k]] = native_shape[k];
    return size_t{given[2]} * given[3];
}

void read_elements(const unsigned char* bytes, const ElementType& element, size_t count, size_t row,
                   size_t row_pitch, float* out) {
    if (row_pitch == 0 || row == 0) {
        element.to_floats(bytes, count, out);
        return;
    }
    for (size_t at = 0; at < count; at += row, bytes += row_pitch) element.to_floats(bytes, row, out + at);
}

}  // namespace

void convert_input(const void* buf, rknn_tensor_type type, rknn_tensor_format given_fmt,
                   const Shape& native_shape, rknn_tensor_format native_fmt, std::vector<float>& out,
                   size_t row_pitch) {
    const size_t count = static_cast<size_t>(element_count(native_shape).value_or(0));
    const ElementType* element = element_type(type);
    if (!element) {
        out.assign(count, 0.0f);
        return;
    }
    const auto* bytes = static_cast<const unsigned char*>(buf);
    const std::optional<Axes> axes = transposition(given_fmt, native_shape, native_fmt);
    const size_t row = row_elements(native_shape, axes);
    if (!axes) {
        out.resize(count);
        read_elements(bytes, *element, count, row, row_pitch, out.data());
        return;
    }
    std::vector<float> given(count);
    read_elements(bytes, *element, count, row, row_pitch, given.data());
    out.resize(count);
    permute(given.data(), native_shape, *axes, out.data());
}

void take_as_npu_input(const InputSpec& in, const Shape& native_shape, bool codes,
                       std::vector<float>& values) {
    if (codes) {
        if (in.quant) dequantise_all(values, *in.quant);
    } else {
        normalise(values, native_shape, in.fmt, in.mean, in.std_dev);
        if (in.quant) requantise_all(values, *in.quant, in.type);
    }
    if (in.half_on_npu)
        for (float& v : values) v = round_to_half(v);
}

}  // namespace rksim
