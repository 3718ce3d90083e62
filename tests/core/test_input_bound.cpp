/*
 * Tests the input bound kernel at every CPU instruction-set level. Infinities and NaNs of either
 * sign become zero, finite samples are clamped to plus or minus the headroom, and tiny denormal
 * values pass through unchanged. Lengths 0 to 40 cover every vector tail. Each length is run once
 * into a separate buffer and once in place, and both results are compared with the same table. A
 * sentinel slot past the end proves that nothing beyond n samples is written.
 */
#include "core/vellamund_input_bound.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <vector>

#include "../cpu_level_test_support.h"

namespace {

// The bound is a kernel of each instruction-set level: every level, every
// length up to a few widest vectors (each tail), in place and apart.
class InputBound : public vellamund_cpu_level_test {};

TEST_P(InputBound, SilencesNonFiniteSamplesAndClampsTheRestToTheHeadroom) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct sample {
        float in, out;
    };
    const float h = 4.0f;
    const sample table[] = {{0.0f, 0.0f},   {0.5f, 0.5f},    {-3.99f, -3.99f}, {4.0f, 4.0f},      {-4.0f, -4.0f},
                            {4.001f, 4.0f}, {-1e20f, -4.0f}, {FLT_MAX, 4.0f},  {-FLT_MAX, -4.0f}, {inf, 0.0f},
                            {-inf, 0.0f},   {nan, 0.0f},     {-nan, 0.0f},     {1e-40f, 1e-40f},  {-1e-40f, -1e-40f}};
    const int count = int(sizeof(table) / sizeof(table[0]));
    for (int n = 0; n <= 40; ++n) {
        SCOPED_TRACE(testing::Message() << "n " << n);
        std::vector<float> src(size_t(n) + 1), dst(size_t(n) + 1, 7.0f), in_place(size_t(n) + 1);
        // 7 and the 15 table entries share no factor, so any 15 consecutive samples visit every
        // entry once. Adding n changes where each length starts in the table.
        for (int i = 0; i < n; ++i) src[size_t(i)] = table[(i * 7 + n) % count].in;
        // The NaN sentinel would be silenced if the kernel read and wrote one sample too many. dst
        // is pre-filled with 7 for the same purpose.
        src[size_t(n)] = nan;
        in_place = src;
        vellamund_bound_input(src.data(), dst.data(), n, h);
        vellamund_bound_input(in_place.data(), in_place.data(), n, h);
        for (int i = 0; i < n; ++i) {
            const float want = table[(i * 7 + n) % count].out;
            // Compared exactly: clamping must produce the headroom value itself and silencing must
            // produce plain zero.
            ASSERT_EQ(dst[size_t(i)], want) << "sample " << i << " of " << src[size_t(i)];
            ASSERT_EQ(in_place[size_t(i)], want) << "sample " << i << " in place";
        }
        EXPECT_EQ(dst[size_t(n)], 7.0f) << "nothing past the end is written";
        EXPECT_TRUE(std::isnan(in_place[size_t(n)])) << "nothing past the end is written";
    }
}

}  // namespace

VLM_INSTANTIATE_AT_EVERY_CPU_LEVEL(InputBound);
