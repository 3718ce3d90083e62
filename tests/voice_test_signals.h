// Test signals shared by the voice-stage tests of several areas.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

namespace voice_test {

// Without optimisation or with sanitizers the networks run many times
// slower: long signal tests there take a shorter signal and fewer cases.
#if !defined(__OPTIMIZE__) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool slow_build = true;
#else
constexpr bool slow_build = false;
#endif

// Absurd but finite sample values a caller may send: a thousand times full
// scale, integer-scaled floats, and ever larger up to the largest float.
inline std::vector<float> huge_sample_values() {
    if (slow_build) return {32767.0f, 1e20f, FLT_MAX};
    return {1e3f, 32767.0f, 1e10f, 1e20f, 1e30f, FLT_MAX};
}

// Replaces n samples from start by a 1 kHz square wave of the given amplitude.
inline void write_square_block(std::vector<float>& x, size_t start, size_t n, float amplitude) {
    for (size_t i = start; i < start + n && i < x.size(); i++) x[i] = (i / 24) % 2 == 0 ? amplitude : -amplitude;
}

// A talker without recordings: words of 250 to 600 ms with pauses between,
// each a harmonic series on a gliding pitch through two moving formants,
// over a steady noise floor at -41 dBFS; the words peak around -26 dBFS.
inline std::vector<float> synthetic_talker(size_t length) {
    std::vector<float> x(length, 0.0f);
    unsigned random = 2024u;
    auto uniform = [&random]() {
        random = random * 1664525u + 1013904223u;
        return static_cast<double>(random >> 8) / 16777216.0;
    };
    size_t start = 2400;
    while (start < length) {
        const size_t word = static_cast<size_t>((0.25 + 0.35 * uniform()) * 48000.0);
        const double f0 = 100.0 + 120.0 * uniform();
        const double glide = (uniform() - 0.5) * 60.0;
        const double formant1 = 400.0 + 500.0 * uniform();
        const double formant2 = 1200.0 + 1300.0 * uniform();
        double phase = 0.0;
        for (size_t i = 0; i < word && start + i < length; i++) {
            const double t = static_cast<double>(i) / static_cast<double>(word);
            phase += 2.0 * M_PI * (f0 + glide * t) / 48000.0;
            const double pitch = f0 + glide * t;
            double v = 0.0;
            for (int k = 1; k * pitch < 7000.0; k++) {
                const double f = k * pitch;
                const double d1 = (f - formant1) / 150.0;
                const double d2 = (f - formant2) / 250.0;
                v += (std::exp(-d1 * d1) + 0.5 * std::exp(-d2 * d2) + 0.03) * std::sin(k * phase);
            }
            x[start + i] = static_cast<float>(0.05 * std::sin(M_PI * t) * v);
        }
        start += word + static_cast<size_t>((0.1 + 0.3 * uniform()) * 48000.0);
    }
    for (float& v : x) v += static_cast<float>((uniform() - 0.5) * 0.03);
    return x;
}

// Gaussian white noise of standard deviation `scale`, the same for a seed.
inline std::vector<float> white_noise(size_t n, unsigned seed, float scale) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, scale);
    std::vector<float> x(n);
    for (float& v : x) v = dist(rng);
    return x;
}

// Mean-square level in dB of n samples (full scale 1 = 0 dB).
inline double level_db(const float* x, size_t n) {
    double sum = 0.0;
    for (size_t i = 0; i < n; i++) sum += static_cast<double>(x[i]) * x[i];
    return 10.0 * std::log10(sum / static_cast<double>(n) + 1e-30);
}

}  // namespace voice_test
