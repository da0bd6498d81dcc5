// rknn_run: takes the context's cores, passes the test gate, computes every output and waits out the
// simulated NPU time.
#include <chrono>
#include <thread>

#ifdef __linux__
#include <sys/prctl.h>
#endif

#include "api_support.hpp"
#include "trace.hpp"

using namespace rksim;

namespace {

std::optional<float> first_value(const Context& ctx) {
    const auto& in = ctx.inputs[0];
    if (!in || in->data.empty()) return std::nullopt;
    return in->data[0];
}

int popcount(uint32_t bits) {
    int n = 0;
    for (; bits; bits &= bits - 1) ++n;
    return n;
}

std::string cores_text(uint32_t taken) {
    std::string text;
    for (int c = 0; c < 32; ++c) {
        if (!(taken & (1u << c))) continue;
        if (!text.empty()) text += '+';
        text += std::to_string(c);
    }
    return text;
}

// Waits until `deadline` with the calling thread's timer slack lowered to 1 ns for the wait. Linux lets a
// timed sleep overrun by the thread's slack (50 us by default), which would stretch every simulated run
// past latency_us and cap the throughput of the cores below cores / latency; the NPU has no such delay.
void sleep_until_precisely(std::chrono::steady_clock::time_point deadline) {
    if (std::chrono::steady_clock::now() >= deadline) return;
#ifdef __linux__
    const int previous = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    prctl(PR_SET_TIMERSLACK, 1, 0, 0, 0);
    std::this_thread::sleep_until(deadline);
    if (previous > 0) prctl(PR_SET_TIMERSLACK, previous, 0, 0, 0);
#else
    std::this_thread::sleep_until(deadline);
#endif
}

// What makes a run fail before it takes any core.
int check_ready(const Context& ctx) {
    for (const auto& in : ctx.inputs)
        if (!in) return RKNN_ERR_INPUT_INVALID;
    if (!ctx.output_error.empty()) return RKNN_ERR_SHAPE_INVALID;
    for (const OutputSpec& out : ctx.model().outputs)
        for (const Op& op : out.ops)
            if (op.kind == OpKind::Custom && !ctx.custom_ops.count(op.custom_type))
                return RKNN_ERR_OP_UNSUPPORTED;
    return RKNN_SUCC;
}

int compute_all(const Context& ctx, std::vector<Tensor>& results) {
    std::vector<Tensor> inputs;
    for (const auto& in : ctx.inputs) inputs.push_back(*in);
    for (const OutputSpec& out : ctx.model().outputs) {
        Tensor t;
        if (int rc = compute_output(out, inputs, ctx.custom_ops, t); rc != RKNN_SUCC) return rc;
        results.push_back(std::move(t));
    }
    return RKNN_SUCC;
}

}  // namespace

int rknn_run(rknn_context context, rknn_run_extend* /*extend*/) {
    return guarded([&] {
        auto ctx = find_context(context);
        if (!ctx) return RKNN_ERR_CTX_INVALID;
        if (int code = ctx->loaded->faults.check(CallInfo{Call::Run, {}, {}, first_value(*ctx)});
            code != RKNN_SUCC)
            return code;
        ctx->results.clear();
        if (int rc = check_ready(*ctx); rc != RKNN_SUCC) return rc;

        CoreLease lease(ctx->loaded->cores, ctx->core_mask);
        trace_line("run " + ctx_text(ctx->id) + " core=" + cores_text(lease.taken()));
        wait_for_gate();
        // Several cores share one run's work, so each holds it for its part of the single-core time.
        auto npu_time = std::chrono::microseconds(ctx->model().latency_us) / popcount(lease.taken());
        auto done_at = std::chrono::steady_clock::now() + npu_time;
        std::vector<Tensor> results;
        int rc = compute_all(*ctx, results);
        sleep_until_precisely(done_at);
        if (rc != RKNN_SUCC) return rc;
        ctx->results = std::move(results);
        return RKNN_SUCC;
    });
}
