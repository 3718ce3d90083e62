// A talker's voice stages with the real denoisers: the blend of denoised and
// dry voice is aligned at every block length, and each talker's share of
// memory stays small because the networks' tables are shared.
#include <gtest/gtest.h>

#include <malloc.h>

#include <cmath>
#include <random>
#include <vector>

#include "../denoise/dfn_test_tables.h"
#include "core/vellamund_voice_chain.h"
#include "denoise/vellamund_dfn_denoiser.h"
#include "denoise/vellamund_rnn_denoiser.h"
#include "dsp/vellamund_fft.h"

namespace {

std::vector<float> white_noise(size_t n, unsigned seed, float scale)
{
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, scale);
    std::vector<float> x(n);
    for (float& v : x)
        v = dist(rng);
    return x;
}

const std::vector<float>& identity_table()
{
    static const std::vector<float> table = dfn_test::identity_table();
    return table;
}

// Runs a mono signal through a fresh chain with noise suppression only.
std::vector<float> suppress(const std::vector<float>& x, int frames, bool neural, int mix, const float* table)
{
    vellamund_voice_chain chain(frames, 1, table);
    vellamund_voice_settings settings;
    settings.noise_suppression = true;
    settings.neural = neural;
    settings.level = mix / 100.0;
    std::vector<float> out(x.size());
    std::vector<float> work(static_cast<size_t>(frames));
    std::vector<float> dry(static_cast<size_t>(frames));
    std::vector<float> rnn_output(static_cast<size_t>(frames));
    for (size_t start = 0; start + static_cast<size_t>(frames) <= x.size(); start += static_cast<size_t>(frames)) {
        std::copy_n(x.begin() + static_cast<long>(start), frames, work.begin());
        chain.process(settings, work.data(), dry.data(), rnn_output.data());
        std::copy_n(work.begin(), frames, out.begin() + static_cast<long>(start));
    }
    return out;
}

// The lag (0 to max_lag) at which y correlates best with x.
int best_lag(const std::vector<float>& x, const std::vector<float>& y, int max_lag)
{
    int best = 0;
    double best_value = -1.0;
    for (int lag = 0; lag <= max_lag; lag++) {
        double sum = 0.0;
        for (size_t i = 0; i + static_cast<size_t>(lag) < y.size(); i++)
            sum += static_cast<double>(x[i]) * y[i + static_cast<size_t>(lag)];
        if (sum > best_value) {
            best_value = sum;
            best = lag;
        }
    }
    return best;
}

TEST(VoiceChain, BlendOfDenoisedAndDryIsAligned)
{
    // Mix 0 is the dry voice delayed exactly as the denoised voice is; mix
    // 100 is the denoised voice; mix 50 weighs them 0.659 to 0.341.
    const double g = std::pow(0.5, 0.602);
    for (int frames : {480, 512, 960, 1024}) {
        for (bool neural : {false, true}) {
            SCOPED_TRACE(testing::Message() << frames << " frames, neural " << neural);
            const auto x = white_noise(static_cast<size_t>(frames) * 60, 3, 0.1f);
            const float* table = neural ? identity_table().data() : nullptr;
            const auto wet = suppress(x, frames, neural, 100, table);
            const auto dry = suppress(x, frames, neural, 0, table);
            const auto half = suppress(x, frames, neural, 50, table);
            const int latency = neural ? vellamund_dfn_denoiser(48000, 1, frames, table).latency()
                                       : vellamund_rnn_denoiser(frames, 1).latency();
            for (size_t i = 0; i < x.size(); i++) {
                const float expected = i >= static_cast<size_t>(latency) ? x[i - static_cast<size_t>(latency)] : 0.0f;
                ASSERT_EQ(dry[i], expected) << i;
            }
            EXPECT_EQ(best_lag(x, wet, 2 * frames + 800), latency);
            for (size_t i = 0; i < x.size(); i++)
                ASSERT_NEAR(half[i], g * wet[i] + (1.0 - g) * dry[i], 1e-5) << i;
        }
    }
}

TEST(VoiceChain, HalfMixHasNoCombFilter)
{
    // With the neural model an exact delay, mix 50 passes white noise with a
    // flat spectrum: a misaligned dry copy would cut notches into it.
    constexpr int n = 1024;
    for (int frames : {480, 512, 960, 1024}) {
        SCOPED_TRACE(frames);
        const auto x = white_noise(static_cast<size_t>(frames) * 200, 5, 0.1f);
        const auto y = suppress(x, frames, true, 50, identity_table().data());
        const int latency = vellamund_dfn_denoiser(48000, 1, frames, identity_table().data()).latency();
        vellamund_fft fft(n, true);
        std::vector<dsp_complex> spectrum_x(n);
        std::vector<dsp_complex> spectrum_y(n);
        std::vector<double> power_x(n / 2 + 1, 0.0);
        std::vector<double> power_y(n / 2 + 1, 0.0);
        for (size_t start = static_cast<size_t>(latency) + 4096; start + n < y.size(); start += n / 2) {
            fft.forward_real(&x[start - static_cast<size_t>(latency)], n, spectrum_x.data(), n);
            fft.forward_real(&y[start], n, spectrum_y.data(), n);
            for (int k = 0; k <= n / 2; k++) {
                power_x[static_cast<size_t>(k)] += spectrum_x[k].re * spectrum_x[k].re + spectrum_x[k].im * spectrum_x[k].im;
                power_y[static_cast<size_t>(k)] += spectrum_y[k].re * spectrum_y[k].re + spectrum_y[k].im * spectrum_y[k].im;
            }
        }
        double lowest = 1e9;
        double highest = -1e9;
        for (int k = 2; k < n / 2 - 2; k++) {
            const double db = 10.0 * std::log10(power_y[static_cast<size_t>(k)] / power_x[static_cast<size_t>(k)]);
            lowest = std::min(lowest, db);
            highest = std::max(highest, db);
        }
        EXPECT_LT(highest - lowest, 0.5);
        EXPECT_NEAR(highest, 0.0, 0.5);
    }
}

TEST(VoiceChain, DenoiserResumingAfterPauseReplaysNothing)
{
    // Loud noise with suppression on, a pause with every stage off, then
    // silence with suppression on again: nothing from before the pause may
    // come out.
    for (int frames : {480, 512, 960, 1024}) {
        for (bool neural : {false, true}) {
            SCOPED_TRACE(testing::Message() << frames << " frames, neural " << neural);
            vellamund_voice_chain chain(frames, 1, nullptr);
            vellamund_voice_settings on;
            on.noise_suppression = true;
            on.neural = neural;
            on.level = 0.5;
            const vellamund_voice_settings off;
            std::vector<float> work(static_cast<size_t>(frames));
            std::vector<float> dry(static_cast<size_t>(frames));
            std::vector<float> rnn_output(static_cast<size_t>(frames));
            const auto loud = white_noise(static_cast<size_t>(frames) * 10, 9, 0.3f);
            for (int b = 0; b < 10; b++) {
                std::copy_n(loud.begin() + b * frames, frames, work.begin());
                chain.process(on, work.data(), dry.data(), rnn_output.data());
            }
            std::fill(work.begin(), work.end(), 0.0f);
            chain.process(off, work.data(), dry.data(), rnn_output.data());
            float replayed = 0.0f;
            for (int b = 0; b < 8; b++) {
                std::fill(work.begin(), work.end(), 0.0f);
                chain.process(on, work.data(), dry.data(), rnn_output.data());
                for (float v : work)
                    replayed = std::max(replayed, std::fabs(v));
            }
            EXPECT_LT(replayed, 1e-4f);
        }
    }
}

TEST(VoiceChain, TalkersShareTheTables)
{
    // Heap taken by one more talker's stages: buffers and states only, far
    // below the neural weights (6 MB) it would hold if it copied them.
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator keeps its own books";
#endif
    for (int channels : {1, 2}) {
        SCOPED_TRACE(channels);
        vellamund_voice_chain first(480, channels);
        const size_t before = mallinfo2().uordblks;
        {
            vellamund_voice_chain second(480, channels);
            const size_t during = mallinfo2().uordblks;
            const size_t per_talker = during - before;
            std::printf("[ voice    ] stages of one talker, %d channel(s): %zu bytes\n", channels, per_talker);
            EXPECT_LT(per_talker, 2u << 20);
        }
    }
}

}  // namespace
