// The call trace and the run gate, with the C functions tests reach them through.
#include "trace.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>

#include "exports.hpp"
#include "process_wide.hpp"

namespace rksim {
namespace {

constexpr size_t kMaxTraceBytes = size_t{256} << 10;

// Process-wide test hooks; every thread may use them.
struct Hooks {
    // The trace never grows past its cap by more than a line, so appends within that room never allocate.
    Hooks() { trace.reserve(kMaxTraceBytes + kTraceLineRoom + 1); }

    std::mutex trace_mutex;           // guards trace
    std::string trace;                // every line so far, each ending in '\n'
    std::mutex gate_mutex;            // guards gate_closed
    std::condition_variable gate_cv;  // rknn_sim_set_gate(0) signals the runs waiting at the gate
    bool gate_closed = false;

    // Both mutexes are held across fork(), so the child's copies are consistent and unlocked.
    static void before_fork();
    static void after_fork_in_parent();
    static void after_fork_in_child();
};

Hooks& hooks() { return process_wide<Hooks>(); }

void Hooks::before_fork() {
    hooks().trace_mutex.lock();
    hooks().gate_mutex.lock();
}

void Hooks::after_fork_in_parent() {
    hooks().gate_mutex.unlock();
    hooks().trace_mutex.unlock();
}

// The runs the parent held at the gate are not the child's. The condition variable may count their
// threads as waiters, which the child does not have, and glibc can wait for those to leave before a
// notify returns: the child gets a new one, and the old one is left, not destroyed, for the same reason.
void Hooks::after_fork_in_child() {
    Hooks& h = hooks();
    new (&h.gate_cv) std::condition_variable;
    h.gate_closed = false;
    h.gate_mutex.unlock();
    h.trace_mutex.unlock();
}

}  // namespace

void trace_line(std::string_view line) {
    Hooks& h = hooks();
    std::lock_guard<std::mutex> lock(h.trace_mutex);
    h.trace += line;
    h.trace += '\n';
    // A long-lived process on the simulator runs millions of times; keep its newest lines, not all of them.
    if (h.trace.size() > kMaxTraceBytes) h.trace.erase(0, h.trace.find('\n', h.trace.size() / 2) + 1);
}

void wait_for_gate() {
    Hooks& h = hooks();
    std::unique_lock<std::mutex> lock(h.gate_mutex);
    h.gate_cv.wait(lock, [&] { return !h.gate_closed; });
}

}  // namespace rksim

extern "C" size_t rknn_sim_trace(char* buf, size_t cap) {
    auto& h = rksim::hooks();
    std::lock_guard<std::mutex> lock(h.trace_mutex);
    if (buf && cap > 0) {
        size_t n = std::min(cap - 1, h.trace.size());
        std::memcpy(buf, h.trace.data(), n);
        buf[n] = '\0';
    }
    return h.trace.size();
}

extern "C" void rknn_sim_trace_clear(void) {
    auto& h = rksim::hooks();
    std::lock_guard<std::mutex> lock(h.trace_mutex);
    h.trace.clear();
}

extern "C" void rknn_sim_set_gate(int closed) {
    auto& h = rksim::hooks();
    {
        std::lock_guard<std::mutex> lock(h.gate_mutex);
        h.gate_closed = closed != 0;
    }
    h.gate_cv.notify_all();
}
