#include "dsp/primitives/vellamund_half_spectrum_fft.h"

#include <fftw3.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <new>

#include "dsp/primitives/vellamund_dsp.h"
#include "dsp/primitives/vellamund_fft.h"
#include "dsp/primitives/vellamund_simd.h"

// A real transform of size n is done as a complex one of size n/2 on the even
// and odd samples taken as real and imaginary parts, with one pass that
// separates (forward) or merges (inverse) the two halves' spectra. FFTW's own
// real transforms with estimated plans run at about half the speed of its
// complex ones of half the size, and measured plans cost hundreds of
// milliseconds per size to make; estimated complex plans are made in
// microseconds and beat both.

namespace {

fftwf_complex* as_complex(float* p) { return reinterpret_cast<fftwf_complex*>(p); }

// z: the n/2 interleaved complex values of the half-size transform; scratch:
// n floats. Writes the packed half spectrum to re and im (n/2 floats each).
VLM_CLONES_AVX2 void separate_halves(const float* __restrict z, float* __restrict scratch, const float* __restrict c,
                                     const float* __restrict s, float* __restrict re, float* __restrict im, int half) {
    // Split first: the loop below then reads both ends as plain arrays.
    float* __restrict zr = scratch;
    float* __restrict zi = scratch + half;
    for (int k = 0; k < half; ++k) {
        zr[k] = z[2 * k];
        zi[k] = z[2 * k + 1];
    }
    // Z = E + iO, with E and O the spectra of the even and odd samples:
    // X[k] = E[k] + e^(-2 pi i k / n) O[k], E[k] = (Z[k] + conj Z[h-k]) / 2,
    // O[k] = (Z[k] - conj Z[h-k]) / 2i.
    for (int k = 1; k < half; ++k) {
        const float ar = zr[k], ai = zi[k];
        const float br = zr[half - k], bi = zi[half - k];
        const float er = 0.5f * (ar + br), ei = 0.5f * (ai - bi);
        const float orr = 0.5f * (ai + bi), oi = 0.5f * (br - ar);
        re[k] = er + c[k] * orr + s[k] * oi;
        im[k] = ei + c[k] * oi - s[k] * orr;
    }
    re[0] = zr[0] + zi[0];  // DC
    im[0] = zr[0] - zi[0];  // Nyquist, real
}

// The inverse's merge: Z[k] = (X[k] + conj X[h-k]) + i e^(2 pi i k / n)
// (X[k] - conj X[h-k]), written interleaved to z.
VLM_CLONES_AVX2 void merge_halves(const float* __restrict re, const float* __restrict im, const float* __restrict c,
                                  const float* __restrict s, float* __restrict z, int half) {
    for (int k = 1; k < half; ++k) {
        const float ar = re[k], ai = im[k];
        const float br = re[half - k], bi = -im[half - k];
        const float sr = ar + br, si = ai + bi;
        const float dr = ar - br, di = ai - bi;
        const float pr = dr * c[k] - di * s[k], pi = dr * s[k] + di * c[k];
        z[2 * k] = sr - pi;
        z[2 * k + 1] = si + pr;
    }
    z[0] = re[0] + im[0];
    z[1] = re[0] - im[0];
}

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
    separate_halves(bins, time, twiddles, twiddles + half, dst, dst + half, half);
}

void vellamund_half_spectrum_fft::inverse(const float* src, float* dst) {
    const int half = n / 2;
    // The inverse of size n/2 of the merged spectrum holds the even samples
    // in its real parts and the odd ones in its imaginary parts: x in order.
    merge_halves(src, src + half, twiddles, twiddles + half, bins, half);
    float* out = (dst == bins || !aligned_like_scratch(dst)) ? time : dst;
    fftwf_execute_dft(static_cast<fftwf_plan>(inverse_plan), as_complex(bins), as_complex(out));
    if (out != dst) std::memcpy(dst, out, sizeof(float) * size_t(n));
}

void vellamund_half_spectrum_fft::inverse_add(const float* src, float* acc) {
    inverse(src, time);
    for (int i = 0; i < n; ++i) acc[i] += time[i];
}

void dsp_add_product_half_spectrum(const float* __restrict a, const float* __restrict b, float* __restrict acc, int n) {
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
