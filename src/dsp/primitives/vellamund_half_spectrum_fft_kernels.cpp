#include "dsp/primitives/vellamund_half_spectrum_fft_kernels.h"

namespace VLM_KERNEL_NAMESPACE {

namespace {

void separate_halves(const float* __restrict z, float* __restrict scratch, const float* __restrict c,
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

// Z[k] = (X[k] + conj X[h-k]) + i e^(2 pi i k / n) (X[k] - conj X[h-k]),
// written interleaved to z.
void merge_halves(const float* __restrict re, const float* __restrict im, const float* __restrict c,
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

void add_product(const float* __restrict a, const float* __restrict b, float* __restrict acc, int n) {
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

}  // namespace

extern const vellamund_half_spectrum_kernels half_spectrum_kernels = {separate_halves, merge_halves, add_product};

}  // namespace VLM_KERNEL_NAMESPACE
