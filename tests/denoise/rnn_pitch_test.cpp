// Pitch analysis of the recurrent denoiser.
#include <gtest/gtest.h>

#include <vector>

#include "denoise/vellamund_rnn_denoise.h"
#include "denoise/vellamund_rnn_pitch.h"

namespace {

// Feeds a pulse train of the given period through the core's feature step and
// returns the last period it found.
int period_of_pulse_train(int period) {
    rnn_denoise_state* st = rnn_denoise_create(nullptr);
    rnn_complex X[rnn_bin_count], P[rnn_bin_count];
    float Ex[rnn_band_count], Ep[rnn_band_count], Exp[rnn_band_count], features[rnn_feature_count];
    std::vector<float> frame(rnn_frame_size);
    long n = 0;
    for (int f = 0; f < 8; ++f) {
        for (int i = 0; i < rnn_frame_size; ++i, ++n) frame[i] = (n % period == 0) ? 10000.0f : 0.0f;
        rnn_compute_frame_features(st, X, P, Ex, Ep, Exp, features, frame.data());
    }
    const int found = rnn_denoise_get_last_period(st);
    rnn_denoise_destroy(st);
    return found;
}

}  // namespace

TEST(RnnPitch, PulseTrainsGiveTheirPeriod) {
    for (int period : {60, 61, 75, 90, 120, 150, 181, 200, 256, 300, 383, 384, 450, 500, 600, 700, 765, 766}) {
        SCOPED_TRACE(period);
        EXPECT_NEAR(period_of_pulse_train(period), period, 1);
    }
    // At the very top the half-rate lag is clamped to 383 and the fractional
    // step cannot look beyond 384, so the longest period is found within 2.
    EXPECT_NEAR(period_of_pulse_train(767), 767, 2);
}

TEST(RnnPitch, SilentHistory) {
    std::vector<float> history(rnn_pitch_history, 0.0f), lp(rnn_pitch_history / 2);
    rnn_pitch_scratch scratch;
    const float* channels[1] = {history.data()};
    rnn_pitch_downsample(channels, lp.data(), rnn_pitch_history, 1, &scratch);
    int index = -1;
    rnn_pitch_search(lp.data() + 384, lp.data(), 960, 588, &index, &scratch);
    EXPECT_EQ(index, 0);
    int period = 768 - index;
    const float gain = rnn_remove_doubling(lp.data(), 768, 60, 960, &period, 0, 0.0f, &scratch);
    EXPECT_EQ(period, 766);
    EXPECT_EQ(gain, 0.0f);

    // A fresh core reports no period; after a frame of silence it reports the above.
    rnn_denoise_state* st = rnn_denoise_create(nullptr);
    EXPECT_EQ(rnn_denoise_get_last_period(st), 0);
    std::vector<float> frame(rnn_frame_size, 0.0f);
    rnn_denoise_process_frame(st, frame.data(), frame.data());
    EXPECT_EQ(rnn_denoise_get_last_period(st), 766);
    rnn_denoise_destroy(st);
}

TEST(RnnPitch, LpcOfSilenceIsZero) {
    const float ac[5] = {0, 0, 0, 0, 0};
    float lpc[4] = {1, 1, 1, 1};
    rnn_lpc(lpc, ac, 4);
    for (float c : lpc) EXPECT_EQ(c, 0.0f);
}

TEST(RnnPitch, ShortSubMultipleNeedsClearerWin) {
    // A periodic signal at the decimated rate whose true period (40) is a
    // third of the searched lag (120): the candidate lies below 90 decimated
    // samples, so it must beat the stricter threshold. A clean signal does.
    std::vector<float> x(864);
    for (int i = 0; i < 864; ++i) x[i] = (i % 40 == 0) ? 1000.0f : 0.0f;
    rnn_pitch_scratch scratch;
    int period = 240;  // 120 at the decimated rate
    const float gain = rnn_remove_doubling(x.data(), 768, 60, 960, &period, 0, 0.0f, &scratch);
    EXPECT_NEAR(period, 80, 1);
    EXPECT_GT(gain, 0.4f);

    // Continuity: with the previous period at the sub-multiple, a weak
    // sub-multiple wins through the bonus.
    for (int i = 0; i < 864; ++i) x[i] = (i % 120 == 0) ? 1000.0f : ((i % 40 == 0) ? 300.0f : 0.0f);
    int without = 240, with = 240;
    rnn_remove_doubling(x.data(), 768, 60, 960, &without, 0, 0.0f, &scratch);
    rnn_remove_doubling(x.data(), 768, 60, 960, &with, 80, 1.0f, &scratch);
    EXPECT_NEAR(without, 240, 1);
    EXPECT_NEAR(with, 80, 1);
}
