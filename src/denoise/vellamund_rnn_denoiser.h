// Adapts the recurrent denoiser core (480-sample frames in the 16-bit range)
// to the engine's planar float blocks of 480, 512, 960 or 1024 samples at
// 48 kHz. Denoises channel 0, returns the block's largest voice probability,
// optionally hands out the dry signal aligned with the denoised output, and
// reports the pitch of the last frame.
#pragma once

#include <memory>

struct rnn_denoise_state;
class vellamund_circular_buffer;

class vellamund_rnn_denoiser {
public:
    // frames: 480, 512, 960 or 1024; channels: 1 or 2. Throws std::bad_alloc
    // when memory runs out and vellamund_exception (VLM_ERROR_INVALID_VALUE)
    // for other block lengths.
    vellamund_rnn_denoiser(int frames, int channels);
    ~vellamund_rnn_denoiser();
    vellamund_rnn_denoiser(const vellamund_rnn_denoiser&) = delete;
    vellamund_rnn_denoiser& operator=(const vellamund_rnn_denoiser&) = delete;

    // in, out: planar, channels x frames (may be the same buffer). dry: null
    // or at least `frames` floats; receives channel 0 of the input delayed
    // exactly as the denoised output is (latency()), so that any dry/wet blend
    // is free of comb filtering. With two channels, channel 1 of out and of in
    // become copies of their channel 0. Returns the largest voice probability
    // of the core frames run during the call (0 when all were silent).
    float process(float* in, float* out, float* dry);

    // Drops the audio waiting in the FIFOs and in the core's overlap, filter
    // and pitch memories, as after construction, so that a stage resuming
    // after a pause does not replay audio from before it. The network's
    // recurrent state and the band gains carry on.
    void clear_buffered_audio();

    // Denoises one 480-sample frame from in into out (may alias); returns its
    // voice probability. Non-finite input samples count as 0 and samples
    // beyond 4 times full scale are clamped; a frame above full scale is
    // analysed scaled down to it and its output scaled back, so the core's
    // state stays in range and hot audio passes unclipped.
    float process_frames(const float* in, float* out, int count);

    // 48000 / the last pitch period, in Hz (62 to 800); 0 before any frame.
    int get_pitch_frequency() const;

    // Delay of the denoised output (and of dry) behind the input, in samples.
    int latency() const;

private:
    rnn_denoise_state* state_ = nullptr;
    int frames_;
    int channels_;
    float* frame_buffer = nullptr;  // the buffered path's core frame
    float* scaled_frame = nullptr;  // private 16-bit-range copy of the input frame
    float* dry_scratch = nullptr;   // dry output when the caller passes none
    float analysis_scale = 1.0f;    // how the frame last fed to the core was scaled
    std::unique_ptr<vellamund_circular_buffer> input_fifo;
    std::unique_ptr<vellamund_circular_buffer> output_fifo;
    std::unique_ptr<vellamund_circular_buffer> dry_fifo;
};
