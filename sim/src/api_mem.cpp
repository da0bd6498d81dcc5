// Zero-copy I/O through runtime memory: rknn_create_mem, rknn_destroy_mem, rknn_set_io_mem, rknn_mem_sync.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "api_support.hpp"
#include "element_types.hpp"
#include "timing.hpp"
#include "trace.hpp"

using namespace rksim;

namespace {

std::atomic<uint64_t> next_memory_id{1};  // memory ids start at 1, never reused in the process

// Yields text such as "ctx=1 mem=3", the part that the memory trace lines share.
std::string mem_text(const Context& ctx, const Memory& mem) {
    return ctx_text(ctx.id) + " mem=" + std::to_string(mem.id);
}

// A tensor of the model, as a binding's record names it.
struct NamedTensor {
    // Tells which of the model's two lists `index` points into; index 0 can exist in both.
    bool input;
    uint32_t index;
};

// Whether the record names the tensor: by its own name, or by the name the native attributes give it.
bool named(const std::string& name, bool input, const rknn_tensor_attr& attr) {
    // A name that fills the whole array has no NUL, so the copy is bounded by the array's length.
    const std::string given(attr.name, strnlen(attr.name, RKNN_MAX_NAME_LEN));
    return given == name || given == native_tensor_name(name, input, attr.index);
}

// Input or output attr.index, whichever the record names; nothing when neither or both are.
std::optional<NamedTensor> named_tensor(const Model& m, const rknn_tensor_attr& attr) {
    // The range test must come first, since the name is read from the list at that index.
    const bool input = attr.index < m.inputs.size() && named(m.inputs[attr.index].name, true, attr);
    const bool output = attr.index < m.outputs.size() && named(m.outputs[attr.index].name, false, attr);
    // Equal flags cover both refusals: false/false is an unknown name or index, true/true an
    // ambiguous one.
    if (input == output) return std::nullopt;
    return NamedTensor{input, attr.index};
}

// Comparing the counts first keeps the read of attr.dims within the entries the caller declared.
bool same_dims(const rknn_tensor_attr& attr, const Shape& shape) {
    return attr.n_dims == shape.size() && std::equal(shape.begin(), shape.end(), attr.dims);
}

// A 4-D bool or int64 input's memory holds dense NCHW planes, as its native attribute says; a record of
// another layout, dims or row pitch is refused rather than misread (the runtime offers no conversion here).
int bind_nchw_input(Context& ctx, Memory& mem, const rknn_tensor_attr& attr) {
    const InputSpec& model_input = ctx.model().inputs[attr.index];
    const Shape dims = nchw_memory_shape(ctx.shapes[attr.index], model_input.fmt);
    if (attr.fmt != RKNN_TENSOR_NCHW || !same_dims(attr, dims)) return RKNN_ERR_INPUT_INVALID;
    if (attr.w_stride != 0 && attr.w_stride != dims[3]) return RKNN_ERR_INPUT_INVALID;
    if (mem.size < element_count(dims).value_or(0) * type_size(attr.type)) return RKNN_ERR_INPUT_INVALID;
    InputBinding binding{&mem, attr.type, 0, 0, false};
    binding.nchw = true;
    ctx.io.inputs[attr.index] = binding;
    trace_line("mem_bind " + mem_text(ctx, mem) + " input=" + std::to_string(attr.index));
    return RKNN_SUCC;
}

// Input memory holds the native layout (NC1HWC2 blocks, or NHWC rows w_stride pixels apart), or NHWC where
// the native layout is NC1HWC2; and the native type, or the model file's float32 where the native type is
// float16. The CPU converts either change on every run.
int bind_input(Context& ctx, Memory& mem, const rknn_tensor_attr& attr) {
    const InputSpec& model_input = ctx.model().inputs[attr.index];
    const Shape& shape = ctx.shapes[attr.index];
    const Shape held = memory_shape(shape, model_input.fmt);
    const uint32_t stride = native_w_stride(model_input, shape);
    const rknn_tensor_type native = native_input_type(model_input);
    const bool own_type = attr.type == native || attr.type == model_input.type;
    if (!own_type && attr.type != RKNN_TENSOR_UINT8) return RKNN_ERR_INPUT_INVALID;
    // The NPU normalises and quantises uint8 images only; other quantised inputs take their codes.
    if (!own_type && model_input.quant && !is_image_input(model_input)) return RKNN_ERR_INPUT_INVALID;
    if (native_nchw_input(shape, model_input.type)) return bind_nchw_input(ctx, mem, attr);
    const bool blocks = native_nc1hwc2_input(held, native);
    InputBinding binding{&mem, attr.type, stride, 0, false, own_type && attr.type != native};
    if (blocks && attr.fmt == RKNN_TENSOR_NC1HWC2) {
        binding.c2 = nc1hwc2_block(attr.type);
        const Shape padded = nc1hwc2_shape(held, binding.c2);
        if (!same_dims(attr, padded)) return RKNN_ERR_INPUT_INVALID;
        if (mem.size < element_count(padded).value_or(0) * type_size(attr.type))
            return RKNN_ERR_INPUT_INVALID;
    } else {
        if (!same_dims(attr, held)) return RKNN_ERR_INPUT_INVALID;
        if (held.size() == 4) {
            if (attr.fmt != RKNN_TENSOR_NHWC) return RKNN_ERR_INPUT_INVALID;
            if ((attr.w_stride == 0 ? held[2] : attr.w_stride) != stride) return RKNN_ERR_INPUT_INVALID;
        }
        if (mem.size < input_memory_bytes(held, attr.type, stride)) return RKNN_ERR_INPUT_INVALID;
        binding.converted = blocks;
    }
    ctx.io.inputs[attr.index] = binding;
    trace_line("mem_bind " + mem_text(ctx, mem) + " input=" + std::to_string(attr.index));
    return RKNN_SUCC;
}

// Output memory takes float32 values, or the native type (a quantised output's codes, float16 values of an
// output computed in float16); a 4-D output as native NC1HWC2 blocks, or in its own order, which the CPU
// converts to on every run.
int bind_output(Context& ctx, Memory& mem, const rknn_tensor_attr& attr) {
    const OutputSpec& output = ctx.model().outputs[attr.index];
    const Shape& shape = ctx.output_shapes[attr.index];
    if (attr.type != RKNN_TENSOR_FLOAT32 && attr.type != native_output_type(output))
        return RKNN_ERR_OUTPUT_INVALID;
    OutputBinding binding{&mem, attr.type, 0, false};
    Shape held = shape;
    if (shape.size() == 4 && attr.fmt == RKNN_TENSOR_NC1HWC2) {
        binding.c2 = nc1hwc2_block(attr.type);
        held = nc1hwc2_shape(shape, binding.c2);
    } else {
        binding.converted = shape.size() == 4;
    }
    if (!same_dims(attr, held)) return RKNN_ERR_OUTPUT_INVALID;
    if (mem.size < element_count(held).value_or(0) * type_size(attr.type)) return RKNN_ERR_OUTPUT_INVALID;
    ctx.io.outputs[attr.index] = binding;
    trace_line("mem_bind " + mem_text(ctx, mem) + " output=" + std::to_string(attr.index));
    return RKNN_SUCC;
}

bool has_dynamic_input(const Model& m) {
    return std::any_of(m.inputs.begin(), m.inputs.end(), [](const InputSpec& in) { return in.dynamic; });
}

// Which way a sync copies: true for the CPU's view to the NPU's.
std::optional<bool> to_device(rknn_mem_sync_mode mode, const Memory& mem) {
    switch (static_cast<int>(mode)) {  // a C caller may pass any value
        case RKNN_MEMORY_SYNC_TO_DEVICE:
            return true;
        case RKNN_MEMORY_SYNC_FROM_DEVICE:
            return false;
        case RKNN_MEMORY_SYNC_BIDIRECTIONAL:
            // With written_by_run set the copy goes to the CPU's view. The sync then clears the
            // flag, so a second bidirectional sync in a row goes to the device.
            return !mem.written_by_run;  // the side that wrote last wins, as with caches flushed both ways
    }
    return std::nullopt;
}

// Runs `body(ctx, mem)` for a call on one memory of a context, after the checks each such call begins with.
template <class Body>
int on_memory(rknn_context context, const rknn_tensor_mem* handle, Call call, Body body) {
    // The fault rule is consulted before the handle is looked up, so it can fire for a handle this
    // context does not hold. The lookup goes through this context's own memories.
    return guarded([&] {
        auto ctx = find_context(context);
        if (!ctx) return RKNN_ERR_CTX_INVALID;
        if (!handle) return RKNN_ERR_PARAM_INVALID;
        if (int code = fault_for(*ctx, call); code != RKNN_SUCC) return code;
        Memory* mem = ctx->io.find(handle);
        if (!mem) return RKNN_ERR_PARAM_INVALID;
        return body(*ctx, *mem);
    });
}

}  // namespace

rknn_tensor_mem* rknn_create_mem(rknn_context context, uint32_t size) {
    try {
        auto ctx = find_context(context);
        if (!ctx || size == 0 || size > kMaxMemoryBytes) return nullptr;
        if (fault_for(*ctx, Call::CreateMem) != RKNN_SUCC) return nullptr;
        // The id is used up here, so a failure further down leaves a gap in the numbering.
        auto mem = std::make_unique<Memory>(next_memory_id.fetch_add(1), size);
        // Built before the table changes, so running out of memory here leaves no entry behind.
        std::string line = "mem_create " + mem_text(*ctx, *mem) + " size=" + std::to_string(size);
        // The handle points into the Memory object itself. Moving the unique_ptr does not move
        // that object, so the address stays good as both table key and return value.
        rknn_tensor_mem* handle = &mem->record;
        ctx->io.memories.emplace(handle, std::move(mem));
        trace_line(line);
        return handle;
    } catch (...) {  // out of memory: nothing made
        return nullptr;
    }
}

int rknn_destroy_mem(rknn_context context, rknn_tensor_mem* handle) {
    return on_memory(context, handle, Call::DestroyMem, [&](Context& ctx, Memory& mem) {
        for (InputBinding& in : ctx.io.inputs)
            if (in.memory == &mem) in.memory = nullptr;
        for (OutputBinding& out : ctx.io.outputs)
            if (out.memory == &mem) out.memory = nullptr;
        std::string line = "mem_destroy " + mem_text(ctx, mem);
        ctx.io.memories.erase(handle);
        trace_line(line);
        return RKNN_SUCC;
    });
}

int rknn_set_io_mem(rknn_context context, rknn_tensor_mem* handle, rknn_tensor_attr* attr) {
    HostCall call;
    return on_memory(context, handle, Call::SetIoMem, [&](Context& ctx, Memory& mem) {
        if (!attr) return RKNN_ERR_PARAM_INVALID;
        if (has_dynamic_input(ctx.model())) return RKNN_ERR_SHAPE_INVALID;
        auto tensor = named_tensor(ctx.model(), *attr);
        if (!tensor) return RKNN_ERR_PARAM_INVALID;
        int rc = tensor->input ? bind_input(ctx, mem, *attr) : bind_output(ctx, mem, *attr);
        if (rc != RKNN_SUCC) return rc;
        ctx.io.bound = true;
        call.charge(host_time(ctx.model().set_io_mem_ns_per_call, 1));
        return RKNN_SUCC;
    });
}

int rknn_mem_sync(rknn_context context, rknn_tensor_mem* handle, rknn_mem_sync_mode mode) {
    HostCall call;
    return on_memory(context, handle, Call::MemSync, [&](Context& ctx, Memory& mem) {
        std::optional<bool> towards_device = to_device(mode, mem);
        if (!towards_device) return RKNN_ERR_PARAM_INVALID;
        // The copy is the simulator's work, counted by the call's charge.
        if (*towards_device)
            std::memcpy(mem.device.data(), mem.host.data(), mem.size);
        else
            std::memcpy(mem.host.data(), mem.device.data(), mem.size);
        mem.written_by_run = false;
        trace_line("mem_sync " + mem_text(ctx, mem) +
                   (*towards_device ? " mode=to_device" : " mode=from_device"));
        call.charge(host_time(ctx.model().mem_sync_ns_per_call, 1));
        return RKNN_SUCC;
    });
}
