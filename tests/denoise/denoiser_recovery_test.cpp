// Both denoisers with their trained models, fed one block of absurd but
// finite samples in the middle of a noisy talker: nothing of it may get
// through above the denoiser's bound (full scale for the neural one, the
// four times full scale a float talker may send for the recurrent one), and
// the states they carry from frame to frame must come back to where they
// would have been.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include "../voice_test_signals.h"
#include "denoise/vellamund_dfn_denoiser.h"
#include "denoise/vellamund_rnn_denoiser.h"

namespace {

constexpr int kFrames = 480;

using block_denoiser = std::function<void(float* block, float* dry)>;

std::vector<float> run(const block_denoiser& denoise, const std::vector<float>& input) {
    std::vector<float> out(input.size());
    std::vector<float> dry(kFrames);
    for (size_t start = 0; start + kFrames <= input.size(); start += kFrames) {
        std::copy_n(input.begin() + static_cast<long>(start), kFrames, out.begin() + static_cast<long>(start));
        denoise(out.data() + start, dry.data());
    }
    return out;
}

}  // namespace

TEST(DenoiserRecovery, OneBlockOfHugeSamplesLeavesNoTrace) {
    struct kind {
        const char* name;
        std::function<block_denoiser()> make;
        float bound;
    };
    const kind kinds[] = {
        {"recurrent",
         [] {
             auto d = std::make_shared<vellamund_rnn_denoiser>(kFrames, 1);
             return block_denoiser([d](float* x, float* dry) { d->process(x, x, dry); });
         },
         4.0f},
        {"neural",
         [] {
             auto d = std::make_shared<vellamund_dfn_denoiser>(48000, 1, kFrames);
             return block_denoiser([d](float* x, float* dry) { d->process(x, x, dry, true); });
         },
         1.0f},
    };
    const size_t length = (voice_test::slow_build ? 4 : 6) * 48000 + 24000;
    const size_t spike_at = 150 * kFrames;  // 1.5 s: the models have settled
    const std::vector<float> voice = voice_test::synthetic_talker(length);
    for (const kind& k : kinds) {
        const std::vector<float> reference = run(k.make(), voice);
        for (float spike : voice_test::huge_sample_values()) {
            SCOPED_TRACE(testing::Message() << k.name << ", spike " << spike);
            std::vector<float> input = voice;
            voice_test::write_square_block(input, spike_at, kFrames, spike);
            const std::vector<float> out = run(k.make(), input);
            // Nothing of the block gets through above the bound.
            float loudest = 0.0f;
            for (float v : out) {
                ASSERT_TRUE(std::isfinite(v));
                loudest = std::max(loudest, std::fabs(v));
            }
            EXPECT_LE(loudest, k.bound);
            // The level of every second from one second after the block on.
            for (size_t start = spike_at + 48000; start + 48000 <= length; start += 48000) {
                const double expected = voice_test::level_db(reference.data() + start, 48000);
                const double heard = voice_test::level_db(out.data() + start, 48000);
                EXPECT_NEAR(heard, expected, 1.0) << "second from sample " << start;
            }
        }
    }
}
