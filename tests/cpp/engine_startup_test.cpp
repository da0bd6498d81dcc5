// Engine start-up and shutdown: core mapping, contexts, thread names, start-up failures, version warning,
// layout.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <thread>

#include "engine_support.hpp"

namespace {

using enginetest::AsyncNimbat;
using enginetest::make_engine;
using enginetest::Options;
using nlohmann::json;

// What one worker should end up with: the core mask set on its context and the name of its thread.
struct Worker {
    uint32_t mask;
    std::string name;
};

// An unset schedule or core_mask is passed on unset. The workers are listed in the order in which
// their contexts are created, because the test compares them by index.
struct MappingCase {
    std::string label;
    std::optional<std::vector<std::size_t>> schedule;
    std::optional<rknn_core_mask> core_mask;
    int threads_per_core;
    std::vector<Worker> workers;
};

// Without a schedule the workers form one group, named C0, with the given core mask or 0. With
// one, duplicates are dropped, the cores are taken in ascending order and the workers go round
// them: {2, 0, 2} with two threads per core makes four workers on cores 0, 2, 0, 2. The mask is 1
// shifted by the core number, so core 2 gives 4.
const MappingCase kMappingCases[] = {
    {"no_schedule_one_thread", std::nullopt, std::nullopt, 1, {{0, "Nimbat_W0_C0"}}},
    {"no_schedule", std::nullopt, std::nullopt, 2, {{0, "Nimbat_W0_C0"}, {0, "Nimbat_W1_C0"}}},
    {"mask_7", std::nullopt, RKNN_NPU_CORE_0_1_2, 2, {{7, "Nimbat_W0_C0"}, {7, "Nimbat_W1_C0"}}},
    {"schedule_2_0_2",
     std::vector<std::size_t>{2, 0, 2},
     std::nullopt,
     2,
     {{1, "Nimbat_W0_C0"}, {4, "Nimbat_W1_C2"}, {1, "Nimbat_W2_C0"}, {4, "Nimbat_W3_C2"}}},
    {"schedule_1_three_threads",
     std::vector<std::size_t>{1},
     std::nullopt,
     3,
     {{2, "Nimbat_W0_C1"}, {2, "Nimbat_W1_C1"}, {2, "Nimbat_W2_C1"}}},
};

class StartupMapping : public ::testing::TestWithParam<std::tuple<MappingCase, bool>> {};

TEST_P(StartupMapping, ContextsMasksAndThreadNamesFollowTheSchedule) {
    const auto& [c, disable_dup] = GetParam();
    // The contexts are counted from the trace, so lines left by an earlier test would be taken for
    // this engine's.
    simtest::clear_trace();
    Options o;
    o.schedule = c.schedule;
    o.core_mask = c.core_mask;
    o.threads_per_core = c.threads_per_core;
    o.disable_dup_context = disable_dup;
    auto engine = make_engine(simtest::write_model(simtest::tiny_model(3)), o);

    auto t = enginetest::parse_contexts(simtest::trace_lines());
    ASSERT_EQ(t.made.size(), c.workers.size());
    EXPECT_FALSE(t.dup_from[t.made[0]].has_value()) << "the first context comes from rknn_init";
    // The first context is the source for the others. With duplication on, each later one must
    // come from that first context, not from its predecessor.
    for (std::size_t i = 1; i < t.made.size(); ++i) {
        if (disable_dup) {
            EXPECT_FALSE(t.dup_from[t.made[i]].has_value())
                << "context " << i << " must be a fresh rknn_init";
        } else {
            EXPECT_EQ(t.dup_from[t.made[i]], t.made[0])
                << "context " << i << " must be duplicated from the first";
        }
    }
    for (std::size_t i = 0; i < c.workers.size(); ++i) {
        // Checked before the lookup below, since indexing a map with a missing key inserts 0,
        // which would pass for the mask expected in the cases without a schedule.
        ASSERT_TRUE(t.mask.count(t.made[i])) << "no core mask set on context " << i;
        EXPECT_EQ(t.mask[t.made[i]], c.workers[i].mask) << "context " << i;
    }

    std::vector<std::string> expected_names;
    for (const auto& w : c.workers) expected_names.push_back(w.name);
    std::vector<std::string> names;
    // Read without waiting, so the worker threads must already carry their names when construction
    // returns. The callback thread gets no such demand and is waited for below.
    for (const auto& n : enginetest::thread_names())
        if (n.rfind("Nimbat_W", 0) == 0) names.push_back(n);
    // The order in which the threads are listed is not part of the contract, so both lists are
    // sorted before they are compared.
    std::sort(names.begin(), names.end());
    std::sort(expected_names.begin(), expected_names.end());
    EXPECT_EQ(names, expected_names);
    // The callback thread names itself once it runs.
    EXPECT_TRUE(simtest::wait_until([] { return enginetest::threads_named_like("Nimbat_Callback") == 1; }));
    EXPECT_EQ(engine->is_dup_context_enabled(), !disable_dup);

    // Destroying the engine must release the duplicated contexts as well as the first one, and end
    // the workers and the callback thread.
    engine.reset();
    EXPECT_TRUE(enginetest::all_contexts_destroyed());
    EXPECT_TRUE(simtest::wait_until([] { return enginetest::threads_named_like("Nimbat_") == 0; }));
}

// Each mapping runs twice, with and without context duplication, so the five cases make ten tests.
INSTANTIATE_TEST_SUITE_P(Cases, StartupMapping,
                         ::testing::Combine(::testing::ValuesIn(kMappingCases), ::testing::Bool()),
                         [](const auto& info) {
                             return std::get<0>(info.param).label +
                                    (std::get<1>(info.param) ? "_fresh_contexts" : "_dup_contexts");
                         });

// Linux limits a thread name to 16 bytes including the terminating null, and pthread_setname_np
// refuses a longer one instead of cutting it. The engine therefore has to shorten the name itself
// or the thread would keep its old one.
TEST(StartupNames, LongWorkerNamesAreCutToFifteenCharacters) {
    json model = simtest::tiny_model(16);
    Options o;
    // Core 15 exists because the model is given 16 cores. Its two digits, with the four of worker
    // 1000, make the name one character too long.
    o.schedule = std::vector<std::size_t>{15};
    o.threads_per_core = 1001;
    auto engine = make_engine(simtest::write_model(model), o);
    // Worker 1000 on core 15 would be "Nimbat_W1000_C15", one character more than a thread name holds.
    EXPECT_EQ(enginetest::threads_named_like("Nimbat_W1000_C1"), 1u);
    // Exactly fifteen characters, so it must survive whole.
    EXPECT_EQ(enginetest::threads_named_like("Nimbat_W999_C15"), 1u);
    EXPECT_EQ(enginetest::threads_named_like("Nimbat_W"), 1001u);
}

// The second input lets a fault hit the attribute query for index 1 after the one for index 0 has
// succeeded.
json two_input_model() {
    json m = simtest::tiny_model(3);
    m["inputs"].push_back({{"name", "z"}, {"type", "float32"}, {"dims", {1, 4}}});
    return m;
}

// Replaces the model's whole fault list, so the given fault is the only one in force.
json with_fault(json model, json fault) {
    model["faults"] = json::array({std::move(fault)});
    return model;
}

// The model is a function, so its file is written when the test runs and not when the table is
// built. The message is compared in full. contexts_made counts the contexts that existed before
// start-up failed and that must all be destroyed again.
struct FailureCase {
    std::string label;
    std::function<std::filesystem::path()> model;
    Options options;
    std::string message;
    std::size_t contexts_made;
};

Options threads(int n, bool disable_dup = false) {
    Options o;
    o.threads_per_core = n;
    o.disable_dup_context = disable_dup;
    return o;
}

Options scheduled(std::vector<std::size_t> schedule) {
    Options o;
    o.schedule = std::move(schedule);
    return o;
}

const std::filesystem::path kMissingModel = "/nonexistent-dir/missing.rknn";

// A fault's "after" is the number of calls that succeed first. In dup_context, rknn_init makes one
// context, one duplication succeeds and the next fails, which leaves two contexts to clean up. In
// extra_init, two rknn_init calls succeed and the third fails, again two.
std::vector<FailureCase> failure_cases() {
    auto model_with = [](json fault, json base = simtest::tiny_model(3)) {
        // Captures by copy, because fault and base are parameters that are gone by the time the
        // test calls the returned function.
        return [=] { return simtest::write_model(with_fault(base, fault)); };
    };
    // Cases that fail before or in the first rknn_init expect 0 contexts; a failing query expects
    // 1. The empty schedule also expects 1, as it is refused only after the first context has been
    // made.
    return {
        {"missing_file",
         [] { return kMissingModel; },
         {},
         "Failed to open model file: " + kMissingModel.string(),
         0},
        {"malformed_model",
         [] { return simtest::write_text("{ not json"); },
         {},
         "rknn_init failed with error code: -6",
         0},
        {"first_init",
         model_with({{"call", "rknn_init"}, {"code", -4}}),
         {},
         "rknn_init failed with error code: -4",
         0},
        {"io_num_query",
         model_with({{"call", "rknn_query"}, {"cmd", 0}, {"code", -5}}),
         {},
         "rknn_query for IO num failed with error code: -5",
         1},
        {"input_attr_query",
         model_with({{"call", "rknn_query"}, {"cmd", 1}, {"index", 1}, {"code", -1}}, two_input_model()),
         {},
         "Failed to query input attr for index 1",
         1},
        {"output_attr_query",
         model_with({{"call", "rknn_query"}, {"cmd", 2}, {"code", -1}}),
         {},
         "Failed to query output attr for index 0",
         1},
        {"empty_schedule", [] { return simtest::write_model(simtest::tiny_model(3)); }, scheduled({}),
         "No NPU core selected", 1},
        {"extra_init", model_with({{"call", "rknn_init"}, {"code", -4}, {"after", 2}}), threads(3, true),
         "rknn_init failed with error code: -4", 2},
        {"dup_context", model_with({{"call", "rknn_dup_context"}, {"code", -3}, {"after", 1}}), threads(3),
         "rknn_dup_context failed with error code: -3", 2},
        {"core_mask_after_workers_started",
         model_with({{"call", "rknn_set_core_mask"}, {"code", -10}, {"after", 2}}), threads(3),
         "rknn_set_core_mask failed for thread 2 with error code: -10", 3},
        {"core_the_model_lacks", [] { return simtest::write_model(simtest::tiny_model(3)); },
         scheduled({0, 5}), "rknn_set_core_mask failed for thread 1 with error code: -10", 2},
        // Read to its end although its size reads 0: the runtime gets the text and refuses it.
        {"proc_file",
         [] { return std::filesystem::path("/proc/self/status"); },
         {},
         "rknn_init failed with error code: -6",
         0},
        {"device",
         [] { return std::filesystem::path("/dev/null"); },
         {},
         "Model file is not a regular file or FIFO: /dev/null",
         0},
        {"directory",
         [] { return std::filesystem::temp_directory_path(); },
         {},
         "Failed to read model file",
         0},
        {"longer_than_32_bits",
         [] {
             const auto path = simtest::write_text("");
             // The size is 4294967297 bytes. Cut to 32 bits it would read 1, so a check made after
             // such a conversion would miss that the file is too long.
             std::filesystem::resize_file(path, (uint64_t{1} << 32) + 1);  // sparse: no disk space used
             return path;
         },
         {},
         "Failed to read model file",
         0},
    };
}

class StartupFailure : public ::testing::TestWithParam<FailureCase> {};

// A constructor that throws gets no call to its own destructor, so the contexts and threads made
// so far must be released on the way out. The cases that fail with workers already running test
// this hardest.
TEST_P(StartupFailure, ThrowsItsMessageAndLeavesNothingRunning) {
    const FailureCase& c = GetParam();
    // The file is written before the trace is cleared and the threads are counted, so preparing
    // the model can't affect either.
    const auto path = c.model();
    simtest::clear_trace();
    // A sanitizer's runtime starts a helper thread of its own with the first thread; let that happen first.
    std::thread([] {}).join();
    // At most as many after: under qemu a joined thread can linger in /proc for a moment, so "before"
    // may count one that is already gone.
    const std::size_t threads_before = enginetest::thread_count();
    try {
        auto engine = make_engine(path, c.options);
        FAIL() << "construction succeeded";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
    }
    auto t = enginetest::parse_contexts(simtest::trace_lines());
    // Confirms that the failure came at the intended stage; without it, a start-up that stopped
    // too early would pass the clean-up check with nothing to clean up.
    EXPECT_EQ(t.made.size(), c.contexts_made);
    EXPECT_TRUE(enginetest::all_contexts_destroyed());
    EXPECT_TRUE(simtest::wait_until([&] { return enginetest::thread_count() <= threads_before; }))
        << "threads before: " << threads_before << ", now: " << enginetest::thread_count();
    // Waited for: under qemu a joined thread can still be listed for a moment.
    EXPECT_TRUE(simtest::wait_until([] { return enginetest::threads_named_like("Nimbat_") == 0; }));
}

// The labels become test names, so they have to be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, StartupFailure, ::testing::ValuesIn(failure_cases()),
                         [](const auto& info) { return info.param.label; });

// The spaces after the model's JSON add 307200 bytes without making it invalid. A pipe holds 65536
// bytes by default on Linux, so the writer blocks until the engine has read part of the text.
TEST(StartupModelFile, AFifoIsReadUntilItsWriterClosesIt) {
    // Longer than a pipe holds, so the reader must wait for the rest more than once.
    const std::string text = simtest::tiny_model(3).dump() + std::string(300 * 1024, ' ');
    // mkfifo fails if the path already exists, so only a fresh name is taken here and no file is
    // created.
    const auto fifo = simtest::TempFiles::instance().next_path();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    // A reader that gave up early then fails the test instead of killing it.
    std::signal(SIGPIPE, SIG_IGN);
    // Opening a FIFO for writing blocks until a reader opens it, so this needs a thread of its
    // own. The stream closes when the lambda ends, and that gives the reader its end of file.
    std::thread writer([&] {
        std::ofstream out(fifo, std::ios::binary);
        out << text;
    });
    std::unique_ptr<AsyncNimbat> engine;
    // The exception is held back until the writer has been joined, because destroying a joinable
    // std::thread ends the process. The ASSERT on the engine stands after the join for the same
    // reason.
    try {
        engine = make_engine(fifo);
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
    }
    writer.join();
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->io_num().n_input, 1u);
    engine.reset();
    EXPECT_TRUE(simtest::wait_until([] { return enginetest::threads_named_like("Nimbat_") == 0; }));
}

// Unlike the queries in failure_cases(), these two are optional: the engine starts, reports no
// version warning and still knows its inputs.
TEST(StartupFailure, QueriesThatAreAllowedToFailDoNotStopStartUp) {
    json model = simtest::tiny_model(3);
    model["faults"] = json::array({
        {{"call", "rknn_query"}, {"cmd", 5}, {"code", -1}},
        {{"call", "rknn_query"}, {"cmd", 13}, {"code", -1}},
    });
    auto engine = make_engine(simtest::write_model(model));
    EXPECT_FALSE(engine->sdk_version_warning().has_value());
    EXPECT_EQ(engine->io_num().n_input, 1u);
}

struct VersionCase {
    std::string api_version;
    bool warns;
};

class VersionWarning : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionWarning, OutdatedRuntimesAreNamedInTheWarning) {
    json model = simtest::tiny_model(3);
    // The simulated runtime reports this string as its API version. The warning must quote it in
    // full, including any build text after the number.
    model["api_version"] = GetParam().api_version;
    auto engine = make_engine(simtest::write_model(model));
    if (GetParam().warns) {
        ASSERT_TRUE(engine->sdk_version_warning().has_value());
        EXPECT_EQ(*engine->sdk_version_warning(), "RKNN API version " + GetParam().api_version +
                                                      " is likely outdated; behavior may be unstable.");
    } else {
        // The streamed operand is evaluated only when the expectation fails, that is, when there
        // is a warning to dereference.
        EXPECT_FALSE(engine->sdk_version_warning().has_value()) << *engine->sdk_version_warning();
    }
}

// The limit is 2.3.2: 2.3.1 warns and 2.3.2 does not. "2" counts as 2.0.0 and warns, while a text
// without digits gives no version to compare and so no warning.
INSTANTIATE_TEST_SUITE_P(Cases, VersionWarning,
                         ::testing::Values(VersionCase{"1.6.0 (9a1b2c3 build@2023-11-01)", true},
                                           VersionCase{"2.3.1", true}, VersionCase{"2.3.2", false},
                                           VersionCase{"2.4.0", false}, VersionCase{"2", true},
                                           VersionCase{"version unknown", false}, VersionCase{"", false}),
                         [](const auto& info) {
                             return enginetest::test_name(info.param.api_version, info.index);
                         });

// A C string rather than std::string, so that a null pointer can be a case. The triplet is
// compared only when parsing is expected to succeed.
struct TripletCase {
    const char* text;
    bool parsed;
    std::array<int, 3> triplet;
};

class VersionParse : public ::testing::TestWithParam<TripletCase> {};

TEST_P(VersionParse, ReadsUpToThreeNumbers) {
    // Starts at -1 so that a part the text lacks shows whether the parser wrote it: "2" must give
    // {2, 0, 0}, not {2, -1, -1}.
    std::array<int, 3> out{-1, -1, -1};
    EXPECT_EQ(AsyncNimbat::parse_version_triplet(GetParam().text, out), GetParam().parsed);
    if (GetParam().parsed) {
        EXPECT_EQ(out, GetParam().triplet);
    }
}

// Runs of digits are the numbers and anything else separates them. A fourth number is ignored, and
// one too large for an int is held at 2147483647 while parsing goes on to the next.
INSTANTIATE_TEST_SUITE_P(
    Cases, VersionParse,
    ::testing::Values(TripletCase{"2.3.2", true, {2, 3, 2}}, TripletCase{"1.6.0 (build 42)", true, {1, 6, 0}},
                      TripletCase{"v10.20.30.40", true, {10, 20, 30}}, TripletCase{"2", true, {2, 0, 0}},
                      TripletCase{"2.3", true, {2, 3, 0}}, TripletCase{"a1b22c333", true, {1, 22, 333}},
                      TripletCase{"99999999999999999999.1", true, {2147483647, 1, 0}},
                      TripletCase{"", false, {}}, TripletCase{"no digits", false, {}},
                      TripletCase{nullptr, false, {}}),
    [](const auto& info) {
        return enginetest::test_name(info.param.text ? info.param.text : "null", info.index);
    });

TEST(VersionCompare, IsLexicographic) {
    struct Row {
        std::array<int, 3> v;
        bool less;
    };
    // The first part that differs decides: {2, 2, 9} is less than 2.3.2 despite its 9, {2, 4, 0}
    // is not despite its 0, and an equal version is not less.
    for (const Row& r : {Row{{2, 3, 1}, true}, Row{{2, 3, 2}, false}, Row{{2, 2, 9}, true},
                         Row{{1, 9, 9}, true}, Row{{2, 4, 0}, false}, Row{{3, 0, 0}, false}}) {
        EXPECT_EQ(AsyncNimbat::is_version_less_than(r.v, 2, 3, 2), r.less)
            << r.v[0] << "." << r.v[1] << "." << r.v[2];
    }
}

// One input with four dimensions and one with two. The output passes the table through without
// operations, so its expected dims are the table's {2, 3}.
json layout_model() {
    json m = simtest::tiny_model(3);
    m["inputs"] = json::array({
        {{"name", "image"}, {"type", "uint8"}, {"fmt", "nhwc"}, {"dims", {1, 4, 5, 3}}},
        {{"name", "table"}, {"type", "float32"}, {"dims", {2, 3}}},
    });
    m["outputs"] = json::array({{{"name", "y"}, {"from", 1}, {"ops", json::array()}}});
    return m;
}

struct LayoutCase {
    AsyncNimbat::Layout layout;
    std::vector<uint32_t> image_dims;
};

std::string layout_name(AsyncNimbat::Layout layout) {
    switch (layout) {
        case AsyncNimbat::Layout::NCHW:
            return "NCHW";
        case AsyncNimbat::Layout::NHWC:
            return "NHWC";
        default:
            return "ANY";
    }
}

class LayoutAttributes : public ::testing::TestWithParam<LayoutCase> {};

// With NCHW, the image's {1, 4, 5, 3} is reported as {1, 3, 4, 5}, while fmt still says NHWC. The
// order of dims can therefore not be read from fmt.
TEST_P(LayoutAttributes, OnlyFourDimensionalInputsAreReorderedForNchw) {
    Options o;
    o.layout = GetParam().layout;
    auto engine = make_engine(simtest::write_model(layout_model()), o);
    const auto& attrs = engine->input_attrs();
    ASSERT_EQ(attrs.size(), 2u);
    EXPECT_EQ(std::vector<uint32_t>(attrs[0].dims, attrs[0].dims + attrs[0].n_dims), GetParam().image_dims);
    EXPECT_EQ(attrs[0].fmt, RKNN_TENSOR_NHWC) << "the runtime's format is kept";
    EXPECT_EQ(std::string(attrs[0].name), "image");
    // 1 * 4 * 5 * 3 = 60, the same in either order.
    EXPECT_EQ(attrs[0].n_elems, 60u);
    EXPECT_EQ(std::vector<uint32_t>(attrs[1].dims, attrs[1].dims + attrs[1].n_dims),
              (std::vector<uint32_t>{2, 3}));
    ASSERT_EQ(engine->output_attrs().size(), 1u);
    EXPECT_EQ(std::vector<uint32_t>(engine->output_attrs()[0].dims,
                                    engine->output_attrs()[0].dims + engine->output_attrs()[0].n_dims),
              (std::vector<uint32_t>{2, 3}));
}

INSTANTIATE_TEST_SUITE_P(Cases, LayoutAttributes,
                         ::testing::Values(LayoutCase{AsyncNimbat::Layout::NCHW, {1, 3, 4, 5}},
                                           LayoutCase{AsyncNimbat::Layout::NHWC, {1, 4, 5, 3}},
                                           LayoutCase{AsyncNimbat::Layout::ANY, {1, 4, 5, 3}}),
                         [](const auto& info) { return layout_name(info.param.layout); });

// An image of N 1, C 3, H 4, W 5 stored in `fmt`, fixed or dynamic (a second shape of H 2, W 6).
json stored_image_model(const std::string& fmt, bool dynamic) {
    // An "undefined" format takes the second branch, so its dims are stored as N, C, H, W.
    const auto stored = [&](uint32_t h, uint32_t w) {
        return fmt == "nhwc" ? json{1, h, w, 3} : json{1, 3, h, w};
    };
    json image = {{"name", "image"}, {"type", "uint8"}, {"fmt", fmt}};
    if (dynamic) {
        // The first shape equals the fixed variant's dims, so both variants share one expected
        // result for input_attrs().
        image["shapes"] = {stored(4, 5), stored(2, 6)};
    } else {
        image["dims"] = stored(4, 5);
    }
    json m = simtest::tiny_model(3);
    m["inputs"] = json::array({image});
    m["outputs"] = json::array({{{"name", "y"}, {"from", 0}, {"ops", json::array()}}});
    return m;
}

struct StoredFormatCase {
    std::string fmt;
    AsyncNimbat::Layout layout;
    rknn_tensor_format caller;     // the format callers give the image in
    std::vector<uint32_t> dims;    // the image's dims as input_attrs() reports them
    std::vector<uint32_t> second;  // the dynamic image's second shape, in the same order
};

class StoredFormat : public ::testing::TestWithParam<std::tuple<StoredFormatCase, bool>> {};

// The stored format and the requested layout together decide what callers see, and the attribute's
// dims, caller_format() and the ranges must agree on it. The fixed variant has a range entry too,
// but an empty one.
TEST_P(StoredFormat, DimsAndRangesAreGivenInTheCallersLayout) {
    const auto& [k, dynamic] = GetParam();
    Options o;
    o.layout = k.layout;
    auto engine = make_engine(simtest::write_model(stored_image_model(k.fmt, dynamic)), o);
    const rknn_tensor_attr& attr = engine->input_attrs()[0];
    EXPECT_EQ(std::vector<uint32_t>(attr.dims, attr.dims + attr.n_dims), k.dims);
    EXPECT_EQ(engine->caller_format(attr), k.caller);
    ASSERT_EQ(engine->input_ranges().size(), 1u);
    if (dynamic) {
        // The ranges list all shapes, the first included, each reordered in the same way as the
        // attribute's dims.
        EXPECT_EQ(engine->input_ranges()[0], (std::vector<AsyncNimbat::Dims>{k.dims, k.second}));
    } else {
        EXPECT_TRUE(engine->input_ranges()[0].empty());
    }
}

// ANY gives NHWC whichever way the image is stored, so an image stored as {1, 3, 4, 5} is reported
// as {1, 4, 5, 3}.
const StoredFormatCase kStoredFormatCases[] = {
    {"nhwc", AsyncNimbat::Layout::NCHW, RKNN_TENSOR_NCHW, {1, 3, 4, 5}, {1, 3, 2, 6}},
    {"nhwc", AsyncNimbat::Layout::NHWC, RKNN_TENSOR_NHWC, {1, 4, 5, 3}, {1, 2, 6, 3}},
    {"nhwc", AsyncNimbat::Layout::ANY, RKNN_TENSOR_NHWC, {1, 4, 5, 3}, {1, 2, 6, 3}},
    {"nchw", AsyncNimbat::Layout::NCHW, RKNN_TENSOR_NCHW, {1, 3, 4, 5}, {1, 3, 2, 6}},
    {"nchw", AsyncNimbat::Layout::NHWC, RKNN_TENSOR_NHWC, {1, 4, 5, 3}, {1, 2, 6, 3}},
    {"nchw", AsyncNimbat::Layout::ANY, RKNN_TENSOR_NHWC, {1, 4, 5, 3}, {1, 2, 6, 3}},
    // No layout applies to an input of undefined format: it is taken as it is stored.
    {"undefined", AsyncNimbat::Layout::NCHW, RKNN_TENSOR_UNDEFINED, {1, 3, 4, 5}, {1, 3, 2, 6}},
    {"undefined", AsyncNimbat::Layout::NHWC, RKNN_TENSOR_UNDEFINED, {1, 3, 4, 5}, {1, 3, 2, 6}},
};

INSTANTIATE_TEST_SUITE_P(Cases, StoredFormat,
                         ::testing::Combine(::testing::ValuesIn(kStoredFormatCases), ::testing::Bool()),
                         [](const auto& info) {
                             const auto& k = std::get<0>(info.param);
                             return k.fmt + "_" + layout_name(k.layout) +
                                    (std::get<1>(info.param) ? "_dynamic" : "_fixed");
                         });

// The model has two shapes, yet the failed query leaves an empty range, as for a fixed input. The
// entry itself stays, so input_ranges() can still be indexed by input.
TEST(StartupFailure, AFailedRangeQueryLeavesThatInputFixed) {
    json model = stored_image_model("nhwc", true);
    model["faults"] = json::array({{{"call", "rknn_query"}, {"cmd", 13}, {"code", -1}}});
    auto engine = make_engine(simtest::write_model(model));
    ASSERT_EQ(engine->input_ranges().size(), 1u);
    EXPECT_TRUE(engine->input_ranges()[0].empty());
}

}  // namespace
