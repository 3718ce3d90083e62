// Processing settings for engine tests that build rooms and participants
// without a library.
#pragma once

#include "core/vellamund_dsp_settings.h"
#include "vellamund.h"

namespace engine_test {

// The library's processing settings with the spectra that mixers and
// loudspeaker processors read, as the library prepares them.
struct prepared_settings : vellamund_dsp_settings {
    explicit prepared_settings(const vlm_library_configuration& c)
        : vellamund_dsp_settings(vellamund_dsp_settings::from_configuration(c)) {
        prepare_hrtf_spectra();
        prepare_speaker_filter_spectra();
    }
    ~prepared_settings() {
        free_hrtf_spectra();
        free_speaker_filter_spectra();
    }
    prepared_settings(const prepared_settings&) = delete;
    prepared_settings& operator=(const prepared_settings&) = delete;
};

inline vlm_participant_configuration configuration(int rate, int channels, int type) {
    vlm_participant_configuration p{};
    p.input_sampling_rate = rate;
    p.input_number_channels = channels;
    p.type = static_cast<vlm_participant_type>(type);
    return p;
}

inline vlm_library_configuration library_configuration(int rate, int frames) {
    vlm_library_configuration c{};
    c.output_sampling_rate = rate;
    c.output_number_frames = frames;
    c.output_number_channels = 2;
    c.interleaved = false;
    c.spatial_quality = 1;
    return c;
}

}  // namespace engine_test
