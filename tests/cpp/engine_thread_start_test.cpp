// Threads the system refuses to start: start-up fails with a message naming the thread and the reason, and
// releases the threads and contexts it had made. pthread_create fails on demand (thread_start_failures.c).
#include <gtest/gtest.h>

#include "engine_support.hpp"

extern "C" {
void thread_starts_fail_after(long starts);
long thread_starts_refused(void);
}

namespace {

using enginetest::Options;

struct StartCase {
    long starts;  // thread starts that succeed before the refused one
    std::string message;
};

const StartCase kStartCases[] = {
    {0, "Failed to start worker thread 1 of 3 (Nimbat_W0_C0): Resource temporarily unavailable"},
    {2, "Failed to start worker thread 3 of 3 (Nimbat_W2_C2): Resource temporarily unavailable"},
    {3, "Failed to start the callback thread (Nimbat_Callback): Resource temporarily unavailable"},
};

class ThreadStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(ThreadStart, NamesTheRefusedThreadAndReleasesTheRest) {
    const auto path = simtest::write_model(simtest::tiny_model(3));
    // A sanitizer's runtime starts a helper thread of its own with the first thread; let that happen first.
    std::thread([] {}).join();
    // At most as many after: under qemu a joined thread can linger in /proc for a moment, so "before"
    // may count one that is already gone.
    const std::size_t threads_before = enginetest::thread_count();
    simtest::clear_trace();
    Options o;
    o.schedule = std::vector<std::size_t>{0, 1, 2};
    const long refused_before = thread_starts_refused();
    std::string message = "construction succeeded";
    thread_starts_fail_after(GetParam().starts);
    try {
        auto engine = enginetest::make_engine(path, o);
    } catch (const std::runtime_error& e) {
        message = e.what();
    }
    thread_starts_fail_after(-1);

    EXPECT_EQ(message, GetParam().message);
    EXPECT_EQ(thread_starts_refused() - refused_before, 1);
    EXPECT_EQ(enginetest::parse_contexts(simtest::trace_lines()).made.size(), 3u);
    EXPECT_TRUE(enginetest::all_contexts_destroyed());
    EXPECT_TRUE(simtest::wait_until([&] { return enginetest::thread_count() <= threads_before; }))
        << "threads before: " << threads_before << ", now: " << enginetest::thread_count();
}

INSTANTIATE_TEST_SUITE_P(Refused, ThreadStart, ::testing::ValuesIn(kStartCases),
                         [](const auto& info) { return "after_" + std::to_string(info.param.starts); });

}  // namespace
