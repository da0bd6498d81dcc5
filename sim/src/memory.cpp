// Input memory read in its type and row pitch, output memory written, and the memory records.
#include "memory.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include "convert.hpp"
#include "element_types.hpp"
#include "quantise.hpp"

namespace rksim {
namespace {

// The same alignment goes to the aligned operator new and to its matching delete in AlignedBytes;
// change it here, not at one of them.
constexpr std::align_val_t kAlignment{64};

// Copies elements of `size` bytes between dense NHWC `nhwc` and NC1HWC2 `blocks` of `c2` channels, the
// direction `to_blocks` says; padding channels are zeroed when written, skipped when read.
void reorder_blocks(const Shape& nhwc, uint32_t c2, size_t size, unsigned char* nhwc_bytes,
                    unsigned char* blocks, bool to_blocks) {
    const uint64_t n = nhwc[0], h = nhwc[1], w = nhwc[2], c = nhwc[3];
    // Rounds up, so 20 channels in blocks of 16 give c1 = 2.
    const uint64_t c1 = (c + c2 - 1) / c2;
    // Clearing the whole destination first is what zeroes the padding, since the copies below
    // touch real channels only.
    if (to_blocks) std::memset(blocks, 0, n * c1 * h * w * c2 * size);
    for (uint64_t i = 0; i < n; ++i)
        for (uint64_t k1 = 0; k1 < c1; ++k1) {
            const uint64_t first = k1 * c2;
            // The last block may be partly filled: with c = 20 and c2 = 16, k1 = 1 starts at
            // channel 16 and copies 4 channels, leaving 12 of padding.
            const uint64_t count = std::min<uint64_t>(c2, c - first);
            for (uint64_t p = 0; p < h * w; ++p) {
                // Blocks keep each c1 plane of an image together, while the dense side keeps all
                // channels of a pixel together; p counts pixels row by row in both.
                unsigned char* block = blocks + (((i * c1 + k1) * h * w) + p) * c2 * size;
                unsigned char* pixel = nhwc_bytes + ((i * h * w + p) * c + first) * size;
                if (to_blocks)
                    std::memcpy(block, pixel, count * size);
                else
                    std::memcpy(pixel, block, count * size);
            }
        }
}

}  // namespace

// An empty request still allocates one byte, so data() is a real address even for size 0.
AlignedBytes::AlignedBytes(size_t size)
    : data_(static_cast<unsigned char*>(::operator new(size == 0 ? 1 : size, kAlignment))) {
    std::memset(data_, 0, size);
}

AlignedBytes::~AlignedBytes() { ::operator delete(data_, kAlignment); }

Memory::Memory(uint64_t id_, uint32_t size_) : id(id_), size(size_), host(size_), device(size_) {
    record.virt_addr = host.data();
    record.phys_addr = 0;
    record.fd = -1;
    record.offset = 0;
    record.size = size;
    record.flags = 0;
    record.priv_data = nullptr;
}

// Looks the handle up by address without dereferencing it, so a pointer that is not a live key
// here gives null.
Memory* MemoryIo::find(const rknn_tensor_mem* handle) const {
    auto it = memories.find(handle);
    return it == memories.end() ? nullptr : it->second.get();
}

std::string native_tensor_name(const std::string& name, bool input, uint32_t index) {
    if (!name.empty()) return name;
    return (input ? "input_" : "output_") + std::to_string(index);
}

// For example, NCHW [1, 3, 224, 224] becomes [1, 224, 224, 3]; other ranks and orders pass
// through.
Shape memory_shape(const Shape& native_shape, rknn_tensor_format fmt) {
    const Shape& s = native_shape;
    if (s.size() == 4 && fmt == RKNN_TENSOR_NCHW) return {s[0], s[2], s[3], s[1]};
    return s;
}

uint32_t nc1hwc2_block(rknn_tensor_type type) {
    const size_t size = type_size(type);
    // A size of 0 must not reach the division, and the cap at 16 keeps the result at least 1; an
    // 8-byte type gives 2.
    return size == 0 ? 0 : static_cast<uint32_t>(16 / std::min<size_t>(size, 16));
}

bool native_nc1hwc2_input(const Shape& held, rknn_tensor_type type) {
    if (held.size() != 4 || held[3] == 1 || held[3] == 3 || held[3] == 4) return false;
    return type == RKNN_TENSOR_FLOAT32 || type == RKNN_TENSOR_FLOAT16 || type == RKNN_TENSOR_INT8 ||
           type == RKNN_TENSOR_UINT8;
}

bool native_nchw_input(const Shape& native_shape, rknn_tensor_type type) {
    return native_shape.size() == 4 && (type == RKNN_TENSOR_BOOL || type == RKNN_TENSOR_INT64);
}

Shape nchw_memory_shape(const Shape& native_shape, rknn_tensor_format fmt) {
    const Shape& s = native_shape;
    if (s.size() == 4 && fmt == RKNN_TENSOR_NHWC) return {s[0], s[3], s[1], s[2]};
    return s;
}

Shape nc1hwc2_shape(const Shape& nhwc, uint32_t c2) {
    return {nhwc[0], (nhwc[3] + c2 - 1) / c2, nhwc[1], nhwc[2], c2};
}

uint32_t native_w_stride(const InputSpec& in, const Shape& native_shape) {
    if (native_shape.size() != 4) return 0;
    if (in.w_stride != 0) return in.w_stride;
    // Index 2 is the width for either format, because memory_shape has already moved NCHW dims to
    // [n, h, w, c].
    return memory_shape(native_shape, in.fmt)[2];
}

uint64_t input_memory_bytes(const Shape& memory_shape, rknn_tensor_type type, uint32_t w_stride) {
    Shape padded = memory_shape;
    // Only the width is widened, so the last row's padding counts too: [1, 2, 5, 3] in uint8 with
    // a stride of 8 takes 48 bytes, not 30.
    if (padded.size() == 4) padded[2] = w_stride;
    return element_count(padded).value_or(0) * type_size(type);
}

void read_input_memory(const InputBinding& binding, const Shape& native_shape, rknn_tensor_format fmt,
                       std::vector<float>& out) {
    const unsigned char* bytes = binding.memory->device.data();
    // Tested before the other layouts because w_stride and c2 carry no meaning for an NCHW
    // binding.
    if (binding.nchw) return convert_input(bytes, binding.type, RKNN_TENSOR_NCHW, native_shape, fmt, out);
    const Shape held = memory_shape(native_shape, fmt);
    if (binding.c2 != 0) {
        const size_t size = type_size(binding.type);
        std::vector<unsigned char> dense(element_count(held).value_or(0) * size);
        // The const_cast holds only because reorder_blocks with to_blocks false reads the blocks
        // and writes just the dense copy.
        reorder_blocks(held, binding.c2, size, dense.data(), const_cast<unsigned char*>(bytes), false);
        return convert_input(dense.data(), binding.type, RKNN_TENSOR_NHWC, native_shape, fmt, out);
    }
    if (held.size() != 4) return convert_input(bytes, binding.type, fmt, native_shape, fmt, out);
    // Bytes between row starts: a stride of 8 pixels with 3 float16 channels gives 48. Starting
    // from size_t keeps the product out of 32-bit arithmetic.
    const size_t pitch = size_t{binding.w_stride} * held[3] * type_size(binding.type);
    convert_input(bytes, binding.type, RKNN_TENSOR_NHWC, native_shape, fmt, out, pitch);
}

// Offset 0 holds the first element in every layout a binding can have, so neither stride nor block
// size matters here.
std::optional<float> first_memory_value(const InputBinding& binding, const Shape& native_shape) {
    if (!binding.memory || element_count(native_shape).value_or(0) == 0) return std::nullopt;
    const ElementType* element = element_type(binding.type);
    if (!element || element->size > binding.memory->size) return std::nullopt;
    return element->to_float(binding.memory->device.data());
}

void write_output_memory(const OutputBinding& binding, const OutputSpec& output, const Shape& shape,
                         const std::vector<float>& values) {
    unsigned char* dst = binding.memory->device.data();
    std::vector<unsigned char> dense;
    // Blocked output is first written densely to this temporary, so the type branches below need
    // not know about layouts.
    if (binding.c2 != 0) {
        dense.resize(values.size() * type_size(binding.type));
        dst = dense.data();
    }
    if (binding.type == RKNN_TENSOR_FLOAT32) {
        write_floats(values, output.quant, output.type, dst);
    } else if (binding.type == RKNN_TENSOR_FLOAT16) {
        for (size_t i = 0; i < values.size(); ++i) {
            const uint16_t half = float_to_half(values[i]);
            std::memcpy(dst + i * sizeof half, &half, sizeof half);
        }
    } else {
        // Reached only for types other than the two floats, and it dereferences output.quant, so
        // such a binding requires a quantised output.
        write_codes(values, *output.quant, output.type, dst);
    }
    // Must follow the conversion, as it moves finished elements of the binding's type; `shape` is
    // read as [n, h, w, c].
    if (binding.c2 != 0)
        reorder_blocks(shape, binding.c2, type_size(binding.type), dense.data(),
                       binding.memory->device.data(), true);
    // Set last, so an exception on the way, such as a failed allocation of the temporary, leaves
    // the flag as it was.
    binding.memory->written_by_run = true;
}

}  // namespace rksim
