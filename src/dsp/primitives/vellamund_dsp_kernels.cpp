#include "dsp/primitives/vellamund_dsp_kernels.h"

#include "dsp/primitives/vellamund_dsp.h"

#if defined(__AVX512F__)
#include <immintrin.h>
#endif

namespace VLM_KERNEL_NAMESPACE {

namespace {

void multiply_complex(const dsp_complex* a, const dsp_complex* b, dsp_complex* dst, int n) {
    for (int i = 0; i < n; ++i) {
        const float ar = a[i].re, ai = a[i].im, br = b[i].re, bi = b[i].im;
        dst[i].re = ar * br - ai * bi;
        dst[i].im = ar * bi + ai * br;
    }
}

void add_product_complex(const dsp_complex* __restrict a, const dsp_complex* __restrict b, dsp_complex* __restrict acc,
                         int n) {
    // Work on the interleaved floats directly: this shape vectorises as
    // lane-swapped multiplies without gathers.
    const float* __restrict x = &a[0].re;
    const float* __restrict y = &b[0].re;
    float* __restrict z = &acc[0].re;
    for (int i = 0; i < 2 * n; i += 2) {
        const float xr = x[i], xi = x[i + 1], yr = y[i], yi = y[i + 1];
        z[i] += xr * yr - xi * yi;
        z[i + 1] += xr * yi + xi * yr;
    }
}

// A float's square is exact in double, so every level's sums round alike
// whether or not the product is fused into the addition. Sixteen sums keep
// the chains of additions short: two registers at the widest level, eight
// at the baseline.
double sum_of_squares(const float* src, int n) {
    typedef double eight_doubles __attribute__((vector_size(64)));
    eight_doubles low{}, high{};
    int i = 0;
    for (; i + 16 <= n; i += 16) {
#if defined(__AVX512F__)
        // One conversion instruction per eight; the generic conversion
        // takes each half apart.
        const eight_doubles a = eight_doubles(_mm512_maskz_cvtps_pd(0xff, _mm256_loadu_ps(src + i)));
        const eight_doubles b = eight_doubles(_mm512_maskz_cvtps_pd(0xff, _mm256_loadu_ps(src + i + 8)));
#else
        typedef float eight_floats __attribute__((vector_size(32), aligned(4), may_alias));
        const eight_doubles a = __builtin_convertvector(*reinterpret_cast<const eight_floats*>(src + i), eight_doubles);
        const eight_doubles b =
            __builtin_convertvector(*reinterpret_cast<const eight_floats*>(src + i + 8), eight_doubles);
#endif
        low += a * a;
        high += b * b;
    }
    for (; i < n; ++i) low[0] += static_cast<double>(src[i]) * src[i];
    const eight_doubles s = low + high;
    return ((s[0] + s[4]) + (s[1] + s[5])) + ((s[2] + s[6]) + (s[3] + s[7]));
}

}  // namespace

extern const vellamund_dsp_kernels dsp_kernels = {multiply_complex, add_product_complex, sum_of_squares};

}  // namespace VLM_KERNEL_NAMESPACE
