// A tensor's extents, and 4-D extents rearranged between NCHW and NHWC; plain C++ below the engine and
// the module.
#pragma once

#include <rknn_api.h>

#include <cstdint>
#include <vector>

namespace vusk::base {

// The extents of one tensor, outermost first (AsyncNimbat::Dims).
using Dims = std::vector<std::uint32_t>;

// `dims` (4 of them, in format `from`) rearranged to format `to`; unchanged unless one of the two is NCHW
// and the other NHWC.
inline void reorder_dims(std::uint32_t* dims, rknn_tensor_format from, rknn_tensor_format to) {
    const std::uint32_t d[4] = {dims[0], dims[1], dims[2], dims[3]};
    if (from == RKNN_TENSOR_NHWC && to == RKNN_TENSOR_NCHW) {
        dims[1] = d[3];
        dims[2] = d[1];
        dims[3] = d[2];
    } else if (from == RKNN_TENSOR_NCHW && to == RKNN_TENSOR_NHWC) {
        dims[1] = d[2];
        dims[2] = d[3];
        dims[3] = d[1];
    }
}

}  // namespace vusk::base
