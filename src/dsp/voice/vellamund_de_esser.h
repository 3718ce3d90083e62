#pragma once

// De-esser: softens sibilants. Per sample a detector built from the second
// difference of the input tells how sharp the signal is; when it is sharp, the
// part of the sample that a slow smoother does not follow is divided by a
// ratio that rises quickly and falls back slowly. Two stages alternate from
// sample to sample. Constants are defined at 44100 Hz and scaled to the rate.
// All arithmetic is in double precision.
class vellamund_de_esser {
public:
    vellamund_de_esser(int sample_rate, int channels, int frames);
    ~vellamund_de_esser();

    vellamund_de_esser(const vellamund_de_esser&) = delete;
    vellamund_de_esser& operator=(const vellamund_de_esser&) = delete;

    // in, out: planar channels x frames floats; may be the same buffer.
    void process(const float* in, float* out);

    // Back to the state of construction: forgets the samples, smoothed
    // levels and reductions of the signal so far.
    void clear_buffered_audio();

    double get_strength() const { return strength; }
    double get_ratio_limit() const { return ratio_limit; }
    double get_smoothing_amount() const { return smoothing_amount; }
    // stage 0 is stage A, 1 is stage B.
    double get_stage_ratio(int channel, int stage) const { return channel_state[channel].stage_ratios[stage]; }
    double get_stage_smoother(int channel, int stage) const { return channel_state[channel].stage_smoothers[stage]; }

private:
    struct channel_record {
        double recent_samples[3];  // newest first
        double slope_term;
        double bend_term;
        double stage_ratios[2];     // A, B
        double stage_smoothers[2];  // A, B
    };

    double process_sample(channel_record& record, double sample, int stage);

    int sample_rate;
    int channels;
    int frames;
    channel_record channel_state[2];
    double strength;
    double strength_squared;
    double ratio_limit;
    double smoothing_amount;
    bool use_stage_a;
};
