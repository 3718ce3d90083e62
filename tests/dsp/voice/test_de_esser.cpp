/*
 * Checks a de-esser that processes planar blocks, optionally in place, and holds a ratio and a
 * smoother for each channel and for each of two stages. The tests check that strength and
 * smoothing scale with the sample rate. Silence and settled constants must pass unchanged, low
 * tones must pass while high tones lose 6 to 30 dB, and a step or a fast square wave must raise
 * the ratio of whichever stage serves that sample. The stage alternates with a running sample
 * index shared by both channels. Further tests cover a one-channel object leaving channel 1
 * untouched, a separate output leaving the input unchanged, bounded state for over-range input,
 * recovery from non-finite samples, and clear_buffered_audio restoring the new-object state.
 * run_mono, sine, rms and peak are the shared probes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "dsp/voice/vellamund_de_esser.h"

namespace {

// 480 frames is 10 ms at 48 kHz.
constexpr int kFrames = 480;
// Stage indexes passed to the ratio and smoother getters.
constexpr int kStageA = 0;
constexpr int kStageB = 1;

// Runs a mono signal (a whole number of blocks) through the de-esser in
// place, block by block.
std::vector<float> run_mono(vellamund_de_esser& de_esser, std::vector<float> x, int frames = kFrames) {
    // x is a copy, so any trailing partial block comes back unprocessed, equal to the input.
    for (size_t start = 0; start + static_cast<size_t>(frames) <= x.size(); start += static_cast<size_t>(frames))
        de_esser.process(x.data() + start, x.data() + start);
    return x;
}

std::vector<float> sine(size_t length, double peak, double hz) {
    std::vector<float> x(length);
    for (size_t i = 0; i < length; i++)
        x[i] = static_cast<float>(peak * std::sin(2.0 * M_PI * hz * static_cast<double>(i) / 48000.0));
    return x;
}

double rms(const std::vector<float>& x, size_t from, size_t to) {
    double sum = 0.0;
    for (size_t i = from; i < to; i++) sum += static_cast<double>(x[i]) * x[i];
    // Averages over [from, to), which must be non-empty.
    return std::sqrt(sum / static_cast<double>(to - from));
}

double peak(const std::vector<float>& x) {
    double p = 0.0;
    for (float v : x) p = std::max(p, static_cast<double>(std::fabs(v)));
    return p;
}

TEST(DeEsser, ConstantsFollowTheSampleRate) {
    vellamund_de_esser de_esser(48000, 1, kFrames);
    // 256 × 44100 / 48000 = 235.2, and 0.25 × 44100 / 48000 = 0.2296875: both constants scale by
    // 44100 over the sample rate. The ratio limit 15.848932 is 10^1.2. Only at 48 kHz is that
    // limit checked.
    EXPECT_NEAR(de_esser.get_strength(), 235.2, 1e-9);
    EXPECT_NEAR(de_esser.get_ratio_limit(), 15.848932, 1e-6);
    EXPECT_NEAR(de_esser.get_smoothing_amount(), 0.2296875, 1e-12);
    vellamund_de_esser at_44100(44100, 1, kFrames);
    EXPECT_NEAR(at_44100.get_strength(), 256.0, 1e-9);
    EXPECT_NEAR(at_44100.get_smoothing_amount(), 0.25, 1e-12);
}

TEST(DeEsser, SilencePassesAsZerosAndRatiosStayAtRest) {
    for (int channels : {1, 2}) {
        SCOPED_TRACE(channels);
        vellamund_de_esser de_esser(48000, channels, kFrames);
        std::vector<float> block(static_cast<size_t>(channels * kFrames), 0.0f);
        for (int b = 0; b < 20; b++) de_esser.process(block.data(), block.data());
        for (float v : block) ASSERT_EQ(v, 0.0f);
        // Channel 1's state is read even for the mono object, and it must be at rest too.
        for (int c = 0; c < 2; c++)
            for (int s : {kStageA, kStageB}) {
                EXPECT_EQ(de_esser.get_stage_ratio(c, s), 1.0);
                EXPECT_EQ(de_esser.get_stage_smoother(c, s), 0.0);
            }
    }
}

TEST(DeEsser, ConstantPassesUnchangedOnceSettled) {
    for (double c : {0.5, -0.25, 0.9}) {
        SCOPED_TRACE(c);
        vellamund_de_esser de_esser(48000, 1, kFrames);
        const auto out = run_mono(de_esser, std::vector<float>(20 * kFrames, static_cast<float>(c)));
        // The onset from 0 is sharp: the ratio rises, then falls back.
        for (size_t i = 2 * kFrames; i < out.size(); i++) ASSERT_NEAR(out[i], c, 1e-6) << i;
        // The input was rounded to float, for example 0.9f, so the smoothers are compared against
        // that float and not against the exact double.
        const double held = static_cast<float>(c);
        EXPECT_NEAR(de_esser.get_stage_smoother(0, kStageA), held, 1e-9);
        EXPECT_NEAR(de_esser.get_stage_smoother(0, kStageB), held, 1e-9);
    }
}

TEST(DeEsser, LowVoicePassesAndSibilantIsReduced) {
    // Level change in dB after settling, for tones at speech-like levels: a
    // voiced fundamental is left alone, a hiss-range tone is pulled down.
    struct row {
        double hz;
        double amplitude;
        double min_db;
        double max_db;
    };
    const row rows[] = {
        {150.0, 0.5, -0.05, 0.05},
        {400.0, 0.3, -0.05, 0.05},
        {6000.0, 0.5, -30.0, -6.0},
        {8000.0, 0.3, -30.0, -6.0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.hz);
        vellamund_de_esser de_esser(48000, 1, kFrames);
        const auto in = sine(40 * kFrames, r.amplitude, r.hz);
        const auto out = run_mono(de_esser, in);
        // The gain change is measured over blocks 20 to 39 only, after the de-esser has settled.
        const double change = 20.0 * std::log10(rms(out, 20 * kFrames, in.size()) / rms(in, 20 * kFrames, in.size()));
        EXPECT_GE(change, r.min_db);
        EXPECT_LE(change, r.max_db);
    }
}

TEST(DeEsser, StepRaisesRatioOfStageInUseAndFades) {
    // The step lands on the last sample of a block, an odd index: stage A
    // serves it, B served the sample before and stays at rest.
    vellamund_de_esser de_esser(48000, 1, kFrames);
    std::vector<float> block(kFrames, 0.0f);
    // Index 479 is odd.
    block[kFrames - 1] = 0.8f;
    de_esser.process(block.data(), block.data());
    const double ratio = de_esser.get_stage_ratio(0, kStageA);
    EXPECT_GT(ratio, 2.0);
    EXPECT_LE(ratio, de_esser.get_ratio_limit());
    EXPECT_EQ(de_esser.get_stage_ratio(0, kStageB), 1.0);
    // Only the part the smoother does not follow is divided by the ratio.
    const double smoother = de_esser.get_stage_smoother(0, kStageA);
    EXPECT_GT(smoother, 0.0);
    // Only the part of the input the smoother does not follow is divided by the ratio. For
    // example, a smoother of 0.1 and a ratio of 4 would give 0.1 + 0.7 / 4 = 0.275. The next check
    // requires more than half of the 0.8 step to be removed.
    EXPECT_NEAR(block[kFrames - 1], smoother + (0.8 - smoother) / ratio, 1e-6);
    EXPECT_LT(block[kFrames - 1], 0.4f);

    // Held at 0.8 the reduction fades and the signal comes through.
    std::vector<float> held(20 * kFrames, 0.8f);
    held = run_mono(de_esser, held);
    EXPECT_EQ(held[0], 0.8f);   // stage B, at rest
    EXPECT_LT(held[1], 0.79f);  // stage A, still reducing
    EXPECT_NEAR(held.back(), 0.8f, 1e-6);
    // After 20 held blocks the ratio is back to 1, within 1e-9, and the output is back to 0.8.
    EXPECT_LT(de_esser.get_stage_ratio(0, kStageA), 1.0 + 1e-9);
}

TEST(DeEsser, RepeatedSharpEdgesDriveTheRatioToItsLimit) {
    // An 8 kHz square wave: its edges fall on both stages in turn, each
    // ratio climbs to the limit and hovers just below it between edges.
    vellamund_de_esser de_esser(48000, 1, kFrames);
    std::vector<float> square(40 * kFrames);
    // Three samples high and three low give a 6-sample period, 8 kHz at 48 kHz. The edges at
    // indexes 3, 6, 9 and so on alternate between odd and even, so both stages see them.
    for (size_t i = 0; i < square.size(); i++) square[i] = (i / 3) % 2 == 0 ? 0.4f : -0.4f;
    const auto out = run_mono(de_esser, square);
    for (int s : {kStageA, kStageB}) {
        EXPECT_GT(de_esser.get_stage_ratio(0, s), 0.95 * de_esser.get_ratio_limit());
        EXPECT_LE(de_esser.get_stage_ratio(0, s), de_esser.get_ratio_limit());
    }
    // The square's RMS is 0.4, so the last ten blocks must come out more than 6 dB lower.
    EXPECT_LT(rms(out, 30 * kFrames, out.size()), 0.4 / 2.0);
}

TEST(DeEsser, OneChannelNeitherReadsNorWritesChannelOne) {
    const auto voice = sine(kFrames, 0.6, 5000.0);
    std::vector<float> reference;
    for (float sentinel : {0.0f, 0.75f, std::numeric_limits<float>::quiet_NaN()}) {
        SCOPED_TRACE(sentinel);
        vellamund_de_esser de_esser(48000, 1, kFrames);
        std::vector<float> block(2 * kFrames, sentinel);
        std::copy(voice.begin(), voice.end(), block.begin());
        de_esser.process(block.data(), block.data());
        for (int i = kFrames; i < 2 * kFrames; i++)
            ASSERT_EQ(std::memcmp(&block[static_cast<size_t>(i)], &sentinel, sizeof(float)), 0) << i;
        // The first pass, with sentinel 0, sets the reference. Channel 0's output must not depend
        // on what lies in channel 1's half.
        if (reference.empty()) reference.assign(block.begin(), block.begin() + kFrames);
        for (int i = 0; i < kFrames; i++)
            ASSERT_EQ(block[static_cast<size_t>(i)], reference[static_cast<size_t>(i)]) << i;
        EXPECT_EQ(de_esser.get_stage_ratio(1, kStageA), 1.0);
        EXPECT_EQ(de_esser.get_stage_ratio(1, kStageB), 1.0);
        EXPECT_EQ(de_esser.get_stage_smoother(1, kStageB), 0.0);
    }
}

TEST(DeEsser, TwoChannelsShareTheStageSequence) {
    // Equal channels come out equal and equal to a one-channel run, block
    // lengths odd and even alike (the stage toggles per sample index).
    for (int frames : {480, 512, 7}) {
        SCOPED_TRACE(frames);
        const size_t n = static_cast<size_t>(frames);
        const auto voice = sine(30 * n, 0.5, 4500.0);
        vellamund_de_esser mono(48000, 1, frames);
        vellamund_de_esser stereo(48000, 2, frames);
        const auto mono_out = run_mono(mono, voice, frames);
        std::vector<float> block(2 * n);
        // Each stereo block carries the same n samples on both planar channels.
        for (size_t start = 0; start < voice.size(); start += n) {
            std::copy(voice.begin() + static_cast<long>(start), voice.begin() + static_cast<long>(start + n),
                      block.begin());
            std::copy(voice.begin() + static_cast<long>(start), voice.begin() + static_cast<long>(start + n),
                      block.begin() + static_cast<long>(n));
            stereo.process(block.data(), block.data());
            for (size_t i = 0; i < n; i++) {
                ASSERT_EQ(block[i], mono_out[start + i]);
                ASSERT_EQ(block[n + i], block[i]);
            }
        }
    }
}

TEST(DeEsser, SeparateOutputLeavesInputUntouched) {
    vellamund_de_esser de_esser(48000, 2, kFrames);
    auto in = sine(2 * kFrames, 0.5, 7000.0);
    const auto copy = in;
    std::vector<float> out(2 * kFrames, 0.0f);
    de_esser.process(in.data(), out.data());
    EXPECT_EQ(in, copy);
    EXPECT_LT(rms(out, 0, out.size()), rms(in, 0, in.size()));
}

TEST(DeEsser, OverRangeInputStaysBounded) {
    // Above full scale the output never exceeds the input's peak and the
    // state stays finite, however long the input lasts.
    for (double amplitude : {1.0, 1.8, 4.0, 1000.0, 1e30}) {
        SCOPED_TRACE(amplitude);
        for (int channels : {1, 2}) {
            vellamund_de_esser de_esser(48000, channels, kFrames);
            const auto tone = sine(kFrames, amplitude, 1000.0);
            std::vector<float> block(static_cast<size_t>(channels * kFrames));
            double out_peak = 0.0;
            for (int b = 0; b < 200; b++) {
                for (int c = 0; c < channels; c++) std::copy(tone.begin(), tone.end(), block.begin() + c * kFrames);
                de_esser.process(block.data(), block.data());
                for (float v : block) {
                    ASSERT_TRUE(std::isfinite(v));
                    out_peak = std::max(out_peak, static_cast<double>(std::fabs(v)));
                }
            }
            EXPECT_LE(out_peak, peak(tone) * (1.0 + 1e-6));
            for (int c = 0; c < channels; c++)
                for (int s : {kStageA, kStageB}) {
                    // Smoothers must stay within ±1 even when the input is far above full scale,
                    // and ratios must stay between 1 and the limit.
                    EXPECT_LE(std::fabs(de_esser.get_stage_smoother(c, s)), 1.0);
                    EXPECT_GE(de_esser.get_stage_ratio(c, s), 1.0);
                    EXPECT_LE(de_esser.get_stage_ratio(c, s), de_esser.get_ratio_limit());
                }
        }
    }
}

TEST(DeEsser, RecoversFromNonFiniteSamplesOnBothChannels) {
    const float bad_values[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                                -std::numeric_limits<float>::infinity()};
    for (float bad : bad_values) {
        SCOPED_TRACE(bad);
        vellamund_de_esser de_esser(48000, 2, kFrames);
        vellamund_de_esser clean(48000, 2, kFrames);
        const auto tone = sine(kFrames, 0.3, 300.0);
        std::vector<float> block(2 * kFrames);
        std::vector<float> reference(2 * kFrames);
        for (int b = 0; b < 40; b++) {
            std::copy(tone.begin(), tone.end(), block.begin());
            std::copy(tone.begin(), tone.end(), block.begin() + kFrames);
            // The clean copy is taken before the bad values are written, so the two objects differ
            // only in samples 100 to 102 of block 1 on each channel.
            reference = block;
            if (b == 1)
                for (int c = 0; c < 2; c++)
                    std::fill(block.begin() + c * kFrames + 100, block.begin() + c * kFrames + 103, bad);
            de_esser.process(block.data(), block.data());
            clean.process(reference.data(), reference.data());
        }
        for (int c = 0; c < 2; c++)
            for (int s : {kStageA, kStageB}) {
                EXPECT_TRUE(std::isfinite(de_esser.get_stage_smoother(c, s)));
                EXPECT_TRUE(std::isfinite(de_esser.get_stage_ratio(c, s)));
            }
        // Long after the fault the output is the clean run's again.
        for (size_t i = 0; i < block.size(); i++) ASSERT_NEAR(block[i], reference[i], 1e-5) << i;
    }
}

TEST(DeEsser, ClearedDeEsserBehavesAsNew) {
    vellamund_de_esser used(48000, 2, kFrames);
    vellamund_de_esser fresh(48000, 2, kFrames);
    auto hiss = sine(2 * kFrames, 0.5, 7000.0);
    used.process(hiss.data(), hiss.data());
    // After a 7 kHz block has raised its state, the cleared object must give output bit-identical
    // to a new object's.
    used.clear_buffered_audio();
    auto a = sine(2 * kFrames, 0.4, 5000.0);
    auto b = a;
    used.process(a.data(), a.data());
    fresh.process(b.data(), b.data());
    EXPECT_EQ(a, b);
}

}  // namespace
