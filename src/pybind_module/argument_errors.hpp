// One-line TypeErrors for calls whose arguments fit no binding: each argument shown by its type (and an
// array by its shape and dtype), never by its contents, which pybind11's own message prints in full.
#pragma once

#include <pybind11/numpy.h>

#include <string>
#include <vector>

#include "common.hpp"

namespace vusk::pybind_module {

// The placeholder of a binding that is tried only in pybind11's second pass, the one that allows
// conversions: by then every call the real binding takes, converted or not, has been taken.
struct SecondPassArgument {
    py::object given;  // the first positional argument, or missing_positional() when there was none
};

// The default of SecondPassArgument: no positional argument was given. Never released.
py::handle missing_positional() {
    static PyObject* const missing = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    return missing;
}

}  // namespace vusk::pybind_module

namespace pybind11::detail {
template <>
struct type_caster<vusk::pybind_module::SecondPassArgument> {
    PYBIND11_TYPE_CASTER(vusk::pybind_module::SecondPassArgument, const_name("object"));
    bool load(handle src, bool convert) {
        if (!convert) return false;  // the first pass, without conversions, is the real binding's
        value.given = reinterpret_borrow<object>(src);
        return true;
    }
    static handle cast(const vusk::pybind_module::SecondPassArgument&, return_value_policy, handle) {
        return none().release();
    }
};
}  // namespace pybind11::detail

namespace vusk::pybind_module {

// An argument as a message may show it: a short scalar or text by its repr, anything else by its type, an
// array (or any object with a shape and a dtype) with those, a container with its length.
std::string describe_argument(py::handle obj) {
    const bool scalar = obj.is_none() || PyBool_Check(obj.ptr()) || PyLong_Check(obj.ptr()) ||
                        PyFloat_Check(obj.ptr()) ||
                        ((PyUnicode_Check(obj.ptr()) || PyBytes_Check(obj.ptr())) && py::len(obj) <= 40);
    if (scalar) {
        try {
            const std::string text = py::repr(obj);
            if (text.size() <= 60) return text;
        } catch (const py::error_already_set&) {
        }
    }
    const py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr()));
    std::string text = py::str(type.attr("__qualname__"));
    const py::object module = py::getattr(type, "__module__", py::none());
    if (py::isinstance<py::str>(module) && py::cast<std::string>(module) != "builtins")
        text = py::cast<std::string>(module) + "." + text;
    try {
        if (py::hasattr(obj, "shape") && py::hasattr(obj, "dtype")) {
            return text + " of shape " + std::string(py::str(obj.attr("shape"))) + " and dtype " +
                   std::string(py::str(obj.attr("dtype")));
        }
        if (PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr()) || PyDict_Check(obj.ptr()) ||
            PyUnicode_Check(obj.ptr()) || PyBytes_Check(obj.ptr()) || PyByteArray_Check(obj.ptr())) {
            return text + " of length " + std::to_string(py::len(obj));
        }
    } catch (const py::error_already_set&) {
    }
    return text;
}

// The TypeError of a call to `name`, whose signature is `text_signature` ("($self, a, b=1)"), that no binding
// took: an unknown keyword, too many arguments, or an argument of a type the binding cannot take.
[[noreturn]] void refuse_arguments(const std::string& name, const std::string& text_signature,
                                   const std::vector<py::object>& positional, const py::kwargs& keywords) {
    // "($self, a, b=1, **kwargs)" -> "a, b=1, **kwargs", the names a and b, and whether any keyword goes.
    std::string inner = text_signature.substr(1, text_signature.size() >= 2 ? text_signature.size() - 2 : 0);
    std::string parameters;
    std::vector<std::string> names;
    std::vector<bool> required;  // of each of `names`: it has no default
    bool any_keyword = false;
    for (std::size_t start = 0; start < inner.size();) {
        std::size_t end = inner.find(", ", start);
        if (end == std::string::npos) end = inner.size();
        const std::string parameter = inner.substr(start, end - start);
        start = end + 2;
        if (parameter == "$self" || parameter == "self") continue;
        parameters += (parameters.empty() ? "" : ", ") + parameter;
        if (parameter.rfind("**", 0) == 0) any_keyword = true;
        if (parameter.front() == '*' || parameter == "/") continue;
        names.push_back(parameter.substr(0, parameter.find('=')));
        required.push_back(parameter.find('=') == std::string::npos);
    }
    const std::string usage = "; call it as " + name + "(" + parameters + ")";
    for (const auto& item : keywords) {
        const std::string keyword = py::str(item.first);
        bool known = false;
        for (const auto& n : names) known = known || n == keyword;
        if (!known && !any_keyword)
            throw py::type_error(name + "() got an unexpected keyword argument '" + keyword + "'" + usage);
    }
    if (positional.size() > names.size()) {
        throw py::type_error(name + "() takes at most " + std::to_string(names.size()) + " arguments (" +
                             std::to_string(positional.size()) + " given)" + usage);
    }
    for (std::size_t i = positional.size(); i < names.size(); ++i) {
        if (required[i] && !keywords.contains(py::str(names[i]))) {
            throw py::type_error(name + "() missing required argument '" + names[i] + "'" + usage);
        }
    }
    std::string given;
    for (const auto& argument : positional)
        given += (given.empty() ? "" : ", ") + describe_argument(argument);
    for (const auto& item : keywords) {
        given += (given.empty() ? "" : ", ") + std::string(py::str(item.first)) + "=" +
                 describe_argument(item.second);
    }
    throw py::type_error(name + "() got arguments of the wrong type (" + given + ")" + usage);
}

// Adds to the method `name` of `cls` a last binding that takes any call the real one refused and raises
// refuse_arguments' one line instead of pybind11's message, which prints every argument in full.
template <class Class>
void refuse_bad_arguments(py::class_<Class>& cls, const char* name) {
    const std::string method =
        std::string(name) == "__init__" ? std::string(py::str(cls.attr("__name__"))) : std::string(name);
    const std::string signature = py::str(py::getattr(cls.attr(name), "__text_signature__", py::str("()")));
    cls.def(
        name,
        [method, signature](py::handle /*self*/, SecondPassArgument first, const py::args& rest,
                            const py::kwargs& keywords) {
            std::vector<py::object> positional;
            if (!first.given.is(missing_positional())) positional.push_back(first.given);
            for (const auto& item : rest) positional.push_back(py::reinterpret_borrow<py::object>(item));
            refuse_arguments(method, signature, positional, keywords);
        },
        py::arg("__vusk_first") = py::reinterpret_borrow<py::object>(missing_positional()));
}

// The one-line refusals on the session's calls that take arrays or a model's bytes, once their bindings are
// made (a template, as session.hpp includes this part).
template <class Session>
void bind_argument_errors(py::class_<Session>& session) {
    for (const char* name : {"__init__", "run", "run_async", "run_pipeline", "submit"})
        refuse_bad_arguments(session, name);
}

}  // namespace vusk::pybind_module
