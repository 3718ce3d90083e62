// The recurrent denoiser core's frame step.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "denoise/vellamund_rnn_denoise.h"
#include "../voice_test_signals.h"

namespace {

using voice_test::white_noise;

std::vector<float> highpass(const std::vector<float>& x) {
    rnn_denoise_state* st = rnn_denoise_create(nullptr);
    std::vector<float> y(x.size());
    for (size_t f = 0; f + rnn_frame_size <= x.size(); f += rnn_frame_size) rnn_highpass(st, &y[f], &x[f]);
    rnn_denoise_destroy(st);
    return y;
}

double tone_level(const float* x, int n, double hz) {
    double re = 0.0, im = 0.0;
    for (int i = 0; i < n; ++i) {
        re += x[i] * std::cos(2 * M_PI * hz * i / 48000.0);
        im += x[i] * std::sin(2 * M_PI * hz * i / 48000.0);
    }
    return 2.0 * std::hypot(re, im) / n;
}

std::vector<float> run(rnn_denoise_state* st, const std::vector<float>& in, std::vector<float>* vad = nullptr) {
    std::vector<float> out(in.size());
    for (size_t f = 0; f + rnn_frame_size <= in.size(); f += rnn_frame_size) {
        const float p = rnn_denoise_process_frame(st, &out[f], &in[f]);
        if (vad) vad->push_back(p);
    }
    return out;
}

}  // namespace

// The input high-pass keeps rumble and DC out of the analysis and the output
// and leaves the voice band alone: levels of steady tones after it, against
// the design's response (corner near 22 Hz, +0.19 dB at its peak near 55 Hz).
TEST(RnnDenoiseCore, InputHighPassTakesRumbleAndDcAndLeavesTheVoiceBand) {
    struct Case {
        double hz;
        double db;       // level after the filter
        double allowed;  // dB either way; DC: the level is a bound
    };
    const Case cases[] = {{0.0, -60.0, 0.0}, {20.0, -4.06, 0.05}, {100.0, 0.10, 0.05}, {1000.0, 0.02, 0.05}};
    const int n = 48000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hz);
        std::vector<float> in(n);
        for (int i = 0; i < n; ++i) in[i] = static_cast<float>(1000.0 * std::cos(2 * M_PI * c.hz * i / 48000.0));
        const auto out = highpass(in);
        // the last half second, long after the filter has settled (pole radius 0.998)
        const int from = n / 2;
        if (c.hz == 0.0) {
            double peak = 0.0;
            for (int i = from; i < n; ++i) peak = std::max(peak, double(std::abs(out[i])));
            EXPECT_LT(20.0 * std::log10(peak / 1000.0 + 1e-30), c.db);
        } else {
            const double level = tone_level(&out[from], n - from, c.hz) / 1000.0;
            EXPECT_NEAR(20.0 * std::log10(level), c.db, c.allowed);
        }
    }
}

TEST(RnnDenoiseCore, SilentFramesPassAsHighPassedInputOneFrameLate) {
    // Band energies far below the silence threshold on the 16-bit scale.
    const auto in = white_noise(20 * rnn_frame_size, 1, 0.2f);
    const auto hp = highpass(in);
    rnn_denoise_state* st = rnn_denoise_create(nullptr);
    std::vector<float> vad;
    const auto out = run(st, in, &vad);
    for (float p : vad) EXPECT_EQ(p, 0.0f);
    double worst = 0.0;
    for (size_t i = 0; i < in.size(); ++i) {
        const float expected = i >= rnn_frame_size ? hp[i - rnn_frame_size] : 0.0f;
        worst = std::max(worst, double(std::abs(out[i] - expected)));
    }
    EXPECT_LT(worst, 1e-5);

    // Silent features are all zero.
    rnn_complex X[rnn_bin_count], P[rnn_bin_count];
    float Ex[rnn_band_count], Ep[rnn_band_count], Exp[rnn_band_count], features[rnn_feature_count];
    std::vector<float> zeros(rnn_frame_size, 0.0f);
    EXPECT_EQ(rnn_compute_frame_features(st, X, P, Ex, Ep, Exp, features, zeros.data()), 1);
    for (float f : features) EXPECT_EQ(f, 0.0f);
    rnn_denoise_destroy(st);
}

TEST(RnnDenoiseCore, ContentAbove20kHzIsRemovedUnlessSilent) {
    const int n = 40 * rnn_frame_size;
    struct Case {
        float noise_sigma;
        float tone;
        bool removed;
    };
    for (const Case c : {Case{1000.0f, 1000.0f, true}, Case{0.05f, 0.2f, false}}) {
        SCOPED_TRACE(c.removed);
        auto in = white_noise(n, 2, c.noise_sigma);
        for (int i = 0; i < n; ++i) in[i] += c.tone * std::sin(2 * M_PI * 21000.0 * i / 48000.0);
        rnn_denoise_state* st = rnn_denoise_create(nullptr);
        const auto out = run(st, in);
        const double before = tone_level(&in[n / 2], n / 2, 21000.0);
        const double after = tone_level(&out[n / 2], n / 2, 21000.0);
        if (c.removed) {
            EXPECT_LT(after, 1e-3 * before);
        } else {
            EXPECT_NEAR(after, before, 0.02 * before);
        }
        rnn_denoise_destroy(st);
    }
}

TEST(RnnDenoiseCore, StatesShareNothing) {
    const auto in = white_noise(30 * rnn_frame_size, 3, 3000.0f);
    rnn_denoise_state* a = rnn_denoise_create(nullptr);
    rnn_denoise_state* b = rnn_denoise_create(nullptr);
    std::vector<float> vad_a, vad_b;
    // Interleaved frames: any shared mutable table would make the two differ.
    std::vector<float> out_a(in.size()), out_b(in.size());
    for (size_t f = 0; f + rnn_frame_size <= in.size(); f += rnn_frame_size) {
        vad_a.push_back(rnn_denoise_process_frame(a, &out_a[f], &in[f]));
        vad_b.push_back(rnn_denoise_process_frame(b, &out_b[f], &in[f]));
    }
    EXPECT_EQ(out_a, out_b);
    EXPECT_EQ(vad_a, vad_b);
    for (float p : vad_a) {
        EXPECT_GE(p, 0.0f);
        EXPECT_LE(p, 1.0f);
    }
    rnn_denoise_destroy(a);
    rnn_denoise_destroy(b);
}

TEST(RnnDenoiseCore, InPlaceEqualsSeparateBuffers) {
    auto in = white_noise(10 * rnn_frame_size, 4, 2000.0f);
    rnn_denoise_state* a = rnn_denoise_create(nullptr);
    rnn_denoise_state* b = rnn_denoise_create(nullptr);
    const auto separate = run(a, in);
    for (size_t f = 0; f + rnn_frame_size <= in.size(); f += rnn_frame_size) {
        rnn_denoise_process_frame(b, &in[f], &in[f]);
    }
    EXPECT_EQ(in, separate);
    rnn_denoise_destroy(a);
    rnn_denoise_destroy(b);
}

// A model whose gains are low whatever it hears (0.6 on the first frame, then
// 0.377): biases -128 and no weights. Its voice probability is 0.5, or with
// `voice` close to 1 (the voice unit's state settles at 0.25 each, read with
// the largest weights).
struct LowGainModel {
    explicit LowGainModel(bool voice = false) {
        if (!voice) return;
        std::fill(vad_bias.begin() + 48, vad_bias.end(), int8_t{127});
        std::fill(vad_weights.begin(), vad_weights.end(), int8_t{127});
    }
    std::vector<int8_t> zeros = std::vector<int8_t>(120 * 288, 0);
    std::vector<int8_t> low = std::vector<int8_t>(288, -128);
    std::vector<int8_t> vad_bias = std::vector<int8_t>(72, 0);
    std::vector<int8_t> vad_weights = std::vector<int8_t>(24, 0);
    const rnn_dense_layer input_dense = {zeros.data(), zeros.data(), 42, 24, rnn_activation_tanh};
    const rnn_gru_layer vad_gru = {vad_bias.data(), zeros.data(), zeros.data(), 24, 24, rnn_activation_relu};
    const rnn_gru_layer noise_gru = {zeros.data(), zeros.data(), zeros.data(), 90, 48, rnn_activation_relu};
    const rnn_gru_layer denoise_gru = {zeros.data(), zeros.data(), zeros.data(), 114, 96, rnn_activation_relu};
    const rnn_dense_layer gain_dense = {low.data(), zeros.data(), 96, 22, rnn_activation_sigmoid};
    const rnn_dense_layer vad_dense = {zeros.data(), vad_weights.data(), 24, 1, rnn_activation_sigmoid};
    const rnn_model model = {24, &input_dense, 24, &vad_gru,    48, &noise_gru,
                             96, &denoise_gru, 22, &gain_dense, 1,  &vad_dense};
};

TEST(RnnDenoiseCore, GainsFallByAtMostSixTenthsPerFrame) {
    const LowGainModel low;
    rnn_denoise_state* st = rnn_denoise_create(&low.model);
    for (int i = 0; i < rnn_band_count; ++i) st->last_band_gains[i] = 1.0f;
    const auto in = white_noise(rnn_frame_size, 5, 3000.0f);
    std::vector<float> out(rnn_frame_size);
    EXPECT_FLOAT_EQ(rnn_denoise_process_frame(st, out.data(), in.data()), 0.5f);
    for (int i = 0; i < rnn_band_count; ++i) EXPECT_FLOAT_EQ(st->last_band_gains[i], 0.6f);
    rnn_denoise_process_frame(st, out.data(), in.data());
    const float network_gain = rnn_sigmoid_approx(-0.5f);  // 0.377
    for (int i = 0; i < rnn_band_count; ++i) EXPECT_FLOAT_EQ(st->last_band_gains[i], std::max(0.36f, network_gain));
    rnn_denoise_destroy(st);
}

TEST(RnnDenoiseCore, WienerFloorKeepsWhatStandsFarAboveTheNoise) {
    // Steady white noise, alone or joined after a second by a 1 kHz tone 50 dB
    // above it (a clean talker's harmonic), through a model that takes 8.5 dB
    // off everything. The floor gives the tone back whole where the network
    // hears voice, and leaves steady noise to the network where it is unsure.
    const int n = 200 * rnn_frame_size;
    const int from = 100 * rnn_frame_size;  // the tone's start; measured from one frame on
    struct Case {
        const char* name;
        float tone;
        bool voice;
    };
    for (const Case c : {Case{"noise alone", 0.0f, false}, Case{"tone far above the noise", 3000.0f, true}}) {
        SCOPED_TRACE(c.name);
        auto in = white_noise(n, 6, 10.0f);
        for (int i = from; i < n; ++i) in[i] += c.tone * std::sin(2 * M_PI * 1000.0 * i / 48000.0);
        const LowGainModel low(c.voice);
        double db[2];
        for (const bool on : {true, false}) {
            rnn_denoise_state* st = rnn_denoise_create(&low.model);
            rnn_denoise_set_wiener_floor(st, on);
            const auto out = run(st, in);
            rnn_denoise_destroy(st);
            // The output is one frame late; the tone's level is read at its frequency.
            const float* y = &out[from + 2 * rnn_frame_size];
            const float* x = &in[from + rnn_frame_size];
            const int m = n - from - 2 * rnn_frame_size;
            db[on] = c.tone > 0.0f ? 20 * std::log10(tone_level(y, m, 1000.0) / tone_level(x, m, 1000.0))
                                   : voice_test::level_db(y, m) - voice_test::level_db(x, m);
        }
        const double network_db = 20 * std::log10(rnn_sigmoid_approx(-0.5f));  // -8.5 dB
        if (c.tone > 0.0f) {
            EXPECT_NEAR(db[true], 0.0, 0.5);  // p sqrt(1 - k N / E): a little below 1
            EXPECT_NEAR(db[false], network_db, 0.5);
        } else {
            EXPECT_LT(db[true], network_db);  // no more noise than the network's gain lets through
            EXPECT_NEAR(db[true], db[false], 0.3);
        }
    }
}

// Features of a voiced test signal against the double-precision reference in
// tools/train/rnn/reference_features.py.
TEST(RnnDenoiseCore, FeaturesMatchDoublePrecisionReference) {
    const std::string path = std::string(VLM_SOURCE_DIR) + "/tests/denoise/data/rnn_golden_features.bin";
    FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr) << path;
    int32_t frames = 0;
    ASSERT_EQ(std::fread(&frames, 4, 1, f), 1u);
    std::vector<float> input(frames * rnn_frame_size);
    std::vector<double> expected(frames * rnn_feature_count);
    std::vector<int32_t> silent(frames), periods(frames);
    ASSERT_EQ(std::fread(input.data(), 4, input.size(), f), input.size());
    ASSERT_EQ(std::fread(expected.data(), 8, expected.size(), f), expected.size());
    ASSERT_EQ(std::fread(silent.data(), 4, silent.size(), f), silent.size());
    ASSERT_EQ(std::fread(periods.data(), 4, periods.size(), f), periods.size());
    std::fclose(f);

    rnn_denoise_state* st = rnn_denoise_create(nullptr);
    rnn_complex X[rnn_bin_count], P[rnn_bin_count];
    float Ex[rnn_band_count], Ep[rnn_band_count], Exp[rnn_band_count], features[rnn_feature_count];
    float x[rnn_frame_size];
    int silent_frames = 0;
    for (int t = 0; t < frames; ++t) {
        SCOPED_TRACE(t);
        rnn_highpass(st, x, &input[t * rnn_frame_size]);
        const int s = rnn_compute_frame_features(st, X, P, Ex, Ep, Exp, features, x);
        ASSERT_EQ(s, silent[t]);
        silent_frames += s;
        ASSERT_EQ(rnn_denoise_get_last_period(st), periods[t]);
        for (int i = 0; i < rnn_feature_count; ++i) {
            const double e = expected[t * rnn_feature_count + i];
            EXPECT_NEAR(features[i], e, 2e-4 * (1.0 + std::abs(e))) << "feature " << i;
        }
    }
    EXPECT_GT(silent_frames, 0);
    rnn_denoise_destroy(st);
}
