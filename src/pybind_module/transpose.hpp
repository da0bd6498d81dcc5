// The one-pass NCHW to NHWC copy of 4-D NumPy inputs; included only by pybind_module.cpp.
#pragma once

#include <pybind11/numpy.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common.hpp"

namespace {

// Writes the C-contiguous N, C, H, W elements at `src` to `dst` in N, H, W, C order. The C planes are read
// side by side and each pixel's channels written together, so both sides stream through memory.
template <typename T>
void interleave_channels(const T* src, T* dst, std::size_t n, std::size_t c, std::size_t hw) {
    for (std::size_t b = 0; b < n; ++b, src += c * hw, dst += c * hw) {
        for (std::size_t i = 0; i < hw; ++i) {
            for (std::size_t k = 0; k < c; ++k) dst[i * c + k] = src[k * hw + i];
        }
    }
}

// A new C-contiguous array holding the C-contiguous 4-D array `nchw` in N, H, W, C order, with its dtype:
// the values NumPy's transpose(0, 2, 3, 1) made contiguous gives, several times faster, since NumPy's copy
// of that view steps H x W elements at a time in its innermost loop. Only for plain numbers (bool,
// integers, floats) of 1, 2, 4 or 8 bytes, which can be copied as bits; empty for anything else.
// Throws py::error_already_set when NumPy cannot allocate the result.
std::optional<py::array> copy_nchw_as_nhwc(const py::array& nchw) {
    const char kind = nchw.dtype().kind();
    const auto itemsize = static_cast<std::size_t>(nchw.itemsize());
    const bool plain = kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f';
    if (!plain || nchw.ndim() != 4 || !(nchw.flags() & py::array::c_style)) return std::nullopt;
    if (itemsize != 1 && itemsize != 2 && itemsize != 4 && itemsize != 8) return std::nullopt;

    const auto n = static_cast<std::size_t>(nchw.shape(0));
    const auto c = static_cast<std::size_t>(nchw.shape(1));
    const auto hw = static_cast<std::size_t>(nchw.shape(2)) * static_cast<std::size_t>(nchw.shape(3));
    py::array nhwc(nchw.dtype(),
                   std::vector<py::ssize_t>{nchw.shape(0), nchw.shape(2), nchw.shape(3), nchw.shape(1)});
    const void* src = nchw.data();
    void* dst = nhwc.mutable_data();
    switch (itemsize) {
        case 1:
            interleave_channels(static_cast<const std::uint8_t*>(src), static_cast<std::uint8_t*>(dst), n, c,
                                hw);
            break;
        case 2:
            interleave_channels(static_cast<const std::uint16_t*>(src), static_cast<std::uint16_t*>(dst), n,
                                c, hw);
            break;
        case 4:
            interleave_channels(static_cast<const std::uint32_t*>(src), static_cast<std::uint32_t*>(dst), n,
                                c, hw);
            break;
        default:
            interleave_channels(static_cast<const std::uint64_t*>(src), static_cast<std::uint64_t*>(dst), n,
                                c, hw);
            break;
    }
    return nhwc;
}

}  // namespace
