#pragma once

// Look-ahead peak limiter for a listener's planar output block: the gain is
// computed from the undelayed signal and applied to the signal delayed by the
// attack time. The envelope follows the largest peak still in the delay line
// (a sliding maximum over the look-ahead) with a fast attack and a 10 ms
// release, and never lets the sample leaving the delay line exceed the
// ceiling.
class vellamund_limiter {
public:
    vellamund_limiter(float threshold_db, float attack_ms, int sample_rate, int channels, int frames);
    ~vellamund_limiter();
    vellamund_limiter(const vellamund_limiter&) = delete;
    vellamund_limiter& operator=(const vellamund_limiter&) = delete;

    void set_channels(int channels);

    // in and out hold channels x frames floats, planar; in may equal out.
    void process(const float* in, float* out);

    int get_look_ahead() const { return look_ahead; }

private:
    // Per-block working arrays (peaks, window maxima, held peaks, floors,
    // gains, the envelope's recursions): nothing in them outlives a block,
    // so every limiter on a thread shares one set on the stack instead of
    // each listener cycling its own through the cache.
    struct scratch {
        float* peak_history;  // L + N: the last block's last L peaks, then this block's
        float* window_max;    // L + N: maxima of shorter spans on the way to held
        float* held;          // N + reach: the largest peak in each sample's window
        float* floors;        // N + reach: the least envelope that keeps each leaving sample below the ceiling
        float* gain;          // N + reach: the envelope, then the gains
        // The attack, then the release recursion from the threshold over the
        // block's held peaks, each with one leading slot: 2 x (1 + N + reach).
        float* run_levels;
    };
    // Lays the arrays out in base (scratch_floats floats, 64-byte aligned).
    scratch lay_out(float* base) const;
    // Peaks of the new block (the larger magnitude of the two channels, a
    // non-finite sample in either one as 9e20, at least the threshold) into
    // the scratch's peak history, the largest peak in each sample's window
    // into held and the floors.
    void take_peaks(const float* in, const scratch& s);
    // The attack/release envelope into s.gain.
    void follow_envelope(const scratch& s);
    // A block that is not at rest, its per-block arrays on the stack (or
    // the limiter's own set).
    void process_loud(const float* in, float* out);
    // One channel out of its delay line: y[i] = x[i - L] scaled by gains[i]
    // (unscaled when gains is null); x may equal y. With form_gains, gains
    // holds the envelope and is turned into the gains first.
    void delay_channel(const float* x, float* y, float* line, float* gains, bool form_gains) const;

    int sample_rate;
    int channels;
    int frames;
    float attack_coefficient;
    float release_coefficient;
    float threshold;
    // The last L input samples of each channel first; behind them room for
    // the block (when it is shorter than L) or the new last L samples.
    float* delay_line_0;  // L + N
    float* delay_line_1;  // L + N
    int look_ahead;
    // Peaks (finite, at least the threshold) of the last L samples of the
    // previous block: the samples still in the delay lines.
    float* waiting_peaks;  // L
    float attack_time;
    float release_time;
    float envelope;
    // How far past a run's start the envelope looks at once.
    static constexpr int run_reach = 64;
    // Floats of the per-block arrays, and the limiter's own set when they
    // do not fit on the stack (a long block or look-ahead), else null.
    int scratch_floats;
    float* own_scratch;
    // c^0 .. c^reach of the attack, then of the release coefficient.
    float* powers;
};
