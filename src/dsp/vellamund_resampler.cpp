#include "dsp/vellamund_resampler.h"

#include "dsp/vellamund_dsp.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>

namespace {

// More phases than this (only for rate pairs the engine never accepts, such
// as 47999 -> 48000) would need megabytes of coefficients; such ratios use
// the nearest of this many phases instead.
constexpr int kMaxPhases = 1024;

double bessel_i0(double x) {
    // Power series; converges quickly for the window's arguments (<= 13).
    double sum = 1.0, term = 1.0;
    const double q = x * x / 4.0;
    for (int k = 1; k < 200; ++k) {
        term *= q / (static_cast<double>(k) * k);
        sum += term;
        if (term < sum * 1e-17) break;
    }
    return sum;
}

double sinc(double t) {
    if (t == 0.0) return 1.0;
    const double a = 3.14159265358979323846 * t;
    return std::sin(a) / a;
}

// Kaiser-windowed sinc low-pass, specified against the Nyquist frequency of
// the lower rate (ny) and the filter's half span measured in samples of that
// rate (span = 128 input samples; 21.3 of them for 48 kHz -> 8 kHz).
//
// The Kaiser window's shape alpha (beta) trades stop-band depth against
// transition width. Measured for this window (half span W, in ny units):
//   distance from the cut-off down to the -0.05 dB point  (1.0 + 0.135 beta) / W
//   distance from the cut-off up to the stop band          4.0 / W
// The stop band is placed at ny when the transition fits between 0.9 ny and
// ny, so nothing aliases or images; otherwise (strong decimation, short span)
// the pass band is kept flat to 0.9 ny and the stop band begins above ny,
// where aliases fold back above 0.9 ny. Alpha grows with the span from 8.5
// (about 86 dB, 48 -> 8 kHz) to 12.5 (about 120 dB, every upsampling pair).
struct low_pass_design {
    double cutoff;  // in units of ny
    double beta;
};

low_pass_design design_for_span(double span) {
    const double beta = std::clamp(8.5 + (span - 128.0 / 6.0) * 0.0889, 8.5, 12.5);
    const double pass_margin = (1.0 + 0.135 * beta) / span;
    const double stop_margin = 4.0 / span;
    double cutoff = 1.0 - stop_margin;
    if (cutoff - pass_margin < 0.9) cutoff = 0.9 + pass_margin;
    return {cutoff, beta};
}

// dot product of one filter row with 256 input samples. Sixteen partial sums
// keep the adds independent so the loop vectorises without reassociation.
inline float filter_dot(const float* __restrict h, const float* __restrict x) {
    float acc[16] = {};
    for (int j = 0; j < vellamund_resampler_channel::taps; j += 16) {
        for (int l = 0; l < 16; ++l) acc[l] += h[j + l] * x[j + l];
    }
    for (int w = 8; w > 0; w /= 2) {
        for (int l = 0; l < w; ++l) acc[l] += acc[l + w];
    }
    return acc[0];
}

}  // namespace

vellamund_resampler_channel::vellamund_resampler_channel(int input_rate, int output_rate, int output_frames,
                                                         int input_frames)
    : input_frames_(std::max(input_frames, 0)),
      output_frames_(std::max(output_frames, 0)),
      input_rate_(input_rate),
      output_rate_(output_rate) {
    if (input_rate > 0 && output_rate > 0) {
        const int g = std::gcd(input_rate, output_rate);
        input_step_ = input_rate / g;
        phase_count_ = output_rate / g;
    }
    history_ = dsp_malloc_float(history_length + input_frames_ + 2);
    dsp_zero(history_, history_length + input_frames_ + 2);

    const int rows = std::min(phase_count_, kMaxPhases);
    filter_bank_ = dsp_malloc_float(rows * taps);
    const double lower = input_rate > 0 && output_rate > 0 ? std::min(input_rate, output_rate) : 1.0;
    const double input = input_rate > 0 && output_rate > 0 ? input_rate : 1.0;
    const double span = half_length * lower / input;
    const low_pass_design design = design_for_span(span);
    // Cut-off in cycles per input sample, times two (the sinc's scale).
    const double scale = design.cutoff * lower / input;
    const double window_norm = bessel_i0(design.beta);
    for (int r = 0; r < rows; ++r) {
        // Row r serves outputs whose time lies `frac` input samples after an
        // input sample; tap j then sits at offset j - 127 - frac from it.
        const double frac = static_cast<double>(r) / rows;
        float* row = filter_bank_ + static_cast<size_t>(r) * taps;
        double coefficients[taps];
        double sum = 0.0;
        for (int j = 0; j < taps; ++j) {
            const double x = j - (half_length - 1) - frac;
            const double u = x / half_length;
            double c = 0.0;
            if (u > -1.0 && u < 1.0) {
                const double window = bessel_i0(design.beta * std::sqrt(1.0 - u * u)) / window_norm;
                c = scale * sinc(scale * x) * window;
            }
            coefficients[j] = c;
            sum += c;
        }
        // Every phase gets exactly the output gain at DC, so no phase-dependent
        // ripple modulates a constant signal.
        for (int j = 0; j < taps; ++j) row[j] = static_cast<float>(coefficients[j] * output_gain / sum);
    }
}

vellamund_resampler_channel::~vellamund_resampler_channel() {
    dsp_free(history_);
    dsp_free(filter_bank_);
}

void vellamund_resampler_channel::push_input(const float* src) {
    dsp_copy(src, history_ + history_length, input_frames_);
}

void vellamund_resampler_channel::resample(float* dst) {
    const int rows = std::min(phase_count_, kMaxPhases);
    int phase = 0;  // in 1/phase_count_ input samples
    int base = 0;   // whole input samples past the block's first output time
    for (int k = 0; k < output_frames_; ++k) {
        const int row = rows == phase_count_
                            ? phase
                            : static_cast<int>(static_cast<int64_t>(phase) * rows / phase_count_);
        // Output time half_length + base (+ phase); taps start 127 samples before it.
        dst[k] = filter_dot(filter_bank_ + static_cast<size_t>(row) * taps, history_ + base + 1);
        phase += input_step_;
        base += phase / phase_count_;
        phase %= phase_count_;
    }
    // Keep the last 256 input samples: the next block's first output time is
    // again half_length, continuing exactly where this block ended.
    dsp_move(history_ + input_frames_, history_, history_length);
}

int vellamund_resampler::input_frames_for(int input_rate, int output_rate, int output_frames) {
    if (output_rate <= 0) return 0;
    // 64-bit integers: exact for every valid pair, where the quotient is whole.
    return static_cast<int>(static_cast<int64_t>(input_rate) * output_frames / output_rate);
}

vellamund_resampler::vellamund_resampler(int input_rate, int output_rate, int channels, int output_frames)
    : channel_resamplers_(std::make_unique<std::vector<std::unique_ptr<vellamund_resampler_channel>>>()),
      channels_(std::max(channels, 0)),
      input_frames_(std::max(input_frames_for(input_rate, output_rate, output_frames), 0)),
      output_frames_(std::max(output_frames, 0)) {
    channel_resamplers_->reserve(static_cast<size_t>(channels_));
    for (int c = 0; c < channels_; ++c) {
        channel_resamplers_->push_back(std::make_unique<vellamund_resampler_channel>(
            input_rate, output_rate, output_frames_, input_frames_));
    }
}

vellamund_resampler::~vellamund_resampler() = default;

void vellamund_resampler::process(const float* in, float* out) {
    for (int c = 0; c < channels_; ++c) {
        (*channel_resamplers_)[c]->push_input(in + static_cast<size_t>(c) * input_frames_);
    }
    for (int c = 0; c < channels_; ++c) {
        (*channel_resamplers_)[c]->resample(out + static_cast<size_t>(c) * output_frames_);
    }
}
