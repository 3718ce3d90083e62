#include "dsp/spatial/vellamund_mixer_source.h"

#include "dsp/spatial/vellamund_binaural_renderer.h"
#include "dsp/spatial/vellamund_block_slab.h"
#include "dsp/primitives/vellamund_dsp.h"

#include <cstring>

vellamund_mixer_source::vellamund_mixer_source(int source_id, int channel_count, int frames, int fft_size,
                                               int partition_count, bool can_talk, bool with_filter)
    : id(source_id), channels(channel_count), talks(can_talk ? 1 : 0) {
    for (auto& c : channel) {
        for (int k = 0; k < 8; ++k) {
            c.weights[k] = 0.0f;
            c.indices[k] = 0;
        }
        c.azimuth_offset = 0;
        c.elevation_offset = 0;
    }
    // Nothing it hears from it: only its geometry is kept.
    if (!can_talk) return;
    // An exhausted heap part-way leaves nothing behind.
    try {
        build(frames, fft_size, partition_count, with_filter);
    } catch (...) {
        release();
        throw;
    }
}

std::size_t vellamund_mixer_source::filter_bytes(int fft_size, int partition_count) {
    // Partitions are multiples of 64 bytes.
    return std::size_t(dsp_compact_partition_bytes(fft_size)) * std::size_t(partition_count);
}

void vellamund_mixer_source::build(int frames, int fft_size, int partition_count, bool with_filter) {
    // The two spectra, frame A, both channels' blocks for a two-channel
    // source and the filter when it is kept here, each a multiple of 16
    // floats, so that every one stays 64-byte aligned. A mono source reads
    // its blocks where the talker or the mixer keeps them.
    const int filter_floats = with_filter ? int(filter_bytes(fft_size, partition_count) / 4) : 0;
    const int block_floats = (frames + 15) / 16 * 16;
    const int own_blocks = channels == 2 ? 2 * block_floats : 0;
    const int total = 2 * fft_size + block_floats + own_blocks + filter_floats;
    const std::size_t size = std::size_t(total) * sizeof(float);
    void* piece;
    vellamund_block_slab::allocate(1, &size, &piece);
    buffers = static_cast<float*>(piece);
    dsp_zero(buffers, total);
    frame_a = buffers + 2 * fft_size;
    spectrum_a = buffers;
    spectrum_b = spectrum_a + fft_size;
    if (own_blocks > 0) {
        channel[0].block = frame_a + block_floats;
        channel[1].block = channel[0].block + block_floats;
    }
    if (with_filter) filter = reinterpret_cast<unsigned char*>(frame_a + block_floats + own_blocks);
}

vellamund_mixer_source::~vellamund_mixer_source() { release(); }

void vellamund_mixer_source::place_filter(unsigned char* slot, std::size_t bytes) {
    if (filter != nullptr) std::memcpy(slot, filter, bytes);
    if (owns_filter) dsp_free(filter);
    filter = slot;
    owns_filter = false;
    in_arena = true;
}

void vellamund_mixer_source::keep_own_filter(std::size_t bytes) {
    auto* own = reinterpret_cast<unsigned char*>(dsp_malloc_float(int(bytes / 4)));
    std::memset(own, 0, bytes);
    if (owns_filter) dsp_free(filter);
    filter = own;
    owns_filter = true;
    in_arena = false;
}

void vellamund_mixer_source::release() {
    if (owns_filter) dsp_free(filter);
    vellamund_block_slab::release(buffers);
}
