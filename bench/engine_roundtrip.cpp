// Round trip of one request at a time: the engine (submission to completion) against the runtime calls alone.
//
//   engine_roundtrip [--model PATH] [--requests N] [--trials N] [--json]
//
// Without --model it writes a tiny model for the simulated runtime (one float32 input [1, 4], no latency).
// Inputs are zeros of each model input's type and shape. The best of several trials is reported.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>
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
};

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
        } else {
            throw std::invalid_argument("unknown argument " + arg);
        }
    }
    if (args.requests < 1 || args.trials < 1)
        throw std::invalid_argument("--requests and --trials must be >= 1");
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
    explicit DirectLoop(const std::filesystem::path& path) {
        std::vector<uint8_t> bytes = model_bytes(path);
        check(rknn_init(&ctx_, bytes.data(), static_cast<uint32_t>(bytes.size()), 0, nullptr), "rknn_init");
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

// One engine with one worker; each request is submitted and its completion awaited before the next.
class EngineLoop {
  public:
    explicit EngineLoop(const std::filesystem::path& path)
        : engine_(path, AsyncNimbat::Layout::NHWC, 1, 1, true, std::nullopt, std::nullopt, false, false) {
        buffers_ = zero_inputs(engine_.input_attrs());
        for (std::size_t i = 0; i < buffers_.size(); ++i) {
            const rknn_tensor_attr& attr = engine_.input_attrs()[i];
            AsyncNimbat::InputView view{};
            view.data = buffers_[i].data();
            view.size = buffers_[i].size();
            view.type = attr.type;
            view.n_dims = attr.n_dims;
            std::memcpy(view.dims, attr.dims, sizeof(view.dims));
            views_.push_back(view);
        }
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

std::string json_escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// Best microseconds per request over `trials` runs of `requests`, after a short warm-up.
template <class Loop>
double best_us_per_request(Loop& loop, long requests, int trials) {
    loop.run(std::min(requests, 1000L));
    double best = 0;
    for (int t = 0; t < trials; ++t) {
        const auto start = Clock::now();
        loop.run(requests);
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / requests;
        if (t == 0 || us < best) best = us;
    }
    return best;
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
        double direct_us = 0, engine_us = 0;
        {
            DirectLoop direct(args.model);
            direct_us = best_us_per_request(direct, args.requests, args.trials);
        }
        {
            EngineLoop engine(args.model);
            engine_us = best_us_per_request(engine, args.requests, args.trials);
        }
        if (args.json) {
            std::printf(
                "{\"model\": \"%s\", \"requests\": %ld, \"trials\": %d, \"cases\": ["
                "{\"name\": \"direct\", \"us_per_request\": %.3f, \"requests_per_second\": %.1f}, "
                "{\"name\": \"engine\", \"us_per_request\": %.3f, \"requests_per_second\": %.1f}]}\n",
                json_escaped(args.model.string()).c_str(), args.requests, args.trials, direct_us,
                1e6 / direct_us, engine_us, 1e6 / engine_us);
        } else {
            std::printf("engine_roundtrip: %ld requests, best of %d trials\n", args.requests, args.trials);
            std::printf("  runtime calls directly  %9.2f us/request\n", direct_us);
            std::printf("  engine round trip       %9.2f us/request  (%.2fx the direct calls)\n", engine_us,
                        engine_us / direct_us);
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "engine_roundtrip: %s\n", e.what());
        return 1;
    }
}
