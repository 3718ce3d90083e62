#pragma once

#include "dsp/vellamund_half_spectrum_fft.h"

// A talker's blocks transformed once for every listener that renders them
// binaurally: the packed half spectra of the renderer's two frames (the
// previous block, and the previous block's second half followed by this
// block's first half, each zero-padded to F). Blocks are numbered so that a
// listener uses the spectra only when the previous block it rendered is the
// one these were made with.
class vellamund_block_spectra {
public:
    vellamund_block_spectra(int frames, int fft_size);
    ~vellamund_block_spectra();
    vellamund_block_spectra(const vellamund_block_spectra&) = delete;
    vellamund_block_spectra& operator=(const vellamund_block_spectra&) = delete;

    // Transforms the next mono block of N samples.
    void transform(const float* block);
    // 2F floats: spectrum A then spectrum B.
    const float* get_spectra() const { return spectra; }
    unsigned get_sequence() const { return sequence; }
    int get_fft_size() const { return fft_size; }

private:
    int frames;
    int fft_size;
    unsigned sequence = 0;
    float* frame_a;  // the previous block, zero-padded
    float* frame_b;
    float* spectra;
    vellamund_half_spectrum_fft fft;
};
