// Running kernel tests at every instruction-set level the machine has.
//
//   class HalfSpectrumFft : public vellamund_cpu_level_test {};
//   TEST_P(HalfSpectrumFft, ...) { ... }  // runs at the level GetParam()
//   VLM_INSTANTIATE_AT_EVERY_CPU_LEVEL(HalfSpectrumFft);
//
// gives HalfSpectrumFft.../baseline, .../avx2 and .../avx512; a level the
// machine lacks (or VLM_CPU_LEVEL excludes) is skipped, not passed. For a
// comparison across levels inside one test, vellamund_available_cpu_levels()
// lists them and vellamund_scoped_cpu_level sets one for a scope.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "dsp/primitives/vellamund_cpu_level.h"

// Test failures name the level rather than its bytes.
inline void PrintTo(vellamund_cpu_level level, std::ostream* os) { *os << vellamund_cpu_level_name(level); }

// Sets the level for its lifetime, then restores the one before.
class vellamund_scoped_cpu_level {
public:
    explicit vellamund_scoped_cpu_level(vellamund_cpu_level level) : previous(vellamund_current_cpu_level()) {
        vellamund_set_cpu_level(level);
    }
    ~vellamund_scoped_cpu_level() { vellamund_set_cpu_level(previous); }
    vellamund_scoped_cpu_level(const vellamund_scoped_cpu_level&) = delete;
    vellamund_scoped_cpu_level& operator=(const vellamund_scoped_cpu_level&) = delete;

private:
    vellamund_cpu_level previous;
};

// Every level this machine and build run, lowest first.
inline std::vector<vellamund_cpu_level> vellamund_available_cpu_levels() {
    std::vector<vellamund_cpu_level> levels;
    for (int i = 0; i <= int(vellamund_highest_cpu_level()); ++i) levels.push_back(static_cast<vellamund_cpu_level>(i));
    return levels;
}

class vellamund_cpu_level_test : public testing::TestWithParam<vellamund_cpu_level> {
protected:
    void SetUp() override {
        previous = vellamund_current_cpu_level();
        if (GetParam() > vellamund_highest_cpu_level())
            GTEST_SKIP() << "this machine does not run " << vellamund_cpu_level_name(GetParam());
        ASSERT_EQ(vellamund_set_cpu_level(GetParam()), GetParam());
    }
    void TearDown() override { vellamund_set_cpu_level(previous); }

private:
    vellamund_cpu_level previous = vellamund_cpu_level::baseline;
};

inline std::string vellamund_cpu_level_param_name(const testing::TestParamInfo<vellamund_cpu_level>& info) {
    return vellamund_cpu_level_name(info.param);
}

#define VLM_INSTANTIATE_AT_EVERY_CPU_LEVEL(suite)                                                      \
    INSTANTIATE_TEST_SUITE_P(, suite,                                                                  \
                             testing::Values(vellamund_cpu_level::baseline, vellamund_cpu_level::avx2, \
                                             vellamund_cpu_level::avx512),                             \
                             vellamund_cpu_level_param_name)
