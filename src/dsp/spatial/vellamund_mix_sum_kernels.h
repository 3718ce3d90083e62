// The plain stereo sums, compiled once per instruction-set level (see
// vellamund_cpu_level.h); every level gives the same samples.
#pragma once

#include "dsp/primitives/vellamund_cpu_level.h"

struct dsp_mix_term;

struct vellamund_mix_sum_kernels {
    // See dsp_add_block_to_mix and dsp_sum_blocks_to_mix.
    void (*add_block_to_mix)(const float* block, float gain, int channels, float* left, float* right, int n);
    void (*sum_blocks_to_mix)(const dsp_mix_term* terms, int count, float* left, float* right, int n);
};

VLM_DECLARE_KERNELS(vellamund_mix_sum_kernels, mix_sum_kernels)
