// rknn_query: counts, tensor attributes, versions and dynamic shape ranges.
#include <algorithm>
#include <cstring>

#include "api_support.hpp"
#include "convert.hpp"

using namespace rksim;

namespace {

void copy_name(char* dst, const std::string& name) {
    size_t n = std::min(name.size(), size_t{RKNN_MAX_NAME_LEN - 1});
    std::memcpy(dst, name.data(), n);
    dst[n] = '\0';
}

void fill_shape(rknn_tensor_attr& attr, const Shape& shape, rknn_tensor_type type) {
    attr.n_dims = static_cast<uint32_t>(shape.size());
    std::copy(shape.begin(), shape.end(), attr.dims);
    attr.n_elems = static_cast<uint32_t>(element_count(shape).value_or(0));
    attr.size = static_cast<uint32_t>(attr.n_elems * type_size(type));  // both bounded by the element cap
    attr.type = type;
}

void fill_input_attr(rknn_tensor_attr& attr, const InputSpec& in, const Shape& shape) {
    uint32_t index = attr.index;
    attr = rknn_tensor_attr{};
    attr.index = index;
    fill_shape(attr, shape, in.type);
    copy_name(attr.name, in.name);
    attr.fmt = in.fmt;
}

void fill_output_attr(rknn_tensor_attr& attr, const OutputSpec& out, const Shape& shape) {
    uint32_t index = attr.index;
    attr = rknn_tensor_attr{};
    attr.index = index;
    fill_shape(attr, shape, out.type);
    copy_name(attr.name, out.name);
    attr.fmt = shape.size() == 4 ? RKNN_TENSOR_NHWC : RKNN_TENSOR_UNDEFINED;
}

int query_input_attr(const Context& ctx, void* info) {
    auto& attr = *static_cast<rknn_tensor_attr*>(info);
    if (attr.index >= ctx.model().inputs.size()) return RKNN_ERR_INPUT_INVALID;
    const InputSpec& in = ctx.model().inputs[attr.index];
    fill_input_attr(attr, in, in.shapes[0]);
    return RKNN_SUCC;
}

int query_output_attr(const Context& ctx, void* info, bool current) {
    auto& attr = *static_cast<rknn_tensor_attr*>(info);
    const auto& outputs = ctx.model().outputs;
    if (attr.index >= outputs.size()) return RKNN_ERR_OUTPUT_INVALID;
    std::vector<Shape> shapes;
    if (current) {
        if (!ctx.output_error.empty()) return RKNN_ERR_SHAPE_INVALID;
        fill_output_attr(attr, outputs[attr.index], ctx.output_shapes[attr.index]);
        return RKNN_SUCC;
    }
    for (const InputSpec& in : ctx.model().inputs) shapes.push_back(in.shapes[0]);
    fill_output_attr(attr, outputs[attr.index], infer_output_shape(outputs[attr.index], shapes));
    return RKNN_SUCC;
}

int query_dynamic_range(const Context& ctx, void* info) {
    auto& range = *static_cast<rknn_input_range*>(info);
    if (range.index >= ctx.model().inputs.size()) return RKNN_ERR_INPUT_INVALID;
    const InputSpec& in = ctx.model().inputs[range.index];
    uint32_t index = range.index;
    std::memset(&range, 0, sizeof range);
    range.index = index;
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
    std::memset(&version, 0, sizeof version);
    std::strncpy(version.api_version, ctx.model().api_version.c_str(), sizeof version.api_version - 1);
    std::strncpy(version.drv_version, ctx.model().driver_version.c_str(), sizeof version.drv_version - 1);
    return RKNN_SUCC;
}

size_t record_size(rknn_query_cmd cmd) {
    switch (cmd) {
        case RKNN_QUERY_IN_OUT_NUM:
            return sizeof(rknn_input_output_num);
        case RKNN_QUERY_INPUT_ATTR:
        case RKNN_QUERY_OUTPUT_ATTR:
        case RKNN_QUERY_CURRENT_OUTPUT_ATTR:
            return sizeof(rknn_tensor_attr);
        case RKNN_QUERY_SDK_VERSION:
            return sizeof(rknn_sdk_version);
        case RKNN_QUERY_INPUT_DYNAMIC_RANGE:
            return sizeof(rknn_input_range);
        default:
            return 0;
    }
}

// Every record that carries an index starts with it.
bool has_index(rknn_query_cmd cmd) {
    return cmd == RKNN_QUERY_INPUT_ATTR || cmd == RKNN_QUERY_OUTPUT_ATTR ||
           cmd == RKNN_QUERY_CURRENT_OUTPUT_ATTR || cmd == RKNN_QUERY_INPUT_DYNAMIC_RANGE;
}

}  // namespace

int rknn_query(rknn_context context, rknn_query_cmd cmd, void* info, uint32_t size) {
    return guarded([&] {
        auto ctx = find_context(context);
        if (!ctx) return RKNN_ERR_CTX_INVALID;
        if (!info) return RKNN_ERR_PARAM_INVALID;
        CallInfo call{Call::Query, static_cast<uint32_t>(cmd), {}, {}};
        if (has_index(cmd) && size >= sizeof(uint32_t)) {
            uint32_t index;
            std::memcpy(&index, info, sizeof index);
            call.index = index;
        }
        if (int code = ctx->loaded->faults.check(call); code != RKNN_SUCC) return code;
        size_t need = record_size(cmd);
        if (need == 0 || size < need) return RKNN_ERR_PARAM_INVALID;
        switch (cmd) {
            case RKNN_QUERY_IN_OUT_NUM: {
                auto& num = *static_cast<rknn_input_output_num*>(info);
                num.n_input = static_cast<uint32_t>(ctx->model().inputs.size());
                num.n_output = static_cast<uint32_t>(ctx->model().outputs.size());
                return RKNN_SUCC;
            }
            case RKNN_QUERY_INPUT_ATTR:
                return query_input_attr(*ctx, info);
            case RKNN_QUERY_OUTPUT_ATTR:
                return query_output_attr(*ctx, info, false);
            case RKNN_QUERY_CURRENT_OUTPUT_ATTR:
                return query_output_attr(*ctx, info, true);
            case RKNN_QUERY_SDK_VERSION:
                return query_sdk_version(*ctx, info);
            case RKNN_QUERY_INPUT_DYNAMIC_RANGE:
                return query_dynamic_range(*ctx, info);
            default:
                return RKNN_ERR_PARAM_INVALID;
        }
    });
}
