// A run's 4-D outputs read out of native NC1HWC2 memory into the model's order, in one pass; only through
// nimbat_async.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#ifndef VUSK_NIMBAT_ASYNC_PARTS
#error "include nimbat_async.hpp, not one of its parts"
#endif

namespace vusk::rk {

// Whether memory bound as `native` (dims N, C1, H, W, C2, with C2 as the attribute gives it) holds the 4-D
// output `model` (NCHW, or else N, H, W, C) in blocks whose elements `model`'s type takes as they are: the
// same extents, C1 = ceil(C / C2), and one element type on both sides.
inline bool holds_blocks_of(const rknn_tensor_attr& native, const rknn_tensor_attr& model) {
    if (native.fmt != RKNN_TENSOR_NC1HWC2 || native.n_dims != 5 || model.n_dims != 4) return false;
    if (native.type != model.type) return false;
    const bool nchw = model.fmt == RKNN_TENSOR_NCHW;
    const uint64_t n = model.dims[0], c = model.dims[nchw ? 1 : 3];
    const uint64_t h = model.dims[nchw ? 2 : 1], w = model.dims[nchw ? 3 : 2];
    const uint64_t c1 = native.dims[1], c2 = native.dims[4];
    return c2 != 0 && native.dims[0] == n && native.dims[2] == h && native.dims[3] == w &&
           c1 == (c + c2 - 1) / c2;
}

// Copies `bytes` of a pixel's channels; a whole block of 16 bytes, the usual size, as one fixed move.
inline void copy_channels(uint8_t* dst, const uint8_t* src, std::size_t bytes) {
    if (bytes == 16) {
        std::memcpy(dst, src, 16);
    } else {
        std::memcpy(dst, src, bytes);
    }
}

// Reads the NC1HWC2 `blocks` of `native` into `dst` in `model`'s order, for a pair that holds_blocks_of
// accepts; the padding channels of the last block are dropped. Into NHWC each pixel's channels are whole
// runs of a block; into NCHW each channel's plane is gathered from its block at the block's stride.
inline void read_output_blocks(const uint8_t* blocks, const rknn_tensor_attr& native,
                               const rknn_tensor_attr& model, uint8_t* dst) {
    const std::size_t size = AsyncNimbat::rknnTypeSize(native.type);
    const uint64_t n = native.dims[0], c1 = native.dims[1],
                   pixels = uint64_t{native.dims[2]} * native.dims[3];
    const uint64_t c2 = native.dims[4];
    const bool nchw = model.fmt == RKNN_TENSOR_NCHW;
    const uint64_t c = model.dims[nchw ? 1 : 3];
    for (uint64_t i = 0; i < n; ++i) {
        const uint8_t* image = blocks + i * c1 * pixels * c2 * size;
        uint8_t* out = dst + i * c * pixels * size;
        if (!nchw) {
            for (uint64_t p = 0; p < pixels; ++p) {
                uint8_t* pixel = out + p * c * size;
                for (uint64_t k1 = 0; k1 < c1; ++k1) {
                    const uint64_t first = k1 * c2;
                    const uint64_t count = c - first < c2 ? c - first : c2;
                    copy_channels(pixel + first * size, image + (k1 * pixels + p) * c2 * size, count * size);
                }
            }
            continue;
        }
        for (uint64_t k = 0; k < c; ++k) {
            const uint8_t* src = image + ((k / c2) * pixels * c2 + k % c2) * size;
            uint8_t* plane = out + k * pixels * size;
            for (uint64_t p = 0; p < pixels; ++p) std::memcpy(plane + p * size, src + p * c2 * size, size);
        }
    }
}

}  // namespace vusk::rk
