// Helpers shared by the runtime's C calls: exception barrier and trace line text.
#pragma once

#include <new>
#include <string>

#include "exports.hpp"
#include "runtime.hpp"

namespace rksim {

// Runs one call's body; no exception may cross the C interface, so they become failure codes.
template <class Body>
int guarded(Body body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return RKNN_ERR_MALLOC_FAIL;
    } catch (...) {
        return RKNN_ERR_FAIL;
    }
}

inline std::string ctx_text(uint64_t id) { return "ctx=" + std::to_string(id); }

// Counts a call without a record against the context's fault rules.
inline int fault_for(const Context& ctx, Call call) {
    return ctx.loaded->faults.check(CallInfo{call, {}, {}, {}});
}

}  // namespace rksim
