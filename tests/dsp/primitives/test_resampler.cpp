#include "dsp/primitives/vellamund_resampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "../../cpu_level_test_support.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

struct rate_pair {
    int input_rate;
    int output_rate;
    int output_frames;
    int input_frames;
    // Lowest input frequency whose alias must be 80 dB down (downsampling
    // only). Everything from the output Nyquist frequency up is at least
    // 70 dB down; at 48 -> 8 kHz the 128-sample delay leaves too short a
    // filter for 80 dB so close to a pass band that reaches 3.4 kHz.
    double alias_floor_hz;
    // Fraction of the lower Nyquist frequency up to which the pass band is
    // flat: 3.4 kHz at 8 kHz.
    double pass_edge;
};

std::ostream& operator<<(std::ostream& os, const rate_pair& p) {
    return os << p.input_rate << " -> " << p.output_rate << " (" << p.input_frames << " -> " << p.output_frames << ")";
}

// Every rate the engine accepts, to and from 48 kHz, at the engine's block,
// and talkers at 44.1 and 22.05 kHz (accepted where the block is whole).
const rate_pair kPairs[] = {
    {8000, 48000, 480, 80, 0, 0.9},       {16000, 48000, 480, 160, 0, 0.9},     {24000, 48000, 512, 256, 0, 0.9},
    {32000, 48000, 960, 640, 0, 0.9},     {48000, 8000, 80, 480, 6000, 0.85},   {48000, 16000, 160, 480, 8400, 0.9},
    {48000, 24000, 256, 512, 12150, 0.9}, {48000, 32000, 640, 960, 16200, 0.9}, {44100, 48000, 480, 441, 0, 0.9},
    {22050, 48000, 960, 441, 0, 0.9},
};

int lower_rate(const rate_pair& p) { return std::min(p.input_rate, p.output_rate); }

// Streams a sine of the given frequency through a fresh mono resampler for
// `blocks` blocks and returns the output.
std::vector<float> stream_sine(const rate_pair& p, double hz, double amplitude, int blocks) {
    vellamund_resampler r(p.input_rate, p.output_rate, 1, p.output_frames);
    std::vector<float> in(p.input_frames), out(p.output_frames), all;
    all.reserve(static_cast<size_t>(blocks) * p.output_frames);
    long t = 0;
    for (int b = 0; b < blocks; ++b) {
        for (auto& v : in) v = static_cast<float>(amplitude * std::sin(2.0 * kPi * hz * t++ / p.input_rate));
        r.process(in.data(), out.data());
        all.insert(all.end(), out.begin(), out.end());
    }
    return all;
}

struct sine_fit {
    double amplitude;
    double phase;         // radians, of sin(w k + phase)
    double residual_rms;  // what the fitted sine and offset leave over
    double residual_peak;
};

// Least-squares fit of offset + a sin + b cos at a known frequency over
// x[first..], the usual way to measure THD+N of a tone.
sine_fit fit_sine(const std::vector<float>& x, size_t first, double hz, int rate) {
    const double w = 2.0 * kPi * hz / rate;
    double m[3][3] = {}, v[3] = {};
    for (size_t k = first; k < x.size(); ++k) {
        const double basis[3] = {1.0, std::sin(w * k), std::cos(w * k)};
        for (int i = 0; i < 3; ++i) {
            v[i] += basis[i] * x[k];
            for (int j = 0; j < 3; ++j) m[i][j] += basis[i] * basis[j];
        }
    }
    // Solve the 3x3 normal equations by Gaussian elimination.
    for (int i = 0; i < 3; ++i) {
        for (int r = i + 1; r < 3; ++r) {
            const double f = m[r][i] / m[i][i];
            for (int c = i; c < 3; ++c) m[r][c] -= f * m[i][c];
            v[r] -= f * v[i];
        }
    }
    double s[3];
    for (int i = 2; i >= 0; --i) {
        double acc = v[i];
        for (int c = i + 1; c < 3; ++c) acc -= m[i][c] * s[c];
        s[i] = acc / m[i][i];
    }
    double sum2 = 0.0, peak = 0.0;
    for (size_t k = first; k < x.size(); ++k) {
        const double e = x[k] - (s[0] + s[1] * std::sin(w * k) + s[2] * std::cos(w * k));
        sum2 += e * e;
        peak = std::max(peak, std::fabs(e));
    }
    return {std::hypot(s[1], s[2]), std::atan2(s[2], s[1]), std::sqrt(sum2 / (x.size() - first)), peak};
}

double db(double ratio) { return 20.0 * std::log10(ratio); }

// Output samples to skip before measuring: the filter's fade-in from the
// zero history (two spans of 256 input samples).
size_t settle(const rate_pair& p) { return static_cast<size_t>(std::ceil(512.0 * p.output_rate / p.input_rate)); }

}  // namespace

// Every property holds at each instruction-set level: the level decides
// which kernels filter (vellamund_cpu_level.h).
class resampler : public vellamund_cpu_level_test {};

TEST_P(resampler, block_lengths_are_exact_for_every_pair) {
    for (const auto& p : kPairs) {
        SCOPED_TRACE(testing::Message() << p);
        EXPECT_EQ(vellamund_resampler::input_frames_for(p.input_rate, p.output_rate, p.output_frames), p.input_frames);
        vellamund_resampler r(p.input_rate, p.output_rate, 2, p.output_frames);
        EXPECT_EQ(r.input_frames(), p.input_frames);
        EXPECT_EQ(r.output_frames(), p.output_frames);
        EXPECT_EQ(r.channels(), 2);
    }
    // The examples of every block length the engine uses at 48 kHz.
    const int frames_48k[] = {480, 512, 960, 1024};
    for (int n : frames_48k) {
        for (int rate : {8000, 16000, 24000, 32000}) {
            if (static_cast<long>(rate) * n % 48000 != 0) continue;
            SCOPED_TRACE(testing::Message() << rate << " " << n);
            EXPECT_EQ(vellamund_resampler::input_frames_for(rate, 48000, n), rate * n / 48000);
            EXPECT_EQ(vellamund_resampler::input_frames_for(48000, rate, rate * n / 48000), n);
        }
    }
}

TEST_P(resampler, impulse_appears_after_128_input_samples) {
    for (const auto& p : kPairs) {
        SCOPED_TRACE(testing::Message() << p);
        // An impulse at an input sample that lands exactly on the output grid
        // after the 128-sample delay.
        const int g = std::gcd(p.input_rate, p.output_rate);
        const int step = p.input_rate / g;  // input samples between grid-aligned outputs
        int at = 0;
        while ((at + 128) % step != 0) ++at;
        const int blocks = (at + 128 + 256) / p.input_frames + 2;
        vellamund_resampler r(p.input_rate, p.output_rate, 1, p.output_frames);
        std::vector<float> in(p.input_frames), out(p.output_frames), all;
        for (int b = 0; b < blocks; ++b) {
            for (int i = 0; i < p.input_frames; ++i) in[i] = (b * p.input_frames + i == at) ? 1.0f : 0.0f;
            r.process(in.data(), out.data());
            all.insert(all.end(), out.begin(), out.end());
        }
        const long expected = static_cast<long>(at + 128) * p.output_rate / p.input_rate;
        const long peak =
            std::max_element(all.begin(), all.end(), [](float a, float b) { return std::fabs(a) < std::fabs(b); }) -
            all.begin();
        EXPECT_EQ(peak, expected);
        // Linear phase: the response is symmetric about the peak.
        for (int d = 1; d < 20; ++d) EXPECT_NEAR(all[peak - d], all[peak + d], 1e-6f) << d;
        // Nothing before the filter's reach, beyond the rounding of block
        // filtering by FFT.
        const long reach = static_cast<long>(std::ceil(static_cast<double>(at) * p.output_rate / p.input_rate));
        for (long k = 0; k < reach; ++k) ASSERT_NEAR(all[k], 0.0f, 1e-6f) << k;
    }
}

TEST_P(resampler, constant_input_settles_at_gain_098) {
    for (const auto& p : kPairs) {
        SCOPED_TRACE(testing::Message() << p);
        vellamund_resampler r(p.input_rate, p.output_rate, 1, p.output_frames);
        std::vector<float> in(p.input_frames, 0.5f), out(p.output_frames);
        const int blocks = 512 / p.input_frames + 2;
        for (int b = 0; b < blocks; ++b) r.process(in.data(), out.data());
        // Every phase has the same DC gain, so a constant comes out constant.
        for (float v : out) EXPECT_NEAR(v, 0.49f, 1e-6f);
    }
}

TEST_P(resampler, pass_band_is_flat_to_its_edge) {
    for (const auto& p : kPairs) {
        SCOPED_TRACE(testing::Message() << p);
        const double nyquist = lower_rate(p) / 2.0;
        double lowest = 1e9, highest = -1e9;
        const int blocks = 2048 / p.input_frames + 4;
        std::vector<double> fractions;
        for (double fraction = 0.01; fraction < p.pass_edge; fraction += 0.0445) fractions.push_back(fraction);
        fractions.push_back(p.pass_edge);
        for (double fraction : fractions) {
            const auto out = stream_sine(p, fraction * nyquist, 0.5, blocks);
            const double gain = db(fit_sine(out, settle(p), fraction * nyquist, p.output_rate).amplitude / 0.5);
            lowest = std::min(lowest, gain);
            highest = std::max(highest, gain);
        }
        EXPECT_LE(highest - lowest, 0.1);
        EXPECT_NEAR(highest, db(0.98), 0.06);
    }
}

TEST_P(resampler, images_and_aliases_are_80_db_down) {
    for (const auto& p : kPairs) {
        SCOPED_TRACE(testing::Message() << p);
        const double nyquist = lower_rate(p) / 2.0;
        const int blocks = 2048 / p.input_frames + 4;
        if (p.output_rate > p.input_rate) {
            // Upsampling: whatever the output holds besides the tone is images.
            for (double fraction : {0.1, 0.5, 0.9}) {
                SCOPED_TRACE(fraction);
                const double hz = fraction * nyquist;
                const auto fit = fit_sine(stream_sine(p, hz, 0.5, blocks), settle(p), hz, p.output_rate);
                EXPECT_LE(db(fit.residual_rms * std::sqrt(2.0) / fit.amplitude), -80.0);
            }
        } else {
            // Downsampling: tones in the stop band must vanish, wherever they fold.
            const double top = p.input_rate / 2.0;
            for (double hz : {p.alias_floor_hz, (p.alias_floor_hz + top) / 2.0, top * 0.98}) {
                SCOPED_TRACE(hz);
                const auto out = stream_sine(p, hz, 0.5, blocks);
                double sum2 = 0.0;
                for (size_t k = settle(p); k < out.size(); ++k) sum2 += double(out[k]) * out[k];
                const double rms = std::sqrt(sum2 / (out.size() - settle(p)));
                EXPECT_LE(db(rms * std::sqrt(2.0) / 0.5), -80.0);
            }
        }
    }
}

TEST_P(resampler, nothing_above_the_output_nyquist_aliases) {
    // Every downsampling pair the engine uses, and ratios it does not (4:1,
    // and 48 -> 44.1 kHz with 147 phases): a sweep of tones from the output
    // Nyquist frequency, densest just above it, to the input's.
    struct down {
        int input_rate, output_rate, output_frames;
    };
    const down pairs[] = {{48000, 8000, 80},   {48000, 16000, 160}, {48000, 24000, 256},
                          {48000, 32000, 640}, {48000, 12000, 120}, {48000, 44100, 441}};
    for (const down& d : pairs) {
        const rate_pair p{d.input_rate,
                          d.output_rate,
                          d.output_frames,
                          vellamund_resampler::input_frames_for(d.input_rate, d.output_rate, d.output_frames),
                          0,
                          0};
        const double nyquist = d.output_rate / 2.0, top = d.input_rate / 2.0;
        std::vector<double> tones;
        // A tone exactly at the output Nyquist frequency has no defined
        // level once sampled; the sweep starts 0.5 % above it.
        const double first = nyquist * 1.005, near = std::min(nyquist * 1.2, top * 0.99);
        for (int k = 0; k <= 20; ++k) tones.push_back(first + (near - first) * k / 20.0);
        for (int k = 1; k <= 30; ++k) tones.push_back(near + (top * 0.99 - near) * k / 30.0);
        // Long enough to tell an alias just below the output Nyquist
        // frequency from one at it.
        const int blocks = 16384 / p.input_frames + 4;
        double worst = -300.0, worst_hz = 0.0;
        for (double hz : tones) {
            const auto out = stream_sine(p, hz, 0.5, blocks);
            // Where the tone lands after sampling at the output rate.
            const double folded = std::fabs(hz - d.output_rate * std::round(hz / d.output_rate));
            const double level = db(fit_sine(out, settle(p), folded, d.output_rate).amplitude / 0.5);
            if (level > worst) {
                worst = level;
                worst_hz = hz;
            }
        }
        EXPECT_LE(worst, -70.0) << p << " at " << worst_hz << " Hz";
    }
}

TEST_P(resampler, streamed_1khz_sine_is_clean_across_200_blocks) {
    for (const auto& p : kPairs) {
        SCOPED_TRACE(testing::Message() << p);
        const double hz = 1000.0, amplitude = 0.5;
        const auto out = stream_sine(p, hz, amplitude, 200);
        const size_t first = settle(p);
        const auto fit = fit_sine(out, first, hz, p.output_rate);
        // THD+N, and no local glitch at a block edge either.
        EXPECT_LE(db(fit.residual_rms * std::sqrt(2.0) / fit.amplitude), -80.0);
        EXPECT_LE(db(fit.residual_peak / fit.amplitude), -70.0);
        EXPECT_NEAR(fit.amplitude, 0.98 * amplitude, 0.98 * amplitude * 1e-3);
        // The phase says the same delay as the impulse: 128 input samples.
        const double expected_phase = -2.0 * kPi * hz * 128.0 / p.input_rate;
        const double error = std::remainder(fit.phase - expected_phase, 2.0 * kPi);
        EXPECT_NEAR(error, 0.0, 1e-4);
    }
}

TEST_P(resampler, channels_are_independent_and_in_place_works) {
    const rate_pair up = kPairs[1];    // 16 -> 48 kHz
    const rate_pair down = kPairs[5];  // 48 -> 16 kHz
    for (const auto& p : {up, down}) {
        SCOPED_TRACE(testing::Message() << p);
        vellamund_resampler stereo(p.input_rate, p.output_rate, 2, p.output_frames);
        vellamund_resampler mono(p.input_rate, p.output_rate, 1, p.output_frames);
        vellamund_resampler in_place(p.input_rate, p.output_rate, 2, p.output_frames);
        const int larger = std::max(p.input_frames, p.output_frames);
        std::vector<float> in(2 * p.input_frames), out(2 * p.output_frames), mono_out(p.output_frames),
            shared(2 * larger);
        long t = 0;
        for (int b = 0; b < 6; ++b) {
            for (int i = 0; i < p.input_frames; ++i, ++t) {
                in[i] = static_cast<float>(std::sin(0.01 * t));        // channel 0
                in[p.input_frames + i] = (t % 97 == 0) ? 1.0f : 0.0f;  // channel 1
            }
            stereo.process(in.data(), out.data());
            mono.process(in.data() + p.input_frames, mono_out.data());
            std::copy(in.begin(), in.end(), shared.begin());
            in_place.process(shared.data(), shared.data());
            for (int k = 0; k < p.output_frames; ++k) {
                // Channel 1 of the output depends only on channel 1 of the input.
                ASSERT_EQ(out[p.output_frames + k], mono_out[k]) << k;
                ASSERT_EQ(shared[k], out[k]) << k;
                ASSERT_EQ(shared[p.output_frames + k], out[p.output_frames + k]) << k;
            }
        }
    }
}

TEST_P(resampler, first_block_fades_in_from_silence) {
    const rate_pair p = kPairs[4];  // 48 -> 8 kHz
    vellamund_resampler r(p.input_rate, p.output_rate, 1, p.output_frames);
    std::vector<float> in(p.input_frames, 1.0f), out(p.output_frames);
    r.process(in.data(), out.data());
    // Output k sits 128 input samples back in time: the first output sees
    // only the zero history, later ones the new input.
    EXPECT_NEAR(out[0], 0.0f, 1e-6f);
    EXPECT_LT(out[5], out[15]);
    EXPECT_NEAR(out[p.output_frames - 1], 0.98f, 1e-4f);
}

TEST_P(resampler, unusual_ratios_keep_their_block_lengths) {
    // 44.1 kHz input (accepted with 480-frame blocks) and a ratio with more
    // phases than the bank holds: output stays finite and the right length.
    struct odd {
        int in, out, frames;
    };
    for (const odd& o : {odd{44100, 48000, 480}, odd{47999, 48000, 480}, odd{48000, 44100, 441}}) {
        SCOPED_TRACE(testing::Message() << o.in << " -> " << o.out);
        vellamund_resampler r(o.in, o.out, 1, o.frames);
        EXPECT_EQ(r.input_frames(), static_cast<int>(static_cast<long>(o.in) * o.frames / o.out));
        std::vector<float> in(r.input_frames()), out(o.frames);
        long t = 0;
        for (int b = 0; b < 20; ++b) {
            for (auto& v : in) v = static_cast<float>(0.5 * std::sin(2.0 * kPi * 1000.0 * t++ / o.in));
            r.process(in.data(), out.data());
        }
        for (float v : out) ASSERT_LE(std::fabs(v), 0.5f);
        const auto fit = fit_sine(out, 0, 1000.0, o.out);
        EXPECT_NEAR(fit.amplitude, 0.49, 0.01);
    }
}

TEST_P(resampler, block_length_does_not_change_the_stream) {
    // Long blocks of some pairs are filtered by FFT, short ones directly; both
    // must give the same output stream.
    struct pair {
        int in, out, long_block, short_block;
    };
    const pair pairs[] = {{24000, 48000, 480, 48},  {48000, 24000, 256, 24},  {32000, 48000, 960, 48},
                          {12000, 48000, 960, 480}, {48000, 16000, 160, 16},  {48000, 8000, 80, 8},
                          {8000, 48000, 480, 48},   {44100, 48000, 960, 160}, {22050, 48000, 960, 320}};
    for (const auto& p : pairs) {
        SCOPED_TRACE(testing::Message() << p.in << " -> " << p.out);
        const int total = p.long_block * 6;
        std::vector<float> input(static_cast<size_t>(total) * p.in / p.out);
        unsigned seed = 12345;
        for (auto& v : input) {
            seed = seed * 1103515245u + 12345u;
            v = static_cast<float>((seed >> 9) & 0xFFFF) / 32768.0f - 1.0f;
        }
        auto run = [&](int block) {
            vellamund_resampler r(p.in, p.out, 1, block);
            std::vector<float> out(total);
            for (int k = 0; k < total / block; ++k)
                r.process(input.data() + static_cast<size_t>(k) * r.input_frames(), out.data() + k * block);
            return out;
        };
        const auto a = run(p.long_block), b = run(p.short_block);
        for (int k = 0; k < total; ++k) ASSERT_NEAR(a[k], b[k], 2e-6f) << k;
    }
}

TEST(resampler_levels, every_level_gives_the_same_stream) {
    // Each instruction-set level's kernels (phase- and lane-major vectors of
    // 16 or 8 floats, lane-major ones of 4, FFT and output-by-output filtering)
    // differ from the plain scalar loop only in rounding, at every pair and
    // block length the engine uses, 44.1 and 22.05 kHz talkers included.
    struct blocks {
        int frames_48k;
        int count;
    };
    for (const blocks& bl : {blocks{480, 8}, blocks{960, 4}, blocks{512, 8}}) {
        for (const auto& p : kPairs) {
            const int rate = lower_rate(p);
            if (static_cast<long>(rate) * bl.frames_48k % 48000 != 0) continue;
            const int output_frames = bl.frames_48k * p.output_rate / 48000;
            SCOPED_TRACE(testing::Message() << p.input_rate << " -> " << p.output_rate << " x " << output_frames);
            auto run = [&](bool reference) {
                vellamund_resampler::use_reference_loop(reference);
                vellamund_resampler r(p.input_rate, p.output_rate, 2, output_frames);
                vellamund_resampler::use_reference_loop(false);
                std::vector<float> in(2 * static_cast<size_t>(r.input_frames())),
                    out(2 * static_cast<size_t>(output_frames)), all;
                unsigned seed = 2024;
                for (int b = 0; b < bl.count; ++b) {
                    for (auto& v : in) {
                        seed = seed * 1103515245u + 12345u;
                        v = static_cast<float>((seed >> 9) & 0xFFFF) / 32768.0f - 1.0f;
                    }
                    r.process(in.data(), out.data());
                    all.insert(all.end(), out.begin(), out.end());
                }
                return all;
            };
            const auto reference = run(true);
            for (const vellamund_cpu_level level : vellamund_available_cpu_levels()) {
                SCOPED_TRACE(vellamund_cpu_level_name(level));
                const vellamund_scoped_cpu_level at(level);
                const auto kernels = run(false);
                for (size_t k = 0; k < reference.size(); ++k) ASSERT_NEAR(kernels[k], reference[k], 4e-6f) << k;
            }
        }
    }
}

VLM_INSTANTIATE_AT_EVERY_CPU_LEVEL(resampler);
