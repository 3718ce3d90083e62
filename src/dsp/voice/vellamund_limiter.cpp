#include "dsp/voice/vellamund_limiter.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>

#include "dsp/primitives/vellamund_dsp.h"
#include "dsp/primitives/vellamund_simd.h"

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
    const int span = frames + look_ahead;
    // An exhausted heap part-way leaves nothing behind.
    delay_line_0 = delay_line_1 = gain = held = peak_history = nullptr;
    try {
        delay_line_0 = dsp_malloc_float(span);
        delay_line_1 = dsp_malloc_float(span);
        gain = dsp_malloc_float(frames);
        held = dsp_malloc_float(frames);
        peak_history = dsp_malloc_float(span);
    } catch (...) {
        for (float* p : {delay_line_0, delay_line_1, gain, held, peak_history}) dsp_free(p);
        throw;
    }
    dsp_zero(delay_line_0, span);
    dsp_zero(delay_line_1, span);
    dsp_zero(gain, frames);
    dsp_zero(held, frames);
    // The delay lines start silent: their peaks are the threshold's floor.
    dsp_set(peak_history, threshold, span);
}

vellamund_limiter::~vellamund_limiter() {
    dsp_free(delay_line_0);
    dsp_free(delay_line_1);
    dsp_free(gain);
    dsp_free(held);
    dsp_free(peak_history);
}

void vellamund_limiter::set_channels(int channel_count) { channels = channel_count; }

namespace {
// Four lanes: one register of the baseline instruction set, so that the
// comparisons and selects stay vector operations there too (wider vectors
// split into it fall back to one lane at a time).
using f32x4 = vlm_f32x4;
using i32x4 = vlm_i32x4;

// Peak of each frame into history (see take_peaks); returns whether any lies
// above the floor. right is null for one channel. Four frames at a time:
// a sample minus itself is 0 only when it is finite, so a NaN or infinity in
// either channel makes the frame non-finite (a NaN on the left must not hide
// behind the right's value).
bool frame_peaks(const float* left, const float* right, float* history, float floor, int n) {
    const i32x4 magnitude_bits = i32x4{} + 0x7fffffff;
    const f32x4 floor4 = f32x4{} + floor;
    const f32x4 non_finite4 = f32x4{} + non_finite_peak;
    i32x4 loud4 = i32x4{};
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        const f32x4 l = (f32x4)(*reinterpret_cast<const i32x4*>(left + i) & magnitude_bits);
        f32x4 a = l;
        f32x4 both = l - l;
        if (right != nullptr) {
            const f32x4 r = (f32x4)(*reinterpret_cast<const i32x4*>(right + i) & magnitude_bits);
            a = l > r ? l : r;
            both += r - r;
        }
        a = both == 0.0f ? a : non_finite4;
        a = a < floor4 ? floor4 : a;
        loud4 |= a > floor4;
        *reinterpret_cast<f32x4*>(history + i) = a;
    }
    int loud = 0;
    for (int k = 0; k < 4; ++k) loud |= loud4[k];
    for (; i < n; ++i) {
        const float l = std::fabs(left[i]);
        float a = l;
        float both = l - l;
        if (right != nullptr) {
            const float r = std::fabs(right[i]);
            a = l > r ? l : r;
            both += r - r;
        }
        a = both == 0.0f ? a : non_finite_peak;
        a = a < floor ? floor : a;
        loud |= a > floor;
        history[i] = a;
    }
    return loud != 0;
}
}  // namespace

bool vellamund_limiter::take_peaks(const float* in) {
    float* const history = peak_history + look_ahead;
    return frame_peaks(in, channels == 2 ? in + frames : nullptr, history, threshold, frames);
}

void vellamund_limiter::process(const float* in, float* out) {
    const bool stereo = channels == 2;
    int loud = take_peaks(in) ? 1 : 0;

    // At rest (the envelope settled on the threshold, nothing above it in the
    // delay lines) a block that stays below it leaves the state as it is and
    // every gain at exactly 1: skip the per-sample recursion, with the same
    // result.
    for (int i = 0; i < look_ahead; ++i) loud |= peak_history[i] > threshold;
    const bool at_rest = envelope == threshold && loud == 0;
    if (!at_rest) follow_envelope();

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
    //
    // Its maximum in two passes whatever L is (van Herk / Gil-Werman): cut
    // the history into segments of the window's length; the window of a
    // segment's first sample is that segment, and every later one spans the
    // end of the segment and the start of the next, so its maximum is the
    // larger of the running maximum to the segment's end and the running
    // maximum from the next segment's start.
    const int width = look_ahead + 1;
    const float* const p = peak_history;
    // A segment that holds a window's first sample is whole: its start is
    // below N, so its end is within N + L.
    for (int start = 0; start < frames; start += width) {
        const int end = start + width;
        const int last = std::min(end, frames) - 1;
        float m = p[end - 1];
        for (int j = end - 2; j > last; --j) m = std::max(m, p[j]);
        for (int j = last; j >= start; --j) {
            m = std::max(m, p[j]);
            held[j] = m;
        }
        // Sample j > start reaches up to j + L in the next segment.
        m = p[start + look_ahead];
        for (int j = start + 1; j <= last; ++j) {
            m = std::max(m, p[j + look_ahead]);
            held[j] = std::max(held[j], m);
        }
    }

    const float attack = attack_coefficient;
    const float release = release_coefficient;
    const float ceiling = threshold;
    float e = envelope;
    for (int i = 0; i < frames; ++i) {
        const float h = held[i];
        // A branch, not a select: attack and release mostly last several
        // samples, and a select would put the comparison on the path from
        // one sample's envelope to the next.
        if (h > e)
            e = h + attack * (e - h);
        else
            e = h + release * (e - h);
        // The attack reaches 99 % of a step within the look-ahead; the rest
        // is taken off the sample now leaving the delay line, so it never
        // passes the ceiling. (The envelope is always positive, so a floor
        // of 0 leaves it alone.)
        const float leaving = p[i];
        e = std::max(e, leaving > ceiling ? leaving * rounding_margin : 0.0f);
        gain[i] = e;
    }
    envelope = e;
    // The envelope never falls below the threshold, so the gain stays <= 1.
    dsp_divide_scalar_reversed(gain, gain, ceiling, frames);
    dsp_move(peak_history + frames, peak_history, look_ahead);
}
