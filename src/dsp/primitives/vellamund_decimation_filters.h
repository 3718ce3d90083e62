// Low-pass filters for the resampler's strongest whole-factor decimations,
// where a windowed sinc within the 128-sample delay cannot both keep the
// speech band flat and stop what would alias: minimax designs made by
// tools/decimation_filters/make_decimation_filters.py. Each holds the centre
// tap and the 127 taps after it of a symmetric 255-tap filter, DC gain 1.
#pragma once

constexpr int vellamund_decimation_filter_half_taps = 128;

// Down by 3 (48 kHz to 16 kHz): flat to 0.9 of the output Nyquist frequency,
// stop band from it.
extern const double vellamund_decimation_filter_3[vellamund_decimation_filter_half_taps];
// Down by 6 (48 kHz to 8 kHz): flat to 0.85 of the output Nyquist frequency,
// 70 dB down from it and 80 dB from 1.5 times it.
extern const double vellamund_decimation_filter_6[vellamund_decimation_filter_half_taps];
