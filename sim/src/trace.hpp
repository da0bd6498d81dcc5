// The process-wide call trace and run gate that tests observe the runtime through.
#pragma once

#include <string_view>

namespace rksim {

// Appends one line (without its line end) to the trace. A line of up to kTraceLineRoom bytes allocates
// nothing, so it cannot fail for want of memory.
void trace_line(std::string_view line);

constexpr size_t kTraceLineRoom = 4096;

// Returns at once while the gate is open; otherwise waits until a test opens it.
void wait_for_gate();

}  // namespace rksim
