#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <memory>
#include <vector>

#include "dsp/voice/vellamund_limiter.h"

#include "../../cpu_level_test_support.h"

namespace {

constexpr int kFrames = 512;
constexpr float kCeiling = 0.97723722f;

// Runs a planar stereo signal (left then right, each `length` samples, a
// multiple of kFrames) through a fresh limiter as the engine builds it.
std::vector<float> run(const std::vector<float>& left, const std::vector<float>& right) {
    vellamund_limiter limiter(-0.2f, 0.2f, 48000, 2, kFrames);
    limiter.set_channels(2);
    const size_t length = left.size();
    std::vector<float> out(2 * length);
    std::vector<float> block(2 * kFrames);
    for (size_t start = 0; start < length; start += kFrames) {
        std::copy(left.begin() + start, left.begin() + start + kFrames, block.begin());
        std::copy(right.begin() + start, right.begin() + start + kFrames, block.begin() + kFrames);
        limiter.process(block.data(), block.data());
        std::copy(block.begin(), block.begin() + kFrames, out.begin() + start);
        std::copy(block.begin() + kFrames, block.end(), out.begin() + length + start);
    }
    return out;
}

std::vector<float> sine(size_t length, float peak, float hz) {
    std::vector<float> x(length);
    for (size_t i = 0; i < length; ++i) x[i] = peak * std::sin(2.0f * float(M_PI) * hz * float(i) / 48000.0f);
    return x;
}

TEST(Limiter, QuietSignalPassesDelayedByLookAhead) {
    vellamund_limiter limiter(-0.2f, 0.2f, 48000, 2, kFrames);
    EXPECT_EQ(limiter.get_look_ahead(), 9);
    const auto left = sine(4 * kFrames, 0.97f, 1000.0f);
    const auto right = sine(4 * kFrames, -0.5f, 300.0f);
    const auto out = run(left, right);
    const size_t n = left.size();
    for (size_t i = 0; i < 9; ++i) {
        EXPECT_EQ(out[i], 0.0f);
        EXPECT_EQ(out[n + i], 0.0f);
    }
    for (size_t i = 9; i < n; ++i) {
        ASSERT_EQ(out[i], left[i - 9]) << i;
        ASSERT_EQ(out[n + i], right[i - 9]) << i;
    }
}

TEST(Limiter, QuietAfterLoudPassesUnchangedAgain) {
    // Once the envelope has released from a loud passage, a quiet signal
    // passes untouched again, sample for sample, as before it: the gain
    // must come back to exactly 1, not stop a rounding step short of it.
    for (float loud : {1.5f, 3.0f, 30.0f}) {
        SCOPED_TRACE(testing::Message() << "loud peak " << loud);
        const size_t n = 48 * kFrames;
        auto left = sine(n, 0.5f, 440.0f);
        auto right = sine(n, -0.3f, 220.0f);
        for (size_t i = 2 * kFrames; i < 4 * kFrames; ++i) left[i] *= loud / 0.5f;
        const auto out = run(left, right);
        // 10 ms release: 40 blocks (0.4 s) later it has long settled.
        for (size_t i = 44 * kFrames; i < n; ++i) {
            ASSERT_EQ(out[i], left[i - 9]) << i;
            ASSERT_EQ(out[n + i], right[i - 9]) << i;
        }
    }
}

TEST(Limiter, BurstsStayBelowCeiling) {
    // Sine bursts from 0 to +20 dB above full scale between quiet passages.
    for (int db : {0, 3, 6, 10, 15, 20}) {
        SCOPED_TRACE(testing::Message() << "+" << db << " dB");
        const float peak = std::pow(10.0f, float(db) / 20.0f);
        const size_t length = 40 * kFrames;
        auto left = sine(length, 0.1f, 440.0f);
        for (size_t i = 8 * kFrames; i < 24 * kFrames; ++i) left[i] *= peak / 0.1f;
        const auto right = sine(length, 0.05f, 220.0f);
        const auto out = run(left, right);
        float loudest = 0.0f;
        for (float v : out) loudest = std::max(loudest, std::fabs(v));
        // The envelope reaches 99 % of an instant step within the look-ahead,
        // so a step may overshoot the ceiling by at most about 1 %.
        EXPECT_LE(loudest, kCeiling * 1.01f);
        // Once settled, the burst sits at the ceiling.
        float settled = 0.0f;
        for (size_t i = 20 * kFrames; i < 24 * kFrames; ++i) settled = std::max(settled, std::fabs(out[i]));
        if (db > 0) {
            EXPECT_NEAR(settled, kCeiling, 0.01f);
        }
        // Well after the burst the quiet signal is back at full level.
        for (size_t i = 36 * kFrames; i < 40 * kFrames; ++i) ASSERT_NEAR(out[i], left[i - 9], 1e-5f) << i;
    }
}

TEST(Limiter, SingleSpikeAndRightChannelPeak) {
    const size_t length = 8 * kFrames;
    std::vector<float> left(length, 0.0f), right(length, 0.0f);
    left[700] = 2.0f;
    auto out = run(left, right);
    EXPECT_GT(out[709], 0.95f);
    EXPECT_LT(out[709], 0.99f);

    // A peak on the right alone turns the left down by the same gain.
    std::vector<float> steady(length, 0.5f), spike(length, 0.0f);
    spike[1000] = 4.0f;
    out = run(steady, spike);
    const float gain = out[1009] / 0.5f;
    EXPECT_LT(gain, 0.3f);
    EXPECT_NEAR(out[length + 1009], 4.0f * gain, 1e-5f);
}

TEST(Limiter, NonFiniteInputSilencesBothChannels) {
    const size_t length = 32 * kFrames;
    std::vector<float> left(length, 0.5f), right(length, 0.5f);
    right[1000] = std::numeric_limits<float>::quiet_NaN();
    const auto out = run(left, right);
    EXPECT_TRUE(std::isnan(out[length + 1009]));
    for (size_t i = 1010; i < 4000; ++i) {
        ASSERT_LT(std::fabs(out[i]), 1e-6f) << i;
        ASSERT_LT(std::fabs(out[length + i]), 1e-6f) << i;
    }
    // and recovers later
    EXPECT_NEAR(out[length - 1], 0.5f, 1e-3f);
}

TEST(Limiter, MonoTouchesOnlyTheFirstChannel) {
    vellamund_limiter limiter(-0.2f, 0.2f, 48000, 1, kFrames);
    std::vector<float> block(2 * kFrames, 0.25f);
    limiter.process(block.data(), block.data());
    EXPECT_EQ(block[100], 0.25f);
    EXPECT_EQ(block[5], 0.0f);
    EXPECT_EQ(block[kFrames + 5], 0.25f);
}

}  // namespace

namespace {
// The limiter's recursion written out sample by sample: the largest peak
// among the samples in the delay line and the new one, attack/release
// envelope, the envelope raised to the peak of the sample being played,
// gain = ceiling / envelope, output delayed by the look-ahead.
struct reference_limiter {
    float threshold, attack, release;
    int look_ahead;
    float envelope;
    int frames;
    std::vector<float> delay[2];
    std::vector<float> peaks;  // of the samples in the delay line, then the new one
    std::vector<float> gains;  // of the last block
    reference_limiter(float ceiling, float attack_ms, int look, int block_frames = kFrames)
        : threshold(ceiling),
          attack(std::pow(0.01f, 1000.0f / (attack_ms * 48000.0f))),
          release(std::pow(0.01f, 1000.0f / (10.0f * 48000.0f))),
          look_ahead(look),
          envelope(ceiling),
          frames(block_frames) {
        delay[0].assign(size_t(look), 0.0f);
        delay[1].assign(size_t(look), 0.0f);
        peaks.assign(size_t(look), ceiling);
        gains.assign(size_t(block_frames), 1.0f);
    }
    void process(float* left, float* right) {
        for (int i = 0; i < frames; ++i) {
            float a = std::max(std::fabs(left[i]), std::fabs(right[i]));
            if (!std::isfinite(left[i]) || !std::isfinite(right[i])) a = 9e20f;
            a = std::max(a, threshold);
            peaks.push_back(a);
            const float held = *std::max_element(peaks.begin(), peaks.end());
            envelope = held + (held > envelope ? attack : release) * (envelope - held);
            if (peaks.front() > threshold) envelope = std::max(envelope, peaks.front() * 1.000001f);
            peaks.erase(peaks.begin());
            const float gain = threshold / envelope;
            gains[size_t(i)] = gain;
            delay[0].push_back(left[i]);
            delay[1].push_back(right[i]);
            left[i] = gain * delay[0].front();
            right[i] = gain * delay[1].front();
            delay[0].erase(delay[0].begin());
            delay[1].erase(delay[1].begin());
        }
    }
};

// The limiter may take several samples of the recursion at once, which
// rounds differently. The recursion itself stops short of a steady held peak
// once a step is below half a float step: up to about 50 float steps above
// it with the release coefficient (6e-6 relative), and the envelope carries
// that for a while. So where the recursion's gain is below 1 each sample may
// differ by that much (measured at most 9.5e-6 over 600000 samples of every
// shape below); where it is exactly 1 the sample must pass unchanged. A NaN
// must come out as a NaN.
constexpr float kRoundingTolerance = 2e-5f;

void expect_recursion(const float* got, const float* expected, const std::vector<float>& gains, size_t n,
                      const char* channel, int block) {
    for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(testing::Message() << "block " << block << " " << channel << " " << i);
        if (std::isnan(expected[i])) {
            ASSERT_TRUE(std::isnan(got[i])) << got[i];
        } else if (gains[i] == 1.0f) {
            ASSERT_EQ(got[i], expected[i]);
        } else {
            ASSERT_LE(std::fabs(got[i] - expected[i]), kRoundingTolerance * std::fabs(expected[i]))
                << got[i] << " against " << expected[i];
        }
    }
}
}  // namespace

namespace {
void follow_quiet_and_loud_blocks();
}  // namespace

TEST(Limiter, FollowsTheSampleRecursionThroughQuietAndLoudBlocks) {
    // Quiet stretches long enough for the envelope to settle on the
    // ceiling, loud bursts, a block with one sample just over, a NaN block:
    // every output sample matches the recursion, and where its gain is
    // exactly 1 the samples pass unchanged.
    // At every instruction-set level the machine runs.
    for (vellamund_cpu_level level : vellamund_available_cpu_levels()) {
        SCOPED_TRACE(vellamund_cpu_level_name(level));
        vellamund_scoped_cpu_level at(level);
        follow_quiet_and_loud_blocks();
    }
}

namespace {
void follow_quiet_and_loud_blocks() {
    const float ceiling = std::pow(10.0f, -0.2f / 20.0f);
    vellamund_limiter limiter(-0.2f, 0.2f, 48000, 2, kFrames);
    reference_limiter reference(ceiling, 0.2f, limiter.get_look_ahead());
    struct segment {
        int blocks;
        float peak;
        bool nan;
        bool one_over;
    };
    const segment plan[] = {{3, 0.5f, false, false},  {2, 3.0f, false, false},  {12, 0.4f, false, false},
                            {1, 0.4f, false, true},   {10, 0.3f, false, false}, {1, 0.3f, true, false},
                            {12, 0.6f, false, false}, {2, 1.5f, false, false},  {14, 0.2f, false, false}};
    std::vector<float> block(2 * kFrames), expected_left(kFrames), expected_right(kFrames);
    int k = 0;
    for (const segment& s : plan) {
        for (int b = 0; b < s.blocks; ++b, ++k) {
            for (int i = 0; i < kFrames; ++i) {
                const float t = float(k * kFrames + i);
                block[size_t(i)] = s.peak * std::sin(0.031f * t);
                block[size_t(kFrames + i)] = -s.peak * std::sin(0.017f * t);
            }
            if (s.one_over) block[100] = ceiling * 1.01f;
            if (s.nan) block[size_t(kFrames + 7)] = std::numeric_limits<float>::quiet_NaN();
            std::copy(block.begin(), block.begin() + kFrames, expected_left.begin());
            std::copy(block.begin() + kFrames, block.end(), expected_right.begin());
            reference.process(expected_left.data(), expected_right.data());
            limiter.process(block.data(), block.data());
            expect_recursion(block.data(), expected_left.data(), reference.gains, kFrames, "left", k);
            expect_recursion(block.data() + kFrames, expected_right.data(), reference.gains, kFrames, "right", k);
        }
    }
}
}  // namespace

namespace {
float loudest(const std::vector<float>& x) {
    float m = 0.0f;
    for (float v : x) m = std::max(m, std::fabs(v));
    return m;
}
}  // namespace

TEST(Limiter, TwoPeaksAtAnySpacingStayBelowCeiling) {
    // A second peak arriving while the first is still held must not find the
    // gain already releasing: every spacing up to past the look-ahead, with
    // the pair inside a block and straddling a block edge.
    const int look_ahead = vellamund_limiter(-0.2f, 0.2f, 48000, 2, kFrames).get_look_ahead();
    for (int spacing = 1; spacing <= look_ahead + 2; ++spacing) {
        for (size_t first : {size_t(700), size_t(2 * kFrames - 4)}) {
            for (float second : {4.0f, 2.0f}) {
                SCOPED_TRACE(testing::Message() << "spacing " << spacing << " at " << first << " second " << second);
                const size_t length = 8 * kFrames;
                std::vector<float> left(length, 0.0f), right(length, 0.0f);
                left[first] = 4.0f;
                right[first + size_t(spacing)] = -second;
                const auto out = run(left, right);
                EXPECT_LE(loudest(out), kCeiling);
                // The peaks are turned down to the ceiling, not far below it.
                EXPECT_GT(std::fabs(out[first + 9]), 0.95f * kCeiling);
            }
        }
    }
}

TEST(Limiter, OverloadedNoiseStaysBelowCeiling) {
    for (int db : {12, 20}) {
        SCOPED_TRACE(testing::Message() << "+" << db << " dB");
        const float peak = std::pow(10.0f, float(db) / 20.0f);
        const size_t length = 188 * kFrames;  // about two seconds
        std::vector<float> left(length), right(length);
        unsigned seed = 77u + unsigned(db);
        auto next = [&seed, peak] {
            seed = seed * 1664525u + 1013904223u;
            return peak * (float(seed >> 8) / float(1u << 23) - 1.0f);
        };
        for (size_t i = 0; i < length; ++i) {
            left[i] = next();
            right[i] = next();
        }
        const auto out = run(left, right);
        EXPECT_LE(loudest(out), kCeiling);
    }
}

TEST(Limiter, FollowsTheSampleRecursionForEveryBlockLengthAndLookAhead) {
    // The largest peak in each sample's window is found per block; windows
    // that start in one block and end in the next, look-aheads longer than
    // a block and a window of one sample must all give the recursion's
    // samples.
    const float ceiling = std::pow(10.0f, -0.2f / 20.0f);
    struct shape {
        int frames;
        float attack_ms;  // look-ahead: attack_ms x 48 samples, truncated
    };
    // Look-aheads of 4, 7, 11, 13 and 15 samples: windows of 5 to 16 peaks, as
    // wide as one register, taken with the block's first samples reaching
    // back into the previous one.
    const shape shapes[] = {{1, 0.2f},    {7, 0.2f},    {10, 0.2f},  {480, 0.2f},  {512, 0.2f},  {1024, 0.2f},
                            {480, 0.01f}, {480, 0.05f}, {480, 3.0f}, {7, 3.0f},    {480, 25.0f}, {16, 0.34f},
                            {480, 0.1f},  {480, 0.16f}, {37, 0.24f}, {480, 0.28f}, {480, 0.32f}, {37, 0.32f}};
    for (vellamund_cpu_level level : vellamund_available_cpu_levels())
        for (const shape& sh : shapes) {
            vellamund_scoped_cpu_level at(level);
            vellamund_limiter limiter(-0.2f, sh.attack_ms, 48000, 2, sh.frames);
            SCOPED_TRACE(testing::Message() << sh.frames << " frames, look-ahead " << limiter.get_look_ahead() << ", "
                                            << vellamund_cpu_level_name(level));
            reference_limiter reference(ceiling, sh.attack_ms, limiter.get_look_ahead(), sh.frames);
            const size_t n = size_t(sh.frames);
            std::vector<float> block(2 * n), expected_left(n), expected_right(n);
            const int blocks = std::max(4, 6000 / sh.frames);
            unsigned seed = 11u;
            for (int k = 0; k < blocks; ++k) {
                // Quiet and loud stretches of random peaks, so that the largest
                // peak of a window lies anywhere in it.
                const float level = (k * sh.frames / 700) % 2 == 0 ? 0.4f : 2.5f;
                for (size_t i = 0; i < 2 * n; ++i) {
                    seed = seed * 1664525u + 1013904223u;
                    block[i] = level * (float(seed >> 8) / float(1u << 23) - 1.0f);
                }
                std::copy(block.begin(), block.begin() + long(n), expected_left.begin());
                std::copy(block.begin() + long(n), block.end(), expected_right.begin());
                reference.process(expected_left.data(), expected_right.data());
                limiter.process(block.data(), block.data());
                expect_recursion(block.data(), expected_left.data(), reference.gains, n, "left", k);
                expect_recursion(block.data() + n, expected_right.data(), reference.gains, n, "right", k);
            }
        }
}

TEST(Limiter, OneSampleOverWakesARestingLimiterWhereverItLies) {
    // A settled limiter tells a quiet block by its samples alone: a single
    // one just over the ceiling, at a block's ends, in its middle or in the
    // samples after the last whole vector, in either channel, must still
    // come out at or below the ceiling.
    const int lengths[] = {37, 480, 1024};
    for (vellamund_cpu_level level : vellamund_available_cpu_levels())
        for (int n : lengths)
            for (int position : {0, n / 2, n - 5, n - 1})
                for (int channel : {0, 1}) {
                    vellamund_scoped_cpu_level at(level);
                    SCOPED_TRACE(testing::Message() << vellamund_cpu_level_name(level) << ", " << n
                                                    << " frames, sample " << position << " of channel " << channel);
                    vellamund_limiter limiter(-0.2f, 0.2f, 48000, 2, n);
                    std::vector<float> block(2 * size_t(n), 0.25f);
                    limiter.process(block.data(), block.data());
                    float loudest_out = 0.0f;
                    // The over sample, then a quiet block that plays the rest
                    // of it out of the delay line.
                    for (int b = 0; b < 2; ++b) {
                        std::fill(block.begin(), block.end(), 0.25f);
                        if (b == 0) block[size_t(channel * n + position)] = kCeiling * 1.01f;
                        limiter.process(block.data(), block.data());
                        for (float v : block) loudest_out = std::max(loudest_out, std::fabs(v));
                    }
                    EXPECT_LE(loudest_out, kCeiling);
                    EXPECT_GT(loudest_out, 0.9f * kCeiling);
                }
}

TEST(Limiter, NonFiniteSampleInEitherChannelSilencesBoth) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct bad_sample {
        const char* name;
        bool left;
        float value;
    };
    const bad_sample cases[] = {{"NaN left", true, nan},    {"NaN right", false, nan}, {"+inf left", true, inf},
                                {"+inf right", false, inf}, {"-inf left", true, -inf}, {"-inf right", false, -inf}};
    for (const bad_sample& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t length = 16 * kFrames;
        std::vector<float> left(length, 0.5f), right(length, -0.5f);
        (c.left ? left : right)[1000] = c.value;
        const auto out = run(left, right);
        // The bad sample itself comes out where it went in.
        const float passed = out[(c.left ? 0 : length) + 1009];
        EXPECT_TRUE(std::isnan(passed) || std::isinf(passed)) << passed;
        // The gain of both channels is practically 0 for thousands of
        // samples, whichever channel carried it.
        for (size_t i = 1010; i < 4000; ++i) {
            ASSERT_LT(std::fabs(out[i]), 1e-6f) << i;
            ASSERT_LT(std::fabs(out[length + i]), 1e-6f) << i;
        }
    }
}

TEST(Limiter, EveryInstructionSetLevelGivesTheSameSamples) {
    // Quiet, loud noise, a loud slow sine (long attack and release runs),
    // a NaN and quiet again, for block lengths that end runs and vectors at
    // odd places: the lower levels must give the highest level's samples
    // bit for bit.
    struct shape {
        int frames;
        float attack_ms;
    };
    const shape shapes[] = {{480, 0.2f}, {1024, 0.2f}, {7, 0.2f}, {16, 3.0f}};
    const auto levels = vellamund_available_cpu_levels();
    for (const shape& sh : shapes) {
        SCOPED_TRACE(testing::Message() << sh.frames << " frames, attack " << sh.attack_ms << " ms");
        const size_t length = size_t(sh.frames) * size_t(std::max(6, 9600 / sh.frames));
        std::vector<float> signal(2 * length);
        unsigned seed = 5u;
        for (size_t i = 0; i < length; ++i) {
            seed = seed * 1664525u + 1013904223u;
            const float noise = float(seed >> 8) / float(1u << 23) - 1.0f;
            const size_t part = 5 * i / length;
            const float sine = std::sin(0.05f * float(i));
            const float left = part == 0   ? 0.3f * noise
                               : part == 1 ? 4.0f * noise
                               : part == 2 ? 3.0f * sine
                                           : 0.4f * sine;
            signal[i] = left;
            signal[length + i] = part == 1 ? -2.0f * noise : 0.5f * left;
        }
        signal[3 * length / 5 + 11] = std::numeric_limits<float>::quiet_NaN();
        std::vector<std::vector<float>> outputs;
        for (vellamund_cpu_level level : levels) {
            vellamund_scoped_cpu_level at(level);
            vellamund_limiter limiter(-0.2f, sh.attack_ms, 48000, 2, sh.frames);
            std::vector<float> out(2 * length), block(2 * size_t(sh.frames));
            const size_t n = size_t(sh.frames);
            for (size_t start = 0; start < length; start += n) {
                std::copy_n(signal.begin() + long(start), n, block.begin());
                std::copy_n(signal.begin() + long(length + start), n, block.begin() + long(n));
                limiter.process(block.data(), block.data());
                std::copy_n(block.begin(), n, out.begin() + long(start));
                std::copy_n(block.begin() + long(n), n, out.begin() + long(length + start));
            }
            outputs.push_back(std::move(out));
        }
        for (size_t k = 0; k + 1 < outputs.size(); ++k) {
            SCOPED_TRACE(vellamund_cpu_level_name(levels[k]));
            for (size_t i = 0; i < outputs[k].size(); ++i) {
                const float got = outputs[k][i], want = outputs.back()[i];
                ASSERT_TRUE(got == want || (std::isnan(got) && std::isnan(want)))
                    << i << ": " << got << " against " << want;
            }
        }
    }
}

TEST(Limiter, LimitersTakingTurnsOnOneThreadKeepTheirOwnState) {
    // Listeners on one thread run their limiters one after another, each on
    // its own mix: whatever one leaves behind in the block's working arrays
    // must not reach the next. Limiters of different ceilings, look-aheads
    // and block lengths (one too long to work on the stack), loud and quiet
    // in turns, taken in turns must give what each gives alone, bit for bit.
    struct shape {
        float threshold_db;
        float attack_ms;
        int frames;
        float loudness;
    };
    const shape shapes[] = {{-0.2f, 0.2f, 480, 3.0f},
                            {-6.0f, 0.3f, 480, 0.8f},
                            {-0.2f, 0.05f, 37, 2.0f},
                            {-1.0f, 0.2f, 1024, 5.0f},
                            {-0.2f, 0.2f, 3000, 4.0f}};
    constexpr int kBlocks = 24;
    auto input = [&](const shape& sh, size_t k, int b) {
        std::vector<float> block(2 * size_t(sh.frames));
        unsigned seed = 17u + unsigned(k) * 101u + unsigned(b) * 7919u;
        // Loud blocks, then quiet ones that let the envelope come back.
        const float level = (b / 4) % 2 == 0 ? sh.loudness : 0.2f;
        for (size_t i = 0; i < block.size(); ++i) {
            seed = seed * 1664525u + 1013904223u;
            block[i] = level * (float(seed >> 8) / float(1u << 23) - 1.0f);
        }
        return block;
    };
    for (vellamund_cpu_level level : vellamund_available_cpu_levels()) {
        vellamund_scoped_cpu_level at(level);
        SCOPED_TRACE(vellamund_cpu_level_name(level));
        const size_t count = std::size(shapes);
        std::vector<std::vector<float>> alone(count), in_turns(count);
        for (size_t k = 0; k < count; ++k) {
            vellamund_limiter limiter(shapes[k].threshold_db, shapes[k].attack_ms, 48000, 2, shapes[k].frames);
            for (int b = 0; b < kBlocks; ++b) {
                auto block = input(shapes[k], k, b);
                limiter.process(block.data(), block.data());
                alone[k].insert(alone[k].end(), block.begin(), block.end());
            }
        }
        std::vector<std::unique_ptr<vellamund_limiter>> limiters;
        for (const shape& sh : shapes)
            limiters.push_back(std::make_unique<vellamund_limiter>(sh.threshold_db, sh.attack_ms, 48000, 2, sh.frames));
        for (int b = 0; b < kBlocks; ++b)
            for (size_t k = 0; k < count; ++k) {
                auto block = input(shapes[k], k, b);
                limiters[k]->process(block.data(), block.data());
                in_turns[k].insert(in_turns[k].end(), block.begin(), block.end());
            }
        for (size_t k = 0; k < count; ++k) {
            SCOPED_TRACE(testing::Message() << shapes[k].frames << " frames, " << shapes[k].threshold_db << " dB");
            ASSERT_EQ(in_turns[k].size(), alone[k].size());
            for (size_t i = 0; i < alone[k].size(); ++i) ASSERT_EQ(in_turns[k][i], alone[k][i]) << i;
        }
    }
}
