/*
 * Checks an equaliser that is fed one block at a time, with a voicing probability and a pitch, and
 * that filters through a 1024-tap FIR with a 512-sample delay. The tests cover the 25-band layout
 * and the stored target curve, the flat filter a new object starts with, and exact linear
 * convolution across block edges. They also cover filter design from a smoothed spectrum, a
 * low-bin target region that moves with the averaged and clamped pitch, and no state change at or
 * below the voicing threshold. The rest cover level matching, in-place and second-channel output,
 * and recovery after non-finite or silent input. fir_response_db and run_eq are the shared probes:
 * one evaluates the taps at a frequency, the other drives whole blocks through process.
 */
#include "dsp/voice/vellamund_auto_eq.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <vector>

#include "dsp/voice/tables/vellamund_eq_target_curve.h"
#include "levelling_test_signals.h"

using namespace levelling_test;

namespace {

// Amplitude response in dB of the equaliser's FIR at frequency f.
double fir_response_db(const float* fir, double f) {
    // The sum is the discrete-time Fourier transform of the 1024 taps at f for a 48 kHz rate. A
    // single unit tap anywhere gives magnitude 1, which is 0 dB.
    std::complex<double> sum = 0.0;
    for (int n = 0; n < 1024; n++) sum += static_cast<double>(fir[n]) * std::polar(1.0, -2.0 * pi * f * n / 48000.0);
    return db_of(std::abs(sum));
}

// Feeds blocks of x at one probability and pitch; returns the output.
std::vector<float> run_eq(vellamund_auto_eq& eq, const std::vector<float>& x, int frames, float probability,
                          int pitch) {
    // The output starts zero-filled and only whole blocks are processed, so a trailing partial
    // block stays zero.
    std::vector<float> out(x.size(), 0.0f);
    for (size_t start = 0; start + static_cast<size_t>(frames) <= x.size(); start += static_cast<size_t>(frames))
        eq.process(x.data() + start, out.data() + start, probability, pitch);
    return out;
}

// Snapshots n floats from a getter's pointer, so that later process calls that change the object
// cannot alter the saved values.
std::vector<float> copy_of(const float* p, int n) { return std::vector<float>(p, p + n); }

}  // namespace

// Each band's lower bin is the previous band's centre, and lower plus width reaches the next
// band's centre. For example, band 0 runs 2 + 2 = 4, band 3 runs 5 + 3 = 8, and band 24 runs 695 +
// 328 = 1023, the last bin. Band 10 covers bins 27 to 42 around centre 34. At 23.4375 Hz per bin,
// bin 34 is about 797 Hz.
TEST(AutoEqBands, ThirdOctaveBins) {
    vellamund_auto_eq eq(48000, 1, 512);
    const int centre[25] = {3,  4,  5,   6,   8,   10,  13,  17,  21,  27,  34,  43, 54,
                            69, 86, 108, 136, 173, 217, 273, 347, 434, 543, 695, 869};
    const int lower[25] = {2,  3,  4,  5,   6,   8,   10,  13,  17,  21,  27,  34, 43,
                           54, 69, 86, 108, 136, 173, 217, 273, 347, 434, 543, 695};
    const int width[25] = {2,  2,  2,  3,  4,  5,   7,   8,   10,  13,  16,  20, 26,
                           32, 39, 50, 65, 81, 100, 130, 161, 196, 261, 326, 328};
    ASSERT_EQ(eq.get_bands().size(), 25u);
    for (int j = 0; j < 25; j++) {
        SCOPED_TRACE(j);
        EXPECT_EQ(eq.get_bands()[static_cast<size_t>(j)].get_centre_bin(), centre[j]);
        EXPECT_EQ(eq.get_bands()[static_cast<size_t>(j)].get_lower_bin(), lower[j]);
        EXPECT_EQ(eq.get_bands()[static_cast<size_t>(j)].get_width_bins(), width[j]);
    }
}

// Bins 42 and 43 share a value; bin 43 is where the pitch-driven region ends and the table alone
// takes over (see FormantRegionFollowsThePitch).
TEST(AutoEq, TargetTableHasItsTellingValues) {
    const struct {
        int bin;
        float db;
    } values[] = {{5, -23.84f},   {42, -36.32f},  {43, -36.32f},  {50, -39.42f},  {87, -45.45f},   {100, -49.21f},
                  {130, -52.25f}, {174, -53.73f}, {217, -56.45f}, {300, -54.47f}, {400, -51.43f},  {500, -56.18f},
                  {600, -65.04f}, {700, -73.57f}, {800, -75.30f}, {869, -78.63f}, {1000, -78.86f}, {1023, -78.90f}};
    for (const auto& v : values) EXPECT_FLOAT_EQ(vellamund_eq_target_curve_db(v.bin), v.db) << v.bin;
    const double means[16] = {-34.7, -46.8, -52.7, -55.0, -54.2, -54.1, -53.4, -60.5,
                              -61.1, -64.6, -70.6, -73.4, -74.6, -77.5, -78.8, -78.9};
    for (int b = 0; b < 16; b++) {
        double sum = 0.0;
        // Group b averages bins 64b to 64b + 63, so the 16 groups cover all 1024 bins.
        for (int k = 64 * b; k < 64 * b + 64; k++) sum += vellamund_eq_target_curve_db(k);
        EXPECT_NEAR(sum / 64.0, means[b], 0.05) << b;
    }
    // The comparison is strict, so ties keep the lowest bin; the loudest bin of the curve must be
    // bin 5.
    int peak = 0;
    for (int k = 0; k < 1024; k++)
        if (vellamund_eq_target_curve_db(k) > vellamund_eq_target_curve_db(peak)) peak = k;
    EXPECT_EQ(peak, 5);
}

TEST(AutoEq, NewObjectIsNearlyFlatWithHalfTransformDelay) {
    for (int frames : block_lengths) {
        SCOPED_TRACE(frames);
        vellamund_auto_eq eq(48000, 1, frames);
        EXPECT_FLOAT_EQ(eq.get_level_ratio(), 1.0f);
        // The probe frequencies step from 50 Hz by a factor of 1.25, about 28 points below 23 kHz,
        // and each must lie within 3 dB of flat.
        for (double f = 50.0; f < 23000.0; f *= 1.25) EXPECT_NEAR(fir_response_db(eq.get_fir(), f), 0.0, 3.0) << f;
        // An impulse leaves as the filter's taps, centred on sample 512.
        std::vector<float> x(static_cast<size_t>(frames) * 3, 0.0f);
        // A unit impulse at sample 0. Probability 0 keeps the filter as constructed, so the output
        // is the impulse response itself.
        x[0] = 1.0f;
        const std::vector<float> y = run_eq(eq, x, frames, 0.0f, 124);
        size_t peak = 0;
        for (size_t i = 0; i < y.size(); i++)
            if (std::fabs(y[i]) > std::fabs(y[peak])) peak = i;
        // The largest output sample lands exactly at the class's delay constant.
        EXPECT_EQ(peak, static_cast<size_t>(vellamund_auto_eq::delay));
        for (int n = 0; n < 1024; n++) ASSERT_NEAR(y[static_cast<size_t>(n)], eq.get_fir()[n], 1e-6f) << n;
    }
}

TEST(AutoEq, OverlapAddIsLinearConvolutionAcrossBlockEdges) {
    // With the filter held (unvoiced blocks) the output is the input
    // convolved with the taps: no step or wrap at any block edge.
    for (int frames : block_lengths) {
        SCOPED_TRACE(frames);
        vellamund_auto_eq eq(48000, 1, frames);
        const std::vector<float> x = speech_like_voice(frames * 6, 0.1);
        const std::vector<float> y = run_eq(eq, x, frames, 0.0f, 124);
        const float* fir = eq.get_fir();
        // Every seventh output sample is checked against the direct sum of fir[k]·x[m−k]. Terms
        // with k > m are dropped, which matches an object that starts with zero history. The 2e-5
        // margin absorbs float rounding in the overlap-add.
        for (size_t m = 0; m < y.size(); m += 7) {
            double expected = 0.0;
            for (int k = 0; k < 1024 && static_cast<size_t>(k) <= m; k++)
                expected += static_cast<double>(fir[k]) * x[m - static_cast<size_t>(k)];
            ASSERT_NEAR(y[m], expected, 2e-5) << m;
        }
    }
}

TEST(AutoEq, DesignFollowsTheSmoothedSpectrum) {
    vellamund_auto_eq eq(48000, 1, 480);
    // The object's own target is the reference. The offsets below are measured from it.
    const std::vector<float> target = copy_of(eq.get_target(), 1024);

    // Equal to the target: flat, a single unit tap at 512.
    eq.design_from_smoothed_spectrum(target.data());
    // A spectrum equal to the target leaves every band gain at exactly 0, and the filter is a pure
    // delay: one unit tap at 512.
    for (int j = 0; j < 25; j++) EXPECT_EQ(eq.get_band_gains()[j], 0.0f) << j;
    for (int n = 0; n < 1024; n++) ASSERT_NEAR(eq.get_fir()[n], n == 512 ? 1.0f : 0.0f, 1e-6f) << n;

    // A constant c dB below the target: only the two top bands move, by -c,
    // and the filter's amplitude response there is twice that in dB.
    const float c = 3.0f;
    std::vector<float> below(target);
    for (float& v : below) v -= c;
    eq.design_from_smoothed_spectrum(below.data());
    for (int j = 0; j < 23; j++) EXPECT_NEAR(eq.get_band_gains()[j], 0.0f, 1e-5f) << j;
    EXPECT_NEAR(eq.get_band_gains()[23], -c, 1e-5f);
    EXPECT_NEAR(eq.get_band_gains()[24], -c, 1e-5f);
    EXPECT_NEAR(fir_response_db(eq.get_fir(), 1000.0), 0.0, 0.2);
    // 869 × 23.4375 Hz ≈ 20367 Hz is the centre of band 24. With c = 3 the band gain is −3 and the
    // filter is expected near −6 dB there.
    EXPECT_NEAR(fir_response_db(eq.get_fir(), 869 * 23.4375), -2.0 * c, 0.5);

    // A voice 6 dB louder than the rest around 800 Hz (band 10, bins 27-42)
    // is cut there by 0.7 x 6 dB on the curve, twice that on the filter.
    std::vector<float> bump(below);
    for (float& v : bump) v -= 3.0f;
    // Every bin is now 6 dB under the target except bins 27 to 42, band 10's span, which sit on
    // the target and so stand 6 dB above their surroundings.
    for (int k = 27; k < 43; k++) bump[static_cast<size_t>(k)] = target[static_cast<size_t>(k)];
    eq.design_from_smoothed_spectrum(bump.data());
    // The expected gain is 0.7 × 6 = 4.2 dB of cut, and −8.4 dB on the filter at bin 34.
    EXPECT_NEAR(eq.get_band_gains()[10], -0.7f * 6.0f, 1e-4f);
    EXPECT_NEAR(eq.get_band_gains()[5], 0.0f, 1e-5f);
    EXPECT_NEAR(fir_response_db(eq.get_fir(), 34 * 23.4375), -2.0 * 0.7 * 6.0, 1.0);
    // 4000 Hz is about bin 171, far from band 10, and must stay within 0.3 dB of flat.
    EXPECT_NEAR(fir_response_db(eq.get_fir(), 4000.0), 0.0, 0.3);
}

// For each pitch, the target below bin 43 must be the straight lines joining the listed points,
// and bins 43 upward keep the table value. The levels are the same in every case, while the bins
// scale with pitch. The −16 dB peak sits at bin 5 for 124 Hz, bin 10 for 248 Hz and bin 2 for 62
// Hz. At 248 Hz the last point falls on bin 42 itself.
TEST(AutoEq, FormantRegionFollowsThePitch) {
    const float table42 = vellamund_eq_target_curve_db(42);
    struct formant_case {
        int pitch;
        std::vector<std::pair<int, float>> points;
    };
    const formant_case cases[] = {
        {124,
         {{0, -36},
          {3, -29},
          {5, -16},
          {8, -25},
          {11, -22},
          {13, -28},
          {17, -31},
          {21, -33},
          {26, -34},
          {30, -35},
          {34, -34},
          {38, -33},
          {42, table42}}},
        {248, {{0, -36}, {6, -29}, {10, -16}, {16, -25}, {22, -22}, {26, -28}, {34, -31}, {42, -33}}},
        {62,
         {{0, -36},
          {1, -29},
          {2, -16},
          {4, -25},
          {5, -22},
          {6, -28},
          {8, -31},
          {10, -33},
          {13, -34},
          {15, -35},
          {17, -34},
          {19, -33},
          {42, table42}}},
    };
    const int frames = 480;
    // 300 voiced blocks of 480 frames, so the pitch history (see the next test) holds only the
    // given pitch by the end.
    const std::vector<float> x = voiced_tone(frames * 300, 0.05);
    for (const formant_case& c : cases) {
        SCOPED_TRACE(c.pitch);
        vellamund_auto_eq eq(48000, 1, frames);
        run_eq(eq, x, frames, 0.95f, c.pitch);
        ASSERT_EQ(eq.get_pitch(), c.pitch);
        const float* target = eq.get_target();
        // Each point, and straight lines between neighbouring points.
        for (size_t p = 0; p < c.points.size(); p++) {
            const auto [bin, level] = c.points[p];
            EXPECT_NEAR(target[bin], level, 1e-4f) << bin;
            if (p + 1 < c.points.size()) {
                const auto [next_bin, next_level] = c.points[p + 1];
                for (int k = bin + 1; k < next_bin; k++) {
                    // t runs from 0 at one point to 1 at the next. At pitch 124, between bin 5
                    // (−16) and bin 8 (−25), bin 6 must be −19 and bin 7 −22.
                    const float t = static_cast<float>(k - bin) / static_cast<float>(next_bin - bin);
                    EXPECT_NEAR(target[k], level + (next_level - level) * t, 1e-4f) << k;
                }
            }
        }
        // Above the region the target must equal the table bit for bit.
        for (int k = 43; k < 1024; k++) ASSERT_EQ(target[k], vellamund_eq_target_curve_db(k)) << k;
    }
}

// The readings fit a 300-entry history that starts at 124, with its mean truncated to an integer.
// After b blocks at 200 the mean is 124 + 76b/300. That gives 124.25, 124.51 and 124.76 for b = 1
// to 3, all read as 124, and 125.01 at b = 4, read as 125. At b = 300 it is exactly 200.
TEST(AutoEq, PitchIsTheMeanOfThreeHundredVoicedBlocks) {
    const int frames = 512;
    vellamund_auto_eq eq(48000, 1, frames);
    const std::vector<float> x = voiced_tone(frames, 0.05);
    std::vector<float> out(static_cast<size_t>(frames));
    for (int b = 1; b <= 300; b++) {
        eq.process(x.data(), out.data(), 0.95f, 200);
        if (b <= 3) {
            ASSERT_EQ(eq.get_pitch(), 124) << b;
        } else if (b == 4) {
            ASSERT_EQ(eq.get_pitch(), 125);
        }
    }
    EXPECT_EQ(eq.get_pitch(), 200);
}

TEST(AutoEq, PitchOutsideTheTrackerRangeIsClamped) {
    // Below 62 Hz the formant bins coincide and the interpolation divides
    // 0 by 0; the NaN would stay in the target and the filter for good.
    const int frames = 960;
    const std::vector<float> x = voiced_tone(frames * 300, 0.05);
    // 0, −40 and 30 are raised to 62 Hz and 5000 is lowered to 800 Hz. 300 blocks fill the history
    // with the clamped value, so the reading equals it.
    for (const auto& [given, expected] : {std::pair<int, int>{0, 62}, {-40, 62}, {30, 62}, {5000, 800}}) {
        SCOPED_TRACE(given);
        vellamund_auto_eq eq(48000, 1, frames);
        const std::vector<float> y = run_eq(eq, x, frames, 0.95f, given);
        EXPECT_EQ(eq.get_pitch(), expected);
        for (int k = 0; k < 1024; k++)
            ASSERT_TRUE(std::isfinite(eq.get_target()[k]) && std::isfinite(eq.get_fir()[k])) << k;
        for (float v : y) ASSERT_TRUE(std::isfinite(v));
    }
}

TEST(AutoEq, BlocksAtOrBelowThresholdLeaveTheStateAlone) {
    const int frames = 1024;
    vellamund_auto_eq eq(48000, 1, frames);
    const std::vector<float> x = voiced_tone(frames * 40, 0.05);
    // Twenty voiced blocks at pitch 150 give the object a non-initial state to compare against.
    run_eq(eq, std::vector<float>(x.begin(), x.begin() + frames * 20), frames, 0.95f, 150);
    const std::vector<float> fir = copy_of(eq.get_fir(), 1024);
    const std::vector<float> smoothed = copy_of(eq.get_smoothed_spectrum(), 1024);
    const int pitch = eq.get_pitch();
    const float ratio = eq.get_level_ratio();
    // The float nearest 0.85 is not above 0.85 in single precision.
    const std::vector<float> louder_and_odd(x.begin() + frames * 20, x.end());
    std::vector<float> scaled(louder_and_odd);
    for (float& v : scaled) v *= 4.0f;
    // This signal is about 12 dB louder and comes with a new pitch, either of which would change
    // the state if 0.85 counted as voiced. Pitch, level ratio, taps and smoothed spectrum must all
    // stay bit-identical.
    run_eq(eq, scaled, frames, 0.85f, 400);
    EXPECT_EQ(eq.get_pitch(), pitch);
    EXPECT_EQ(eq.get_level_ratio(), ratio);
    for (int k = 0; k < 1024; k++) {
        ASSERT_EQ(eq.get_fir()[k], fir[static_cast<size_t>(k)]);
        ASSERT_EQ(eq.get_smoothed_spectrum()[k], smoothed[static_cast<size_t>(k)]);
    }
}

TEST(AutoEq, LevelMatchingKeepsVoicedRms) {
    // One block length of each analysis framing keeps this long run short.
    for (int frames : {480, 1024}) {
        SCOPED_TRACE(frames);
        vellamund_auto_eq eq(48000, 1, frames);
        // The level match follows the filter with a lag of 100 voiced
        // blocks; once the 3-second spectrum average has settled it holds.
        const std::vector<float> x = speech_like_voice(48000 * 16 / frames * frames, 0.05);
        const std::vector<float> y = run_eq(eq, x, frames, 0.95f, 230);
        const size_t n = y.size();
        const int span = 48000 * 2;
        // The input window is shifted back by the delay, so both RMS values cover the same stretch
        // of speech: the last 2 s of output.
        const double in_db = db_of(rms_of(x.data() + n - span - vellamund_auto_eq::delay, span));
        const double out_db = db_of(rms_of(y.data() + n - span, span));
        EXPECT_NEAR(out_db, in_db, 0.5);
        // The match had work to do: the filter alone changes the level.
        EXPECT_GT(std::fabs(db_of(eq.get_level_ratio())), 6.0);
    }
}

TEST(AutoEq, InPlaceAndSecondChannel) {
    for (int frames : block_lengths) {
        SCOPED_TRACE(frames);
        // Two stereo objects get identical blocks; one writes to a separate buffer, the other
        // writes over its input.
        vellamund_auto_eq separate(48000, 2, frames), in_place(48000, 2, frames);
        const std::vector<float> x = voiced_tone(frames * 8, 0.05);
        std::vector<float> in(static_cast<size_t>(2 * frames)), out(in.size()), both(in.size());
        for (int b = 0; b < 8; b++) {
            std::copy(x.begin() + b * frames, x.begin() + (b + 1) * frames, in.begin());
            // The blocks are planar: channel 0 takes the first frames samples and channel 1, held
            // at −0.5, the rest.
            std::fill(in.begin() + frames, in.end(), -0.5f);
            both = in;
            separate.process(in.data(), out.data(), 0.95f, 124);
            in_place.process(both.data(), both.data(), 0.95f, 124);
            for (int i = 0; i < 2 * frames; i++) {
                // In-place and separate-buffer runs must agree exactly. Channel 1's output must
                // equal channel 0's sample for sample, so its own −0.5 input does not reach the
                // output.
                ASSERT_EQ(both[static_cast<size_t>(i)], out[static_cast<size_t>(i)]) << i;
                if (i >= frames) {
                    ASSERT_EQ(out[static_cast<size_t>(i)], out[static_cast<size_t>(i - frames)]);
                }
            }
        }
    }
}

TEST(AutoEq, NonFiniteBlockDoesNotPoisonTheState) {
    const int frames = 512;
    const std::vector<float> x = voiced_tone(frames * 60, 0.05);
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        SCOPED_TRACE(bad);
        vellamund_auto_eq eq(48000, 1, frames);
        std::vector<float> poisoned(x);
        // One bad sample in block 10.
        poisoned[static_cast<size_t>(frames * 10 + 3)] = bad;
        const std::vector<float> y = run_eq(eq, poisoned, frames, 0.95f, 124);
        for (int k = 0; k < 1024; k++) ASSERT_TRUE(std::isfinite(eq.get_smoothed_spectrum()[k])) << k;
        EXPECT_TRUE(std::isfinite(eq.get_level_ratio()));
        // Output is only required to be finite from block 20 on. The smoothed spectrum and the
        // level ratio must be finite throughout.
        for (size_t i = frames * 20; i < y.size(); i++) ASSERT_TRUE(std::isfinite(y[i])) << i;
    }
    // Voiced digital silence fills both level histories with zeros.
    vellamund_auto_eq eq(48000, 1, frames);
    // 120 voiced blocks of zeros. The level ratio, formed from two all-zero level histories, must
    // still come out finite, and so must every output sample.
    const std::vector<float> y = run_eq(eq, std::vector<float>(frames * 120, 0.0f), frames, 0.95f, 124);
    EXPECT_TRUE(std::isfinite(eq.get_level_ratio()));
    for (float v : y) ASSERT_TRUE(std::isfinite(v));
}
