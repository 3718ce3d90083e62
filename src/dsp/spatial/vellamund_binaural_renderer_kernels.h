// The binaural renderer's convolution kernels and the compact filter
// builder, one table per instruction-set level (see vellamund_cpu_level.h).
// Callers outside the renderer use the dsp_ functions of
// vellamund_binaural_renderer.h, which call the level in force.
#pragma once

#include <cstddef>

#include "dsp/primitives/vellamund_cpu_level.h"

// One source's share of the convolution: its frames' spectra A and B (scaled
// by gain) and its ears' filter spectra, interleaved.
struct vellamund_binaural_term {
    const float* a;
    const float* b;
    const float* filter;
    float gain;
};

// The same with the filter in the compact format (see
// dsp_compact_binaural_filter).
struct vellamund_binaural_compact_term {
    const float* a;
    const float* b;
    const unsigned char* filter;
    float gain;
};

struct vellamund_binaural_kernels {
    // dsp_add_products_binaural_sources.
    void (*add_products_sources)(const vellamund_binaural_term* terms, int count, std::size_t filter_offset,
                                 float* a_left, float* a_right, float* b_left, float* b_right, int n);
    // dsp_compact_binaural_filter.
    void (*compact_filter)(const float* left, const float* right, unsigned char* dst, int count, int n);
    // dsp_add_products_binaural_compact_lines (one partition: the lines are
    // the slots, for dsp_add_products_binaural_compact).
    void (*add_products_compact)(const vellamund_binaural_compact_term* terms, int count, std::size_t filter_offset,
                                 int partitions, int first, float* a_left, float* a_right, float* b_left,
                                 float* b_right, int n);
    // dsp_add_products_binaural_compact_single_lines (and, for one
    // partition, dsp_add_products_binaural_compact_single).
    void (*add_products_compact_single)(const vellamund_binaural_compact_term* terms, int count,
                                        std::size_t filter_offset, int partitions, int first, float* left, float* right,
                                        int n);
};

VLM_DECLARE_KERNELS(vellamund_binaural_kernels, binaural_kernels)
