#include "dsp/primitives/vellamund_half_spectrum_fft.h"

#include <fftw3.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <new>

#include "dsp/primitives/vellamund_dsp.h"
#include "dsp/primitives/vellamund_fft.h"
#include "dsp/primitives/vellamund_half_spectrum_fft_kernels.h"

// A real transform of size n is done as a complex one of size n/2 on the even
// and odd samples taken as real and imaginary parts, with one pass that
// separates (forward) or merges (inverse) the two halves' spectra. FFTW's own
// real transforms with estimated plans run at about half the speed of its
// complex ones of half the size, and measured plans cost hundreds of
// milliseconds per size to make; estimated complex plans are made in
// microseconds and beat both.

namespace {

fftwf_complex* as_complex(float* p) { return reinterpret_cast<fftwf_complex*>(p); }

}  // namespace

vellamund_half_spectrum_fft::vellamund_half_spectrum_fft(int size) : n(size) {
    const int half = n / 2;
    try {
        time = dsp_malloc_float(n);
        bins = dsp_malloc_float(n + 2);
        twiddles = dsp_malloc_float(n);
        dsp_zero(time, n);
        dsp_zero(bins, n + 2);
        // cos and sin of 2 pi k / n, k < n/2, rounded once from double
        for (int k = 0; k < half; ++k) {
            const double angle = 2.0 * M_PI * double(k) / double(n);
            twiddles[k] = float(std::cos(angle));
            twiddles[half + k] = float(std::sin(angle));
        }
        std::lock_guard<std::mutex> lock(vellamund_fft_planner_mutex());
        forward_plan = fftwf_plan_dft_1d(half, as_complex(time), as_complex(bins), FFTW_FORWARD, FFTW_ESTIMATE);
        inverse_plan = fftwf_plan_dft_1d(half, as_complex(bins), as_complex(time), FFTW_BACKWARD, FFTW_ESTIMATE);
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
    dsp_free(twiddles);
}

bool vellamund_half_spectrum_fft::aligned_like_scratch(const float* p) const {
    return fftwf_alignment_of(const_cast<float*>(p)) == fftwf_alignment_of(time);
}

void vellamund_half_spectrum_fft::forward(const float* src, int count, float* dst) {
    std::memcpy(time, src, sizeof(float) * size_t(count));
    if (count < n) std::memset(time + count, 0, sizeof(float) * size_t(n - count));
    forward_padded(time, dst);
}

void vellamund_half_spectrum_fft::forward_padded(const float* src, float* dst) {
    const int half = n / 2;
    // The plan was made on the scratch: other input must share its SIMD
    // alignment. Out-of-place complex plans leave their input intact.
    if (src != time && !aligned_like_scratch(src)) {
        std::memcpy(time, src, sizeof(float) * size_t(n));
        src = time;
    }
    fftwf_execute_dft(static_cast<fftwf_plan>(forward_plan), as_complex(const_cast<float*>(src)), as_complex(bins));
    // The input is no longer needed: the scratch is free even when it was
    // the input.
    VLM_KERNELS(half_spectrum_kernels).separate_halves(bins, time, twiddles, twiddles + half, dst, dst + half, half);
}

void vellamund_half_spectrum_fft::inverse(const float* src, float* dst) {
    const int half = n / 2;
    // The inverse of size n/2 of the merged spectrum holds the even samples
    // in its real parts and the odd ones in its imaginary parts: x in order.
    VLM_KERNELS(half_spectrum_kernels).merge_halves(src, src + half, twiddles, twiddles + half, bins, half);
    float* out = (dst == bins || !aligned_like_scratch(dst)) ? time : dst;
    fftwf_execute_dft(static_cast<fftwf_plan>(inverse_plan), as_complex(bins), as_complex(out));
    if (out != dst) std::memcpy(dst, out, sizeof(float) * size_t(n));
}

void vellamund_half_spectrum_fft::inverse_add(const float* src, float* acc) {
    inverse(src, time);
    for (int i = 0; i < n; ++i) acc[i] += time[i];
}

void dsp_add_product_half_spectrum(const float* a, const float* b, float* acc, int n) {
    VLM_KERNELS(half_spectrum_kernels).add_product(a, b, acc, n);
}
