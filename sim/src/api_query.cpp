// rknn_query: counts, tensor attributes (as kept and as memory holds them), versions and dynamic shape
// ranges.
#include <algorithm>
#include <cstring>

#include "api_support.hpp"
#include "element_types.hpp"
#include "memory.hpp"

using namespace rksim;

namespace {

// Names longer than RKNN_MAX_NAME_LEN - 1 bytes are cut so the terminator still fits. Bytes after
// the terminator are left alone, so callers clear the record first.
void copy_name(char* dst, const std::string& name) {
    size_t n = std::min(name.size(), size_t{RKNN_MAX_NAME_LEN - 1});
    std::memcpy(dst, name.data(), n);
    dst[n] = '\0';
}

// Fills the caller's attribute record, keeping the index it asked about.
void fill_attr(rknn_tensor_attr& attr, const std::string& name, const Shape& shape, rknn_tensor_type type,
               rknn_tensor_format fmt, const std::optional<Quant>& quant) {
    uint32_t index = attr.index;
    attr = rknn_tensor_attr{};
    attr.index = index;
    attr.n_dims = static_cast<uint32_t>(shape.size());
    std::copy(shape.begin(), shape.end(), attr.dims);
    attr.n_elems = static_cast<uint32_t>(element_count(shape).value_or(0));
    attr.size = static_cast<uint32_t>(attr.n_elems * type_size(type));  // both bounded by the element cap
    attr.type = type;
    copy_name(attr.name, name);
    attr.fmt = fmt;
    attr.qnt_type = quant ? RKNN_TENSOR_QNT_AFFINE_ASYMMETRIC : RKNN_TENSOR_QNT_NONE;
    attr.zp = quant ? quant->zero_point : 0;
    attr.scale = quant ? quant->scale : 1.0f;
    attr.size_with_stride = attr.size;
}

// The fields that say how input memory lays the input out: 4-D as NHWC with rows w_stride pixels apart.
void fill_memory_layout(rknn_tensor_attr& attr, const InputSpec& in, const Shape& shape,
                        rknn_tensor_type type) {
    const Shape held = memory_shape(shape, in.fmt);
    if (held.size() != 4) return;
    if (attr.fmt == RKNN_TENSOR_NC1HWC2) {  // dense blocks: the dims say it all
        attr.w_stride = held[2];
        attr.h_stride = held[1];
        return;
    }
    attr.w_stride = native_w_stride(in, shape);
    attr.h_stride = held[1];
    attr.size_with_stride = static_cast<uint32_t>(input_memory_bytes(held, type, attr.w_stride));
}

// A 4-D bool or int64 input as its memory holds it: dense NCHW planes, whatever order the model keeps. The
// vendor's guide aligns the rows of NHWC inputs only and asks of other inputs an aligned total size, so no
// row is padded and size_with_stride is the size; w_stride and h_stride give the plain width and height,
// as our NC1HWC2 records do, since the dims say it all (the model file's w_stride pads NHWC rows only, and
// stays in the normal query's record).
void fill_nchw_input_attr(rknn_tensor_attr& attr, const InputSpec& in, const std::string& name) {
    const Shape dims = nchw_memory_shape(in.shapes[0], in.fmt);
    fill_attr(attr, name, dims, in.type, RKNN_TENSOR_NCHW, in.quant);
    attr.w_stride = dims[3];
    attr.h_stride = dims[2];
}

void fill_output_attr(rknn_tensor_attr& attr, const OutputSpec& out, const Shape& shape) {
    fill_attr(attr, out.name, shape, out.type, shape.size() == 4 ? RKNN_TENSOR_NHWC : RKNN_TENSOR_UNDEFINED,
              out.quant);
}

int query_io_num(const Context& ctx, void* info) {
    auto& num = *static_cast<rknn_input_output_num*>(info);
    num.n_input = static_cast<uint32_t>(ctx.model().inputs.size());
    num.n_output = static_cast<uint32_t>(ctx.model().outputs.size());
    return RKNN_SUCC;
}

int query_input_attr(const Context& ctx, void* info) {
    auto& attr = *static_cast<rknn_tensor_attr*>(info);
    if (attr.index >= ctx.model().inputs.size()) return RKNN_ERR_INPUT_INVALID;
    const InputSpec& in = ctx.model().inputs[attr.index];
    fill_attr(attr, in.name, in.shapes[0], in.type, in.fmt, in.quant);
    fill_memory_layout(attr, in, in.shapes[0], in.type);
    return RKNN_SUCC;
}

// What input memory must hold: NCHW for 4-D bool and int64, NC1HWC2 for 4-D inputs of other channel
// counts than 1, 3 and 4, else NHWC rows for 4-D, or the model's own order.
int query_native_input_attr(const Context& ctx, void* info) {
    auto& attr = *static_cast<rknn_tensor_attr*>(info);
    if (attr.index >= ctx.model().inputs.size()) return RKNN_ERR_INPUT_INVALID;
    const InputSpec& in = ctx.model().inputs[attr.index];
    const Shape held = memory_shape(in.shapes[0], in.fmt);
    const std::string name = native_tensor_name(in.name, true, attr.index);
    if (native_nchw_input(in.shapes[0], in.type)) {
        fill_nchw_input_attr(attr, in, name);
        return RKNN_SUCC;
    }
    const rknn_tensor_type type = native_input_type(in);
    if (native_nc1hwc2_input(held, type)) {
        fill_attr(attr, name, nc1hwc2_shape(held, nc1hwc2_block(type)), type, RKNN_TENSOR_NC1HWC2, in.quant);
    } else {
        fill_attr(attr, name, held, type, held.size() == 4 ? RKNN_TENSOR_NHWC : in.fmt, in.quant);
    }
    fill_memory_layout(attr, in, in.shapes[0], type);
    return RKNN_SUCC;
}

int query_output_attr(const Context& ctx, void* info) {
    auto& attr = *static_cast<rknn_tensor_attr*>(info);
    const auto& outputs = ctx.model().outputs;
    if (attr.index >= outputs.size()) return RKNN_ERR_OUTPUT_INVALID;
    const OutputSpec& out = outputs[attr.index];
    // Inferred from the model's initial shapes, so the answer stays the same after
    // rknn_set_input_shapes; query_current_output_attr follows those changes.
    fill_output_attr(attr, out, infer_output_shape(out, initial_shapes(ctx.model())));
    return RKNN_SUCC;
}

// What output memory receives: a quantised output's codes, any other output's float32 values (float16 for
// a model run in float16); a 4-D output as NC1HWC2 blocks, or in its own NHWC order when `nhwc`.
int answer_native_output_attr(const Context& ctx, void* info, bool nhwc) {
    auto& attr = *static_cast<rknn_tensor_attr*>(info);
    const auto& outputs = ctx.model().outputs;
    if (attr.index >= outputs.size()) return RKNN_ERR_OUTPUT_INVALID;
    const OutputSpec& out = outputs[attr.index];
    const Shape shape = infer_output_shape(out, initial_shapes(ctx.model()));
    const rknn_tensor_type type = native_output_type(out);
    const std::string name = native_tensor_name(out.name, false, attr.index);
    if (shape.size() == 4 && !nhwc) {
        fill_attr(attr, name, nc1hwc2_shape(shape, nc1hwc2_block(type)), type, RKNN_TENSOR_NC1HWC2,
                  out.quant);
        attr.w_stride = shape[2];
        attr.h_stride = shape[1];
        return RKNN_SUCC;
    }
    fill_attr(attr, name, shape, type, shape.size() == 4 ? RKNN_TENSOR_NHWC : RKNN_TENSOR_UNDEFINED,
              out.quant);
    return RKNN_SUCC;
}

int query_native_output_attr(const Context& ctx, void* info) {
    return answer_native_output_attr(ctx, info, false);
}

int query_native_nhwc_output_attr(const Context& ctx, void* info) {
    return answer_native_output_attr(ctx, info, true);
}

// What the outputs get for the shapes set with rknn_set_input_shapes.
int query_current_output_attr(const Context& ctx, void* info) {
    auto& attr = *static_cast<rknn_tensor_attr*>(info);
    const auto& outputs = ctx.model().outputs;
    if (attr.index >= outputs.size()) return RKNN_ERR_OUTPUT_INVALID;
    // With an error recorded, output_shapes is not to be used; rknn_run refuses such a context
    // with the same code.
    if (!ctx.output_error.empty()) return RKNN_ERR_SHAPE_INVALID;
    fill_output_attr(attr, outputs[attr.index], ctx.output_shapes[attr.index]);
    return RKNN_SUCC;
}

int query_dynamic_range(const Context& ctx, void* info) {
    auto& range = *static_cast<rknn_input_range*>(info);
    if (range.index >= ctx.model().inputs.size()) return RKNN_ERR_INPUT_INVALID;
    const InputSpec& in = ctx.model().inputs[range.index];
    uint32_t index = range.index;
    std::memset(&range, 0, sizeof range);
    range.index = index;
    // A fixed input reports 0 shapes, so the loop below copies none, yet n_dims still tells its
    // rank.
    range.shape_number = in.dynamic ? static_cast<uint32_t>(in.shapes.size()) : 0;
    range.fmt = in.fmt;
    copy_name(range.name, in.name);
    range.n_dims = static_cast<uint32_t>(in.shapes[0].size());
    for (uint32_t s = 0; s < range.shape_number; ++s)
        std::copy(in.shapes[s].begin(), in.shapes[s].end(), range.dyn_range[s]);
    return RKNN_SUCC;
}

int query_sdk_version(const Context& ctx, void* info) {
    auto& version = *static_cast<rknn_sdk_version*>(info);
    // strncpy adds no terminator when it cuts a text, so the last byte of each field must already
    // be zero.
    std::memset(&version, 0, sizeof version);
    std::strncpy(version.api_version, ctx.model().api_version.c_str(), sizeof version.api_version - 1);
    std::strncpy(version.drv_version, ctx.model().driver_version.c_str(), sizeof version.drv_version - 1);
    return RKNN_SUCC;
}

// One query command: the record it fills, whether that record starts with an index, and its answer.
struct QueryRule {
    rknn_query_cmd cmd;
    // The least size the caller must pass; a larger one is accepted.
    size_t record_size;
    bool has_index;
    // Called only once info is non-null and the size suffices, so answers cast without checking;
    // an index is still theirs to check.
    int (*answer)(const Context& ctx, void* info);
};

constexpr QueryRule kQueries[] = {
    {RKNN_QUERY_IN_OUT_NUM, sizeof(rknn_input_output_num), false, query_io_num},
    {RKNN_QUERY_INPUT_ATTR, sizeof(rknn_tensor_attr), true, query_input_attr},
    {RKNN_QUERY_OUTPUT_ATTR, sizeof(rknn_tensor_attr), true, query_output_attr},
    {RKNN_QUERY_SDK_VERSION, sizeof(rknn_sdk_version), false, query_sdk_version},
    {RKNN_QUERY_NATIVE_INPUT_ATTR, sizeof(rknn_tensor_attr), true, query_native_input_attr},
    {RKNN_QUERY_NATIVE_OUTPUT_ATTR, sizeof(rknn_tensor_attr), true, query_native_output_attr},
    {RKNN_QUERY_NATIVE_NHWC_OUTPUT_ATTR, sizeof(rknn_tensor_attr), true, query_native_nhwc_output_attr},
    {RKNN_QUERY_INPUT_DYNAMIC_RANGE, sizeof(rknn_input_range), true, query_dynamic_range},
    {RKNN_QUERY_CURRENT_OUTPUT_ATTR, sizeof(rknn_tensor_attr), true, query_current_output_attr},
};

const QueryRule* query_rule(rknn_query_cmd cmd) {
    for (const QueryRule& q : kQueries)
        if (q.cmd == cmd) return &q;
    return nullptr;
}

}  // namespace

int rknn_query(rknn_context context, rknn_query_cmd cmd, void* info, uint32_t size) {
    return guarded([&] {
        auto ctx = find_context(context);
        if (!ctx) return RKNN_ERR_CTX_INVALID;
        if (!info) return RKNN_ERR_PARAM_INVALID;
        const QueryRule* rule = query_rule(cmd);
        CallInfo call{Call::Query, static_cast<uint32_t>(cmd), {}, {}};
        // A buffer too short for an index leaves call.index empty, and then no fault rule that
        // names an index matches.
        if (rule && rule->has_index && size >= sizeof(uint32_t)) {
            uint32_t index;
            std::memcpy(&index, info, sizeof index);  // every record with an index starts with it
            call.index = index;
        }
        // Faults come before the command and size checks, so unknown commands and short records
        // count against the rules too. A fired rule leaves the caller's record unwritten.
        if (int code = ctx->loaded->faults.check(call); code != RKNN_SUCC) return code;
        if (!rule || size < rule->record_size) return RKNN_ERR_PARAM_INVALID;
        return rule->answer(*ctx, info);
    });
}
