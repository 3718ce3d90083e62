// Numbers the engine uses in several places.
#ifndef VELLAMUND_CONSTANTS_H
#define VELLAMUND_CONSTANTS_H

// π, and rounded to single precision (3.1415927f; 2π to 6.2831855f).
constexpr double vellamund_pi = 3.14159265358979323846;
constexpr float vellamund_pi_f = static_cast<float>(vellamund_pi);
constexpr float vellamund_two_pi_f = static_cast<float>(2.0 * vellamund_pi);
constexpr float vellamund_degrees_per_radian = 180.0f / vellamund_pi_f;

// The rate every stage between the input and output resamplers runs at.
constexpr int vellamund_internal_sampling_rate = 48000;

#endif  // VELLAMUND_CONSTANTS_H
