#pragma once

// Look-ahead peak limiter for a listener's planar output block: the gain is
// computed from the undelayed signal and applied to the signal delayed by the
// attack time, with a held peak, a fast attack and a 10 ms release.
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
    // Peak hold and attack/release envelope over peak[], into envelope_buffer.
    void follow_envelope();

    int sample_rate;
    int channels;
    int frames;
    float attack_coefficient;
    float release_coefficient;
    float threshold;
    float* magnitude;   // 2N
    float* peak;        // N
    float* delay_line_0;  // L + N
    float* delay_line_1;  // L + N
    float* gain;        // N
    int look_ahead;
    int hold_counter;
    float held_peak;
    float attack_time;
    float release_time;
    float envelope;
    float* envelope_buffer;  // N
};
