// The constructor's providers argument in ONNX Runtime's forms, merged with provider_options; included only
// by pybind_module.cpp.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common.hpp"
#include "options.hpp"
#include "session.hpp"

namespace vusk::pybind_module {

// The one execution provider, under the name ONNX Runtime users look for.
constexpr const char* kProviderName = "RknpuExecutionProvider";

// What the providers argument says about this provider.
struct ProvidersArgument {
    std::optional<std::size_t> position;  // where this provider is in the list, when it is there
    std::optional<std::size_t> length;    // the list's length, when one was given
    std::vector<py::dict> options;        // the options of its (name, options) entries, in order
};

// One entry's name and, for a (name, options) pair, its options.
std::pair<std::string, std::optional<py::dict>> provider_entry(py::handle entry) {
    if (PyUnicode_Check(entry.ptr())) return {text_value(entry, "a provider name"), std::nullopt};
    const bool pair = (PyTuple_Check(entry.ptr()) || PyList_Check(entry.ptr())) && py::len(entry) == 2;
    if (pair) {
        py::sequence items = py::reinterpret_borrow<py::sequence>(entry);
        py::object name = items[0];
        py::object options = items[1];
        if (PyUnicode_Check(name.ptr()) && PyDict_Check(options.ptr())) {
            return {text_value(name, "a provider name"), py::reinterpret_borrow<py::dict>(options)};
        }
    }
    throw std::runtime_error("providers entries must be names or (name, options dict) pairs, not " +
                             type_name(entry));
}

// Reads providers; a name other than this provider's draws a UserWarning naming the one available.
ProvidersArgument read_providers(py::handle providers) {
    ProvidersArgument found;
    if (providers.is_none()) return found;
    if (PyUnicode_Check(providers.ptr()) || !PySequence_Check(providers.ptr())) {
        throw std::runtime_error("providers must be a list of names or (name, options) pairs, not " +
                                 type_name(providers));
    }
    py::sequence entries = py::reinterpret_borrow<py::sequence>(providers);
    found.length = entries.size();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        auto [name, options] = provider_entry(entries[i]);
        if (name != kProviderName) {
            emit_python_user_warning("Specified provider '" + name +
                                     "' is not in available provider names. Available providers: '" +
                                     kProviderName + "'");
            continue;
        }
        if (!found.position) found.position = i;
        if (options) found.options.push_back(*options);
    }
    return found;
}

// provider_options as a dict: ONNX Runtime's list with one dict per entry of providers gives this
// provider's; otherwise as extract_provider_options reads it.
py::dict provider_options_for(const ProvidersArgument& providers, py::handle provider_options) {
    const bool parallel =
        providers.position && PySequence_Check(provider_options.ptr()) &&
        !PyDict_Check(provider_options.ptr()) &&
        static_cast<std::size_t>(PySequence_Size(provider_options.ptr())) == *providers.length;
    if (!parallel) return extract_provider_options(provider_options);
    py::object mine = py::reinterpret_borrow<py::sequence>(provider_options)[*providers.position];
    if (!PyDict_Check(mine.ptr())) {
        throw std::runtime_error("provider_options entry " + std::to_string(*providers.position) +
                                 " must be a dict, for providers entry " + kProviderName);
    }
    return py::reinterpret_borrow<py::dict>(mine);
}

// The configuration one key at one value gives, as get_provider_options() reports it.
py::dict effect_of(const py::handle& key, const py::handle& value) {
    py::dict one;
    one[key] = value;
    return format_session_config(parse_session_config(one));
}

// provider_options with the options of providers' (name, options) entries added; a key given in both
// places must mean the same there.
py::dict merged_provider_options(py::handle providers, py::handle provider_options) {
    const ProvidersArgument found = read_providers(providers);
    // A copy: the caller's dict is left as it was.
    auto merged =
        py::reinterpret_steal<py::dict>(PyDict_Copy(provider_options_for(found, provider_options).ptr()));
    if (!merged) throw py::error_already_set();
    for (const py::dict& options : found.options) {
        for (auto item : options) {
            if (!merged.contains(item.first)) {
                merged[item.first] = item.second;
                continue;
            }
            py::object given = merged[item.first];
            if (!effect_of(item.first, item.second).equal(effect_of(item.first, given))) {
                throw std::runtime_error(
                    "provider option " + py::repr(item.first).cast<std::string>() +
                    " differs between providers (" + py::repr(item.second).cast<std::string>() +
                    ") and provider_options (" + py::repr(given).cast<std::string>() + ")");
            }
        }
    }
    return merged;
}

std::unique_ptr<InferenceSession> create_session(py::object path_or_bytes, py::object /*sess_options*/,
                                                 py::object providers, py::object provider_options,
                                                 py::kwargs /*ignored*/) {
    // Options first: an option error wins over a bad path.
    const SessionConfig config = parse_session_config(merged_provider_options(providers, provider_options));
    return std::make_unique<InferenceSession>(resolve_model(path_or_bytes), config);
}

// The constructor, its docstring listing every provider option at its default.
void bind_construction(py::class_<InferenceSession>& session) {
    // The keys and their defaults come from the option table.
    const std::string init_doc =
        "__init__(self, path_or_bytes, sess_options=None, providers=None, provider_options=None, "
        "**kwargs)\n"
        "--\n"
        "\n"
        "Create an inference session.\n"
        "\n"
        "ORT-style constructor. provider_options carries RKNN runtime options, including custom op "
        "loading settings.\n"
        "\n" +
        provider_options_doc();
    session.def(py::init(&create_session), py::arg("path_or_bytes"), py::arg("sess_options") = py::none(),
                py::arg("providers") = py::none(), py::arg("provider_options") = py::none(),
                init_doc.c_str());
}

}  // namespace vusk::pybind_module
