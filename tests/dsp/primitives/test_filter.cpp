/*
 * Tests three filter types. vellamund_filter runs a recursion from a and b coefficients and keeps
 * history per instance. vellamund_biquad builds second-order sections from type, gain, frequency,
 * rate and Q. vellamund_filter_cascade combines filters into a sampled frequency response and
 * applies it to a block. Designs are checked against the analytic response from response_at, and
 * running filters against steady-state sine gains from measured_gain_db. The cascade is compared
 * with known equal-loudness levels and with circular convolution by its own impulse response.
 */
#include "dsp/primitives/vellamund_biquad.h"
#include "dsp/primitives/vellamund_filter.h"
#include "dsp/primitives/vellamund_filter_cascade.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

namespace {

const double pi = 3.14159265358979323846;

// Response of a coefficient set at frequency f (Hz), evaluated directly.
std::complex<double> response_at(const vellamund_filter& filter, double f, double rate) {
    // z1 is e^(-iω) with ω = 2πf/rate. Powers of z1 evaluate b(z^-1)/a(z^-1) term by term.
    const std::complex<double> z1 = std::polar(1.0, -2.0 * pi * f / rate);
    std::complex<double> num = 0.0, den = 0.0, zk = 1.0;
    for (int k = 0; k < filter.get_order(); k++) {
        num += static_cast<double>(filter.get_b()[k]) * zk;
        // a[0] is taken as 1, the normalisation the biquad test checks.
        den += (k == 0 ? 1.0 : static_cast<double>(filter.get_a()[k])) * zk;
        zk *= z1;
    }
    return num / den;
}

double db(double x) { return 20.0 * std::log10(x); }

// Steady-state gain of a running filter on a sine, in dB.
double measured_gain_db(vellamund_filter& filter, double f, double rate) {
    // The input lasts one second. Only the second half is measured, so the start-up transient is
    // skipped.
    const int n = static_cast<int>(rate);
    std::vector<float> x(n), y(n);
    for (int i = 0; i < n; i++) x[i] = static_cast<float>(std::sin(2.0 * pi * f * i / rate));
    filter.reset();
    filter.process(x.data(), y.data(), n);
    double ex = 0, ey = 0;
    for (int i = n / 2; i < n; i++) {
        ex += x[i] * x[i];
        ey += y[i] * y[i];
    }
    // This is a power ratio in dB, so the filter's phase shift has no effect on it.
    return 10.0 * std::log10(ey / ex);
}

}  // namespace

TEST(Filter, OnePoleImpulseResponseAlsoInPlace) {
    const float a[2] = {1.0f, -0.5f};
    const float b[2] = {1.0f, 0.0f};
    // With a = {1, -0.5}, the filter computes y[i] = x[i] + 0.5·y[i-1]. The impulse response is
    // therefore 1, 0.5, 0.25, …, which is 2^-i.
    vellamund_filter separate(2, a, b);
    vellamund_filter in_place(2, a, b);
    // out starts at -1, so any sample that is never written fails.
    std::vector<float> in(12, 0.0f), out(12, -1.0f);
    in[0] = 1.0f;
    std::vector<float> data = in;
    separate.process(in.data(), out.data(), 12);
    in_place.process(data.data(), data.data(), 12);
    for (int i = 0; i < 12; i++) {
        EXPECT_FLOAT_EQ(out[i], std::ldexp(1.0f, -i)) << i;
        EXPECT_EQ(data[i], out[i]) << i;
    }
    EXPECT_EQ(separate.get_order(), 2);
}

TEST(Filter, HistoriesCarryOverUntilReset) {
    const float a[3] = {1.0f, -0.3f, 0.1f};
    const float b[3] = {0.5f, 0.2f, 0.1f};
    vellamund_filter whole(3, a, b), split(3, a, b);
    std::vector<float> x(64), y_whole(64), y_split(64);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (float& v : x) v = dist(rng);
    whole.process(x.data(), y_whole.data(), 64);
    // Running 20 samples and then 44 must match the single 64-sample run bit for bit, which shows
    // the histories carry across calls.
    split.process(x.data(), y_split.data(), 20);
    split.process(x.data() + 20, y_split.data() + 20, 44);
    for (int i = 0; i < 64; i++) EXPECT_EQ(y_whole[i], y_split[i]);

    // Changing coefficients keeps the histories; reset clears them.
    split.set_coefficients(3, a, b);
    split.reset();
    std::vector<float> again(64);
    split.process(x.data(), again.data(), 64);
    for (int i = 0; i < 64; i++) EXPECT_EQ(again[i], y_whole[i]);
}

struct biquad_case {
    const char* name;
    int type;
    float gain_db;
    double f_dc_db, f0_db, nyquist_db;  // expected response in dB (NAN: -inf)
};

TEST(Biquad, DesignsMatchAnalyticResponses) {
    const float rate = 48000.0f, f0 = 1000.0f, q = 2.0f;
    // At f0, the low-pass and high-pass designs have gain Q, which is 2 or about 6.02 dB. The
    // shelves reach half their dB gain at f0.
    const double q_db = db(q);
    // Minus infinity marks a zero of the response, which is checked as a magnitude below 1e-3
    // instead of in dB.
    const double neg_inf = -HUGE_VAL;
    const biquad_case cases[] = {
        {"low-pass", vellamund_biquad::low_pass, 0.0f, 0.0, q_db, neg_inf},
        {"high-pass", vellamund_biquad::high_pass, 0.0f, neg_inf, q_db, 0.0},
        {"band-pass", vellamund_biquad::band_pass, 0.0f, neg_inf, 0.0, neg_inf},
        {"notch", vellamund_biquad::notch, 0.0f, 0.0, neg_inf, 0.0},
        {"peaking +9", vellamund_biquad::peaking, 9.0f, 0.0, 9.0, 0.0},
        {"peaking -6", vellamund_biquad::peaking, -6.0f, 0.0, -6.0, 0.0},
        {"low shelf +6", vellamund_biquad::low_shelf, 6.0f, 6.0, 3.0, 0.0},
        {"high shelf -8", vellamund_biquad::high_shelf, -8.0f, 0.0, -4.0, -8.0},
    };
    for (const biquad_case& c : cases) {
        SCOPED_TRACE(c.name);
        vellamund_biquad filter(c.type, c.gain_db, f0, rate, q);
        EXPECT_EQ(filter.get_order(), 3);
        EXPECT_EQ(filter.get_a()[0], 1.0f);
        const double probes[3] = {0.0, f0, rate / 2.0};
        const double expected[3] = {c.f_dc_db, c.f0_db, c.nyquist_db};
        for (int p = 0; p < 3; p++) {
            const double magnitude = std::abs(response_at(filter, probes[p], rate));
            if (std::isinf(expected[p]))
                EXPECT_LT(magnitude, 1e-3) << probes[p];
            else
                EXPECT_NEAR(db(magnitude), expected[p], 0.02) << probes[p];
        }
        // The recursion itself realises the designed response.
        for (double f : {300.0, 1000.0, 4000.0}) {
            const double designed = db(std::abs(response_at(filter, f, rate)));
            // Only probes above -40 dB are measured on the running filter. Deeper points are left
            // to the analytic check.
            if (designed > -40.0) {
                EXPECT_NEAR(measured_gain_db(filter, f, rate), designed, 0.05) << f;
            }
        }
    }
}

TEST(Biquad, PeakingAtZeroGainIsIdentityAndSettersRedesign) {
    vellamund_biquad filter(vellamund_biquad::peaking, 0.0f, 2000.0f, 48000.0f, 0.7f);
    // At 0 dB gain the numerator equals the denominator, so the response is exactly 1.
    for (int k = 0; k < 3; k++) EXPECT_FLOAT_EQ(filter.get_b()[k], filter.get_a()[k]) << k;
    std::vector<float> x(256), y(256);
    for (int i = 0; i < 256; i++) x[i] = static_cast<float>(std::sin(0.37 * i));
    filter.process(x.data(), y.data(), 256);
    for (int i = 0; i < 256; i++) EXPECT_NEAR(y[i], x[i], 1e-5);

    // Each setter redesigns the filter. The peak at 2 kHz reads 12 dB, and after set_frequency it
    // reads 12 dB at 500 Hz.
    filter.set_gain(12.0f);
    EXPECT_EQ(filter.get_gain(), 12.0f);
    EXPECT_NEAR(db(std::abs(response_at(filter, 2000.0, 48000.0))), 12.0, 0.02);
    filter.set_frequency(500.0f);
    EXPECT_NEAR(db(std::abs(response_at(filter, 500.0, 48000.0))), 12.0, 0.02);
    filter.set_q(4.0f);
    EXPECT_EQ(filter.get_q(), 4.0f);
    // Changing the type keeps gain and frequency, so the +12 dB low shelf reads 12 dB at DC.
    filter.set_type(vellamund_biquad::low_shelf);
    EXPECT_EQ(filter.get_type(), vellamund_biquad::low_shelf);
    EXPECT_NEAR(db(std::abs(response_at(filter, 0.0, 48000.0))), 12.0, 0.02);
    EXPECT_EQ(filter.get_frequency(), 500.0f);
}

TEST(FilterCascade, UnitFilterPassesEveryLength) {
    vellamund_filter_cascade cascade;
    const float one[1] = {1.0f};
    // A one-tap filter with a = b = 1 has a response of exactly 1 in every bin.
    cascade.add_filter(1, one, one);
    for (int k = 0; k < vellamund_filter_cascade::response_size; k++) {
        EXPECT_EQ(cascade.get_response()[k].re, 1.0f);
        EXPECT_EQ(cascade.get_response()[k].im, 0.0f);
    }
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    // Lengths 1, 17, 240, 256 and 512 are tried. 512 is repeated to show that nothing is left over
    // from earlier calls.
    for (int count : {512, 1, 240, 256, 17, 512}) {
        SCOPED_TRACE(count);
        std::vector<float> in(count), out(count);
        for (float& v : in) v = dist(rng);
        cascade.apply(in.data(), out.data(), count);
        for (int i = 0; i < count; i++) EXPECT_NEAR(out[i], in[i], 1e-5);
    }
}

TEST(FilterCascade, EqualLoudnessResponse) {
    using namespace vellamund_equal_loudness;
    vellamund_filter_cascade cascade;
    // The cascade's response is the product of the weighting filter and the high-pass filter.
    cascade.add_filter(order10_size, order10_a, order10_b);
    cascade.add_filter(highpass_size, highpass_a, highpass_b);
    EXPECT_EQ(cascade.get_filter_count(), 2);
    const dsp_complex* r = cascade.get_response();
    // The high-pass filter makes the DC bin exactly zero.
    EXPECT_EQ(std::hypot(r[0].re, r[0].im), 0.0f);
    struct {
        int bin;
        double level_db;
        double tolerance;
    } const expected[] = {{1, -16.3, 0.1}, {11, -8.3, 0.1},   {32, -1.7, 0.1},
                          {43, -1.0, 0.1}, {128, -23.4, 0.1}, {256, -133.0, 1.5}};
    for (const auto& e : expected) {
        SCOPED_TRACE(e.bin);
        EXPECT_NEAR(db(std::hypot(r[e.bin].re, r[e.bin].im)), e.level_db, e.tolerance);
        // Conjugate symmetry of a real response.
        if (e.bin < 256) {
            // Bin 512-m must be the conjugate of bin m.
            EXPECT_NEAR(r[512 - e.bin].re, r[e.bin].re, 1e-6);
            EXPECT_NEAR(r[512 - e.bin].im, -r[e.bin].im, 1e-6);
        }
    }

    // The recursions agree with the sampled response on a steady tone.
    vellamund_filter weighting(order10_size, order10_a, order10_b);
    vellamund_filter highpass(highpass_size, highpass_a, highpass_b);
    for (int bin : {1, 11, 32, 128}) {
        SCOPED_TRACE(bin);
        // Each tone sits on a bin centre. For example, bin 11 is 1031.25 Hz.
        const double f = bin * 93.75;
        const int n = 48000;
        std::vector<float> x(n), y(n);
        for (int i = 0; i < n; i++) x[i] = static_cast<float>(std::sin(2.0 * pi * f * i / 48000.0));
        weighting.reset();
        highpass.reset();
        weighting.process(x.data(), y.data(), n);
        // The high-pass filter runs in place on the weighting filter's output, giving the two in
        // series.
        highpass.process(y.data(), y.data(), n);
        double ex = 0, ey = 0;
        for (int i = n / 2; i < n; i++) {
            ex += x[i] * x[i];
            ey += y[i] * y[i];
        }
        EXPECT_NEAR(10.0 * std::log10(ey / ex), db(std::hypot(r[bin].re, r[bin].im)), 0.1);
    }
}

TEST(FilterCascade, ApplyIsCircularConvolutionWithoutMemory) {
    using namespace vellamund_equal_loudness;
    vellamund_filter_cascade cascade;
    cascade.add_filter(order10_size, order10_a, order10_b);
    cascade.add_filter(highpass_size, highpass_a, highpass_b);
    const int n = 512;
    std::vector<float> impulse(n, 0.0f), h(n);
    impulse[0] = 1.0f;
    // h is the cascade's 512-sample response to a unit impulse.
    cascade.apply(impulse.data(), h.data(), n);

    std::mt19937 rng(9);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (int count : {256, 240}) {
        SCOPED_TRACE(count);
        std::vector<float> in(count), out(count);
        for (float& v : in) v = dist(rng);
        cascade.apply(in.data(), out.data(), count);
        for (int m = 0; m < count; m++) {
            double expected = 0.0;
            // The index wraps into 0..511, so m = 0 with j = 1 reads h[511]. apply must therefore
            // equal circular convolution with h.
            for (int j = 0; j < count; j++) expected += in[j] * h[((m - j) % n + n) % n];
            ASSERT_NEAR(out[m], expected, 2e-5) << m;
        }
        // The same call again gives the same result: nothing carries over.
        std::vector<float> again(count);
        // A second call must match exactly, because apply keeps no state between calls.
        cascade.apply(in.data(), again.data(), count);
        for (int m = 0; m < count; m++) EXPECT_EQ(again[m], out[m]);
    }
}
