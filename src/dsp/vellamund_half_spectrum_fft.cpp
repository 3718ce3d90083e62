/*
 * Wraps a single-precision FFTW real transform of size n behind a packed half-spectrum layout of n
 * floats: the real parts of bins 0 to n/2-1, then their imaginary parts, with the imaginary slot
 * of bin 0 (always zero for real input) carrying the Nyquist bin's real part. The constructor
 * plans both directions under a process-wide planner lock. forward, inverse and inverse_add then
 * work through the instance's own time and split-spectrum buffers, so one instance serves one
 * caller at a time. The inverse is FFTW's unnormalised one, so a round trip returns the input
 * times n.
 */
#include "dsp/vellamund_half_spectrum_fft.h"

#include <fftw3.h>

#include <cstring>
#include <mutex>

#include "dsp/vellamund_dsp.h"

namespace {
// The FFTW planner is not reentrant; executing a plan is. Other FFT users in
// the process plan under their own lock, so FFTW is also asked to serialise
// every planner call itself.
std::mutex& planner_mutex() {
    static std::mutex m;
    static std::once_flag once;
    // call_once switches on FFTW's own planner locking exactly once, before the first plan is
    // made.
    std::call_once(once, [] { fftwf_make_planner_thread_safe(); });
    return m;
}
}  // namespace

vellamund_half_spectrum_fft::vellamund_half_spectrum_fft(int size) : n(size) {
    time = dsp_malloc_float(n);
    real_part = dsp_malloc_float(n / 2 + 1);
    imag_part = dsp_malloc_float(n / 2 + 1);
    dsp_zero(time, n);
    dsp_zero(real_part, n / 2 + 1);
    dsp_zero(imag_part, n / 2 + 1);
    fftwf_iodim dim{n, 1, 1};
    std::lock_guard<std::mutex> lock(planner_mutex());
    forward_plan = fftwf_plan_guru_split_dft_r2c(1, &dim, 0, nullptr, time, real_part, imag_part,
                                                 FFTW_ESTIMATE | FFTW_PRESERVE_INPUT);
    inverse_plan = fftwf_plan_guru_split_dft_c2r(1, &dim, 0, nullptr, real_part, imag_part, time, FFTW_ESTIMATE);
}

vellamund_half_spectrum_fft::~vellamund_half_spectrum_fft() {
    {
        std::lock_guard<std::mutex> lock(planner_mutex());
        fftwf_destroy_plan(static_cast<fftwf_plan>(forward_plan));
        fftwf_destroy_plan(static_cast<fftwf_plan>(inverse_plan));
    }
    dsp_free(time);
    dsp_free(real_part);
    dsp_free(imag_part);
}

// count must not exceed n; the rest of the frame is zero-padded, e.g. n 2048 and count 1024 leave
// 1024 zeros.
void vellamund_half_spectrum_fft::forward(const float* src, int count, float* dst) {
    const int half = n / 2;
    std::memcpy(time, src, sizeof(float) * size_t(count));
    if (count < n) std::memset(time + count, 0, sizeof(float) * size_t(n - count));
    fftwf_execute_split_dft_r2c(static_cast<fftwf_plan>(forward_plan), time, real_part, imag_part);
    std::memcpy(dst, real_part, sizeof(float) * size_t(half));
    std::memcpy(dst + half, imag_part, sizeof(float) * size_t(half));
    dst[half] = real_part[half];
}

void vellamund_half_spectrum_fft::inverse(const float* src, float* dst) {
    const int half = n / 2;
    std::memcpy(real_part, src, sizeof(float) * size_t(half));
    std::memcpy(imag_part, src + half, sizeof(float) * size_t(half));
    real_part[half] = src[half];
    // src[half] held the Nyquist real part, not bin 0's imaginary part; both edge bins of a real
    // signal have no imaginary part.
    imag_part[0] = 0.0f;
    imag_part[half] = 0.0f;
    fftwf_execute_split_dft_c2r(static_cast<fftwf_plan>(inverse_plan), real_part, imag_part, dst);
}

void vellamund_half_spectrum_fft::inverse_add(const float* src, float* acc) {
    inverse(src, time);
    for (int i = 0; i < n; ++i) acc[i] += time[i];
}

void dsp_add_product_half_spectrum(const float* __restrict a, const float* __restrict b, float* __restrict acc,
                                   int n) {
    const int half = n / 2;
    const float* ar = a;
    const float* ai = a + half;
    const float* br = b;
    const float* bi = b + half;
    float* cr = acc;
    float* ci = acc + half;
    // Bin 0 holds two real values: DC and Nyquist.
    const float dc = cr[0] + ar[0] * br[0];
    const float nyquist = ci[0] + ai[0] * bi[0];
    for (int k = 0; k < half; ++k) {
        const float re = ar[k] * br[k] - ai[k] * bi[k];
        const float im = ar[k] * bi[k] + ai[k] * br[k];
        cr[k] += re;
        ci[k] += im;
    }
    // Puts back the two reals that the loop's complex formula mixed: with DC 2 and 4 and Nyquist 3
    // and 5, the loop adds 2*4 - 3*5 = -7 to cr[0], where DC needs 8 and Nyquist needs 15.
    cr[0] = dc;
    ci[0] = nyquist;
}
