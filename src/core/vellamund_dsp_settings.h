// The library's configuration with the processing sizes derived from it,
// shared read-only by rooms, participants, mixers and renderers.
#ifndef VELLAMUND_DSP_SETTINGS_H
#define VELLAMUND_DSP_SETTINGS_H

#include "vellamund.h"

struct vellamund_hrtf_spectra;
struct vellamund_speaker_filter_spectra;

// The engine's block at 48000 Hz for an output rate and frame count:
// frames x (48000 / rate) in single precision, truncated toward zero.
int vellamund_internal_number_frames(int output_sampling_rate, int output_number_frames);

// Throws vellamund_exception (at ERROR) for the first configuration value
// that is not accepted: rate, then frame count, channels, spatial quality.
void vellamund_check_library_configuration(const vlm_library_configuration& configuration);

struct vellamund_dsp_settings {
    // The caller's configuration, unchanged.
    vlm_library_configuration configuration{};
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
    // (dsp/vellamund_hrtf_spectra.h), read without a lock by every renderer
    // and loudspeaker processor; the library prepares them at start-up and
    // frees them at tear-down. Sets with equal sizes are shared between
    // libraries; freeing twice is harmless.
    const vellamund_hrtf_spectra* hrtf_spectra = nullptr;
    const vellamund_speaker_filter_spectra* speaker_filter_spectra = nullptr;
    void prepare_hrtf_spectra();
    void free_hrtf_spectra();
    void prepare_speaker_filter_spectra();
    void free_speaker_filter_spectra();

    // Copies a configuration that vellamund_check_library_configuration
    // accepted and derives the sizes.
    static vellamund_dsp_settings from_configuration(const vlm_library_configuration& configuration);
};

#endif  // VELLAMUND_DSP_SETTINGS_H
