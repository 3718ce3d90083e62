// Fixed-ratio polyphase resampler for planar multi-channel blocks. Each call
// consumes one input block and produces one output block; the rates are
// chosen by the caller so that both lengths are whole numbers. The output
// lags the input by 128 input samples and is scaled by 0.98. All memory is
// allocated at construction; process allocates nothing and takes no lock.
#pragma once

#include <memory>
#include <vector>

struct vellamund_resampler_fft_filter;
struct vellamund_resampler_fft_decimator;
struct vellamund_resampler_phase_filter;
struct vellamund_resampler_lane_filter;
struct vellamund_resampler_kernels;

class vellamund_resampler_channel {
public:
    // Designs the filter bank for the rate pair and zeroes the history.
    vellamund_resampler_channel(int input_rate, int output_rate, int output_frames, int input_frames);
    ~vellamund_resampler_channel();
    vellamund_resampler_channel(const vellamund_resampler_channel&) = delete;
    vellamund_resampler_channel& operator=(const vellamund_resampler_channel&) = delete;

    // Copies input_frames samples after the 256 samples of history.
    void push_input(const float* src);
    // Writes output_frames samples, then keeps the last 256 input samples as
    // the next block's history.
    void resample(float* dst);

    int input_frames() const { return input_frames_; }
    int output_frames() const { return output_frames_; }

    // The delay in input samples, and the filter's largest half span.
    static constexpr int half_length = 128;
    static constexpr int history_length = 2 * half_length;
    static constexpr float output_gain = 0.98f;

private:
    int first_tap_offset() const { return half_length - filter_half_span + 1; }

    float* history_ = nullptr;  // history_length + input_frames + 2 samples
    int history_size = 0;
    int input_frames_;
    int output_frames_;
    int input_rate_;
    int output_rate_;
    // The rate ratio reduced to input_step / phase_count: output k sits at
    // input time half_length + k * input_step / phase_count.
    int input_step_ = 1;
    int phase_count_ = 1;
    bool plain_ = false;  // the scalar reference loop only
    // The vector kernels of the instruction-set level in force at construction.
    const vellamund_resampler_kernels* kernels_ = nullptr;
    int filter_half_span = half_length;  // input samples on either side of an output
    float* filter_bank = nullptr;        // min(phase_count_, 1024) rows of 2 x half span taps
    // Ratios with few phases filter the block by FFT when that costs less.
    std::unique_ptr<vellamund_resampler_fft_filter> fft_filter;
    std::unique_ptr<vellamund_resampler_fft_decimator> fft_decimator;
    // Ratios with few phases and steps filter phase-major.
    std::unique_ptr<vellamund_resampler_phase_filter> phase_filter;
    // Ratios with many phases filter lane-major.
    std::unique_ptr<vellamund_resampler_lane_filter> lane_filter;
};

class vellamund_resampler {
public:
    // Input frames = input_rate * output_frames / output_rate (whole when the
    // rates are valid; truncated otherwise).
    vellamund_resampler(int input_rate, int output_rate, int channels, int output_frames);
    ~vellamund_resampler();
    vellamund_resampler(const vellamund_resampler&) = delete;
    vellamund_resampler& operator=(const vellamund_resampler&) = delete;

    // in: channels x input_frames planar; out: channels x output_frames
    // planar. Every channel's input is taken before any output is written,
    // so in and out may be the same buffer when it holds the larger block.
    void process(const float* in, float* out);

    int channels() const { return channels_; }
    int input_frames() const { return input_frames_; }
    int output_frames() const { return output_frames_; }

    // Input block length for a rate pair and output block length.
    static int input_frames_for(int input_rate, int output_rate, int output_frames);

    // For tests: resamplers constructed while this is on use only the plain
    // scalar loop, the reference every kernel is checked against. Which
    // vector kernels the others use follows the instruction-set level in
    // force at their construction (vellamund_cpu_level.h).
    static void use_reference_loop(bool on);

private:
    std::unique_ptr<std::vector<std::unique_ptr<vellamund_resampler_channel>>> channel_resamplers;
    int channels_;
    int input_frames_;
    int output_frames_;
};
