// The engine's options and its input layout: plain data below both the engine and the module.
#pragma once

#include <rknn_api.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace vusk::base {

// How 4-D inputs are described to the runtime and bound (AsyncNimbat::Layout).
enum class InputLayout : int32_t { NCHW = 0, NHWC = 1, ANY = 2 };

// What an engine starts with (AsyncNimbat::Options): each field at the value a session opened without
// provider_options uses. The engine's constructor copies it; the copy is fixed from then on.
struct EngineOptions {
    InputLayout layout = InputLayout::NHWC;  // how 4-D inputs are described and bound
    std::size_t max_queue_size = 3;          // submissions are refused at this many queued tasks
    int threads_per_core = 1;                // workers, each with a context of its own, per selected core
    bool sequential_callbacks = true;        // completions run in task id order, else as tasks finish
    // Task k runs on core schedule[k % size], one core per context; none: one core slot for every worker.
    std::optional<std::vector<std::size_t>> schedule;
    std::optional<rknn_core_mask> core_mask;  // every context's mask without a schedule; none: automatic
    bool enable_pacing = false;               // submissions are spaced by the average run time per core
    bool disable_dup_context = false;         // extra contexts come from rknn_init, not from the first
    // Inputs and outputs go through runtime memory each context makes at start-up (see the constructor).
    bool io_mem = false;
    // A quantised input's array is its codes, of the model's own type, handed over as they are (the normal
    // path's pass_through 1, or memory of that type); other types are refused. Off: arrays are values.
    bool pass_through = false;
    // A quantised output comes back as its int8 or uint8 codes (want_float 0, or memory of that type), with
    // no conversion anywhere. Off: every output as float32 values.
    bool native_outputs = false;
    // rknn_init leaves the runtime's default: it raises the whole process to nice -19. False passes
    // RKNN_FLAG_DISABLE_PROC_HIGH_PRIORITY, so the process keeps its own priority.
    bool high_process_priority = true;
};

}  // namespace vusk::base
