// Processing settings for engine tests that build rooms and participants
// without a library.
#pragma once

#include "../engine_test_configurations.h"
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

}  // namespace engine_test
