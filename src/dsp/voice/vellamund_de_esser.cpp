#include "dsp/voice/vellamund_de_esser.h"

#include <cmath>

vellamund_de_esser::vellamund_de_esser(int sample_rate_hz, int channel_count, int frame_count)
    : sample_rate(sample_rate_hz), channels(channel_count), frames(frame_count) {
    clear_buffered_audio();
    // The constants were tuned at 44100 Hz.
    const double scale = static_cast<double>(sample_rate) * (1.0 / 44100.0);
    strength = std::pow(0.5, 5.0) * 8192.0 / scale;
    strength_squared = strength * strength;
    // At most 24 dB of reduction on the sharp part.
    ratio_limit = 1.0 / std::pow(10.0, -1.2);
    smoothing_amount = 0.5 * 0.5 / scale;
}

vellamund_de_esser::~vellamund_de_esser() = default;

void vellamund_de_esser::clear_buffered_audio() {
    for (channel_record& record : channel_state) {
        record = channel_record{};
        record.stage_ratios[0] = 1.0;
        record.stage_ratios[1] = 1.0;
    }
    use_stage_a = false;
}

double vellamund_de_esser::process_sample(channel_record& record, double sample, int stage) {
    record.recent_samples[2] = record.recent_samples[1];
    record.recent_samples[1] = record.recent_samples[0];
    record.recent_samples[0] = sample;
    const double d = record.recent_samples[0] - record.recent_samples[1];
    record.slope_term = d * (d / 1.3);
    record.bend_term = (record.recent_samples[1] - record.recent_samples[2]) * (d / 1.3);

    const double bend = record.slope_term - record.bend_term;
    double detector = std::fabs(bend * (bend / 1.3));
    const double attack = 7.0 + 1024.0 * detector;
    detector = 1.0 + strength_squared * detector;
    if (detector > strength) detector = strength;
    const double release = 1.0 + 0.01 / detector;

    // Above full scale the complement would turn negative and push the
    // smoother away from the signal until it overflows; hold it instead.
    double complement = 1.0 - std::fabs(sample);
    if (complement < 0.0) complement = 0.0;

    double& smoother = record.stage_smoothers[stage];
    const double step = complement * smoothing_amount;
    smoother = smoother * (1.0 - step) + sample * step;
    // A non-finite input leaves the smoother and ratio unusable for good;
    // start them over so the channel recovers with the next finite samples.
    if (!std::isfinite(smoother)) smoother = 0.0;

    double& ratio = record.stage_ratios[stage];
    if (detector > ratio)
        ratio = (ratio * attack + detector) / (attack + 1.0);
    else
        ratio = 1.0 + (ratio - 1.0) / release;
    if (ratio > ratio_limit) ratio = ratio_limit;
    if (!std::isfinite(ratio)) ratio = 1.0;

    return smoother + (sample - smoother) / ratio;
}

void vellamund_de_esser::process(const float* in, float* out) {
    const bool two_channels = channels > 1;
    for (int i = 0; i < frames; i++) {
        const int stage = use_stage_a ? 0 : 1;
        const double x = process_sample(channel_state[0], static_cast<double>(in[i]), stage);
        // A one-channel record would only run on zeros and stay at rest, so it
        // is not run at all.
        double y = 0.0;
        if (two_channels) y = process_sample(channel_state[1], static_cast<double>(in[frames + i]), stage);
        use_stage_a = !use_stage_a;
        out[i] = static_cast<float>(x);
        if (two_channels) out[frames + i] = static_cast<float>(y);
    }
}
