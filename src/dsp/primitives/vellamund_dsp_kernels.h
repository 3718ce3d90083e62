// The vector operations that run as kernels of each instruction-set level
// (see vellamund_cpu_level.h): the spectral products, the renderers'
// hottest loops, and the energy of a block.
#pragma once

#include "dsp/primitives/vellamund_cpu_level.h"

struct dsp_complex;

struct vellamund_dsp_kernels {
    // dst = a x b; dst may be a or b.
    void (*multiply_complex)(const dsp_complex* a, const dsp_complex* b, dsp_complex* dst, int n);
    // acc += a x b; acc overlaps neither.
    void (*add_product_complex)(const dsp_complex* a, const dsp_complex* b, dsp_complex* acc, int n);
    // See dsp_sum_of_squares.
    double (*sum_of_squares)(const float* src, int n);
};

VLM_DECLARE_KERNELS(vellamund_dsp_kernels, dsp_kernels)
