// The input bound as a kernel of each instruction-set level (see
// dsp/primitives/vellamund_cpu_level.h).
#pragma once

#include "dsp/primitives/vellamund_cpu_level.h"

struct vellamund_input_bound_kernels {
    // As vellamund_bound_input.
    void (*bound)(const float* src, float* dst, int n, float headroom);
};

VLM_DECLARE_KERNELS(vellamund_input_bound_kernels, input_bound_kernels)
