// rknn_run: takes the context's cores, passes the test gate, computes every output (through bound memory
// when there is some) and waits out the simulated NPU time.
#include <chrono>

#include "api_support.hpp"
#include "convert.hpp"
#include "element_types.hpp"
#include "timing.hpp"
#include "trace.hpp"

using namespace rksim;

namespace {

std::optional<float> first_value(const Context& ctx) {
    if (ctx.io.bound) return first_memory_value(ctx.io.inputs[0], ctx.shapes[0]);
    const auto& in = ctx.inputs[0];
    if (!in || in->data.empty()) return std::nullopt;
    return ctx.first_given;  // as given, like the memory's first element: not normalised or quantised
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

// What makes a run fail before it takes any core.
int check_ready(const Context& ctx) {
    if (ctx.io.bound) {
        for (const InputBinding& in : ctx.io.inputs)
            if (!in.memory) return RKNN_ERR_INPUT_INVALID;
    } else {
        for (const auto& in : ctx.inputs)
            if (!in) return RKNN_ERR_INPUT_INVALID;
    }
    if (!ctx.output_error.empty()) return RKNN_ERR_SHAPE_INVALID;
    for (const OutputSpec& out : ctx.model().outputs)
        for (const Op& op : out.ops)
            if (op.kind == OpKind::Custom && !ctx.custom_ops.count(op.custom_type))
                return RKNN_ERR_OP_UNSUPPORTED;
    return RKNN_SUCC;
}

// The NPU's part of a run through memory: the inputs as their bound memory holds them.
void read_bound_inputs(Context& ctx) {
    const auto& specs = ctx.model().inputs;
    for (size_t i = 0; i < specs.size(); ++i) {
        std::optional<Tensor>& slot = ctx.inputs[i];
        if (!slot) slot.emplace();
        slot->shape = ctx.shapes[i];
        const InputBinding& binding = ctx.io.inputs[i];
        read_input_memory(binding, ctx.shapes[i], specs[i].fmt, slot->data);
        // Memory of the model's own or native type holds what goes to the NPU as it is; uint8 for another
        // type is an image the NPU normalises and quantises.
        const bool as_is = binding.type == specs[i].type || binding.type == native_input_type(specs[i]);
        take_as_npu_input(specs[i], ctx.shapes[i], as_is, slot->data);
    }
}

// Computes every output into `results`, whose tensors' storage is reused.
int compute_all(const Context& ctx, std::vector<Tensor>& results) {
    const auto& outputs = ctx.model().outputs;
    results.resize(outputs.size());
    for (size_t i = 0; i < outputs.size(); ++i) {
        if (int rc = compute_output(outputs[i], ctx.inputs, ctx.custom_ops, results[i]); rc != RKNN_SUCC)
            return rc;
        if (outputs[i].half_on_npu)
            for (float& v : results[i].data) v = round_to_half(v);
    }
    return RKNN_SUCC;
}

// Computes the outputs; through memory, the bound ones go to their memory and none are kept. The storage
// of earlier outputs is reused, so a run of large outputs does not fault in fresh pages every time.
int compute_run(Context& ctx) {
    SimCpuScope cpu;
    if (ctx.io.bound) read_bound_inputs(ctx);
    std::vector<Tensor> results = std::move(ctx.spare_results);
    ctx.spare_results.clear();
    int rc = compute_all(ctx, results);
    if (rc == RKNN_SUCC && !ctx.io.bound) {
        ctx.results = std::move(results);
        return RKNN_SUCC;
    }
    if (rc == RKNN_SUCC)
        for (size_t i = 0; i < results.size(); ++i)
            if (ctx.io.outputs[i].memory)
                write_output_memory(ctx.io.outputs[i], ctx.model().outputs[i], ctx.output_shapes[i],
                                    results[i].data);
    ctx.spare_results = std::move(results);
    return rc;
}

// Host time of converting a tensor's layout on the CPU: a reordering copy at 2 GB/s, a fifth of a plain
// copy's speed (kCodeCopyNsPerByte), as a shuffle of small blocks is on a board's cores.
constexpr double kLayoutNsPerByte = 0.5;

// What the CPU does for memory not bound as the NPU has it, on the calling thread after the NPU's part:
// input memory of the model file's type instead of the native one is converted at rknn_inputs_set's host
// time per byte, float32 memory of a quantised or float16 output at rknn_outputs_get's per element
// (reordering in the same pass), and memory bound in another layout than the native one per byte.
std::chrono::nanoseconds cpu_conversions(const Context& ctx) {
    std::chrono::nanoseconds cost{0};
    for (size_t i = 0; i < ctx.io.inputs.size(); ++i) {
        const InputBinding& in = ctx.io.inputs[i];
        if (!in.memory) continue;
        const uint64_t bytes = element_count(ctx.shapes[i]).value_or(0) * type_size(in.type);
        if (in.retyped) cost += host_time(ctx.model().inputs_set_ns_per_byte, bytes);
        if (in.converted) cost += host_time(kLayoutNsPerByte, bytes);
    }
    for (size_t i = 0; i < ctx.io.outputs.size(); ++i) {
        const OutputBinding& out = ctx.io.outputs[i];
        if (!out.memory) continue;
        const uint64_t elements = element_count(ctx.output_shapes[i]).value_or(0);
        // Float32 memory of an output the NPU gives in another type: converted element by element.
        if (out.type == RKNN_TENSOR_FLOAT32 &&
            native_output_type(ctx.model().outputs[i]) != RKNN_TENSOR_FLOAT32)
            cost += host_time(ctx.model().outputs_get_ns_per_element, elements);
        else if (out.converted)
            cost += host_time(kLayoutNsPerByte, elements * type_size(out.type));
    }
    return cost;
}

void charge_cpu_conversions(const Context& ctx, Clock::time_point npu_done) {
    const std::chrono::nanoseconds cost = cpu_conversions(ctx);
    if (cost.count() == 0) return;
    add_to_totals(cost, 0);
    sleep_until_precisely(npu_done + cost);
}

}  // namespace

int rknn_run(rknn_context context, rknn_run_extend* /*extend*/) {
    return guarded([&] {
        auto ctx = find_context(context);
        if (!ctx) return RKNN_ERR_CTX_INVALID;
        if (int code = ctx->loaded->faults.check(CallInfo{Call::Run, {}, {}, first_value(*ctx)});
            code != RKNN_SUCC)
            return code;
        if (!ctx->results.empty()) ctx->spare_results = std::move(ctx->results);
        ctx->results.clear();
        if (int rc = check_ready(*ctx); rc != RKNN_SUCC) return rc;

        int rc = RKNN_SUCC;
        Clock::time_point done_at;
        {
            CoreLease lease(ctx->loaded->cores, ctx->core_mask, [&](uint32_t busy) {
                trace_line("wait " + ctx_text(ctx->id) + " core=" + cores_text(busy));
            });
            trace_line("run " + ctx_text(ctx->id) + " core=" + cores_text(lease.taken()));
            wait_for_gate();
            // Several cores share one run's work, as far as its operators split: the model says how far.
            const double speedup = speedup_on(ctx->model(), static_cast<uint32_t>(popcount(lease.taken())));
            const auto npu_time = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::duration<double, std::micro>(static_cast<double>(ctx->model().latency_us) /
                                                          speedup));
            done_at = Clock::now() + npu_time;
            rc = compute_run(*ctx);
            sleep_until_precisely(done_at);
        }
        // The CPU's part comes after the NPU's, with the cores free for other runs.
        if (rc == RKNN_SUCC && ctx->io.bound) charge_cpu_conversions(*ctx, done_at);
        return rc;
    });
}
