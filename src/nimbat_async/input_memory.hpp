// A request's inputs written into runtime memory: the caller types that convert exactly to the memory's, and
// the one pass that converts, transposes NCHW and pads rows; only through nimbat_async.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>

#include "../nimbat_base/transpose.hpp"

#ifndef VUSK_NIMBAT_ASYNC_PARTS
#error "include nimbat_async.hpp, not one of its parts"
#endif

namespace vusk::rk {

// The values an integer type (bool included) holds.
struct IntegerRange {
    int64_t low;
    int64_t high;
};

// Nothing for a floating type.
inline std::optional<IntegerRange> integer_range(rknn_tensor_type type) {
    switch (type) {
        case RKNN_TENSOR_INT8:
            return IntegerRange{INT8_MIN, INT8_MAX};
        case RKNN_TENSOR_UINT8:
            return IntegerRange{0, UINT8_MAX};
        case RKNN_TENSOR_INT16:
            return IntegerRange{INT16_MIN, INT16_MAX};
        case RKNN_TENSOR_UINT16:
            return IntegerRange{0, UINT16_MAX};
        case RKNN_TENSOR_INT32:
            return IntegerRange{INT32_MIN, INT32_MAX};
        case RKNN_TENSOR_UINT32:
            return IntegerRange{0, UINT32_MAX};
        case RKNN_TENSOR_INT64:
            return IntegerRange{INT64_MIN, INT64_MAX};
        case RKNN_TENSOR_BOOL:
            return IntegerRange{0, 1};
        default:
            return std::nullopt;
    }
}

// Whether input memory of type `to` holds an input of type `from` so that the model computes with what
// rknn_inputs_set would have given it: the same type; any type in float32, the type the runtime computes in;
// integers of 8 bits or fewer in float16, which holds them exactly; an integer type in one that holds all of
// its values. Any other pair would round or clip, so io_mem refuses it (but see rounds_as_runtime_does).
inline bool converts_exactly(rknn_tensor_type from, rknn_tensor_type to) {
    if (from == to || to == RKNN_TENSOR_FLOAT32) return true;
    const auto source = integer_range(from);
    if (!source) return false;
    if (to == RKNN_TENSOR_FLOAT16) return source->low >= -2048 && source->high <= 2048;
    const auto target = integer_range(to);
    return target && target->low <= source->low && source->high <= target->high;
}

// Whether float16 input memory of an input the model file declares as `model` holds what rknn_inputs_set
// would give the NPU, rounding included: a float32 input that the NPU takes in float16 (a model converted
// without quantisation) is rounded to float16 on either path, from any type, so the one pass rounds it
// exactly as the runtime would (to float32 first, then to nearest float16 with ties to even).
inline bool rounds_as_runtime_does(rknn_tensor_type model, rknn_tensor_type to) {
    return model == RKNN_TENSOR_FLOAT32 && to == RKNN_TENSOR_FLOAT16;
}

// Storage of the two element types that a cast does not convert.
struct HalfBits {
    uint16_t bits;
};
struct BoolByte {
    uint8_t value;
};

inline float half_to_float(uint16_t half) {
    const uint32_t sign = uint32_t{half & 0x8000u} << 16;
    const uint32_t exponent = (half >> 10) & 0x1fu;
    const uint32_t mantissa = half & 0x3ffu;
    if (exponent == 0) {  // zero or subnormal: mantissa x 2^-24
        const float magnitude = static_cast<float>(mantissa) * (1.0f / 16777216.0f);
        return sign != 0 ? -magnitude : magnitude;
    }
    const uint32_t bits = exponent == 0x1f ? sign | 0x7f800000u | (mantissa << 13)
                                           : sign | ((exponent + 112) << 23) | (mantissa << 13);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// IEEE 754 binary32 to binary16, rounded to nearest with ties to even, as the runtime rounds: beyond the
// largest half (65504) to infinity, NaN to a quiet NaN. A board's cores convert in one instruction; elsewhere
// every case is computed and one chosen, without branches (about 1 ns an element on an x86 build host).
inline uint16_t float_to_half(float value) {
#if defined(__aarch64__)
    const __fp16 half = static_cast<__fp16>(value);  // the FPU's rounding: to nearest, ties to even
    uint16_t half_bits;
    std::memcpy(&half_bits, &half, sizeof half_bits);
    return half_bits;
#else
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    const uint32_t sign = (bits >> 16) & 0x8000u;
    const uint32_t magnitude = bits & 0x7fffffffu;
    // A normal half: the exponent rebased from 127 to 15 and 13 mantissa bits dropped, ties to even; a carry
    // out of the mantissa moves into the exponent as it should.
    const uint32_t rebased = magnitude - (112u << 23);
    const uint32_t normal = (rebased + 0xfffu + ((rebased >> 13) & 1u)) >> 13;
    // Below 2^-14, a subnormal half or zero: the value in units of 2^-24 (below 1024), plus 2^23 so that
    // the FPU rounds it to an integer, ties to even.
    float scaled;
    std::memcpy(&scaled, &magnitude, sizeof scaled);
    const float units = scaled * 16777216.0f + 8388608.0f;
    uint32_t unit_bits;
    std::memcpy(&unit_bits, &units, sizeof unit_bits);
    const uint32_t subnormal = unit_bits - 0x4b000000u;
    uint32_t half = magnitude < 0x38800000u ? subnormal : normal;
    half = magnitude >= 0x477ff000u ? 0x7c00u : half;  // 65520 and up round past 65504: infinity
    half = magnitude > 0x7f800000u ? 0x7e00u : half;   // NaN
    return static_cast<uint16_t>(sign | half);
#endif
}

// An element as the value the model computes with: integers (bool as 0 or 1) exactly, floats as float32.
template <class T>
auto element_value(T v) {
    if constexpr (std::is_same_v<T, HalfBits>) {
        return half_to_float(v.bits);
    } else if constexpr (std::is_same_v<T, BoolByte>) {
        return int64_t{v.value != 0};
    } else if constexpr (std::is_floating_point_v<T>) {
        return v;
    } else {
        return static_cast<int64_t>(v);
    }
}

// `v` as an element of type Dst, for a pair of types that converts_exactly or rounds_as_runtime_does
// allows; the branches for the other pairs only make the template complete and are never taken.
template <class Dst, class Src>
Dst converted(Src v) {
    if constexpr (std::is_same_v<Dst, Src>) {
        return v;
    } else {
        const auto value = element_value(v);
        constexpr bool integer = std::is_integral_v<decltype(value)>;
        if constexpr (std::is_same_v<Dst, float>) {
            return static_cast<float>(value);
        } else if constexpr (std::is_same_v<Dst, HalfBits>) {
            return HalfBits{float_to_half(static_cast<float>(value))};
        } else if constexpr (std::is_same_v<Dst, BoolByte> && integer) {
            return BoolByte{static_cast<uint8_t>(value != 0)};
        } else if constexpr (std::is_integral_v<Dst> && integer) {
            return static_cast<Dst>(value);
        } else {
            return Dst{};
        }
    }
}

// Calls `body` with a value of the C++ storage type of `type`, one of the engine's ten.
template <class Body>
void with_storage_type(rknn_tensor_type type, Body&& body) {
    switch (type) {
        case RKNN_TENSOR_FLOAT32:
            return body(float{});
        case RKNN_TENSOR_FLOAT16:
            return body(HalfBits{});
        case RKNN_TENSOR_INT8:
            return body(int8_t{});
        case RKNN_TENSOR_UINT8:
            return body(uint8_t{});
        case RKNN_TENSOR_INT16:
            return body(int16_t{});
        case RKNN_TENSOR_UINT16:
            return body(uint16_t{});
        case RKNN_TENSOR_INT32:
            return body(int32_t{});
        case RKNN_TENSOR_UINT32:
            return body(uint32_t{});
        case RKNN_TENSOR_INT64:
            return body(int64_t{});
        default:
            return body(BoolByte{});
    }
}

// `count` elements of `from`, `src_step` bytes apart, written as `to` `dst_step` bytes apart; either side
// may be unaligned.
inline void convert_elements(const uint8_t* src, rknn_tensor_type from, std::ptrdiff_t src_step, uint8_t* dst,
                             rknn_tensor_type to, std::ptrdiff_t dst_step, uint64_t count) {
    with_storage_type(from, [&](auto source) {
        with_storage_type(to, [&](auto target) {
            using Src = decltype(source);
            using Dst = decltype(target);
            if (src_step == sizeof(Src) && dst_step == sizeof(Dst)) {  // dense: constant steps vectorise
                for (uint64_t i = 0; i < count; ++i) {
                    Src v;
                    std::memcpy(&v, src + i * sizeof(Src), sizeof v);
                    const Dst out = converted<Dst>(v);
                    std::memcpy(dst + i * sizeof(Dst), &out, sizeof out);
                }
                return;
            }
            for (uint64_t i = 0; i < count; ++i, src += src_step, dst += dst_step) {
                Src v;
                std::memcpy(&v, src, sizeof v);
                const Dst out = converted<Dst>(v);
                std::memcpy(dst, &out, sizeof out);
            }
        });
    });
}

// One input as a request gives it: contiguous bytes of `type` in the caller's format.
struct InputBytes {
    const uint8_t* data;
    rknn_tensor_type type;
    rknn_tensor_format fmt;  // NCHW for 4-D data in that order; NHWC or undefined: the memory's order
    uint32_t channels = 0;   // 4-D: the channel count, which NC1HWC2 memory rounds up to whole blocks
};

// Writes 4-D `in` into NC1HWC2 memory, dims N, C1, H, W, C2 (C2 as the attribute gives it): channel block
// by block, each pixel's run of up to C2 channels in one step; the padding channels are left as they were
// (zero in fresh memory, and never written). `run` converts or copies a run of elements.
template <class Run>
void write_blocks(const InputBytes& in, const rknn_tensor_attr& native, std::size_t ks, std::size_t kd,
                  uint8_t* dst, Run&& run) {
    const uint64_t n = native.dims[0], c1 = native.dims[1], h = native.dims[2], w = native.dims[3];
    const uint64_t c2 = native.dims[4], c = in.channels, pixels = h * w;
    const bool nchw = in.fmt == RKNN_TENSOR_NCHW;
    // Steps between a pixel's neighbouring channels and between neighbouring pixels, in the caller's order.
    const auto channel_step = static_cast<std::ptrdiff_t>((nchw ? pixels : 1) * ks);
    const auto pixel_step = static_cast<std::ptrdiff_t>((nchw ? 1 : c) * ks);
    for (uint64_t i = 0; i < n; ++i) {
        for (uint64_t k1 = 0; k1 < c1 && k1 * c2 < c; ++k1) {
            const uint64_t first = k1 * c2;
            const uint64_t count = std::min<uint64_t>(c2, c - first);
            const uint8_t* src =
                in.data + (i * c * pixels) * ks + first * static_cast<uint64_t>(channel_step);
            uint8_t* block = dst + ((i * c1 + k1) * pixels) * c2 * kd;
            if (nchw) {  // a channel plane at a time, written with the block's stride
                for (uint64_t k = 0; k < count; ++k) {
                    run(src + k * static_cast<uint64_t>(channel_step), pixel_step, block + k * kd,
                        static_cast<std::ptrdiff_t>(c2 * kd), pixels);
                }
                continue;
            }
            for (uint64_t p = 0; p < pixels; ++p) {
                run(src + p * static_cast<uint64_t>(pixel_step), channel_step, block + p * c2 * kd,
                    static_cast<std::ptrdiff_t>(kd), count);
            }
        }
    }
}

// Writes 4-D `in` into dense NCHW memory, dims N, C, H, W (a 4-D bool or int64 input's native layout): a
// copy or conversion of the whole tensor when the caller's order is the memory's (NCHW, or undefined: the
// model's own, which the dims keep), else each NHWC image's channels gathered into their planes. No row of
// NCHW memory is padded (the vendor aligns rows of NHWC inputs only), so w_stride is not read. `run`
// converts or copies a run of elements.
template <class Run>
void write_planes(const InputBytes& in, const rknn_tensor_attr& native, std::size_t ks, std::size_t kd,
                  uint8_t* dst, Run&& run) {
    const uint64_t n = native.dims[0], c = native.dims[1], pixels = uint64_t{native.dims[2]} * native.dims[3];
    const auto sks = static_cast<std::ptrdiff_t>(ks);
    const auto skd = static_cast<std::ptrdiff_t>(kd);
    if (in.fmt != RKNN_TENSOR_NHWC) return run(in.data, sks, dst, skd, n * c * pixels);
    if (in.type == native.type) {  // the strided copy reads the planes' elements in the memory's order
        const uint32_t dims[4] = {native.dims[0], native.dims[1], native.dims[2], native.dims[3]};
        const auto pixel = static_cast<std::int64_t>(c * ks);
        const std::int64_t strides[4] = {pixel * static_cast<std::int64_t>(pixels), sks,
                                         pixel * static_cast<std::int64_t>(native.dims[3]), pixel};
        return base::copy_in_c_order({in.data, 4, dims, strides}, ks, n * c * pixels * ks, dst);
    }
    for (uint64_t plane = 0; plane < n * c; ++plane) {
        const uint8_t* src = in.data + ((plane / c) * pixels * c + plane % c) * ks;
        run(src, static_cast<std::ptrdiff_t>(c * ks), dst + plane * pixels * kd, skd, pixels);
    }
}

// Writes `in` into memory laid out as the native input attribute `native` says: its type, 4-D as NHWC with
// rows w_stride pixels apart, as NC1HWC2 blocks (the padding is left as it was) or as NCHW planes, other
// ranks flat. One pass over the input: a copy when the types and orders agree, else the conversion or
// transposition in the same pass. The element counts were checked to agree.
inline void write_input_memory(const InputBytes& in, const rknn_tensor_attr& native, uint8_t* dst) {
    const std::size_t ks = AsyncNimbat::rknnTypeSize(in.type);
    const std::size_t kd = AsyncNimbat::rknnTypeSize(native.type);
    const bool same = in.type == native.type;
    auto run = [&](const uint8_t* src, std::ptrdiff_t src_step, uint8_t* out, std::ptrdiff_t dst_step,
                   uint64_t count) {
        if (same && src_step == static_cast<std::ptrdiff_t>(ks) &&
            dst_step == static_cast<std::ptrdiff_t>(kd)) {
            if (count != 0) std::memcpy(out, src, count * ks);
        } else {
            convert_elements(src, in.type, src_step, out, native.type, dst_step, count);
        }
    };
    const auto sks = static_cast<std::ptrdiff_t>(ks);
    const auto skd = static_cast<std::ptrdiff_t>(kd);
    if (native.fmt == RKNN_TENSOR_NC1HWC2 && native.n_dims == 5)
        return write_blocks(in, native, ks, kd, dst, run);
    if (native.fmt == RKNN_TENSOR_NCHW && native.n_dims == 4)
        return write_planes(in, native, ks, kd, dst, run);
    if (native.n_dims != 4) return run(in.data, sks, dst, skd, native.n_elems);

    const uint64_t n = native.dims[0], h = native.dims[1], w = native.dims[2], c = native.dims[3];
    const uint64_t pitch = native.w_stride != 0 ? native.w_stride : w;
    const bool nchw = in.fmt == RKNN_TENSOR_NCHW;
    if (!nchw && pitch == w) return run(in.data, sks, dst, skd, n * h * w * c);
    const auto plane = static_cast<std::int64_t>(h * w * ks);  // one channel of an NCHW image
    if (nchw && same && pitch == w) {
        const uint32_t dims[4] = {static_cast<uint32_t>(n), static_cast<uint32_t>(h),
                                  static_cast<uint32_t>(w), static_cast<uint32_t>(c)};
        const std::int64_t strides[4] = {plane * static_cast<std::int64_t>(c),
                                         static_cast<std::int64_t>(w * ks), sks, plane};
        return base::copy_in_c_order({in.data, 4, dims, strides}, ks, n * h * w * c * ks, dst);
    }
    for (uint64_t row = 0; row < n * h; ++row) {
        uint8_t* out = dst + row * pitch * c * kd;
        if (!nchw) {
            run(in.data + row * w * c * ks, sks, out, skd, w * c);
            continue;
        }
        // Pixel 0 of row h of image i, in channel 0's plane.
        const uint8_t* src = in.data + ((row / h) * c * h + row % h) * w * ks;
        for (uint64_t k = 0; k < c; ++k) {
            run(src + k * plane, sks, out + k * kd, static_cast<std::ptrdiff_t>(c * kd), w);
        }
    }
}

}  // namespace vusk::rk
