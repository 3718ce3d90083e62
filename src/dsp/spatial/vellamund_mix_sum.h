#pragma once

// Adds one queued block into a planar stereo mix (left and right, n samples
// each) in a single pass: a mono block (channels 1) at 0.70710677 to both
// sides, a two-channel block (planar, 2n floats) channel for channel. A gain
// other than exactly 1 scales the block first, as a scaled copy would have.
void dsp_add_block_to_mix(const float* block, float gain, int channels, float* left, float* right, int n);
