// Timed waits with fine timer slack, thread CPU clocks and the totals of charged and spent time.
#include "timing.hpp"

#include <time.h>

#include <atomic>
#include <cmath>
#include <thread>

#ifdef __linux__
#include <sys/prctl.h>
#endif

#include "exports.hpp"

namespace rksim {
namespace {

// The process's totals. Plain atomics: a forked child inherits them consistent, whatever other
// threads were doing.
std::atomic<uint64_t> total_host_time_ns{0};
std::atomic<uint64_t> total_sim_cpu_ns{0};
// The thread CPU clock costs a system call; it is read only once someone asked for the totals.
std::atomic<bool> counting_cpu{false};

}  // namespace

// Linux lets a timed sleep overrun by the thread's slack (50 us by default), which would stretch every
// simulated wait past its time and cap the throughput of the cores below cores / latency; the NPU has no
// such delay.
void sleep_until_precisely(Clock::time_point deadline) {
    if (Clock::now() >= deadline) return;
#ifdef __linux__
    const int previous = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    prctl(PR_SET_TIMERSLACK, 1, 0, 0, 0);
    std::this_thread::sleep_until(deadline);
    if (previous > 0) prctl(PR_SET_TIMERSLACK, previous, 0, 0, 0);
#else
    std::this_thread::sleep_until(deadline);
#endif
}

uint64_t cpu_since(uint64_t start) { return start == 0 ? 0 : thread_cpu_ns() - start; }

uint64_t thread_cpu_ns() {
    if (!counting_cpu.load(std::memory_order_relaxed)) return 0;
    timespec ts{};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0;
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

std::chrono::nanoseconds host_time(double ns_per_unit, uint64_t units) {
    // Both are bounded (a rate of at most 1e6 ns, at most 2^29 bytes per tensor), so this fits.
    return std::chrono::nanoseconds(std::llround(ns_per_unit * static_cast<double>(units)));
}

void add_to_totals(std::chrono::nanoseconds host_time, uint64_t sim_cpu_ns) {
    if (host_time.count() > 0) total_host_time_ns.fetch_add(host_time.count(), std::memory_order_relaxed);
    if (sim_cpu_ns > 0) total_sim_cpu_ns.fetch_add(sim_cpu_ns, std::memory_order_relaxed);
}

void HostCall::charge(std::chrono::nanoseconds cost) {
    add_to_totals(cost, cpu_since(cpu_start_));
    if (cost.count() > 0) sleep_until_precisely(started_ + cost);
}

}  // namespace rksim

extern "C" void rknn_sim_get_totals(rknn_sim_totals* totals) {
    rksim::counting_cpu.store(true, std::memory_order_relaxed);
    if (!totals) return;
    totals->host_time_ns = rksim::total_host_time_ns.load(std::memory_order_relaxed);
    totals->sim_cpu_ns = rksim::total_sim_cpu_ns.load(std::memory_order_relaxed);
}
