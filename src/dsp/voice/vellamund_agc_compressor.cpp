/*
 * Compresses channel 0 sample by sample. Each sample's dB level, raised by 20 dB so that 0 dB is
 * an amplitude of 0.1, gives an excess over 4.5 dB scaled by 0.9. The square of that excess is
 * smoothed, passed through track_level, and negated to give the dB gain. The smoothed power and
 * the tracked level carry over from block to block.
 */
#include "dsp/voice/vellamund_agc_compressor.h"

#include <cmath>

#include "dsp/primitives/vellamund_dsp.h"

vellamund_agc_compressor::vellamund_agc_compressor(int sample_rate, int channels, int frames)
    : sample_rate(sample_rate), channels(channels), frames(frames) {
    // If a later allocation throws, the buffers already taken are freed before the exception goes
    // on; bases is the last one, so it is never held at that point.
    try {
        gains = dsp_malloc_float(frames);
        levels = dsp_malloc_float(frames);
        bases = dsp_malloc_float(frames);
    } catch (...) {
        dsp_free(gains);
        dsp_free(levels);
        throw;
    }
    dsp_zero(gains, frames);
    dsp_zero(levels, frames);
    dsp_set(bases, 10.0f, frames);
    // The squared excess decays to a tenth in 10 ms.
    const float decay_samples = 0.01f * static_cast<float>(sample_rate);
    // At 48000 Hz this is 480 samples, and smoothing = 0.1^(1/480) ≈ 0.9952, so power_state
    // reaches 90% of a steady squared excess after 480 samples.
    smoothing = static_cast<float>(std::exp(std::log(static_cast<double>(0.1f)) / static_cast<double>(decay_samples)));
}

vellamund_agc_compressor::~vellamund_agc_compressor() {
    dsp_free(gains);
    dsp_free(levels);
    dsp_free(bases);
}

float vellamund_agc_compressor::excess_level(float level) const {
    if (level <= 4.5f) return 0.0f;
    const float excess = (level - 4.5f) * 0.9f;
    // A NaN or infinite sample carries no usable level; letting it into the
    // smoothed power would silence or poison every later sample.
    return std::isfinite(excess) ? excess : 0.0f;
}

float vellamund_agc_compressor::smooth_rms(float excess) {
    power_state = smoothing * power_state + (1.0f - smoothing) * excess * excess;
    if (!std::isfinite(power_state)) power_state = 0.0f;
    return static_cast<float>(std::sqrt(static_cast<double>(power_state)));
}

void vellamund_agc_compressor::track_level(float value) {
    // Rises almost at once to a larger value and falls straight to a smaller one, so the tracked
    // level stays very close to its input.
    if (value >= tracked_level)
        tracked_level = 0.00001f * tracked_level + 0.99999f * value;
    else
        tracked_level = value;
    if (!std::isfinite(tracked_level)) tracked_level = 0.0f;
}

void vellamund_agc_compressor::process(const float* in, float* out) {
    const int n = frames;
    dsp_abs_to_db(in, levels, n);
    dsp_add_scalar_in_place(levels, level_offset, n);
    for (int i = 0; i < n; i++) {
        const float excess = excess_level(levels[i]);
        track_level(smooth_rms(excess));
        gains[i] = -tracked_level;
    }
    // levels is reused here to hold gain/20, and 10 raised to it gives the linear factor. E.g. a
    // sample of 0.5 is 13.98 dB, with an excess of 8.53 dB, so the steady gain is 10^(-8.53/20) ≈
    // 0.375.
    dsp_divide_scalar(gains, levels, 20.0f, n);
    dsp_pow(bases, levels, gains, n);
    dsp_multiply(in, gains, out, n);
    if (channels == 2) dsp_copy(out, out + n, n);
}
