// The runtime's calls for zero-copy I/O, looked up in the runtime the process loaded; only through
// nimbat_async.hpp.
#pragma once

#include <dlfcn.h>

#ifndef VUSK_NIMBAT_ASYNC_PARTS
#error "include nimbat_async.hpp, not one of its parts"
#endif

namespace vusk::rk {

// The four memory calls of the runtime that provides rknn_init, each null where that runtime has none: a
// runtime without them still serves the normal path, and only io_mem is refused. Looked up once per process,
// then read-only; any thread.
struct MemoryCalls {
    decltype(&rknn_create_mem) create_mem = nullptr;
    decltype(&rknn_destroy_mem) destroy_mem = nullptr;
    decltype(&rknn_set_io_mem) set_io_mem = nullptr;
    decltype(&rknn_mem_sync) mem_sync = nullptr;

    bool complete() const {
        return create_mem != nullptr && destroy_mem != nullptr && set_io_mem != nullptr &&
               mem_sync != nullptr;
    }
};

template <class Call>
Call look_up_call(void* library, const char* name) {
    return reinterpret_cast<Call>(dlsym(library, name));
}

inline MemoryCalls look_up_memory_calls() {
    // The library that holds rknn_init, found again without loading anything; its handle is kept for the
    // process's life. A runtime linked into the program itself is searched for through the default scope.
    void* runtime = RTLD_DEFAULT;
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&rknn_init), &info) != 0 && info.dli_fname != nullptr) {
        if (void* handle = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD)) runtime = handle;
    }
    MemoryCalls calls;
    calls.create_mem = look_up_call<decltype(calls.create_mem)>(runtime, "rknn_create_mem");
    calls.destroy_mem = look_up_call<decltype(calls.destroy_mem)>(runtime, "rknn_destroy_mem");
    calls.set_io_mem = look_up_call<decltype(calls.set_io_mem)>(runtime, "rknn_set_io_mem");
    calls.mem_sync = look_up_call<decltype(calls.mem_sync)>(runtime, "rknn_mem_sync");
    return calls;
}

inline const MemoryCalls& memory_calls() {
    static const MemoryCalls calls = look_up_memory_calls();
    return calls;
}

inline bool AsyncNimbat::runtime_offers_io_mem() { return memory_calls().complete(); }

}  // namespace vusk::rk
