// The equaliser's target: a long-term speech spectrum, one value per bin of a
// 2048-point transform at 48000 Hz (bins 0 to 1023), stored in hundredths of
// a dB so that every value is an exact multiple of 0.01 dB.
#pragma once

constexpr int vellamund_eq_target_curve_size = 1024;

extern const short vellamund_eq_target_curve_centi_db[vellamund_eq_target_curve_size];

// The value of bin k in dB.
inline float vellamund_eq_target_curve_db(int k)
{
    return static_cast<float>(vellamund_eq_target_curve_centi_db[k] / 100.0);
}
