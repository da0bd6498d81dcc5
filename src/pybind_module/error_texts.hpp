// Error texts that are not UTF-8, given to Python with their stray bytes escaped; included only by
// pybind_module.cpp.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "common.hpp"

namespace vusk::pybind_module {

// pybind11 gives an error text to Python as UTF-8, and one that is not (a file name that is not, within it)
// would arrive as an empty RuntimeError: such a text arrives with its stray bytes as \x escapes instead.
void translate_undecodable_errors(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::runtime_error& raised) {
        const std::string text = raised.what();
        const auto size = static_cast<Py_ssize_t>(text.size());
        auto message = py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(text.data(), size, nullptr));
        if (message || typeid(raised) != typeid(std::runtime_error)) {
            PyErr_Clear();
            throw;  // pybind11's own translation
        }
        PyErr_Clear();
        message =
            py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(text.data(), size, "backslashreplace"));
        PyErr_SetObject(PyExc_RuntimeError, message.ptr());
    }
}

void bind_error_texts() { py::register_exception_translator(&translate_undecodable_errors); }

}  // namespace vusk::pybind_module
