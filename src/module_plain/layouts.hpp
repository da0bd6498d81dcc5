// The layout option's texts as the engine's input layout, and whether the module transposes; plain C++, for
// the module and its C++ tests.
#pragma once

#include <stdexcept>
#include <string>

#include "option_values.hpp"

namespace vusk::module_plain {

// How a session takes 4-D inputs: the layout handed to the engine, and whether NCHW data is transposed to
// NHWC by the module on its way in (the software layouts).
struct LayoutChoice {
    vusk::base::InputLayout engine_layout;  // AsyncNimbat::Layout
    bool software_nchw;
};

// The choice a layout text names, in any case; throws for an unknown text.
inline LayoutChoice map_layout(const std::string& layout) {
    using Layout = vusk::base::InputLayout;
    const std::string text = lower_ascii(layout);
    if (text == "nchw" || text == "original") return {Layout::NCHW, false};
    if (text == "nchw_software" || text == "original_software") return {Layout::NHWC, true};
    if (text == "nhwc") return {Layout::NHWC, false};
    if (text == "any") return {Layout::ANY, false};
    throw std::runtime_error("Unknown layout: " + layout);
}

// The choice for a session with io_mem. There the engine writes each input into runtime memory in one pass
// that also transposes NCHW data, so a software layout hands NCHW data to the engine as it is: a transpose
// here would be a second pass over every input.
inline LayoutChoice with_io_mem(LayoutChoice choice) {
    if (choice.software_nchw) return {vusk::base::InputLayout::NCHW, false};
    return choice;
}

}  // namespace vusk::module_plain
