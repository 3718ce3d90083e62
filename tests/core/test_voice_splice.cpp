// The splice that moves a talker's voice between processing paths, on its
// own: two streams of the same voice at the same delay, as a stage that
// delays nothing gives them (the de-esser), the wanted one settling first.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "core/vellamund_voice_splice.h"

namespace {

TEST(VoiceSplice, StreamsInLineWaitForTheWantedOneWithoutMoving) {
    // While the wanted stream settles the voice stays on its delay: a jump
    // of a pitch period there would repeat a period of the voice and leave
    // it late (a level dip where a quiet stretch is replayed over an onset).
    // Once settled, one fade in line, and the voice is the wanted stream.
    for (int frames : {480, 512, 960, 1024}) {
        for (double f0 : {120.0, 220.0}) {
            SCOPED_TRACE(testing::Message() << frames << " frames, " << f0 << " Hz");
            constexpr int settle = 960;
            vellamund_voice_splice splice(frames, 2, 0);
            splice.set_delay(1, 0, settle);
            splice.restart(0);
            std::vector<float> plain(static_cast<size_t>(frames)), shaped(plain.size()), out(plain.size());
            double largest_delay = 0.0;
            int settled_after = -1;
            const int switch_at = 20;
            for (int b = 0; b < 60; b++) {
                for (int i = 0; i < frames; i++) {
                    const double t = double(b * frames + i) / 48000.0;
                    double v = 0.0;
                    for (int h = 1; h * f0 < 4000.0; h++) v += std::sin(2.0 * M_PI * f0 * h * t) / h;
                    plain[static_cast<size_t>(i)] = static_cast<float>(0.1 * v);
                    shaped[static_cast<size_t>(i)] = static_cast<float>(0.09 * v);
                }
                const int wanted = b >= switch_at ? 1 : 0;
                splice.begin_block(wanted);
                splice.write(0, plain.data(), false);
                if (splice.running(1)) splice.write(1, shaped.data(), b == switch_at);
                splice.render(out.data());
                largest_delay = std::max(largest_delay, std::fabs(splice.heard_delay()));
                if (settled_after >= 0) {
                    for (int i = 0; i < frames; i++)
                        ASSERT_EQ(out[static_cast<size_t>(i)], shaped[static_cast<size_t>(i)]);
                } else if (b >= switch_at && splice.settled()) {
                    settled_after = (b + 1 - switch_at) * frames;
                }
            }
            EXPECT_EQ(largest_delay, 0.0);
            ASSERT_GT(settled_after, 0) << "never settled";
            // The settling time, then one fade over at most two blocks.
            EXPECT_LE(settled_after, settle + 3 * frames);
        }
    }
}

TEST(VoiceSplice, BlocksHandedOnInPlacePlayAsCopiedOnes) {
    // Three splices one after another, as the voice block chains them: each
    // renders into the buffer the next one is given, which a settled splice
    // leaves in place and the next one reads where the first keeps it. The
    // same voice through three splices that each copy every block in and
    // out of buffers of their own is heard bit for bit alike, through
    // switches of each splice to a delayed path and back (which read the
    // history), in speech and in pauses (where the level the splices keep
    // decides).
    struct chain_case {
        int frames;
        int delays[3];  // each splice's other path
    };
    for (const chain_case& c :
         {chain_case{480, {720, 512, 640}}, chain_case{512, {480, 512, 600}}, chain_case{960, {720, 0, 640}}}) {
        SCOPED_TRACE(testing::Message() << c.frames << " frames");
        const int frames = c.frames;
        const size_t n = size_t(frames);
        // One chain of splices, each with its other path: its input delayed
        // and softened.
        struct chain {
            std::unique_ptr<vellamund_voice_splice> splice[3];
            std::vector<float> line[3];
            size_t position[3] = {0, 0, 0};
            std::vector<float> other;
            void make_other(int k, const float* input, size_t length) {
                for (size_t i = 0; i < length; ++i) {
                    if (line[k].empty()) {
                        other[i] = 0.7f * input[i];
                        continue;
                    }
                    other[i] = 0.7f * line[k][position[k]];
                    line[k][position[k]] = input[i];
                    position[k] = (position[k] + 1) % line[k].size();
                }
            }
        } handed, copied;
        for (chain* ch : {&handed, &copied}) {
            for (int k = 0; k < 3; ++k) {
                ch->splice[k] = std::make_unique<vellamund_voice_splice>(frames, 2, c.delays[k]);
                ch->splice[k]->set_delay(1, c.delays[k], frames);
                ch->splice[k]->restart(0);
                ch->line[k].assign(size_t(c.delays[k]), 0.0f);
            }
            ch->other.resize(n);
        }
        std::vector<float> work(n), in(n), out(n);
        double largest_delay = 0.0;
        unsigned noise = 1;
        for (int b = 0; b < 200; ++b) {
            SCOPED_TRACE(b);
            // Pauses of a few blocks now and then, with faint noise.
            const bool pause = (b / 9) % 4 == 3;
            for (size_t i = 0; i < n; ++i) {
                const double t = double(size_t(b) * n + i) / 48000.0;
                double v = 0.0;
                for (int h = 1; h < 12; ++h) v += std::sin(2.0 * M_PI * 140.0 * h * t) / h;
                noise = noise * 1664525u + 1013904223u;
                work[i] = pause ? 1e-5f * (float(noise >> 8) / 16777216.0f - 0.5f) : float(0.1 * v);
            }
            std::copy(work.begin(), work.end(), in.begin());
            // Each splice wants its other path for a while, in overlapping turns.
            const int wanted[3] = {b >= 40 && b < 90 ? 1 : 0, b >= 60 && b < 120 ? 1 : 0,
                                   (b >= 27 && b < 50) || (b >= 135 && b < 170) ? 1 : 0};
            for (chain* ch : {&handed, &copied})
                for (int k = 0; k < 3; ++k) ch->splice[k]->begin_block(wanted[k]);
            for (int k = 0; k < 3; ++k) {
                vellamund_voice_splice& h = *handed.splice[k];
                handed.make_other(k, work.data(), n);
                h.write(0, work.data(), false, k == 0 ? nullptr : handed.splice[k - 1].get());
                if (h.running(1)) h.write(1, handed.other.data(), false);
                h.render(work.data());
                vellamund_voice_splice& r = *copied.splice[k];
                copied.make_other(k, in.data(), n);
                r.write(0, in.data(), false);
                if (r.running(1)) r.write(1, copied.other.data(), false);
                r.render(out.data());
                std::copy(out.begin(), out.end(), in.begin());
                ASSERT_EQ(h.heard_delay(), r.heard_delay()) << "splice " << k;
                for (size_t i = 0; i < n; ++i) ASSERT_EQ(work[i], in[i]) << "splice " << k << ", sample " << i;
                largest_delay = std::max(largest_delay, h.heard_delay());
            }
        }
        // The switches happened: the longest other path was heard.
        EXPECT_EQ(largest_delay, double(*std::max_element(c.delays, c.delays + 3)));
        for (int k = 0; k < 3; ++k) EXPECT_TRUE(handed.splice[k]->settled()) << k;
    }
}

}  // namespace
