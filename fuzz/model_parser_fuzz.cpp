// libFuzzer target: arbitrary bytes as a model file for the simulated runtime's loader.
//
// A malformed file must make rknn_init fail with a negative code; a file it accepts must yield
// attributes the engine can trust, because the engine sizes output buffers from n_elems and the
// module shapes NumPy views from dims. A broken promise there is reported as a crash (trap).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "rknn_api.h"
#include "rknn_sim.h"

namespace {

// Enough to walk every table of a plausible model; a file declaring more is still loaded, only not
// queried past this, so one input cannot spend the whole time budget in the query loop.
constexpr uint32_t kMaxQueriedTensors = 64;

void require(bool ok) {
    if (!ok) __builtin_trap();
}

void check_attr(const rknn_tensor_attr& attr, uint32_t index) {
    require(attr.index == index);
    require(attr.n_dims <= RKNN_MAX_DIMS);
    require(std::memchr(attr.name, '\0', sizeof attr.name) != nullptr);
    uint64_t elems = 1;
    for (uint32_t d = 0; d < attr.n_dims; ++d) elems *= attr.dims[d];
    require(elems == attr.n_elems);
}

void query_tensor(rknn_context ctx, rknn_query_cmd cmd, uint32_t index) {
    rknn_tensor_attr attr{};
    attr.index = index;
    if (rknn_query(ctx, cmd, &attr, sizeof attr) >= 0) check_attr(attr, index);
}

// Memory is made from size_with_stride: it must hold the tensor, and an output's float32 values.
void query_native(rknn_context ctx, rknn_query_cmd cmd, uint32_t index) {
    rknn_tensor_attr attr{};
    attr.index = index;
    if (rknn_query(ctx, cmd, &attr, sizeof attr) < 0) return;
    check_attr(attr, index);
    require(attr.size_with_stride >= attr.size);
    if (cmd != RKNN_QUERY_NATIVE_INPUT_ATTR)
        require(attr.size_with_stride == uint64_t{attr.n_elems} * 4);
    else if (attr.n_dims == 4)
        require(attr.w_stride >= attr.dims[2]);  // rows of a 4-D input at least as long as they are wide
}

// The queries the engine makes at start-up and after a run, plus the out-of-range ones it never makes.
void query_everything(rknn_context ctx) {
    rknn_sdk_version version{};
    if (rknn_query(ctx, RKNN_QUERY_SDK_VERSION, &version, sizeof version) >= 0) {
        require(std::memchr(version.api_version, '\0', sizeof version.api_version) != nullptr);
        require(std::memchr(version.drv_version, '\0', sizeof version.drv_version) != nullptr);
    }
    rknn_input_output_num io{};
    if (rknn_query(ctx, RKNN_QUERY_IN_OUT_NUM, &io, sizeof io) < 0) return;

    // rknn_input_range is 32 KiB: keep it off the stack.
    auto range = std::make_unique<rknn_input_range>();
    const uint32_t n_in = io.n_input < kMaxQueriedTensors ? io.n_input : kMaxQueriedTensors;
    for (uint32_t i = 0; i < n_in; ++i) {
        query_tensor(ctx, RKNN_QUERY_INPUT_ATTR, i);
        query_native(ctx, RKNN_QUERY_NATIVE_INPUT_ATTR, i);
        std::memset(range.get(), 0, sizeof *range);
        range->index = i;
        if (rknn_query(ctx, RKNN_QUERY_INPUT_DYNAMIC_RANGE, range.get(), sizeof *range) >= 0) {
            require(range->shape_number <= RKNN_MAX_DYNAMIC_SHAPE_NUM);
            require(range->n_dims <= RKNN_MAX_DIMS);
        }
    }
    const uint32_t n_out = io.n_output < kMaxQueriedTensors ? io.n_output : kMaxQueriedTensors;
    for (uint32_t i = 0; i < n_out; ++i) {
        query_tensor(ctx, RKNN_QUERY_OUTPUT_ATTR, i);
        query_tensor(ctx, RKNN_QUERY_CURRENT_OUTPUT_ATTR, i);
        query_native(ctx, RKNN_QUERY_NATIVE_OUTPUT_ATTR, i);
    }
    rknn_tensor_attr beyond{};
    beyond.index = io.n_input;
    require(rknn_query(ctx, RKNN_QUERY_INPUT_ATTR, &beyond, sizeof beyond) < 0);
    beyond.index = io.n_output;
    require(rknn_query(ctx, RKNN_QUERY_OUTPUT_ATTR, &beyond, sizeof beyond) < 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > UINT32_MAX) return 0;
    // rknn_init takes a non-const pointer; a private copy also lets ASan see reads past the end.
    std::vector<uint8_t> bytes(data, data + size);
    rknn_context ctx = 0;
    if (rknn_init(&ctx, bytes.data(), static_cast<uint32_t>(size), 0, nullptr) >= 0) {
        require(ctx != 0);
        query_everything(ctx);
        rknn_context dup = 0;
        if (rknn_dup_context(&ctx, &dup) >= 0) {
            query_everything(dup);
            require(rknn_destroy(dup) >= 0);
        }
        require(rknn_destroy(ctx) >= 0);
    }
    // The trace is process-wide and grows with every context; a long run would otherwise fill memory.
    rknn_sim_trace_clear();
    return 0;
}
