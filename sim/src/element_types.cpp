// The element type table and the conversion of each type to float32.
#include "element_types.hpp"

#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>

namespace rksim {
namespace {

template <class T>
T load(const unsigned char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);  // caller buffers need not be aligned
    return v;
}

template <class T>
float number(const unsigned char* p) {
    return static_cast<float>(load<T>(p));
}

float binary16(const unsigned char* p) { return half_to_float(load<uint16_t>(p)); }

float boolean(const unsigned char* p) { return *p != 0 ? 1.0f : 0.0f; }

// A whole buffer through one element's conversion, in a loop the compiler can see through: a frame of a
// million pixels must cost far less than the host time it stands for.
template <float (*one)(const unsigned char*), size_t size>
void many(const unsigned char* p, size_t n, float* out) {
    for (size_t i = 0; i < n; ++i) out[i] = one(p + i * size);
}

template <class T>
constexpr ElementType entry(rknn_tensor_type type, const char* name) {
    return {type, name, sizeof(T), number<T>, many<number<T>, sizeof(T)>};
}

// In the order of the type codes, so a code is its own index.
constexpr ElementType kTypes[] = {
    entry<float>(RKNN_TENSOR_FLOAT32, "float32"),
    {RKNN_TENSOR_FLOAT16, "float16", 2, binary16, many<binary16, 2>},
    entry<int8_t>(RKNN_TENSOR_INT8, "int8"),
    entry<uint8_t>(RKNN_TENSOR_UINT8, "uint8"),
    entry<int16_t>(RKNN_TENSOR_INT16, "int16"),
    entry<uint16_t>(RKNN_TENSOR_UINT16, "uint16"),
    entry<int32_t>(RKNN_TENSOR_INT32, "int32"),
    entry<uint32_t>(RKNN_TENSOR_UINT32, "uint32"),
    entry<int64_t>(RKNN_TENSOR_INT64, "int64"),
    {RKNN_TENSOR_BOOL, "bool", 1, boolean, many<boolean, 1>},
};

constexpr bool in_code_order() {
    for (size_t i = 0; i < std::size(kTypes); ++i)
        if (static_cast<size_t>(kTypes[i].type) != i) return false;
    return true;
}
static_assert(in_code_order(), "kTypes is indexed by type code");

}  // namespace

const ElementType* element_type(rknn_tensor_type type) {
    auto index = static_cast<size_t>(type);
    return index < std::size(kTypes) ? &kTypes[index] : nullptr;
}

const ElementType* element_type_named(const std::string& name) {
    for (const ElementType& e : kTypes)
        if (name == e.name) return &e;
    return nullptr;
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

uint16_t float_to_half(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    const auto sign = static_cast<uint16_t>((bits >> 16) & 0x8000u);
    const uint32_t magnitude = bits & 0x7fffffffu;
    if (magnitude > 0x7f800000u) return sign | 0x7e00u;   // NaN
    if (magnitude >= 0x477ff000u) return sign | 0x7c00u;  // 65520 and up round past 65504: infinity
    if (magnitude < 0x38800000u) {                        // below 2^-14: a subnormal half or zero
        float scaled;                                     // the value in units of 2^-24, below 1024
        std::memcpy(&scaled, &magnitude, sizeof scaled);
        const float units = scaled * 16777216.0f + 8388608.0f;  // the FPU rounds to an integer, ties to even
        uint32_t unit_bits;
        std::memcpy(&unit_bits, &units, sizeof unit_bits);
        return sign | static_cast<uint16_t>(unit_bits - 0x4b000000u);
    }
    // A normal half: the exponent rebased from 127 to 15 and 13 mantissa bits dropped, ties to even; a
    // carry out of the mantissa moves into the exponent as it should.
    const uint32_t rebased = magnitude - (112u << 23);
    return sign | static_cast<uint16_t>((rebased + 0xfffu + ((rebased >> 13) & 1u)) >> 13);
}

}  // namespace rksim
