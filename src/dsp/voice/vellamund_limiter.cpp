#include "dsp/voice/vellamund_limiter.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>

#include "dsp/primitives/vellamund_dsp.h"
#include "dsp/voice/vellamund_limiter_kernels.h"

namespace {
constexpr float release_ms = 10.0f;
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
    // The envelope's runs read and write up to a run's reach past the block.
    const int padded = frames + run_reach;
    // An exhausted heap part-way leaves nothing behind.
    delay_line_0 = delay_line_1 = gain = held = peak_history = window_max = floors = nullptr;
    run_levels = powers = nullptr;
    try {
        delay_line_0 = dsp_malloc_float(span);
        delay_line_1 = dsp_malloc_float(span);
        gain = dsp_malloc_float(padded);
        held = dsp_malloc_float(padded);
        peak_history = dsp_malloc_float(span);
        window_max = dsp_malloc_float(span);
        floors = dsp_malloc_float(padded);
        run_levels = dsp_malloc_float(2 * (padded + 1));
        powers = dsp_malloc_float(2 * (run_reach + 1));
    } catch (...) {
        for (float* p : {delay_line_0, delay_line_1, gain, held, peak_history, window_max, floors, run_levels, powers})
            dsp_free(p);
        throw;
    }
    dsp_zero(delay_line_0, span);
    dsp_zero(delay_line_1, span);
    dsp_zero(gain, padded);
    // Past the block the held peaks and floors are the threshold's: no run
    // keeps anything it reads there.
    dsp_set(held, threshold, padded);
    dsp_zero(window_max, span);
    dsp_set(floors, threshold, padded);
    dsp_set(run_levels, threshold, 2 * (padded + 1));
    for (int k = 0; k <= run_reach; ++k) {
        powers[k] = float(std::pow(double(attack_coefficient), k));
        powers[run_reach + 1 + k] = float(std::pow(double(release_coefficient), k));
    }
    // The delay lines start silent: their peaks are the threshold's floor.
    dsp_set(peak_history, threshold, span);
}

vellamund_limiter::~vellamund_limiter() {
    dsp_free(delay_line_0);
    dsp_free(delay_line_1);
    dsp_free(gain);
    dsp_free(held);
    dsp_free(peak_history);
    dsp_free(window_max);
    dsp_free(floors);
    dsp_free(run_levels);
    dsp_free(powers);
}

void vellamund_limiter::set_channels(int channel_count) { channels = channel_count; }

void vellamund_limiter::take_peaks(const float* in) {
    const float* right = channels == 2 ? in + frames : nullptr;
    VLM_KERNELS(limiter_kernels)
        .peaks_and_windows(in, right, peak_history, window_max, held, floors, threshold, look_ahead, frames);
}

void vellamund_limiter::process(const float* in, float* out) {
    const bool stereo = channels == 2;
    // At rest (the envelope settled on the threshold, nothing above it in the
    // delay lines) a block that stays below it leaves the state as it is and
    // every gain at exactly 1: skip the per-sample recursion, with the same
    // result. Its peaks need no keeping either: the delay lines' peaks stay
    // the threshold's, and a later block writes its own before reading them.
    int loud = envelope == threshold ? 0 : 1;
    for (int i = 0; i < look_ahead && loud == 0; ++i) loud |= peak_history[i] > threshold;
    const vellamund_limiter_kernels& kernels = VLM_KERNELS(limiter_kernels);
    const bool at_rest = loud == 0 && kernels.all_within(in, threshold, frames) &&
                         (!stereo || kernels.all_within(in + frames, threshold, frames));
    if (!at_rest) {
        take_peaks(in);
        follow_envelope();
    }

    // The first channel turns the envelope into the gains as it goes.
    float* gains = at_rest ? nullptr : gain;
    delay_channel(in, out, delay_line_0, gains, true);
    if (stereo) delay_channel(in + frames, out + frames, delay_line_1, gains, false);
}
void vellamund_limiter::delay_channel(const float* x, float* y, float* line, float* gains, bool form_gains) const {
    const int n = frames;
    const int lag = look_ahead;
    const vellamund_limiter_kernels& kernels = VLM_KERNELS(limiter_kernels);
    if (n < lag) {
        // The block fits behind the delay line's samples: play its front.
        dsp_copy(x, line + lag, n);
        if (gains && form_gains) kernels.scale_forming_gains(x, y, gains, threshold, lag, n);
        if (gains) {
            for (int i = 0; i < n; ++i) y[i] = gains[i] * line[i];
        } else {
            dsp_copy(line, y, n);
        }
        dsp_move(line + n, line, lag);
        return;
    }
    // The block's own samples play from where they are, shifted by L; only
    // its last L wait in the line. Kept aside first, as y may be x.
    dsp_copy(x + n - lag, line + lag, lag);
    if (gains) {
        if (form_gains)
            kernels.scale_forming_gains(x, y, gains, threshold, lag, n);
        else
            kernels.scale_delayed(x, y, gains, lag, n);
        for (int i = 0; i < lag; ++i) y[i] = gains[i] * line[i];
    } else {
        dsp_move(x, y + lag, n - lag);
        dsp_copy(line, y, lag);
    }
    dsp_copy(line + lag, line, lag);
}

void vellamund_limiter::follow_envelope() {
    // peak_history[L + i] is sample i's peak; sample i leaves the delay line
    // with peak_history[i]. The window for sample i is [i, L + i]: every
    // sample still waiting in the delay line, so a peak is held until it has
    // been played, however many smaller or equal peaks follow it.
    const int n = frames;
    const vellamund_limiter_kernels& kernels = VLM_KERNELS(limiter_kernels);
    const int padded = n + run_reach;
    float e = kernels.follow_envelope(held, floors, gain, run_levels + 1, run_levels + padded + 2, powers,
                                      powers + run_reach + 1, threshold, envelope, n);
    // In floats the recursion can stall short of a steady held peak, once a
    // step is below half a float step: the gain would stay a hair under 1
    // for good after any loud passage, and the at-rest shortcut never come
    // back. Where the next step would not move the envelope it has arrived.
    const float h = held[n - 1];
    if (h + (h > e ? attack_coefficient : release_coefficient) * (e - h) == e) e = h;
    envelope = e;
    // The envelope never falls below the threshold, so the gain
    // (threshold / envelope, taken as the samples leave) stays <= 1.
    dsp_move(peak_history + frames, peak_history, look_ahead);
}
