#include "dsp/primitives/vellamund_resampler.h"

#include "dsp/primitives/vellamund_resampler_design.h"
#include "dsp/primitives/vellamund_resampler_plans.h"
#include "dsp/primitives/vellamund_dsp.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <vector>

namespace {

// More phases than this (only for rate pairs the engine never accepts, such
// as 47999 -> 48000) would need megabytes of coefficients; such ratios use
// the nearest of this many phases instead.
constexpr int max_phases = 1024;

}  // namespace

vellamund_resampler_channel::vellamund_resampler_channel(int input_rate, int output_rate, int output_frames,
                                                         int input_frames)
    : input_frames_(std::max(input_frames, 0)),
      output_frames_(std::max(output_frames, 0)),
      input_rate_(input_rate),
      output_rate_(output_rate) {
    // The filters are owned and clean up after themselves.
    const release_on_failure cleanup([this] {
        dsp_free(history_);
        dsp_free(filter_bank);
    });
    if (input_rate > 0 && output_rate > 0) {
        const int g = std::gcd(input_rate, output_rate);
        input_step_ = input_rate / g;
        phase_count_ = output_rate / g;
    }
    history_size = history_length + input_frames_ + 2;
    history_ = dsp_malloc_float(history_size);
    dsp_zero(history_, history_size);

    const double lower = input_rate > 0 && output_rate > 0 ? std::min(input_rate, output_rate) : 1.0;
    const double input = input_rate > 0 && output_rate > 0 ? input_rate : 1.0;
    // A half span of 80 samples of the lower rate fits the whole transition
    // between 0.9 and 1.0 of its Nyquist frequency at about 120 dB. Upsampling
    // needs no more than that; downsampling would need 80 x the ratio and is
    // capped by the 128-sample delay. Multiples of 16 keep rows a multiple of
    // 32 taps.
    const int wanted = static_cast<int>(std::ceil(80.0 * input / lower / 16.0)) * 16;
    filter_half_span = std::min(half_length, std::max(16, wanted));
    const int row_taps = 2 * filter_half_span;
    const int rows = std::min(phase_count_, max_phases);
    filter_bank = dsp_malloc_float(rows * row_taps);
    vellamund_resampler_design_bank(filter_bank, rows, filter_half_span, lower, input, phase_count_, input_step_,
                                    output_gain);

    plain_ = vellamund_resampler_width_limit() == 1;
    // Few phases and a block that ends exactly where the next begins: the
    // output count is what the rate ratio gives for the input block.
    const bool exact_block = !plain_ && static_cast<int64_t>(output_frames_) * input_step_ ==
                                            static_cast<int64_t>(input_frames_) * phase_count_;
    if (exact_block && input_frames_ > 0 &&
        vellamund_resampler_phase_filter::fits(phase_count_, input_step_, output_frames_)) {
        phase_filter = std::make_unique<vellamund_resampler_phase_filter>(filter_bank, rows, row_taps, input_step_,
                                                                          output_frames_);
    } else if (exact_block && input_frames_ > 0 && phase_count_ == 1 && input_step_ > 1 &&
               vellamund_resampler_fft_decimator::cheaper(row_taps, input_step_, output_frames_)) {
        fft_decimator =
            std::make_unique<vellamund_resampler_fft_decimator>(filter_bank, row_taps, input_step_, output_frames_);
    } else if (exact_block && input_frames_ > 0 && phase_count_ <= 8 &&
               vellamund_resampler_fft_filter::cheaper(phase_count_, input_step_, row_taps, input_frames_,
                                                       output_frames_)) {
        fft_filter = std::make_unique<vellamund_resampler_fft_filter>(filter_bank, phase_count_, row_taps, input_step_,
                                                                      input_frames_, output_frames_);
    } else if (exact_block && input_frames_ > 0 && phase_count_ <= max_phases &&
               vellamund_resampler_lane_filter::fits(row_taps, phase_count_, input_step_, output_frames_)) {
        lane_filter = std::make_unique<vellamund_resampler_lane_filter>(filter_bank, row_taps, phase_count_,
                                                                        input_step_, output_frames_);
    }
}

vellamund_resampler_channel::~vellamund_resampler_channel() {
    fft_filter.reset();
    fft_decimator.reset();
    phase_filter.reset();
    lane_filter.reset();
    dsp_free(history_);
    dsp_free(filter_bank);
}

void vellamund_resampler_channel::push_input(const float* src) {
    dsp_copy(src, history_ + history_length, input_frames_);
}

void vellamund_resampler_channel::resample(float* dst) {
    // Taps of the output at time half_length + base start filter_half_span_ - 1
    // samples before it.
    const float* first_tap = history_ + first_tap_offset();
    if (fft_decimator || fft_filter || phase_filter || lane_filter) {
        if (lane_filter)
            lane_filter->run(first_tap, dst);
        else if (phase_filter)
            phase_filter->run(first_tap, history_size - first_tap_offset(), dst);
        else if (fft_decimator)
            fft_decimator->run(first_tap, dst);
        else
            fft_filter->run(first_tap, dst);
        dsp_move(history_ + input_frames_, history_, history_length);
        return;
    }
    if (plain_) {
        vellamund_resampler_filter_block_plain(filter_bank, 2 * filter_half_span, std::min(phase_count_, max_phases),
                                               phase_count_, input_step_, first_tap, dst, output_frames_);
        dsp_move(history_ + input_frames_, history_, history_length);
        return;
    }
    const bool whole_factor =
        input_step_ == 1 && phase_count_ <= max_phases && output_frames_ == input_frames_ * phase_count_;
    if (!whole_factor || !vellamund_resampler_upsample_block(phase_count_, filter_bank, 2 * filter_half_span, first_tap,
                                                             dst, input_frames_))
        vellamund_resampler_filter_block(filter_bank, 2 * filter_half_span, std::min(phase_count_, max_phases),
                                         phase_count_, input_step_, first_tap, dst, output_frames_);
    // Keep the last 256 input samples: the next block's first output time is
    // again half_length, continuing exactly where this block ended.
    dsp_move(history_ + input_frames_, history_, history_length);
}

void vellamund_resampler::limit_vector_width(int floats) { vellamund_resampler_set_width_limit(std::max(floats, 0)); }

int vellamund_resampler::input_frames_for(int input_rate, int output_rate, int output_frames) {
    if (output_rate <= 0) return 0;
    // 64-bit integers: exact for every valid pair, where the quotient is whole.
    return static_cast<int>(static_cast<int64_t>(input_rate) * output_frames / output_rate);
}

vellamund_resampler::vellamund_resampler(int input_rate, int output_rate, int channels, int output_frames)
    : channel_resamplers(std::make_unique<std::vector<std::unique_ptr<vellamund_resampler_channel>>>()),
      channels_(std::max(channels, 0)),
      input_frames_(std::max(input_frames_for(input_rate, output_rate, output_frames), 0)),
      output_frames_(std::max(output_frames, 0)) {
    channel_resamplers->reserve(static_cast<size_t>(channels_));
    for (int c = 0; c < channels_; ++c) {
        channel_resamplers->push_back(
            std::make_unique<vellamund_resampler_channel>(input_rate, output_rate, output_frames_, input_frames_));
    }
}

vellamund_resampler::~vellamund_resampler() = default;

void vellamund_resampler::process(const float* in, float* out) {
    for (int c = 0; c < channels_; ++c) {
        (*channel_resamplers)[c]->push_input(in + static_cast<size_t>(c) * input_frames_);
    }
    for (int c = 0; c < channels_; ++c) {
        (*channel_resamplers)[c]->resample(out + static_cast<size_t>(c) * output_frames_);
    }
}
