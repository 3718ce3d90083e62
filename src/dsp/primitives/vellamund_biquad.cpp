/*
 * Turns a filter type, a gain in dB, a corner or centre frequency, a sample rate and a Q into
 * second-order coefficients for the vellamund_filter base. The constructor and every setter store
 * their value and then redesign from all five stored values. Only the constructor calls reset, so
 * a setter changes the coefficients without clearing the filter's state.
 */
#include "dsp/primitives/vellamund_biquad.h"
#include "base/vellamund_constants.h"

#include <cmath>

vellamund_biquad::vellamund_biquad(int type, float gain_db, float frequency, float sample_rate, float q)
    : type(type), gain_db(gain_db), frequency(frequency), sample_rate(sample_rate), q(q) {
    design(type, gain_db, frequency, sample_rate, q);
    reset();
}

vellamund_biquad::~vellamund_biquad() = default;

void vellamund_biquad::set_type(int new_type) {
    type = new_type;
    design(type, gain_db, frequency, sample_rate, q);
}

void vellamund_biquad::set_gain(float new_gain_db) {
    gain_db = new_gain_db;
    design(type, gain_db, frequency, sample_rate, q);
}

void vellamund_biquad::set_frequency(float new_frequency) {
    frequency = new_frequency;
    design(type, gain_db, frequency, sample_rate, q);
}

void vellamund_biquad::set_q(float new_q) {
    q = new_q;
    design(type, gain_db, frequency, sample_rate, q);
}

void vellamund_biquad::design(int kind, float gain, float freq, float rate, float quality) {
    // Cookbook formulas (R. Bristow-Johnson); shelves use a slope of 1.
    const float A = static_cast<float>(std::pow(10.0, static_cast<double>(gain) / 40.0));
    const float w = vellamund_two_pi_f * freq / rate;
    const float s = static_cast<float>(std::sin(static_cast<double>(w)));
    const float c = static_cast<float>(std::cos(static_cast<double>(w)));
    const float alpha = s / (2.0f * quality);
    const float beta = std::sqrt(2.0f * A);

    float b0, b1, b2, a0, a1, a2;
    switch (kind) {
        case low_pass:
            b0 = (1.0f - c) / 2.0f;
            b1 = 1.0f - c;
            b2 = (1.0f - c) / 2.0f;
            a0 = 1.0f + alpha;
            a1 = -2.0f * c;
            a2 = 1.0f - alpha;
            break;
        case high_pass:
            b0 = (1.0f + c) / 2.0f;
            b1 = -(1.0f + c);
            b2 = (1.0f + c) / 2.0f;
            a0 = 1.0f + alpha;
            a1 = -2.0f * c;
            a2 = 1.0f - alpha;
            break;
        case band_pass:
            b0 = alpha;
            b1 = 0.0f;
            b2 = -alpha;
            a0 = 1.0f + alpha;
            a1 = -2.0f * c;
            a2 = 1.0f - alpha;
            break;
        case notch:
            b0 = 1.0f;
            b1 = -2.0f * c;
            b2 = 1.0f;
            a0 = 1.0f + alpha;
            a1 = -2.0f * c;
            a2 = 1.0f - alpha;
            break;
        // Boost or cut comes from alpha * A over alpha / A; at 0 dB, A = 1, so numerator and
        // denominator match and the section passes the signal unchanged.
        case peaking:
            b0 = 1.0f + alpha * A;
            b1 = -2.0f * c;
            b2 = 1.0f - alpha * A;
            a0 = 1.0f + alpha / A;
            a1 = -2.0f * c;
            a2 = 1.0f - alpha / A;
            break;
        case low_shelf:
            b0 = A * ((A + 1.0f) - (A - 1.0f) * c + beta * s);
            b1 = 2.0f * A * ((A - 1.0f) - (A + 1.0f) * c);
            b2 = A * ((A + 1.0f) - (A - 1.0f) * c - beta * s);
            a0 = (A + 1.0f) + (A - 1.0f) * c + beta * s;
            a1 = -2.0f * ((A - 1.0f) + (A + 1.0f) * c);
            a2 = (A + 1.0f) + (A - 1.0f) * c - beta * s;
            break;
        case high_shelf:
            b0 = A * ((A + 1.0f) + (A - 1.0f) * c + beta * s);
            b1 = -2.0f * A * ((A - 1.0f) + (A + 1.0f) * c);
            b2 = A * ((A + 1.0f) + (A - 1.0f) * c - beta * s);
            a0 = (A + 1.0f) - (A - 1.0f) * c + beta * s;
            a1 = 2.0f * ((A - 1.0f) - (A + 1.0f) * c);
            a2 = (A + 1.0f) - (A - 1.0f) * c - beta * s;
            break;
        default:
            // An unknown type passes the signal unchanged.
            b0 = 1.0f;
            b1 = 0.0f;
            b2 = 0.0f;
            a0 = 1.0f;
            a1 = 0.0f;
            a2 = 0.0f;
            break;
    }
    // Dividing by a0 makes the leading feedback coefficient 1, so the base receives three
    // normalised feedback and three feed-forward coefficients.
    const float new_a[3] = {1.0f, a1 / a0, a2 / a0};
    const float new_b[3] = {b0 / a0, b1 / a0, b2 / a0};
    set_coefficients(3, new_a, new_b);
}
