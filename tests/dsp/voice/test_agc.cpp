#include "dsp/voice/vellamund_agc.h"
#include "dsp/voice/vellamund_agc_compressor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "../../voice_test_signals.h"
#include "levelling_test_signals.h"

using namespace levelling_test;

namespace {

// Runs whole blocks of x through the gain control at one probability.
std::vector<float> run_agc(vellamund_agc& agc, const std::vector<float>& x, int frames, float probability) {
    std::vector<float> out(x.size(), 0.0f);
    for (size_t start = 0; start + static_cast<size_t>(frames) <= x.size(); start += static_cast<size_t>(frames)) {
        std::copy(x.begin() + static_cast<long>(start), x.begin() + static_cast<long>(start) + frames,
                  out.begin() + static_cast<long>(start));
        agc.process(out.data() + start, probability);
    }
    return out;
}

std::vector<float> sine(int length, double frequency, double amplitude) {
    std::vector<float> x(static_cast<size_t>(length));
    for (int i = 0; i < length; i++)
        x[static_cast<size_t>(i)] = static_cast<float>(amplitude * std::sin(2.0 * pi * frequency * i / 48000.0));
    return x;
}

// Mean frame loudness as the gain control measures it.
double frame_loudness_db(const std::vector<float>& x, int frames) {
    vellamund_agc meter(1, frames);
    const int f = meter.get_frame_size();
    double sum = 0.0;
    int count = 0;
    for (size_t start = 0; start + static_cast<size_t>(f) <= x.size(); start += static_cast<size_t>(f / 2)) {
        sum += meter.measure_loudness(x.data() + start);
        count++;
    }
    return sum / count;
}

}  // namespace

TEST(Agc, DelaysByTwoAndAHalfFramesAndOtherwisePasses) {
    for (int frames : block_lengths) {
        SCOPED_TRACE(frames);
        vellamund_agc agc(1, frames);
        const int f = (frames == 480 || frames == 960) ? 240 : 256;
        ASSERT_EQ(agc.get_frame_size(), f);
        const int delay = f * 5 / 2;
        ASSERT_EQ(agc.get_delay(), delay);
        const std::vector<float> x = voiced_tone(frames * 40, 0.03);
        // 0.5 neither moves the long-term level nor counts as silence.
        const std::vector<float> y = run_agc(agc, x, frames, 0.5f);
        float peak = 0.0f;
        for (float v : x) peak = std::max(peak, std::fabs(v));
        for (int i = 0; i < delay; i++) ASSERT_EQ(y[static_cast<size_t>(i)], 0.0f) << i;
        float worst = 0.0f;
        for (size_t i = static_cast<size_t>(delay) + static_cast<size_t>(f); i < y.size(); i++)
            worst = std::max(worst, std::fabs(y[i] - x[i - static_cast<size_t>(delay)]));
        // Two overlapping Hann windows sum to 1 within 0.7 %.
        EXPECT_LT(worst, 0.007f * peak);
        EXPECT_FLOAT_EQ(agc.get_long_term_level(), -24.2f);
    }
}

TEST(Agc, SettlesVoiceIntoTargetWindowAndHoldsIt) {
    for (int frames : block_lengths) {
        for (double level_dbfs : {-40.0, -30.0, -20.0}) {
            SCOPED_TRACE(::testing::Message() << frames << " samples, " << level_dbfs << " dBFS");
            vellamund_agc agc(1, frames);
            const std::vector<float> x = voiced_tone(48000 * 6 / frames * frames, std::pow(10.0, level_dbfs / 20.0));
            const std::vector<float> y = run_agc(agc, x, frames, 0.95f);
            // The output's long-term loudness as the stage itself tracks it
            // (its rise-fast, fall-slow follower sits above the mean frame
            // level): a second stage fed the output must find it in the
            // window and call for no gain.
            const int n = static_cast<int>(y.size());
            vellamund_agc meter(1, frames);
            run_agc(meter, std::vector<float>(y.begin() + 48000 * 3, y.begin() + n), frames, 0.95f);
            EXPECT_GE(meter.get_long_term_level(), -25.2f - 0.3f);
            EXPECT_LE(meter.get_long_term_level(), -23.2f + 0.3f);
            // Held: the last two seconds keep one level.
            const double early = db_of(rms_of(y.data() + n - 96000, 48000));
            const double late = db_of(rms_of(y.data() + n - 48000, 48000));
            EXPECT_NEAR(early, late, 0.2);
        }
    }
}

TEST(Agc, SteadyLoudnessGetsTheGainToTheNearerWindowEdge) {
    // A 3 kHz tone stays below the compressor's threshold at these levels.
    const int frames = 512;
    struct {
        double loudness_db;
        double gain_db;
    } const cases[] = {{-30.0, 4.8}, {-20.0, -3.2}, {-80.0, 35.0}, {-24.0, 0.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.loudness_db);
        const std::vector<float> unit = sine(48000, 3000.0, 1.0);
        const double unit_loudness = frame_loudness_db(unit, frames);
        const double amplitude = std::pow(10.0, (c.loudness_db - unit_loudness) / 20.0);
        const std::vector<float> x = sine(48000 * 4 / frames * frames, 3000.0, amplitude);
        vellamund_agc agc(1, frames);
        const std::vector<float> y = run_agc(agc, x, frames, 0.95f);
        EXPECT_NEAR(agc.get_last_gain_db(), c.gain_db, 0.05);
        const int tail = 48000;
        const size_t end = y.size();
        const double ratio_db =
            db_of(rms_of(y.data() + end - tail, tail)) - db_of(rms_of(x.data() + end - tail - agc.get_delay(), tail));
        EXPECT_NEAR(ratio_db, c.gain_db, 0.1);
    }
    // Far above the window the cut stops at 35 dB.
    vellamund_agc agc(1, frames);
    run_agc(agc, sine(48000 * 2 / frames * frames, 3000.0, 20.0), frames, 0.95f);
    EXPECT_FLOAT_EQ(agc.get_last_gain_db(), -35.0f);
}

TEST(Agc, SilenceScheduleReturnsGainToUnity) {
    const int frames = 512;  // four frames per block
    for (double level_dbfs : {-40.0, -8.0}) {
        SCOPED_TRACE(level_dbfs);
        vellamund_agc agc(1, frames);
        const std::vector<float> x = voiced_tone(48000 * 4 / frames * frames, std::pow(10.0, level_dbfs / 20.0));
        run_agc(agc, x, frames, 0.95f);
        const float settled_gain = agc.get_last_gain_db();
        const float settled_level = agc.get_long_term_level();
        ASSERT_GT(std::fabs(settled_gain), 5.0f);

        std::vector<float> block(static_cast<size_t>(frames));
        std::vector<float> gains;
        for (int b = 1; b <= 30; b++) {
            std::copy(x.begin(), x.begin() + frames, block.begin());
            agc.process(block.data(), 0.0f);
            const float count = agc.get_silence_count();
            if (b <= 25) {
                ASSERT_EQ(count, static_cast<float>(4 * b));
            }
            const float g = agc.get_last_gain_db();
            if (count <= 16.0f)
                EXPECT_FLOAT_EQ(g, settled_gain) << b;
            else if (count <= 50.0f)
                EXPECT_NEAR(g, settled_gain * (1.0 - 0.02 * count), 1e-4) << b;
            else
                EXPECT_EQ(g, 0.0f) << b;
            if (b == 26) {
                // At the 101st frame a long-term level below the window goes
                // back to the target; one above it stays.
                EXPECT_EQ(count, 500.0f);
                const float expected = settled_level < -25.2f ? -24.2f : settled_level;
                EXPECT_FLOAT_EQ(agc.get_long_term_level(), expected);
            }
        }
        EXPECT_EQ(agc.get_silence_count(), 500.0f);
        // Unity gain over the silence: the tone leaves at its own level.
        std::vector<float> y = run_agc(agc, x, frames, 0.0f);
        if (level_dbfs < -20.0) {
            const size_t n = y.size();
            EXPECT_NEAR(db_of(rms_of(y.data() + n - 24000, 24000)),
                        db_of(rms_of(x.data() + n - 24000 - agc.get_delay(), 24000)), 0.1);
        }
        // A frame at 0.025 or more restarts the count.
        run_agc(agc, std::vector<float>(x.begin(), x.begin() + frames), frames, 0.5f);
        EXPECT_EQ(agc.get_silence_count(), 0.0f);
    }
}

TEST(Agc, VoiceProbabilityThresholdsCompareInDoublePrecision) {
    const int frames = 480;
    const std::vector<float> x = voiced_tone(frames * 4, 0.001);
    struct {
        float probability;
        bool follows;
        bool silent;
    } const cases[] = {{0.85f, true, false},   {0.9f, true, false},    {0.5f, false, false},
                       {0.025f, false, false}, {0.0249f, false, true}, {0.0f, false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.probability);
        vellamund_agc agc(1, frames);
        run_agc(agc, x, frames, c.probability);
        if (c.follows)
            EXPECT_LT(agc.get_long_term_level(), -25.0f);
        else
            EXPECT_EQ(agc.get_long_term_level(), -24.2f);
        EXPECT_EQ(agc.get_silence_count(), c.silent ? 16.0f : 0.0f);
    }
}

TEST(Agc, OnsetRisesFastAndDropsHold) {
    const int frames = 512;
    vellamund_agc agc(1, frames);
    std::vector<float> block(static_cast<size_t>(frames), 0.0f);
    // Voiced digital silence: four frames at -180 dB, each a drop of more
    // than 20 dB against the frame a segment earlier.
    agc.process(block.data(), 0.95f);
    EXPECT_EQ(agc.get_last_level(), -180.0f);
    EXPECT_GT(agc.get_long_term_level(), -24.3f);
    // Then a loud tone: a rise of more than 40 dB out of silence.
    const std::vector<float> loud = sine(frames, 3000.0, 0.3);
    std::copy(loud.begin(), loud.end(), block.begin());
    agc.process(block.data(), 0.95f);
    const float loud_level = agc.get_last_level();
    EXPECT_GT(loud_level, -16.0f);
    EXPECT_NEAR(agc.get_long_term_level(), loud_level, 1.5f);
}

TEST(AgcCompressor, FullScaleSettlesAtTheReductionAndQuietPasses) {
    for (int frames : block_lengths) {
        SCOPED_TRACE(frames);
        vellamund_agc_compressor compressor(48000, 1, frames);
        std::vector<float> block(static_cast<size_t>(frames));
        for (int b = 0; b < 48000 / 5 / frames; b++) {
            std::fill(block.begin(), block.end(), 1.0f);
            compressor.process(block.data(), block.data());
        }
        // (20 - 4.5) * 0.9 = 13.95 dB of reduction.
        EXPECT_NEAR(block.back(), std::pow(10.0f, -13.95f / 20.0f), 2e-3f);
        EXPECT_NEAR(compressor.get_tracked_level(), 13.95f, 0.02f);
        // Below the threshold the signal passes once the excess has decayed.
        const std::vector<float> quiet = sine(frames * 30, 440.0, 0.16);
        std::vector<float> out(quiet.size());
        for (int b = 0; b < 30; b++) compressor.process(quiet.data() + b * frames, out.data() + b * frames);
        for (size_t i = out.size() - static_cast<size_t>(frames); i < out.size(); i++)
            EXPECT_NEAR(out[i], quiet[i], 1e-4f);
    }
}

TEST(Agc, FullScaleThroughTheWholeStage) {
    // A constant full-scale input at unity gain (the weighting does not hear
    // it): the compressor brings it to about 0.2.
    for (int frames : block_lengths) {
        SCOPED_TRACE(frames);
        vellamund_agc agc(1, frames);
        const std::vector<float> x(static_cast<size_t>(frames * 30), 1.0f);
        const std::vector<float> y = run_agc(agc, x, frames, 0.5f);
        EXPECT_NEAR(y.back(), std::pow(10.0f, -13.95f / 20.0f), 3e-3f);
    }
}

TEST(Agc, SecondChannelLeavesEqualToFirst) {
    for (int frames : block_lengths) {
        SCOPED_TRACE(frames);
        vellamund_agc agc(2, frames);
        const std::vector<float> x = voiced_tone(frames * 10, 0.05);
        std::vector<float> block(static_cast<size_t>(2 * frames));
        for (int b = 0; b < 10; b++) {
            std::copy(x.begin() + b * frames, x.begin() + (b + 1) * frames, block.begin());
            std::fill(block.begin() + frames, block.end(), 0.75f);
            agc.process(block.data(), 0.95f);
            for (int i = 0; i < frames; i++)
                ASSERT_EQ(block[static_cast<size_t>(frames + i)], block[static_cast<size_t>(i)]);
        }
    }
}

TEST(Agc, NonFiniteSampleDoesNotPoisonTheState) {
    const int frames = 512;
    const std::vector<float> x = voiced_tone(48000 * 5 / frames * frames, 0.01);
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        SCOPED_TRACE(bad);
        vellamund_agc clean(1, frames), hit(1, frames);
        std::vector<float> poisoned = x;
        poisoned[static_cast<size_t>(frames * 20 + 100)] = bad;
        const std::vector<float> expected = run_agc(clean, x, frames, 0.95f);
        const std::vector<float> y = run_agc(hit, poisoned, frames, 0.95f);
        EXPECT_TRUE(std::isfinite(hit.get_long_term_level()));
        EXPECT_TRUE(std::isfinite(hit.get_last_level()));
        const size_t n = y.size();
        for (size_t i = n - 48000; i < n; i++) ASSERT_TRUE(std::isfinite(y[i])) << i;
        EXPECT_NEAR(db_of(rms_of(y.data() + n - 48000, 48000)), db_of(rms_of(expected.data() + n - 48000, 48000)), 0.5);
    }
    vellamund_agc_compressor compressor(48000, 1, frames);
    std::vector<float> block(static_cast<size_t>(frames), 0.5f);
    block[7] = std::numeric_limits<float>::quiet_NaN();
    block[9] = std::numeric_limits<float>::infinity();
    compressor.process(block.data(), block.data());
    EXPECT_TRUE(std::isfinite(compressor.get_power_state()));
    EXPECT_TRUE(std::isfinite(compressor.get_tracked_level()));
    std::fill(block.begin(), block.end(), 0.05f);
    compressor.process(block.data(), block.data());
    EXPECT_TRUE(std::isfinite(block.back()));
}

TEST(Agc, OneBlockOfHugeSamplesLeavesTheGainWhereItWas) {
    // A quiet voiced talker whose gain has settled well above unity gets one
    // block of absurd but finite samples. A second after it the level is back
    // where the run without that block has it: the long-term loudness was not
    // pulled up for longer, nor reset.
    for (int frames : block_lengths) {
        const int length = 48000 * 6 / frames * frames;
        const int spike_block = 48000 * 3 / frames;
        const std::vector<float> x = voiced_tone(length, std::pow(10.0, -40.0 / 20.0));
        vellamund_agc clean(1, frames);
        const std::vector<float> expected = run_agc(clean, x, frames, 0.95f);
        for (float spike : voice_test::huge_sample_values()) {
            SCOPED_TRACE(::testing::Message() << frames << " samples, spike " << spike);
            std::vector<float> hit = x;
            voice_test::write_square_block(hit, static_cast<size_t>(spike_block * frames), static_cast<size_t>(frames),
                                           spike);
            vellamund_agc agc(1, frames);
            const std::vector<float> y = run_agc(agc, hit, frames, 0.95f);
            EXPECT_TRUE(std::isfinite(agc.get_long_term_level()));
            // Every 100 ms from one second after the block to the end.
            for (int start = (spike_block + 1) * frames + 48000; start + 4800 <= length; start += 4800) {
                const double heard = db_of(rms_of(y.data() + start, 4800));
                const double reference = db_of(rms_of(expected.data() + start, 4800));
                ASSERT_NEAR(heard, reference, 1.0) << "at sample " << start;
            }
        }
    }
}
