// NumPy arrays to engine inputs and result buffers to NumPy arrays; included only by pybind_module.cpp.
#pragma once

#include <pybind11/gil_safe_call_once.h>
#include <pybind11/numpy.h>
#include <rknn_api.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "../nimbat_base/transpose.hpp"
#include "common.hpp"

namespace vusk::pybind_module {

// One converted input. It owns a reference to `array`, which keeps `data` valid, so records are
// made, copied and destroyed only with the interpreter lock held. Its bytes are read only at submission,
// in place when `contiguous`, else copied in C order through `strides` (see nimbat_base/transpose.hpp).
struct ParsedInput {
    py::array array;  // the memory `data` points into, in any layout
    rknn_tensor_type type = RKNN_TENSOR_FLOAT32;
    std::size_t size = 0;                // bytes of the input as the engine takes it
    const std::uint8_t* data = nullptr;  // the first element
    std::uint32_t n_dims = 0;
    std::uint32_t dims[RKNN_MAX_DIMS] = {};    // as the engine takes them: NHWC once transposed
    std::int64_t strides[RKNN_MAX_DIMS] = {};  // byte step along each of `dims` from `data`
    std::size_t item_size = 0;                 // bytes per element
    bool contiguous = true;                    // the engine's bytes lie at `data` as they are
};

// '=' is native, '|' has no order (one-byte types); an explicit '<' or '>' is native when it names this
// machine's order, as it does in descriptors that unpickled arrays and ctypes buffers carry.
bool has_native_byte_order(const py::dtype& dtype) {
    constexpr char kNative = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? '<' : '>';
    const char order = dtype.byteorder();
    return order == '=' || order == '|' || order == kNative;
}

// NumPy's type number for each entry of the engine's type table, in the table's order. In native order
// np.dtype("int64") is NumPy's `long` on this platform, never the distinct `long long` type.
const std::array<int, std::size(vusk::rk::kTensorTypes)>& numpy_type_nums() {
    using Numbers = std::array<int, std::size(vusk::rk::kTensorTypes)>;
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<Numbers> storage;
    return storage
        .call_once_and_store_result([] {
            Numbers numbers{};
            for (std::size_t i = 0; i < numbers.size(); ++i) {
                numbers[i] = py::dtype(vusk::rk::kTensorTypes[i].name).num();
            }
            return numbers;
        })
        .get_stored();
}

rknn_tensor_type dtype_to_rknn(const py::dtype& dtype) {
    // The type number of a built-in type in native order. Not identity with the built-in descriptor
    // objects: an unpickled array (one that came through multiprocessing, say) or a ctypes buffer carries
    // an equal descriptor of its own. A byte-swapped descriptor, or the distinct 64-bit `long long` type
    // (its own type number), is still refused.
    if (has_native_byte_order(dtype)) {
        const auto& numbers = numpy_type_nums();
        for (std::size_t i = 0; i < numbers.size(); ++i) {
            if (dtype.num() == numbers[i]) return vusk::rk::kTensorTypes[i].type;
        }
    }
    throw std::runtime_error("Unsupported numpy dtype for RKNN input: " + std::string(py::str(dtype)) +
                             "; convert with .astype(np.float32)");
}

// A shape as NumPy prints it: (640, 640, 3), or (4,) for one dimension.
std::string numpy_shape_text(const py::array& array) {
    std::string text = "(";
    for (py::ssize_t i = 0; i < array.ndim(); ++i) text += (i ? ", " : "") + std::to_string(array.shape(i));
    return text + (array.ndim() == 1 ? ",)" : ")");
}

ParsedInput parse_array(const py::array& array, std::uint32_t expected_rank, bool batch) {
    if (!array) throw std::runtime_error("Input must be a numpy array");
    ParsedInput record;
    record.type = dtype_to_rknn(array.dtype());
    const auto rank = static_cast<std::size_t>(array.ndim());
    if (rank > RKNN_MAX_DIMS) throw std::runtime_error("Input rank is too large");
    if (expected_rank != 0 && expected_rank != rank) {
        // A frame as a camera or an image library gives it lacks only the batch axis.
        const char* hint = rank + 1 == expected_rank ? "; add the batch axis: frame[None]" : "";
        throw std::runtime_error("Input rank mismatch: expected " + std::to_string(expected_rank) + ", got " +
                                 std::to_string(rank) + " (shape " + numpy_shape_text(array) + ")" + hint);
    }
    if (batch && rank < 1) throw std::runtime_error("Batch input must have ndim >= 1");
    std::uint64_t elements = 1;
    for (std::size_t i = 0; i < rank; ++i) {
        const py::ssize_t extent = array.shape(static_cast<py::ssize_t>(i));
        if (extent < 0) throw std::runtime_error("Input shape contains negative dim");
        record.dims[i] = static_cast<std::uint32_t>(extent);
        record.strides[i] = static_cast<std::int64_t>(array.strides(static_cast<py::ssize_t>(i)));
        elements *= static_cast<std::uint64_t>(extent);
    }
    record.array = array;
    record.item_size = static_cast<std::size_t>(array.itemsize());
    record.size = static_cast<std::size_t>(elements * static_cast<std::uint64_t>(record.item_size));
    record.data = static_cast<const std::uint8_t*>(array.data());
    record.n_dims = static_cast<std::uint32_t>(rank);
    record.contiguous = is_c_order(record.dims, record.strides, record.n_dims, record.item_size);
    return record;
}

// Makes the record of a 4-D N, C, H, W array describe it in N, H, W, C order: the engine then gets the
// transposed bytes, copied once into its own buffer at submission. Nothing is copied here.
void view_nchw_as_nhwc(ParsedInput& record) {
    describe_nchw_as_nhwc(record.dims, record.strides);
    record.contiguous = is_c_order(record.dims, record.strides, 4, record.item_size);
}

// Views of records that are all contiguous: the engine copies their bytes in place.
std::vector<Engine::InputView> to_input_views(const std::vector<ParsedInput>& inputs) {
    std::vector<Engine::InputView> views;
    views.reserve(inputs.size());
    for (const auto& input : inputs) {
        Engine::InputView view{};
        view.data = input.data;
        view.size = input.size;
        view.type = input.type;
        view.n_dims = input.n_dims;
        for (std::size_t d = 0; d < RKNN_MAX_DIMS; ++d) view.dims[d] = input.dims[d];
        views.push_back(view);
    }
    return views;
}

// The engine's own buffer of one record, its bytes copied in C order; the array is only read, so this
// needs no interpreter lock.
Engine::OwnedInput to_owned_input(const ParsedInput& input) {
    Engine::OwnedInput owned{Engine::InputBuffer(input.size), input.type, input.n_dims, {}};
    std::copy(input.dims, input.dims + RKNN_MAX_DIMS, owned.dims);
    if (input.contiguous) {
        if (input.size != 0) std::memcpy(owned.bytes.data(), input.data, input.size);
    } else {
        const StridedBytes src{input.data, input.n_dims, input.dims, input.strides};
        copy_in_c_order(src, input.item_size, input.size, owned.bytes.data());
    }
    return owned;
}

// The NumPy dtype of an output buffer the engine handed over, as its attribute's type says: float32 values,
// or a quantised output's int8 or uint8 codes.
py::dtype output_dtype(const rknn_tensor_attr& attr) {
    if (attr.type == RKNN_TENSOR_INT8) return py::dtype::of<std::int8_t>();
    if (attr.type == RKNN_TENSOR_UINT8) return py::dtype::of<std::uint8_t>();
    return py::dtype::of<float>();
}

py::array make_output_array(const std::shared_ptr<float[]>& data, const rknn_tensor_attr& attr) {
    const std::size_t n = attr.n_dims;
    const py::dtype dtype = output_dtype(attr);
    std::vector<py::ssize_t> shape(n);
    std::vector<py::ssize_t> strides(n);
    py::ssize_t stride = dtype.itemsize();
    for (std::size_t i = n; i-- > 0;) {
        shape[i] = static_cast<py::ssize_t>(attr.dims[i]);
        strides[i] = stride;
        stride *= shape[i];
    }
    // The capsule is one more owner of the buffer, so the array stays valid after the engine,
    // or the whole session, has let go of it.
    auto owner = std::make_unique<std::shared_ptr<float[]>>(data);
    py::capsule base(owner.get(), [](void* p) { delete static_cast<std::shared_ptr<float[]>*>(p); });
    owner.release();
    return py::array(dtype, std::move(shape), std::move(strides), data.get(), base);
}

// A str, bytes or bytearray: a sequence of characters or bytes, which as a whole is one name or one text.
bool is_text(py::handle obj) {
    return PyUnicode_Check(obj.ptr()) || PyBytes_Check(obj.ptr()) || PyByteArray_Check(obj.ptr());
}

// An object NumPy takes as one array: an ndarray, a buffer (a memoryview, array.array) or an object with
// NumPy's array interface. A list or tuple is a list of inputs even where NumPy could make an array of it,
// and a text is no array.
bool is_array_like(py::handle obj) {
    if (py::isinstance<py::array>(obj)) return true;
    if (PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr()) || PyDict_Check(obj.ptr()) || is_text(obj)) {
        return false;
    }
    return PyObject_CheckBuffer(obj.ptr()) || py::hasattr(obj, "__array__") ||
           py::hasattr(obj, "__array_interface__") || py::hasattr(obj, "__array_struct__");
}

// One element of output_names as the name it stands for: a str (UTF-8), bytes or bytearray.
std::string output_name_of(py::handle item, Py_ssize_t position) {
    if (is_text(item)) {
        try {
            return py::cast<std::string>(item);
        } catch (const py::cast_error&) {
            PyErr_Clear();  // a str with a lone surrogate: no output can carry that name
        }
    }
    throw std::runtime_error("output_names must be a list of str; item " + std::to_string(position) + " is " +
                             (PyUnicode_Check(item.ptr()) ? "a str that UTF-8 cannot encode"
                                                          : std::string(Py_TYPE(item.ptr())->tp_name)));
}

std::vector<std::size_t> resolve_output_indices(py::handle output_names,
                                                const std::vector<std::string>& names) {
    std::vector<std::size_t> indices;
    if (output_names.is_none()) {
        for (std::size_t i = 0; i < names.size(); ++i) indices.push_back(i);
        return indices;
    }
    if (!PySequence_Check(output_names.ptr()))
        throw std::runtime_error("output_names must be a sequence or None");
    // A str is a sequence too, of one-letter names: "probs" would look up p, r, o, b and s.
    if (is_text(output_names)) {
        throw std::runtime_error("output_names must be a list of names, not a single " +
                                 std::string(Py_TYPE(output_names.ptr())->tp_name) +
                                 "; put the name in a list");
    }
    const Py_ssize_t length = PySequence_Size(output_names.ptr());
    if (length < 0) throw py::error_already_set();
    for (Py_ssize_t i = 0; i < length; ++i) {
        auto item = py::reinterpret_steal<py::object>(PySequence_GetItem(output_names.ptr(), i));
        if (!item) throw py::error_already_set();
        const std::string name = output_name_of(item, i);
        std::size_t j = 0;
        while (j < names.size() && names[j] != name) ++j;
        if (j == names.size()) throw std::runtime_error("Unknown output name: " + name);
        indices.push_back(j);
    }
    return indices;
}

py::list outputs_to_python(const OutputBuffers& outputs, const std::vector<rknn_tensor_attr>& attrs) {
    py::list result;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        // The engine gives one attribute per output; a short list must not be read past its end.
        if (i >= attrs.size()) throw std::runtime_error("Output index out of range");
        result.append(make_output_array(outputs[i], attrs[i]));
    }
    return result;
}

py::list build_outputs_by_indices(const std::vector<std::size_t>& indices, const OutputBuffers& outputs,
                                  const std::vector<rknn_tensor_attr>& attrs) {
    py::list result;
    for (std::size_t index : indices) {
        if (index >= outputs.size() || index >= attrs.size())
            throw std::runtime_error("Output index out of range");
        result.append(make_output_array(outputs[index], attrs[index]));
    }
    return result;
}

}  // namespace vusk::pybind_module
