// Simulated NPU cores: core masks, exclusivity and auto selection, observed through the trace and the gate.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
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

// A model file whose automatic mask takes the lowest idle core.
json idle_auto_model(int cores, int latency_us = 0) {
    json m = simtest::tiny_model(cores, latency_us);
    m["auto_core"] = "idle";
    return m;
}

bool has_wait(const Context& c) {
    return simtest::count_trace("wait ctx=" + std::to_string(c.get()) + " core=") > 0;
}

TEST(CoreMaskTest, IdleRuleAutoTakesAnIdleCore) {
    json m = idle_auto_model(2);
    Context fixed(m), a(m), b(m);
    set_mask(fixed, RKNN_NPU_CORE_0);
    simtest::clear_trace();
    simtest::Gate gate;

    BackgroundRun rfixed(fixed.get());
    ASSERT_TRUE(simtest::wait_until([&] { return has_run(fixed); }));
    BackgroundRun ra(a.get());  // auto: core 0 is busy, core 1 is idle
    ASSERT_TRUE(simtest::wait_until([&] { return has_run(a); }));
    EXPECT_EQ(cores_of(a), "1");
    EXPECT_FALSE(has_wait(a));

    // Both cores busy: an auto run waits, and so does a run of another model file, on the same cores.
    BackgroundRun rb(b.get());
    Context probe(idle_auto_model(2, 1));
    BackgroundRun rprobe(probe.get());
    ASSERT_TRUE(simtest::wait_until([&] { return has_wait(b) && has_wait(probe); }));
    EXPECT_FALSE(has_run(b));
    EXPECT_FALSE(has_run(probe));

    gate.open();
    EXPECT_EQ(rfixed.join(), RKNN_SUCC);
    EXPECT_EQ(ra.join(), RKNN_SUCC);
    EXPECT_EQ(rb.join(), RKNN_SUCC);
    EXPECT_EQ(rprobe.join(), RKNN_SUCC);
    std::string b_cores = cores_of(b);
    EXPECT_TRUE(b_cores == "0" || b_cores == "1") << b_cores;
}

// The cores a context's runs went to, counted over the trace.
std::map<std::string, int> cores_used(const Context& c) {
    std::map<std::string, int> used;
    for (const std::string& line : simtest::trace_lines_with(run_line(c)))
        ++used[line.substr(run_line(c).size())];
    return used;
}

TEST(CoreMaskTest, AutoRunsSpreadOverTheCoresOnlyUnderTheRandomRule) {
    // One context, one run at a time, so every core is idle whenever a run starts: the idle rule takes
    // core 0 every time, the random rule each core about a third of the time.
    Context random(simtest::tiny_model(3)), idle(idle_auto_model(3));
    simtest::clear_trace();
    for (int i = 0; i < 90; ++i) {
        ASSERT_EQ(BackgroundRun(random.get()).join(), RKNN_SUCC);
        ASSERT_EQ(BackgroundRun(idle.get()).join(), RKNN_SUCC);
    }
    EXPECT_EQ(cores_used(idle), (std::map<std::string, int>{{"0", 90}}));
    const auto spread = cores_used(random);
    ASSERT_EQ(spread.size(), 3u);  // each of the three cores at least once: all but certain in 90 runs
    for (const auto& [core, runs] : spread) EXPECT_GT(runs, 5) << "core " << core;
}

// One round: `fixed` holds core 0 at the gate while `probe`, on the automatic mask, starts a run on a
// two-core model. True when the probe chose busy core 0 and waits for it, false when it took idle core 1.
bool auto_run_waits_for_busy_core(const json& model) {
    Context fixed(model), probe(model);
    set_mask(fixed, RKNN_NPU_CORE_0);
    simtest::clear_trace();
    simtest::Gate gate;
    BackgroundRun rfixed(fixed.get());
    EXPECT_TRUE(simtest::wait_until([&] { return has_run(fixed); }));
    BackgroundRun rprobe(probe.get());
    EXPECT_TRUE(simtest::wait_until([&] { return has_run(probe) || has_wait(probe); }));
    const bool waited = has_wait(probe);
    if (!waited) {
        EXPECT_EQ(cores_of(probe), "1");
    }
    gate.open();
    EXPECT_EQ(rfixed.join(), RKNN_SUCC);
    EXPECT_EQ(rprobe.join(), RKNN_SUCC);
    return waited;
}

TEST(CoreMaskTest, RandomAutoMayWaitForABusyCoreWhileAnotherIsIdle) {
    // Each round picks core 0 with probability 1/2: 40 rounds without one fail once in 10^12.
    bool waited = false;
    for (int round = 0; round < 40 && !waited; ++round)
        waited = auto_run_waits_for_busy_core(simtest::tiny_model(2));
    EXPECT_TRUE(waited);
    for (int round = 0; round < 10; ++round) EXPECT_FALSE(auto_run_waits_for_busy_core(idle_auto_model(2)));
}

TEST(CoreMaskTest, ModelsOfDifferentFilesShareTheProcessCores) {
    // Two model files on core 0: the second waits for the first, as two models on one board core do.
    Context first(simtest::tiny_model(3)), second(simtest::tiny_model(1, 1)),
        elsewhere(simtest::tiny_model(3, 2));
    set_mask(first, RKNN_NPU_CORE_0);
    set_mask(second, RKNN_NPU_CORE_0);
    set_mask(elsewhere, RKNN_NPU_CORE_2);
    simtest::clear_trace();
    simtest::Gate gate;
    BackgroundRun rfirst(first.get());
    ASSERT_TRUE(simtest::wait_until([&] { return has_run(first); }));
    BackgroundRun rsecond(second.get());
    BackgroundRun relsewhere(elsewhere.get());
    ASSERT_TRUE(simtest::wait_until([&] { return has_wait(second) && has_run(elsewhere); }));
    EXPECT_FALSE(has_run(second));
    EXPECT_FALSE(has_wait(elsewhere));
    gate.open();
    EXPECT_EQ(rfirst.join(), RKNN_SUCC);
    EXPECT_EQ(rsecond.join(), RKNN_SUCC);
    EXPECT_EQ(relsewhere.join(), RKNN_SUCC);
    EXPECT_EQ(cores_of(second), "0");
}

// Where c's first run line stands in the whole trace; the trace's size when it has not run.
size_t run_position(const Context& c) {
    const auto lines = simtest::trace_lines();
    size_t at = 0;
    while (at < lines.size() && lines[at].rfind(run_line(c), 0) != 0) ++at;
    return at;
}

TEST(CoreMaskTest, RunsWaitingForACoreGetItInTheOrderTheyCame) {
    // Five runs queue for core 0, of two model files, one of them a multi-core run, while a sixth needs only
    // core 1, which nobody waits for.
    Context holder(simtest::tiny_model(3)), other_core(simtest::tiny_model(3));
    std::vector<Context> queued;
    for (int k = 0; k < 5; ++k) queued.emplace_back(simtest::tiny_model(3, k % 2));
    set_mask(holder, RKNN_NPU_CORE_0);
    set_mask(other_core, RKNN_NPU_CORE_1);
    for (int k = 0; k < 5; ++k) set_mask(queued[k], k == 2 ? RKNN_NPU_CORE_0_1 : RKNN_NPU_CORE_0);
    simtest::clear_trace();
    simtest::Gate gate;
    BackgroundRun rholder(holder.get());
    ASSERT_TRUE(simtest::wait_until([&] { return has_run(holder); }));
    std::vector<std::unique_ptr<BackgroundRun>> runs;
    for (const Context& c : queued) {
        runs.push_back(std::make_unique<BackgroundRun>(c.get()));
        ASSERT_TRUE(simtest::wait_until([&] { return has_wait(c); }));
    }
    // Core 1 is waited for only by the multi-core run, which came before: so this one waits too.
    BackgroundRun rother(other_core.get());
    ASSERT_TRUE(simtest::wait_until([&] { return has_wait(other_core); }));
    gate.open();
    EXPECT_EQ(rholder.join(), RKNN_SUCC);
    for (auto& run : runs) EXPECT_EQ(run->join(), RKNN_SUCC);
    EXPECT_EQ(rother.join(), RKNN_SUCC);
    for (int k = 1; k < 5; ++k)
        EXPECT_LT(run_position(queued[k - 1]), run_position(queued[k]))
            << "run " << k << " passed run " << k - 1;
    EXPECT_LT(run_position(queued[2]), run_position(other_core));
}

TEST(CoreMaskTest, ARunOnAFreeCoreNeedNotQueueBehindAnother) {
    Context holder(simtest::tiny_model(3)), waiting(simtest::tiny_model(3)),
        free_core(simtest::tiny_model(3));
    set_mask(holder, RKNN_NPU_CORE_0);
    set_mask(waiting, RKNN_NPU_CORE_0);
    set_mask(free_core, RKNN_NPU_CORE_2);
    simtest::clear_trace();
    simtest::Gate gate;
    BackgroundRun rholder(holder.get());
    ASSERT_TRUE(simtest::wait_until([&] { return has_run(holder); }));
    BackgroundRun rwaiting(waiting.get());
    ASSERT_TRUE(simtest::wait_until([&] { return has_wait(waiting); }));
    BackgroundRun rfree(free_core.get());
    ASSERT_TRUE(simtest::wait_until([&] { return has_run(free_core); }));
    EXPECT_FALSE(has_wait(free_core));
    gate.open();
    EXPECT_EQ(rholder.join(), RKNN_SUCC);
    EXPECT_EQ(rwaiting.join(), RKNN_SUCC);
    EXPECT_EQ(rfree.join(), RKNN_SUCC);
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

namespace {

// A run's wall time on the calling thread; simulated NPU time never ends early, so it is a lower bound.
std::chrono::microseconds run_time(const Context& c) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(rknn_run(c.get(), nullptr), RKNN_SUCC);
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
}

TEST(MultiCoreTest, ARunOnSeveralCoresHoldsThemForTheLatencyOverTheModelsSpeedup) {
    // Lower bounds only: a slow machine stretches a run, never shortens it. Without a speed-up a
    // three-core run takes the whole single-core time, not a third of it.
    struct Case {
        json speedup;
        uint32_t mask;
        int at_least_us;
    };
    const Case cases[] = {
        {nullptr, RKNN_NPU_CORE_0_1_2, 30000},      {{{"3", 1.5}}, RKNN_NPU_CORE_0_1_2, 20000},
        {{{"3", 1.5}}, RKNN_NPU_CORE_ALL, 20000},   {{{"2", 1.2}, {"3", 3}}, RKNN_NPU_CORE_0_1, 25000},
        {{{"3", 0.5}}, RKNN_NPU_CORE_0_1_2, 60000},  // a mask that slows the run down
    };
    for (const Case& k : cases) {
        json m = simtest::tiny_model(3, 30000);
        if (!k.speedup.is_null()) m["multi_core_speedup"] = k.speedup;
        Context c(m);
        set_mask(c, k.mask);
        std::vector<float> x(4, 1.0f);
        ASSERT_EQ(simtest::set_float_input(c.get(), 0, x), RKNN_SUCC);
        EXPECT_GE(run_time(c).count(), k.at_least_us) << k.speedup.dump() << " mask " << k.mask;
    }
}

}  // namespace
