// Strided tensors copied in C order into a buffer, which is also how 4-D inputs are transposed from NCHW to
// NHWC; plain C++ below the engine (input memory) and the module (task buffers).
#pragma once

#include <rknn_api.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vusk::base {

// A tensor in memory as a copy reads it: its first element, extents and byte step along each axis.
struct StridedBytes {
    const std::uint8_t* data = nullptr;
    std::uint32_t n_dims = 0;
    const std::uint32_t* dims = nullptr;
    const std::int64_t* strides = nullptr;
};

// `pixels` elements in a row, each with `channels` values `plane` bytes apart, written pixel by pixel: the
// channel planes are read side by side, so both sides stream through memory. The constant element step
// lets the compiler vectorise the loop, and a constant channel count (kChannels, 0 when it is not known)
// lets it do so several times better.
template <std::size_t kSize, std::uint64_t kChannels = 0>
std::uint8_t* interleave_planes(const std::uint8_t* src, std::int64_t plane, std::uint8_t* dst,
                                std::uint64_t pixels, std::uint64_t channels) {
    if constexpr (kChannels == 0) {
        // Three channels: RGB images, the common case.
        if (channels == 3) return interleave_planes<kSize, 3>(src, plane, dst, pixels, 3);
    } else {
        channels = kChannels;
    }
    for (std::uint64_t i = 0; i < pixels; ++i) {
        for (std::uint64_t k = 0; k < channels; ++k) {
            std::memcpy(dst + (i * channels + k) * kSize,
                        src + static_cast<std::int64_t>(k) * plane + i * kSize, kSize);
        }
    }
    return dst + pixels * channels * kSize;
}

// The two innermost axes: `rows` runs of `count` elements. Elements are copied with memcpy of a constant
// size, which compiles to one load and store and accepts unaligned data.
template <std::size_t kSize>
std::uint8_t* copy_rows(const std::uint8_t* src, std::uint8_t* dst, std::uint64_t rows, std::int64_t row_step,
                        std::uint64_t count, std::int64_t step) {
    if (step != static_cast<std::int64_t>(kSize) && row_step == static_cast<std::int64_t>(kSize)) {
        return interleave_planes<kSize>(src, step, dst, rows, count);
    }
    for (std::uint64_t r = 0; r < rows; ++r, src += row_step) {
        if (step == static_cast<std::int64_t>(kSize)) {
            std::memcpy(dst, src, count * kSize);
            dst += count * kSize;
            continue;
        }
        const std::uint8_t* p = src;
        for (std::uint64_t k = 0; k < count; ++k, p += step, dst += kSize) std::memcpy(dst, p, kSize);
    }
    return dst;
}

// Writes every element of `src` to `dst` in C order. The two innermost axes run in plain loops and the
// outer ones are counted like an odometer; for an NCHW array seen as NHWC the inner loops walk one row of
// pixels and its channels, so the C planes are read side by side and `dst` is written straight through.
template <std::size_t kSize>
void copy_elements(const StridedBytes& src, std::uint8_t* dst) {
    const std::uint32_t n = src.n_dims;
    const std::uint64_t count = n >= 1 ? src.dims[n - 1] : 1;
    const std::int64_t step = n >= 1 ? src.strides[n - 1] : static_cast<std::int64_t>(kSize);
    const std::uint64_t rows = n >= 2 ? src.dims[n - 2] : 1;
    const std::int64_t row_step = n >= 2 ? src.strides[n - 2] : 0;
    const std::uint32_t outer = n >= 2 ? n - 2 : 0;
    std::uint64_t blocks = 1;
    for (std::uint32_t d = 0; d < outer; ++d) blocks *= src.dims[d];

    std::uint32_t index[RKNN_MAX_DIMS] = {};
    std::int64_t offset = 0;
    for (std::uint64_t b = 0; b < blocks; ++b) {
        dst = copy_rows<kSize>(src.data + offset, dst, rows, row_step, count, step);
        for (std::uint32_t d = outer; d-- > 0;) {
            offset += src.strides[d];
            if (++index[d] < src.dims[d]) break;
            offset -= src.strides[d] * static_cast<std::int64_t>(src.dims[d]);
            index[d] = 0;
        }
    }
}

// Copies the `bytes` bytes of `src`, elements of `item_size` bytes (1, 2, 4 or 8), to `dst` in C order.
inline void copy_in_c_order(const StridedBytes& src, std::size_t item_size, std::size_t bytes,
                            std::uint8_t* dst) {
    if (bytes == 0) return;
    // Neighbouring axes that step through memory as one become one, so the inner loops run as long as they
    // can: the H and W axes of an NCHW image seen as NHWC make one run of H x W pixels.
    std::uint32_t dims[RKNN_MAX_DIMS];
    std::int64_t strides[RKNN_MAX_DIMS];
    std::uint32_t n = 0;
    for (std::uint32_t d = 0; d < src.n_dims; ++d) {
        if (src.dims[d] == 1) continue;
        if (n > 0 && strides[n - 1] == src.strides[d] * static_cast<std::int64_t>(src.dims[d])) {
            dims[n - 1] *= src.dims[d];
            strides[n - 1] = src.strides[d];
            continue;
        }
        dims[n] = src.dims[d];
        strides[n] = src.strides[d];
        ++n;
    }
    const StridedBytes merged{src.data, n, dims, strides};
    switch (item_size) {
        case 1:
            return copy_elements<1>(merged, dst);
        case 2:
            return copy_elements<2>(merged, dst);
        case 4:
            return copy_elements<4>(merged, dst);
        default:
            return copy_elements<8>(merged, dst);
    }
}

// True when stepping through `dims` by `strides` visits the bytes in C order without gaps, as NumPy
// decides it: axes of extent 1 are skipped, and a tensor without elements is contiguous.
inline bool is_c_order(const std::uint32_t* dims, const std::int64_t* strides, std::uint32_t n_dims,
                       std::size_t item_size) {
    std::int64_t expected = static_cast<std::int64_t>(item_size);
    bool contiguous = true;
    for (std::uint32_t d = n_dims; d-- > 0;) {
        if (dims[d] == 0) return true;
        if (dims[d] == 1) continue;
        if (strides[d] != expected) contiguous = false;
        expected *= static_cast<std::int64_t>(dims[d]);
    }
    return contiguous;
}

// Makes `dims` and `strides` of a 4-D N, C, H, W tensor describe the same bytes in N, H, W, C order: a copy
// in C order through them writes the tensor transposed.
inline void describe_nchw_as_nhwc(std::uint32_t* dims, std::int64_t* strides) {
    const std::uint32_t nhwc_dims[4] = {dims[0], dims[2], dims[3], dims[1]};
    const std::int64_t nhwc_strides[4] = {strides[0], strides[2], strides[3], strides[1]};
    std::copy(nhwc_dims, nhwc_dims + 4, dims);
    std::copy(nhwc_strides, nhwc_strides + 4, strides);
}

}  // namespace vusk::base
