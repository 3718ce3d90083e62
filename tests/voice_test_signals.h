// Test signals shared by the voice-stage tests of several areas.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

namespace voice_test {

// A talker without recordings: words of 250 to 600 ms with pauses between,
// each a harmonic series on a gliding pitch through two moving formants,
// over a steady noise floor at -41 dBFS; the words peak around -26 dBFS.
inline std::vector<float> synthetic_talker(size_t length)
{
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
    for (float& v : x)
        v += static_cast<float>((uniform() - 0.5) * 0.03);
    return x;
}

// Mean-square level in dB of n samples (full scale 1 = 0 dB).
inline double level_db(const float* x, size_t n)
{
    double sum = 0.0;
    for (size_t i = 0; i < n; i++)
        sum += static_cast<double>(x[i]) * x[i];
    return 10.0 * std::log10(sum / static_cast<double>(n) + 1e-30);
}

}  // namespace voice_test
