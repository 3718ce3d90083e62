#include "dsp/primitives/vellamund_half_spectrum_fft.h"

#include <fftw3.h>

#include <cstring>
#include <mutex>
#include <new>

#include "dsp/primitives/vellamund_dsp.h"
#include "dsp/primitives/vellamund_fft.h"


vellamund_half_spectrum_fft::vellamund_half_spectrum_fft(int size) : n(size) {
    try {
        time = dsp_malloc_float(n);
        // interleaved n/2 + 1 bins for FFTW's own real transforms (its fastest
        // form); unpacked from and into the split half spectrum around them
        bins = dsp_malloc_float(n + 2);
        dsp_zero(time, n);
        dsp_zero(bins, n + 2);
        std::lock_guard<std::mutex> lock(vellamund_fft_planner_mutex());
        auto* complex_bins = reinterpret_cast<fftwf_complex*>(bins);
        forward_plan = fftwf_plan_dft_r2c_1d(n, time, complex_bins, FFTW_ESTIMATE);
        inverse_plan = fftwf_plan_dft_c2r_1d(n, complex_bins, time, FFTW_ESTIMATE);
        if (!forward_plan || !inverse_plan) throw std::bad_alloc();
    } catch (...) {
        release();
        throw;
    }
}

vellamund_half_spectrum_fft::~vellamund_half_spectrum_fft() { release(); }

void vellamund_half_spectrum_fft::release() {
    {
        std::lock_guard<std::mutex> lock(vellamund_fft_planner_mutex());
        if (forward_plan) fftwf_destroy_plan(static_cast<fftwf_plan>(forward_plan));
        if (inverse_plan) fftwf_destroy_plan(static_cast<fftwf_plan>(inverse_plan));
    }
    dsp_free(time);
    dsp_free(bins);
}

void vellamund_half_spectrum_fft::forward(const float* src, int count, float* dst) {
    std::memcpy(time, src, sizeof(float) * size_t(count));
    if (count < n) std::memset(time + count, 0, sizeof(float) * size_t(n - count));
    forward_padded(time, dst);
}

void vellamund_half_spectrum_fft::forward_padded(const float* src, float* dst) {
    const int half = n / 2;
    // r2c plans leave their input intact
    fftwf_execute_dft_r2c(static_cast<fftwf_plan>(forward_plan), const_cast<float*>(src),
                          reinterpret_cast<fftwf_complex*>(bins));
    float* re = dst;
    float* im = dst + half;
    for (int k = 0; k < half; ++k) {
        re[k] = bins[2 * k];
        im[k] = bins[2 * k + 1];
    }
    im[0] = bins[n];  // Nyquist, real
}

void vellamund_half_spectrum_fft::inverse(const float* src, float* dst) {
    const int half = n / 2;
    const float* re = src;
    const float* im = src + half;
    for (int k = 0; k < half; ++k) {
        bins[2 * k] = re[k];
        bins[2 * k + 1] = im[k];
    }
    bins[1] = 0.0f;
    bins[n] = im[0];
    bins[n + 1] = 0.0f;
    fftwf_execute_dft_c2r(static_cast<fftwf_plan>(inverse_plan), reinterpret_cast<fftwf_complex*>(bins), dst);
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
    cr[0] = dc;
    ci[0] = nyquist;
}
