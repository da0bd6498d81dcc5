// Quantised tensors: which ones take or give codes, the pass_through checks, and the element type each
// output comes back in; only through nimbat_async.hpp.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#ifndef VUSK_NIMBAT_ASYNC_PARTS
#error "include nimbat_async.hpp, not one of its parts"
#endif

namespace vusk::rk {

inline std::string tensor_type_name(rknn_tensor_type type) {
    const TensorTypeInfo* info = find_tensor_type(type);
    return info != nullptr ? info->name : "type " + std::to_string(static_cast<int>(type));
}

// Affine quantisation, the only kind the runtime reports for converted int8 models.
inline bool is_quantised(const rknn_tensor_attr& attr) {
    return attr.qnt_type == RKNN_TENSOR_QNT_AFFINE_ASYMMETRIC &&
           (attr.type == RKNN_TENSOR_INT8 || attr.type == RKNN_TENSOR_UINT8);
}

// Whether the NPU normalises and quantises this native input from uint8 memory, as the vendor's zero-copy
// examples bind images: a quantised 4-D NHWC input of 1, 3 or 4 channels.
inline bool takes_uint8_image(const rknn_tensor_attr& native) {
    const uint32_t channels = native.n_dims == 4 ? native.dims[3] : 0;
    return is_quantised(native) && native.type != RKNN_TENSOR_UINT8 && native.fmt == RKNN_TENSOR_NHWC &&
           (channels == 1 || channels == 3 || channels == 4);
}

// "'images'", or "0" for an unnamed input, for error texts.
inline std::string input_label(const rknn_tensor_attr& attr, std::size_t index) {
    return attr.name[0] != '\0' ? "'" + std::string(attr.name) + "'" : std::to_string(index);
}

// With pass_through, a quantised input's bytes are its codes: any other type would be read as codes.
inline void AsyncNimbat::check_pass_through(std::size_t index, rknn_tensor_type type) const {
    const rknn_tensor_attr& attr = input_attrs_[index];
    if (!options_.pass_through || !is_quantised(attr) || type == attr.type) return;
    throw std::runtime_error("input " + input_label(attr, index) + " is " + tensor_type_name(type) +
                             "; with pass_through it must be " + tensor_type_name(attr.type) +
                             ", the model's quantised type");
}

// At start-up: codes go to rknn_inputs_set in the model's own layout, which the runtime then does not
// change; a 4-D input the caller gives in the other one would be read with its axes mixed.
inline void AsyncNimbat::check_pass_through_layouts() const {
    if (!options_.pass_through || options_.io_mem)
        return;  // input memory is written in its layout, transposed if need be
    for (std::size_t i = 0; i < input_attrs_.size(); ++i) {
        const rknn_tensor_attr& attr = input_attrs_[i];
        if (is_quantised(attr) && attr.n_dims == 4 && caller_format(attr) != attr.fmt) {
            throw std::runtime_error("pass_through: input " + input_label(attr, i) +
                                     " takes its codes in the model's own layout, " +
                                     (attr.fmt == RKNN_TENSOR_NHWC ? "NHWC" : "NCHW") +
                                     "; open the session with that layout, or without pass_through");
        }
    }
}

// Whether output `output` comes back as its codes rather than dequantised to float32.
inline bool AsyncNimbat::returns_codes(const rknn_tensor_attr& output) const {
    return options_.native_outputs && is_quantised(output);
}

// Sets each output attribute's type to what its buffer holds: the codes' type, or float32.
inline void AsyncNimbat::mark_returned_types(std::vector<rknn_tensor_attr>& outputs) const {
    for (rknn_tensor_attr& out : outputs)
        if (!returns_codes(out)) out.type = RKNN_TENSOR_FLOAT32;
}

}  // namespace vusk::rk
