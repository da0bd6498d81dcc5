// Context lifecycle calls: rknn_init, rknn_dup_context, rknn_destroy, rknn_set_core_mask,
// rknn_register_custom_ops.
#include <cstdio>
#include <cstring>
#include <utility>

#include "api_support.hpp"
#include "trace.hpp"

using namespace rksim;

namespace {

thread_local std::string last_init_error;  // why this thread's last rknn_init failed

int fail_init(int code, std::string why) {
    last_init_error = std::move(why);
    return code;
}

// Logs why a load failed, as one line on standard error; the vendor's runtime logs its errors there too.
// The line goes out under the stream's lock, so lines of loads failing on several threads never mix.
void log_init_failure(int code) noexcept {
    try {
        if (last_init_error.empty())
            last_init_error = code == RKNN_ERR_MALLOC_FAIL ? "out of memory" : "internal error";
    } catch (...) {  // not even room for the reason: log the line without it
    }
    // A reason may quote the file's own strings; their line breaks must not split the line.
    for (char& c : last_init_error)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
#ifndef VUSK_SIM_QUIET_INIT_ERRORS
    flockfile(stderr);
    fputs("rknn_init: ", stderr);
    fputs(last_init_error.c_str(), stderr);
    fputc('\n', stderr);
    fflush(stderr);
    funlockfile(stderr);
#endif
}

// A context is made only together with its trace line: when the line cannot be built, the context goes.
template <class Line>
void traced_or_removed(const Context& ctx, Line&& line) {
    try {
        trace_line(std::forward<Line>(line)());
    } catch (...) {
        remove_context(ctx.id);
        throw;
    }
}

int init_context(rknn_context* context, void* model, uint32_t size, uint32_t flag) {
    if (!context) return fail_init(RKNN_ERR_PARAM_INVALID, "no context pointer");
    if (!model || size == 0) return fail_init(RKNN_ERR_PARAM_INVALID, "no model bytes");
    std::shared_ptr<LoadedModel> loaded;
    try {
        loaded = load_model(static_cast<const char*>(model), size);
    } catch (const ModelError& e) {
        return fail_init(RKNN_ERR_MODEL_INVALID, e.what());
    }
    if (int code = loaded->faults.check(CallInfo{Call::Init, {}, {}, {}}); code != RKNN_SUCC)
        return fail_init(code, "fault rule for rknn_init");
    auto ctx = create_context(std::move(loaded));
    // A board's runtime renices the whole process unless told not to; the simulator only records it.
    const char* priority = (flag & RKNN_FLAG_DISABLE_PROC_HIGH_PRIORITY) ? "normal" : "high";
    traced_or_removed(*ctx, [&] { return "init " + ctx_text(ctx->id) + " priority=" + priority; });
    *context = ctx->id;
    return RKNN_SUCC;
}

}  // namespace

extern "C" const char* rknn_sim_last_error(void) { return last_init_error.c_str(); }

int rknn_init(rknn_context* context, void* model, uint32_t size, uint32_t flag,
              rknn_init_extend* /*extend*/) {
    last_init_error.clear();
    int rc = guarded([&] { return init_context(context, model, size, flag); });
    if (rc < 0) log_init_failure(rc);
    return rc;
}

int rknn_dup_context(rknn_context* context_in, rknn_context* context_out) {
    return guarded([&] {
        if (!context_in || !context_out) return RKNN_ERR_PARAM_INVALID;
        auto parent = find_context(*context_in);
        if (!parent) return RKNN_ERR_CTX_INVALID;
        if (int code = fault_for(*parent, Call::DupContext); code != RKNN_SUCC) return code;
        auto ctx = create_context(parent->loaded);
        traced_or_removed(*ctx,
                          [&] { return "dup " + ctx_text(ctx->id) + " from=" + std::to_string(parent->id); });
        *context_out = ctx->id;
        return RKNN_SUCC;
    });
}

int rknn_destroy(rknn_context context) {
    return guarded([&] {
        auto ctx = find_context(context);
        if (!ctx) return RKNN_ERR_CTX_INVALID;
        if (int code = fault_for(*ctx, Call::Destroy); code != RKNN_SUCC) return code;
        if (!remove_context(context)) return RKNN_ERR_CTX_INVALID;  // another thread destroyed it first
        // Gone now, so nothing after this may fail: the line is built without allocating.
        char line[48];
        std::snprintf(line, sizeof line, "destroy ctx=%llu", static_cast<unsigned long long>(ctx->id));
        trace_line(line);
        return RKNN_SUCC;
    });
}

int rknn_set_core_mask(rknn_context context, rknn_core_mask core_mask) {
    return guarded([&] {
        auto ctx = find_context(context);
        if (!ctx) return RKNN_ERR_CTX_INVALID;
        if (int code = fault_for(*ctx, Call::SetCoreMask); code != RKNN_SUCC) return code;
        auto mask = static_cast<uint32_t>(core_mask);
        if (!ctx->loaded->cores.accepts(mask)) return RKNN_ERR_DEVICE_UNMATCH;
        ctx->core_mask = mask;
        trace_line("core_mask " + ctx_text(ctx->id) + " mask=" + std::to_string(mask));
        return RKNN_SUCC;
    });
}

int rknn_register_custom_ops(rknn_context context, rknn_custom_op* op, uint32_t custom_op_num) {
    return guarded([&] {
        auto ctx = find_context(context);
        if (!ctx) return RKNN_ERR_CTX_INVALID;
        if (!op || custom_op_num == 0) return RKNN_ERR_PARAM_INVALID;
        if (int code = fault_for(*ctx, Call::RegisterCustomOps); code != RKNN_SUCC) return code;
        for (uint32_t i = 0; i < custom_op_num; ++i) {
            size_t len = strnlen(op[i].op_type, RKNN_MAX_NAME_LEN);
            if (len == 0 || len == RKNN_MAX_NAME_LEN || !op[i].compute) return RKNN_ERR_PARAM_INVALID;
        }
        for (uint32_t i = 0; i < custom_op_num; ++i) {
            std::string type(op[i].op_type);
            ctx->custom_ops[type] = op[i];
            trace_line("register " + ctx_text(ctx->id) + " op=" + type);
        }
        return RKNN_SUCC;
    });
}
