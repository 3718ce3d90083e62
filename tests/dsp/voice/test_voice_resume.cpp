// Voice stages resuming after a pause: once cleared, nothing of the signal
// from before the pause comes out again.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "dsp/voice/vellamund_agc.h"
#include "dsp/voice/vellamund_auto_eq.h"
#include "dsp/voice/vellamund_de_esser.h"

namespace {

std::vector<float> tone(int frames, int channels) {
    std::vector<float> x(static_cast<size_t>(frames * channels));
    for (int c = 0; c < channels; c++)
        for (int i = 0; i < frames; i++)
            x[static_cast<size_t>(c * frames + i)] = static_cast<float>(0.4 * std::sin(0.07 * i + 0.3 * c));
    return x;
}

float peak(const std::vector<float>& x) {
    float p = 0.0f;
    for (float v : x) p = std::max(p, std::fabs(v));
    return p;
}

// Feeds a voiced tone, stops, clears (or not), then feeds silence: returns
// the loudest sample that came out of the silent blocks.
template <class run_t, class clear_t>
float replayed_peak(int frames, int channels, bool clear, run_t run, clear_t clear_stage) {
    for (int b = 0; b < 20; b++) {
        auto block = tone(frames, channels);
        run(block);
    }
    if (clear) clear_stage();
    float loudest = 0.0f;
    for (int b = 0; b < 6; b++) {
        std::vector<float> silence(static_cast<size_t>(frames * channels), 0.0f);
        run(silence);
        loudest = std::max(loudest, peak(silence));
    }
    return loudest;
}

TEST(VoiceResume, ClearedStagesReplayNothing) {
    for (int frames : {480, 512, 960, 1024}) {
        for (int channels : {1, 2}) {
            SCOPED_TRACE(testing::Message() << frames << " frames, " << channels << " channels");
            for (bool clear : {false, true}) {
                vellamund_agc agc(channels, frames);
                const float agc_peak = replayed_peak(
                    frames, channels, clear, [&](std::vector<float>& b) { agc.process(b.data(), 0.95f); },
                    [&] { agc.clear_buffered_audio(); });
                vellamund_auto_eq eq(48000, channels, frames);
                const float eq_peak = replayed_peak(
                    frames, channels, clear, [&](std::vector<float>& b) { eq.process(b.data(), b.data(), 0.95f, 150); },
                    [&] { eq.clear_buffered_audio(); });
                vellamund_de_esser de_esser(48000, channels, frames);
                const float de_esser_peak = replayed_peak(
                    frames, channels, clear, [&](std::vector<float>& b) { de_esser.process(b.data(), b.data()); },
                    [&] { de_esser.clear_buffered_audio(); });
                if (clear) {
                    EXPECT_EQ(agc_peak, 0.0f);
                    EXPECT_LT(eq_peak, 1e-6f);  // the equaliser's own floor, -120 dB
                    EXPECT_EQ(de_esser_peak, 0.0f);
                } else {
                    // The stages with delay lines do hold audio from before.
                    EXPECT_GT(agc_peak, 0.01f);
                    EXPECT_GT(eq_peak, 0.01f);
                }
            }
        }
    }
}

}  // namespace
