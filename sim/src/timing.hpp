// Simulated time: waits that use no CPU, the host time of a call, and the process's running totals.
#pragma once

#include <chrono>
#include <cstdint>

namespace rksim {

using Clock = std::chrono::steady_clock;

// Waits until `deadline` without using CPU, with the thread's timer slack lowered for the wait.
void sleep_until_precisely(Clock::time_point deadline);

// CPU time the calling thread has used so far, in nanoseconds; 0 until rknn_sim_get_totals was first called.
uint64_t thread_cpu_ns();

// The calling thread's CPU time since `start`, a thread_cpu_ns() reading; 0 when that was 0.
uint64_t cpu_since(uint64_t start);

// The host time of `units` bytes or elements at `ns_per_unit` each.
std::chrono::nanoseconds host_time(double ns_per_unit, uint64_t units);

// Adds to the process's totals that rknn_sim_get_totals reports; any thread may call it.
void add_to_totals(std::chrono::nanoseconds host_time, uint64_t sim_cpu_ns);

// Counts the CPU time its thread uses from construction to destruction as the simulator's own work.
// Owned by one call on one thread.
class SimCpuScope {
  public:
    SimCpuScope() : start_(thread_cpu_ns()) {}
    ~SimCpuScope() { add_to_totals(std::chrono::nanoseconds(0), cpu_since(start_)); }
    SimCpuScope(const SimCpuScope&) = delete;
    SimCpuScope& operator=(const SimCpuScope&) = delete;

  private:
    const uint64_t start_;  // thread CPU time at construction
};

// One call that costs host time, measured from its start, so the runtime's own work counts toward the
// time instead of adding to it. Owned by that call on its thread.
class HostCall {
  public:
    HostCall() : started_(Clock::now()), cpu_start_(thread_cpu_ns()) {}
    HostCall(const HostCall&) = delete;
    HostCall& operator=(const HostCall&) = delete;

    // Counts the call's work so far as the simulator's, then returns once `cost` has passed since the
    // call began.
    void charge(std::chrono::nanoseconds cost);

  private:
    const Clock::time_point started_;  // when the call began
    const uint64_t cpu_start_;         // the thread's CPU time then
};

}  // namespace rksim
