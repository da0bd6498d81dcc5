// The ten element types inputs may come in: the name model files give each, its size and its conversion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "exports.hpp"

namespace rksim {

// One element type; the table of them is constant, so any thread may read it.
struct ElementType {
    rknn_tensor_type type;
    const char* name;                           // as a model file's `type` names it
    size_t size;                                // bytes per element
    float (*to_float)(const unsigned char* p);  // reads one element at p, which need not be aligned
    void (*to_floats)(const unsigned char* p, size_t n, float* out);  // reads n elements from p
};

// The entry for `type`, or null for a code outside the ten.
const ElementType* element_type(rknn_tensor_type type);

// The entry a model file's type name stands for, or null for a name outside the ten.
const ElementType* element_type_named(const std::string& name);

// Bytes per element of the ten types; 0 for any other code.
inline size_t type_size(rknn_tensor_type type) {
    const ElementType* e = element_type(type);
    return e ? e->size : 0;
}

// IEEE 754 binary16 to binary32, exact for every value including subnormals, infinities and NaN.
float half_to_float(uint16_t half);

// IEEE 754 binary32 to binary16, rounded to nearest with ties to even as the NPU's conversion rounds;
// beyond the largest half (65504) to infinity, NaN to a quiet NaN.
uint16_t float_to_half(float value);

// `value` as the NPU holds it in float16.
inline float round_to_half(float value) { return half_to_float(float_to_half(value)); }

}  // namespace rksim
