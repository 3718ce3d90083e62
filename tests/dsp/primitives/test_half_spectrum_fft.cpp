#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "dsp/primitives/vellamund_dsp.h"
#include "dsp/primitives/vellamund_half_spectrum_fft.h"

#include "../../cpu_level_test_support.h"

namespace {

std::vector<float> noise(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> x(static_cast<size_t>(n));
    for (auto& v : x) v = d(rng);
    return x;
}

// Bin m of the packed form: DC and Nyquist share bin 0.
std::complex<double> packed_bin(const float* p, int n, int m) {
    const int half = n / 2;
    if (m == 0) return p[0];
    if (m == half) return p[half];
    return {p[m], p[half + m]};
}

// Aligned buffers, read and written at an offset of some floats.
struct buffer {
    float* base;
    int offset;
    buffer(int n, int at) : base(dsp_malloc_float(n + 16)), offset(at) { dsp_zero(base, n + 16); }
    ~buffer() { dsp_free(base); }
    buffer(const buffer&) = delete;
    buffer& operator=(const buffer&) = delete;
    float* get() { return base + offset; }
};

struct fft_case {
    int n;
    int src_offset;  // floats off 64-byte alignment
    int dst_offset;
};

const fft_case cases[] = {{2, 0, 0},    {4, 0, 0},    {8, 2, 1},    {32, 0, 0},   {64, 1, 3},
                          {1024, 0, 0}, {1024, 2, 2}, {2048, 0, 0}, {2048, 1, 0}, {4096, 0, 0}};

// Every test runs at each instruction-set level: the per-bin passes are
// compiled once per level.
class HalfSpectrumFft : public vellamund_cpu_level_test {};

TEST_P(HalfSpectrumFft, ForwardMatchesDoubleDftAtEverySizeAndAlignment) {
    // Unscaled X[m] = sum x[j] e^(-2 pi i j m / n), packed.
    for (const fft_case c : cases) {
        SCOPED_TRACE(testing::Message() << "n " << c.n << " offsets " << c.src_offset << "/" << c.dst_offset);
        const auto x = noise(c.n, unsigned(c.n));
        buffer src(c.n, c.src_offset), dst(c.n, c.dst_offset);
        std::copy(x.begin(), x.end(), src.get());
        vellamund_half_spectrum_fft fft(c.n);
        fft.forward_padded(src.get(), dst.get());
        double worst = 0.0;
        for (int m = 0; m <= c.n / 2; ++m) {
            std::complex<double> expected(0.0, 0.0);
            for (int j = 0; j < c.n; ++j) expected += double(x[size_t(j)]) * std::polar(1.0, -2.0 * M_PI * j * m / c.n);
            worst = std::max(worst, std::abs(packed_bin(dst.get(), c.n, m) - expected));
        }
        // float rounding of sums of n terms of size 1
        EXPECT_LE(worst, 2e-6 * c.n + 1e-5);
        for (int j = 0; j < c.n; ++j) ASSERT_EQ(src.get()[j], x[size_t(j)]) << "the input is left intact";
    }
}

TEST_P(HalfSpectrumFft, InverseMatchesDoubleSumAndRoundTrips) {
    // x[j] = sum over all n bins of X[m] e^(+2 pi i j m / n), unscaled, with
    // the upper bins the conjugates of the lower ones.
    for (const fft_case c : cases) {
        SCOPED_TRACE(testing::Message() << "n " << c.n << " offsets " << c.src_offset << "/" << c.dst_offset);
        const int half = c.n / 2;
        const auto spectrum = noise(c.n, unsigned(c.n) + 7u);
        buffer src(c.n, c.src_offset), dst(c.n, c.dst_offset);
        std::copy(spectrum.begin(), spectrum.end(), src.get());
        vellamund_half_spectrum_fft fft(c.n);
        fft.inverse(src.get(), dst.get());
        double worst = 0.0;
        for (int j = 0; j < c.n; ++j) {
            double expected = 0.0;
            for (int m = 0; m < c.n; ++m) {
                const std::complex<double> bin = m <= half ? packed_bin(spectrum.data(), c.n, m)
                                                           : std::conj(packed_bin(spectrum.data(), c.n, c.n - m));
                expected += (bin * std::polar(1.0, 2.0 * M_PI * j * m / c.n)).real();
            }
            worst = std::max(worst, std::fabs(double(dst.get()[j]) - expected));
        }
        EXPECT_LE(worst, 2e-6 * c.n + 1e-5);

        // inverse(forward(x)) = n x; inverse_add adds the same samples.
        const auto x = noise(c.n, unsigned(c.n) + 11u);
        buffer time(c.n, c.src_offset), packed(c.n, c.dst_offset), back(c.n, c.src_offset);
        std::copy(x.begin(), x.end(), time.get());
        fft.forward_padded(time.get(), packed.get());
        for (int j = 0; j < c.n; ++j) back.get()[j] = 1.0f;
        fft.inverse_add(packed.get(), back.get());
        double round_trip = 0.0;
        for (int j = 0; j < c.n; ++j)
            round_trip = std::max(round_trip, std::fabs(double(back.get()[j]) - 1.0 - double(c.n) * x[size_t(j)]));
        EXPECT_LE(round_trip, 4e-6 * c.n + 1e-5);
    }
}

TEST_P(HalfSpectrumFft, ShortInputIsZeroPadded) {
    const int n = 1024;
    const auto x = noise(480, 5);
    vellamund_half_spectrum_fft fft(n);
    std::vector<float> padded(size_t(n), 0.0f);
    std::copy(x.begin(), x.end(), padded.begin());
    buffer full(n, 0), a(n, 0), b(n, 0);
    std::copy(padded.begin(), padded.end(), full.get());
    fft.forward_padded(full.get(), a.get());
    fft.forward(x.data(), int(x.size()), b.get());
    for (int k = 0; k < n; ++k) ASSERT_EQ(a.get()[k], b.get()[k]) << "bin " << k;
}

TEST_P(HalfSpectrumFft, AddProductMultipliesEveryBinAndKeepsDcAndNyquistReal) {
    // acc += a x b, bin by bin, with bin 0's two real values (DC and
    // Nyquist) multiplied each on its own.
    for (const int n : {2, 8, 34, 1024}) {
        SCOPED_TRACE(testing::Message() << "n " << n);
        const int half = n / 2;
        const auto a = noise(n, 21), b = noise(n, 22), start = noise(n, 23);
        std::vector<float> acc = start;
        dsp_add_product_half_spectrum(a.data(), b.data(), acc.data(), n);
        const double dc = double(start[0]) + double(a[0]) * b[0];
        const double nyquist = double(start[size_t(half)]) + double(a[size_t(half)]) * b[size_t(half)];
        EXPECT_NEAR(acc[0], dc, 1e-6);
        EXPECT_NEAR(acc[size_t(half)], nyquist, 1e-6);
        for (int k = 1; k < half; ++k) {
            const std::complex<double> x(a[size_t(k)], a[size_t(half + k)]), y(b[size_t(k)], b[size_t(half + k)]);
            const std::complex<double> expected =
                std::complex<double>(start[size_t(k)], start[size_t(half + k)]) + x * y;
            ASSERT_NEAR(acc[size_t(k)], expected.real(), 1e-6) << "bin " << k;
            ASSERT_NEAR(acc[size_t(half + k)], expected.imag(), 1e-6) << "bin " << k;
        }
    }
}

VLM_INSTANTIATE_AT_EVERY_CPU_LEVEL(HalfSpectrumFft);

}  // namespace
