#include "dsp/voice/vellamund_limiter.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>

#include "dsp/primitives/vellamund_dsp.h"

namespace {
constexpr float release_ms = 10.0f;
// A non-finite peak drives the gain to practically zero until it releases.
constexpr float non_finite_peak = 9e20f;
// threshold / p * p may round one step above the threshold; aiming a hair
// lower keeps the output at or below it.
constexpr float rounding_margin = 1.000001f;
}  // namespace

vellamund_limiter::vellamund_limiter(float threshold_db, float attack_ms, int sample_rate_hz, int channel_count,
                                     int frame_count)
    : sample_rate(sample_rate_hz),
      channels(channel_count),
      frames(frame_count),
      attack_coefficient(std::pow(0.01f, 1000.0f / (attack_ms * float(sample_rate_hz)))),
      release_coefficient(std::pow(0.01f, 1000.0f / (release_ms * float(sample_rate_hz)))),
      threshold(dsp_db_to_gain(threshold_db)),
      look_ahead(std::max(int(attack_ms / 1000.0f * float(sample_rate_hz)), 0)),
      attack_time(attack_ms),
      release_time(release_ms) {
    envelope = threshold;
    // An exhausted heap part-way leaves nothing behind.
    magnitude = peak = delay_line_0 = delay_line_1 = gain = envelope_buffer = peak_history = nullptr;
    try {
        magnitude = dsp_malloc_float(2 * frames);
        peak = dsp_malloc_float(frames);
        delay_line_0 = dsp_malloc_float(frames + look_ahead);
        delay_line_1 = dsp_malloc_float(frames + look_ahead);
        gain = dsp_malloc_float(frames);
        envelope_buffer = dsp_malloc_float(frames);
        peak_history = dsp_malloc_float(frames + look_ahead);
    } catch (...) {
        for (float* p : {magnitude, peak, delay_line_0, delay_line_1, gain, envelope_buffer, peak_history}) dsp_free(p);
        throw;
    }
    dsp_zero(magnitude, 2 * frames);
    dsp_zero(peak, frames);
    dsp_zero(delay_line_0, frames + look_ahead);
    dsp_zero(delay_line_1, frames + look_ahead);
    dsp_zero(gain, frames);
    dsp_zero(envelope_buffer, frames);
    // The delay lines start silent: their peaks are the threshold's floor.
    dsp_set(peak_history, threshold, frames + look_ahead);
}

vellamund_limiter::~vellamund_limiter() {
    dsp_free(magnitude);
    dsp_free(peak);
    dsp_free(delay_line_0);
    dsp_free(delay_line_1);
    dsp_free(gain);
    dsp_free(envelope_buffer);
    dsp_free(peak_history);
}

void vellamund_limiter::set_channels(int channel_count) { channels = channel_count; }

void vellamund_limiter::process(const float* in, float* out) {
    const bool stereo = channels == 2;
    if (stereo) {
        dsp_abs(in, magnitude, 2 * frames);
        dsp_max_every(magnitude, magnitude + frames, peak, frames);
    } else {
        dsp_abs(in, magnitude, frames);
        dsp_copy(magnitude, peak, frames);
    }

    // At rest (the envelope settled on the threshold, nothing above it in the
    // delay lines) a block that stays below it leaves the state as it is and
    // every gain at exactly 1: skip the per-sample recursion, with the same
    // result.
    int loud = 0;  // NaN counts as loud
    for (int i = 0; i < frames; ++i) loud |= !(peak[i] <= threshold);
    for (int i = 0; i < look_ahead; ++i) loud |= !(peak_history[i] <= threshold);
    const bool at_rest = envelope == threshold && loud == 0;
    if (!at_rest) {
        follow_envelope();
        dsp_divide_scalar_reversed(envelope_buffer, gain, threshold, frames);
    }

    dsp_move(delay_line_0 + frames, delay_line_0, look_ahead);
    dsp_copy(in, delay_line_0 + look_ahead, frames);
    if (stereo) {
        dsp_move(delay_line_1 + frames, delay_line_1, look_ahead);
        dsp_copy(in + frames, delay_line_1 + look_ahead, frames);
    }
    if (at_rest) {
        dsp_copy(delay_line_0, out, frames);
        if (stereo) dsp_copy(delay_line_1, out + frames, frames);
        return;
    }
    dsp_multiply(gain, delay_line_0, out, frames);
    if (stereo) dsp_multiply(gain, delay_line_1, out + frames, frames);
}

void vellamund_limiter::follow_envelope() {
    // peak_history[L + i] is sample i's peak; sample i leaves the delay line
    // with peak_history[i]. The window for sample i is [i, L + i]: every
    // sample still waiting in the delay line, so a peak is held until it has
    // been played, however many smaller or equal peaks follow it.
    float* const history = peak_history + look_ahead;
    for (int i = 0; i < frames; ++i) {
        float a = peak[i];
        // A comparison, so that the loop vectorises: NaN and both infinities
        // fail it.
        if (!(std::fabs(a) <= std::numeric_limits<float>::max())) a = non_finite_peak;
        history[i] = a < threshold ? threshold : a;
    }
    // The held peaks (the window's maximum) and the floor that the sample
    // being played sets are vector passes over the block, so that the loop
    // below carries only the envelope from sample to sample.
    float* const held = gain;
    float* const floor = magnitude;
    for (int i = 0; i < frames; ++i) held[i] = peak_history[i];
    for (int k = 1; k <= look_ahead; ++k) {
        for (int i = 0; i < frames; ++i) held[i] = std::max(held[i], peak_history[k + i]);
    }
    for (int i = 0; i < frames; ++i) {
        const float leaving = peak_history[i];
        // The envelope is always positive, so a floor of 0 leaves it alone.
        floor[i] = leaving > threshold ? leaving * rounding_margin : 0.0f;
    }
    float e = envelope;
    for (int i = 0; i < frames; ++i) {
        const float h = held[i];
        e = h + (h > e ? attack_coefficient : release_coefficient) * (e - h);
        // The attack reaches 99 % of a step within the look-ahead; the rest
        // is taken off the sample now leaving the delay line, so it never
        // passes the ceiling.
        e = std::max(e, floor[i]);
        envelope_buffer[i] = e;
    }
    envelope = e;
    // The envelope never falls below the threshold, so the gain stays <= 1.
    dsp_move(peak_history + frames, peak_history, look_ahead);
}
