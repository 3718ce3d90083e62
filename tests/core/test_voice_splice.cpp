// The splice that moves a talker's voice between processing paths, on its
// own: two streams of the same voice at the same delay, as a stage that
// delays nothing gives them (the de-esser), the wanted one settling first;
// and a talker switched back and forth between paths of the delays the
// voice stages have, against the voice's own envelope.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "../voice_test_signals.h"
#include "core/vellamund_voice_block.h"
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
        // The switches happened: the longest other path was heard. Coming
        // back, a voice may first play slower by less than a period of the
        // tone, so that what it then skips is whole periods.
        const double longest = double(*std::max_element(c.delays, c.delays + 3));
        EXPECT_GE(largest_delay, longest);
        EXPECT_LT(largest_delay, longest + 48000.0 / 140.0);
        for (int k = 0; k < 3; ++k) EXPECT_TRUE(handed.splice[k]->settled()) << k;
    }
}

// Two paths of one talker that only delay the voice, each by its own
// amount, switched every 1.1 s; a path switched onto starts from silence,
// as a cleared stage does, and is heard only once it has settled.
struct path_switch {
    int frames;
    int delay[2];
    int settle[2];
};

struct switch_levels {
    double low_db = 0.0;   // quietest 20 ms window against the voice at the delays heard in it
    double high_db = 0.0;  // loudest
    double step = 0.0;     // largest step of a switch over the voice's own largest
    double low_at = 0.0;   // where the quietest and the loudest windows start, in seconds
    double high_at = 0.0;
    double longest = 0.0;  // longest switch, in seconds
};

switch_levels switch_paths(const std::vector<float>& voice, const path_switch& c) {
    const int frames = c.frames;
    vellamund_voice_splice splice(frames, 2, std::abs(c.delay[1] - c.delay[0]));
    for (int p = 0; p < 2; p++) splice.set_delay(p, c.delay[p], c.settle[p]);
    splice.restart(0);
    std::unique_ptr<vellamund_voice_delay> line[2] = {std::make_unique<vellamund_voice_delay>(c.delay[0]),
                                                      std::make_unique<vellamund_voice_delay>(c.delay[1])};
    bool ran[2] = {true, false};
    const size_t blocks = voice.size() / static_cast<size_t>(frames);
    const size_t segment = 52800 / static_cast<size_t>(frames);
    std::vector<float> y(blocks * static_cast<size_t>(frames)), block(static_cast<size_t>(frames));
    std::vector<double> delay(blocks);
    std::vector<char> moving(blocks);
    for (size_t b = 0; b < blocks; b++) {
        splice.begin_block(static_cast<int>((b / segment) % 2));
        const float* in = voice.data() + b * static_cast<size_t>(frames);
        for (int p = 0; p < 2; p++) {
            const bool runs = splice.running(p);
            if (runs && !ran[p]) line[p] = std::make_unique<vellamund_voice_delay>(c.delay[p]);
            if (runs) {
                line[p]->run(in, block.data(), frames);
                splice.write(p, block.data(), !ran[p]);
            }
            ran[p] = runs;
        }
        splice.render(y.data() + b * static_cast<size_t>(frames));
        delay[b] = splice.heard_delay();
        moving[b] = splice.settled() ? 0 : 1;
    }
    auto level_db = [](const float* x, long first, size_t n) {
        double sum = 0.0;
        for (size_t i = 0; i < n; i++) sum += double(x[first + static_cast<long>(i)]) * x[first + static_cast<long>(i)];
        return 10.0 * std::log10(sum / double(n) + 1e-20);
    };
    double own_step = 0.0;
    for (size_t i = 1; i < voice.size(); i++) own_step = std::max(own_step, double(std::fabs(voice[i] - voice[i - 1])));
    switch_levels m;
    int run = 0;
    for (size_t b = 0; b < blocks; b++) {
        run = moving[b] ? run + 1 : 0;
        m.longest = std::max(m.longest, run * frames / 48000.0);
    }
    const size_t window = 960;
    // From the second window on: each window looks back at the block before its first.
    for (size_t w = 2; (w + 1) * window <= y.size(); w++) {
        const size_t first_block = w * window / static_cast<size_t>(frames);
        const size_t last_block = ((w + 1) * window - 1) / static_cast<size_t>(frames);
        bool in_switch = false;
        std::vector<double> heard = {delay[first_block - 1]};
        for (size_t b = first_block; b <= last_block; b++) {
            in_switch |= moving[b] != 0;
            heard.push_back(delay[b]);
        }
        if (!in_switch) continue;
        double lo = 1e9, hi = -1e9;
        for (double d : heard) {
            const long first = static_cast<long>(w * window) - std::lround(d);
            if (first < 0) continue;
            const double own = level_db(voice.data(), first, window);
            lo = std::min(lo, own);
            hi = std::max(hi, own);
        }
        const double level = level_db(y.data(), static_cast<long>(w * window), window);
        if (level - lo < m.low_db) {
            m.low_db = level - lo;
            m.low_at = w * window / 48000.0;
        }
        if (level - hi > m.high_db) {
            m.high_db = level - hi;
            m.high_at = w * window / 48000.0;
        }
        for (size_t i = w * window; i < (w + 1) * window; i++)
            m.step = std::max(m.step, double(std::fabs(y[i] - y[i - 1])) / own_step);
    }
    return m;
}

TEST(VoiceSplice, SwitchingATalkerKeepsItsEnvelope) {
    // A talker with words, pauses and a gliding pitch, switched back and
    // forth between paths with the delays of the voice stages (the dry
    // voice, each denoiser, the equaliser, the gain control) at every block
    // length: in every 20 ms while the voice moves, its level stays within
    // 1.5 dB of the voice itself at the delays heard then, no sample step
    // exceeds the voice's own largest, and each switch ends within half a
    // second. Repeating or skipping periods at the wrong moment (several in
    // a row over a short loud syllable, or overshooting the wanted delay
    // while that path settles and skipping back over speech) shows here.
    const auto voice = voice_test::synthetic_talker(voice_test::slow_build ? 48000 * 7 : 48000 * 14);
    const int denoiser_settle = 4800;
    std::vector<path_switch> cases;
    for (int frames : {480, 512, 960, 1024}) {
        const int buffered = frames == 512 || frames == 1024 ? frames : 0;
        const int recurrent = 480 + buffered, neural = 720 + buffered;
        const int gain_control = frames == 512 || frames == 1024 ? 640 : 600;
        cases.push_back({frames, {0, recurrent}, {0, denoiser_settle}});
        cases.push_back({frames, {0, neural}, {0, denoiser_settle}});
        cases.push_back({frames, {recurrent, neural}, {denoiser_settle, denoiser_settle}});
        cases.push_back({frames, {0, 512}, {0, 512}});
        cases.push_back({frames, {0, gain_control}, {0, 0}});
    }
    for (const path_switch& c : cases) {
        SCOPED_TRACE(testing::Message() << c.frames << " frames, delays " << c.delay[0] << " and " << c.delay[1]);
        const switch_levels m = switch_paths(voice, c);
        std::printf(
            "[ splice   ] %4d frames, %4d / %4d: %6.2f dB at %5.2f s, %+5.2f dB at %5.2f s, step %.3f, longest %.3f "
            "s\n",
            c.frames, c.delay[0], c.delay[1], m.low_db, m.low_at, m.high_db, m.high_at, m.step, m.longest);
        EXPECT_GE(m.low_db, -1.5) << "at " << m.low_at << " s";
        EXPECT_LE(m.high_db, 1.5) << "at " << m.high_at << " s";
        EXPECT_LE(m.step, 1.0);
        EXPECT_LE(m.longest, 0.5 + c.frames / 48000.0);
    }
}

TEST(VoiceSplice, SwitchingAVowelWithShortBurstsKeepsItsEnvelope) {
    // A held vowel with a short burst 12 dB louder every 70 ms (a breath or
    // a plosive in the voice), switched between the dry voice and paths of
    // a denoiser's delays. Around a burst the stretches at a seam can match
    // in level while a jump of a period skips or repeats most of the burst;
    // then every 20 ms across the seam is quieter (or louder) than the voice
    // at either delay. The same where a path has just started and has not
    // kept what the jump would skip.
    const int seconds = voice_test::slow_build ? 5 : 8;
    for (double f0 : {120.0, 150.0, 180.0}) {
        std::vector<float> voice(static_cast<size_t>(48000 * seconds));
        double phase = 0.0;
        for (size_t i = 0; i < voice.size(); i++) {
            phase += 2.0 * M_PI * f0 / 48000.0;
            double v = 0.0;
            for (int k = 1; k * f0 < 4000.0; k++) v += std::sin(k * phase) / k;
            const double ms = std::fmod(static_cast<double>(i) / 48.0, 70.0);
            const double burst = ms < 10.0 ? std::sin(M_PI * ms / 10.0) : 0.0;
            voice[i] = static_cast<float>(0.02 * v * (1.0 + 3.0 * burst * burst));
        }
        for (int frames : {480, 512, 960, 1024}) {
            for (int delay : {480, 720, 1744}) {
                SCOPED_TRACE(testing::Message() << f0 << " Hz, " << frames << " frames, delays 0 and " << delay);
                const switch_levels m = switch_paths(voice, {frames, {0, delay}, {0, 4800}});
                EXPECT_GE(m.low_db, -1.5) << "at " << m.low_at << " s";
                EXPECT_LE(m.high_db, 1.5) << "at " << m.high_at << " s";
                EXPECT_LE(m.step, 1.0);
                EXPECT_LE(m.longest, 0.5 + frames / 48000.0);
            }
        }
    }
}

}  // namespace
