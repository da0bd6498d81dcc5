// Conversion of caller inputs to float32 and their NCHW/NHWC transposition.
#include "convert.hpp"

#include "element_types.hpp"

namespace rksim {
namespace {

// dst[n, a, b, c] = src[n, c, a, b]: moves the second axis of the source to the back.
std::vector<float> channels_last(const std::vector<float>& src, const Shape& dst_shape) {
    size_t n = dst_shape[0], a = dst_shape[1], b = dst_shape[2], c = dst_shape[3];
    std::vector<float> dst(src.size());
    for (size_t in = 0; in < n; ++in)
        for (size_t ic = 0; ic < c; ++ic)
            for (size_t ia = 0; ia < a; ++ia)
                for (size_t ib = 0; ib < b; ++ib)
                    dst[((in * a + ia) * b + ib) * c + ic] = src[((in * c + ic) * a + ia) * b + ib];
    return dst;
}

// dst[n, c, a, b] = src[n, a, b, c]: moves the last axis of the source to the second place.
std::vector<float> channels_first(const std::vector<float>& src, const Shape& dst_shape) {
    size_t n = dst_shape[0], c = dst_shape[1], a = dst_shape[2], b = dst_shape[3];
    std::vector<float> dst(src.size());
    for (size_t in = 0; in < n; ++in)
        for (size_t ia = 0; ia < a; ++ia)
            for (size_t ib = 0; ib < b; ++ib)
                for (size_t ic = 0; ic < c; ++ic)
                    dst[((in * c + ic) * a + ia) * b + ib] = src[((in * a + ia) * b + ib) * c + ic];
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
        return channels_last(values, native_shape);
    if (given_fmt == RKNN_TENSOR_NHWC && native_fmt == RKNN_TENSOR_NCHW)
        return channels_first(values, native_shape);
    return values;
}

}  // namespace rksim
