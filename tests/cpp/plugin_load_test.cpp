// Custom operator plugins: loading by path, the default directory walk, messages, registration and unloading.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace plugintest {

// The default plugin directory of this test program: a fresh directory per process, filled by each test.
inline std::string default_dir() {
    // Built at the first call and then fixed for the process. The process id keeps test programs
    // that run side by side apart, and the trailing slash matters because file names are appended
    // directly.
    static const std::string dir =
        (std::filesystem::temp_directory_path() / ("nimbat-plugins-" + std::to_string(::getpid()))).string() +
        "/";
    return dir;
}

}  // namespace plugintest

// Has to stand before engine_support.hpp is included, so that the code coming in with that header
// sees this value. It expands to a call, which is evaluated wherever the macro is used.
#define VUSK_NIMBAT_DEFAULT_PLUGIN_DIR plugintest::default_dir()

#include <gtest/gtest.h>

#include "engine_support.hpp"

namespace {

namespace fs = std::filesystem;
using enginetest::AsyncNimbat;
using enginetest::float_view;
using enginetest::make_engine;
using enginetest::Options;
using enginetest::Outputs;
using enginetest::Recorder;
using nlohmann::json;

std::string plugin(const std::string& name) { return std::string(VUSK_TEST_PLUGIN_DIR) + "/" + name + ".so"; }

// Redirects file descriptors 1 and 2 into one file, so the order of their lines can be seen.
class CapturedOutput {
  public:
    // Tests that pass {1} look at standard output alone and leave standard error where it was.
    explicit CapturedOutput(std::vector<int> fds = {1, 2}) : fds_(std::move(fds)) {
        // The name depends on the process id only, so every capture in a process uses the same
        // file and just one may be active at a time; the next one truncates it.
        path_ = (fs::temp_directory_path() / ("nimbat-capture-" + std::to_string(::getpid()))).string();
        // Text still buffered from before belongs to the old destination. Left unflushed, it would
        // come out later and land in the capture.
        std::fflush(nullptr);
        // Opened once for all descriptors: they share one file position, so writes to 1 and 2
        // follow each other instead of overwriting each other.
        const int file = ::open(path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
        for (int fd : fds_) {
            // Keeps the old destination open; saved_[i] belongs to fds_[i].
            saved_.push_back(::dup(fd));
            ::dup2(file, fd);
        }
        ::close(file);
    }
    // Gives the descriptors back when a failed ASSERT or an exception leaves the test early. After
    // lines() it finds nothing left to do.
    ~CapturedOutput() { restore(); }

    // Restores the descriptors and returns the lines written meanwhile.
    std::vector<std::string> lines() {
        // Comes before the read, because restoring also pushes the buffered output into the file.
        restore();
        std::ifstream in(path_);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

  private:
    void restore() {
        // An empty list means already restored, which makes a second call harmless to descriptors
        // that have been closed and perhaps reused.
        if (saved_.empty()) return;
        // Flushed while 1 and 2 still point at the file; a moment later the text would go to the
        // real output and be missing from lines().
        std::cout.flush();
        std::cerr.flush();
        std::fflush(nullptr);
        for (std::size_t i = 0; i < fds_.size(); ++i) {
            ::dup2(saved_[i], fds_[i]);
            ::close(saved_[i]);
        }
        saved_.clear();
    }

    std::vector<int> fds_;
    std::vector<int> saved_;
    std::string path_;
};

// Keeps the order of the lines. rfind with position 0 can match at the start only, so a prefix
// further inside a line does not count.
std::vector<std::string> with_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& line : lines)
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
}

bool is_loaded(const std::string& path) {
    // RTLD_NOLOAD never loads the library: it gives a handle only if it is in the process already.
    // That handle still counts as a reference, so without the dlclose the question itself would
    // keep the library loaded and spoil the unload checks.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle) dlclose(handle);
    return handle != nullptr;
}

// Reads a global int of a library that is loaded already.
int loaded_int(const std::string& path, const char* symbol) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!handle) return -1;
    const int* value = static_cast<const int*>(dlsym(handle, symbol));
    // Read before dlclose, after which the address may no longer be valid. -1 stands both for a
    // library that is not loaded and for a symbol it does not have.
    const int result = value ? *value : -1;
    dlclose(handle);
    return result;
}

json negate_model() {
    json m = simtest::tiny_model(3);
    // Replaces the outputs of the tiny model by a single one that needs the custom operator
    // "negate", so a run succeeds only on a context where the plugin was registered.
    m["outputs"] =
        json::array({{{"name", "y"}, {"from", 0}, {"ops", {{{"op", "custom"}, {"type", "negate"}}}}}});
    return m;
}

class Plugins : public ::testing::Test {
  protected:
    void SetUp() override {
        // The directory's name is the same for all tests of the process, so files left by an
        // interrupted test have to go first. Clearing the trace lets a test count just its own
        // contexts and registrations.
        fs::remove_all(plugintest::default_dir());
        fs::create_directories(plugintest::default_dir());
        simtest::clear_trace();
    }
    void TearDown() override { fs::remove_all(plugintest::default_dir()); }

    // Copies a built plugin into the default directory under `name`.
    static void place(const std::string& built, const std::string& name) {
        // copy_file throws when the target exists, so a name can be placed once per test.
        fs::copy_file(plugin(built), plugintest::default_dir() + name);
    }

    const std::vector<float> values{1, 2, 3, 4};
};

TEST_F(Plugins, OperatorIsRegisteredOnEveryContext) {
    Options o;
    // Three scheduled cores give three contexts, and the option below has each of them created
    // afresh instead of duplicated.
    o.schedule = std::vector<std::size_t>{0, 1, 2};
    o.disable_dup_context = true;
    Recorder rec;
    auto engine = make_engine(simtest::write_model(negate_model()), o);
    const std::string path = plugin("plugin_negate");
    // Starts after the engine is made, so output from its start-up is not among the expected
    // lines.
    CapturedOutput out({1});
    engine->load_custom_op(path);
    EXPECT_EQ(out.lines(), (std::vector<std::string>{"Loading custom op plugin: " + path,
                                                     "Successfully loaded and registered " + path}));

    // The counter lives in the library and starts again only after an unload. The value 3
    // therefore also depends on no earlier test of the process having left this plugin loaded.
    EXPECT_EQ(loaded_int(path, "plugin_negate_calls"), 3) << "the entry point runs once per context";
    const auto registered = simtest::trace_lines_with("register ");
    ASSERT_EQ(registered.size(), 3u);
    // The registrations are expected in the order the contexts were made, so the trace gives the
    // id for each line.
    auto t = enginetest::parse_contexts(simtest::trace_lines());
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(registered[i], "register ctx=" + std::to_string(t.made[i]) + " op=negate");

    // Tasks 0, 1 and 2 run on the three contexts, one each.
    for (uint64_t id = 0; id < 3; ++id)
        ASSERT_TRUE(engine->asyncInferenceDyn(rec.callback(), {float_view(values, {1, 4})}));
    ASSERT_TRUE(rec.wait_for(3));
    // A set drops repeats: it equals the set of made contexts only if each of the three ran at
    // least one task.
    std::set<uint64_t> ran_on;
    for (const auto& run : enginetest::run_lines()) ran_on.insert(run.ctx);
    EXPECT_EQ(ran_on, std::set<uint64_t>(t.made.begin(), t.made.end()));
    for (const auto& c : rec.done())
        EXPECT_EQ(enginetest::first_output(c, 4), (std::vector<float>{-1, -2, -3, -4}));
}

TEST_F(Plugins, AContextWithoutTheOperatorFailsTheRun) {
    Recorder rec;
    auto engine = make_engine(simtest::write_model(negate_model()));
    // Submitting succeeds all the same. The failure arrives through the callback, as a completion
    // with no outputs.
    ASSERT_TRUE(engine->asyncInferenceDyn(rec.callback(), {float_view(values, {1, 4})}));
    ASSERT_TRUE(rec.wait_for(1));
    EXPECT_TRUE(rec.done()[0].outputs.empty());
}

struct LoadFailure {
    std::string label;
    std::string path;
    std::string message_prefix;  // the whole message when exact
    bool exact;
    bool invalid_argument;
    bool stays_loaded;  // registration failed after the library was opened
};

// Missing files and missing symbols fail before there is an entry point to call, and such a
// library does not stay loaded. The other three get past the symbol lookup and leave it open. A
// null entry point is the one case reported as std::invalid_argument.
std::vector<LoadFailure> load_failures() {
    const std::string missing = std::string(VUSK_TEST_PLUGIN_DIR) + "/no-such-plugin.so";
    return {
        {"missing_file", missing, "dlopen " + missing + " fail: ", false, false, false},
        {"no_entry_point", plugin("plugin_no_entry"), "dlsym fail for get_rknn_custom_op: ", false, false,
         false},
        {"null_entry_point", plugin("plugin_null_entry"), "custom_op_func is null", true, true, true},
        {"null_operator", plugin("plugin_null_op"), "get_rknn_custom_op returned null", true, false, true},
        {"refused_operator", plugin("plugin_refused"), "rknn_register_custom_ops fail! ret = -5", true, false,
         true},
    };
}

class PluginLoadFailure : public ::testing::TestWithParam<LoadFailure> {};

TEST_P(PluginLoadFailure, ThrowsItsMessageAndRecordsNothing) {
    const LoadFailure& c = GetParam();
    simtest::clear_trace();
    auto engine = make_engine(simtest::write_model(simtest::tiny_model(3)));
    CapturedOutput out({1});
    std::string message;
    bool invalid_argument = false;
    // std::invalid_argument derives from std::logic_error, so the two handlers never overlap and
    // the flag tells them apart. Any other type escapes and fails the test.
    try {
        engine->load_custom_op(c.path);
        ADD_FAILURE() << "plugin loaded";
    } catch (const std::invalid_argument& e) {
        invalid_argument = true;
        message = e.what();
    } catch (const std::runtime_error& e) {
        message = e.what();
    }
    // The announcement is written before the attempt, and the success line must be absent.
    EXPECT_EQ(out.lines(), (std::vector<std::string>{"Loading custom op plugin: " + c.path}));
    EXPECT_EQ(invalid_argument, c.invalid_argument);
    // What follows "fail: " is the dynamic loader's text, which differs between systems, so the
    // test asks only for the prefix and for something after it.
    if (c.exact) {
        EXPECT_EQ(message, c.message_prefix);
    } else {
        EXPECT_EQ(message.rfind(c.message_prefix, 0), 0u) << message;
        EXPECT_GT(message.size(), c.message_prefix.size()) << "the loader's own text is missing";
    }
    EXPECT_EQ(simtest::count_trace("register "), 0u);
    // The engine has to be gone before the check, so that a library still loaded is one it left
    // open and not one it has yet to close.
    engine.reset();
    // A library whose entry point was reached may have left its operator on a context, so it is never closed.
    EXPECT_EQ(is_loaded(c.path), c.stays_loaded);
}

INSTANTIATE_TEST_SUITE_P(Cases, PluginLoadFailure, ::testing::ValuesIn(load_failures()),
                         [](const auto& info) { return info.param.label; });

// Adjacent literals join into one line, which the test compares as a whole; a change of wording in
// the engine has to be repeated here.
const char* const kDupWarning =
    "WARNING: Registering custom ops with dup_context and multiple threads (>1) may cause issues due to RKNN "
    "internal bugs. Consider defining VUSK_NIMBAT_ASYNC_DISABLE_DUP_CONTEXT to use rknn_init instead.";

struct WarningCase {
    std::string label;
    int threads_per_core;
    bool disable_dup;
    bool warns;
};

class DupWarning : public ::testing::TestWithParam<WarningCase> {};

TEST_P(DupWarning, IsWrittenOncePerPluginBeforeItsRegistration) {
    const WarningCase& c = GetParam();
    Options o;
    o.threads_per_core = c.threads_per_core;
    o.disable_dup_context = c.disable_dup;
    simtest::clear_trace();
    auto engine = make_engine(simtest::write_model(simtest::tiny_model(3)), o);
    const std::string negate = plugin("plugin_negate"), twice = plugin("plugin_double");
    // Both descriptors are captured because the expected list fixes where the warning stands
    // between the other lines, whichever stream each goes to.
    CapturedOutput out;
    engine->load_custom_op(negate);
    engine->load_custom_op(twice);
    std::vector<std::string> expected;
    for (const auto& path : {negate, twice}) {
        expected.push_back("Loading custom op plugin: " + path);
        if (c.warns) expected.push_back(kDupWarning);
        expected.push_back("Successfully loaded and registered " + path);
    }
    EXPECT_EQ(out.lines(), expected);
    // One registration per plugin and context: two plugins give 4 lines with two contexts and 2
    // lines with one.
    EXPECT_EQ(simtest::count_trace("register "), static_cast<std::size_t>(2 * c.threads_per_core));
}

// The warning needs duplicated contexts and more than one of them. The last two cases each take
// away one of these conditions.
INSTANTIATE_TEST_SUITE_P(Cases, DupWarning,
                         ::testing::Values(WarningCase{"dup_two_contexts", 2, false, true},
                                           WarningCase{"fresh_two_contexts", 2, true, false},
                                           WarningCase{"dup_one_context", 1, false, false}),
                         [](const auto& info) { return info.param.label; });

TEST_F(Plugins, DefaultDirectoryLoadsOnlyQualifyingFiles) {
    struct Entry {
        std::string name;
        enum { File, Directory, LinkToFile, DanglingLink } kind;
        bool loaded;
    };
    // The names and kinds show the rule: the prefix librkcst_, an ending of exactly .so in lower
    // case, and a regular file once links are followed. The directory and the dangling link have
    // fitting names and still do not count.
    const Entry entries[] = {
        {"librkcst_a.so", Entry::File, true},          {"librkcst_b.so.1", Entry::File, false},
        {"librkcst_c.SO", Entry::File, false},         {"libfoo.so", Entry::File, false},
        {"librkcst_d.so", Entry::Directory, false},    {"librkcst_x.so", Entry::LinkToFile, true},
        {"librkcst_y.so", Entry::DanglingLink, false},
    };
    const std::string dir = plugintest::default_dir();
    // The target lies in a subdirectory under a name that does not qualify, so the walk can reach
    // it through the link only.
    const std::string link_target = dir + "targets/negate-copy";
    fs::create_directories(dir + "targets");
    fs::copy_file(plugin("plugin_negate"), link_target);
    std::set<std::string> expected;
    for (const Entry& e : entries) {
        switch (e.kind) {
            case Entry::File:
                place("plugin_negate", e.name);
                break;
            case Entry::Directory:
                fs::create_directory(dir + e.name);
                break;
            case Entry::LinkToFile:
                fs::create_symlink(link_target, dir + e.name);
                break;
            case Entry::DanglingLink:
                fs::create_symlink(dir + "targets/missing.so", dir + e.name);
                break;
        }
        // A linked plugin is announced under the link's path, not the path of its target.
        if (e.loaded) expected.insert("Loading custom op plugin: " + dir + e.name);
    }

    Options o;
    o.disable_dup_context = true;
    auto engine = make_engine(simtest::write_model(simtest::tiny_model(3)), o);
    CapturedOutput out;
    engine->load_custom_ops_from_default_path();
    const auto lines = out.lines();
    const auto loading = with_prefix(lines, "Loading custom op plugin: ");
    // Directory order is unspecified, so the lines are compared as a set. The size check after it
    // catches a file that was loaded twice, which the set would hide.
    EXPECT_EQ(std::set<std::string>(loading.begin(), loading.end()), expected);
    EXPECT_EQ(loading.size(), expected.size());
    EXPECT_EQ(with_prefix(lines, "Successfully loaded and registered ").size(), expected.size());
    // Two lines for each loaded plugin, 4 in all: the skipped entries leave no message.
    EXPECT_EQ(lines.size(), 2 * expected.size()) << "nothing else is written";
}

TEST_F(Plugins, AFailingPluginOfTheDirectoryIsReportedAndTheWalkGoesOn) {
    const std::string dir = plugintest::default_dir();
    {
        // The inner block closes the stream, so the text is on disk before the engine tries to
        // open the file.
        std::ofstream bad(dir + "librkcst_bad.so");
        bad << "not a shared library";
    }
    place("plugin_negate", "librkcst_good.so");
    Options o;
    o.disable_dup_context = true;
    auto engine = make_engine(simtest::write_model(simtest::tiny_model(3)), o);
    CapturedOutput out;
    EXPECT_NO_THROW(engine->load_custom_ops_from_default_path());
    const auto lines = out.lines();
    // Two lines per plugin: an announcement, then either the success or the failure.
    ASSERT_EQ(lines.size(), 4u);
    const std::string bad_path = dir + "librkcst_bad.so";
    // Either plugin may come first in the directory, so the bad one's announcement is searched
    // for, and its failure has to be the very next line.
    auto at = std::find(lines.begin(), lines.end(), "Loading custom op plugin: " + bad_path);
    ASSERT_NE(at, lines.end());
    // Guards the dereference below in case the announcement is the last line.
    ASSERT_NE(at + 1, lines.end());
    const std::string failed_prefix = "Failed to load plugin librkcst_bad.so: dlopen " + bad_path + " fail: ";
    EXPECT_EQ((at + 1)->rfind(failed_prefix, 0), 0u) << *(at + 1);
    EXPECT_GT((at + 1)->size(), failed_prefix.size());
    EXPECT_EQ(with_prefix(lines, "Successfully loaded and registered " + dir + "librkcst_good.so").size(),
              1u);
    // The engine has a single context and the bad file never got as far as registering, so the
    // good plugin accounts for the one line.
    EXPECT_EQ(simtest::count_trace("register "), 1u);
}

TEST_F(Plugins, ANullEntryPointInTheDirectoryReachesTheCaller) {
    place("plugin_null_entry", "librkcst_null.so");
    auto engine = make_engine(simtest::write_model(simtest::tiny_model(3)));
    CapturedOutput out;
    // The walk reports a std::runtime_error and goes on, as the test above shows, but lets
    // std::invalid_argument out to its caller.
    EXPECT_THROW(engine->load_custom_ops_from_default_path(), std::invalid_argument);
}

TEST_F(Plugins, AMissingDefaultDirectoryOnlyWarns) {
    // SetUp has just created the directory, so it is removed again here.
    fs::remove_all(plugintest::default_dir());
    auto engine = make_engine(simtest::write_model(simtest::tiny_model(3)));
    CapturedOutput out;
    EXPECT_NO_THROW(engine->load_custom_ops_from_default_path());
    EXPECT_EQ(out.lines(), (std::vector<std::string>{"Warning: Default plugin directory does not exist: " +
                                                     plugintest::default_dir()}));
}

// What the trace held when the plugin library was unloaded.
std::vector<std::string> trace_at_unload;
// A plain function, since the library takes a bare function pointer that cannot carry state; hence
// also the global it writes to.
void record_trace_at_unload() { trace_at_unload = simtest::trace_lines(); }

TEST_F(Plugins, ContextsAreDestroyedBeforeThePluginIsClosed) {
    Options o;
    o.threads_per_core = 3;
    o.disable_dup_context = true;
    const std::string path = plugin("plugin_negate");
    auto engine = make_engine(simtest::write_model(negate_model()), o);
    {
        CapturedOutput out;
        // Loaded twice: recorded twice and closed twice.
        engine->load_custom_op(path);
        engine->load_custom_op(path);
    }
    // Takes a third reference beside the engine's two, just to reach the hook's setter. It is
    // given back below, before the engine goes, or the library would outlive the engine and the
    // hook would not run in time.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr);
    auto set_hook = reinterpret_cast<void (*)(void (*)())>(dlsym(handle, "plugin_negate_on_unload"));
    ASSERT_NE(set_hook, nullptr);
    set_hook(&record_trace_at_unload);
    dlclose(handle);

    // Emptied so that lines found after the reset can only come from the hook.
    trace_at_unload.clear();
    engine.reset();
    // Two loads need two closes; with one missing, the reference count would stay above zero and
    // the library would remain.
    EXPECT_FALSE(is_loaded(path)) << "every load must be matched by a close";
    ASSERT_FALSE(trace_at_unload.empty()) << "the library was not unloaded";
    // Parses the snapshot and not the current trace: contexts destroyed after the unload would
    // show in the current one as well and hide a wrong order.
    auto t = enginetest::parse_contexts(trace_at_unload);
    EXPECT_EQ(t.made.size(), 3u);
    for (uint64_t ctx : t.made)
        EXPECT_TRUE(t.destroyed.count(ctx)) << "context " << ctx << " outlived the plugin";
}

}  // namespace
