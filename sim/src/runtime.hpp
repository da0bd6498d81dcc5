// Loaded models and runtime contexts: who shares what, and the registries that find them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cores.hpp"
#include "faults.hpp"
#include "graph.hpp"
#include "memory.hpp"
#include "model.hpp"
#include "tensor.hpp"

namespace rksim {

// One parsed model file with its view of the process's cores and its fault counters. Every context loaded
// from the same bytes (or duplicated from one) holds it through a shared pointer; any thread may use it.
struct LoadedModel {
    explicit LoadedModel(Model m)
        : model(std::move(m)), cores(model.cores, model.auto_core), faults(model.faults) {}
    const Model model;
    CorePool cores;
    FaultCounters faults;
};

// One runtime context. Owned by the context registry until rknn_destroy; a context's calls come from one
// thread at a time, so its state needs no lock.
struct Context {
    uint64_t id = 0;
    std::shared_ptr<LoadedModel> loaded;
    uint32_t core_mask = RKNN_NPU_CORE_AUTO;
    std::vector<Shape> shapes;          // current shape of each input, native order
    std::vector<Shape> output_shapes;   // what the outputs get for `shapes`, when computable
    std::string output_error;           // why they cannot be computed for `shapes`; empty if they can
    InputTensors inputs;                // converted inputs; unset until rknn_inputs_set or a run
                                        // through memory
    float first_given = 0;              // input 0's first element as given (before normalisation), for the
                                        // fault rules; meaningful while inputs[0] is set
    std::vector<Tensor> results;        // outputs of the last run; empty unless it succeeded
    std::vector<Tensor> spare_results;  // storage of earlier outputs, for the next run to reuse
    CustomOps custom_ops;               // registered with rknn_register_custom_ops
    std::map<void*, std::unique_ptr<unsigned char[]>> runtime_buffers;  // rknn_outputs_get allocated
    MemoryIo io;  // memories made here and their bindings

    const Model& model() const { return loaded->model; }

    // Sets new input shapes and recomputes the output shapes they give.
    void apply_shapes(std::vector<Shape> new_shapes);
};

// Returns the loaded model for these bytes, parsing them only when no live context shares them already.
// Throws ModelError when the file is unusable.
std::shared_ptr<LoadedModel> load_model(const char* data, size_t size);

// Makes a context for `loaded` with its initial shapes, registers it and returns it with a fresh id.
std::shared_ptr<Context> create_context(std::shared_ptr<LoadedModel> loaded);

// The live context with this handle, or null.
std::shared_ptr<Context> find_context(uint64_t handle);

// Unregisters a context; false when there is none with this handle.
bool remove_context(uint64_t handle);

}  // namespace rksim
