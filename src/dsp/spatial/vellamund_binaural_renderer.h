#pragma once

#include <cstddef>
#include <vector>

#include "dsp/primitives/vellamund_half_spectrum_fft.h"
#include "dsp/spatial/vellamund_binaural_renderer_kernels.h"
#include "dsp/spatial/vellamund_hrtf_spectra.h"
#include "dsp/spatial/vellamund_mixer_source.h"

class vellamund_listener_controls;
struct vellamund_spatial_settings;

// Places every talking source around one listener for headphones: each
// source's block is convolved with left- and right-ear responses blended from
// the head-related tables by azimuth, elevation and distance. Uniformly
// partitioned convolution in the frequency domain with delay lines shared by
// all sources; two frames per block, half a block apart, are windowed and
// overlap-added so that filter changes cross-fade. Output is one block late.
//
// A source whose filter holds still needs no cross-fade: with one filter,
// the two windowed frames add up to the one unwindowed convolution of frame
// A weighted by the windows' sum. Such a source is convolved once per block,
// into delay lines of their own, which halves its share of the
// multiply-accumulates; the two-frame lines are not transformed back while
// nothing is in them. The output is the two-frame output to float rounding:
// going over, frame A's first half (which frame B of the block before has
// covered at the window's weight) goes into the two-frame lines and the rest
// into the single-frame ones; coming back when the filter changes, that
// half, heard unwindowed with the old filter, is moved back under the
// window by a correction made before the old filter is replaced.
//
// Every source-listener pair has filters of its own, and streaming them is
// most of a large room's cost, so they are kept in the compact format of
// dsp_compact_binaural_filter (block floating point: 16-bit mantissas with
// one float scale per ear per 16 bins), a little over half the bytes of
// floats. The blend itself is made in float; only the stored result is
// rounded, to 2^-16 of the largest value of its 16 bins, which kept the
// output's difference from float filters 87 dB or more below its level in
// every direction, distance, quality and block length measured.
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
    // Rebuilds the source's filter if its geometry moved (with distance
    // blending as the listener has it now).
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
    // update_source_filters with distance blending as read at the start of a
    // render.
    void update_source_filters(vellamund_mixer_source* source, bool blending);
    // The filter was made for another place or distance blending (or not yet).
    bool filter_outdated(const vellamund_mixer_source* source, bool blending) const;
    // Renders after which lines that took nothing are silent: the partitions,
    // the overlap and frame B's tail.
    int idle_limit() const { return partition_count + 2; }
    // Adds frame A's halves, convolved with the source's filter, into the
    // two-frame lines' A slots (first half, negated if asked) and the
    // single-frame lines (the other half).
    void add_split_frame(vellamund_mixer_source* source, bool leaving);

public:
    // Room for the sources of one render (called when sources are added,
    // outside the audio path).
    void reserve_sources(size_t count);

    // Every source convolved with both frames, as before single-frame
    // rendering (for comparison in tests and benchmarks; the output is the
    // same to float rounding).
    void set_single_frame_enabled(bool enabled) { single_frame_enabled = enabled; }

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
    float* scaled = nullptr;       // N floats: a source's block at its gains
    float* padded = nullptr;       // F floats: a source's frame A or B, zero beyond N
    float* window = nullptr;       // N floats
    float* tail = nullptr;         // 2N floats
    vellamund_half_spectrum_fft* fft = nullptr;
    bool dirty;
    vellamund_binaural_compact_term* terms = nullptr;         // two-frame convolution terms
    vellamund_binaural_compact_term* single_terms = nullptr;  // single-frame ones
    size_t active_capacity = 0;                               // terms each list has room for
    // Single-frame rendering: its delay lines (left, right; P x F floats),
    // overlap state (F floats each) and the windows' sum (N floats), the
    // halves of a frame A being split (F floats each), and renders since
    // either set of lines last took anything.
    float* single_lines[2] = {};
    float* single_frames[2] = {};
    float* window_sum = nullptr;
    float* split_spectra[2] = {};
    int two_frame_idle = 0;
    int single_frame_idle = 0;
    bool single_frame_enabled = true;
};

// The filters in float, the exact form the compact one below rounds (the
// renderer streams the compact one).
//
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

// The compact filter format: the same partitions and 16-bin groups, each
// value stored as a 16-bit mantissa. Per group, one scale per ear (shared by
// its real and imaginary parts) sets the step: the group's largest magnitude
// over 32767; each mantissa is the value over the step rounded to nearest,
// so a value is off by at most half a step. A partition of a packed half
// spectrum of n floats holds, for groups g = 0..G-1 with G = ceil(n/2 / 16):
//   bytes 128g .. 128g+63: sixteen 32-bit words for the left ear, word c
//     holding bin c's real mantissa in its low 16 bits and its imaginary one
//     in the high 16 (bin 0 packs DC and Nyquist), so that one load and a
//     shift or a mask give both as whole numbers;
//   bytes 128g+64 .. 128g+127: the same for the right ear;
//   bytes 128G + 8g .. 128G + 8g + 7: the left and the right scale (float),
//     each the step over 65536 (the halves are read 65536 times too large);
// padded to a multiple of 64 bytes: dsp_compact_partition_bytes(n), so that
// partitions stay aligned as the source's allocation is. Unused places are
// zero.
int dsp_compact_partition_bytes(int n);
void dsp_compact_binaural_filter(const float* left, const float* right, unsigned char* dst, int count, int n);

// dsp_add_products_binaural_sources for filters in the compact format; the
// filter of term k is read at filter + filter_offset (bytes). The source's
// gain is folded into the group's scales, which multiply the converted
// mantissas instead of A and B: each value costs a shift or a mask and a
// conversion more than in float, for half the bytes.
void dsp_add_products_binaural_compact(const vellamund_binaural_compact_term* terms, int count, size_t filter_offset,
                                       float* a_left, float* a_right, float* b_left, float* b_right, int n);

// dsp_add_products_binaural_compact for whole filters (from their first
// partition) into delay lines of `partitions` slots of n floats each:
// partition j of every filter adds into slot (first + j) mod partitions of
// each line, partition by partition, as the renderer adds a block.
void dsp_add_products_binaural_compact_lines(const vellamund_binaural_compact_term* terms, int count, int partitions,
                                             int first, float* a_left, float* a_right, float* b_left, float* b_right,
                                             int n);

// The same for one frame: adds A x L and A x R of each term (A scaled by its
// gain) into two slots; B is not read. The sums are made as the two-frame
// kernel makes its A slots.
void dsp_add_products_binaural_compact_single(const vellamund_binaural_compact_term* terms, int count,
                                              size_t filter_offset, float* left, float* right, int n);
// The same for whole filters into two lines, as
// dsp_add_products_binaural_compact_lines.
void dsp_add_products_binaural_compact_single_lines(const vellamund_binaural_compact_term* terms, int count,
                                                    int partitions, int first, float* left, float* right, int n);
