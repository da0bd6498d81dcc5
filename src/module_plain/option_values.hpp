// The values of provider_options as text and numbers, and the configuration they fill; plain C++, for the
// module and its C++ tests.
#pragma once

#include <rknn_api.h>

#include <cctype>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "../nimbat_base/engine_options.hpp"

namespace vusk::module_plain {

// Everything a session is configured with; filled once by parse_session_config and then only read.
struct SessionConfig {
    std::string layout = "nchw_software";  // as given; the session makes engine.layout from it
    vusk::base::EngineOptions engine;  // AsyncNimbat::Options, at the engine's defaults until a key is read
    std::vector<std::string> custom_op_paths;
    bool load_custom_ops_from_default_path = false;
};

inline std::string trim_string(const std::string& text) {
    auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && is_space(text[begin])) ++begin;
    while (end > begin && is_space(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

inline std::string lower_ascii(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Base-10 signed 64-bit integer with an optional sign that must consume the whole text.
inline std::optional<std::int64_t> parse_decimal_int64(const std::string& text) {
    const char* begin = text.data();
    const char* end = begin + text.size();
    // from_chars takes a leading '-' but not '+'; strip the '+' and insist on a digit after it,
    // so that "+-5" is not taken for -5.
    if (begin != end && *begin == '+') {
        ++begin;
        if (begin == end || !std::isdigit(static_cast<unsigned char>(*begin))) return std::nullopt;
    }
    std::int64_t value = 0;
    auto [ptr, ec] = std::from_chars(begin, end, value, 10);
    if (ec != std::errc{} || ptr != end || begin == end) return std::nullopt;
    return value;
}

// A boolean written as text, in any case and with spaces around it; nothing for any other text.
inline std::optional<bool> parse_bool_text(const std::string& text) {
    const std::string word = lower_ascii(trim_string(text));
    if (word == "1" || word == "true" || word == "on" || word == "yes") return true;
    if (word == "0" || word == "false" || word == "off" || word == "no") return false;
    return std::nullopt;
}

inline std::size_t checked_schedule_value(std::int64_t value) {
    if (value < 0) throw std::runtime_error("schedule values must be >= 0");
    return static_cast<std::size_t>(value);
}

inline std::vector<std::size_t> parse_schedule_text(std::string text) {
    for (char& c : text) {
        if (c == '[' || c == ']' || c == ',') c = ' ';
    }
    std::vector<std::size_t> cores;
    std::size_t pos = 0;
    while (pos < text.size()) {
        while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
        std::size_t end = pos;
        while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
        if (end == pos) break;
        auto value = parse_decimal_int64(text.substr(pos, end - pos));
        if (!value) throw std::runtime_error("schedule must contain integers");
        cores.push_back(checked_schedule_value(*value));
        pos = end;
    }
    return cores;
}

inline std::string schedule_text(const std::vector<std::size_t>& schedule) {
    std::string cores;
    for (std::size_t core : schedule) cores += (cores.empty() ? "" : ",") + std::to_string(core);
    return cores;
}

// The tp_mode texts and their core masks; read both ways, by parse_tp_mode_text and by tp_mode_text.
inline constexpr std::pair<const char*, rknn_core_mask> kTpModes[] = {
    {"auto", RKNN_NPU_CORE_AUTO},   {"all", RKNN_NPU_CORE_ALL}, {"0", RKNN_NPU_CORE_0},
    {"1", RKNN_NPU_CORE_1},         {"2", RKNN_NPU_CORE_2},     {"0,1", RKNN_NPU_CORE_0_1},
    {"0,1,2", RKNN_NPU_CORE_0_1_2},
};

inline rknn_core_mask parse_tp_mode_text(const std::string& value) {
    const std::string text = lower_ascii(trim_string(value));
    for (const auto& [mode, mask] : kTpModes) {
        if (text == mode) return mask;
    }
    throw std::runtime_error("invalid tp_mode: '" + text +
                             "', expected one of: auto, all, 0, 1, 2, 0,1, 0,1,2");
}

inline std::string tp_mode_text(rknn_core_mask mask) {
    for (const auto& [mode, known] : kTpModes) {
        if (known == mask) return mode;
    }
    return std::to_string(static_cast<int>(mask));  // not reached: every mask comes from kTpModes
}

// output_type's texts: "float32" (every output as float32 values) or "native" (quantised outputs as codes).
inline bool parse_output_type_text(const std::string& text) {
    const std::string value = lower_ascii(trim_string(text));
    if (value == "float32") return false;
    if (value == "native") return true;
    throw std::runtime_error("output_type must be float32 or native, not '" + text + "'");
}

inline std::string output_type_text(bool native_outputs) { return native_outputs ? "native" : "float32"; }

inline std::size_t checked_max_queue_size(std::int64_t size) {
    if (size <= 0) throw std::runtime_error("max_queue_size must be > 0");
    return static_cast<std::size_t>(size);
}

inline int checked_threads_per_core(std::int64_t threads) {
    if (threads <= 0) throw std::runtime_error("threads_per_core must be > 0");
    // The engine keeps the count in an int; refuse what it cannot hold instead of wrapping.
    if (threads > std::numeric_limits<int>::max()) {
        throw std::runtime_error("threads_per_core must be <= " +
                                 std::to_string(std::numeric_limits<int>::max()));
    }
    return static_cast<int>(threads);
}

// What the keys leave to be decided together once all are read: schedule and tp_mode exclude each other, and
// without either every context gets the automatic core mask.
inline void settle_core_choice(SessionConfig& config) {
    // Only tp_mode sets a core mask and only schedule a schedule, which is never empty.
    if (config.engine.schedule && config.engine.core_mask) {
        throw std::runtime_error("provider_options 'tp_mode' conflicts with 'schedule'; set only one.");
    }
    if (!config.engine.schedule && !config.engine.core_mask) config.engine.core_mask = RKNN_NPU_CORE_AUTO;
}

}  // namespace vusk::module_plain
