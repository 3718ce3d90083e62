/*
 * Checks vellamund_fft against a double-precision direct DFT for real and complex forward
 * transforms and for the 1/n-scaled inverses that write, accumulate or overlap-add. It also covers
 * conjugate symmetry, round trips, linear convolution by zero-padded overlap-add, the kept input
 * scratch, size rounding and concurrent use. relative_error gives one threshold that holds at
 * every size, and buffers owns memory from the library allocators. Each TEST_P runs once per
 * instruction-set level through the instantiation at the end.
 */
#include "dsp/primitives/vellamund_fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <thread>
#include <vector>

#include "../../cpu_level_test_support.h"

namespace {

using cd = std::complex<double>;

// This is a direct O(n²) DFT in double. A sign of -1 gives the forward transform, and +1 gives the
// unscaled inverse.
std::vector<cd> reference_dft(const std::vector<cd>& x, int sign) {
    const size_t n = x.size();
    std::vector<cd> out(n);
    for (size_t m = 0; m < n; ++m) {
        cd sum = 0.0;
        for (size_t j = 0; j < n; ++j) {
            // Reducing j*m modulo n keeps the angle within one turn, so cos and sin stay accurate.
            // For example, at n = 2048 the product j*m reaches about 4.2 million.
            const double angle = sign * 2.0 * M_PI * static_cast<double>((j * m) % n) / static_cast<double>(n);
            sum += x[j] * cd(std::cos(angle), std::sin(angle));
        }
        out[m] = sum;
    }
    return out;
}

double relative_error(const dsp_complex* got, const std::vector<cd>& want) {
    double err = 0.0, norm = 0.0;
    for (size_t i = 0; i < want.size(); ++i) {
        err += std::norm(cd(got[i].re, got[i].im) - want[i]);
        norm += std::norm(want[i]);
    }
    // The RMS error is taken relative to the reference's energy, so one tolerance serves from n =
    // 2 to 2048.
    return std::sqrt(err / norm);
}

struct buffers {
    // Holds n floats and n complex values from the library allocator, and gives both back with
    // dsp_free when it leaves scope.
    explicit buffers(int n) : real(dsp_malloc_float(n)), spec(dsp_malloc_complex(n)) {}
    ~buffers() {
        dsp_free(real);
        dsp_free(spec);
    }
    float* real;
    dsp_complex* spec;
};

// The sizes are powers of two from 2 to 2048, so the smallest transforms are covered as well.
const int kSizes[] = {2, 4, 32, 64, 512, 1024, 2048};

}  // namespace

class fft : public vellamund_cpu_level_test {};

TEST_P(fft, forward_shapes_match_double_dft_at_every_size) {
    // A fixed seed keeps the inputs the same on every run and at every level.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (int n : kSizes) {
        SCOPED_TRACE(n);
        std::vector<float> x(n);
        std::vector<cd> xr(n), xc(n);
        for (int i = 0; i < n; ++i) {
            x[i] = dist(rng);
            xr[i] = x[i];
        }
        const std::vector<cd> want_real = reference_dft(xr, -1);

        buffers b(n);
        vellamund_fft complex_fft(n, false);
        vellamund_fft real_fft(n, true);
        // A complex plan and a real plan must both give the full n-bin spectrum of the same real
        // input.
        complex_fft.forward_real_to_complex(x.data(), n, b.spec, n);
        EXPECT_LT(relative_error(b.spec, want_real), 2e-6);
        real_fft.forward_real(x.data(), n, b.spec, n);
        EXPECT_LT(relative_error(b.spec, want_real), 2e-6);

        std::vector<dsp_complex> in(n);
        for (int i = 0; i < n; ++i) {
            in[i] = {dist(rng), dist(rng)};
            xc[i] = cd(in[i].re, in[i].im);
        }
        complex_fft.forward_complex(in.data(), n, b.spec);
        EXPECT_LT(relative_error(b.spec, reference_dft(xc, -1)), 2e-6);
        // Unaligned and in-place arguments give the same result.
        std::vector<dsp_complex> shifted(n + 1);
        std::copy(in.begin(), in.end(), shifted.begin() + 1);
        // Input and output share one address, offset one element into the vector, so the call is
        // in place and off the allocator's alignment.
        complex_fft.forward_complex(shifted.data() + 1, n, shifted.data() + 1);
        EXPECT_LT(relative_error(shifted.data() + 1, reference_dft(xc, -1)), 2e-6);

        // Complex inverse, divided by n, accumulated.
        std::vector<dsp_complex> acc(n, dsp_complex{1.0f, 0.0f});
        // The call adds the inverse DFT divided by n onto acc. Since acc starts at 1+0i, the
        // expected value is inverse/n + 1.
        complex_fft.inverse_accumulate_complex(in.data(), acc.data(), n);
        std::vector<cd> want_inv = reference_dft(xc, +1);
        for (auto& v : want_inv) v = v / static_cast<double>(n) + 1.0;
        EXPECT_LT(relative_error(acc.data(), want_inv), 2e-6);

        // Real-part inverses of a spectrum that is not conjugate-symmetric.
        std::vector<float> out(n, 0.5f);
        // The real part of the scaled inverse is added onto out, which starts at 0.5. The expected
        // value therefore removes the +1 from want_inv and adds 0.5.
        complex_fft.inverse_overlap_add(in.data(), out.data(), n);
        double err = 0.0, norm = 0.0;
        for (int i = 0; i < n; ++i) {
            const double want = want_inv[i].real() - 1.0 + 0.5;
            err += (out[i] - want) * (out[i] - want);
            norm += want * want;
        }
        EXPECT_LT(std::sqrt(err / norm), 2e-6);
        // inverse_real overwrites out with the real part, so only the +1 is taken off.
        complex_fft.inverse_real(in.data(), out.data(), n);
        err = 0.0;
        norm = 0.0;
        for (int i = 0; i < n; ++i) {
            const double want = want_inv[i].real() - 1.0;
            err += (out[i] - want) * (out[i] - want);
            norm += want * want;
        }
        EXPECT_LT(std::sqrt(err / norm), 2e-6);
    }
}

TEST_P(fft, impulse_gives_flat_spectrum_and_round_trips) {
    for (int n : kSizes) {
        for (bool real : {false, true}) {
            SCOPED_TRACE(testing::Message() << "n " << n << " real " << real);
            // For a unit impulse at index 0, every bin is exactly 1+0i for both plans.
            vellamund_fft fft(n, real);
            buffers b(n);
            std::vector<float> impulse(n, 0.0f);
            impulse[0] = 1.0f;
            if (real)
                fft.forward_real(impulse.data(), n, b.spec, n);
            else
                fft.forward_real_to_complex(impulse.data(), n, b.spec, n);
            for (int m = 0; m < n; ++m) {
                EXPECT_FLOAT_EQ(b.spec[m].re, 1.0f);
                EXPECT_FLOAT_EQ(b.spec[m].im, 0.0f);
            }
            // The scaled inverse of the flat spectrum must return the impulse: 1 at index 0 and 0
            // elsewhere.
            fft.inverse_real(b.spec, b.real, n);
            for (int i = 0; i < n; ++i) EXPECT_NEAR(b.real[i], impulse[i], 1e-7f);
        }
    }
}

TEST_P(fft, real_spectrum_is_conjugate_symmetric_and_round_trips) {
    const int n = 1024;
    vellamund_fft fft(n, true);
    buffers b(n);
    std::vector<float> x(n);
    // A non-integer 37.3 cycles plus a chirp spreads energy across the spectrum, so the symmetry
    // check has nonzero bins to compare.
    for (int i = 0; i < n; ++i) x[i] = std::sin(2.0 * M_PI * 37.3 * i / n) + 0.25f * std::cos(0.01 * i * i);
    fft.forward_real(x.data(), n, b.spec, n);
    // For real input, X[n-m] must be exactly conj(X[m]), and bins 0 and n/2 must be purely real.
    for (int m = 1; m < n / 2; ++m) {
        EXPECT_EQ(b.spec[n - m].re, b.spec[m].re);
        EXPECT_EQ(b.spec[n - m].im, -b.spec[m].im);
    }
    EXPECT_EQ(b.spec[0].im, 0.0f);
    EXPECT_EQ(b.spec[n / 2].im, 0.0f);

    std::vector<dsp_complex> before(b.spec, b.spec + n);
    std::vector<float> acc(n, 0.0f);
    // acc starts at zero, so overlap-adding the scaled inverse must reproduce x.
    fft.inverse_overlap_add(b.spec, acc.data(), n);
    for (int i = 0; i < n; ++i) EXPECT_NEAR(acc[i], x[i], 2e-6f);
    // The source spectrum is left unchanged.
    for (int m = 0; m < n; ++m) {
        EXPECT_EQ(b.spec[m].re, before[m].re);
        EXPECT_EQ(b.spec[m].im, before[m].im);
    }
}

TEST_P(fft, overlap_add_of_zero_padded_blocks_is_linear_convolution) {
    // Blocks of n/2 samples transformed with n points, multiplied by a
    // filter's spectrum and overlap-added: the convolution users rely on.
    const int n = 64, block = n / 2, blocks = 6;
    std::vector<float> h(block, 0.0f);
    h[0] = 0.5f;
    h[3] = -0.25f;
    h[block - 1] = 0.125f;
    std::vector<float> x(block * blocks);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (auto& v : x) v = dist(rng);

    vellamund_fft fft(n, false);
    buffers hs(n), xs(n);
    fft.forward_real_to_complex(h.data(), block, hs.spec, n);
    // acc keeps n spare samples so the last block's tail has room.
    std::vector<float> acc(x.size() + n, 0.0f);
    for (int k = 0; k < blocks; ++k) {
        fft.forward_real_to_complex(x.data() + k * block, block, xs.spec, n);
        dsp_multiply_complex_in_place(hs.spec, xs.spec, n);
        fft.inverse_overlap_add(xs.spec, acc.data() + k * block, n);
    }
    for (size_t i = 0; i < x.size(); ++i) {
        double want = 0.0;
        for (int j = 0; j < block; ++j)
            if (i >= static_cast<size_t>(j)) want += h[j] * x[i - j];
        EXPECT_NEAR(acc[i], want, 1e-5) << i;
    }
}

TEST_P(fft, stale_input_scratch_is_kept_until_cleared) {
    const int n = 8;
    vellamund_fft fft(n, false);
    buffers b(n), want(n);
    const float full[n] = {1, 2, 3, 4, 5, 6, 7, 8};
    const float fresh[n / 2] = {-1, -2, -3, -4};
    fft.forward_real_to_complex(full, n, b.spec, n);

    // Without clearing, the second half of the previous input is still there.
    fft.forward_real_to_complex(fresh, n / 2, b.spec, n);
    const float stale[n] = {-1, -2, -3, -4, 5, 6, 7, 8};
    vellamund_fft reference(n, false);
    reference.forward_real_to_complex(stale, n, want.spec, n);
    for (int m = 0; m < n; ++m) {
        EXPECT_NEAR(b.spec[m].re, want.spec[m].re, 1e-5f);
        EXPECT_NEAR(b.spec[m].im, want.spec[m].im, 1e-5f);
    }

    // Once the scratch is cleared, the same short input is padded with zeros.
    fft.clear_input_scratch();
    fft.forward_real_to_complex(fresh, n / 2, b.spec, n);
    const float padded[n] = {-1, -2, -3, -4, 0, 0, 0, 0};
    reference.forward_real_to_complex(padded, n, want.spec, n);
    for (int m = 0; m < n; ++m) {
        EXPECT_NEAR(b.spec[m].re, want.spec[m].re, 1e-5f);
        EXPECT_NEAR(b.spec[m].im, want.spec[m].im, 1e-5f);
    }
}

TEST_P(fft, size_rounds_down_to_power_of_two_and_count_is_bounded) {
    // A size of 1000 rounds down to 512.
    vellamund_fft fft(1000, true);
    EXPECT_EQ(fft.size(), 512);
    buffers b(512);
    std::vector<float> x(2000, 1.0f);
    // A count beyond the size reads only the first n samples.
    fft.forward_real(x.data(), 2000, b.spec, 512);
    EXPECT_FLOAT_EQ(b.spec[0].re, 512.0f);
}

TEST_P(fft, objects_are_made_and_used_on_many_threads_at_once) {
    // Plans are made under the planner lock; transforms run without one.
    std::vector<std::thread> threads;
    std::vector<double> errors(8, 1.0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &errors] {
            // Threads use sizes of 64, 128, 256 and 512, and even-numbered threads use real plans.
            const int n = 64 << (t % 4);
            double worst = 0.0;
            for (int round = 0; round < 20; ++round) {
                vellamund_fft fft(n, t % 2 == 0);
                std::vector<float> x(n), y(n);
                std::vector<dsp_complex> spec(n);
                for (int i = 0; i < n; ++i) x[i] = std::sin(0.1 * i * (t + 1));
                fft.forward_real(x.data(), n, spec.data(), n);
                fft.inverse_real(spec.data(), y.data(), n);
                for (int i = 0; i < n; ++i) worst = std::max(worst, std::fabs(double(y[i]) - x[i]));
            }
            errors[t] = worst;
        });
    }
    for (auto& th : threads) th.join();
    // errors starts at 1.0, so a thread that never stores its result fails this check.
    for (double e : errors) EXPECT_LT(e, 1e-5);
}

VLM_INSTANTIATE_AT_EVERY_CPU_LEVEL(fft);
