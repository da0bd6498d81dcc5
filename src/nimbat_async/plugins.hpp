// Custom operator plugins: loading and registering on every context; only through nimbat_async.hpp.
#pragma once

#include <iostream>
#include <stdexcept>
#include <string>

#ifndef VUSK_NIMBAT_ASYNC_PARTS
#error "include nimbat_async.hpp, not one of its parts"
#endif

namespace vusk::rk {

// A plugin file of the default directory: a regular file (links followed) named librkcst_*.so.
inline bool is_plugin_file_name(const std::string& name) {
    // The suffix is taken from the last dot, so "librkcst_a.so" passes while "librkcst_a.so.1"
    // yields ".1" and is refused, as is a name without a dot.
    static const std::string prefix = "librkcst_";
    const auto dot = name.rfind('.');
    return name.compare(0, prefix.size(), prefix) == 0 && dot != std::string::npos &&
           name.substr(dot) == ".so";
}

// Opens the library, looks up its entry function and registers the operator on the existing
// contexts; a failed step throws, and the handle is kept only after the last one succeeds.
inline void AsyncNimbat::load_custom_op(const std::filesystem::path& path) {
    const std::string text = path.string();
    std::cout << "Loading custom op plugin: " << text << std::endl;

    dlerror();  // a stale error from an earlier call must not be taken for this one
    // RTLD_NOW resolves the library's undefined functions here, so a missing one fails the load
    // instead of a later call into the plugin.
    void* handle = dlopen(text.c_str(), RTLD_NOW);
    const char* open_error = dlerror();
    if (open_error != nullptr || handle == nullptr) {
        throw std::runtime_error("dlopen " + text + " fail: " + (open_error ? open_error : ""));
    }

    void* symbol = dlsym(handle, "get_rknn_custom_op");
    if (const char* sym_error = dlerror()) {
        // Copied before dlclose, which may overwrite the text that dlerror returned.
        const std::string message = std::string("dlsym fail for get_rknn_custom_op: ") + sym_error;
        dlclose(handle);
        throw std::runtime_error(message);
    }

    // Registration failing part-way leaves the operator on earlier contexts, so the library must stay loaded.
    register_custom_op_for_all_contexts(reinterpret_cast<CustomOpFunc>(symbol));
    // stop_and_release moves these handles to a holder that outlives the contexts, since the
    // operators' code lives in the libraries.
    plugin_handles_.push_back(handle);
    std::cout << "Successfully loaded and registered " << text << std::endl;
}

inline void AsyncNimbat::register_custom_op_for_all_contexts(CustomOpFunc func) {
    if (func == nullptr) throw std::invalid_argument("custom_op_func is null");
    if (is_dup_context_enabled() && contexts_.size() > 1) {
        std::cerr
            << "WARNING: Registering custom ops with dup_context and multiple threads (>1) may cause "
               "issues due to RKNN internal bugs. Consider defining VUSK_NIMBAT_ASYNC_DISABLE_DUP_CONTEXT "
               "to use rknn_init instead."
            << std::endl;
    }
    // Until make_contexts fills contexts_, ctx_ stands alone; afterwards it is contexts_[0], so
    // the loop below covers it.
    if (contexts_.empty()) {
        if (ctx_ == 0) throw std::runtime_error("No RKNN context available for custom op registration");
        register_custom_op_for_context(ctx_, func);
        return;
    }
    for (rknn_context ctx : contexts_) register_custom_op_for_context(ctx, func);
    // io_mem: the contexts of each worker's other input sets.
    for (const auto& memories : context_memory_) {
        // Set 0 runs on the worker's own context, registered above; with three sets, only 1 and 2
        // are left to do.
        for (std::size_t s = 1; s < memories.size(); ++s)
            register_custom_op_for_context(memories[s]->context(), func);
    }
}

inline void AsyncNimbat::register_custom_op_for_context(rknn_context ctx, CustomOpFunc func) {
    if (ctx == 0) throw std::runtime_error("RKNN context is null");
    // Asked again for each context, so the plugin's function runs as many times as there are
    // contexts.
    rknn_custom_op* op = func();
    if (op == nullptr) throw std::runtime_error("get_rknn_custom_op returned null");
    const int ret = rknn_register_custom_ops(ctx, op, 1);
    if (ret < 0) throw std::runtime_error("rknn_register_custom_ops fail! ret = " + std::to_string(ret));
}

// A missing directory only warns, and a plugin that fails with a runtime_error is reported and
// skipped so that the rest still load.
inline void AsyncNimbat::load_custom_ops_from_default_path() {
    const std::string dir_text(VUSK_NIMBAT_DEFAULT_PLUGIN_DIR);
    const std::filesystem::path dir(dir_text);
    if (!std::filesystem::exists(dir)) {
        std::cerr << "Warning: Default plugin directory does not exist: " << dir_text << std::endl;
        return;
    }
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        std::error_code status_error;
        // With the error_code overload, an entry whose status cannot be read counts as not regular
        // instead of throwing.
        if (!is_plugin_file_name(name) || !entry.is_regular_file(status_error)) continue;
        try {
            // The name is appended as it stands, so the directory macro has to end with a slash.
            load_custom_op(dir_text + name);
        } catch (const std::runtime_error& e) {
            std::cerr << "Failed to load plugin " << name << ": " << e.what() << std::endl;
        }
    }
}

}  // namespace vusk::rk
