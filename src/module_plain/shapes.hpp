// The shapes a model input takes from a caller, and the refusal of any other; plain C++, for the module and
// its C++ tests.
#pragma once

#include <rknn_api.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "../nimbat_base/dims.hpp"

namespace vusk::module_plain {

// What one model input accepts, in the caller's layout; made by make_shape_rule for the session's
// constructor, then read-only.
struct InputShapeRule {
    std::vector<vusk::base::Dims> shapes;  // one fixed shape, or a dynamic input's list; empty: any shape
    bool dynamic = false;
    rknn_tensor_format caller_fmt = RKNN_TENSOR_UNDEFINED;  // NCHW or NHWC: 4-D data the layout applies to
};

inline std::string shape_text(const std::vector<std::int64_t>& dims) {
    std::string text = "[";
    for (std::size_t i = 0; i < dims.size(); ++i) text += (i ? ", " : "") + std::to_string(dims[i]);
    return text + "]";
}

inline std::vector<std::int64_t> widened(const vusk::base::Dims& dims) { return {dims.begin(), dims.end()}; }

// `dims` as the other of NCHW and NHWC would hold them: NHWC for `fmt` NCHW, NCHW for `fmt` NHWC.
inline std::vector<std::int64_t> other_arrangement(const vusk::base::Dims& dims, rknn_tensor_format fmt) {
    const std::vector<std::int64_t> d = widened(dims);
    if (fmt == RKNN_TENSOR_NCHW) return {d[0], d[2], d[3], d[1]};
    return {d[0], d[3], d[1], d[2]};
}

// The most common mistake: data in the other of the two 4-D layouts, which the layout option can take as it
// is.
inline std::string layout_hint(const InputShapeRule& rule, const std::vector<std::int64_t>& got) {
    if (rule.caller_fmt != RKNN_TENSOR_NCHW && rule.caller_fmt != RKNN_TENSOR_NHWC) return "";
    const bool swapped = std::any_of(rule.shapes.begin(), rule.shapes.end(), [&](const vusk::base::Dims& s) {
        return s.size() == 4 && other_arrangement(s, rule.caller_fmt) == got;
    });
    if (!swapped) return "";
    if (rule.caller_fmt == RKNN_TENSOR_NCHW) {
        return "; the array is laid out NHWC, but this session takes NCHW: transpose it, or create the "
               "session with the provider option layout set to \"nhwc\"";
    }
    return "; the array is laid out NCHW, but this session takes NHWC: transpose it, or create the session "
           "with the provider option layout set to \"nchw_software\"";
}

// True when `got` is `wanted`; in batch mode the first extent (the model's batch of 1) is not compared.
inline bool shape_matches(const vusk::base::Dims& wanted, const std::vector<std::int64_t>& got, bool batch) {
    if (wanted.size() != got.size()) return false;
    for (std::size_t d = batch ? 1 : 0; d < got.size(); ++d) {
        if (got[d] != static_cast<std::int64_t>(wanted[d])) return false;
    }
    return true;
}

// The rule of an input the runtime describes by `attr`, whose data callers give in `caller_fmt` (the engine's
// caller_format); `range` lists the shapes of a dynamic input, empty for a fixed one. Under a software NCHW
// layout an NHWC input is described to callers in NCHW order, `attr` included, and transposed here on its way
// in.
inline InputShapeRule make_shape_rule(rknn_tensor_attr& attr, rknn_tensor_format caller_fmt,
                                      const std::vector<vusk::base::Dims>& range, bool software_nchw) {
    InputShapeRule rule;
    rule.caller_fmt = caller_fmt;
    rule.dynamic = !range.empty();
    if (rule.dynamic) rule.shapes = range;
    if (!rule.dynamic && attr.n_dims > 0) rule.shapes.emplace_back(attr.dims, attr.dims + attr.n_dims);
    if (software_nchw && rule.caller_fmt == RKNN_TENSOR_NHWC) {
        vusk::base::reorder_dims(attr.dims, RKNN_TENSOR_NHWC, RKNN_TENSOR_NCHW);
        attr.fmt = RKNN_TENSOR_NCHW;
        for (auto& shape : rule.shapes)
            vusk::base::reorder_dims(shape.data(), RKNN_TENSOR_NHWC, RKNN_TENSOR_NCHW);
        rule.caller_fmt = RKNN_TENSOR_NCHW;
    }
    return rule;
}

// Throws the mismatch message unless `got` (the shape of an array, a batch of samples when `batch`) is one
// `rule` accepts. It needs only the array's shape, so it runs before anything is copied.
inline void check_input_shape(std::vector<std::int64_t> got, const InputShapeRule& rule, std::size_t index,
                              bool batch) {
    if (rule.shapes.empty()) return;
    if (batch && !got.empty()) got[0] = 1;  // a sample's shape
    // A fixed batch input checks only the sample's extents; a dynamic one must name one of the shapes.
    const bool skip_first = batch && !rule.dynamic;
    for (const vusk::base::Dims& wanted : rule.shapes) {
        if (shape_matches(wanted, got, skip_first)) return;
    }
    std::string expected;
    for (const vusk::base::Dims& wanted : rule.shapes) {
        expected += (expected.empty() ? "" : ", ") + shape_text(widened(wanted));
    }
    throw std::runtime_error("Input shape mismatch at index " + std::to_string(index) + ": expected " +
                             (rule.dynamic ? "one of " : "") + expected + ", got " + shape_text(got) +
                             layout_hint(rule, got));
}

}  // namespace vusk::module_plain
