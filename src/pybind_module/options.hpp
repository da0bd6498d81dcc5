// provider_options, run_options: Python values read into SessionConfig and back; included only by
// pybind_module.cpp.
#pragma once

#include <rknn_api.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "../module_plain/option_values.hpp"
#include "common.hpp"

namespace vusk::pybind_module {

std::string type_name(py::handle value) { return Py_TYPE(value.ptr())->tp_name; }

// The text of a str (UTF-8), bytes or bytearray. Anything else fails with "<what> must be <needs>, not
// <type>", a str that UTF-8 cannot encode (a lone surrogate) with a message of its own.
std::string text_value(py::handle value, const std::string& what, const std::string& needs = "a str") {
    const bool text =
        PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr());
    if (!text) throw std::runtime_error(what + " must be " + needs + ", not " + type_name(value));
    try {
        return py::cast<std::string>(value);
    } catch (const py::cast_error&) {
        PyErr_Clear();
        throw std::runtime_error(what + " must be a str that UTF-8 can encode");
    }
}

// A Python int as 64 bits, or nothing when it does not fit.
std::optional<std::int64_t> int64_value(py::handle value) {
    int overflow = 0;
    const long long result = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow != 0) return std::nullopt;
    if (result == -1 && PyErr_Occurred()) throw py::error_already_set();
    return static_cast<std::int64_t>(result);
}

std::int64_t parse_int_like(py::handle value, const std::string& name) {
    if (PyLong_Check(value.ptr())) {
        if (auto parsed = int64_value(value)) return *parsed;
        throw std::runtime_error(name + " must be an integer from " +
                                 std::to_string(std::numeric_limits<std::int64_t>::min()) + " to " +
                                 std::to_string(std::numeric_limits<std::int64_t>::max()));
    }
    if (PyUnicode_Check(value.ptr())) {
        if (auto parsed = parse_decimal_int64(trim_string(text_value(value, name)))) return *parsed;
    }
    throw std::runtime_error(name + " must be an integer");
}

bool parse_bool_like(py::handle value, const std::string& name) {
    if (PyBool_Check(value.ptr())) {
        return value.ptr() == Py_True;
    }
    if (PyLong_Check(value.ptr())) {
        if (auto parsed = int64_value(value)) return *parsed != 0;
    } else if (PyUnicode_Check(value.ptr())) {
        if (auto parsed = parse_bool_text(text_value(value, name))) return *parsed;
    }
    throw std::runtime_error(name + " must be a boolean");
}

std::vector<std::size_t> parse_schedule_like(py::handle value) {
    std::vector<std::size_t> cores;
    if (PyLong_Check(value.ptr())) {
        cores.push_back(checked_schedule_value(parse_int_like(value, "schedule")));
    } else if (PyUnicode_Check(value.ptr())) {
        cores = parse_schedule_text(text_value(value, "schedule"));
    } else if (PySequence_Check(value.ptr())) {
        const Py_ssize_t length = PySequence_Size(value.ptr());
        if (length < 0) throw py::error_already_set();
        for (Py_ssize_t i = 0; i < length; ++i) {
            auto item = py::reinterpret_steal<py::object>(PySequence_GetItem(value.ptr(), i));
            if (!item) throw py::error_already_set();
            cores.push_back(checked_schedule_value(parse_int_like(item, "schedule")));
        }
    } else {
        throw std::runtime_error("schedule must be an integer, string, or sequence");
    }
    if (cores.empty()) throw std::runtime_error("schedule must not be empty");
    return cores;
}

rknn_core_mask parse_tp_mode_like(py::handle value) {
    if (!PyUnicode_Check(value.ptr())) throw std::runtime_error("tp_mode must be a string");
    return parse_tp_mode_text(text_value(value, "tp_mode"));
}

std::string parse_path_like(py::handle value, const std::string& name) {
    std::string text;
    try {
        py::object path = py::module_::import("os").attr("fspath")(value);
        text = py::cast<std::string>(path);
    } catch (const py::error_already_set&) {
        throw std::runtime_error(name + " must be a path-like object or string");
    } catch (const py::cast_error&) {
        throw std::runtime_error(name + " must be a path-like object or string");
    }
    // dlopen would see only the part before the NUL, and load another library than the one named.
    if (text.find('\0') != std::string::npos) throw py::value_error("embedded null byte");
    return text;
}

std::vector<std::string> parse_paths_like(py::handle value, const std::string& name) {
    if (PyUnicode_Check(value.ptr()) || py::hasattr(value, "__fspath__")) {
        return {parse_path_like(value, name)};
    }
    if (PySequence_Check(value.ptr())) {
        const Py_ssize_t length = PySequence_Size(value.ptr());
        if (length < 0) throw py::error_already_set();
        std::vector<std::string> paths;
        for (Py_ssize_t i = 0; i < length; ++i) {
            auto item = py::reinterpret_steal<py::object>(PySequence_GetItem(value.ptr(), i));
            if (!item) throw py::error_already_set();
            paths.push_back(parse_path_like(item, name));
        }
        return paths;
    }
    throw std::runtime_error(name + " must be a path-like object or sequence of path-like objects");
}

py::dict extract_provider_options(py::handle provider_options) {
    if (provider_options.is_none()) return py::dict();
    if (PyDict_Check(provider_options.ptr())) return py::reinterpret_borrow<py::dict>(provider_options);
    if (PySequence_Check(provider_options.ptr())) {
        const Py_ssize_t length = PySequence_Size(provider_options.ptr());
        if (length < 0) throw py::error_already_set();
        if (length == 0) return py::dict();
        auto first = py::reinterpret_steal<py::object>(PySequence_GetItem(provider_options.ptr(), 0));
        if (!first) throw py::error_already_set();
        if (PyDict_Check(first.ptr())) return py::reinterpret_borrow<py::dict>(first);
    }
    throw std::runtime_error("provider_options must be a dict or a sequence whose first element is a dict");
}

py::object bool_text(bool value) { return py::str(value ? "true" : "false"); }

py::object paths_list(const std::vector<std::string>& paths) {
    py::list list;
    for (const auto& path : paths) list.append(path);
    return std::move(list);
}

// One provider_options key: how its value goes into the configuration, how it comes back out and what
// the constructor's docstring says of it.
struct OptionKey {
    const char* name;
    void (*apply)(SessionConfig& config, const std::string& key, const py::object& value);
    // The value in effect, in a form apply reads back to the same configuration, or None: schedule and
    // tp_mode while the other one is in effect. Null for an alias, which the key after it reports.
    py::object (*format)(const SessionConfig& config);
    // What the key does, for the docstring; null for an alias, which the key after it documents.
    const char* doc;
};

void apply_paths(SessionConfig& config, const std::string& key, const py::object& value) {
    for (auto& path : parse_paths_like(value, key)) config.custom_op_paths.push_back(std::move(path));
}

void apply_default_path(SessionConfig& config, const std::string& key, const py::object& value) {
    config.load_custom_ops_from_default_path = parse_bool_like(value, key);
}

// Every key provider_options takes, in the order the error for an unknown key lists them.
constexpr OptionKey kOptionKeys[] = {
    {"layout",
     [](SessionConfig& c, const std::string&, const py::object& v) {
         c.layout =
             text_value(v, "layout", "a str (nchw, original, nchw_software, original_software, nhwc or any)");
     },
     [](const SessionConfig& c) -> py::object { return py::str(lower_ascii(c.layout)); },
     "how 4-D inputs are given: nchw_software or original_software (NCHW, transposed here), nchw or "
     "original, nhwc, any."},
    {"max_queue_size",
     [](SessionConfig& c, const std::string&, const py::object& v) {
         c.engine.max_queue_size = checked_max_queue_size(parse_int_like(v, "max_queue_size"));
     },
     [](const SessionConfig& c) -> py::object { return py::str(std::to_string(c.engine.max_queue_size)); },
     "requests that may wait for a worker."},
    {"threads_per_core",
     [](SessionConfig& c, const std::string&, const py::object& v) {
         c.engine.threads_per_core = checked_threads_per_core(parse_int_like(v, "threads_per_core"));
     },
     [](const SessionConfig& c) -> py::object { return py::str(std::to_string(c.engine.threads_per_core)); },
     "workers, each with its own context, per core."},
    {"sequential_callbacks",
     [](SessionConfig& c, const std::string& k, const py::object& v) {
         c.engine.sequential_callbacks = parse_bool_like(v, k);
     },
     [](const SessionConfig& c) { return bool_text(c.engine.sequential_callbacks); },
     "completions in submission order."},
    {"schedule",
     [](SessionConfig& c, const std::string&, const py::object& v) {
         c.engine.schedule = parse_schedule_like(v);
     },
     [](const SessionConfig& c) -> py::object {
         if (!c.engine.schedule) return py::none();
         return py::str(schedule_text(*c.engine.schedule));
     },
     "NPU cores to use, e.g. '0,1,2'; request k runs on schedule[k % len]. Without it the session has "
     "threads_per_core workers in all."},
    {"tp_mode",
     [](SessionConfig& c, const std::string&, const py::object& v) {
         c.engine.core_mask = parse_tp_mode_like(v);
     },
     [](const SessionConfig& c) -> py::object {
         if (c.engine.schedule) return py::none();
         return py::str(tp_mode_text(c.engine.core_mask.value_or(RKNN_NPU_CORE_AUTO)));
     },
     "every context's core mask when there is no schedule: auto, all, 0, 1, 2, 0,1 or 0,1,2."},
    {"enable_pacing",
     [](SessionConfig& c, const std::string& k, const py::object& v) {
         c.engine.enable_pacing = parse_bool_like(v, k);
     },
     [](const SessionConfig& c) { return bool_text(c.engine.enable_pacing); },
     "space submissions by the measured run time."},
    {"disable_dup_context",
     [](SessionConfig& c, const std::string& k, const py::object& v) {
         c.engine.disable_dup_context = parse_bool_like(v, k);
     },
     [](const SessionConfig& c) { return bool_text(c.engine.disable_dup_context); },
     "load the model afresh for each extra context."},
    {"io_mem",
     [](SessionConfig& c, const std::string& k, const py::object& v) {
         c.engine.io_mem = parse_bool_like(v, k);
     },
     [](const SessionConfig& c) { return bool_text(c.engine.io_mem); },
     "inputs and outputs through the runtime's own memory, which each context makes at start-up: no "
     "conversion on the CPU, and outputs that are views of that memory (4-D outputs read from the NPU's "
     "blocks are arrays of their own)."},
    {"pass_through",
     [](SessionConfig& c, const std::string& k, const py::object& v) {
         c.engine.pass_through = parse_bool_like(v, k);
     },
     [](const SessionConfig& c) { return bool_text(c.engine.pass_through); },
     "quantised inputs take arrays of the model's own type (get_input_details()), handed over as codes; "
     "any other dtype is refused."},
    {"output_type",
     [](SessionConfig& c, const std::string&, const py::object& v) {
         c.engine.native_outputs =
             parse_output_type_text(text_value(v, "output_type", "a str (float32 or native)"));
     },
     [](const SessionConfig& c) -> py::object { return py::str(output_type_text(c.engine.native_outputs)); },
     "float32, every output as float32 values (quantised ones dequantised), or native, quantised outputs "
     "as their int8 or uint8 codes with no conversion anywhere (dequantize(codes, details) gives the "
     "float32 values)."},
    {"process_priority",
     [](SessionConfig& c, const std::string&, const py::object& v) {
         const std::string text = text_value(v, "process_priority", "a str (high or normal)");
         if (text != "high" && text != "normal")
             throw std::runtime_error("invalid process_priority: '" + text + "', expected high or normal");
         c.engine.high_process_priority = text == "high";
     },
     [](const SessionConfig& c) -> py::object {
         return py::str(c.engine.high_process_priority ? "high" : "normal");
     },
     "high (the runtime's default: loading the model sets the whole process's nice value to -19) or "
     "normal (the process keeps its priority)."},
    {"custom_op_path", apply_paths, nullptr, nullptr},
    // A list: a text would be read back as one path.
    {"custom_op_paths", apply_paths, [](const SessionConfig& c) { return paths_list(c.custom_op_paths); },
     "custom operator plugins to load."},
    {"custom_op_default_path", apply_default_path, nullptr, nullptr},
    {"load_custom_ops_from_default_path", apply_default_path,
     [](const SessionConfig& c) { return bool_text(c.load_custom_ops_from_default_path); },
     "also load the plugins in the runtime's default plugin directory."},
};

std::string unknown_option_message(const std::string& key) {
    std::string text = "Unknown provider_options key: " + key + ". Supported keys: ";
    for (const OptionKey& option : kOptionKeys) {
        if (&option != kOptionKeys) text += ", ";
        text += option.name;
    }
    return text;
}

SessionConfig parse_session_config(const py::dict& options) {
    SessionConfig config;
    for (auto item : options) {
        const std::string key = text_value(item.first, "provider_options keys");
        // Owned: parsing a path calls __fspath__, which may change the dict and so drop its own
        // reference to the value while the value is still being read.
        const py::object value = py::reinterpret_borrow<py::object>(item.second);
        const auto* option = std::find_if(std::begin(kOptionKeys), std::end(kOptionKeys),
                                          [&](const OptionKey& entry) { return key == entry.name; });
        if (option == std::end(kOptionKeys)) throw std::runtime_error(unknown_option_message(key));
        option->apply(config, key, value);
    }
    settle_core_choice(config);
    return config;
}

// run_options' one key: whether a batch's samples are dispatched as separate requests.
bool parse_dispatch_batch_flag(py::handle run_options) {
    static const std::string key = "vusk_vandor_dispatch_batch";
    if (run_options.is_none()) return false;
    if (PyDict_Check(run_options.ptr())) {
        auto options = py::reinterpret_borrow<py::dict>(run_options);
        if (!options.contains(key)) return false;
        py::object value = options[py::str(key)];
        return parse_bool_like(value, key);
    }
    if (py::hasattr(run_options, "get_run_config_entry")) {
        // An options object that does not know the key says so by raising; that means "off".
        try {
            py::object value = run_options.attr("get_run_config_entry")(key);
            return parse_bool_like(value, key);
        } catch (const py::error_already_set&) {
            return false;
        }
    }
    return false;
}

// The options a session runs with (SessionConfig as the session applied it), each key the parser takes
// once, under the last name of an alias pair, at its value in effect; passed back as provider_options
// the dict makes the same configuration.
py::dict format_session_config(const SessionConfig& config) {
    py::dict options;
    for (const OptionKey& option : kOptionKeys) {
        if (option.format == nullptr) continue;
        py::object value = option.format(config);
        if (!value.is_none()) options[option.name] = value;
    }
    return options;
}

// `text` broken at spaces into lines of at most kDocWidth characters, each after the first indented by
// `indent`; every line starts with a newline.
std::string wrapped(const std::string& text, const std::string& indent) {
    constexpr std::size_t kDocWidth = 88;
    std::string lines;
    std::string line;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find(' ', pos + 1);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(pos, end - pos);  // with the space before it, but the first
        if (!line.empty() && line.size() + word.size() > kDocWidth) {
            lines += "\n" + line;
            line = indent + word.substr(1);
        } else {
            line += word;
        }
        pos = end;
    }
    return lines + "\n" + line;
}

// The constructor docstring's list of keys, made from kOptionKeys: each key with the aliases before it,
// its default as a session opened without provider_options reports it, and what it does.
std::string provider_options_doc() {
    SessionConfig defaults;
    settle_core_choice(defaults);
    std::string text = "provider_options keys (values may also be given as text):";
    std::string names;
    for (const OptionKey& option : kOptionKeys) {
        names += (names.empty() ? "" : ", ") + std::string(option.name);
        if (option.doc == nullptr) continue;
        const py::object value = option.format(defaults);
        // None (the key not in effect) and an empty list (no plugins) both read "none".
        const std::string shown = PyUnicode_Check(value.ptr()) ? value.cast<std::string>() : "none";
        text += wrapped("  " + names + " (default " + shown + "): " + option.doc, "    ");
        names.clear();
    }
    return text;
}

}  // namespace vusk::pybind_module
