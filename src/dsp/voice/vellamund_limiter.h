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
    // Peaks of the new block (the larger magnitude of the two channels, a
    // non-finite sample in either one as 9e20, at least the threshold) into
    // peak_history, the largest peak in each sample's window into held[]
    // and the floors.
    void take_peaks(const float* in);
    // The attack/release envelope into gain[].
    void follow_envelope();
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
    float* gain;          // N + reach: the envelope, then the gains
    int look_ahead;
    // Peaks (finite, at least the threshold) of the samples in the delay
    // lines: the last L of the previous block, then the current block.
    float* peak_history;  // L + N
    float attack_time;
    float release_time;
    float envelope;
    float* held;        // N + reach: the largest peak in each sample's window
    float* window_max;  // L + N: maxima of shorter spans on the way there
    float* floors;      // N + reach: the least envelope that keeps each leaving sample below the ceiling
    // How far past a run's start the envelope looks at once.
    static constexpr int run_reach = 64;
    // The attack, then the release recursion from the threshold over the
    // block's held peaks, each with one leading slot: 2 x (1 + N + reach).
    float* run_levels;
    // c^0 .. c^reach of the attack, then of the release coefficient.
    float* powers;
};
