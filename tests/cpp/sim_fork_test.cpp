// Fork: a child forgets the parent's run state, so it loads and runs any model file at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "sim_support.hpp"

namespace {

using nlohmann::json;
using simtest::BackgroundRun;

// Why a child failed, as its exit status; the child cannot report through gtest, since it ends in _exit.
enum ChildStatus : int {
    kChildOk = 0,
    kChildInitFailed = 10,
    kChildMaskRefused,
    kChildInputRefused,
    kChildRunFailed,
    kChildOutputRefused,
    kChildWrongValues,
    kChildNoRunOnHeldCore,
    kChildParentContextUsable,
};

// The child's part: a new context on `model` runs under every kind of core mask, including the core the
// parent's held run has, and the parent's context is refused. Uses only the runtime's C calls.
int child_main(const std::string& model, rknn_context parents) {
    std::string bytes = model;
    rknn_context ctx = 0;
    if (rknn_init(&ctx, bytes.data(), static_cast<uint32_t>(bytes.size()), 0, nullptr) != RKNN_SUCC)
        return kChildInitFailed;
    for (auto mask : {RKNN_NPU_CORE_0, RKNN_NPU_CORE_AUTO, RKNN_NPU_CORE_ALL}) {
        if (rknn_set_core_mask(ctx, mask) != RKNN_SUCC) return kChildMaskRefused;
        std::vector<float> x{1, 2, 3, 4};
        if (simtest::set_float_input(ctx, 0, x) != RKNN_SUCC) return kChildInputRefused;
        if (rknn_run(ctx, nullptr) != RKNN_SUCC) return kChildRunFailed;
        std::vector<float> y(4);
        if (simtest::get_float_output(ctx, 0, y) != RKNN_SUCC) return kChildOutputRefused;
        if (y != std::vector<float>{3, 5, 7, 9}) return kChildWrongValues;
    }
    auto lines = simtest::trace_lines();
    if (std::find(lines.begin(), lines.end(), "run ctx=" + std::to_string(ctx) + " core=0") == lines.end())
        return kChildNoRunOnHeldCore;
    rknn_input_output_num num{};
    if (rknn_run(parents, nullptr) != RKNN_ERR_CTX_INVALID ||
        rknn_query(parents, RKNN_QUERY_IN_OUT_NUM, &num, sizeof num) != RKNN_ERR_CTX_INVALID)
        return kChildParentContextUsable;
    return kChildOk;
}

// The child's wait status, or nothing when it outlived `deadline` and was killed, so a hang fails the test
// instead of stalling it.
std::optional<int> wait_for_child(pid_t pid, std::chrono::seconds deadline) {
    int status = 0;
    bool ended = simtest::wait_until(
        [&] {
            pid_t got = waitpid(pid, &status, WNOHANG);
            return got == pid || (got < 0 && errno != EINTR);
        },
        deadline);
    if (ended) return status;
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return std::nullopt;
}

std::string describe(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "wait status " + std::to_string(status);
}

// A parent run holds core 0 at the closed gate and another waits for that core when the child loads the
// same file: with the parent's core, gate or registry state the child's first run would wait for ever.
TEST(ForkTest, ChildRunsOnTheCoreAParentRunHolds) {
    const json model = simtest::tiny_model(/*cores=*/2);
    simtest::Context held(model), waiting(model);
    ASSERT_TRUE(held.ok() && waiting.ok());
    ASSERT_EQ(rknn_set_core_mask(held.get(), RKNN_NPU_CORE_0), RKNN_SUCC);
    ASSERT_EQ(rknn_set_core_mask(waiting.get(), RKNN_NPU_CORE_ALL), RKNN_SUCC);
    simtest::clear_trace();
    simtest::Gate gate;
    BackgroundRun in_flight(held.get());
    ASSERT_TRUE(simtest::wait_until(
        [&] { return simtest::count_trace("run ctx=" + std::to_string(held.get()) + " core=0") == 1; }));
    BackgroundRun queued(waiting.get());  // waits for core 0 in the parent, most likely already at fork

    pid_t pid = fork();
    ASSERT_GE(pid, 0) << "fork failed: " << errno;
    if (pid == 0) _exit(child_main(model.dump(), held.get()));
    std::optional<int> status = wait_for_child(pid, std::chrono::seconds(60));
    ASSERT_TRUE(status) << "the child hung and was killed";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == kChildOk) << describe(*status);

    // The parent keeps its state: both of its runs finish once the gate opens.
    gate.open();
    EXPECT_EQ(in_flight.join(), RKNN_SUCC);
    EXPECT_EQ(queued.join(), RKNN_SUCC);
    EXPECT_EQ(simtest::count_trace("run ctx=" + std::to_string(waiting.get()) + " core=0+1"), 1u);
}

// A child keeps the parent's memory readable but cannot use it through the runtime; memory of its own
// works as in any process.
int memory_child_main(const std::string& model, rknn_context parents, rknn_tensor_mem* parent_output) {
    if (static_cast<const float*>(parent_output->virt_addr)[3] != 9.0f) return kChildWrongValues;
    if (rknn_mem_sync(parents, parent_output, RKNN_MEMORY_SYNC_FROM_DEVICE) != RKNN_ERR_CTX_INVALID ||
        rknn_destroy_mem(parents, parent_output) != RKNN_ERR_CTX_INVALID || rknn_create_mem(parents, 16))
        return kChildParentContextUsable;
    std::string bytes = model;
    rknn_context ctx = 0;
    if (rknn_init(&ctx, bytes.data(), static_cast<uint32_t>(bytes.size()), 0, nullptr) != RKNN_SUCC)
        return kChildInitFailed;
    simtest::Mem input(ctx, 16), output(ctx, 16);
    auto in_attr = simtest::query_attr(ctx, RKNN_QUERY_NATIVE_INPUT_ATTR, 0);
    auto out_attr = simtest::query_attr(ctx, RKNN_QUERY_NATIVE_OUTPUT_ATTR, 0);
    if (!input.get() || !output.get() || !in_attr || !out_attr ||
        rknn_set_io_mem(ctx, input.get(), &*in_attr) != RKNN_SUCC ||
        rknn_set_io_mem(ctx, output.get(), &*out_attr) != RKNN_SUCC)
        return kChildInputRefused;
    float x[4] = {4, 3, 2, 1};
    std::memcpy(input.bytes(), x, sizeof x);
    if (input.sync(RKNN_MEMORY_SYNC_TO_DEVICE) != RKNN_SUCC || rknn_run(ctx, nullptr) != RKNN_SUCC)
        return kChildRunFailed;
    if (output.sync(RKNN_MEMORY_SYNC_FROM_DEVICE) != RKNN_SUCC) return kChildOutputRefused;
    if (std::vector<float>(output.floats(), output.floats() + 4) != std::vector<float>{9, 7, 5, 3})
        return kChildWrongValues;
    return kChildOk;
}

TEST(ForkTest, ChildKeepsTheParentsMemoryReadableAndUsesItsOwn) {
    const json model = simtest::tiny_model();
    simtest::Context parent(model);
    simtest::Mem input(parent.get(), 16), output(parent.get(), 16);
    auto in_attr = simtest::query_attr(parent.get(), RKNN_QUERY_NATIVE_INPUT_ATTR, 0);
    auto out_attr = simtest::query_attr(parent.get(), RKNN_QUERY_NATIVE_OUTPUT_ATTR, 0);
    ASSERT_TRUE(in_attr && out_attr);
    ASSERT_EQ(rknn_set_io_mem(parent.get(), input.get(), &*in_attr), RKNN_SUCC);
    ASSERT_EQ(rknn_set_io_mem(parent.get(), output.get(), &*out_attr), RKNN_SUCC);
    float x[4] = {1, 2, 3, 4};
    std::memcpy(input.bytes(), x, sizeof x);
    ASSERT_EQ(input.sync(RKNN_MEMORY_SYNC_TO_DEVICE), RKNN_SUCC);
    ASSERT_EQ(rknn_run(parent.get(), nullptr), RKNN_SUCC);
    ASSERT_EQ(output.sync(RKNN_MEMORY_SYNC_FROM_DEVICE), RKNN_SUCC);

    pid_t pid = fork();
    ASSERT_GE(pid, 0) << "fork failed: " << errno;
    if (pid == 0) _exit(memory_child_main(model.dump(), parent.get(), output.get()));
    std::optional<int> status = wait_for_child(pid, std::chrono::seconds(60));
    ASSERT_TRUE(status) << "the child hung and was killed";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == kChildOk) << describe(*status);

    // The parent's memory is its own still.
    ASSERT_EQ(rknn_run(parent.get(), nullptr), RKNN_SUCC);
    EXPECT_EQ(output.sync(RKNN_MEMORY_SYNC_FROM_DEVICE), RKNN_SUCC);
    EXPECT_EQ(output.floats()[0], 3.0f);
}

}  // namespace
