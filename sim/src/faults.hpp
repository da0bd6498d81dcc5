// The fault rules of one model and the call counters they share across its contexts.
#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "model.hpp"

namespace rksim {

// What a call offers for matching against fault rules.
struct CallInfo {
    Call call;
    std::optional<uint32_t> cmd;       // rknn_query's command
    std::optional<uint32_t> index;     // rknn_query's record index, when the record has one
    std::optional<float> first_value;  // rknn_run: first element of input 0 as float32, when set
};

// Counts calls against a model's rules. Shared by every context of the model; any thread may call it.
class FaultCounters {
  public:
    explicit FaultCounters(std::vector<FaultRule> rules)
        : rules_(std::move(rules)), seen_(rules_.size(), 0) {}

    // Counts the call against every rule it matches; returns the code of the first rule that fires, or
    // RKNN_SUCC when none does and the call should do its work.
    int check(const CallInfo& info);

  private:
    const std::vector<FaultRule> rules_;
    std::mutex mutex_;            // guards seen_
    std::vector<uint64_t> seen_;  // matching calls so far, one counter per rule
};

}  // namespace rksim
