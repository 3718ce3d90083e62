#pragma once

// Adds one queued block into a planar stereo mix (left and right, n samples
// each) in a single pass: a mono block (channels 1) at 0.70710677 to both
// sides, a two-channel block (planar, 2n floats) channel for channel. A gain
// other than exactly 1 scales the block first, as a scaled copy would have.
void dsp_add_block_to_mix(const float* block, float gain, int channels, float* left, float* right, int n);

// One source's block in a plain stereo sum: right is null for a mono block.
struct dsp_mix_term {
    const float* left;
    const float* right;
    float gain;
};

// Writes the plain stereo sum of the terms, in their order, into left and
// right (n samples each): the same samples as zeroing both and adding every
// term with dsp_add_block_to_mix, but every block is read once and each
// output sample written once.
void dsp_sum_blocks_to_mix(const dsp_mix_term* terms, int count, float* left, float* right, int n);
