// Runtime memory for zero-copy I/O: its two views, the tensors bound to it, and the reads and writes of
// runs through it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "exports.hpp"
#include "model.hpp"
#include "tensor.hpp"

namespace rksim {

// Largest memory rknn_create_mem makes: a tensor of kMaxElements elements of the widest type.
constexpr uint32_t kMaxMemoryBytes = uint32_t{1} << 29;

// Bytes aligned to 64, zeroed when made, freed with the owner.
class AlignedBytes {
  public:
    explicit AlignedBytes(size_t size);
    ~AlignedBytes();
    AlignedBytes(const AlignedBytes&) = delete;
    AlignedBytes& operator=(const AlignedBytes&) = delete;

    unsigned char* data() const { return data_; }

  private:
    unsigned char* const data_;
};

// One memory of rknn_create_mem. Owned by its context's MemoryIo; used by that context's calls, one
// thread at a time, while any thread may use the CPU's view the caller was given.
struct Memory {
    Memory(uint64_t id, uint32_t size);

    const uint64_t id;            // the trace's mem=, never reused in the process
    const uint32_t size;          // bytes in each view
    rknn_tensor_mem record{};     // what the caller holds; its address is the handle
    AlignedBytes host;            // the CPU's view: record.virt_addr
    AlignedBytes device;          // the NPU's view: what runs read and write
    bool written_by_run = false;  // a run wrote `device` since the last sync
};

// How an input is read from its memory: the element type, and a 4-D input's layout: NHWC rows w_stride
// pixels apart, NC1HWC2 blocks of c2 channels, or dense NCHW.
struct InputBinding {
    Memory* memory = nullptr;  // null: none bound (or destroyed since)
    rknn_tensor_type type = RKNN_TENSOR_UINT8;
    uint32_t w_stride = 0;   // 4-D NHWC: pixels from one row's start to the next
    uint32_t c2 = 0;         // 4-D NC1HWC2: channels per block; 0 for NHWC or another rank
    bool converted = false;  // bound in another layout than the native one: the CPU converts it per run
    bool retyped = false;  // bound in the model file's type, not the native one: the CPU converts it per run
    bool nchw = false;     // 4-D native NCHW (bool, int64): dense planes, w_stride and c2 unused
};

// What an output writes to its memory: codes of the quantised output's own type, float32 values or, for an
// output computed in float16, float16 values; in the output's order or, for a 4-D output, as NC1HWC2 blocks
// of c2 channels.
struct OutputBinding {
    Memory* memory = nullptr;  // null: none bound (or destroyed since)
    rknn_tensor_type type = RKNN_TENSOR_FLOAT32;
    uint32_t c2 = 0;         // NC1HWC2: channels per block; 0 for the output's own order
    bool converted = false;  // bound in another layout than the native one: the CPU converts it per run
};

// A context's memories and what is bound to them. Part of the context, so the same thread rule holds.
struct MemoryIo {
    std::map<const rknn_tensor_mem*, std::unique_ptr<Memory>> memories;  // live ones, by handle
    std::vector<InputBinding> inputs;                                    // one per model input
    std::vector<OutputBinding> outputs;                                  // one per model output
    bool bound = false;  // set by the first rknn_set_io_mem: the normal I/O calls are refused from then on

    // The live memory of this context with that handle, or null.
    Memory* find(const rknn_tensor_mem* handle) const;
};

// The name the native attributes give a tensor, which names it to rknn_set_io_mem: its own, or for an
// unnamed one "input_<i>" / "output_<i>", so that an unnamed input and output at one index can be told apart.
std::string native_tensor_name(const std::string& name, bool input, uint32_t index);

// The shape input memory holds for an input of `native_shape` kept in `fmt`: 4-D as [n, h, w, c].
Shape memory_shape(const Shape& native_shape, rknn_tensor_format fmt);

// Channels per NC1HWC2 block for elements of `type`: 16 bytes of them (16 int8, 8 float16, 4 float32).
uint32_t nc1hwc2_block(rknn_tensor_type type);

// Whether memory of `type` holding a 4-D input as `held` ([n, h, w, c]) is native NC1HWC2: a channel count
// other than 1, 3 or 4 in a type the NPU keeps that way (float32, float16, int8, uint8).
bool native_nc1hwc2_input(const Shape& held, rknn_tensor_type type);

// Whether a 4-D input of `type` is native NCHW, as the NPU keeps bool and int64 (whatever order the model
// file keeps it in).
bool native_nchw_input(const Shape& native_shape, rknn_tensor_type type);

// The dims NCHW input memory holds for an input of `native_shape` kept in `fmt`: an NHWC one's as
// [n, c, h, w], any other's as they are (an undefined order is taken as the memory's).
Shape nchw_memory_shape(const Shape& native_shape, rknn_tensor_format fmt);

// [n, c1, h, w, c2] for a 4-D `nhwc` shape in blocks of `c2` channels, c1 = ceil(c / c2).
Shape nc1hwc2_shape(const Shape& nhwc, uint32_t c2);

// The row pitch input memory has for this input: the model file's, or the width.
uint32_t native_w_stride(const InputSpec& in, const Shape& native_shape);

// Bytes of input memory holding `memory_shape` in `type` with rows `w_stride` pixels apart.
uint64_t input_memory_bytes(const Shape& memory_shape, rknn_tensor_type type, uint32_t w_stride);

// The input of `native_shape` (kept in `fmt`) read from the NPU's view of its bound memory, as float32
// in the native layout, into `out` (its storage reused). The binding was checked to fit.
void read_input_memory(const InputBinding& binding, const Shape& native_shape, rknn_tensor_format fmt,
                       std::vector<float>& out);

// The first element of an input's bound memory as float32, for the fault rules; nothing when unbound or
// when the input of `native_shape` has no elements.
std::optional<float> first_memory_value(const InputBinding& binding, const Shape& native_shape);

// Writes an output's computed values to the NPU's view of its bound memory, which was checked to hold
// them: a quantised output's codes in memory of its type, float16 in float16 memory, else float32 (a
// quantised output's dequantised), in the output's order or, for a binding with c2, as NC1HWC2 blocks of
// the 4-D `shape` with the padding channels zero.
void write_output_memory(const OutputBinding& binding, const OutputSpec& output, const Shape& shape,
                         const std::vector<float>& values);

}  // namespace rksim
