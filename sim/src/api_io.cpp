// Data in and out of a context: rknn_inputs_set, rknn_set_input_shapes, rknn_outputs_get,
// rknn_outputs_release.
#include <algorithm>
#include <cstring>
#include <set>

#include "api_support.hpp"
#include "convert.hpp"
#include "element_types.hpp"
#include "quantise.hpp"
#include "timing.hpp"
#include "trace.hpp"

using namespace rksim;

namespace {

// The shape an attribute asks for, in the input's native order: a 4-D attribute is read in the order its
// own fmt names and mapped when the input keeps the other one.
Shape native_shape_of(const rknn_tensor_attr& attr, rknn_tensor_format native_fmt) {
    Shape s(attr.dims, attr.dims + attr.n_dims);
    if (s.size() != 4) return s;
    if (attr.fmt == RKNN_TENSOR_NCHW && native_fmt == RKNN_TENSOR_NHWC) return {s[0], s[2], s[3], s[1]};
    if (attr.fmt == RKNN_TENSOR_NHWC && native_fmt == RKNN_TENSOR_NCHW) return {s[0], s[3], s[1], s[2]};
    return s;
}

bool format_accepted(rknn_tensor_format fmt) {
    return fmt == RKNN_TENSOR_NCHW || fmt == RKNN_TENSOR_NHWC || fmt == RKNN_TENSOR_UNDEFINED;
}

// Why these inputs cannot be set, or RKNN_SUCC.
int check_inputs(const Context& ctx, uint32_t n_inputs, const rknn_input inputs[]) {
    const auto& specs = ctx.model().inputs;
    std::set<uint32_t> seen;
    for (uint32_t k = 0; k < n_inputs; ++k) {
        const rknn_input& in = inputs[k];
        if (in.index >= specs.size() || !seen.insert(in.index).second) return RKNN_ERR_INPUT_INVALID;
        size_t step = type_size(in.pass_through ? native_input_type(specs[in.index]) : in.type);
        if (step == 0) return RKNN_ERR_INPUT_INVALID;
        if (!in.pass_through && !format_accepted(in.fmt)) return RKNN_ERR_INPUT_INVALID;
        uint64_t bytes = *element_count(ctx.shapes[in.index]) * step;
        if (in.size != bytes) return RKNN_ERR_INPUT_INVALID;
        if (!in.buf && bytes != 0) return RKNN_ERR_PARAM_INVALID;
    }
    return RKNN_SUCC;
}

// Sets a checked input as float32 in the input's native layout and current shape, reusing the storage of
// the one set before: a fresh buffer per frame would cost a page fault per 4 KiB of it.
void convert(Context& ctx, const rknn_input& in) {
    const InputSpec& declared = ctx.model().inputs[in.index];
    const Shape& shape = ctx.shapes[in.index];
    rknn_tensor_type type = in.pass_through ? native_input_type(declared) : in.type;
    rknn_tensor_format fmt = in.pass_through ? declared.fmt : in.fmt;
    std::optional<Tensor>& slot = ctx.inputs[in.index];
    if (!slot) slot.emplace();
    slot->shape = shape;
    convert_input(in.buf, type, fmt, shape, declared.fmt, slot->data);
    if (in.index == 0 && !slot->data.empty()) ctx.first_given = slot->data[0];
    take_as_npu_input(declared, shape, in.pass_through != 0, slot->data);
}

// Host time of copying a quantised output's codes: a memory copy at 10 GB/s, about what a board's big
// cores reach on large buffers, so never less than the copy itself.
constexpr double kCodeCopyNsPerByte = 0.1;

// Bytes rknn_outputs_get gives for output `index`: one per code for a quantised output fetched with
// want_float 0, else four per float32 value.
uint64_t fetched_bytes(const Context& ctx, const rknn_output& out) {
    const uint64_t n = ctx.results[out.index].data.size();
    return !out.want_float && ctx.model().outputs[out.index].quant ? n : n * sizeof(float);
}

// Writes output `out.index` of the last run as rknn_outputs_get gives it, into `out.buf`, and returns its
// host time: codes copied, or values converted to float32 (dequantised when quantised).
std::chrono::nanoseconds write_fetched(const Context& ctx, const rknn_output& out) {
    const OutputSpec& declared = ctx.model().outputs[out.index];
    const std::vector<float>& values = ctx.results[out.index].data;
    auto* dst = static_cast<unsigned char*>(out.buf);
    if (!out.want_float && declared.quant) {
        write_codes(values, *declared.quant, declared.type, dst);
        return host_time(kCodeCopyNsPerByte, values.size());
    }
    write_floats(values, declared.quant, declared.type, dst);
    return host_time(ctx.model().outputs_get_ns_per_element, values.size());
}

}  // namespace

int rknn_inputs_set(rknn_context context, uint32_t n_inputs, rknn_input inputs[]) {
    HostCall call;
    return guarded([&] {
        auto ctx = find_context(context);
        if (!ctx) return RKNN_ERR_CTX_INVALID;
        if (!inputs || n_inputs == 0 || n_inputs > ctx->model().inputs.size()) return RKNN_ERR_PARAM_INVALID;
        if (int code = fault_for(*ctx, Call::InputsSet); code != RKNN_SUCC) return code;
        if (ctx->io.bound) return RKNN_ERR_PARAM_INVALID;  // the two I/O paths do not mix on one context
        // Check every input before converting any, so a refusal changes nothing.
        if (int code = check_inputs(*ctx, n_inputs, inputs); code != RKNN_SUCC) return code;
        uint64_t bytes = 0;
        try {
            for (uint32_t k = 0; k < n_inputs; ++k) {
                convert(*ctx, inputs[k]);
                bytes += inputs[k].size;
            }
        } catch (...) {  // out of memory part way: none of these inputs counts as set
            for (uint32_t k = 0; k < n_inputs; ++k) ctx->inputs[inputs[k].index].reset();
            throw;
        }
        call.charge(host_time(ctx->model().inputs_set_ns_per_byte, bytes));
        return RKNN_SUCC;
    });
}

int rknn_set_input_shapes(rknn_context context, uint32_t n_inputs, rknn_tensor_attr attr[]) {
    HostCall call;
    return guarded([&] {
        auto ctx = find_context(context);
        if (!ctx) return RKNN_ERR_CTX_INVALID;
        const auto& specs = ctx->model().inputs;
        if (!attr || n_inputs != specs.size()) return RKNN_ERR_PARAM_INVALID;
        if (int code = fault_for(*ctx, Call::SetInputShapes); code != RKNN_SUCC) return code;

        std::vector<Shape> shapes = ctx->shapes;
        std::set<uint32_t> seen;
        for (uint32_t k = 0; k < n_inputs; ++k) {
            const rknn_tensor_attr& a = attr[k];
            if (a.index >= specs.size() || !seen.insert(a.index).second) return RKNN_ERR_INPUT_INVALID;
            if (a.n_dims > RKNN_MAX_DIMS) return RKNN_ERR_PARAM_INVALID;
            const InputSpec& declared = specs[a.index];
            Shape wanted = native_shape_of(a, declared.fmt);
            if (std::find(declared.shapes.begin(), declared.shapes.end(), wanted) == declared.shapes.end())
                return RKNN_ERR_SHAPE_INVALID;
            shapes[a.index] = std::move(wanted);
        }
        // Data set for an old shape no longer fits the tensor it was converted for.
        for (size_t i = 0; i < shapes.size(); ++i)
            if (shapes[i] != ctx->shapes[i]) ctx->inputs[i].reset();
        ctx->apply_shapes(std::move(shapes));
        ctx->results.clear();
        trace_line("set_shapes " + ctx_text(ctx->id));
        call.charge(host_time(ctx->model().set_input_shapes_ns_per_call, 1));
        return RKNN_SUCC;
    });
}

int rknn_outputs_get(rknn_context context, uint32_t n_outputs, rknn_output outputs[],
                     rknn_output_extend* /*extend*/) {
    HostCall call;
    return guarded([&] {
        auto ctx = find_context(context);
        if (!ctx) return RKNN_ERR_CTX_INVALID;
        const size_t n_model = ctx->model().outputs.size();
        if (!outputs || n_outputs == 0 || n_outputs > n_model) return RKNN_ERR_PARAM_INVALID;
        if (int code = fault_for(*ctx, Call::OutputsGet); code != RKNN_SUCC) return code;
        if (ctx->io.bound) return RKNN_ERR_PARAM_INVALID;  // the two I/O paths do not mix on one context
        if (ctx->results.size() != n_model) return RKNN_ERR_OUTPUT_INVALID;  // no successful run to read

        std::set<uint32_t> seen;
        for (uint32_t k = 0; k < n_outputs; ++k) {
            const rknn_output& out = outputs[k];
            if (out.index >= n_model || !seen.insert(out.index).second) return RKNN_ERR_OUTPUT_INVALID;
            if (!out.is_prealloc) continue;
            const uint64_t bytes = fetched_bytes(*ctx, out);
            if (out.size < bytes) return RKNN_ERR_OUTPUT_INVALID;
            if (!out.buf && bytes != 0) return RKNN_ERR_PARAM_INVALID;
        }
        std::chrono::nanoseconds cost{0};
        for (uint32_t k = 0; k < n_outputs; ++k) {
            rknn_output& out = outputs[k];
            if (!out.is_prealloc) {
                const uint64_t bytes = fetched_bytes(*ctx, out);
                auto owned = std::make_unique<unsigned char[]>(std::max<uint64_t>(bytes, 1));
                out.buf = owned.get();
                out.size = static_cast<uint32_t>(bytes);
                ctx->runtime_buffers[out.buf] = std::move(owned);
            }
            cost += write_fetched(*ctx, out);
        }
        call.charge(cost);
        return RKNN_SUCC;
    });
}

int rknn_outputs_release(rknn_context context, uint32_t n_outputs, rknn_output outputs[]) {
    return guarded([&] {
        auto ctx = find_context(context);
        if (!ctx) return RKNN_ERR_CTX_INVALID;
        if ((!outputs && n_outputs > 0) || n_outputs > ctx->model().outputs.size())
            return RKNN_ERR_PARAM_INVALID;
        if (int code = fault_for(*ctx, Call::OutputsRelease); code != RKNN_SUCC) return code;
        for (uint32_t k = 0; k < n_outputs; ++k) {
            rknn_output& out = outputs[k];
            if (out.is_prealloc) continue;  // the caller's buffer stays the caller's
            if (ctx->runtime_buffers.erase(out.buf)) out.buf = nullptr;
        }
        return RKNN_SUCC;
    });
}
