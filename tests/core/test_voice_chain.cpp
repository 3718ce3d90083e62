// A talker's voice stages with the real denoisers: the blend of denoised and
// dry voice is aligned at every block length, and each talker's share of
// memory stays small because the networks' tables are shared.
#include <gtest/gtest.h>

#include <malloc.h>

#include <cmath>
#include <vector>

#include "../denoise/dfn_test_tables.h"
#include "../voice_test_signals.h"
#include "core/vellamund_voice_chain.h"
#include "denoise/vellamund_dfn_denoiser.h"
#include "denoise/vellamund_rnn_denoiser.h"
#include "dsp/primitives/vellamund_chunk_heap.h"
#include "dsp/primitives/vellamund_fft.h"

namespace {

using dfn_test::shared_identity_table;
using voice_test::white_noise;

// Runs a mono signal through a fresh chain with noise suppression only;
// latency receives the chain's delay at the end.
std::vector<float> suppress(const std::vector<float>& x, int frames, bool neural, int mix, const float* table,
                            int* latency = nullptr) {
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
    if (latency) *latency = chain.latency();
    return out;
}

// The lag (0 to max_lag) at which y correlates best with x.
int best_lag(const std::vector<float>& x, const std::vector<float>& y, int max_lag) {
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

TEST(VoiceChain, BlendOfDenoisedAndDryIsAligned) {
    // Each denoiser keeps its own delay, and its blend is aligned: mix 100 is
    // the denoised voice; mix 50 weighs it 0.659 to 0.341 against the dry
    // voice delayed exactly as the denoised one. Mix 0 of the recurrent
    // denoiser is that delayed dry voice; the neural model at mix 0 is not
    // run and the voice passes undelayed.
    const double g = std::pow(0.5, 0.602);
    for (int frames : {480, 512, 960, 1024}) {
        for (bool neural : {false, true}) {
            SCOPED_TRACE(testing::Message() << frames << " frames, neural " << neural);
            const auto x = white_noise(static_cast<size_t>(frames) * 60, 3, 0.1f);
            const float* table = neural ? shared_identity_table().data() : nullptr;
            int wet_latency = -1, dry_latency = -1, half_latency = -1;
            const auto wet = suppress(x, frames, neural, 100, table, &wet_latency);
            const auto dry = suppress(x, frames, neural, 0, table, &dry_latency);
            const auto half = suppress(x, frames, neural, 50, table, &half_latency);
            const int latency = neural ? vellamund_dfn_denoiser(48000, 1, frames, table).latency()
                                       : vellamund_rnn_denoiser(frames, 1).latency();
            EXPECT_EQ(wet_latency, latency);
            EXPECT_EQ(half_latency, latency);
            EXPECT_EQ(dry_latency, neural ? 0 : latency);
            auto delayed = [&](size_t i, int by) {
                return i >= static_cast<size_t>(by) ? x[i - static_cast<size_t>(by)] : 0.0f;
            };
            for (size_t i = 0; i < x.size(); i++) ASSERT_EQ(dry[i], delayed(i, dry_latency)) << i;
            EXPECT_EQ(best_lag(x, wet, 2 * frames + 800), latency);
            for (size_t i = 0; i < x.size(); i++)
                ASSERT_NEAR(half[i], g * wet[i] + (1.0 - g) * delayed(i, latency), 1e-5) << i;
        }
    }
}

TEST(VoiceChain, HalfMixHasNoCombFilter) {
    // With the neural model an exact delay, mix 50 passes white noise with a
    // flat spectrum: a misaligned dry copy would cut notches into it.
    constexpr int n = 1024;
    for (int frames : {480, 512, 960, 1024}) {
        SCOPED_TRACE(frames);
        const auto x = white_noise(static_cast<size_t>(frames) * 200, 5, 0.1f);
        const auto y = suppress(x, frames, true, 50, shared_identity_table().data());
        const int latency = vellamund_dfn_denoiser(48000, 1, frames, shared_identity_table().data()).latency();
        vellamund_fft fft(n, true);
        std::vector<dsp_complex> spectrum_x(n);
        std::vector<dsp_complex> spectrum_y(n);
        std::vector<double> power_x(n / 2 + 1, 0.0);
        std::vector<double> power_y(n / 2 + 1, 0.0);
        for (size_t start = static_cast<size_t>(latency) + 4096; start + n < y.size(); start += n / 2) {
            fft.forward_real(&x[start - static_cast<size_t>(latency)], n, spectrum_x.data(), n);
            fft.forward_real(&y[start], n, spectrum_y.data(), n);
            for (int k = 0; k <= n / 2; k++) {
                power_x[static_cast<size_t>(k)] +=
                    spectrum_x[k].re * spectrum_x[k].re + spectrum_x[k].im * spectrum_x[k].im;
                power_y[static_cast<size_t>(k)] +=
                    spectrum_y[k].re * spectrum_y[k].re + spectrum_y[k].im * spectrum_y[k].im;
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

TEST(VoiceChain, DenoiserResumingAfterPauseReplaysNothing) {
    // Loud noise with suppression on, a pause with every stage off (until
    // the voice has moved back to the dry path and the denoiser stopped),
    // then silence with suppression on again: once the denoiser resumes,
    // nothing from before the pause may come out (after the longest delay
    // it was heard with plus the half frame by which the denoisers' windows
    // smear it).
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
            int latency = chain.latency();
            float replayed = 0.0f;
            int b = 10;
            bool paused = true;
            for (int resumed = 0; resumed < 9; b++) {
                std::fill(work.begin(), work.end(), 0.0f);
                const bool pausing = paused;
                chain.process(paused ? off : on, work.data(), dry.data(), rnn_output.data());
                if (paused) latency = std::max(latency, chain.latency());
                if (paused && chain.settled()) paused = false;
                if (pausing) continue;
                resumed++;
                ASSERT_LT(b, 200) << "the voice never settled on the dry path";
                for (int i = 0; i < frames; i++)
                    if (b * frames + i >= 10 * frames + latency + 240)
                        replayed = std::max(replayed, std::fabs(work[static_cast<size_t>(i)]));
            }
            EXPECT_LT(replayed, 1e-4f);
        }
    }
}

// Voice-chain modes a talker switches between.
struct chain_mode {
    const char* name;
    bool suppression;
    bool neural;
};

struct continuity {
    double largest_step = 0.0;  // largest sample-to-sample change
    int longest_silence = 0;    // longest run of samples below -50 dB of the sine
    int lag_before = -1;        // delay behind the input before the switch
    int lag_after = -1;         // and at the end
    int delay_before = -1;      // the chain's own delays of the two modes
    int delay_after = -1;
};

// A sine through a chain that runs a second in one mode and a second in
// another. Measured from half a second before the switch to the end.
continuity switch_modes(int frames, chain_mode from, chain_mode to, double amplitude, double hz) {
    const int blocks = (48000 + frames - 1) / frames;
    vellamund_voice_chain chain(frames, 1, shared_identity_table().data());
    const size_t n = static_cast<size_t>(frames) * static_cast<size_t>(2 * blocks);
    std::vector<float> x(n), y(n);
    for (size_t i = 0; i < n; i++)
        x[i] = static_cast<float>(amplitude * std::sin(2.0 * M_PI * hz * static_cast<double>(i) / 48000.0));
    std::vector<float> work(static_cast<size_t>(frames)), dry(static_cast<size_t>(frames)),
        rnn_output(static_cast<size_t>(frames));
    for (int b = 0; b < 2 * blocks; b++) {
        const chain_mode& mode = b < blocks ? from : to;
        vellamund_voice_settings settings;
        settings.noise_suppression = mode.suppression;
        settings.neural = mode.neural;
        std::copy_n(x.begin() + b * frames, frames, work.begin());
        chain.process(settings, work.data(), dry.data(), rnn_output.data());
        std::copy_n(work.begin(), frames, y.begin() + b * frames);
    }
    continuity c;
    vellamund_voice_settings before, after;
    before.noise_suppression = from.suppression;
    before.neural = from.neural;
    after.noise_suppression = to.suppression;
    after.neural = to.neural;
    c.delay_before = chain.path_delay(before);
    c.delay_after = chain.path_delay(after);
    const size_t start = static_cast<size_t>(frames) * static_cast<size_t>(blocks) - 24000;
    int silence = 0;
    for (size_t i = start; i < n; i++) {
        c.largest_step = std::max(c.largest_step, static_cast<double>(std::fabs(y[i] - y[i - 1])));
        silence = std::fabs(y[i]) < 1e-3 * amplitude / 0.3 ? silence + 1 : 0;
        c.longest_silence = std::max(c.longest_silence, silence);
    }
    // The lag, within half a period of the mode's delay, at which the
    // output matches the input best over half a second.
    const int period = static_cast<int>(48000.0 / hz + 0.5);
    auto lag_over = [&](size_t first, int latency) {
        int best = -1;
        double best_value = -1e300;
        for (int lag = std::max(0, latency - period / 2); lag <= latency + period / 2; lag++) {
            double sum = 0.0;
            for (size_t i = first; i < first + 24000; i++)
                sum += static_cast<double>(y[i]) * x[i - static_cast<size_t>(lag)];
            if (sum > best_value) {
                best_value = sum;
                best = lag;
            }
        }
        return best;
    };
    c.lag_before = lag_over(static_cast<size_t>(frames) * static_cast<size_t>(blocks) - 24000, c.delay_before);
    c.lag_after = lag_over(n - 24000, c.delay_after);
    return c;
}

TEST(VoiceChain, SwitchingDenoisersKeepsTheVoiceContinuous) {
    // Every switch of a talker's noise suppression, at every block length:
    // the sine comes out whole, with no gap, no skipped or repeated stretch
    // (either would show as a step) and no step beyond the sine's own
    // largest one, each mode at its own delay: the switch moves the voice
    // once from one to the other. The neural model is an exact delay here;
    // the recurrent one shifts a 440 Hz tone by a sample of phase.
    const chain_mode off{"off", false, false};
    const chain_mode recurrent{"recurrent", true, false};
    const chain_mode neural{"neural", true, true};
    const std::vector<std::pair<chain_mode, chain_mode>> switches = {
        {off, neural}, {neural, off}, {off, recurrent}, {recurrent, off}, {recurrent, neural}, {neural, recurrent},
    };
    const double amplitude = 0.3, hz = 440.0;
    const double own_step = 2.0 * amplitude * std::sin(M_PI * hz / 48000.0);
    for (int frames : {480, 512, 960, 1024}) {
        const int neural_delay = vellamund_dfn_denoiser(48000, 1, frames, shared_identity_table().data()).latency();
        const int recurrent_delay = vellamund_rnn_denoiser(frames, 1).latency();
        auto delay_of = [&](const chain_mode& m) {
            return !m.suppression ? 0 : (m.neural ? neural_delay : recurrent_delay);
        };
        for (const auto& s : switches) {
            SCOPED_TRACE(testing::Message() << frames << " frames, " << s.first.name << " to " << s.second.name);
            const continuity c = switch_modes(frames, s.first, s.second, amplitude, hz);
            // The allowance is the neural transform's own rounding: a freshly
            // started neural path steps up to 1.0002 times the ideal sine's
            // largest step once the voice has settled on it.
            EXPECT_LE(c.largest_step, own_step * 1.001);
            EXPECT_LT(c.longest_silence, 24);
            EXPECT_EQ(c.delay_before, delay_of(s.first));
            EXPECT_EQ(c.delay_after, delay_of(s.second));
            EXPECT_NEAR(c.lag_before, c.delay_before, 1);
            EXPECT_NEAR(c.lag_after, c.delay_after, 1);
        }
    }
}

// A sustained vowel: harmonics of f0 up to 4 kHz falling at 6 dB an octave.
std::vector<float> vowel(size_t n, double f0) {
    std::vector<float> x(n);
    const int harmonics = static_cast<int>(4000.0 / f0);
    for (size_t i = 0; i < n; i++) {
        double v = 0.0;
        for (int h = 1; h <= harmonics; h++) v += std::sin(2.0 * M_PI * f0 * h * double(i) / 48000.0 + 0.3 * h) / h;
        x[i] = static_cast<float>(0.12 * v);
    }
    return x;
}

struct switch_measure {
    double level_low_db = 0.0;   // quietest 20 ms of the switch against the steady levels
    double level_high_db = 0.0;  // loudest
    double step_ratio = 0.0;     // largest step of the switch over the steady signal's largest
    bool settled = false;
};

// The vowel through a chain that runs 1.25 s with one setting and 1.25 s
// with another; the switch is measured against the steady output before
// and after it, and its steps also against the new path's own output over
// the same stretch: stages that adapt (the equaliser's curve) start afresh
// at the switch and step further early on than they do 1 s later.
switch_measure measure_switch(int frames, const vellamund_voice_settings& from, const vellamund_voice_settings& to,
                              double f0) {
    const int blocks = 60000 / frames;
    vellamund_voice_chain chain(frames, 1, shared_identity_table().data());
    const size_t n = static_cast<size_t>(frames) * static_cast<size_t>(2 * blocks);
    const auto x = vowel(n, f0);
    std::vector<float> y(n);
    std::vector<float> work(static_cast<size_t>(frames)), dry(static_cast<size_t>(frames)),
        rnn_output(static_cast<size_t>(frames));
    size_t settled_at = n;
    for (int b = 0; b < 2 * blocks; b++) {
        std::copy_n(x.begin() + b * frames, frames, work.begin());
        chain.process(b < blocks ? from : to, work.data(), dry.data(), rnn_output.data());
        std::copy_n(work.begin(), frames, y.begin() + b * frames);
        if (b >= blocks && settled_at == n && chain.settled()) settled_at = static_cast<size_t>((b + 1) * frames);
    }
    // The new path alone: every stage off until the switch, then the new
    // settings, so its stages start afresh there as in the switched voice.
    // Its output is its own once each stage has come through its delay and
    // settling (a denoiser's 100 ms, the equaliser's filter length, the
    // de-esser's 20 ms beside any levelling).
    std::vector<float> own(n);
    {
        vellamund_voice_chain alone(frames, 1, shared_identity_table().data());
        vellamund_voice_settings none;
        none.bypass = true;
        for (int b = 0; b < 2 * blocks; b++) {
            std::copy_n(x.begin() + b * frames, frames, work.begin());
            alone.process(b < blocks ? none : to, work.data(), dry.data(), rnn_output.data());
            std::copy_n(work.begin(), frames, own.begin() + b * frames);
        }
    }
    int settling = to.noise_suppression ? 4800 : 0;
    if (to.equaliser) settling = std::max(settling, 512);
    if (to.equaliser || to.gain_control) settling = std::max(settling, 960 - chain.path_delay(to));
    switch_measure m;
    m.settled = chain.settled();
    const size_t at = static_cast<size_t>(frames) * static_cast<size_t>(blocks);
    const size_t own_from = at + static_cast<size_t>(chain.path_delay(to) + settling) + 1;
    const size_t steady = 19200;  // 0.4 s
    auto level_db = [&](size_t first, size_t length) {
        double sum = 0.0;
        for (size_t i = first; i < first + length; i++) sum += double(y[i]) * y[i];
        return 10.0 * std::log10(sum / double(length) + 1e-30);
    };
    auto largest_step = [&](size_t first, size_t last) {
        double step = 0.0;
        for (size_t i = first; i < last; i++) step = std::max(step, double(std::fabs(y[i] - y[i - 1])));
        return step;
    };
    const double before = level_db(at - steady, steady);
    const double after = level_db(n - steady, steady);
    double new_path_step = 0.0;
    for (size_t i = own_from; i < n; i++)
        new_path_step = std::max(new_path_step, double(std::fabs(own[i] - own[i - 1])));
    const double own_step = std::max({largest_step(at - steady, at), largest_step(n - steady, n), new_path_step});
    m.level_low_db = 1e9;
    m.level_high_db = -1e9;
    // The switch: from the change of settings until the voice has settled
    // on the new path (a stage's own adaptation after that is not the
    // switch's doing).
    const size_t end = std::min(settled_at, n - steady);
    for (size_t first = at; first + 960 <= end; first += 240) {
        const double level = level_db(first, 960);
        m.level_low_db = std::min(m.level_low_db, level - std::min(before, after));
        m.level_high_db = std::max(m.level_high_db, level - std::max(before, after));
    }
    m.step_ratio = largest_step(at, end) / own_step;
    return m;
}

TEST(VoiceChain, SwitchingPathsKeepsAVowelWhole) {
    // Every switch between paths of different delays (the denoisers off,
    // recurrent and neural, and the equaliser or the gain control on or
    // off), at every block length, for a low and a high voice: while the
    // voice moves from one delay to the other its level stays within 1.5 dB
    // of the steady levels around the switch, and no sample step exceeds the
    // vowel's own largest one.
    struct mode {
        const char* name;
        bool suppression, neural, equaliser, gain_control;
    };
    const mode off{"off", false, false, false, false};
    const mode recurrent{"recurrent", true, false, false, false};
    const mode neural{"neural", true, true, false, false};
    const mode equaliser{"equaliser", false, false, true, false};
    const mode gain_control{"gain control", false, false, false, true};
    const std::vector<std::pair<mode, mode>> switches = {
        {off, recurrent},    {recurrent, off}, {off, neural},    {neural, off},       {recurrent, neural},
        {neural, recurrent}, {off, equaliser}, {equaliser, off}, {off, gain_control}, {gain_control, off},
    };
    auto settings_of = [](const mode& m) {
        vellamund_voice_settings s;
        s.noise_suppression = m.suppression;
        s.neural = m.neural;
        s.equaliser = m.equaliser;
        s.gain_control = m.gain_control;
        return s;
    };
    for (int frames : {480, 512, 960, 1024}) {
        for (const auto& sw : switches) {
            for (double f0 : {120.0, 220.0}) {
                SCOPED_TRACE(testing::Message() << frames << " frames, " << sw.first.name << " to " << sw.second.name
                                                << ", " << f0 << " Hz");
                const switch_measure m = measure_switch(frames, settings_of(sw.first), settings_of(sw.second), f0);
                EXPECT_TRUE(m.settled);
                EXPECT_GE(m.level_low_db, -1.5);
                EXPECT_LE(m.level_high_db, 1.5);
                EXPECT_LE(m.step_ratio, 1.0);
            }
        }
    }
}

TEST(VoiceChain, TalkersShareTheTables) {
    // Heap taken by one more talker's stages: buffers and states only, far
    // below the neural weights (6 MB) it would hold if it copied them.
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator keeps its own books";
#endif
    for (int channels : {1, 2}) {
        SCOPED_TRACE(channels);
        vellamund_voice_chain first(480, channels);
        const size_t before = mallinfo2().uordblks + vellamund_chunk_heap::bytes_in_use();
        {
            vellamund_voice_chain second(480, channels);
            const size_t during = mallinfo2().uordblks + vellamund_chunk_heap::bytes_in_use();
            const size_t per_talker = during - before;
            std::printf("[ voice    ] stages of one talker, %d channel(s): %zu bytes\n", channels, per_talker);
            EXPECT_LT(per_talker, 2u << 20);
        }
    }
}

}  // namespace
