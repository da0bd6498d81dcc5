// Loading a model while allocations fail: rknn_init and the engine's start-up give up with a code or an
// exception at each allocation in turn, never abort, and leave no context or thread behind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "engine_support.hpp"

namespace {

// How many more allocations of this thread succeed; negative: all of them. Other threads never fail, so
// the engine's own threads run as usual while their constructor is starved.
thread_local long allocations_left = -1;
thread_local bool refused = false;  // an allocation was refused since the last reset

void* allocate(std::size_t size) {
    if (allocations_left == 0) {
        refused = true;
        throw std::bad_alloc();
    }
    if (allocations_left > 0) --allocations_left;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

void* allocate_or_null(std::size_t size) noexcept {
    try {
        return allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace

// Every plain form of new and delete is replaced, so that none pairs with a sanitizer's own.
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate_or_null(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate_or_null(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using enginetest::Options;
using nlohmann::json;

// Runs `attempt` with this thread's allocations refused after the first `n`; true when one was refused.
template <class Attempt>
bool refusing_after(long n, Attempt&& attempt) {
    struct Restore {
        ~Restore() { allocations_left = -1; }
    } restore;
    refused = false;
    allocations_left = n;
    attempt();
    return refused;
}

// A dense layer long enough that the reader allocates its weights in one go, a dynamic input and faults:
// every part of the parse that allocates.
json dense_model() {
    constexpr int kInputs = 600, kUnits = 2;
    json m = simtest::tiny_model(3);
    m["inputs"][0]["dims"] = {1, kInputs};
    m["inputs"][0]["shapes"] = {{1, kInputs}, {2, kInputs}};
    std::vector<float> weights(kInputs * kUnits);
    for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = static_cast<float>(i % 7) / 4;
    m["outputs"][0]["ops"] = {
        {{"op", "dense"}, {"units", kUnits}, {"weights", weights}, {"bias", {0.5, -1}}}};
    m["faults"] = {{{"call", "rknn_run"}, {"code", -1}, {"when_first_value", 255}}};
    return m;
}

struct LoadCase {
    const char* what;
    std::function<std::string()> text;
    int last_code;  // once no allocation is refused
};

const LoadCase kLoadCases[] = {
    {"a model that loads", [] { return dense_model().dump(); }, RKNN_SUCC},
    {"weights refused at their end",
     [] {
         json m = dense_model();
         m["outputs"][0]["ops"][0]["weights"].back() = "x";
         return m.dump();
     },
     RKNN_ERR_MODEL_INVALID},
    {"JSON cut short",
     [] {
         const std::string text = dense_model().dump();
         return text.substr(0, text.size() - 40);
     },
     RKNN_ERR_MODEL_INVALID},
};

class InitOutOfMemory : public ::testing::TestWithParam<LoadCase> {};

TEST_P(InitOutOfMemory, EachRefusedAllocationFailsTheLoadWithItsLine) {
    std::string text = GetParam().text();
    simtest::clear_trace();
    std::vector<int> codes;  // of the loads an allocation was refused in
    std::vector<rknn_context> left;
    int last_code = 0;
    ::testing::internal::CaptureStderr();
    for (long n = 0;; ++n) {
        rknn_context ctx = 0;
        int rc = 0;
        const bool starved = refusing_after(
            n, [&] { rc = rknn_init(&ctx, text.data(), static_cast<uint32_t>(text.size()), 0, nullptr); });
        if (!starved) {
            last_code = rc;
            if (rc == RKNN_SUCC) rknn_destroy(ctx);
            break;
        }
        codes.push_back(rc);
        if (ctx != 0) left.push_back(ctx);
    }
    const std::string logged = ::testing::internal::GetCapturedStderr();

    ASSERT_FALSE(codes.empty()) << "no allocation was refused: operator new is not the test's";
    for (std::size_t i = 0; i < codes.size(); ++i) EXPECT_LT(codes[i], 0) << "allocation " << i;
    EXPECT_TRUE(left.empty()) << left.size() << " failed loads set a context";
    EXPECT_EQ(last_code, GetParam().last_code);
    const std::size_t failed = codes.size() + (last_code < 0 ? 1 : 0);
    EXPECT_EQ(static_cast<std::size_t>(std::count(logged.begin(), logged.end(), '\n')), failed);
    std::size_t lines = 0;
    for (std::size_t at = 0; at < logged.size(); at = logged.find('\n', at) + 1, ++lines)
        EXPECT_EQ(logged.compare(at, 11, "rknn_init: "), 0) << logged.substr(at, logged.find('\n', at) - at);
    EXPECT_TRUE(enginetest::all_contexts_destroyed());
}

INSTANTIATE_TEST_SUITE_P(Models, InitOutOfMemory, ::testing::ValuesIn(kLoadCases),
                         [](const auto& info) { return enginetest::test_name(info.param.what, info.index); });

struct EngineCase {
    const char* what;
    Options options;
};

Options two_workers(bool fresh) {
    Options o;
    o.threads_per_core = 2;
    o.disable_dup_context = fresh;
    return o;
}

const EngineCase kEngineCases[] = {
    {"duplicated contexts", two_workers(false)},
    {"fresh contexts", two_workers(true)},
};

class EngineOutOfMemory : public ::testing::TestWithParam<EngineCase> {};

TEST_P(EngineOutOfMemory, StartUpThrowsAndReleasesEverything) {
    const auto path = simtest::write_model(dense_model());
    // A sanitizer's runtime starts a helper thread of its own with the first thread; let that happen first.
    std::thread([] {}).join();
    // At most as many after: under qemu a joined thread can linger in /proc for a moment, so "before"
    // may count one that is already gone.
    const std::size_t threads_before = enginetest::thread_count();
    simtest::clear_trace();
    std::vector<std::string> failures;  // what each starved start-up threw
    ::testing::internal::CaptureStderr();
    for (long n = 0;; ++n) {
        std::string failure = "nothing";
        const bool starved = refusing_after(n, [&] {
            try {
                auto engine = enginetest::make_engine(path, GetParam().options);
            } catch (const std::bad_alloc&) {
                failure = "std::bad_alloc";
            } catch (const std::runtime_error& e) {
                failure = e.what();
            } catch (...) {
                failure = "something else";
            }
        });
        if (!starved) break;
        failures.push_back(failure);
    }
    ::testing::internal::GetCapturedStderr();  // the runtime's lines for the loads that failed

    ASSERT_FALSE(failures.empty()) << "no allocation was refused: operator new is not the test's";
    for (const std::string& failure : failures) {
        EXPECT_TRUE(failure == "std::bad_alloc" || failure.find("error code: -4") != std::string::npos)
            << failure;
    }
    EXPECT_TRUE(enginetest::all_contexts_destroyed());
    EXPECT_TRUE(simtest::wait_until([&] { return enginetest::thread_count() <= threads_before; }))
        << "threads before: " << threads_before << ", now: " << enginetest::thread_count();
}

INSTANTIATE_TEST_SUITE_P(Contexts, EngineOutOfMemory, ::testing::ValuesIn(kEngineCases),
                         [](const auto& info) { return enginetest::test_name(info.param.what, info.index); });

}  // namespace
