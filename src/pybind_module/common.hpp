// What every module part shares: pybind11's alias and the engine's names; included only by the other parts.
#pragma once

// The parts live in an unnamed namespace: a second translation unit would get its own PythonGate, which the
// atexit hook of pybind_module.cpp never closes.
#ifndef VUSK_NIMBAT_PYBIND_MODULE
#error "the src/pybind_module/ parts belong to pybind_module.cpp alone"
#endif

#include <pybind11/pybind11.h>

#include <memory>
#include <utility>
#include <vector>

#include "../nimbat_async.hpp"

namespace py = pybind11;

// The module's plain C++ (src/module_plain/) and what it shares with the engine (src/nimbat_base/), which
// each part includes as it needs it.
namespace vusk::module_plain {}
namespace vusk::base {}

namespace {

using namespace vusk::module_plain;
using namespace vusk::base;
using Engine = vusk::rk::AsyncNimbat;
using OutputBuffers = std::vector<std::shared_ptr<float[]>>;  // one per model output; empty on failure
// What a finished request hands back: its output buffers and the output attributes of that run.
using TaskResult = std::pair<OutputBuffers, std::vector<rknn_tensor_attr>>;

}  // namespace
