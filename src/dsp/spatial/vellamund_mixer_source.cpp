#include "dsp/spatial/vellamund_mixer_source.h"

#include "dsp/spatial/vellamund_binaural_renderer.h"
#include "dsp/primitives/vellamund_dsp.h"

#include <cstring>

vellamund_mixer_source::vellamund_mixer_source(int source_id, int channel_count, int frames, int fft_size,
                                               int partition_count)
    : id(source_id), channels(channel_count) {
    // An exhausted heap part-way leaves nothing behind.
    try {
        build(frames, fft_size, partition_count);
    } catch (...) {
        release();
        throw;
    }
}

void vellamund_mixer_source::build(int frames, int fft_size, int partition_count) {
    // Whole floats of the compact filters (partitions are multiples of 64 bytes).
    const int filter_floats = dsp_compact_partition_bytes(fft_size) / 4 * partition_count;
    filter = reinterpret_cast<unsigned char*>(dsp_malloc_float(filter_floats));
    dsp_zero(reinterpret_cast<float*>(filter), filter_floats);
    frame_a = dsp_malloc_float(fft_size);
    frame_b = dsp_malloc_float(fft_size);
    spectrum_a = dsp_malloc_float(fft_size);
    spectrum_b = dsp_malloc_float(fft_size);
    dsp_zero(frame_a, fft_size);
    dsp_zero(frame_b, fft_size);
    dsp_zero(spectrum_a, fft_size);
    dsp_zero(spectrum_b, fft_size);
    previous_block = dsp_malloc_float(2 * frames);
    dsp_zero(previous_block, 2 * frames);
    for (auto& c : channel) {
        for (int k = 0; k < 8; ++k) {
            c.weights[k] = 0.0f;
            c.indices[k] = 0;
        }
        c.azimuth_offset = 0;
        c.elevation_offset = 0;
        // The size of a queue node's data: the mixer swaps the two.
        c.block = dsp_malloc_float(2 * frames);
        dsp_zero(c.block, 2 * frames);
    }
}

vellamund_mixer_source::~vellamund_mixer_source() { release(); }

void vellamund_mixer_source::place_filter(unsigned char* slot, std::size_t bytes) {
    std::memcpy(slot, filter, bytes);
    if (owns_filter) dsp_free(filter);
    filter = slot;
    owns_filter = false;
}

void vellamund_mixer_source::release() {
    if (owns_filter) dsp_free(filter);
    dsp_free(frame_a);
    dsp_free(previous_block);
    dsp_free(frame_b);
    dsp_free(spectrum_a);
    dsp_free(spectrum_b);
    for (auto& c : channel) dsp_free(c.block);
}
