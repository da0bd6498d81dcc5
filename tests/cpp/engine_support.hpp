// Fixtures for the engine tests: engine options, float inputs, completion recorders, threads and trace
// parsing.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "nimbat_async.hpp"
#include "sim_support.hpp"

namespace enginetest {

using vusk::rk::AsyncNimbat;
using Outputs = std::vector<std::shared_ptr<float[]>>;

// The engine's options with the defaults most tests want: room in the queue for a test's whole burst.
struct Options : AsyncNimbat::Options {
    Options() { max_queue_size = 64; }
};

inline std::unique_ptr<AsyncNimbat> make_engine(const std::filesystem::path& model, const Options& o = {}) {
    return std::make_unique<AsyncNimbat>(model, o);
}

// A view of `values` as a float32 tensor of `dims`; `values` must outlive the view's use.
inline AsyncNimbat::InputView float_view(const std::vector<float>& values, std::vector<uint32_t> dims) {
    AsyncNimbat::InputView view{};
    view.data = values.data();
    view.size = values.size() * sizeof(float);
    view.type = RKNN_TENSOR_FLOAT32;
    view.n_dims = static_cast<uint32_t>(dims.size());
    for (std::size_t i = 0; i < dims.size(); ++i) view.dims[i] = dims[i];
    return view;
}

// One finished task as its completion saw it.
struct Completion {
    uint64_t id = 0;
    Outputs outputs;
    std::string thread_name;
};

// Records completions in the order they run; any thread may wait for a count.
class Recorder {
  public:
    AsyncNimbat::TaskCallback callback() {
        return [this](uint64_t id, Outputs outputs) {
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof(name));
            std::lock_guard<std::mutex> lock(mutex_);
            done_.push_back(Completion{id, std::move(outputs), name});
            cv_.notify_all();
        };
    }

    bool wait_for(std::size_t count, std::chrono::seconds deadline = std::chrono::seconds(30)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, deadline, [&] { return done_.size() >= count; });
    }

    std::vector<Completion> done() {
        std::lock_guard<std::mutex> lock(mutex_);
        return done_;
    }

    std::vector<uint64_t> ids() {
        std::vector<uint64_t> out;
        for (const auto& c : done()) out.push_back(c.id);
        return out;
    }

  private:
    std::mutex mutex_;            // guards done_
    std::condition_variable cv_;  // the callback signals waiters on every completion
    std::vector<Completion> done_;
};

// A one-shot latch: a completion waits in it while the test holds the callback thread.
class Latch {
  public:
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return open_; });
    }

  private:
    std::mutex mutex_;            // guards open_
    std::condition_variable cv_;  // open() signals the waiters
    bool open_ = false;
};

// Submits a request whose completion holds the callback thread until `release` opens, so that every later
// completion waits for delivery; true once the thread is held.
inline bool hold_callback_thread(AsyncNimbat& engine, const std::vector<AsyncNimbat::InputView>& views,
                                 Latch& release) {
    auto entered = std::make_shared<std::atomic<bool>>(false);
    auto held = [entered, &release](uint64_t, Outputs) {
        *entered = true;
        release.wait();
    };
    if (!engine.asyncInferenceDyn(held, views)) return false;
    return simtest::wait_until([&] { return entered->load(); });
}

// One worker on the tiny model with the run gate closed: its first task is held in its run and `queued` more
// wait behind it. Each task's callback comes from `callback`; whatever it records must outlive the engine.
struct HeldEngine {
    HeldEngine(Options o, std::size_t queued, std::function<AsyncNimbat::TaskCallback()> make_callback)
        : callback(std::move(make_callback)),
          engine(make_engine(simtest::write_model(simtest::tiny_model(1)), o)) {
        simtest::clear_trace();
        gate.emplace();
        submit();
        EXPECT_TRUE(simtest::wait_until([] { return simtest::count_trace("run ") == 1; }));
        for (std::size_t i = 0; i < queued; ++i) submit();
    }

    void submit() { EXPECT_TRUE(engine->asyncInferenceDyn(callback(), views).has_value()); }

    std::function<AsyncNimbat::TaskCallback()> callback;
    const std::vector<float> values{1, 2, 3, 4};
    const std::vector<AsyncNimbat::InputView> views{float_view(values, {1, 4})};
    std::unique_ptr<AsyncNimbat> engine;
    std::optional<simtest::Gate> gate;  // destroyed first: a failed test lets the held run go
};

// Names of this process's threads, from /proc.
inline std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        if (std::getline(comm, name)) names.push_back(name);
    }
    return names;
}

// The scheduler state letter ('R', 'S', ...) of the thread named `name`, or '?' when there is none.
inline char thread_state(const std::string& name) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(entry.path() / "comm");
        std::string found;
        if (!std::getline(comm, found) || found != name) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto close = text.rfind(')');
        if (close != std::string::npos && close + 2 < text.size()) return text[close + 2];
    }
    return '?';
}

inline std::size_t thread_count() { return thread_names().size(); }

inline std::size_t threads_named_like(const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& name : thread_names())
        if (name.rfind(prefix, 0) == 0) ++n;
    return n;
}

// Contexts of the trace: how each was made and whether it was destroyed.
struct TraceContexts {
    std::vector<uint64_t> made;                            // in creation order
    std::map<uint64_t, std::optional<uint64_t>> dup_from;  // empty for rknn_init
    std::map<uint64_t, uint32_t> mask;                     // last core mask set
    std::set<uint64_t> destroyed;
    std::map<uint64_t, std::string> priority;  // what rknn_init asked for: "high" or "normal"
};

inline TraceContexts parse_contexts(const std::vector<std::string>& lines) {
    static const std::regex init_re(R"(init ctx=(\d+) priority=(high|normal))");
    static const std::regex dup_re(R"(dup ctx=(\d+) from=(\d+))");
    static const std::regex mask_re(R"(core_mask ctx=(\d+) mask=(\d+))");
    static const std::regex destroy_re(R"(destroy ctx=(\d+))");
    TraceContexts out;
    std::smatch m;
    for (const auto& line : lines) {
        if (std::regex_match(line, m, init_re)) {
            out.made.push_back(std::stoull(m[1]));
            out.dup_from[std::stoull(m[1])] = std::nullopt;
            out.priority[std::stoull(m[1])] = m[2];
        } else if (std::regex_match(line, m, dup_re)) {
            out.made.push_back(std::stoull(m[1]));
            out.dup_from[std::stoull(m[1])] = std::stoull(m[2]);
        } else if (std::regex_match(line, m, mask_re)) {
            out.mask[std::stoull(m[1])] = static_cast<uint32_t>(std::stoul(m[2]));
        } else if (std::regex_match(line, m, destroy_re)) {
            out.destroyed.insert(std::stoull(m[1]));
        }
    }
    return out;
}

// Every context the trace shows being made has been destroyed.
inline bool all_contexts_destroyed() {
    TraceContexts t = parse_contexts(simtest::trace_lines());
    for (uint64_t ctx : t.made)
        if (!t.destroyed.count(ctx)) return false;
    return true;
}

// One "run" line: which context ran on which cores.
struct RunLine {
    uint64_t ctx = 0;
    std::string cores;
};

inline std::vector<RunLine> run_lines() {
    static const std::regex run_re(R"(run ctx=(\d+) core=([0-9+]+))");
    std::vector<RunLine> out;
    std::smatch m;
    for (const auto& line : simtest::trace_lines())
        if (std::regex_match(line, m, run_re)) out.push_back(RunLine{std::stoull(m[1]), m[2]});
    return out;
}

// A test name made of `text`: letters and digits kept, everything else an underscore.
inline std::string test_name(const std::string& text, std::size_t index) {
    std::string out;
    for (char c : text) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return out + "_" + std::to_string(index);
}

// A request with null data is rejected only once it gets past the bounds: it is refused while the engine is
// saturated and otherwise leaves no trace, so it can be tried as often as needed.
inline bool saturated(AsyncNimbat& engine) {
    AsyncNimbat::InputView null_view{};
    null_view.type = RKNN_TENSOR_FLOAT32;
    try {
        return !engine.asyncInferenceDyn([](uint64_t, Outputs) {}, {null_view}).has_value();
    } catch (const std::runtime_error&) {
        return false;
    }
}

// Output 0 of a completion as a vector of `n` floats.
inline std::vector<float> first_output(const Completion& c, std::size_t n) {
    if (c.outputs.empty() || !c.outputs[0]) return {};
    return std::vector<float>(c.outputs[0].get(), c.outputs[0].get() + n);
}

}  // namespace enginetest
