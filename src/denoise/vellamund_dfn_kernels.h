// The neural denoiser's transform kernels, one table per instruction-set
// level (see dsp/primitives/vellamund_cpu_level.h).
#pragma once

#include "dsp/primitives/vellamund_cpu_level.h"

struct vellamund_dfn_kernels {
    // acc += t x r over n bins, complex, in runs of sub_size bins that each
    // restart r; acc_im null: the real part only.
    void (*accumulate_twiddled)(const float* t_re, const float* t_im, const float* r_re, const float* r_im,
                                float* acc_re, float* acc_im, int n, int sub_size);
};

VLM_DECLARE_KERNELS(vellamund_dfn_kernels, dfn_kernels)
