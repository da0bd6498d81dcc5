// One request on its way into the engine, tried once per call; included only by pybind_module.cpp.
#pragma once

#include <stdexcept>
#include <vector>

#include "arrays.hpp"
#include "common.hpp"
#include "entry_guard.hpp"
#include "python_completion.hpp"

namespace vusk::pybind_module {

// The engine inputs of one request. When every record can be read in place the engine copies them
// from views; otherwise the first try builds the engine's own buffers (transposed or gathered from a
// strided array, one copy each) and a refused try keeps them for the next. The records own the arrays
// and must outlive it. Used by one thread at a time, without the interpreter lock.
class EngineRequest {
  public:
    EngineRequest(Engine& engine, const std::vector<ParsedInput>& inputs) : engine_(engine), inputs_(inputs) {
        for (const auto& input : inputs) all_contiguous_ = all_contiguous_ && input.contiguous;
        if (all_contiguous_) views_ = to_input_views(inputs);
    }

    // One submission attempt: true when the engine queued the task, false when it refused for now.
    // Invalid input throws the engine's std::runtime_error, a closed session kSessionClosed.
    bool try_submit(const Engine::TaskCallback& completion) {
        try {
            if (all_contiguous_) return engine_.asyncInferenceDyn(completion, views_).has_value();
            own_inputs();
            return engine_.asyncInferenceOwned(completion, owned_).has_value();
        } catch (const Engine::Closed&) {
            throw std::runtime_error(kSessionClosed);
        }
    }

    // The same for a completion made by make_python_completion, marked accepted when the engine takes it: its
    // state is read only once the last copy of the completion goes, after every attempt.
    bool try_submit(const PythonCompletion& completion) {
        completion.state->accepted = true;
        bool queued = false;
        try {
            queued = try_submit(completion.callback);
        } catch (...) {
            completion.state->accepted = false;
            throw;
        }
        completion.state->accepted = queued;
        return queued;
    }

    // The submission of a live source's frame (Engine::asyncInferenceLatest): queued now, or kept in the
    // engine's frame slot, whose `replaced` tells the completion if it is let go; taken either way.
    void submit_latest(const PythonCompletion& completion) {
        completion.state->accepted = true;
        try {
            own_inputs();
            engine_.asyncInferenceLatest(completion.callback, completion.replaced, owned_);
        } catch (const Engine::Closed&) {
            completion.state->accepted = false;
            throw std::runtime_error(kSessionClosed);
        } catch (...) {
            completion.state->accepted = false;
            throw;
        }
    }

  private:
    void own_inputs() {
        if (!owned_.empty()) return;
        owned_.reserve(inputs_.size());
        for (const auto& input : inputs_) owned_.push_back(to_owned_input(input));
    }

    Engine& engine_;
    const std::vector<ParsedInput>& inputs_;  // the caller's records, read to build owned_
    bool all_contiguous_ = true;              // views_ are used, owned_ never built
    std::vector<Engine::InputView> views_;    // borrowed from inputs_ when all_contiguous_
    std::vector<Engine::OwnedInput> owned_;   // built on the first try otherwise; taken by the engine
};

}  // namespace vusk::pybind_module
