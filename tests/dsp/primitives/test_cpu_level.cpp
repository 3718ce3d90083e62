/*
 * Checks the CPU-level helpers in three ways. Each level's name must parse back to that level, and
 * near-miss spellings must be refused without touching the output. A setting may only lower a
 * detected level. Setting the current level is clamped to the highest level the machine runs, and
 * a scoped override puts the previous level back when it leaves scope.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "dsp/primitives/vellamund_cpu_level.h"

#include "../../cpu_level_test_support.h"

namespace {

using level = vellamund_cpu_level;

TEST(CpuLevel, NamesReadBackAndAnythingElseIsRefused) {
    for (int i = 0; i < vellamund_cpu_level_count; ++i) {
        const level l = static_cast<level>(i);
        level parsed = level::baseline;
        // Each level from index 0 to count-1 must round-trip through its name, and the streamed
        // name labels any failure.
        ASSERT_TRUE(vellamund_parse_cpu_level(vellamund_cpu_level_name(l), &parsed)) << vellamund_cpu_level_name(l);
        EXPECT_EQ(parsed, l);
    }
    // Upper case, a prefix, a trailing space and other spellings must all be refused. Starting
    // from avx2 shows that a failed parse leaves the output as it was.
    for (const char* text : {"", "AVX2", "avx", "avx512 ", "sse2", "x86-64-v3"}) {
        level parsed = level::avx2;
        EXPECT_FALSE(vellamund_parse_cpu_level(text, &parsed)) << "'" << text << "'";
        EXPECT_EQ(parsed, level::avx2) << "left untouched";
    }
    // Null text with a null output pointer must return false.
    EXPECT_FALSE(vellamund_parse_cpu_level(nullptr, nullptr));
}

TEST(CpuLevel, TheSettingOnlyEverLowersTheDetectedLevel) {
    struct cap_case {
        level detected;
        const char* setting;
        level expected;
    };
    // Each row gives the detected level, the setting text and the expected result. A setting above
    // the detection, as avx2 with "avx512", keeps avx2. Unset, unknown ("fast") or empty text
    // leaves the detection as it is.
    const cap_case cases[] = {
        {level::avx512, nullptr, level::avx512},
        {level::avx512, "avx2", level::avx2},
        {level::avx512, "baseline", level::baseline},
        {level::avx2, "avx512", level::avx2},
        {level::baseline, "avx2", level::baseline},
        {level::avx512, "fast", level::avx512},
        {level::avx2, "", level::avx2},
    };
    for (const cap_case& c : cases) {
        SCOPED_TRACE(testing::Message() << vellamund_cpu_level_name(c.detected) << " with "
                                        << (c.setting ? c.setting : "(unset)"));
        EXPECT_EQ(vellamund_cap_cpu_level(c.detected, c.setting), c.expected);
    }
}

TEST(CpuLevel, SettingALevelStaysWithinTheHighestAndRestores) {
    const level highest = vellamund_highest_cpu_level();
    // The highest usable level never exceeds what detection reports.
    EXPECT_LE(highest, vellamund_detected_cpu_level());
    const level before = vellamund_current_cpu_level();
    {
        vellamund_scoped_cpu_level lowered(level::baseline);
        EXPECT_EQ(vellamund_current_cpu_level(), level::baseline);
        // Asking for more than the machine runs gives the highest it runs.
        EXPECT_EQ(vellamund_set_cpu_level(level::avx512), highest);
        EXPECT_EQ(vellamund_current_cpu_level(), highest);
    }
    EXPECT_EQ(vellamund_current_cpu_level(), before);
    // There is one available level for each index from 0 up to the highest.
    EXPECT_EQ(vellamund_available_cpu_levels().size(), size_t(highest) + 1);
}

}  // namespace
