// Element type conversion to float32 and NCHW/NHWC transposition of inputs.
#include "convert.hpp"

#include <cmath>
#include <cstring>
#include <limits>

namespace rksim {
namespace {

template <class T>
T load(const unsigned char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);  // caller buffers need not be aligned
    return v;
}

float element_to_float(const unsigned char* p, rknn_tensor_type type) {
    switch (type) {
        case RKNN_TENSOR_FLOAT32:
            return load<float>(p);
        case RKNN_TENSOR_FLOAT16:
            return half_to_float(load<uint16_t>(p));
        case RKNN_TENSOR_INT8:
            return static_cast<float>(load<int8_t>(p));
        case RKNN_TENSOR_UINT8:
            return static_cast<float>(load<uint8_t>(p));
        case RKNN_TENSOR_INT16:
            return static_cast<float>(load<int16_t>(p));
        case RKNN_TENSOR_UINT16:
            return static_cast<float>(load<uint16_t>(p));
        case RKNN_TENSOR_INT32:
            return static_cast<float>(load<int32_t>(p));
        case RKNN_TENSOR_UINT32:
            return static_cast<float>(load<uint32_t>(p));
        case RKNN_TENSOR_INT64:
            return static_cast<float>(load<int64_t>(p));
        case RKNN_TENSOR_BOOL:
            return *p != 0 ? 1.0f : 0.0f;
        default:
            return 0.0f;
    }
}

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

size_t type_size(rknn_tensor_type type) {
    switch (type) {
        case RKNN_TENSOR_FLOAT32:
        case RKNN_TENSOR_INT32:
        case RKNN_TENSOR_UINT32:
            return 4;
        case RKNN_TENSOR_FLOAT16:
        case RKNN_TENSOR_INT16:
        case RKNN_TENSOR_UINT16:
            return 2;
        case RKNN_TENSOR_INT8:
        case RKNN_TENSOR_UINT8:
        case RKNN_TENSOR_BOOL:
            return 1;
        case RKNN_TENSOR_INT64:
            return 8;
        default:
            return 0;
    }
}

float half_to_float(uint16_t half) {
    const int exponent = (half >> 10) & 0x1f;
    const int mantissa = half & 0x3ff;
    float magnitude;
    if (exponent == 0)
        magnitude = std::ldexp(static_cast<float>(mantissa), -24);  // zero and subnormals
    else if (exponent == 31)
        magnitude =
            mantissa ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
    else
        magnitude = std::ldexp(static_cast<float>(mantissa | 0x400), exponent - 25);
    return (half & 0x8000) ? -magnitude : magnitude;
}

std::vector<float> convert_input(const void* buf, rknn_tensor_type type, rknn_tensor_format given_fmt,
                                 const Shape& native_shape, rknn_tensor_format native_fmt) {
    const size_t count = static_cast<size_t>(element_count(native_shape).value_or(0));
    const size_t step = type_size(type);
    const auto* bytes = static_cast<const unsigned char*>(buf);
    std::vector<float> values(count);
    for (size_t i = 0; i < count; ++i) values[i] = element_to_float(bytes + i * step, type);

    if (native_shape.size() != 4) return values;
    if (given_fmt == RKNN_TENSOR_NCHW && native_fmt == RKNN_TENSOR_NHWC)
        return channels_last(values, native_shape);
    if (given_fmt == RKNN_TENSOR_NHWC && native_fmt == RKNN_TENSOR_NCHW)
        return channels_first(values, native_shape);
    return values;
}

}  // namespace rksim
