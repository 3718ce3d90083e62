// Spectral analysis and deep-filter synthesis of the neural denoiser.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <memory>
#include <vector>

#include "denoise/vellamund_dfn_analysis.h"
#include "base/vellamund_exception.h"
#include "denoise/vellamund_dfn_synthesis.h"
#include "../voice_test_signals.h"

#include "../cpu_level_test_support.h"

namespace {

// Width in bins of each of the 32 bands: twenty bands of 2, then 6 up to 34. Their sum is 40 + 201
// = 241, the bin count of a 480-point real transform (480/2 + 1).
const int kWidths[32] = {2, 2, 2, 2, 2, 2, 2, 2,  2,  2,  2,  2,  2,  2,  2,  2,
                         2, 2, 2, 2, 6, 8, 9, 10, 12, 14, 16, 18, 21, 25, 28, 34};

using voice_test::white_noise;

}  // namespace

// Each test of this fixture runs once per CPU level through the instantiation at the end. A level
// the machine lacks is skipped.
class DfnAnalysis : public vellamund_cpu_level_test {};

TEST_P(DfnAnalysis, ConstantsAndBandWidths) {
    // The frame holds 480 samples with a hop of 240, 32 bands, 96 deep-filter bins and 3 frames of
    // context. The other tests read the output sizes from these: erb is 3 × 32 = 96 and df is 2 ×
    // 3 × 96 = 576.
    vellamund_dfn_analysis a(480.0f, 240.0f, 32, 96, 3);
    int16_t widths[32];
    a.get_band_widths(widths);
    int sum = 0;
    for (int b = 0; b < 32; ++b) {
        EXPECT_EQ(widths[b], kWidths[b]) << "band " << b;
        sum += widths[b];
    }
    EXPECT_EQ(sum, 241);
    // Compared with exact equality, so the stored alpha must be bit-identical to the literal
    // 0.995f.
    EXPECT_EQ(a.get_norm_alpha(), 0.995f);
    EXPECT_EQ(vellamund_dfn_analysis::compute_norm_alpha(240.0f, 1.0f), 0.995f);
    EXPECT_FLOAT_EQ(a.get_window_norm(), 1.0f / 480.0f);
    // Power complementary at hop 240.
    const float* w = a.get_window();
    // Power complementarity: the squared first half of the window plus its squared second half
    // equals 1. The reconstruction test below depends on this, because analysis and synthesis each
    // apply the window once.
    for (int i = 0; i < 240; ++i) EXPECT_NEAR(w[i] * w[i] + w[i + 240] * w[i + 240], 1.0f, 1e-6f);
}

TEST_P(DfnAnalysis, ForwardTransformOfImpulses) {
    vellamund_dfn_analysis a(480.0f, 240.0f, 32, 96, 3);
    std::vector<dsp_complex> X(480);
    // Impulse positions include both ends and both sides of the hop boundary at 240.
    for (int m : {0, 1, 17, 239, 240, 479}) {
        SCOPED_TRACE(m);
        std::vector<float> x(480, 0.0f);
        x[m] = 1.0f;
        a.forward_dft(x.data(), X.data());
        const double wm = a.get_window()[m];
        for (int k = 0; k < 480; ++k) {
            // An impulse at m, windowed and scaled by the 1/480 norm, transforms to w[m]/480 ·
            // e^(−2πikm/480) at bin k.
            const std::complex<double> e = std::polar(wm / 480.0, -2.0 * M_PI * k * m / 480.0);
            ASSERT_NEAR(X[k].re, e.real(), 2e-8) << k;
            ASSERT_NEAR(X[k].im, e.imag(), 2e-8) << k;
        }
    }
}

// Every analysis and synthesis of one size reads one window and one set of
// twiddles, made once for the process: a participant that leaves takes
// nothing from those that stay.
TEST_P(DfnAnalysis, TablesAreSharedAndOutliveEachUser) {
    auto first = std::make_unique<vellamund_dfn_analysis>(480.0f, 240.0f, 32, 96, 3);
    int16_t widths[32];
    first->get_band_widths(widths);
    auto synthesis = std::make_unique<vellamund_dfn_synthesis>(241, widths, 32, 96, 5);
    vellamund_dfn_analysis staying(480.0f, 240.0f, 32, 96, 3);
    EXPECT_EQ(first->get_window(), staying.get_window());
    // Destroying one analysis and one synthesis of the same size must leave the tables that
    // staying reads intact.
    first.reset();
    synthesis.reset();
    // Memory given back meanwhile is taken and overwritten by others.
    std::vector<std::vector<float>> others;
    // 64 buffers of 7200 floats filled with −7 are meant to reuse any freed table memory. A window
    // or twiddle table overwritten this way would show up in the transform below.
    for (int k = 0; k < 64; ++k) others.emplace_back(15 * 480, -7.0f);
    std::vector<dsp_complex> X(480);
    std::vector<float> x(480, 0.0f);
    x[17] = 1.0f;
    staying.forward_dft(x.data(), X.data());
    const double wm = staying.get_window()[17];
    // A window value still positive rules out one overwritten with −7.
    EXPECT_GT(wm, 0.0);
    for (int k = 0; k < 480; ++k) {
        const std::complex<double> e = std::polar(wm / 480.0, -2.0 * M_PI * k * 17 / 480.0);
        ASSERT_NEAR(X[k].re, e.real(), 2e-8) << k;
        ASSERT_NEAR(X[k].im, e.imag(), 2e-8) << k;
    }
}

TEST_P(DfnAnalysis, FirstCallsOfSilenceAndSignal) {
    vellamund_dfn_analysis a(480.0f, 240.0f, 32, 96, 3);
    std::vector<float> erb(96), df(576);
    std::vector<dsp_complex> spec(241);
    std::vector<float> silence(480, 0.0f);
    // Feeding silence as the very first call shows the initial state of every normalisation.
    a.analyse_frame(silence.data(), erb.data(), df.data(), spec.data());
    // Context: two zero frames, then the new one. Silence is -160 dB before
    // mean normalisation, the mean starting on its ramp from -60 to -90.
    for (int b = 0; b < 32; ++b) {
        EXPECT_EQ(erb[b], 0.0f);
        EXPECT_EQ(erb[32 + b], 0.0f);
        // The initial mean ramps linearly over the bands, from −60 at b = 0 to −90 at b = 31.
        const float init = -60.0f + (-30.0f / 31.0f) * b;
        // This is one update step with alpha 0.995. For b = 0, the mean is −160·0.005 +
        // (−60)·0.995 = −60.5, so the expected feature is (−160 + 60.5)/40 = −2.4875.
        const float mean = -160.0f * (1.0f - 0.995f) + init * 0.995f;
        EXPECT_NEAR(erb[64 + b], (-160.0f - mean) / 40.0f, 1e-4f) << b;
    }
    for (float v : df) EXPECT_EQ(v, 0.0f);
    // The spectrum output is two calls late, so on the first call it is still zero.
    for (const auto& c : spec) EXPECT_EQ(c.re, 0.0f);

    // The spectrum handed out is the one of two calls back.
    vellamund_dfn_analysis b(480.0f, 240.0f, 32, 96, 3);
    std::vector<std::vector<float>> frames;
    std::vector<std::vector<dsp_complex>> spectra;
    for (int i = 0; i < 4; ++i) {
        frames.push_back(white_noise(480, 10 + i, 0.1f));
        std::vector<dsp_complex> X(480);
        a.forward_dft(frames.back().data(), X.data());
        spectra.emplace_back(X.begin(), X.begin() + 241);
    }
    for (int i = 0; i < 4; ++i) {
        b.analyse_frame(frames[i].data(), erb.data(), df.data(), spec.data());
        for (int k = 0; k < 241; ++k) {
            // Call i hands out the spectrum of frame i − 2, so calls 0 and 1 give zeros. The
            // comparison is exact because both paths use the same forward transform.
            const float re = i >= 2 ? spectra[i - 2][k].re : 0.0f;
            const float im = i >= 2 ? spectra[i - 2][k].im : 0.0f;
            ASSERT_EQ(spec[k].re, re);
            ASSERT_EQ(spec[k].im, im);
        }
        if (i == 0) {
            // Unit normalisation of the first frame: X / sqrt(state) with the
            // state one step from its ramp.
            for (int f : {0, 50, 95}) {
                // The initial unit-normalisation state ramps from 0.001 at f = 0 down to 0.0001 at
                // f = 95.
                const float init = 0.001f + (0.0001f - 0.001f) / 95.0f * f;
                const float mag = std::hypot(spectra[0][f].re, spectra[0][f].im);
                const float d = std::sqrt(mag * 0.005f + init * 0.995f);
                // Index 2·96 + f is the newest of the three context frames. The imaginary parts
                // start 288 floats later.
                EXPECT_NEAR(df[2 * 96 + f], spectra[0][f].re / d, 1e-5f);
                EXPECT_NEAR(df[288 + 2 * 96 + f], spectra[0][f].im / d, 1e-5f);
            }
        }
    }
}

TEST_P(DfnAnalysis, ConstructionRejectsOtherGeometry) {
    // These cases change, in turn, the window length (500), the deep-filter bins (300 > 241) and
    // the context frames (0).
    EXPECT_THROW(vellamund_dfn_analysis(500.0f, 240.0f, 32, 96, 3), vellamund_exception);
    EXPECT_THROW(vellamund_dfn_analysis(480.0f, 240.0f, 32, 300, 3), vellamund_exception);
    EXPECT_THROW(vellamund_dfn_analysis(480.0f, 240.0f, 32, 96, 0), vellamund_exception);
    int16_t w[32];
    for (int b = 0; b < 32; ++b) w[b] = static_cast<int16_t>(kWidths[b]);
    // The widths now sum to 241 − 34 + 10 = 217, which is too few to cover the bins.
    w[31] = 10;  // no longer covers the 241 bins
    EXPECT_THROW(vellamund_dfn_synthesis(241, w, 32, 96, 5), vellamund_exception);
}

class DfnSynthesis : public vellamund_cpu_level_test {};

TEST_P(DfnSynthesis, IdentityFilterReconstructsWithDelay720) {
    vellamund_dfn_analysis a(480.0f, 240.0f, 32, 96, 3);
    int16_t widths[32];
    a.get_band_widths(widths);
    vellamund_dfn_synthesis s(241, widths, 32, 96, 5);
    std::vector<float> gains(32, 1.0f);
    std::vector<dsp_complex> coef(5 * 96, dsp_complex{0.0f, 0.0f});
    // With unity on tap 4 (the current frame) and zero on the rest, the deep filter passes the
    // spectrum through unchanged.
    for (int f = 0; f < 96; ++f) coef[4 * 96 + f] = {1.0f, 0.0f};

    const int calls = 40;
    // The extra 240 samples let the last call, at offset 240·39, read its full 480-sample frame.
    const auto x = white_noise(240 * (calls + 1), 3, 0.2f);
    std::vector<float> out(240 * (calls + 3), 0.0f);
    std::vector<float> erb(96), df(576), result(480);
    std::vector<dsp_complex> spec(241);
    for (int t = 0; t < calls; ++t) {
        a.analyse_frame(x.data() + 240 * t, erb.data(), df.data(), spec.data());
        s.apply(result.data(), spec.data(), gains.data(), coef.data());
        if (t >= 2) {
            // The frame handed out is the window two calls back: w^2 x.
            const float* w = a.get_window();
            for (int n = 0; n < 480; ++n)
                ASSERT_NEAR(result[n], w[n] * w[n] * x[240 * (t - 2) + n], 5e-6f) << t << "," << n;
        } else {
            for (float v : result) ASSERT_EQ(v, 0.0f);
        }
        // Result of the window starting at s goes to s + 240.
        for (int n = 0; n < 480; ++n) out[240 * t + 240 + n] += result[n];
    }
    // The first 240 input samples were never in a window's second half.
    for (int i = 960; i < 240 * calls; ++i) ASSERT_NEAR(out[i], x[i - 720], 5e-6f) << i;
}

TEST_P(DfnSynthesis, GainsExpandOverBandsAndFilterUsesHistory) {
    vellamund_dfn_analysis a(480.0f, 240.0f, 32, 96, 3);
    int16_t widths[32];
    a.get_band_widths(widths);
    vellamund_dfn_synthesis s(241, widths, 32, 96, 5);
    // Band b gets gain b/32; tap 3 (one frame back) only, real 2.
    std::vector<float> gains(32);
    // Unequal gains per band show whether each bin gets the gain of its own band.
    for (int b = 0; b < 32; ++b) gains[b] = b / 32.0f;
    std::vector<dsp_complex> coef(5 * 96, dsp_complex{0.0f, 0.0f});
    for (int f = 0; f < 96; ++f) coef[3 * 96 + f] = {2.0f, 0.0f};
    std::vector<dsp_complex> first(241), second(241), work(241);
    for (int k = 0; k < 241; ++k) {
        first[k] = {1.0f + k, 0.5f};
        second[k] = {-3.0f, 1.0f * k};
    }
    std::vector<float> r1(480), r2(480), ref(480);
    work = first;
    // This first call only fills the filter history. Its result is not checked.
    s.apply(r1.data(), work.data(), gains.data(), coef.data());
    work = second;
    // The input spectrum is refreshed from a copy before each call.
    s.apply(r2.data(), work.data(), gains.data(), coef.data());
    // Expected spectrum: low bins 2 * gain * first, high bins gain * second.
    std::vector<dsp_complex> expect(241);
    // Walking the bins band by band, as the widths give them, assigns every bin its band's gain.
    int k = 0;
    for (int b = 0; b < 32; ++b)
        for (int i = 0; i < widths[b]; ++i, ++k) {
            if (k < 96)
                expect[k] = {2.0f * gains[b] * first[k].re, 2.0f * gains[b] * first[k].im};
            else
                expect[k] = {gains[b] * second[k].re, gains[b] * second[k].im};
        }
    s.inverse_dft(expect.data(), ref.data());
    // The tolerance is loose because bin values reach about 240.
    for (int n = 0; n < 480; ++n) ASSERT_NEAR(r2[n], ref[n], 1e-3f) << n;
}

// Instantiates at baseline, avx2 and avx512. Levels above the machine's highest are skipped.
VLM_INSTANTIATE_AT_EVERY_CPU_LEVEL(DfnAnalysis);

VLM_INSTANTIATE_AT_EVERY_CPU_LEVEL(DfnSynthesis);
