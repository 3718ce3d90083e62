#pragma once

#include "dsp/primitives/vellamund_half_spectrum_fft.h"
#include "dsp/spatial/vellamund_hrtf_spectra.h"

class vellamund_listener_controls;
class vellamund_circular_buffer;
struct vellamund_spatial_settings;
struct dsp_complex;

// Adapts a listener's stereo output to a pair of loudspeakers. Works on
// 1024-frame blocks re-blocked through two FIFOs: each block is split per
// frequency bin into a centre common to both channels and two side signals;
// the sides pass through the crosstalk-cancelling filters for the listener's
// half span angle, and the centre is added back to both channels.
class vellamund_speaker_processor {
public:
    vellamund_speaker_processor(int frames, vellamund_listener_controls* listener_settings,
                                const vellamund_spatial_settings* dsp_settings);
    vellamund_speaker_processor(int frames, vellamund_listener_controls* listener_settings,
                                const vellamund_speaker_filter_spectra* spectra);
    ~vellamund_speaker_processor();
    vellamund_speaker_processor(const vellamund_speaker_processor&) = delete;
    vellamund_speaker_processor& operator=(const vellamund_speaker_processor&) = delete;

    // Planar stereo blocks of 2N floats; in may equal out.
    void process(const float* in, float* out);
    // One 1024-frame planar stereo block in place.
    void process_block(float* block);

    // Clears every delay, FIFO and overlap state (to be called when the
    // processor resumes after it was skipped, so that no old audio replays).
    void reset();

    // Calls, after the last input, until all of it has left the processor.
    static int tail_blocks(int frames);
    // Silence in the output FIFO at start so that it never runs dry.
    static int output_prefill(int frames);

private:
    void init(int frames);
    void release();
    void split_centre(float* block);
    void decompose_frame(float* accumulators, float* frame, float* decomposition);
    void mix_centre(float* block);

    vellamund_listener_controls* listener_settings = nullptr;
    int frames;
    const vellamund_speaker_filter_spectra* spectra;
    float* side_spectrum_left = nullptr;   // 2048 packed
    float* side_spectrum_right = nullptr;  // 2048 packed
    float* filter_output = nullptr;        // 2 x 2048: left, right
    float* delay_lines = nullptr;          // 2 x (2 slots x 2048): left, right
    int ring_index;                        // slot 0 or 1
    vellamund_half_spectrum_fft* fft = nullptr;
    float* analysis_left = nullptr;           // 2048 packed
    float* analysis_right = nullptr;          // 2048 packed
    float* centre_spectrum = nullptr;         // 2048 packed
    float* half_accumulators = nullptr;       // 3 x 2048: left, right, centre
    float* block_accumulators = nullptr;      // 3 x 2048
    float* window = nullptr;                  // 1024
    float* synthesis_window = nullptr;        // 1024: window / 2048, the inverse scaling folded in
    float* centre = nullptr;                  // 2048
    float* half_frame = nullptr;              // 2 x 1024
    float* previous_block = nullptr;          // 2 x 1024
    float* previous_decomposition = nullptr;  // 3 x 1024
    float* half_decomposition = nullptr;      // 3 x 1024
    float* current_decomposition = nullptr;   // 3 x 1024
    float* inverse_scratch = nullptr;         // 2048
    vellamund_circular_buffer* input_fifo = nullptr;
    vellamund_circular_buffer* output_fifo = nullptr;
    float* block = nullptr;  // 2 x 1024
};

// Per-bin centre of two 2048-bin spectra: the point of the segment from L[k]
// to R[k] nearest the origin (the common part of the two channels), with the
// mean for bin 0; C receives it and it is subtracted from L and R.
void dsp_extract_centre(dsp_complex* left, dsp_complex* right, dsp_complex* centre);
// The same over packed half spectra of n floats (see vellamund_half_spectrum_fft).
void dsp_extract_centre_half_spectrum(float* left, float* right, float* centre, int n);
