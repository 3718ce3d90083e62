// Framing wrapper, driven by the identity table so that the expected output
// is the input delayed: delays per block length, dry alignment, first-block
// silence, clamp, dither and the buffered paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <vector>

#include "base/vellamund_exception.h"
#include "denoise/vellamund_dfn_denoiser.h"
#include "denoise/vellamund_rnn_denoiser.h"
#include "dsp/primitives/vellamund_dsp.h"
#include "dfn_test_tables.h"
#include "../voice_test_signals.h"

namespace {

using dfn_test::shared_identity_table;
using voice_test::white_noise;

// Runs the signal through in blocks (in place); returns out and dry streams.
void run(vellamund_dfn_denoiser& d, const std::vector<float>& x, int frames, int channels, bool enabled,
         std::vector<float>& out, std::vector<float>& dry, std::vector<float>* second = nullptr) {
    const size_t blocks = x.size() / frames;
    out.assign(blocks * frames, 0.0f);
    dry.assign(blocks * frames, 0.0f);
    if (second) second->assign(blocks * frames, 0.0f);
    std::vector<float> buf(static_cast<size_t>(frames) * channels), dbuf(frames);
    for (size_t b = 0; b < blocks; ++b) {
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < frames; ++i) buf[c * frames + i] = c == 0 ? x[b * frames + i] : 7.0f;
        d.process(buf.data(), buf.data(), dbuf.data(), enabled);
        for (int i = 0; i < frames; ++i) {
            out[b * frames + i] = buf[i];
            dry[b * frames + i] = dbuf[i];
            if (second) (*second)[b * frames + i] = buf[frames + i];
        }
    }
}

}  // namespace

// Whichever allocation of a denoiser's construction finds the heap
// exhausted, the constructor throws std::bad_alloc (which the C interface
// reports as out of memory) and keeps nothing: the sanitizer build's leak
// check sees every buffer that a failed construction would strand.
TEST(Denoisers, ExhaustedHeapAtAnyAllocationThrowsBadAlloc) {
    struct row {
        const char* name;
        void (*construct)();
    };
    const row rows[] = {
        {"neural, 480 frames", [] { vellamund_dfn_denoiser d(48000, 1, 480); }},
        {"neural, 1024 frames, stereo", [] { vellamund_dfn_denoiser d(48000, 2, 1024); }},
        {"recurrent, 512 frames", [] { vellamund_rnn_denoiser d(512, 2); }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        int failures = 0;
        for (int k = 0;; ++k) {
            dsp_fail_allocation_after(k);
            bool built = false;
            try {
                r.construct();
                built = true;
            } catch (const std::bad_alloc&) {
                ++failures;
            } catch (...) {
                ADD_FAILURE() << "allocation " << k << " failed with another exception";
            }
            dsp_fail_allocation_after(-1);
            if (built) break;
            ASSERT_LT(k, 100000);
        }
        EXPECT_GT(failures, 0);
    }
}

TEST(DfnDenoiser, IdentityTableDelaysOutputAndDryAlike) {
    for (int frames : {480, 512, 960, 1024}) {
        SCOPED_TRACE(frames);
        vellamund_dfn_denoiser d(48000, 1, frames, shared_identity_table().data());
        const int delay = 720 + ((frames == 512 || frames == 1024) ? frames : 0);
        EXPECT_EQ(d.latency(), delay);
        // 40 blocks: at 1024 the output FIFO fills to exactly its 2048-sample
        // capacity on the fifteenth call; a refused write would break the delay.
        const auto x = white_noise(static_cast<size_t>(frames) * 40, 11, 0.2f);
        std::vector<float> out, dry;
        run(d, x, frames, 1, true, out, dry);
        for (size_t i = 0; i < out.size(); ++i) {
            const float expect = i >= static_cast<size_t>(delay) ? x[i - delay] : 0.0f;
            // Dither adds at most 2^-18 at four positions per block.
            ASSERT_NEAR(out[i], expect, 1e-5f) << i;
            // The dry copy lines up with the denoised signal, so blends do not comb-filter.
            ASSERT_EQ(dry[i], expect) << i;
        }
        // The first processing block is exact silence.
        const int silent = 480 + (delay - 720);
        for (int i = 0; i < silent; ++i) ASSERT_EQ(out[i], 0.0f) << i;
    }
}

TEST(DfnDenoiser, DisabledPassesInputAndKeepsDryDelay) {
    struct row {
        int frames, out_delay;
    };
    for (const row& r : {row{480, 0}, row{512, 512}, row{960, 0}, row{1024, 1024}}) {
        SCOPED_TRACE(r.frames);
        vellamund_dfn_denoiser d(48000, 1, r.frames, shared_identity_table().data());
        const auto x = white_noise(static_cast<size_t>(r.frames) * 8, 12, 0.2f);
        std::vector<float> out, dry;
        run(d, x, r.frames, 1, false, out, dry);
        for (size_t i = 0; i < out.size(); ++i) {
            ASSERT_EQ(out[i], i >= static_cast<size_t>(r.out_delay) ? x[i - r.out_delay] : 0.0f) << i;
            ASSERT_EQ(dry[i], i >= static_cast<size_t>(d.latency()) ? x[i - d.latency()] : 0.0f) << i;
        }
        EXPECT_EQ(d.get_call_count(), 0);
    }
}

TEST(DfnDenoiser, FirstBufferedBlockIsSilenceNotRawInput) {
    for (int frames : {512, 1024}) {
        SCOPED_TRACE(frames);
        vellamund_dfn_denoiser d(48000, 1, frames, shared_identity_table().data());
        std::vector<float> buf(frames, 0.5f), dry(frames, 3.0f);
        d.process(buf.data(), buf.data(), dry.data(), true);
        for (int i = 0; i < frames; ++i) {
            ASSERT_EQ(buf[i], 0.0f) << i;
            ASSERT_EQ(dry[i], 0.0f) << i;
        }
    }
}

TEST(DfnDenoiser, TwoChannelsCopyTheProcessedChannel) {
    vellamund_dfn_denoiser d(48000, 2, 960, shared_identity_table().data());
    const auto x = white_noise(960 * 6, 13, 0.2f);
    std::vector<float> out, dry, second;
    run(d, x, 960, 2, true, out, dry, &second);
    EXPECT_EQ(out, second);
}

TEST(DfnDenoiser, ClampsFullScaleAndMapsNanToZero) {
    vellamund_dfn_denoiser d(48000, 1, 480, shared_identity_table().data());
    std::vector<float> x(480 * 10);
    for (size_t i = 0; i < x.size(); ++i) x[i] = (i / 100) % 2 ? 1.7f : -1.7f;
    std::vector<float> out, dry;
    run(d, x, 480, 1, true, out, dry);
    for (size_t i = 720; i < out.size(); ++i) {
        ASSERT_LE(std::fabs(out[i]), 1.0f) << i;
    }
    EXPECT_EQ(out[1000], -1.0f);  // x[280]
    EXPECT_EQ(out[1030], 1.0f);   // x[310]

    // A table whose gains are NaN makes NaN output: it must leave as 0.
    auto table = dfn_test::identity_table();
    table[dfn_test::layer_offset(42) + 1] = std::numeric_limits<float>::quiet_NaN();
    vellamund_dfn_denoiser nan_model(48000, 1, 480, table.data());
    const auto y = white_noise(480 * 6, 14, 0.2f);
    run(nan_model, y, 480, 1, true, out, dry);
    for (float v : out) ASSERT_EQ(v, 0.0f);
}

TEST(DfnDenoiser, NonFiniteInputDoesNotPoisonTheModel) {
    vellamund_dfn_denoiser d(48000, 1, 480, shared_identity_table().data());
    auto x = white_noise(480 * 12, 15, 0.2f);
    x[1000] = std::numeric_limits<float>::quiet_NaN();
    x[1500] = std::numeric_limits<float>::infinity();
    std::vector<float> out, dry;
    run(d, x, 480, 1, true, out, dry);
    for (size_t i = 720; i < out.size(); ++i) {
        const size_t src = i - 720;
        const float expect = (src == 1000 || src == 1500) ? 0.0f : x[src];
        ASSERT_NEAR(out[i], expect, 1e-5f) << i;
    }
}

TEST(DfnDenoiser, DitherSequenceStartsFromTwo) {
    // States 26, 98, 58, ...: samples 12 and 140 of the first block receive
    // +2^-18, sample 268 nothing. With silence in, the delayed output shows it.
    vellamund_dfn_denoiser d(48000, 1, 480, shared_identity_table().data());
    std::vector<float> x(480 * 4, 0.0f), out, dry;
    run(d, x, 480, 1, true, out, dry);
    const float step = 1.0f / 262144.0f;
    EXPECT_NEAR(out[720 + 12], step, 1e-9f);
    EXPECT_NEAR(out[720 + 140], step, 1e-9f);
    EXPECT_NEAR(out[720 + 268], 0.0f, 1e-9f);
    EXPECT_NEAR(out[720 + 13], 0.0f, 1e-9f);
}

TEST(DfnDenoiser, ResumedOutputDoesNotDependOnTheTalker) {
    // After clear_buffered_audio the model starts from the state of a run of
    // silence after start-up, whoever talked before: a denoiser that heard
    // a talker and a fresh one give the same output from then on (up to the
    // dither, whose sequence runs on).
    for (int frames : {480, 512, 960, 1024}) {
        SCOPED_TRACE(frames);
        vellamund_dfn_denoiser talked(48000, 1, frames), fresh(48000, 1, frames);
        const auto before = white_noise(static_cast<size_t>(frames) * 30, 11, 0.2f);
        std::vector<float> out, dry;
        run(talked, before, frames, 1, true, out, dry);
        talked.clear_buffered_audio();
        fresh.clear_buffered_audio();
        auto after = white_noise(static_cast<size_t>(frames) * 12, 12, 0.1f);
        for (size_t i = 0; i < after.size(); ++i) after[i] += 0.3f * std::sin(0.05f * static_cast<float>(i));
        std::vector<float> out_talked, out_fresh;
        run(talked, after, frames, 1, true, out_talked, dry);
        run(fresh, after, frames, 1, true, out_fresh, dry);
        float largest = 0.0f, difference = 0.0f;
        for (size_t i = 0; i < out_fresh.size(); ++i) {
            largest = std::max(largest, std::fabs(out_fresh[i]));
            difference = std::max(difference, std::fabs(out_talked[i] - out_fresh[i]));
        }
        EXPECT_GT(largest, 0.05f);
        EXPECT_LT(difference, 1e-5f);
    }
}

TEST(DfnDenoiser, RejectsUnsupportedGeometry) {
    EXPECT_THROW(vellamund_dfn_denoiser(48000, 3, 480, shared_identity_table().data()), vellamund_exception);
    EXPECT_THROW(vellamund_dfn_denoiser(48000, 1, 500, shared_identity_table().data()), vellamund_exception);
}
