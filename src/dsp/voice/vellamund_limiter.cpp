#include "dsp/voice/vellamund_limiter.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>

#include "dsp/primitives/vellamund_dsp.h"
#include "dsp/voice/vellamund_limiter_kernels.h"

namespace {
constexpr float release_ms = 10.0f;
// The per-block arrays of a limiter whose block and look-ahead fit here
// (up to 1024 frames) live on the stack of the thread that runs it.
constexpr int stack_scratch_floats = 8192;
// Each array starts on a 64-byte line, two lines past the end of the one
// before, so that the arrays a run reads side by side do not share their
// low address bits with the one it writes.
constexpr int line_floats(int floats) { return (floats + 15) / 16 * 16 + 32; }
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
    scratch_floats = 2 * line_floats(span) + 3 * line_floats(padded) + line_floats(2 * (padded + 1));
    // An exhausted heap part-way leaves nothing behind.
    delay_line_0 = delay_line_1 = waiting_peaks = own_scratch = powers = nullptr;
    try {
        delay_line_0 = dsp_malloc_float(span);
        delay_line_1 = dsp_malloc_float(span);
        waiting_peaks = dsp_malloc_float(std::max(look_ahead, 1));
        if (scratch_floats > stack_scratch_floats) own_scratch = dsp_malloc_float(scratch_floats);
        powers = dsp_malloc_float(2 * (run_reach + 1));
    } catch (...) {
        for (float* p : {delay_line_0, delay_line_1, waiting_peaks, own_scratch, powers}) dsp_free(p);
        throw;
    }
    dsp_zero(delay_line_0, span);
    dsp_zero(delay_line_1, span);
    for (int k = 0; k <= run_reach; ++k) {
        powers[k] = float(std::pow(double(attack_coefficient), k));
        powers[run_reach + 1 + k] = float(std::pow(double(release_coefficient), k));
    }
    // The delay lines start silent: their peaks are the threshold's floor.
    dsp_set(waiting_peaks, threshold, std::max(look_ahead, 1));
}

vellamund_limiter::~vellamund_limiter() {
    dsp_free(delay_line_0);
    dsp_free(delay_line_1);
    dsp_free(waiting_peaks);
    dsp_free(own_scratch);
    dsp_free(powers);
}

void vellamund_limiter::set_channels(int channel_count) { channels = channel_count; }

vellamund_limiter::scratch vellamund_limiter::lay_out(float* base) const {
    const int span = line_floats(frames + look_ahead);
    const int padded = line_floats(frames + run_reach);
    scratch s;
    s.peak_history = base;
    s.window_max = s.peak_history + span;
    s.held = s.window_max + span;
    s.floors = s.held + padded;
    s.gain = s.floors + padded;
    s.run_levels = s.gain + padded;
    return s;
}

void vellamund_limiter::take_peaks(const float* in, const scratch& s) {
    const float* right = channels == 2 ? in + frames : nullptr;
    // The peaks of the samples still in the delay lines come first.
    VLM_KERNELS(limiter_kernels)
        .peaks_and_windows(in, right, waiting_peaks, s.peak_history, s.window_max, s.held, s.floors, threshold,
                           look_ahead, frames);
    for (int i = 0; i < look_ahead; ++i) waiting_peaks[i] = s.peak_history[frames + i];
}

void vellamund_limiter::process(const float* in, float* out) {
    const bool stereo = channels == 2;
    // At rest (the envelope settled on the threshold, nothing above it in the
    // delay lines) a block that stays below it leaves the state as it is and
    // every gain at exactly 1: skip the per-sample recursion, with the same
    // result. Its peaks need no keeping either: the delay lines' peaks stay
    // the threshold's, and a later block writes its own before reading them.
    int loud = envelope == threshold ? 0 : 1;
    for (int i = 0; i < look_ahead && loud == 0; ++i) loud |= waiting_peaks[i] > threshold;
    const vellamund_limiter_kernels& kernels = VLM_KERNELS(limiter_kernels);
    const bool at_rest = loud == 0 && kernels.all_within(in, threshold, frames) &&
                         (!stereo || kernels.all_within(in + frames, threshold, frames));
    if (!at_rest) {
        process_loud(in, out);
        return;
    }
    delay_channel(in, out, delay_line_0, nullptr, true);
    if (stereo) delay_channel(in + frames, out + frames, delay_line_1, nullptr, false);
}

void vellamund_limiter::process_loud(const float* in, float* out) {
    alignas(64) float on_stack[stack_scratch_floats];
    const scratch s = lay_out(own_scratch != nullptr ? own_scratch : on_stack);
    take_peaks(in, s);
    follow_envelope(s);
    // The first channel turns the envelope into the gains as it goes.
    delay_channel(in, out, delay_line_0, s.gain, true);
    if (channels == 2) delay_channel(in + frames, out + frames, delay_line_1, s.gain, false);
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

void vellamund_limiter::follow_envelope(const scratch& s) {
    // peak_history[L + i] is sample i's peak; sample i leaves the delay line
    // with peak_history[i]. The window for sample i is [i, L + i]: every
    // sample still waiting in the delay line, so a peak is held until it has
    // been played, however many smaller or equal peaks follow it.
    const int n = frames;
    const vellamund_limiter_kernels& kernels = VLM_KERNELS(limiter_kernels);
    const int padded = n + run_reach;
    // A run reads sixteen samples at a time and stops in the sixteen that
    // cross the block's end: the kernel sets what it reads past the end to
    // the threshold, and no run keeps anything from there.
    float* t_attack = s.run_levels + 1;
    float* t_release = s.run_levels + padded + 2;
    float e = kernels.follow_envelope(s.held, s.floors, s.gain, t_attack, t_release, powers, powers + run_reach + 1,
                                      threshold, envelope, n);
    // In floats the recursion can stall short of a steady held peak, once a
    // step is below half a float step: the gain would stay a hair under 1
    // for good after any loud passage, and the at-rest shortcut never come
    // back. Where the next step would not move the envelope it has arrived.
    const float h = s.held[n - 1];
    if (h + (h > e ? attack_coefficient : release_coefficient) * (e - h) == e) e = h;
    envelope = e;
    // The envelope never falls below the threshold, so the gain
    // (threshold / envelope, taken as the samples leave) stays <= 1.
}
