/*
 * Portable entry of the denoiser's kernel table. accumulate_twiddled walks n bins in runs of
 * sub_size; each run restarts r at its first element and adds t x r in complex arithmetic to acc.
 * The table is defined inside the namespace chosen for this instruction-set level.
 */
#include "denoise/vellamund_dfn_kernels.h"

namespace VLM_KERNEL_NAMESPACE {

namespace {

void accumulate_twiddled(const float* t_re, const float* t_im, const float* r_re, const float* r_im, float* acc_re,
                         float* acc_im, int n, int sub_size) {
    // Example n = 241, sub_size = 32: runs start at 0, 32, …, 224, and the last run has 241 - 224
    // = 17 bins.
    for (int k0 = 0; k0 < n; k0 += sub_size) {
        const int len = n - k0 < sub_size ? n - k0 : sub_size;
        const float* tr = t_re + k0;
        const float* ti = t_im + k0;
        float* ar = acc_re + k0;
        // acc_im is tested once per run rather than once per bin; without it only the real part is
        // accumulated.
        if (acc_im) {
            float* ai = acc_im + k0;
            for (int k = 0; k < len; ++k) {
                ar[k] += tr[k] * r_re[k] - ti[k] * r_im[k];
                ai[k] += tr[k] * r_im[k] + ti[k] * r_re[k];
            }
        } else {
            for (int k = 0; k < len; ++k) ar[k] += tr[k] * r_re[k] - ti[k] * r_im[k];
        }
    }
}

}  // namespace

extern const vellamund_dfn_kernels dfn_kernels = {accumulate_twiddled};

}  // namespace VLM_KERNEL_NAMESPACE
