#pragma once

#include <vector>

#include "dsp/primitives/vellamund_half_spectrum_fft.h"
#include "dsp/spatial/vellamund_hrtf_spectra.h"
#include "dsp/spatial/vellamund_mixer_source.h"

// One source's share of the convolution: its frames' spectra A and B (scaled
// by gain) and its ears' filter spectra, interleaved.
struct vellamund_binaural_term {
    const float* a;
    const float* b;
    const float* filter;
    float gain;
};

class vellamund_listener_controls;
struct vellamund_spatial_settings;

// Places every talking source around one listener for headphones: each
// source's block is convolved with left- and right-ear responses blended from
// the head-related tables by azimuth, elevation and distance. Uniformly
// partitioned convolution in the frequency domain with delay lines shared by
// all sources; two frames per block, half a block apart, are windowed and
// overlap-added so that filter changes cross-fade. Output is one block late.
class vellamund_binaural_renderer {
public:
    vellamund_binaural_renderer(vellamund_listener_controls* listener_settings,
                                const vellamund_spatial_settings* dsp_settings, int frames);
    vellamund_binaural_renderer(vellamund_listener_controls* listener_settings, const vellamund_hrtf_spectra* spectra,
                                int frames);
    ~vellamund_binaural_renderer();
    vellamund_binaural_renderer(const vellamund_binaural_renderer&) = delete;
    vellamund_binaural_renderer& operator=(const vellamund_binaural_renderer&) = delete;

    // mix: planar stereo block of 2N floats, overwritten.
    void render(float* mix, std::vector<vellamund_mixer_source*>& sources);
    void update_source_filters(vellamund_mixer_source* source);

    // Forgets everything in flight (delay lines, overlap state, the sources'
    // unrendered frames) so that nothing old is heard later.
    void reset(std::vector<vellamund_mixer_source*>& sources);
    bool is_dirty() const { return dirty; }

    // Blocks after a source's last block until its response has played out.
    int tail_blocks() const { return partition_count + 2; }
    int get_partition_count() const { return partition_count; }
    int get_fft_size() const { return fft_size; }

private:
    void init(int frames);
    void release();
    void transform_source(vellamund_mixer_source* source, const float* block);
    void write_frame_a(vellamund_mixer_source* source);

public:
    // Room for the sources of one render (called when sources are added,
    // outside the audio path).
    void reserve_sources(size_t count);

private:
    const vellamund_hrtf_spectra* spectra;
    vellamund_listener_controls* listener_settings = nullptr;
    int frames;
    int fft_size;
    int partition_count;
    int partition_floats;
    float* delay_lines[4] = {};    // A-left, B-left, A-right, B-right; P x F floats each
    int ring_index;                // current slot, 0..P-1
    float* left_filter = nullptr;  // P x F floats: a source's filters being built
    float* right_filter = nullptr;
    float* output_frames[4] = {};  // same order, F floats each
    float* silence = nullptr;      // N floats
    float* mono = nullptr;         // N floats
    float* window = nullptr;       // N floats
    float* tail = nullptr;         // 2N floats
    vellamund_half_spectrum_fft* fft = nullptr;
    bool dirty;
    vellamund_mixer_source** active = nullptr;  // sources convolved in this render
    vellamund_binaural_term* terms = nullptr;   // their convolution terms
    size_t active_capacity = 0;
};

// Lays out the left and right ears' packed half spectra (count partitions of n
// floats each) for the convolution of many sources: per partition, per group
// of 16 bins, the left real parts, left imaginary parts, right real parts and
// right imaginary parts, so that one source's filter is a single stream.
// Bin 0 packs DC and Nyquist as in the half spectra. A partition takes
// dsp_interleaved_partition_floats(n) floats of dst (2n when n/2 is a multiple
// of 16, as for every block length the engine accepts); unused places are
// left alone.
int dsp_interleaved_partition_floats(int n);
void dsp_interleave_binaural_filter(const float* left, const float* right, float* dst, int count, int n);

// The kernel of the convolution, for one partition and every source at once:
// adds A x L, A x R, B x L and B x R of each term (A and B scaled by its gain)
// into the four delay-line slots (packed half spectra of n floats). The
// filter of term k is read at filter + filter_offset (interleaved). The slots are read and written once per call,
// however many sources there are.
void dsp_add_products_binaural_sources(const vellamund_binaural_term* terms, int count, size_t filter_offset,
                                       float* a_left, float* a_right, float* b_left, float* b_right, int n);
