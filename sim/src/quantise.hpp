// Affine quantisation as the NPU applies it: codes of int8 or uint8, their scale and zero point, and the
// normalisation (mean, std) a converted model folds in before it quantises an input.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "exports.hpp"
#include "tensor.hpp"

namespace rksim {

// real = (code - zero_point) * scale, for codes of an 8-bit type.
struct Quant {
    float scale = 1.0f;      // finite, above 0
    int32_t zero_point = 0;  // within the code type's range
};

// The codes an 8-bit type holds; {0, 0} for any other type.
struct CodeRange {
    int32_t low;
    int32_t high;
};

inline CodeRange code_range(rknn_tensor_type type) {
    if (type == RKNN_TENSOR_INT8) return {-128, 127};
    if (type == RKNN_TENSOR_UINT8) return {0, 255};
    return {0, 0};
}

// The code of `real`: round(real / scale) + zero_point, rounding to nearest with ties away from zero,
// saturated to `range`. NaN becomes the code of 0. Plain arithmetic without branches or library calls, so
// that loops over a frame vectorise: the simulator quantises every element, and its time counts against
// the NPU's.
inline int32_t quantise_in(float real, const Quant& q, CodeRange range) {
    const float steps = real / q.scale;
    // Clamped first (anything beyond saturates anyway), so the conversion to an integer cannot overflow.
    const float s = steps != steps ? 0.0f : std::clamp(steps, -1e6f, 1e6f);
    const auto whole = static_cast<int32_t>(s);        // toward zero
    const float rest = s - static_cast<float>(whole);  // exact: both share s's exponent range
    const int32_t rounded = whole + (rest >= 0.5f ? 1 : 0) - (rest <= -0.5f ? 1 : 0);
    return std::clamp(rounded + q.zero_point, range.low, range.high);
}

inline int32_t quantise(float real, const Quant& q, rknn_tensor_type type) {
    return quantise_in(real, q, code_range(type));
}

// The real value of a code, in float32: (code - zero_point) exactly, times the scale, rounded once.
inline float dequantise(int32_t code, const Quant& q) {
    return static_cast<float>(code - q.zero_point) * q.scale;
}

// A value as the NPU computes with it after quantising: its code's real value.
inline float requantised(float real, const Quant& q, rknn_tensor_type type) {
    return dequantise(quantise(real, q, type), q);
}

// Per-channel normalisation (x - mean) / std over `values`, a tensor of `shape` in `fmt`: the channel
// axis is NHWC's last or NCHW's second for a 4-D tensor; other ranks have one channel. `mean` and `std_dev`
// hold one value or one per channel (the parser checked); empty means 0 and 1.
void normalise(std::vector<float>& values, const Shape& shape, rknn_tensor_format fmt,
               const std::vector<float>& mean, const std::vector<float>& std_dev);

// Each value replaced by its code's real value under `q` (codes of `type`).
void requantise_all(std::vector<float>& values, const Quant& q, rknn_tensor_type type);

// Values read as codes of an 8-bit type replaced by their real values under `q`.
void dequantise_all(std::vector<float>& codes, const Quant& q);

// `values` written as codes of `type` (int8 or uint8), one byte each, at `out`.
void write_codes(const std::vector<float>& values, const Quant& q, rknn_tensor_type type, unsigned char* out);

// `values` written as float32 at `out`: each one's code's real value when `q` is given, else as it is.
void write_floats(const std::vector<float>& values, const std::optional<Quant>& q, rknn_tensor_type type,
                  unsigned char* out);

}  // namespace rksim
