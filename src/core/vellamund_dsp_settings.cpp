#include "core/vellamund_dsp_settings.h"

#include "base/vellamund_exception.h"

namespace {

bool is_power_of_two(int value) {
    return value > 0 && (value & (value - 1)) == 0;
}

int next_power_of_two(int value) {
    int power = 1;
    while (power < value) {
        power <<= 1;
    }
    return power;
}

bool is_accepted_block(int block) {
    return block == 480 || block == 512 || block == 960 || block == 1024;
}

}  // namespace

int vellamund_internal_number_frames(int output_sampling_rate, int output_number_frames) {
    if (output_sampling_rate <= 0) {
        return 0;
    }
    const float ratio = 48000.0f / static_cast<float>(output_sampling_rate);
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
    const bool whole = (static_cast<long long>(frames) * 48000) % rate == 0;
    if (!is_accepted_block(block) || !whole) {
        throw vellamund_exception(
            VLM_LOG_ERROR, VLM_ERROR_DATA_LENGTH,
            "You configured number of output frames to %i but you must choose an output number "
            "of frames corresponding to 10 or 20 milliseconds in length. Based on your chosen "
            "sampling rate of %i this would be either %i frames or %i frames.",
            frames, rate, static_cast<int>(rate * 0.01), static_cast<int>(rate * 0.02));
    }
    const int channels = configuration.output_number_channels;
    if (channels != 1 && channels != 2) {
        throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_NUM_CHANNELS,
                                  "You provided %i but you must choose either 1 or 2 for output "
                                  "number of channels",
                                  channels);
    }
    const int quality = configuration.spatial_quality;
    if (quality < 1 || quality > 5) {
        throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_SPATIAL_QUALITY,
                                  "You provided %i but you must choose a spatial quality between "
                                  "1 and 5",
                                  quality);
    }
}

vellamund_dsp_settings vellamund_dsp_settings::from_configuration(
    const vlm_library_configuration& configuration) {
    vellamund_dsp_settings settings;
    settings.configuration = configuration;
    const int block = vellamund_internal_number_frames(configuration.output_sampling_rate,
                                                       configuration.output_number_frames);
    settings.internal_number_frames = block;
    settings.impulse_response_length = 512 << (configuration.spatial_quality - 1);
    const int length = settings.impulse_response_length;
    settings.padded_length = length >= block ? length : next_power_of_two(block);
    // 480 and 960 blocks run in the partition size of the next power of two.
    const int partition = is_power_of_two(block) ? block : next_power_of_two(block);
    settings.fft_size = 2 * partition;
    settings.partition_count = settings.padded_length / partition;
    return settings;
}
