// What every module part shares: pybind11's alias, the engine's names and the refusal of pickling; included
// only by the other parts.
#pragma once

// The parts, in namespace vusk::pybind_module, make one translation unit with pybind_module.cpp, which calls
// each area's bind_<area>() in turn. They define their functions rather than declare them, so a second
// translation unit that included them would define each one again: refused here, at compile time.
#ifndef VUSK_NIMBAT_PYBIND_MODULE
#error "the src/pybind_module/ parts belong to pybind_module.cpp alone"
#endif

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>  // every part converts std containers and optionals the same way

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../nimbat_async.hpp"

namespace py = pybind11;

// The module's plain C++ (src/module_plain/) and what it shares with the engine (src/nimbat_base/), which
// each part includes as it needs it.
namespace vusk::module_plain {}
namespace vusk::base {}

namespace vusk::pybind_module {

using namespace vusk::module_plain;
using namespace vusk::base;
using Engine = vusk::rk::AsyncNimbat;
using OutputBuffers = std::vector<std::shared_ptr<float[]>>;  // one per model output; empty on failure
// What a finished request hands back: its output buffers and the output attributes of that run.
using TaskResult = std::pair<OutputBuffers, std::vector<rknn_tensor_attr>>;

// pickle and copy refuse the class under its own name. Without these, protocols 0 and 1 and a bare
// __reduce__() call the base type's constructor on the object, which ends the process.
template <class Class>
void refuse_pickling(py::class_<Class>& cls, const char* name) {
    const std::string message = std::string("cannot pickle '") + name + "' object";
    cls.def(
           "__reduce__", [message](py::handle) -> py::object { throw py::type_error(message); },
           "__reduce__(self)\n--\n\nRefused: the object cannot be pickled or copied.")
        .def(
            "__reduce_ex__",
            [message](py::handle, py::handle) -> py::object { throw py::type_error(message); },
            py::arg("protocol"),
            "__reduce_ex__(self, protocol)\n--\n\nRefused: the object cannot be pickled or copied.");
}

}  // namespace vusk::pybind_module
