// The provider option values that need no Python object: numbers and booleans as text, schedules, tp_mode.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "module_plain/option_values.hpp"

namespace {

using namespace vusk::module_plain;

// The message `call` throws as std::runtime_error, or "" when it returns.
std::string refusal(const std::function<void()>& call) {
    // Only std::runtime_error is caught, so any other exception type escapes and fails the test
    // instead of passing for a refusal.
    try {
        call();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "";
}

TEST(OptionText, TrimTakesSpacesFromBothEndsOnly) {
    EXPECT_EQ(trim_string("  a b\t\n"), "a b");
    EXPECT_EQ(trim_string(" \t "), "");
    EXPECT_EQ(trim_string(""), "");
    EXPECT_EQ(lower_ascii("TrUe_1"), "true_1");
}

TEST(OptionText, DecimalIntegersMustUseTheWholeText) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    // The two longest accepted texts are the exact int64 limits, and 9223372036854775808 is one
    // past the upper one, so overflow has to give nullopt and not a wrapped value. One sign may
    // lead: "+-5" has two and "+" has no digits after it. " 1" is refused because this parser,
    // unlike the boolean one, does not trim.
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
        {"42", 42},
        {"+7", 7},
        {"-0", 0},
        {"-12", -12},
        {"9223372036854775807", kMax},
        {"-9223372036854775808", kMin},
        {"9223372036854775808", std::nullopt},
        {"+-5", std::nullopt},
        {"+", std::nullopt},
        {"", std::nullopt},
        {"12a", std::nullopt},
        {" 1", std::nullopt},
        {"0x10", std::nullopt},
        {"1.0", std::nullopt},
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(parse_decimal_int64(text), value) << '"' << text << '"';
}

TEST(OptionText, BooleansInAnyCaseWithSpaces) {
    // The optional result is compared with a plain bool. An empty optional equals neither true nor
    // false, so a text that cannot be read never passes for "no".
    for (const char* text : {"1", "true", " On ", "YES"}) EXPECT_EQ(parse_bool_text(text), true) << text;
    for (const char* text : {"0", "False", "off ", "no"}) EXPECT_EQ(parse_bool_text(text), false) << text;
    for (const char* text : {"", "2", "y", "truthy", "-1"})
        EXPECT_EQ(parse_bool_text(text), std::nullopt) << text;
}

TEST(Schedule, TextIsCoresSeparatedByCommasSpacesOrBrackets) {
    using Cores = std::vector<std::size_t>;
    EXPECT_EQ(parse_schedule_text("0,1,2"), (Cores{0, 1, 2}));
    EXPECT_EQ(parse_schedule_text("[0, 0 ,1]"), (Cores{0, 0, 1}));
    // Empty pieces between separators are skipped and a plus sign is allowed, so this gives two
    // cores, 2 then 1, in the order written.
    EXPECT_EQ(parse_schedule_text("2,,+1"), (Cores{2, 1}));
    EXPECT_EQ(parse_schedule_text(" [ ] "), Cores{});
    EXPECT_EQ(refusal([] { parse_schedule_text("0 one"); }), "schedule must contain integers");
    // "-1" does read as an integer, so it is refused for its range and not with the message above.
    EXPECT_EQ(refusal([] { parse_schedule_text("1,-1"); }), "schedule values must be >= 0");
    EXPECT_EQ(schedule_text({0, 0, 1}), "0,0,1");
}

TEST(TpMode, EveryModeReadsBackAsItsText) {
    // Walks the table itself, so an entry added to kTpModes is checked in both directions. Two
    // modes sharing one mask would fail here, as the mask can read back as only one of them.
    for (const auto& [mode, mask] : kTpModes) {
        EXPECT_EQ(parse_tp_mode_text(mode), mask) << mode;
        EXPECT_EQ(tp_mode_text(mask), mode);
    }
    EXPECT_EQ(parse_tp_mode_text(" ALL "), RKNN_NPU_CORE_ALL);
}

TEST(TpMode, AnUnknownModeIsNamedTrimmedAndLowered) {
    // Starts with the quote that closes the rejected text, so each expectation below ends with the
    // bare text.
    constexpr const char* kExpected = "', expected one of: auto, all, 0, 1, 2, 0,1, 0,1,2";
    EXPECT_EQ(refusal([] { parse_tp_mode_text(" Bogus "); }),
              std::string("invalid tp_mode: 'bogus") + kExpected);
    // Cores 1 and 2 are modes on their own, but the pair is not in the list: the text is matched
    // whole, not split at its commas.
    EXPECT_EQ(refusal([] { parse_tp_mode_text("1,2"); }), std::string("invalid tp_mode: '1,2") + kExpected);
}

TEST(Counts, QueueSizeAndThreadsPerCoreBounds) {
    EXPECT_EQ(checked_max_queue_size(1), 1u);
    EXPECT_EQ(refusal([] { checked_max_queue_size(0); }), "max_queue_size must be > 0");
    EXPECT_EQ(refusal([] { checked_max_queue_size(-3); }), "max_queue_size must be > 0");
    EXPECT_EQ(checked_threads_per_core(std::numeric_limits<int>::max()), std::numeric_limits<int>::max());
    EXPECT_EQ(refusal([] { checked_threads_per_core(0); }), "threads_per_core must be > 0");
    // Widened to 64 bits before the 1 is added, because the sum would overflow an int; 2147483648
    // then reaches the check intact.
    EXPECT_EQ(refusal([] { checked_threads_per_core(std::int64_t{std::numeric_limits<int>::max()} + 1); }),
              "threads_per_core must be <= 2147483647");
}

TEST(CoreChoice, ScheduleAndTpModeExcludeEachOtherAndNeitherMeansAuto) {
    SessionConfig neither;
    settle_core_choice(neither);
    // The choice is written into the config passed in, so the same object is read back after the
    // call.
    EXPECT_EQ(neither.engine.core_mask, RKNN_NPU_CORE_AUTO);

    SessionConfig scheduled;
    scheduled.engine.schedule = std::vector<std::size_t>{1};
    settle_core_choice(scheduled);
    // With a schedule the mask stays empty; filling in AUTO here too would set both options, the
    // very state refused below.
    EXPECT_FALSE(scheduled.engine.core_mask.has_value());

    SessionConfig both;
    both.engine.schedule = std::vector<std::size_t>{0};
    both.engine.core_mask = RKNN_NPU_CORE_0;
    EXPECT_EQ(refusal([&] { settle_core_choice(both); }),
              "provider_options 'tp_mode' conflicts with 'schedule'; set only one.");
}

}  // namespace
