#pragma once

#include <cstddef>

// One remote participant as a listener hears it: its geometry as seen by the
// listener and the binaural renderer's per-source state. Owned by the
// listener's vellamund_mixer and guarded by its mutex; the mixer keeps the
// source's queue of blocks.

struct vellamund_spectra_slot;
struct vellamund_block_slot;

// Queue node; nodes come from the mixer's preallocated pool.
struct vellamund_mixer_block {
    vellamund_mixer_block* next;
    int frames;
    // A copy of the block, channels x N floats, planar, in one of the
    // mixer's spare blocks (2N floats); null while the node reads `block`
    // in place or is free.
    float* data;
    // The talker's own transform of this block, read in place (the node
    // counts as one of the slot's users), or null. Only mono blocks pushed at
    // unit gain carry one.
    const vellamund_spectra_slot* slot;
    unsigned sequence;
    // The talker's block read in place instead of data (the node counts as
    // one of the slot's users), scaled by gain when it is taken; or null.
    const vellamund_block_slot* block;
    float gain;
};

struct vellamund_mixer_source_channel {
    float weights[8];
    int indices[8];
    int azimuth_offset;
    int elevation_offset;
    // The block being rendered, N floats. A two-channel source keeps both
    // channels' buffers; a mono one has none of its own: during a render
    // channel 0's may be a spare block the mixer lends it (else null).
    float* block = nullptr;
};

class alignas(64) vellamund_mixer_source {
public:
    // frames N, FFT size F, partition count P; the filter holds both ears' P
    // half spectra of F floats in the convolution's compact format. A source
    // that cannot talk (a listener-only participant) keeps its geometry and
    // nothing else: no filter, frames, spectra or blocks. Without with_filter
    // the source has no filter until place_filter or keep_own_filter gives
    // it one (the mixer puts it in its arena).
    vellamund_mixer_source(int id, int channels, int frames, int fft_size, int partition_count, bool talks = true,
                           bool with_filter = true);
    ~vellamund_mixer_source();
    vellamund_mixer_source(const vellamund_mixer_source&) = delete;
    vellamund_mixer_source& operator=(const vellamund_mixer_source&) = delete;

    // Bytes of the compact filter of P partitions of F floats.
    static std::size_t filter_bytes(int fft_size, int partition_count);

private:
    void build(int frames, int fft_size, int partition_count, bool with_filter);
    void release();

public:
    // Moves the filter (`bytes` long) into a slot of the listener's filter
    // arena and gives its own back. The slot stays the arena's.
    void place_filter(unsigned char* slot, std::size_t bytes);
    // A filter of its own, zeroed, for a source built without one (may
    // throw std::bad_alloc).
    void keep_own_filter(std::size_t bytes);
    // The filter's slot moved with the arena.
    void move_filter(std::ptrdiff_t by) { filter += by; }
    bool filter_in_arena() const { return in_arena; }
    bool can_talk() const { return talks != 0; }
    bool is_changed() const { return changed != 0; }
    void set_changed(bool value) { changed = value ? 1 : 0; }
    bool has_data() const { return data_flag != 0; }
    void set_has_data(bool value) { data_flag = value ? 1 : 0; }
    int get_total_distance() const { return distance + distance_beyond; }
    void set_last_distance_flag(bool value) { last_distance_flag = value ? 1 : 0; }
    void set_azimuth(int value) { azimuth = value; }
    void set_elevation(int value) { elevation = value; }
    void set_distance(int value) { distance = value; }
    void set_extra_distance(int value) { distance_beyond = value; }

    // The queue itself is kept by the mixer, beside the other sources'
    // queues. What a binaural render reads first comes first (the record is
    // aligned to a line).
    int id;
    int channels;
    unsigned char last_distance_flag = 1;
    unsigned char data_flag = 0;
    unsigned char changed = 1;
    // The talker's spectra of the block being rendered (valid during one
    // render, while this source holds the slot) and the block's number.
    const vellamund_spectra_slot* held_slot = nullptr;
    const float* shared_spectra = nullptr;
    unsigned shared_sequence = 0;
    int distance = 0;
    int distance_beyond = 0;
    int azimuth = 0;
    int elevation = 0;
    vellamund_mixer_source_channel channel[2];
    // The talker's slot holding a mono block rendered where it lies, at
    // input_gain (null: channel 0's buffer holds the block), and the slot
    // frame_a_samples may still point into. The mixer counts itself in on
    // both and gives them back once the renderer is done with them.
    const vellamund_block_slot* input_block = nullptr;
    float input_gain = 1.0f;
    const vellamund_block_slot* frame_a_block = nullptr;
    unsigned char* filter = nullptr;  // P compact partitions, see dsp_compact_binaural_filter
    bool owns_filter = false;         // allocated apart (else in `buffers` or the mixer's arena)
    bool in_arena = false;
    unsigned char talks = 1;
    // The buffers below and a two-channel source's blocks, in one piece of
    // a slab (see vellamund_block_slab).
    float* buffers = nullptr;
    float* frame_a = nullptr;  // N samples: the previous block
    // Frame A not yet written: it is this buffer's N samples times the gain
    // (a talker's block rendered from its spectra, kept until frame A is
    // needed). The mixer keeps the talker's slot until the next render has
    // passed.
    const float* frame_a_samples = nullptr;
    float frame_a_gain = 1.0f;
    float* spectrum_a = nullptr;  // packed half spectra of this block's frames (F floats)
    float* spectrum_b = nullptr;
    // Frame A holds a block that has not yet been rendered.
    unsigned char frame_a_pending = 0;
    // Frame A holds the talker's block of this number, scaled by this gain.
    unsigned rendered_sequence = 0;
    float rendered_gain = 1.0f;
    unsigned char rendered_plain = 0;
    // The spectra the convolution uses in this render.
    const float* render_a = nullptr;
    const float* render_b = nullptr;
    float render_gain = 1.0f;  // applied to render_a and render_b
    // Convolved with frame A alone (its filter has held still): everything
    // this source gave the two-frame lines' B side so far is matched there.
    unsigned char single_frame = 1;
    // Renders since the filter last changed (counted up to a few).
    unsigned char steady_renders = 0;
    // The geometry the filter was made for.
    unsigned char filter_built = 0;
    int built_azimuth = 0;
    int built_elevation = 0;
    int built_distance = 0;
};
