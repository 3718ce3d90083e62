/*
 * Limits planar mono or stereo blocks. Per-frame peaks (the larger of both channels in stereo, so
 * both channels get one gain) drive a peak-hold envelope follower. The resulting gain is applied
 * to the input delayed by look_ahead samples, so the gain already falls before a peak leaves the
 * delay. Envelope, held peak, hold counter and delay lines carry over between calls, and any
 * channel count other than 2 is processed as mono.
 */
#include "dsp/vellamund_limiter.h"

#include <cmath>
#include <initializer_list>

#include "dsp/vellamund_dsp.h"

namespace {
constexpr float release_ms = 10.0f;
// A non-finite peak drives the gain to practically zero until it releases.
constexpr float non_finite_peak = 9e20f;
}  // namespace

vellamund_limiter::vellamund_limiter(float threshold_db, float attack_ms, int sample_rate_hz, int channel_count,
                                     int frame_count)
    : sample_rate(sample_rate_hz),
      channels(channel_count),
      frames(frame_count),
      attack_coefficient(std::pow(0.01f, 1000.0f / (attack_ms * float(sample_rate_hz)))),
      release_coefficient(std::pow(0.01f, 1000.0f / (release_ms * float(sample_rate_hz)))),
      threshold(dsp_db_to_gain(threshold_db)),
      look_ahead(int(attack_ms / 1000.0f * float(sample_rate_hz))),
      hold_counter(0),
      attack_time(attack_ms),
      release_time(release_ms) {
    // Starting on the threshold lets the first quiet blocks take the at-rest shortcut.
    held_peak = threshold;
    envelope = threshold;
    // An exhausted heap part-way leaves nothing behind.
    magnitude = peak = delay_line_0 = delay_line_1 = gain = envelope_buffer = nullptr;
    try {
        magnitude = dsp_malloc_float(2 * frames);
        peak = dsp_malloc_float(frames);
        delay_line_0 = dsp_malloc_float(frames + look_ahead);
        delay_line_1 = dsp_malloc_float(frames + look_ahead);
        gain = dsp_malloc_float(frames);
        envelope_buffer = dsp_malloc_float(frames);
    } catch (...) {
        for (float* p : {magnitude, peak, delay_line_0, delay_line_1, gain}) dsp_free(p);
        throw;
    }
    dsp_zero(magnitude, 2 * frames);
    dsp_zero(peak, frames);
    dsp_zero(delay_line_0, frames + look_ahead);
    dsp_zero(delay_line_1, frames + look_ahead);
    dsp_zero(gain, frames);
    dsp_zero(envelope_buffer, frames);
}

vellamund_limiter::~vellamund_limiter() {
    dsp_free(magnitude);
    dsp_free(peak);
    dsp_free(delay_line_0);
    dsp_free(delay_line_1);
    dsp_free(gain);
    dsp_free(envelope_buffer);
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

    // At rest (the envelope settled on the threshold) a block that stays
    // below it leaves the state as it is and every gain at exactly 1: skip
    // the per-sample recursion, with the same result.
    int loud = 0;  // NaN counts as loud
    for (int i = 0; i < frames; ++i) loud |= !(peak[i] <= threshold);
    const bool at_rest = envelope == threshold && held_peak == threshold && loud == 0 && look_ahead > 0;
    if (at_rest) {
        // Advances the hold counter as the recursion would, wrapping at look_ahead: a counter of
        // 100 plus 480 frames with look_ahead 240 gives 100 again.
        hold_counter = int((static_cast<long long>(hold_counter) + frames) % look_ahead);
    } else {
        follow_envelope();
        dsp_divide_scalar_reversed(envelope_buffer, gain, threshold, frames);
    }

    // A move is needed because the kept look_ahead samples overlap their destination; after the
    // block is appended, the first frames samples are the input delayed by look_ahead.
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
    for (int i = 0; i < frames; ++i) {
        float a = peak[i];
        if (!std::isfinite(a)) a = non_finite_peak;
        if (a < threshold) a = threshold;
        ++hold_counter;
        // A higher peak restarts the hold; otherwise a peak is held for look_ahead samples, the
        // delay length, and then gives way to the current one.
        if (hold_counter >= look_ahead || a > held_peak) {
            hold_counter = 0;
            held_peak = a;
        }
        // One-pole smoothing toward the held peak, using the attack coefficient while rising.
        const float coefficient = held_peak > envelope ? attack_coefficient : release_coefficient;
        envelope = held_peak + coefficient * (envelope - held_peak);
        envelope_buffer[i] = envelope;
    }
    // The envelope never falls below the threshold, so the gain stays <= 1.
}
