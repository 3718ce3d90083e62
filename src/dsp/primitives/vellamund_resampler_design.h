// Filter design for the resampler: a Kaiser-windowed sinc low-pass, or for
// the strongest whole-factor decimations a minimax one, laid out as one row
// of taps per output phase.
#pragma once

// Fills rows x (2 half_span) taps. Row r serves outputs r / rows of an input
// sample past one; the stop band begins at the lower rate's Nyquist
// frequency (lower: the lower of the two rates, input: the input rate).
// Every row sums to `gain` at DC.
void vellamund_resampler_design_bank(float* bank, int rows, int half_span, double lower, double input, int phase_count,
                                     int input_step, float gain);
