// Start-up preparation of the spatial spectra held by vellamund_spatial_settings.
#include "dsp/spatial/vellamund_spatial_settings.h"
#include "dsp/spatial/vellamund_hrtf_spectra.h"

// Acquired for this settings' N, fft_size and padded_length; a second call keeps the set already
// held.
void vellamund_spatial_settings::prepare_hrtf_spectra() {
    if (hrtf_spectra) return;
    hrtf_spectra = vellamund_acquire_hrtf_spectra(internal_number_frames, fft_size, padded_length);
}

// The pointer is nulled after release, so a later prepare acquires again.
void vellamund_spatial_settings::free_hrtf_spectra() {
    vellamund_release_hrtf_spectra(hrtf_spectra);
    hrtf_spectra = nullptr;
}

void vellamund_spatial_settings::prepare_speaker_filter_spectra() {
    if (speaker_filter_spectra) return;
    speaker_filter_spectra = vellamund_acquire_speaker_filter_spectra();
}

void vellamund_spatial_settings::free_speaker_filter_spectra() {
    vellamund_release_speaker_filter_spectra(speaker_filter_spectra);
    speaker_filter_spectra = nullptr;
}

const vellamund_hrtf_spectra* vellamund_hrtf_spectra_of(const vellamund_spatial_settings* settings) {
    return settings->hrtf_spectra;
}

// Accessors for code holding only a settings pointer; the speaker processor's constructor reads
// the loudspeaker set this way, and it is null until prepare_speaker_filter_spectra has run.
const vellamund_speaker_filter_spectra* vellamund_speaker_filter_spectra_of(
    const vellamund_spatial_settings* settings) {
    return settings->speaker_filter_spectra;
}
