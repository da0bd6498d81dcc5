// Test fixtures for the simulated runtime: model files, the call trace and the run gate.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "rknn_api.h"
#include "rknn_custom_op.h"
#include "rknn_sim.h"

namespace simtest {

// Deletes, at process exit, every model file written by write_model; guarded because tests may write from
// several threads.
class TempFiles {
  public:
    static TempFiles& instance() {
        static TempFiles files;
        return files;
    }

    std::filesystem::path next_path() {
        std::lock_guard<std::mutex> lock(mutex_);
        auto dir = std::filesystem::temp_directory_path();
        auto path =
            dir / ("simtest-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++) + ".rknn");
        paths_.push_back(path);
        return path;
    }

    ~TempFiles() {
        for (const auto& path : paths_) {
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
        }
    }

  private:
    TempFiles() = default;
    std::mutex mutex_;                          // guards counter_ and paths_
    unsigned counter_ = 0;                      // makes file names unique within the process
    std::vector<std::filesystem::path> paths_;  // files to delete at exit
};

// Writes `model` as JSON text to a fresh temporary file and returns its path.
inline std::filesystem::path write_model(const nlohmann::json& model) {
    auto path = TempFiles::instance().next_path();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << model.dump();
    out.close();
    if (!out) throw std::runtime_error("cannot write model file " + path.string());
    return path;
}

// Writes raw text (for example a deliberately broken model) to a fresh temporary file.
inline std::filesystem::path write_text(const std::string& text) {
    auto path = TempFiles::instance().next_path();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) throw std::runtime_error("cannot write model file " + path.string());
    return path;
}

// One float32 input "x" of dims [1, 4] and one output "y" = 2 * x + 1.
inline nlohmann::json tiny_model(int cores = 3, int latency_us = 0) {
    return {
        {"format", "rknn-sim"},
        {"version", 1},
        {"cores", cores},
        {"latency_us", latency_us},
        {"inputs", {{{"name", "x"}, {"type", "float32"}, {"fmt", "undefined"}, {"dims", {1, 4}}}}},
        {"outputs", {{{"name", "y"}, {"from", 0}, {"ops", {{{"op", "scale"}, {"mul", 2.0}, {"add", 1.0}}}}}}},
    };
}

// The whole trace, one entry per line, without the line ends.
inline std::vector<std::string> trace_lines() {
    std::string text;
    for (;;) {
        size_t need = rknn_sim_trace(nullptr, 0);
        text.assign(need + 1, '\0');
        size_t got = rknn_sim_trace(text.data(), text.size());
        if (got <= need) {
            text.resize(got);
            break;
        }
    }
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

inline void clear_trace() { rknn_sim_trace_clear(); }

// Trace lines that begin with `prefix`, for example "run ctx=3 " or "destroy ".
inline std::vector<std::string> trace_lines_with(const std::string& prefix) {
    std::vector<std::string> out;
    for (auto& line : trace_lines())
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
}

inline size_t count_trace(const std::string& prefix) { return trace_lines_with(prefix).size(); }

// Polls `pred` about every millisecond until it holds or `deadline` has passed; returns its last value.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= end) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Closes the run gate for its lifetime; open() lets held runs go early. Owned by one test thread.
class Gate {
  public:
    Gate() { rknn_sim_set_gate(1); }
    ~Gate() { rknn_sim_set_gate(0); }
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;
    void open() { rknn_sim_set_gate(0); }
};

// Reads a whole file as bytes, e.g. to hand a model to rknn_init.
inline std::vector<char> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Owns one context made with rknn_init from a model's JSON; destroys it at the end. One thread at a time.
class Context {
  public:
    Context() = default;
    explicit Context(const nlohmann::json& model) { init_text(model.dump()); }
    ~Context() { reset(); }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    Context(Context&& other) noexcept : ctx_(other.ctx_), rc_(other.rc_) { other.ctx_ = 0; }

    // Loads model text; returns the rknn_init result.
    int init_text(std::string text) {
        reset();
        rc_ = rknn_init(&ctx_, text.data(), static_cast<uint32_t>(text.size()), 0, nullptr);
        if (rc_ < 0) ctx_ = 0;
        return rc_;
    }

    // Adopts a context made elsewhere, e.g. by rknn_dup_context.
    void adopt(rknn_context ctx) {
        reset();
        ctx_ = ctx;
        rc_ = 0;
    }

    void reset() {
        if (ctx_ != 0) rknn_destroy(ctx_);
        ctx_ = 0;
    }

    rknn_context get() const { return ctx_; }
    int init_result() const { return rc_; }
    bool ok() const { return ctx_ != 0; }

  private:
    rknn_context ctx_ = 0;  // 0 until rknn_init succeeds
    int rc_ = RKNN_ERR_FAIL;
};

// Sets float32 input `index` from `values` with the given format.
inline int set_float_input(rknn_context ctx, uint32_t index, std::vector<float>& values,
                           rknn_tensor_format fmt = RKNN_TENSOR_UNDEFINED) {
    rknn_input in{};
    in.index = index;
    in.buf = values.data();
    in.size = static_cast<uint32_t>(values.size() * sizeof(float));
    in.pass_through = 0;
    in.type = RKNN_TENSOR_FLOAT32;
    in.fmt = fmt;
    return rknn_inputs_set(ctx, 1, &in);
}

// Fetches output `index` as floats into a buffer of `n` elements; returns the rknn_outputs_get result.
inline int get_float_output(rknn_context ctx, uint32_t index, std::vector<float>& out) {
    rknn_output o{};
    o.want_float = 1;
    o.is_prealloc = 1;
    o.index = index;
    o.buf = out.data();
    o.size = static_cast<uint32_t>(out.size() * sizeof(float));
    int rc = rknn_outputs_get(ctx, 1, &o, nullptr);
    rknn_outputs_release(ctx, 1, &o);
    return rc;
}

// A test case's description as a GoogleTest name: anything but letters and digits becomes '_'.
inline std::string case_name(std::string what) {
    for (char& ch : what)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return what;
}

// The attribute record `cmd` gives for tensor `index`, or nothing when the query fails.
inline std::optional<rknn_tensor_attr> query_attr(rknn_context ctx, rknn_query_cmd cmd, uint32_t index) {
    rknn_tensor_attr attr{};
    attr.index = index;
    if (rknn_query(ctx, cmd, &attr, sizeof attr) != RKNN_SUCC) return std::nullopt;
    return attr;
}

// Owns one memory of one context, made with rknn_create_mem and destroyed at the end. One thread at a time.
class Mem {
  public:
    Mem(rknn_context ctx, uint32_t size) : ctx_(ctx), mem_(rknn_create_mem(ctx, size)) {}
    ~Mem() {
        if (mem_) rknn_destroy_mem(ctx_, mem_);
    }
    Mem(const Mem&) = delete;
    Mem& operator=(const Mem&) = delete;

    rknn_tensor_mem* get() const { return mem_; }
    unsigned char* bytes() const { return static_cast<unsigned char*>(mem_->virt_addr); }
    const float* floats() const { return static_cast<const float*>(mem_->virt_addr); }
    int sync(rknn_mem_sync_mode mode) const { return rknn_mem_sync(ctx_, mem_, mode); }

    // Destroys the memory now; returns the rknn_destroy_mem result.
    int destroy() {
        int rc = rknn_destroy_mem(ctx_, mem_);
        mem_ = nullptr;
        return rc;
    }

  private:
    rknn_context ctx_;
    rknn_tensor_mem* mem_;  // null when rknn_create_mem refused, or after destroy()
};

// One rknn_run of the tiny model on its own thread. Opens the gate before joining, so a failed assertion
// cannot leave the test hanging on a held run.
class BackgroundRun {
  public:
    explicit BackgroundRun(rknn_context ctx)
        : thread_([this, ctx] {
              std::vector<float> x(4, 1.0f);
              rc_ = simtest::set_float_input(ctx, 0, x);
              if (rc_ == RKNN_SUCC) rc_ = rknn_run(ctx, nullptr);
          }) {}
    ~BackgroundRun() {
        if (thread_.joinable()) {
            rknn_sim_set_gate(0);
            thread_.join();
        }
    }
    int join() {
        thread_.join();
        return rc_;
    }

  private:
    int rc_ = RKNN_ERR_FAIL;  // written by the thread, read after join
    std::thread thread_;
};

}  // namespace simtest
