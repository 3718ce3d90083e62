// The denoiser's mixed-radix transform against a naive DFT.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdlib>
#include <set>
#include <vector>

#include "denoise/vellamund_rnn_fft.h"

namespace {

// Unscaled O(n²) reference transform in double precision. A sign of -1 gives the forward direction
// and +1 the inverse. Reducing j·k modulo n first keeps every phase within [0, 2π).
std::vector<std::complex<double>> naive_dft(const std::vector<rnn_complex>& x, int sign) {
    const int n = static_cast<int>(x.size());
    std::vector<std::complex<double>> out(n);
    for (int k = 0; k < n; ++k) {
        std::complex<double> sum = 0.0;
        for (int j = 0; j < n; ++j) {
            const double phase = sign * 2.0 * M_PI * static_cast<double>((static_cast<long>(j) * k) % n) / n;
            sum += std::complex<double>(x[j].r, x[j].i) * std::polar(1.0, phase);
        }
        out[k] = sum;
    }
    return out;
}

// Seeding std::rand with the given value makes each length's signal reproducible. Both parts of
// every sample fall roughly in [-0.5, 0.5].
std::vector<rnn_complex> random_signal(int n, unsigned seed) {
    std::srand(seed);
    std::vector<rnn_complex> x(n);
    for (auto& v : x)
        v = {static_cast<float>(std::rand()) / RAND_MAX - 0.5f, static_cast<float>(std::rand()) / RAND_MAX - 0.5f};
    return x;
}

}  // namespace

TEST(RnnFft, FactorsOf960) {
    int16_t factors[16] = {};
    // The table holds pairs of (radix, length left after that stage): 960 = 5·192, 192 = 3·64, 64
    // = 4·16, 16 = 4·4, 4 = 4·1.
    ASSERT_EQ(rnn_fft_factor(960, factors), 1);
    const int16_t expected[10] = {5, 192, 3, 64, 4, 16, 4, 4, 4, 1};
    for (int i = 0; i < 10; ++i) EXPECT_EQ(factors[i], expected[i]) << "entry " << i;
}

TEST(RnnFft, LengthsWithLargePrimesAreRefused) {
    // Each length has a prime factor above 5 (7, 11, 13, 7), and for each one the allocator
    // returns nullptr.
    for (int n : {7 * 64, 11, 13 * 5, 2 * 3 * 7}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(rnn_fft_alloc(n, nullptr, nullptr, 0), nullptr);
    }
}

TEST(RnnFft, MatchesNaiveDftForwardAndInverse) {
    for (int n : {960, 480, 240, 120, 60, 64, 32, 30, 16, 15, 12, 10, 9, 8, 6, 5, 4, 3, 2, 1}) {
        SCOPED_TRACE(n);
        rnn_fft_state* st = rnn_fft_alloc(n, nullptr, nullptr, 0);
        ASSERT_NE(st, nullptr);
        // The digit-reverse table is a permutation.
        std::set<int> slots(st->bit_reverse, st->bit_reverse + n);
        EXPECT_EQ(static_cast<int>(slots.size()), n);
        EXPECT_EQ(*slots.begin(), 0);
        EXPECT_EQ(*slots.rbegin(), n - 1);

        // The seed depends on n, so each length gets its own signal.
        const auto x = random_signal(n, 7u + n);
        std::vector<rnn_complex> y(n), z(n);
        rnn_fft(st, x.data(), y.data());
        const auto ref = naive_dft(x, -1);
        double worst = 0.0;
        for (int k = 0; k < n; ++k)
            worst = std::max(worst, std::abs(std::complex<double>(y[k].r, y[k].i) - ref[k] / double(n)));
        EXPECT_LT(worst, 2e-7) << "forward";

        rnn_ifft(st, x.data(), z.data());
        const auto iref = naive_dft(x, +1);
        worst = 0.0;
        for (int k = 0; k < n; ++k) worst = std::max(worst, std::abs(std::complex<double>(z[k].r, z[k].i) - iref[k]));
        // The inverse returns unscaled sums of n terms, so its error grows with n and needs a
        // looser bound.
        EXPECT_LT(worst, 2e-4) << "inverse";

        // Forward then inverse gives the input back.
        rnn_ifft(st, y.data(), z.data());
        worst = 0.0;
        for (int k = 0; k < n; ++k)
            worst = std::max(worst, double(std::abs(z[k].r - x[k].r) + std::abs(z[k].i - x[k].i)));
        EXPECT_LT(worst, 1e-5) << "round trip";
        rnn_fft_free(st);
    }
}

TEST(RnnFft, ImpulseAndConstant) {
    rnn_fft_state* st = rnn_fft_alloc(960, nullptr, nullptr, 0);
    ASSERT_NE(st, nullptr);
    std::vector<rnn_complex> impulse(960, {0.0f, 0.0f}), constant(960, {1.0f, 0.0f}), out(960);
    impulse[0] = {1.0f, 0.0f};
    rnn_fft(st, impulse.data(), out.data());
    for (int k = 0; k < 960; ++k) {
        // With the 1/n scaling, an impulse at index 0 becomes 1/960 in every bin.
        EXPECT_NEAR(out[k].r, 1.0f / 960, 1e-9f);
        EXPECT_NEAR(out[k].i, 0.0f, 1e-9f);
    }
    rnn_fft(st, constant.data(), out.data());
    // 960 ones sum to 960 in bin 0, which the 1/960 scaling brings to 1. All other bins cancel to
    // zero.
    EXPECT_NEAR(out[0].r, 1.0f, 1e-6f);
    for (int k = 1; k < 960; ++k) EXPECT_NEAR(std::hypot(out[k].r, out[k].i), 0.0f, 1e-6f) << k;
    rnn_fft_free(st);
}

TEST(RnnFft, BorrowedTwiddlesAndPlacedState) {
    rnn_fft_state* base = rnn_fft_alloc(960, nullptr, nullptr, 0);
    ASSERT_NE(base, nullptr);
    // 240 = 960 / 4 borrows the larger state's twiddles at stride 4.
    rnn_fft_state* sub = rnn_fft_alloc_twiddles(240, nullptr, nullptr, base, 0);
    ASSERT_NE(sub, nullptr);
    // 960 = 240 · 2², so the borrowed table is stepped through with a shift of 2.
    EXPECT_EQ(sub->shift, 2);
    EXPECT_EQ(sub->twiddles, base->twiddles);
    const auto x = random_signal(240, 3);
    std::vector<rnn_complex> y(240);
    rnn_fft(sub, x.data(), y.data());
    const auto ref = naive_dft(x, -1);
    for (int k = 0; k < 240; ++k) EXPECT_LT(std::abs(std::complex<double>(y[k].r, y[k].i) - ref[k] / 240.0), 2e-7);
    // 960 / 300 = 3.2, which is not a power of two, so borrowing is refused.
    EXPECT_EQ(rnn_fft_alloc_twiddles(300, nullptr, nullptr, base, 0), nullptr);  // 960 is not 300 * 2^s
    rnn_fft_free(sub);                                                           // must leave the base's twiddles alone
    rnn_fft_free(base);

    size_t length = 0;
    // With no memory but a length pointer, the call only reports the size it needs and returns
    // nullptr.
    EXPECT_EQ(rnn_fft_alloc(960, nullptr, &length, 0), nullptr);
    EXPECT_EQ(length, sizeof(rnn_fft_state));
    alignas(rnn_fft_state) unsigned char memory[sizeof(rnn_fft_state)];
    // Given a buffer of the reported size, the state is built inside it and its address is
    // returned.
    rnn_fft_state* placed = rnn_fft_alloc(960, memory, &length, 0);
    ASSERT_EQ(static_cast<void*>(placed), static_cast<void*>(memory));
    // The state itself lives in the stack array, so only its tables are released.
    rnn_fft_free_tables(placed);
}
