#include "dsp/primitives/vellamund_dsp_kernels.h"

#include "dsp/primitives/vellamund_dsp.h"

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

}  // namespace

extern const vellamund_dsp_kernels dsp_kernels = {multiply_complex, add_product_complex};

}  // namespace VLM_KERNEL_NAMESPACE
