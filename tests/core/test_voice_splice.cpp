// The splice that moves a talker's voice between processing paths, on its
// own: two streams of the same voice at the same delay, as a stage that
// delays nothing gives them (the de-esser), the wanted one settling first.
#include <gtest/gtest.h>

#include <cmath>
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

}  // namespace
