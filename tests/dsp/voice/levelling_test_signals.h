// Signals shared by the gain-control and equaliser tests.
#pragma once

#include <cmath>
#include <vector>

namespace levelling_test {

constexpr double pi = 3.14159265358979323846;
constexpr int block_lengths[4] = {480, 512, 960, 1024};

// A steady voiced sound: harmonics of a 200 Hz fundamental up to 4 kHz with
// a broad formant around 1.5 kHz and Schroeder phases, which keep the crest
// factor low so that the gain control's peak compressor stays idle at speech
// levels. Scaled to the given RMS.
inline std::vector<float> voiced_tone(int length, double rms, double fundamental = 200.0) {
    const int harmonics = static_cast<int>(4000.0 / fundamental);
    std::vector<double> x(static_cast<size_t>(length), 0.0);
    for (int k = 1; k <= harmonics; k++) {
        const double f = k * fundamental;
        const double octaves = std::log2(f / 1500.0);
        const double amplitude = std::exp(-0.5 * octaves * octaves);
        const double phase = -pi * k * (k - 1) / harmonics;
        for (int i = 0; i < length; i++)
            x[static_cast<size_t>(i)] += amplitude * std::cos(2.0 * pi * f * i / 48000.0 + phase);
    }
    double energy = 0.0;
    for (double v : x) energy += v * v;
    const double scale = rms / std::sqrt(energy / length);
    std::vector<float> out(static_cast<size_t>(length));
    for (int i = 0; i < length; i++)
        out[static_cast<size_t>(i)] = static_cast<float>(x[static_cast<size_t>(i)] * scale);
    return out;
}

// A voice with a speech-like spectrum: harmonics up to 20 kHz falling by
// 6 dB per octave above 300 Hz, Schroeder phases, and a noise floor 60 dB
// down (real recordings never hold exact zeros between harmonics).
inline std::vector<float> speech_like_voice(int length, double rms, double fundamental = 230.0) {
    const int harmonics = static_cast<int>(20000.0 / fundamental);
    std::vector<double> x(static_cast<size_t>(length), 0.0);
    for (int k = 1; k <= harmonics; k++) {
        const double f = k * fundamental;
        const double amplitude = 300.0 / std::max(f, 300.0);
        const double phase = -pi * k * (k - 1) / harmonics;
        for (int i = 0; i < length; i++)
            x[static_cast<size_t>(i)] += amplitude * std::cos(2.0 * pi * f * i / 48000.0 + phase);
    }
    double energy = 0.0;
    for (double v : x) energy += v * v;
    const double scale = rms / std::sqrt(energy / length);
    std::vector<float> out(static_cast<size_t>(length));
    unsigned state = 7u;
    for (int i = 0; i < length; i++) {
        state = state * 1664525u + 1013904223u;
        const double noise = (static_cast<double>(state >> 8) / 8388608.0 - 1.0) * 1e-3;
        out[static_cast<size_t>(i)] = static_cast<float>((x[static_cast<size_t>(i)] * scale) + rms * noise);
    }
    return out;
}

inline double rms_of(const float* x, int n) {
    double e = 0.0;
    for (int i = 0; i < n; i++) e += static_cast<double>(x[i]) * x[i];
    return std::sqrt(e / n);
}

inline double db_of(double x) { return 20.0 * std::log10(x); }

}  // namespace levelling_test
