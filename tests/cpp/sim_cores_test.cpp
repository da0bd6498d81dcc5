// Simulated NPU cores: core masks, exclusivity and auto selection, observed through the trace and the gate.
#include <gtest/gtest.h>

#include <thread>

#include "sim_support.hpp"

namespace {

using nlohmann::json;
using simtest::Context;

using simtest::BackgroundRun;

// The " core=" after the number ends the handle, so the line of context 12 is not taken for that
// of context 1.
std::string run_line(const Context& c) { return "run ctx=" + std::to_string(c.get()) + " core="; }

// The line is written once a run has its cores but before it gets past the gate, so this turns
// true while the run is still held there.
bool has_run(const Context& c) { return simtest::count_trace(run_line(c)) > 0; }

// The cores of c's run line, e.g. "0+1"; empty while it has not run.
std::string cores_of(const Context& c) {
    auto lines = simtest::trace_lines_with(run_line(c));
    // Takes the newest line if the context has run more than once, and cuts off the prefix to
    // leave just the core list.
    return lines.empty() ? "" : lines.back().substr(run_line(c).size());
}

// ASSERT_EQ needs a void function, and a failure leaves this helper only, not the test that called
// it.
void set_mask(const Context& c, uint32_t mask) {
    ASSERT_EQ(rknn_set_core_mask(c.get(), static_cast<rknn_core_mask>(mask)), RKNN_SUCC);
}

TEST(CoreMaskTest, SingleCoreRunsOneJobAtATime) {
    json m = simtest::tiny_model(3);
    Context a(m), b(m), other(m);  // separate loads of one file share its cores
    set_mask(a, RKNN_NPU_CORE_0);
    set_mask(b, RKNN_NPU_CORE_0);
    set_mask(other, RKNN_NPU_CORE_1);
    // The trace is cleared after the masks are set and the gate closed before the first run
    // starts, so every run below is held at it once it has its cores.
    simtest::clear_trace();
    simtest::Gate gate;

    BackgroundRun ra(a.get());
    // `a` must hold core 0 before `b` starts, otherwise `b` could be the one that gets it.
    ASSERT_TRUE(simtest::wait_until([&] { return has_run(a); }));
    BackgroundRun rb(b.get());
    BackgroundRun rother(other.get());
    // Core 1 is free, so `other` runs although it started after `b`; `b` waits for core 0.
    ASSERT_TRUE(simtest::wait_until([&] { return has_run(other); }));
    EXPECT_FALSE(has_run(b));
    EXPECT_EQ(cores_of(a), "0");
    EXPECT_EQ(cores_of(other), "1");

    // The gate has to open before the joins: the held runs cannot end while it is closed, and `b`
    // cannot start until `a` gives core 0 back.
    gate.open();
    EXPECT_EQ(ra.join(), RKNN_SUCC);
    EXPECT_EQ(rb.join(), RKNN_SUCC);
    EXPECT_EQ(rother.join(), RKNN_SUCC);
    EXPECT_EQ(cores_of(b), "0");
}

TEST(CoreMaskTest, AutoTakesAnIdleCore) {
    json m = simtest::tiny_model(2);
    // `a` and `b` get no mask, which leaves them on automatic selection.
    Context fixed(m), a(m), b(m);
    set_mask(fixed, RKNN_NPU_CORE_0);
    simtest::clear_trace();
    simtest::Gate gate;

    BackgroundRun rfixed(fixed.get());
    ASSERT_TRUE(simtest::wait_until([&] { return has_run(fixed); }));
    BackgroundRun ra(a.get());  // auto: core 0 is busy, core 1 is idle
    ASSERT_TRUE(simtest::wait_until([&] { return has_run(a); }));
    EXPECT_EQ(cores_of(a), "1");

    // Both cores busy: an auto run waits. A run of another model file has cores of its own.
    BackgroundRun rb(b.get());
    // The second argument makes this a different file. With the same one, the probe would share
    // the two busy cores and wait as `b` does. Its run line shows that time enough has passed for
    // a later run to start.
    Context probe(simtest::tiny_model(2, 1));
    BackgroundRun rprobe(probe.get());
    ASSERT_TRUE(simtest::wait_until([&] { return has_run(probe); }));
    EXPECT_FALSE(has_run(b));

    gate.open();
    EXPECT_EQ(rfixed.join(), RKNN_SUCC);
    EXPECT_EQ(ra.join(), RKNN_SUCC);
    EXPECT_EQ(rb.join(), RKNN_SUCC);
    EXPECT_EQ(rprobe.join(), RKNN_SUCC);
    // Which core comes free first depends on thread timing, so either one is right.
    std::string b_cores = cores_of(b);
    EXPECT_TRUE(b_cores == "0" || b_cores == "1") << b_cores;
}

TEST(CoreMaskTest, MultiCoreMaskHoldsAllItsCores) {
    json m = simtest::tiny_model(3);
    Context pair(m), single(m), third(m);
    // This mask covers cores 0 and 1, so `single` must wait for the pair while `third` can go
    // ahead on core 2.
    set_mask(pair, RKNN_NPU_CORE_0_1);
    set_mask(single, RKNN_NPU_CORE_0);
    set_mask(third, RKNN_NPU_CORE_2);
    simtest::clear_trace();
    simtest::Gate gate;

    BackgroundRun rpair(pair.get());
    ASSERT_TRUE(simtest::wait_until([&] { return has_run(pair); }));
    EXPECT_EQ(cores_of(pair), "0+1");
    BackgroundRun rsingle(single.get());
    BackgroundRun rthird(third.get());
    ASSERT_TRUE(simtest::wait_until([&] { return has_run(third); }));
    EXPECT_FALSE(has_run(single));  // core 0 belongs to the pair's run

    gate.open();
    EXPECT_EQ(rpair.join(), RKNN_SUCC);
    EXPECT_EQ(rsingle.join(), RKNN_SUCC);
    EXPECT_EQ(rthird.join(), RKNN_SUCC);
    EXPECT_EQ(cores_of(single), "0");
    EXPECT_EQ(cores_of(third), "2");
}

TEST(CoreMaskTest, AllMaskTakesEveryCoreTheModelHas) {
    // Only the first entry spells out std::pair; the type of the other two follows from it.
    for (auto [cores, expected] : {std::pair<int, const char*>{3, "0+1+2"}, {1, "0"}, {2, "0+1"}}) {
        Context c(simtest::tiny_model(cores));
        simtest::clear_trace();
        set_mask(c, RKNN_NPU_CORE_ALL);
        // The trace shows the mask as it was passed, 65535, not cut down to the cores the model
        // has.
        EXPECT_EQ(simtest::count_trace("core_mask ctx=" + std::to_string(c.get()) + " mask=65535"), 1u);
        BackgroundRun run(c.get());
        EXPECT_EQ(run.join(), RKNN_SUCC);
        EXPECT_EQ(cores_of(c), expected) << cores << " cores";
    }
}

TEST(CoreMaskTest, MasksNamingMissingCoresAreRefused) {
    struct Case {
        int cores;
        uint32_t mask;
        int expected;
    };
    // Bit i stands for core i: mask 4 is core 2, which a two-core model lacks, while mask 3 is
    // cores 0 and 1 and fits. 0 is accepted for any core count here. 0xFFFE is refused although
    // the full 0xFFFF is accepted, so the latter is a special value and not an ordinary set of
    // bits.
    const Case cases[] = {
        {1, 0, RKNN_SUCC},
        {1, 1, RKNN_SUCC},
        {1, 2, RKNN_ERR_DEVICE_UNMATCH},
        {1, 4, RKNN_ERR_DEVICE_UNMATCH},
        {2, 3, RKNN_SUCC},
        {2, 4, RKNN_ERR_DEVICE_UNMATCH},
        {2, 7, RKNN_ERR_DEVICE_UNMATCH},
        {3, 7, RKNN_SUCC},
        {3, 8, RKNN_ERR_DEVICE_UNMATCH},
        {3, 0x10000, RKNN_ERR_DEVICE_UNMATCH},
        {3, 0xFFFE, RKNN_ERR_DEVICE_UNMATCH},
    };
    for (const Case& k : cases) {
        Context c(simtest::tiny_model(k.cores));
        simtest::clear_trace();
        EXPECT_EQ(rknn_set_core_mask(c.get(), static_cast<rknn_core_mask>(k.mask)), k.expected)
            << k.cores << " cores, mask " << k.mask;
        // A refused mask must leave no trace line, an accepted one exactly one.
        EXPECT_EQ(simtest::count_trace("core_mask "), k.expected == RKNN_SUCC ? 1u : 0u);
    }
}

TEST(CoreMaskTest, RefusedMaskKeepsThePreviousOne) {
    Context c(simtest::tiny_model(3));
    set_mask(c, RKNN_NPU_CORE_2);
    // 8 is bit 3, and the model's cores end at 2.
    EXPECT_EQ(rknn_set_core_mask(c.get(), static_cast<rknn_core_mask>(8)), RKNN_ERR_DEVICE_UNMATCH);
    simtest::clear_trace();
    BackgroundRun run(c.get());
    EXPECT_EQ(run.join(), RKNN_SUCC);
    // Core 2 again, rather than an automatic choice, shows that the refusal did not reset the
    // mask.
    EXPECT_EQ(cores_of(c), "2");
}

}  // namespace
