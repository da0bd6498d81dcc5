// Fault rule matching: a rule lets `after` matching calls through, then fires `times` times.
#include "faults.hpp"

#include <string>

namespace rksim {
namespace {

bool matches(const FaultRule& rule, const CallInfo& info) {
    if (rule.call != info.call) return false;
    if (rule.cmd && rule.cmd != info.cmd) return false;
    if (rule.index && rule.index != info.index) return false;
    if (rule.when_first_value && rule.when_first_value != info.first_value) return false;
    return true;
}

}  // namespace

int FaultCounters::check(const CallInfo& info) {
    if (rules_.empty()) return RKNN_SUCC;
    std::lock_guard<std::mutex> lock(mutex_);
    int code = RKNN_SUCC;
    for (size_t i = 0; i < rules_.size(); ++i) {
        const FaultRule& rule = rules_[i];
        if (!matches(rule, info)) continue;
        uint64_t seen = seen_[i]++;
        bool fires = seen >= rule.after && (!rule.times || seen - rule.after < *rule.times);
        if (fires && code == RKNN_SUCC) code = rule.code;
    }
    return code;
}

}  // namespace rksim

extern "C" const char* rknn_sim_call_names(void) {
    // Built once and never freed, so a call made during static destruction still finds it.
    static const std::string* names = [] {
        auto* text = new std::string;
        for (const char* name : rksim::kCallNames) {
            if (!text->empty()) *text += '\n';
            *text += name;
        }
        return text;
    }();
    return names->c_str();
}
