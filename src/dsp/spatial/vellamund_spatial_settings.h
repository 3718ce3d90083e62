// The sizes of the spatial stages' partitioned convolution for one block
// length and spatial quality, and the spectra prepared for them. Set once when
// a library starts and read without a lock by every renderer and loudspeaker
// processor after that.
#ifndef VELLAMUND_SPATIAL_SETTINGS_H
#define VELLAMUND_SPATIAL_SETTINGS_H

struct vellamund_hrtf_spectra;
struct vellamund_speaker_filter_spectra;

struct vellamund_spatial_settings {
    // N: the engine's block length at 48000 Hz (480, 512, 960 or 1024).
    int internal_number_frames = 0;
    // 512 x 2^(spatial_quality - 1) taps.
    int impulse_response_length = 0;
    // Partitioned convolution: fft_size = 2 x P (P = N rounded up to a power
    // of two), padded_length = max(L, P), partition_count = padded_length / P.
    int fft_size = 0;
    int padded_length = 0;
    int partition_count = 0;

    // The prepared head-related spectra and loudspeaker filter spectra
    // (dsp/spatial/vellamund_hrtf_spectra.h); the library prepares them at
    // start-up and frees them at tear-down. Sets with equal sizes are shared
    // between libraries; freeing twice is harmless.
    const vellamund_hrtf_spectra* hrtf_spectra = nullptr;
    const vellamund_speaker_filter_spectra* speaker_filter_spectra = nullptr;
    void prepare_hrtf_spectra();
    void free_hrtf_spectra();
    void prepare_speaker_filter_spectra();
    void free_speaker_filter_spectra();

    // The sizes for a block of N samples and a spatial quality of 1 to 5;
    // nothing prepared yet.
    static vellamund_spatial_settings for_block(int internal_number_frames, int spatial_quality);
};

#endif  // VELLAMUND_SPATIAL_SETTINGS_H
