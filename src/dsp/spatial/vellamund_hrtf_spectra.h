#pragma once

#include <cstddef>

#include "dsp/spatial/tables/vellamund_spatial_tables.h"

// The head-related tables cut into partitions and transformed once per
// library: partition j of an entry is the packed half spectrum (see
// vellamund_half_spectrum_fft) of taps j*B .. j*B+B-1 zero-padded to F, where
// B is the block length, scaled by 1/F so that unscaled inverse transforms
// give the convolution directly; the last partition holds the remaining taps,
// up to F - B + 1. Partitions of one block keep the uniformly partitioned
// convolution exact for 480- and 960-sample blocks too.
//
// Libraries with the same sizes share one set (reference counted): the sets
// are read-only after preparation.
struct vellamund_hrtf_spectra {
    int block_length;      // B, taps per partition
    int fft_size;          // F
    int response_length;   // taps used from every table entry
    int partition_count;   // 1 + ceil((response_length - (F - B + 1)) / B), at least 1
    int partition_floats;  // F: one packed half spectrum
    float* left[vellamund_spatial_tables::hrir_entries];
    float* right[vellamund_spatial_tables::hrir_entries];
    void* storage;  // one block behind all the entries

    const float* entry(int ear, int index) const { return ear == 0 ? left[index] : right[index]; }
    std::size_t bytes() const;
};

// Sizes as the library derives them: block length N, FFT size F, and the
// padded impulse-response length.
const vellamund_hrtf_spectra* vellamund_acquire_hrtf_spectra(int block_length, int fft_size, int response_length);
void vellamund_release_hrtf_spectra(const vellamund_hrtf_spectra* spectra);

// The loudspeaker crosstalk filters, two 1024-tap partitions of every entry as
// packed 2048-point half spectra scaled by 1/2048, in the order left-to-left,
// left-to-right, right-to-left, right-to-right. One set per process.
struct vellamund_speaker_filter_spectra {
    static constexpr int fft_size = 2048;
    static constexpr int partition_length = 1024;
    static constexpr int partition_count = 2;
    float* filters[4][vellamund_spatial_tables::speaker_entries];
    void* storage;
    std::size_t bytes() const;
};

const vellamund_speaker_filter_spectra* vellamund_acquire_speaker_filter_spectra();
void vellamund_release_speaker_filter_spectra(const vellamund_speaker_filter_spectra* spectra);

struct vellamund_spatial_settings;
// The sets a library prepared at start-up.
const vellamund_hrtf_spectra* vellamund_hrtf_spectra_of(const vellamund_spatial_settings* settings);
const vellamund_speaker_filter_spectra* vellamund_speaker_filter_spectra_of(const vellamund_spatial_settings* settings);
