// Second-order sections of the common audio designs (low-pass, high-pass,
// band-pass, notch, peaking, low and high shelf with slope 1).
#pragma once

#include "dsp/primitives/vellamund_filter.h"

class vellamund_biquad : public vellamund_filter {
public:
    enum biquad_type {
        low_pass = 0,
        high_pass = 1,
        band_pass = 2,
        notch = 3,
        peaking = 4,
        low_shelf = 5,
        high_shelf = 6
    };

    vellamund_biquad(int type, float gain_db, float frequency, float sample_rate, float q);
    ~vellamund_biquad() override;

    // Each setter redesigns with the stored values; the histories stay.
    void set_type(int type);
    void set_gain(float gain_db);
    void set_frequency(float frequency);
    void set_q(float q);

    int get_type() const { return type; }
    float get_gain() const { return gain_db; }
    float get_frequency() const { return frequency; }
    float get_q() const { return q; }

private:
    void design(int type, float gain_db, float frequency, float sample_rate, float q);

    int type;
    float gain_db;
    float frequency;
    float sample_rate;
    float q;
};
