// Shapes and float32 tensors as the simulated runtime computes with them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rksim {

// Dimensions, outermost first, in the model's native layout.
using Shape = std::vector<uint32_t>;

// No tensor may hold more elements than this; it keeps every byte count of every element type within
// 32 bits and stops a model file from asking for absurd amounts of memory.
constexpr uint64_t kMaxElements = uint64_t{1} << 26;

// Most dimensions a tensor may have.
constexpr size_t kMaxDims = 16;

// Product of the dimensions (1 for a 0-dimensional shape), or nothing when it exceeds kMaxElements.
inline std::optional<uint64_t> element_count(const Shape& shape) {
    uint64_t n = 1;
    for (uint32_t d : shape) {
        if (d == 0) return 0;  // a zero anywhere wins, even after huge factors
    }
    for (uint32_t d : shape) {
        n *= d;  // both factors are at most 2^32 before the cap check, so no wrap-around
        if (n > kMaxElements) return std::nullopt;
    }
    return n;
}

// "[1, 2, 3]", for error texts.
inline std::string shape_text(const Shape& shape) {
    std::string text = "[";
    for (size_t i = 0; i < shape.size(); ++i) {
        if (i) text += ", ";
        text += std::to_string(shape[i]);
    }
    return text + "]";
}

struct Tensor {
    Shape shape;
    std::vector<float> data;  // element_count(shape) values, row-major
};

}  // namespace rksim
