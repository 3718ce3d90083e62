/*
 * Derives the partitioned-convolution sizes of vellamund_spatial_settings from the block length
 * and the spatial quality.
 */
#include "dsp/spatial/vellamund_spatial_settings.h"

namespace {

bool is_power_of_two(int value) { return value > 0 && (value & (value - 1)) == 0; }

int next_power_of_two(int value) {
    int power = 1;
    while (power < value) {
        power <<= 1;
    }
    return power;
}

}  // namespace

vellamund_spatial_settings vellamund_spatial_settings::for_block(int internal_number_frames, int spatial_quality) {
    vellamund_spatial_settings settings;
    const int block = internal_number_frames;
    settings.internal_number_frames = block;
    settings.impulse_response_length = 512 << (spatial_quality - 1);
    const int length = settings.impulse_response_length;
    // Examples: N = 480 at quality 3 gives L = 2048, partition 512, fft_size 1024 and 4
    // partitions; N = 1024 at quality 1 pads 512 taps to 1024, giving one partition and fft_size
    // 2048.
    settings.padded_length = length >= block ? length : next_power_of_two(block);
    // 480 and 960 blocks run in the partition size of the next power of two.
    const int partition = is_power_of_two(block) ? block : next_power_of_two(block);
    settings.fft_size = 2 * partition;
    settings.partition_count = settings.padded_length / partition;
    return settings;
}
