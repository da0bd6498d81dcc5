// The process-wide call trace and run gate that tests observe the runtime through.
#pragma once

#include <string>

namespace rksim {

// Appends one line (without its line end) to the trace.
void trace_line(const std::string& line);

// Returns at once while the gate is open; otherwise waits until a test opens it.
void wait_for_gate();

}  // namespace rksim
