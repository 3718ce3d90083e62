#include "dsp/vellamund_resampler.h"

#include "dsp/vellamund_dsp.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <vector>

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
// rate (at most 128 input samples: 21.3 of them for 48 kHz -> 8 kHz).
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

// Eight floats in one value; without AVX the compiler splits it into two SSE
// halves. aligned(4) lets it load from any float position.
typedef float v8f __attribute__((vector_size(32), aligned(4), may_alias));

// The whole block loop is compiled twice, for AVX2 with FMA and for the
// baseline, and picked once per call by the loader's CPU check. Four
// independent partial sums hide the multiply-add latency.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define VLM_RESAMPLER_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define VLM_RESAMPLER_CLONES
#endif

VLM_RESAMPLER_CLONES
void filter_block(const float* __restrict bank, int taps, int rows, int phase_count, int input_step,
                  const float* __restrict input, float* __restrict dst, int output_frames) {
    const int whole_step = input_step / phase_count;
    const int fraction_step = input_step % phase_count;
    int phase = 0;  // in 1/phase_count input samples
    int base = 0;   // whole input samples past the block's first output time
    for (int k = 0; k < output_frames; ++k) {
        const int row = rows == phase_count ? phase : static_cast<int>(static_cast<int64_t>(phase) * rows / phase_count);
        const v8f* h = reinterpret_cast<const v8f*>(bank + static_cast<size_t>(row) * taps);
        const v8f* x = reinterpret_cast<const v8f*>(input + base);
        v8f a0 = {}, a1 = {}, a2 = {}, a3 = {};
        for (int j = 0; j < taps / 8; j += 4) {
            a0 += h[j] * x[j];
            a1 += h[j + 1] * x[j + 1];
            a2 += h[j + 2] * x[j + 2];
            a3 += h[j + 3] * x[j + 3];
        }
        const v8f s = (a0 + a1) + (a2 + a3);
        dst[k] = ((s[0] + s[4]) + (s[1] + s[5])) + ((s[2] + s[6]) + (s[3] + s[7]));
        base += whole_step;
        phase += fraction_step;
        if (phase >= phase_count) {
            phase -= phase_count;
            ++base;
        }
    }
}

// Upsampling by a whole factor Q: the Q outputs after each input sample read
// the same input window, so each input load serves all Q filter rows. A
// partial sums per row keep enough multiply-adds in flight for small Q.
template <int Q, int A>
__attribute__((always_inline)) inline void upsample_whole_factor(const float* __restrict bank, int taps,
                                                                  const float* __restrict input,
                                                                  float* __restrict dst, int input_frames) {
    const int chunks = taps / 8;  // a multiple of 4
    for (int m = 0; m < input_frames; ++m) {
        const v8f* x = reinterpret_cast<const v8f*>(input + m);
        v8f a[Q][A] = {};
        for (int j = 0; j < chunks; j += A) {
            for (int r = 0; r < Q; ++r) {
                const v8f* h = reinterpret_cast<const v8f*>(bank + static_cast<size_t>(r) * taps);
                for (int i = 0; i < A; ++i) a[r][i] += h[j + i] * x[j + i];
            }
        }
        for (int r = 0; r < Q; ++r) {
            v8f s = a[r][0];
            for (int i = 1; i < A; ++i) s += a[r][i];
            dst[m * Q + r] = ((s[0] + s[4]) + (s[1] + s[5])) + ((s[2] + s[6]) + (s[3] + s[7]));
        }
    }
}

// Returns false when the ratio has no dedicated kernel.
VLM_RESAMPLER_CLONES
bool upsample_block(int factor, const float* __restrict bank, int taps, const float* __restrict input,
                    float* __restrict dst, int input_frames) {
    switch (factor) {
        case 2: upsample_whole_factor<2, 4>(bank, taps, input, dst, input_frames); return true;
        case 3: upsample_whole_factor<3, 2>(bank, taps, input, dst, input_frames); return true;
        case 4: upsample_whole_factor<4, 2>(bank, taps, input, dst, input_frames); return true;
        case 6: upsample_whole_factor<6, 2>(bank, taps, input, dst, input_frames); return true;
        default: return false;
    }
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

    const double lower = input_rate > 0 && output_rate > 0 ? std::min(input_rate, output_rate) : 1.0;
    const double input = input_rate > 0 && output_rate > 0 ? input_rate : 1.0;
    // A half span of 80 samples of the lower rate fits the whole transition
    // between 0.9 and 1.0 of its Nyquist frequency at about 120 dB. Upsampling
    // needs no more than that; downsampling would need 80 x the ratio and is
    // capped by the 128-sample delay. Multiples of 16 keep rows a multiple of
    // 32 taps.
    const int wanted = static_cast<int>(std::ceil(80.0 * input / lower / 16.0)) * 16;
    filter_half_span_ = std::min(half_length, std::max(16, wanted));
    const int row_taps = 2 * filter_half_span_;
    const int rows = std::min(phase_count_, kMaxPhases);
    filter_bank_ = dsp_malloc_float(rows * row_taps);
    const double span = filter_half_span_ * lower / input;
    const low_pass_design design = design_for_span(span);
    // Cut-off in cycles per input sample, times two (the sinc's scale).
    const double scale = design.cutoff * lower / input;
    const double window_norm = bessel_i0(design.beta);
    std::vector<double> coefficients(static_cast<size_t>(row_taps));
    for (int r = 0; r < rows; ++r) {
        // Row r serves outputs whose time lies `frac` input samples after an
        // input sample; tap j then sits at offset j - (half span - 1) - frac.
        const double frac = static_cast<double>(r) / rows;
        float* row = filter_bank_ + static_cast<size_t>(r) * row_taps;
        double sum = 0.0;
        for (int j = 0; j < row_taps; ++j) {
            const double x = j - (filter_half_span_ - 1) - frac;
            const double u = x / filter_half_span_;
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
        for (int j = 0; j < row_taps; ++j) row[j] = static_cast<float>(coefficients[j] * output_gain / sum);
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
    // Taps of the output at time half_length + base start filter_half_span_ - 1
    // samples before it.
    const float* first_tap = history_ + (half_length - filter_half_span_ + 1);
    const bool whole_factor = input_step_ == 1 && phase_count_ <= kMaxPhases &&
                              output_frames_ == input_frames_ * phase_count_;
    if (!whole_factor ||
        !upsample_block(phase_count_, filter_bank_, 2 * filter_half_span_, first_tap, dst, input_frames_))
        filter_block(filter_bank_, 2 * filter_half_span_, std::min(phase_count_, kMaxPhases), phase_count_,
                 input_step_, first_tap, dst, output_frames_);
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
