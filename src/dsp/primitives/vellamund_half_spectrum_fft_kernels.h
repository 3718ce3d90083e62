// The half-spectrum transform's per-bin passes, one table per instruction-set
// level (see vellamund_cpu_level.h).
#pragma once

#include "dsp/primitives/vellamund_cpu_level.h"

struct vellamund_half_spectrum_kernels {
    // z: the n/2 interleaved complex values of the half-size transform;
    // scratch: n floats; c, s: cos and sin of 2 pi k / n. Writes the packed
    // half spectrum to re and im (n/2 floats each).
    void (*separate_halves)(const float* z, float* scratch, const float* c, const float* s, float* re, float* im,
                            int half);
    // The inverse's merge of packed re and im into n/2 interleaved complex
    // values z.
    void (*merge_halves)(const float* re, const float* im, const float* c, const float* s, float* z, int half);
    // acc += a x b over one packed half spectrum of n floats.
    void (*add_product)(const float* a, const float* b, float* acc, int n);
};

VLM_DECLARE_KERNELS(vellamund_half_spectrum_kernels, half_spectrum_kernels)
