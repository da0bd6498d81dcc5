// Round trip of one request at a time: the engine (submission to completion) against the runtime calls alone.
//
//   engine_roundtrip [--model PATH] [--requests N] [--trials N] [--json] [--cases direct,chain,engine,stream]
//                    [--threads N] [--core-mask MASK]
//
// Without --model it writes a tiny model for the simulated runtime (one float32 input [1, 4], no latency).
// Inputs are zeros of each model input's type and shape. The best of several trials is reported; each trial
// runs every case once, so the cases of one run are compared under the same load.
//
// Cases: "direct" makes the runtime calls in a loop, on --threads contexts at once (thread i bound to core
// i when there are several, else to --core-mask when given), so with one thread per core it is the
// runtime's own ceiling; "chain" hands one token from the calling thread through two more threads and back,
// each hop a mutex and a condition variable, which is the least any round trip over the engine's three
// threads (submitter, worker, callback thread) can cost; "engine" is the round trip of one request at a
// time; "stream" keeps the engine's queue full from one thread and counts completions, the engine's cost
// per request when requests overlap.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "nimbat_async.hpp"

namespace {

using vusk::rk::AsyncNimbat;
using Clock = std::chrono::steady_clock;

const char* const kTinySimModel =
    R"({"format": "rknn-sim", "version": 1, "cores": 3, "latency_us": 0,
        "inputs": [{"name": "x", "type": "float32", "fmt": "undefined", "dims": [1, 4]}],
        "outputs": [{"name": "y", "from": 0, "ops": [{"op": "scale", "mul": 2.0, "add": 1.0}]}]})";

struct Args {
    std::filesystem::path model;
    long requests = 20000;
    int trials = 3;
    bool json = false;
    std::vector<std::string> cases{"direct", "engine"};
    int threads = 1;
    std::optional<uint32_t> core_mask;
};

std::vector<std::string> split_commas(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t comma; (comma = text.find(',', start)) != std::string::npos; start = comma + 1)
        parts.push_back(text.substr(start, comma - start));
    parts.push_back(text.substr(start));
    return parts;
}

Args parse_args(int argc, char** argv) {
    Args args;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--model") {
            args.model = value();
        } else if (arg == "--requests") {
            args.requests = std::stol(value());
        } else if (arg == "--trials") {
            args.trials = std::stoi(value());
        } else if (arg == "--json") {
            args.json = true;
        } else if (arg == "--cases") {
            args.cases = split_commas(value());
        } else if (arg == "--threads") {
            args.threads = std::stoi(value());
        } else if (arg == "--core-mask") {
            args.core_mask = static_cast<uint32_t>(std::stoul(value(), nullptr, 0));
        } else {
            throw std::invalid_argument("unknown argument " + arg);
        }
    }
    if (args.requests < 1 || args.trials < 1 || args.threads < 1)
        throw std::invalid_argument("--requests, --trials and --threads must be >= 1");
    for (const auto& name : args.cases) {
        if (name != "direct" && name != "chain" && name != "engine" && name != "stream")
            throw std::invalid_argument("unknown case " + name);
    }
    return args;
}

// Deletes the model file written for a run without --model.
struct TempModel {
    std::filesystem::path path;
    TempModel() {
        path = std::filesystem::temp_directory_path() /
               ("engine_roundtrip-" + std::to_string(::getpid()) + ".rknn");
        std::ofstream(path) << kTinySimModel;
    }
    ~TempModel() {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
};

std::vector<uint8_t> model_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One zero-filled buffer per model input, sized by its attribute.
std::vector<std::vector<uint8_t>> zero_inputs(const std::vector<rknn_tensor_attr>& attrs) {
    std::vector<std::vector<uint8_t>> buffers;
    for (const auto& attr : attrs) {
        const uint64_t elements = AsyncNimbat::calcNumElements(attr.dims, attr.n_dims);
        buffers.emplace_back(elements * AsyncNimbat::rknnTypeSize(attr.type), 0);
    }
    return buffers;
}

void check(int ret, const char* call) {
    if (ret < 0) throw std::runtime_error(std::string(call) + " failed with " + std::to_string(ret));
}

// The runtime calls one engine task makes, on one context, in a loop: the floor of any engine's cost.
class DirectLoop {
  public:
    DirectLoop(const std::filesystem::path& path, std::optional<uint32_t> core_mask) {
        std::vector<uint8_t> bytes = model_bytes(path);
        check(rknn_init(&ctx_, bytes.data(), static_cast<uint32_t>(bytes.size()), 0, nullptr), "rknn_init");
        if (core_mask)
            check(rknn_set_core_mask(ctx_, static_cast<rknn_core_mask>(*core_mask)), "rknn_set_core_mask");
        check(rknn_query(ctx_, RKNN_QUERY_IN_OUT_NUM, &io_, sizeof(io_)), "rknn_query");
        std::vector<rknn_tensor_attr> in_attrs(io_.n_input), out_attrs(io_.n_output);
        for (uint32_t i = 0; i < io_.n_input; ++i) {
            in_attrs[i].index = i;
            check(rknn_query(ctx_, RKNN_QUERY_INPUT_ATTR, &in_attrs[i], sizeof(rknn_tensor_attr)),
                  "rknn_query");
        }
        for (uint32_t i = 0; i < io_.n_output; ++i) {
            out_attrs[i].index = i;
            check(rknn_query(ctx_, RKNN_QUERY_OUTPUT_ATTR, &out_attrs[i], sizeof(rknn_tensor_attr)),
                  "rknn_query");
        }
        buffers_ = zero_inputs(in_attrs);
        for (uint32_t i = 0; i < io_.n_input; ++i) {
            rknn_input in{};
            in.index = i;
            in.buf = buffers_[i].data();
            in.size = static_cast<uint32_t>(buffers_[i].size());
            in.type = in_attrs[i].type;
            in.fmt = in_attrs[i].n_dims == 4 ? in_attrs[i].fmt : RKNN_TENSOR_UNDEFINED;
            inputs_.push_back(in);
        }
        for (uint32_t i = 0; i < io_.n_output; ++i) {
            results_.emplace_back(out_attrs[i].n_elems);
            rknn_output out{};
            out.want_float = 1;
            out.is_prealloc = 1;
            out.index = i;
            out.buf = results_[i].data();
            out.size = static_cast<uint32_t>(results_[i].size() * sizeof(float));
            outputs_.push_back(out);
        }
    }
    ~DirectLoop() { rknn_destroy(ctx_); }
    DirectLoop(const DirectLoop&) = delete;
    DirectLoop& operator=(const DirectLoop&) = delete;

    void run(long requests) {
        for (long r = 0; r < requests; ++r) {
            check(rknn_inputs_set(ctx_, io_.n_input, inputs_.data()), "rknn_inputs_set");
            check(rknn_run(ctx_, nullptr), "rknn_run");
            check(rknn_outputs_get(ctx_, io_.n_output, outputs_.data(), nullptr), "rknn_outputs_get");
            rknn_outputs_release(ctx_, io_.n_output, outputs_.data());
        }
    }

  private:
    rknn_context ctx_ = 0;
    rknn_input_output_num io_{};
    std::vector<std::vector<uint8_t>> buffers_;
    std::vector<rknn_input> inputs_;
    std::vector<std::vector<float>> results_;
    std::vector<rknn_output> outputs_;
};

// Views of `buffers`, shaped as the engine's input attributes.
std::vector<AsyncNimbat::InputView> views_of(const AsyncNimbat& engine,
                                             const std::vector<std::vector<uint8_t>>& buffers) {
    std::vector<AsyncNimbat::InputView> views;
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        const rknn_tensor_attr& attr = engine.input_attrs()[i];
        AsyncNimbat::InputView view{};
        view.data = buffers[i].data();
        view.size = buffers[i].size();
        view.type = attr.type;
        view.n_dims = attr.n_dims;
        std::memcpy(view.dims, attr.dims, sizeof(view.dims));
        views.push_back(view);
    }
    return views;
}

// One worker, NHWC, completions in order, and room for `max_queue_size` queued tasks.
AsyncNimbat::Options options_with_queue(std::size_t max_queue_size) {
    AsyncNimbat::Options options;
    options.max_queue_size = max_queue_size;
    return options;
}

// One engine with one worker; each request is submitted and its completion awaited before the next.
class EngineLoop {
  public:
    explicit EngineLoop(const std::filesystem::path& path) : engine_(path, options_with_queue(1)) {
        buffers_ = zero_inputs(engine_.input_attrs());
        views_ = views_of(engine_, buffers_);
    }

    void run(long requests) {
        for (long r = 0; r < requests; ++r) {
            bool done = false;
            bool failed = false;
            auto id = engine_.asyncInferenceDyn(
                [&](uint64_t task, std::vector<std::shared_ptr<float[]>> outputs) {
                    engine_.takeTaskOutputAttrs(task);
                    std::lock_guard<std::mutex> lock(mutex_);
                    failed = outputs.empty();
                    done = true;
                    cv_.notify_one();
                },
                views_);
            if (!id) throw std::runtime_error("request refused with nothing in flight");
            std::unique_lock<std::mutex> lock(mutex_);
            cv_.wait(lock, [&] { return done; });
            if (failed) throw std::runtime_error("a request failed");
        }
    }

  private:
    AsyncNimbat engine_;
    std::vector<std::vector<uint8_t>> buffers_;
    std::vector<AsyncNimbat::InputView> views_;
    std::mutex mutex_;            // guards the current request's flags
    std::condition_variable cv_;  // the completion signals the submitting loop
};

// Three threads and no engine: the calling thread hands a token to the first relay, which hands it to the
// second, which hands it back; every hop wakes the next thread through its own mutex and condition variable.
class ChainLoop {
  public:
    ChainLoop() {
        for (std::size_t hop = 1; hop < kHops; ++hop) relays_.emplace_back([this, hop] { relay(hop); });
    }
    ~ChainLoop() {
        for (auto& stage : stages_) {
            std::lock_guard<std::mutex> lock(stage.mutex);
            stage.stop = true;
            stage.cv.notify_one();
        }
        for (auto& thread : relays_) thread.join();
    }
    ChainLoop(const ChainLoop&) = delete;
    ChainLoop& operator=(const ChainLoop&) = delete;

    void run(long requests) {
        for (long r = 0; r < requests; ++r) {
            pass(stages_[1]);
            take(stages_[0]);
        }
    }

  private:
    static constexpr std::size_t kHops = 3;

    // One hand-off point: the previous thread of the chain signals the thread that owns it.
    struct Stage {
        std::mutex mutex;            // guards token and stop
        std::condition_variable cv;  // the previous thread (or the destructor) wakes the owner
        bool token = false;          // set by the previous thread, cleared by the owner that takes it
        bool stop = false;           // set by the destructor: the owner returns
    };

    static void pass(Stage& stage) {
        std::lock_guard<std::mutex> lock(stage.mutex);
        stage.token = true;
        stage.cv.notify_one();
    }

    // Waits for the token, or for the stop; returns false on stop.
    static bool take(Stage& stage) {
        std::unique_lock<std::mutex> lock(stage.mutex);
        stage.cv.wait(lock, [&] { return stage.token || stage.stop; });
        const bool got = stage.token;
        stage.token = false;
        return got;
    }

    void relay(std::size_t hop) {
        while (take(stages_[hop])) pass(stages_[(hop + 1) % kHops]);
    }

    Stage stages_[kHops];              // stage 0 is the calling thread's, stage i that of relay thread i
    std::vector<std::thread> relays_;  // relay i owns stage i; joined by the destructor
};

// Several direct loops at once, one context and one thread each; the loop of thread i runs on core i.
class ParallelDirect {
  public:
    ParallelDirect(const std::filesystem::path& path, int threads) {
        for (int i = 0; i < threads; ++i) loops_.push_back(std::make_unique<DirectLoop>(path, 1u << i));
    }

    // Runs `requests` on every loop, so requests × threads in all.
    void run(long requests) {
        std::vector<std::thread> threads;
        for (auto& loop : loops_) threads.emplace_back([&loop, requests] { loop->run(requests); });
        for (auto& thread : threads) thread.join();
    }

  private:
    std::vector<std::unique_ptr<DirectLoop>> loops_;
};

// One engine with one worker and room for many tasks, fed from one thread as fast as it accepts them; a
// refused submission is retried at once, so the figure is the engine's and not a retry policy's.
class StreamLoop {
  public:
    explicit StreamLoop(const std::filesystem::path& path) : engine_(path, options_with_queue(64)) {
        buffers_ = zero_inputs(engine_.input_attrs());
        views_ = views_of(engine_, buffers_);
    }

    void run(long requests) {
        completed_ = 0;
        failed_ = false;
        for (long r = 0; r < requests; ++r) {
            auto done = [this](uint64_t task, std::vector<std::shared_ptr<float[]>> outputs) {
                engine_.takeTaskOutputAttrs(task);
                std::lock_guard<std::mutex> lock(mutex_);
                failed_ = failed_ || outputs.empty();
                ++completed_;
                cv_.notify_one();
            };
            while (!engine_.asyncInferenceDyn(done, views_)) std::this_thread::yield();
        }
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return completed_ == requests; });
        if (failed_) throw std::runtime_error("a request failed");
    }

  private:
    AsyncNimbat engine_;
    std::vector<std::vector<uint8_t>> buffers_;
    std::vector<AsyncNimbat::InputView> views_;
    std::mutex mutex_;            // guards completed_ and failed_
    std::condition_variable cv_;  // completions signal the submitting loop
    long completed_ = 0;
    bool failed_ = false;
};

std::string json_escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// One case's loop behind a common face: runs `requests` requests, counting every thread's.
struct Case {
    std::shared_ptr<void> loop;     // keeps the loop and its threads alive between trials
    std::function<void(long)> run;  // runs the given number of requests per thread
    long per_run = 1;               // requests counted per requested one (threads of a parallel loop)
};

template <class Loop, class... Params>
Case make_case(long per_run, Params&&... params) {
    auto loop = std::make_shared<Loop>(std::forward<Params>(params)...);
    return Case{loop, [raw = loop.get()](long requests) { raw->run(requests); }, per_run};
}

Case open_case(const std::string& name, const Args& args) {
    if (name == "direct" && args.threads > 1)
        return make_case<ParallelDirect>(args.threads, args.model, args.threads);
    if (name == "direct") return make_case<DirectLoop>(1, args.model, args.core_mask);
    if (name == "chain") return make_case<ChainLoop>(1);
    if (name == "engine") return make_case<EngineLoop>(1, args.model);
    return make_case<StreamLoop>(1, args.model);
}

// Best microseconds per request of each case over `trials` rounds, after a short warm-up. A round runs
// every case once, so cases compared with each other meet the same moments of a noisy machine.
std::vector<double> best_us_per_request(const Args& args) {
    std::vector<Case> cases;
    for (const auto& name : args.cases) cases.push_back(open_case(name, args));
    for (auto& c : cases) c.run(std::min(args.requests, 1000L));
    std::vector<double> best(cases.size(), 0.0);
    for (int t = 0; t < args.trials; ++t) {
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const auto start = Clock::now();
            cases[i].run(args.requests);
            const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() /
                              static_cast<double>(args.requests * cases[i].per_run);
            if (t == 0 || us < best[i]) best[i] = us;
        }
    }
    return best;
}

const char* describe(const std::string& name) {
    if (name == "direct") return "runtime calls directly";
    if (name == "chain") return "bare chain of 3 threads";
    if (name == "engine") return "engine round trip";
    return "engine, streamed";
}

}  // namespace

int main(int argc, char** argv) {
    try {
        Args args = parse_args(argc, argv);
        std::optional<TempModel> temp;
        if (args.model.empty()) {
            temp.emplace();
            args.model = temp->path;
        }
        const std::vector<double> us = best_us_per_request(args);
        if (args.json) {
            std::printf(
                "{\"model\": \"%s\", \"requests\": %ld, \"trials\": %d, \"threads\": %d, \"cases\": [",
                json_escaped(args.model.string()).c_str(), args.requests, args.trials, args.threads);
            for (std::size_t i = 0; i < us.size(); ++i) {
                std::printf("%s{\"name\": \"%s\", \"us_per_request\": %.3f, \"requests_per_second\": %.1f}",
                            i ? ", " : "", args.cases[i].c_str(), us[i], 1e6 / us[i]);
            }
            std::printf("]}\n");
        } else {
            std::printf("engine_roundtrip: %ld requests, best of %d trials\n", args.requests, args.trials);
            for (std::size_t i = 0; i < us.size(); ++i) {
                std::printf("  %-24s %9.2f us/request  (%.2fx the first case)\n", describe(args.cases[i]),
                            us[i], us[i] / us[0]);
            }
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "engine_roundtrip: %s\n", e.what());
        return 1;
    }
}
