/*
 * Checks a caller's library configuration and turns it into the engine's processing sizes.
 * vellamund_internal_number_frames converts the output block to its length at the internal rate,
 * and vellamund_check_library_configuration accepts only whole blocks of listed sizes.
 * from_configuration then relies on that check having passed, and the settings it returns carry
 * the spatial sizes derived from that block.
 */
#include "core/vellamund_dsp_settings.h"

#include "base/vellamund_exception.h"
#include "base/vellamund_constants.h"

namespace {

// The block sizes accepted at the internal rate: at 48000 Hz, 480 and 960 are 10 and 20 ms.
bool is_accepted_block(int block) { return block == 480 || block == 512 || block == 960 || block == 1024; }

}  // namespace

int vellamund_internal_number_frames(int output_sampling_rate, int output_number_frames) {
    // A zero or negative rate returns block 0 instead of dividing by it; 0 is never an accepted
    // block, so the check then refuses the configuration.
    if (output_sampling_rate <= 0) {
        return 0;
    }
    const float ratio = static_cast<float>(vellamund_internal_sampling_rate) / static_cast<float>(output_sampling_rate);
    // Example: 160 frames at 16000 Hz gives ratio 3.0 and block 480; 256 frames at 24000 Hz gives
    // block 512.
    const float block = static_cast<float>(output_number_frames) * ratio;
    // Guard the conversion: a float beyond int range has no defined int value.
    if (!(block > -2147483648.0f && block < 2147483648.0f)) {
        return 0;
    }
    return static_cast<int>(block);
}

void vellamund_check_library_configuration(const vlm_library_configuration& configuration) {
    const int rate = configuration.output_sampling_rate;
    if (rate != 8000 && rate != 16000 && rate != 24000 && rate != 32000 && rate != 48000) {
        throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_SAMPLE_RATE,
                                  "You provided %i but you must choose a sampling rate of either "
                                  "8000, 16000, 24000, 32000, or 48000",
                                  rate);
    }
    const int frames = configuration.output_number_frames;
    const int block = vellamund_internal_number_frames(rate, frames);
    // The block must also be whole: 683 frames at 32000 Hz would make 1024.5
    // samples at 48000 Hz, which no resampler can deliver block by block.
    const bool whole = (static_cast<long long>(frames) * vellamund_internal_sampling_rate) % rate == 0;
    // The message suggests only the 10 and 20 ms sizes, e.g. 160 or 320 frames at 16000 Hz,
    // although blocks of 512 or 1024 also pass.
    if (!is_accepted_block(block) || !whole) {
        throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_DATA_LENGTH,
                                  "You configured number of output frames to %i but you must choose an output number "
                                  "of frames corresponding to 10 or 20 milliseconds in length. Based on your chosen "
                                  "sampling rate of %i this would be either %i frames or %i frames.",
                                  frames, rate, static_cast<int>(rate * 0.01), static_cast<int>(rate * 0.02));
    }
    const int channels = configuration.output_number_channels;
    // Only mono and stereo output are accepted.
    if (channels != 1 && channels != 2) {
        throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_NUM_CHANNELS,
                                  "You provided %i but you must choose either 1 or 2 for output "
                                  "number of channels",
                                  channels);
    }
    const int quality = configuration.spatial_quality;
    // Spatial quality must lie in the closed range 1 to 5.
    if (quality < 1 || quality > 5) {
        throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_SPATIAL_QUALITY,
                                  "You provided %i but you must choose a spatial quality between "
                                  "1 and 5",
                                  quality);
    }
}

vellamund_dsp_settings vellamund_dsp_settings::from_configuration(const vlm_library_configuration& configuration) {
    vellamund_dsp_settings settings;
    const int block =
        vellamund_internal_number_frames(configuration.output_sampling_rate, configuration.output_number_frames);
    // Only the vellamund_spatial_settings base of settings is overwritten; configuration is filled
    // in on the next line.
    static_cast<vellamund_spatial_settings&>(settings) =
        vellamund_spatial_settings::for_block(block, configuration.spatial_quality);
    settings.configuration = configuration;
    return settings;
}
