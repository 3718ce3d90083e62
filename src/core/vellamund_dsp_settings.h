// The library's configuration with the processing sizes derived from it,
// shared read-only by rooms, participants, mixers and renderers.
#ifndef VELLAMUND_DSP_SETTINGS_H
#define VELLAMUND_DSP_SETTINGS_H

#include "dsp/spatial/vellamund_spatial_settings.h"
#include "vellamund.h"

// The engine's block at 48000 Hz for an output rate and frame count:
// frames x (48000 / rate) in single precision, truncated toward zero.
int vellamund_internal_number_frames(int output_sampling_rate, int output_number_frames);

// Throws vellamund_exception (at ERROR) for the first configuration value
// that is not accepted: rate, then frame count, channels, spatial quality.
void vellamund_check_library_configuration(const vlm_library_configuration& configuration);

// The spatial sizes and spectra (the part the spatial stages read) with the
// configuration they were derived from.
struct vellamund_dsp_settings : vellamund_spatial_settings {
    // The caller's configuration, unchanged.
    vlm_library_configuration configuration{};

    // Copies a configuration that vellamund_check_library_configuration
    // accepted and derives the sizes.
    static vellamund_dsp_settings from_configuration(const vlm_library_configuration& configuration);
};

#endif  // VELLAMUND_DSP_SETTINGS_H
