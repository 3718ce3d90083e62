// The recurrent denoiser's framing wrapper: delays, dry alignment, the first
// call of the buffered paths, stereo copies and the pitch report. A signal
// below the core's silence threshold passes as its high-passed input, so
// these checks need no particular trained model.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "denoise/vellamund_rnn_denoise.h"
#include "base/vellamund_exception.h"
#include "denoise/vellamund_rnn_denoiser.h"

namespace {

constexpr int block_lengths[] = {480, 512, 960, 1024};

std::vector<float> quiet_noise(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0.0f, 0.2f / 32768.0f);  // far below the silence threshold
    std::vector<float> x(n);
    for (auto& v : x) v = d(rng);
    return x;
}

// What the wrapper makes of a silent signal: the core's high-pass on the
// 16-bit scale, scaled back by the engine's 16-bit constant.
std::vector<float> expected_wet(const std::vector<float>& in) {
    rnn_denoise_state* st = rnn_denoise_create(nullptr);
    std::vector<float> scaled(in.size()), y(in.size());
    for (size_t i = 0; i < in.size(); ++i) scaled[i] = in[i] * 32768.0f;
    for (size_t f = 0; f + rnn_frame_size <= in.size(); f += rnn_frame_size) rnn_highpass(st, &y[f], &scaled[f]);
    for (auto& v : y) v *= 3.0518e-5f;
    rnn_denoise_destroy(st);
    return y;
}

}  // namespace

TEST(RnnDenoiser, WetAndDryShareOneDelay) {
    for (int frames : block_lengths) {
        SCOPED_TRACE(frames);
        vellamund_rnn_denoiser d(frames, 1);
        const int delay = frames == 480 || frames == 960 ? 480 : frames + 480;
        EXPECT_EQ(d.latency(), delay);
        const int calls = 30;
        const auto in = quiet_noise(calls * frames, 9);
        const auto wet = expected_wet(in);
        std::vector<float> out(in.size()), dry(in.size());
        for (int c = 0; c < calls; ++c) {
            std::vector<float> block(in.begin() + c * frames, in.begin() + (c + 1) * frames);
            EXPECT_EQ(d.process(block.data(), block.data(), &dry[c * frames]), 0.0f);
            std::copy(block.begin(), block.end(), out.begin() + c * frames);
        }
        double worst_wet = 0.0, worst_dry = 0.0;
        for (size_t i = 0; i < in.size(); ++i) {
            const float w = i >= size_t(delay) ? wet[i - delay] : 0.0f;
            const float x = i >= size_t(delay) ? in[i - delay] : 0.0f;
            worst_wet = std::max(worst_wet, double(std::abs(out[i] - w)));
            worst_dry = std::max(worst_dry, double(std::abs(dry[i] - x)));
        }
        EXPECT_LT(worst_wet, 1e-9);  // signal level is about 6e-6
        EXPECT_EQ(worst_dry, 0.0);
    }
}

TEST(RnnDenoiser, DryStaysAlignedWhenSomeCallsTakeNone) {
    vellamund_rnn_denoiser d(512, 1);
    const auto in = quiet_noise(20 * 512, 4);
    std::vector<float> out(512), dry(512);
    for (int c = 0; c < 20; ++c) {
        std::vector<float> block(in.begin() + c * 512, in.begin() + (c + 1) * 512);
        const bool take = c % 3 == 2;
        d.process(block.data(), out.data(), take ? dry.data() : nullptr);
        if (take && c * 512 >= 992) {
            for (int i = 0; i < 512; ++i) ASSERT_EQ(dry[i], in[c * 512 + i - 992]) << c;
        }
    }
}

TEST(RnnDenoiser, FirstBufferedCallHandsOutSilence) {
    for (int frames : {512, 1024}) {
        SCOPED_TRACE(frames);
        vellamund_rnn_denoiser d(frames, 1);
        std::vector<float> block(frames, 0.25f);
        d.process(block.data(), block.data(), nullptr);
        for (float v : block) ASSERT_EQ(v, 0.0f);
    }
}

TEST(RnnDenoiser, StereoCopies) {
    for (int frames : block_lengths) {
        SCOPED_TRACE(frames);
        vellamund_rnn_denoiser in_place(frames, 2), separate(frames, 2);
        const auto left = quiet_noise(frames, 1), right = quiet_noise(frames, 2);
        for (int call = 0; call < 3; ++call) {
            std::vector<float> a(2 * frames), b(2 * frames), out(2 * frames, 7.0f);
            std::copy(left.begin(), left.end(), a.begin());
            std::copy(right.begin(), right.end(), a.begin() + frames);
            b = a;
            in_place.process(a.data(), a.data(), nullptr);
            separate.process(b.data(), out.data(), nullptr);
            for (int i = 0; i < frames; ++i) {
                ASSERT_EQ(a[frames + i], a[i]);
                ASSERT_EQ(out[frames + i], out[i]);
                ASSERT_EQ(out[i], a[i]);
                ASSERT_EQ(b[frames + i], left[i]);  // the input's channel 1 becomes its channel 0
            }
        }
    }
}

TEST(RnnDenoiser, PitchFrequency) {
    vellamund_rnn_denoiser d(480, 1);
    EXPECT_EQ(d.get_pitch_frequency(), 0);  // no frame yet
    std::vector<float> block(480);
    long n = 0;
    for (int c = 0; c < 8; ++c) {
        for (auto& v : block) v = (n++ % 60 == 0) ? 0.5f : 0.0f;
        d.process(block.data(), block.data(), nullptr);
        EXPECT_GE(d.get_pitch_frequency(), 62);
        EXPECT_LE(d.get_pitch_frequency(), 800);
    }
    EXPECT_EQ(d.get_pitch_frequency(), 800);
}

TEST(RnnDenoiser, UnsupportedBlockLength) {
    // The engine's own exception, which the C interface turns into its code.
    try {
        vellamund_rnn_denoiser d(256, 1);
        ADD_FAILURE() << "256 frames were accepted";
    } catch (const vellamund_exception& failure) {
        EXPECT_EQ(failure.get_code(), VLM_ERROR_INVALID_VALUE);
    }
}

// Frames run per call and the probability returned, against a core fed the
// same stream frame by frame: every call returns the largest probability of
// the frames it completed (480: one; 960: two; 512: one, two every fifteenth
// call; 1024: two or three), and the output is the core's, one block later on
// the buffered paths.
TEST(RnnDenoiser, FramesPerCallAndProbabilityMatchTheCore) {
    for (int frames : block_lengths) {
        SCOPED_TRACE(frames);
        const int calls = 32;
        std::mt19937 rng(frames);
        std::normal_distribution<float> d(0.0f, 0.05f);
        std::vector<float> in(calls * frames);
        for (size_t i = 0; i < in.size(); ++i) {
            const bool voiced = (i / 4800) % 2 == 1;
            in[i] = d(rng) + (voiced ? 0.3f * static_cast<float>(std::sin(2 * M_PI * 170.0 * i / 48000.0)) : 0.0f);
        }
        rnn_denoise_state* core = rnn_denoise_create(nullptr);
        const int core_frames = static_cast<int>(in.size()) / rnn_frame_size;
        std::vector<float> probability(core_frames), core_out(in.size(), 0.0f);
        for (int k = 0; k < core_frames; ++k) {
            float x[rnn_frame_size];
            for (int i = 0; i < rnn_frame_size; ++i) x[i] = in[k * rnn_frame_size + i] * 32768.0f;
            probability[k] = rnn_denoise_process_frame(core, &core_out[k * rnn_frame_size], x);
            for (int i = 0; i < rnn_frame_size; ++i) core_out[k * rnn_frame_size + i] *= 3.0518e-5f;
        }
        rnn_denoise_destroy(core);

        vellamund_rnn_denoiser w(frames, 1);
        const int lag = (frames == 480 || frames == 960) ? 0 : frames;
        int done = 0;
        for (int c = 0; c < calls; ++c) {
            std::vector<float> block(in.begin() + c * frames, in.begin() + (c + 1) * frames);
            const float p = w.process(block.data(), block.data(), nullptr);
            const int total = (c + 1) * frames / rnn_frame_size;
            ASSERT_GE(total - done, 1) << "call " << c;
            float expected = 0.0f;
            for (int k = done; k < total; ++k) expected = std::max(expected, probability[k]);
            done = total;
            ASSERT_EQ(p, expected) << "call " << c;
            for (int i = 0; i < frames; ++i) {
                const int n = c * frames + i - lag;
                ASSERT_EQ(block[i], n >= 0 ? core_out[n] : 0.0f) << "call " << c << " sample " << i;
            }
        }
    }
}

TEST(RnnDenoiser, NonFiniteInputDoesNotPoisonTheState) {
    for (float bad : {std::nanf(""), INFINITY, -INFINITY, 1e30f}) {
        SCOPED_TRACE(bad);
        vellamund_rnn_denoiser d(480, 1);
        std::mt19937 rng(3);
        std::normal_distribution<float> noise(0.0f, 0.1f);
        std::vector<float> block(480);
        for (int c = 0; c < 20; ++c) {
            for (auto& v : block) v = noise(rng);
            if (c == 3) block[100] = bad;
            const float p = d.process(block.data(), block.data(), nullptr);
            ASSERT_TRUE(p >= 0.0f && p <= 1.0f) << c;
            if (c > 5) {
                for (float v : block) ASSERT_TRUE(std::isfinite(v)) << c;
            }
        }
    }
}

TEST(RnnDenoiser, HotInputPassesUnclipped) {
    // A voiced harmonic tone 12 dB above full scale, as a float talker may
    // send: it comes out as loud as the same tone at a quarter of the level
    // comes out, times four, with peaks well above full scale.
    for (int frames : block_lengths) {
        SCOPED_TRACE(frames);
        auto run = [frames](double amplitude, double* peak) {
            vellamund_rnn_denoiser d(frames, 1);
            const int calls = 96000 / frames;
            std::vector<float> block(static_cast<size_t>(frames));
            double energy = 0.0;
            *peak = 0.0;
            long t = 0;
            for (int c = 0; c < calls; ++c) {
                for (float& v : block) {
                    double x = 0.0;
                    for (int h = 1; h <= 8; ++h) x += std::sin(2.0 * M_PI * 160.0 * h * double(t) / 48000.0) / h;
                    v = static_cast<float>(amplitude * x / 1.8);
                    ++t;
                }
                d.process(block.data(), block.data(), nullptr);
                if (c >= calls / 2) {
                    for (float v : block) {
                        energy += double(v) * v;
                        *peak = std::max(*peak, double(std::fabs(v)));
                    }
                }
            }
            return energy;
        };
        double hot_peak = 0.0, reference_peak = 0.0;
        const double hot = run(3.5, &hot_peak);
        const double reference = run(0.875, &reference_peak);
        EXPECT_NEAR(10.0 * std::log10(hot / (16.0 * reference)), 0.0, 1.5);
        EXPECT_GT(hot_peak, 2.0);
        EXPECT_LE(hot_peak, 4.0);
    }
}
