#include "dsp/spatial/vellamund_mix_sum.h"

#include "dsp/spatial/vellamund_mix_sum_kernels.h"

// Kept apart from the mixer: the kernels run at the level in force, and the
// mixer's locking stays visible to the thread checker.
void dsp_add_block_to_mix(const float* block, float gain, int channels, float* left, float* right, int n) {
    VLM_KERNELS(mix_sum_kernels).add_block_to_mix(block, gain, channels, left, right, n);
}

void dsp_sum_blocks_to_mix(const dsp_mix_term* terms, int count, float* left, float* right, int n) {
    VLM_KERNELS(mix_sum_kernels).sum_blocks_to_mix(terms, count, left, right, n);
}
