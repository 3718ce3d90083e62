#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "dsp/spatial/vellamund_spatial_settings.h"
#include "dsp/spatial/vellamund_listener_controls.h"
#include "dsp/spatial/vellamund_block_spectra.h"
#include "dsp/spatial/vellamund_binaural_renderer.h"
#include "dsp/spatial/vellamund_mixer.h"
#include "dsp/spatial/vellamund_shared_block.h"
#include "dsp/spatial/vellamund_speaker_processor.h"
#include "dsp/spatial/vellamund_mix_sum.h"
#include "dsp/primitives/vellamund_dsp.h"

#include "../../cpu_level_test_support.h"

namespace {

constexpr int kFrames = 480;

struct mixer_rig {
    vellamund_spatial_settings settings;
    vellamund_listener_controls listener;
    std::unique_ptr<vellamund_mixer> mixer;
    std::vector<float> out = std::vector<float>(2 * kFrames);

    explicit mixer_rig(int quality = 1) {
        settings = vellamund_spatial_settings::for_block(kFrames, quality);
        settings.prepare_hrtf_spectra();
        mixer = std::make_unique<vellamund_mixer>(&listener, &settings, kFrames);
    }
    ~mixer_rig() {
        mixer.reset();
        settings.free_hrtf_spectra();
    }
    int render() { return mixer->render(out.data()); }
};

std::vector<float> block_of(float value, int channels = 1) {
    std::vector<float> b(size_t(channels) * kFrames);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < kFrames; ++i) b[size_t(c) * kFrames + i] = value * float(c + 1) + 0.001f * float(i);
    return b;
}

TEST(Mixer, NothingQueuedRendersNothing) {
    mixer_rig r;
    r.mixer->add_source(5, 1);
    std::fill(r.out.begin(), r.out.end(), 3.0f);
    EXPECT_EQ(r.render(), 0);
    for (float v : r.out) ASSERT_EQ(v, 0.0f);
}

TEST(Mixer, PlainStereoSum) {
    mixer_rig r;
    r.mixer->add_source(1, 1);
    r.mixer->add_source(2, 2);
    const auto mono = block_of(0.1f), stereo = block_of(0.2f, 2);
    ASSERT_EQ(r.mixer->push_block(1, mono.data(), 1.0f), 1);
    ASSERT_EQ(r.mixer->push_block(2, stereo.data(), 1.0f), 1);
    ASSERT_EQ(r.render(), kFrames);
    // mono at -3 dB on both sides, stereo channel for channel, unscaled
    for (int i = 0; i < kFrames; ++i) {
        EXPECT_FLOAT_EQ(r.out[i], mono[i] * 0.70710677f + stereo[i]);
        EXPECT_FLOAT_EQ(r.out[kFrames + i], mono[i] * 0.70710677f + stereo[kFrames + i]);
    }
}

TEST(Mixer, BlocksPlayInOrderWithTheirGain) {
    mixer_rig r;
    r.mixer->add_source(1, 1);
    const auto a = block_of(0.5f), b = block_of(-0.25f);
    r.mixer->push_block(1, a.data(), 1.0f);
    r.mixer->push_block(1, b.data(), 0.25f);
    EXPECT_EQ(r.mixer->push_block(99, a.data(), 1.0f), 0);  // unknown id queues nothing
    ASSERT_EQ(r.render(), kFrames);
    EXPECT_FLOAT_EQ(r.out[7], a[7] * 0.70710677f);
    ASSERT_EQ(r.render(), kFrames);
    EXPECT_FLOAT_EQ(r.out[7], b[7] * 0.25f * 0.70710677f);
}

TEST(Mixer, GeometryAccessors) {
    mixer_rig r;
    r.mixer->add_source(3, 1);
    r.mixer->set_source_azimuth(3, -120);
    r.mixer->set_source_elevation(3, 30);
    r.mixer->set_source_distance(3, 450);
    EXPECT_EQ(r.mixer->get_source_azimuth(3), -120);
    EXPECT_EQ(r.mixer->get_source_elevation(3), 30);
    EXPECT_EQ(r.mixer->get_source_distance(3), 450);
    r.mixer->set_source_distance(3, -5);
    EXPECT_EQ(r.mixer->get_source_distance(3), 450);
    r.mixer->set_source_distance(3, 120);
    EXPECT_EQ(r.mixer->get_source_distance(3), 120);
    // unknown ids: nothing happens, zeros come back
    r.mixer->set_source_azimuth(4, 10);
    EXPECT_EQ(r.mixer->get_source_azimuth(4), 0);
}

TEST(Mixer, RemovedSourceIsGoneAtOnce) {
    mixer_rig r;
    r.mixer->add_source(1, 1);
    r.mixer->set_source_azimuth(1, 90);
    const auto a = block_of(0.5f);
    r.mixer->push_block(1, a.data(), 1.0f);
    r.mixer->remove_source(1);
    EXPECT_FALSE(r.mixer->has_source(1));
    EXPECT_EQ(r.mixer->push_block(1, a.data(), 1.0f), 0);
    EXPECT_EQ(r.render(), 0);
    // The id can come back as a new source with fresh geometry.
    r.mixer->add_source(1, 1);
    EXPECT_TRUE(r.mixer->has_source(1));
    EXPECT_EQ(r.mixer->get_source_azimuth(1), 0);
    r.mixer->push_block(1, a.data(), 1.0f);
    EXPECT_EQ(r.render(), kFrames);
}

TEST(Mixer, QueueIsBoundedAndDropsTheOldest) {
    mixer_rig r;
    r.mixer->add_source(1, 1);
    r.mixer->add_source(2, 1);
    const int limit = r.mixer->get_queue_limit();
    EXPECT_EQ(limit, 100);  // one second of 480-sample blocks
    const int pushed = limit + 37;
    for (int k = 0; k < pushed; ++k) {
        const auto b = block_of(float(k));
        ASSERT_EQ(r.mixer->push_block(1, b.data(), 1.0f), 1);
    }
    // Source 2 still gets a node although source 1 holds a long backlog.
    const auto other = block_of(1000.0f);
    ASSERT_EQ(r.mixer->push_block(2, other.data(), 1.0f), 1);
    std::vector<float> firsts;
    while (r.render() == kFrames) firsts.push_back(r.out[0]);
    // at most `limit` blocks of source 1 survive, and they are the newest
    ASSERT_GE(firsts.size(), 2u);
    EXPECT_LE(int(firsts.size()), limit + 1);
    EXPECT_FLOAT_EQ(firsts[firsts.size() - 2], float(pushed - 1) * 0.70710677f);
}

// Copied blocks (a talker without a free slot) take the mixer's spare
// blocks, which change hands with the sources' own buffers as they are
// rendered: a listener that keeps up hears every copy of every talker,
// however long it runs.
TEST(Mixer, CopiesOfEveryTalkerAreHeardRoundAfterRound) {
    struct room_case {
        int sources;
        int channels;
    };
    for (const room_case c : {room_case{1, 1}, room_case{5, 1}, room_case{40, 1}, room_case{5, 2}, room_case{40, 2}}) {
        SCOPED_TRACE(testing::Message() << c.sources << " sources, " << c.channels << " channels");
        mixer_rig r;
        for (int id = 1; id <= c.sources; ++id) r.mixer->add_source(id, c.channels);
        for (int round = 0; round < 150; ++round) {
            std::vector<float> expected(2 * kFrames, 0.0f);
            for (int id = 1; id <= c.sources; ++id) {
                const float gain = (round + id) % 2 == 0 ? 1.0f : 0.5f;
                const auto b = block_of(0.001f * float(round % 7 + id), c.channels);
                ASSERT_EQ(r.mixer->push_block(id, b.data(), gain), 1) << "round " << round;
                for (int i = 0; i < kFrames; ++i) {
                    const float left = c.channels == 2 ? b[size_t(i)] : b[size_t(i)] * 0.70710677f;
                    const float right = c.channels == 2 ? b[size_t(kFrames + i)] : b[size_t(i)] * 0.70710677f;
                    expected[size_t(i)] += gain * left;
                    expected[size_t(kFrames + i)] += gain * right;
                }
            }
            ASSERT_EQ(r.render(), kFrames);
            for (int i = 0; i < 2 * kFrames; ++i)
                ASSERT_NEAR(r.out[size_t(i)], expected[size_t(i)], 1e-5f) << "round " << round << ", sample " << i;
        }
    }
}

// A long backlog of copies from one talker gives way to the others' blocks:
// it keeps its newest blocks, in order, and every other talker is heard.
TEST(Mixer, ABacklogOfCopiesGivesWayToOtherTalkers) {
    mixer_rig r;
    for (int id = 1; id <= 4; ++id) r.mixer->add_source(id, 1);
    const int pushed = 60;
    for (int k = 0; k < pushed; ++k) {
        const auto b = block_of(float(k));
        ASSERT_EQ(r.mixer->push_block(1, b.data(), 1.0f), 1);
    }
    for (int id = 2; id <= 4; ++id) {
        const auto b = block_of(1000.0f * float(id));
        ASSERT_EQ(r.mixer->push_block(id, b.data(), 1.0f), 1);
    }
    ASSERT_EQ(r.render(), kFrames);
    // The others' blocks, plus the backlog's oldest survivor.
    const float first = r.out[0] / 0.70710677f - 9000.0f;
    EXPECT_GE(first, 2.0f);
    EXPECT_EQ(first, std::round(first));
    float heard = first;
    while (r.render() == kFrames && r.out[0] != 0.0f) {
        EXPECT_NEAR(r.out[0] / 0.70710677f, heard + 1.0f, 1e-3f);
        heard = std::round(r.out[0] / 0.70710677f);
    }
    EXPECT_EQ(heard, float(pushed - 1));
}

TEST(Mixer, StoppedSourceIsSkippedUntilItsNextBlock) {
    mixer_rig r;
    r.mixer->add_source(1, 1);
    r.mixer->add_source(2, 1);
    const auto a = block_of(0.5f), b = block_of(0.25f);
    r.mixer->push_block(1, a.data(), 1.0f);
    r.mixer->push_block(2, b.data(), 1.0f);
    r.render();
    r.mixer->push_block(2, b.data(), 1.0f);
    ASSERT_EQ(r.render(), kFrames);
    EXPECT_FLOAT_EQ(r.out[3], b[3] * 0.70710677f);  // source 1 had nothing
    r.mixer->push_block(1, a.data(), 1.0f);
    ASSERT_EQ(r.render(), kFrames);
    EXPECT_FLOAT_EQ(r.out[3], a[3] * 0.70710677f);
}

TEST(Mixer, ThreeDIsTheRendererTimesGain) {
    mixer_rig r(2);
    r.listener.set_control(VLM_CONTROL_MIXING_3D_ENABLE, 1);
    // the same source rendered by a bare renderer
    vellamund_binaural_renderer renderer(&r.listener, r.settings.hrtf_spectra, kFrames);
    std::vector<vellamund_mixer_source*> sources = {
        new vellamund_mixer_source(1, 1, kFrames, r.settings.hrtf_spectra->partition_floats,
                                   r.settings.hrtf_spectra->partition_count)};
    std::vector<float> own(kFrames);
    sources[0]->channel[0].block = own.data();
    r.mixer->add_source(1, 1);
    for (int k = 0; k < 4; ++k) {
        const auto b = block_of(0.1f * float(k + 1));
        r.mixer->push_block(1, b.data(), 1.0f);
        ASSERT_EQ(r.render(), kFrames);
        std::copy(b.begin(), b.end(), sources[0]->channel[0].block);
        sources[0]->set_has_data(true);
        std::vector<float> expected(2 * kFrames);
        renderer.render(expected.data(), sources);
        for (int i = 0; i < 2 * kFrames; ++i) ASSERT_NEAR(r.out[i], 1.07f * expected[i], 1e-6f) << k << " " << i;
    }
    delete sources[0];
}

// A listener given the talker's own transform of each block hears exactly
// what it hears when it transforms the blocks itself, through distance
// changes, whisper gains, gaps, blocks it never got and backlogs, and a
// long still stretch in which the talker stops making spectrum B (nobody
// convolves it with two frames) until a move asks for it again.
TEST(Mixer, TalkerSpectraRenderLikeTheListenersOwn) {
    struct step {
        bool push;     // the listener gets this block
        float gain;    // at this gain
        int distance;  // source distance when rendering
        int renders;   // renders after the push
    };
    std::vector<step> steps = {
        {true, 1.0f, 0, 1},    {true, 1.0f, 0, 1},    {true, 1.0f, 120, 1}, {true, 1.0f, 120, 1},  {true, 1.0f, 120, 1},
        {true, 0.25f, 120, 1}, {true, 1.0f, 120, 1},  {true, 1.0f, 120, 1}, {false, 1.0f, 120, 1}, {true, 1.0f, 120, 1},
        {true, 1.0f, 120, 1},  {false, 1.0f, 120, 0}, {true, 1.0f, 120, 1}, {true, 1.0f, 200, 0},  {true, 1.0f, 200, 2},
        {true, 1.0f, 200, 1},  {true, 1.0f, 200, 1},
    };
    const size_t still_from = steps.size(), moved_at = still_from + 40;
    for (size_t k = still_from; k < moved_at; ++k) steps.push_back({true, 1.0f, 200, 1});
    for (int k = 0; k < 8; ++k) steps.push_back({true, 1.0f, 200, 1});
    bool b_skipped = false, b_again = false;
    mixer_rig shared(3), own(3);
    vellamund_block_spectra talker(kFrames, shared.settings.fft_size);
    for (mixer_rig* r : {&shared, &own}) {
        r->listener.set_control(VLM_CONTROL_MIXING_3D_ENABLE, 1);
        r->listener.set_control(VLM_CONTROL_MIXING_3D_ATTENUATION, 3);
        r->mixer->add_source(1, 1);
        r->mixer->set_source_azimuth(1, 70);
    }
    int k = 0;
    for (const step& s : steps) {
        SCOPED_TRACE(k);
        std::vector<float> b(kFrames);
        for (int i = 0; i < kFrames; ++i)
            b[size_t(i)] = 0.2f * std::sin(0.013f * float(i + k * kFrames) * float(k % 5 + 1));
        talker.transform(b.data());
        if (size_t(k) > still_from + 30 && size_t(k) < moved_at) b_skipped |= !talker.get_slot()->has_b;
        if (size_t(k) > moved_at + 3) b_again |= talker.get_slot()->has_b;
        for (mixer_rig* r : {&shared, &own}) {
            r->mixer->set_source_distance(1, s.distance);
            if (size_t(k) == moved_at) r->mixer->set_source_azimuth(1, 100);
        }
        if (s.push) {
            shared.mixer->push_block(1, b.data(), s.gain, &talker);
            own.mixer->push_block(1, b.data(), s.gain);
        }
        for (int n = 0; n < s.renders; ++n) {
            ASSERT_EQ(shared.render(), own.render());
            for (int i = 0; i < 2 * kFrames; ++i) ASSERT_NEAR(shared.out[size_t(i)], own.out[size_t(i)], 1e-6f) << i;
        }
        ++k;
    }
    EXPECT_TRUE(b_skipped);
    EXPECT_TRUE(b_again);
}

// Sources whose filters lie in the listener's arena sound exactly as sources
// with filters of their own, whether every filter, some or none fit in it,
// through moves and through people leaving and joining (a joining source
// takes the slot a leaving one gave back, and builds its own filter there).
TEST(Mixer, FiltersInTheArenaRenderLikeFiltersOfTheirOwn) {
    struct arena_case {
        int slots;
        int in_arena_at_start;  // of five sources
    };
    // -1: the mixer's own arena; -2: the same, reserved for a room of 130
    // first (whole huge pages of slots, of which five are used).
    const arena_case cases[] = {{-1, 5}, {2, 2}, {0, 0}, {-2, 5}};
    std::vector<std::unique_ptr<mixer_rig>> rigs;
    for (const arena_case& c : cases) {
        rigs.push_back(std::make_unique<mixer_rig>(3));
        mixer_rig& r = *rigs.back();
        if (c.slots >= 0) {
            ASSERT_TRUE(r.mixer->set_filter_arena_slots(c.slots));
        }
        if (c.slots == -2) r.mixer->reserve_sources(130);
        r.listener.set_control(VLM_CONTROL_MIXING_3D_ENABLE, 1);
        for (int id = 1; id <= 5; ++id) {
            r.mixer->add_source(id, 1);
            r.mixer->set_source_azimuth(id, 40 * id);
            r.mixer->set_source_distance(id, 60 * id);
        }
        EXPECT_EQ(r.mixer->sources_in_filter_arena(), c.in_arena_at_start) << c.slots;
        EXPECT_FALSE(r.mixer->set_filter_arena_slots(8));
    }
    std::vector<int> talking = {1, 2, 3, 4, 5};
    for (int k = 0; k < 24; ++k) {
        SCOPED_TRACE(k);
        for (auto& r : rigs) {
            if (k == 6) {
                r->mixer->remove_source(2);
                r->mixer->add_source(6, 1);
                r->mixer->set_source_azimuth(6, 300);
                r->mixer->set_source_distance(6, 30);
            }
            if (k == 12) r->mixer->remove_source(4);
            if (k == 15) r->mixer->set_source_azimuth(3, 200);
        }
        if (k == 6) talking = {1, 3, 4, 5, 6};
        if (k == 12) talking = {1, 3, 5, 6};
        for (int id : talking) {
            std::vector<float> b(kFrames);
            for (int i = 0; i < kFrames; ++i) b[size_t(i)] = 0.1f * std::sin(0.01f * float(id * (i + k * kFrames)));
            for (auto& r : rigs) r->mixer->push_block(id, b.data(), 1.0f);
        }
        for (auto& r : rigs) {
            ASSERT_EQ(r->render(), kFrames);
        }
        for (size_t c = 1; c < rigs.size(); ++c)
            for (int i = 0; i < 2 * kFrames; ++i)
                ASSERT_EQ(rigs[c]->out[size_t(i)], rigs[0]->out[size_t(i)]) << "slots " << cases[c].slots << " " << i;
    }
    // The joining source found the slot the leaving one gave back.
    EXPECT_EQ(rigs[0]->mixer->sources_in_filter_arena(), 4);
    EXPECT_EQ(rigs[1]->mixer->sources_in_filter_arena(), 2);
    EXPECT_EQ(rigs[2]->mixer->sources_in_filter_arena(), 0);
    EXPECT_EQ(rigs[3]->mixer->sources_in_filter_arena(), 4);
}

// A participant that cannot talk is a source for its geometry alone: it
// takes no signal buffers (nothing it could fill), queues nothing and leaves
// the listener's output exactly as without it, plain and in 3D.
TEST(Mixer, SourceThatCannotTalkCostsNoAudioMemory) {
    mixer_rig with_silent(3), without(3);
    for (mixer_rig* r : {&with_silent, &without}) {
        r->listener.set_control(VLM_CONTROL_MIXING_3D_ENABLE, 1);
        r->mixer->add_source(1, 1);
        r->mixer->set_source_azimuth(1, 50);
        r->mixer->set_source_distance(1, 120);
    }
    with_silent.mixer->add_source(2, 1, false);
    with_silent.mixer->set_source_azimuth(2, -70);
    with_silent.mixer->set_source_elevation(2, 20);
    with_silent.mixer->set_source_distance(2, 450);
    EXPECT_EQ(with_silent.mixer->get_source_azimuth(2), -70);
    EXPECT_EQ(with_silent.mixer->get_source_elevation(2), 20);
    EXPECT_EQ(with_silent.mixer->get_source_distance(2), 450);
    EXPECT_EQ(with_silent.mixer->sources_in_filter_arena(), 1);

    const auto b = block_of(0.2f);
    for (int k = 0; k < 8; ++k) {
        SCOPED_TRACE(k);
        if (k == 4) {
            for (mixer_rig* r : {&with_silent, &without}) r->listener.set_control(VLM_CONTROL_MIXING_3D_ENABLE, 0);
        }
        EXPECT_EQ(with_silent.mixer->push_block(2, b.data(), 1.0f), 0);
        for (mixer_rig* r : {&with_silent, &without}) ASSERT_EQ(r->mixer->push_block(1, b.data(), 0.5f), 1);
        ASSERT_EQ(with_silent.render(), without.render());
        for (int i = 0; i < 2 * kFrames; ++i) ASSERT_EQ(with_silent.out[size_t(i)], without.out[size_t(i)]) << i;
    }

    // With every signal allocation failing, only the talking source fails.
    dsp_fail_allocation_after(0);
    EXPECT_NO_THROW(with_silent.mixer->add_source(3, 2, false));
    EXPECT_THROW(with_silent.mixer->add_source(4, 1), std::bad_alloc);
    dsp_fail_allocation_after(-1);
    EXPECT_TRUE(with_silent.mixer->has_source(3));
    EXPECT_FALSE(with_silent.mixer->has_source(4));
}

// A listener that leaves while blocks of a talker are still queued for it
// gives the talker's shared spectra slots back, whichever way it leaves; a
// slot held for good would make every listener transform that talker's
// blocks itself from then on.
TEST(Mixer, LeavingListenersGiveBackTheTalkersSlots) {
    enum class leave { mixer_deleted, source_removed, source_flushed, all_flushed };
    struct row {
        const char* name;
        leave how;
        int queued;   // blocks pushed and not rendered
        int renders;  // blocks rendered before those
    };
    const row rows[] = {
        {"deleted, nothing queued", leave::mixer_deleted, 0, 2},
        {"deleted, one queued", leave::mixer_deleted, 1, 0},
        {"deleted, three queued after renders", leave::mixer_deleted, 3, 2},
        {"deleted, more queued than slots", leave::mixer_deleted, 12, 1},
        {"source removed", leave::source_removed, 3, 1},
        {"source flushed", leave::source_flushed, 3, 1},
        {"all flushed", leave::all_flushed, 3, 1},
    };
    mixer_rig rig;
    constexpr int listeners = 3;
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        vellamund_block_spectra talker(kFrames, rig.settings.fft_size);
        std::vector<std::unique_ptr<vellamund_listener_controls>> settings;
        std::vector<std::unique_ptr<vellamund_mixer>> mixers;
        for (int l = 0; l < listeners; ++l) {
            settings.push_back(std::make_unique<vellamund_listener_controls>());
            settings.back()->set_control(VLM_CONTROL_MIXING_3D_ENABLE, 1);
            mixers.push_back(std::make_unique<vellamund_mixer>(settings.back().get(), &rig.settings, kFrames));
            mixers.back()->add_source(1, 1);
        }
        std::vector<float> out(2 * kFrames);
        for (int k = 0; k < c.renders + c.queued; ++k) {
            const std::vector<float> b = block_of(0.1f * float(k + 1));
            talker.transform(b.data());
            for (auto& m : mixers) m->push_block(1, b.data(), 1.0f, &talker);
            if (k < c.renders)
                for (auto& m : mixers) m->render(out.data());
        }
        // Queued blocks hold slots (a backlog beyond the pool drops its oldest).
        EXPECT_EQ(talker.slots_in_use() > 0, c.queued > 0);
        for (auto& m : mixers) {
            switch (c.how) {
                case leave::mixer_deleted:
                    m.reset();
                    break;
                case leave::source_removed:
                    m->remove_source(1);
                    break;
                case leave::source_flushed:
                    m->flush_source(1);
                    break;
                case leave::all_flushed:
                    m->flush_all();
                    break;
            }
        }
        EXPECT_EQ(talker.slots_in_use(), 0);
        // The next block is shared again.
        const std::vector<float> b = block_of(0.5f);
        talker.transform(b.data());
        EXPECT_NE(talker.get_slot(), nullptr);
    }
}

TEST(Mixer, TailsPlayOutThenSilence) {
    // After a talk spurt the mixer keeps delivering blocks until the
    // renderer's response and the downstream stages have played out, then
    // reports no audio; nothing of the old spurt is left for the next one.
    struct row {
        int three_d, device, bypass;
    };
    for (const row c : {row{0, 1, 0}, row{1, 1, 0}, row{1, 2, 0}, row{0, 2, 0}, row{1, 2, 1}}) {
        SCOPED_TRACE(testing::Message() << "3D " << c.three_d << " device " << c.device << " bypass " << c.bypass);
        mixer_rig r(3);
        r.listener.set_control(VLM_CONTROL_MIXING_3D_ENABLE, c.three_d);
        r.listener.set_control(VLM_CONTROL_DEVICE, c.device);
        r.listener.set_control(VLM_CONTROL_STEREO_BYPASS_ENABLE, c.bypass);
        r.mixer->add_source(1, 1);
        r.mixer->set_source_azimuth(1, 45);
        for (int k = 0; k < 5; ++k) {
            const auto b = block_of(0.3f);
            r.mixer->push_block(1, b.data(), 1.0f);
            ASSERT_EQ(r.render(), kFrames);
        }
        int extra = 0;
        while (r.render() == kFrames) ++extra;
        int expected = 0;
        if (!c.bypass) {
            expected = 1;
            if (c.three_d) expected += r.settings.hrtf_spectra->partition_count + 2;
            if (c.device == 2) expected += vellamund_speaker_processor::tail_blocks(kFrames);
        }
        EXPECT_EQ(extra, expected);
        for (float v : r.out) ASSERT_EQ(v, 0.0f);
    }
}

TEST(Mixer, TalkerBlocksReadInPlaceMixLikeCopies) {
    // A talker's kept block read in place by the queue gives the same output,
    // bit for bit (to float rounding with the talker's transforms), as the
    // copy the queue would otherwise make, for mono and
    // stereo sources at unit and other gains, plain and binaural, over
    // several blocks with two queued at once; and every slot is given back,
    // by the last render or by the source's removal.
    struct shared_case {
        int channels;
        float gain;
        bool three_d;
    };
    for (const shared_case c : {shared_case{1, 1.0f, false}, shared_case{1, 0.25f, false}, shared_case{2, 1.0f, false},
                                shared_case{2, 0.25f, false}, shared_case{1, 1.0f, true}, shared_case{1, 0.25f, true},
                                shared_case{2, 0.25f, true}}) {
        SCOPED_TRACE(testing::Message() << "channels " << c.channels << " gain " << c.gain << " 3D " << c.three_d);
        mixer_rig in_place(2), copied(2);
        vellamund_shared_block talker(c.channels * kFrames);
        // The talker's transforms too, where they are shared (mono).
        vellamund_block_spectra spectra(kFrames, in_place.settings.fft_size);
        const vellamund_block_spectra* shared_spectra = c.channels == 1 ? &spectra : nullptr;
        for (mixer_rig* r : {&in_place, &copied}) {
            r->listener.set_control(VLM_CONTROL_MIXING_3D_ENABLE, c.three_d ? 1 : 0);
            r->mixer->add_source(7, c.channels);
            r->mixer->set_source_azimuth(7, 40);
            r->mixer->set_source_distance(7, 150);
        }
        std::vector<const vellamund_block_slot*> held;
        for (int b = 0; b < 6; ++b) {
            SCOPED_TRACE(b);
            std::vector<float> block(size_t(c.channels) * kFrames);
            for (size_t i = 0; i < block.size(); ++i) block[i] = 0.3f * std::sin(0.021f * float(i) + float(b));
            const vellamund_block_slot* slot = talker.publish(block.data());
            ASSERT_NE(slot, nullptr);
            held.push_back(slot);
            if (shared_spectra) spectra.transform(block.data());
            ASSERT_EQ(in_place.mixer->push_block(7, block.data(), c.gain, shared_spectra, slot), 1);
            ASSERT_EQ(copied.mixer->push_block(7, block.data(), c.gain), 1);
            // The talker's buffer is free to change once the block is kept.
            std::fill(block.begin(), block.end(), 9.0f);
            if (b % 3 == 1) continue;  // two blocks queued before the next render
            for (int n = 0; n < (b % 3 == 2 ? 2 : 1); ++n) {
                ASSERT_EQ(in_place.render(), copied.render());
                // Shared transforms scale by the distance gain in the
                // spectra rather than in the block: float rounding apart.
                const float tolerance = shared_spectra ? 1e-6f : 0.0f;
                for (int i = 0; i < 2 * kFrames; ++i)
                    ASSERT_NEAR(in_place.out[size_t(i)], copied.out[size_t(i)], tolerance) << i;
            }
        }
        EXPECT_GT(*std::max_element(in_place.out.begin(), in_place.out.end()), 0.01f);
        // A block rendered in place may be read once more as the next
        // render's frame A; removing the source gives it back too.
        std::vector<float> last(size_t(c.channels) * kFrames, 0.1f);
        held.push_back(talker.publish(last.data()));
        ASSERT_NE(held.back(), nullptr);
        if (shared_spectra) spectra.transform(last.data());
        ASSERT_EQ(in_place.mixer->push_block(7, last.data(), c.gain, shared_spectra, held.back()), 1);
        ASSERT_EQ(copied.mixer->push_block(7, last.data(), c.gain), 1);
        ASSERT_EQ(in_place.render(), copied.render());
        in_place.mixer->remove_source(7);
        for (const vellamund_block_slot* slot : held) EXPECT_EQ(slot->users(), 0);
    }
}

TEST(Mixer, QueuedTalkerBlocksAreGivenBackWhenDropped) {
    // Flushing, removing the source or dropping the oldest of a full queue
    // gives the talker's slots back; a talker whose slots are all held keeps
    // its block unshared (null), and gets slots again once they are free.
    mixer_rig r;
    vellamund_shared_block talker(kFrames);
    // Two sources, so that the queues can hold every slot at once.
    r.mixer->add_source(3, 1);
    r.mixer->add_source(4, 1);
    const auto block = block_of(0.1f);
    std::vector<const vellamund_block_slot*> slots;
    for (int k = 0; k < vellamund_shared_block::slot_count; ++k) {
        const vellamund_block_slot* slot = talker.publish(block.data());
        ASSERT_NE(slot, nullptr) << k;
        slots.push_back(slot);
        r.mixer->push_block(3 + k % 2, block.data(), 1.0f, nullptr, slot);
    }
    EXPECT_EQ(talker.publish(block.data()), nullptr);
    auto held = [&] {
        int count = 0;
        for (const auto* slot : slots) count += slot->users();
        return count;
    };
    EXPECT_EQ(held(), vellamund_shared_block::slot_count);
    r.mixer->flush_source(3);
    EXPECT_EQ(held(), vellamund_shared_block::slot_count / 2);
    r.mixer->flush_source(4);
    EXPECT_EQ(held(), 0);

    // A full queue drops its oldest block and with it the slot.
    for (int k = 0; k < r.mixer->get_queue_limit() + 3; ++k) {
        const vellamund_block_slot* slot = talker.publish(block.data());
        r.mixer->push_block(3, block.data(), 1.0f, nullptr, slot);
    }
    EXPECT_LE(held(), vellamund_shared_block::slot_count);
    r.mixer->flush_all();
    EXPECT_EQ(held(), 0);

    const vellamund_block_slot* slot = talker.publish(block.data());
    ASSERT_NE(slot, nullptr);
    r.mixer->push_block(3, block.data(), 1.0f, nullptr, slot);
    EXPECT_EQ(slot->users(), 1);
    r.mixer->remove_source(3);
    EXPECT_EQ(slot->users(), 0);
}

TEST(Mixer, OnePassSumMatchesAddingBlockByBlock) {
    // The plain sum made in one pass over the output equals, bit for bit,
    // zeroing the mix and adding each block in turn: mono and stereo blocks
    // at unit, reduced and negative gains, in rooms of 0 to 33 sources, for
    // block lengths that do and do not fill whole vectors; rooms of mono
    // sources only (summed once for both sides) among them; at every
    // instruction-set level, all alike.
    struct sum_case {
        int frames;
        int count;
        bool mono = false;
    };
    for (const sum_case c : {sum_case{480, 0}, sum_case{480, 1}, sum_case{480, 31}, sum_case{512, 5},
                             sum_case{1024, 33}, sum_case{37, 7}, sum_case{31, 3}, sum_case{480, 31, true},
                             sum_case{96, 2, true}, sum_case{1024, 33, true}, sum_case{101, 7, true}}) {
        SCOPED_TRACE(testing::Message() << "frames " << c.frames << " sources " << c.count << (c.mono ? " mono" : ""));
        const int n = c.frames;
        std::vector<std::vector<float>> blocks;
        std::vector<dsp_mix_term> terms;
        const float gains[] = {1.0f, 0.25f, -0.5f, 1.0f, 0.7f};
        for (int k = 0; k < c.count; ++k) {
            const bool stereo = !c.mono && k % 3 == 1;
            std::vector<float> b(size_t(stereo ? 2 : 1) * size_t(n));
            for (size_t i = 0; i < b.size(); ++i) b[i] = 0.37f * std::sin(0.013f * float(i) * float(k + 1) + float(k));
            blocks.push_back(std::move(b));
        }
        for (int k = 0; k < c.count; ++k) {
            const bool stereo = !c.mono && k % 3 == 1;
            const float* data = blocks[size_t(k)].data();
            terms.push_back({data, stereo ? data + n : nullptr, gains[k % 5]});
        }
        // The baseline's block-by-block sum is the reference for both ways
        // at every instruction-set level.
        std::vector<float> reference(2 * size_t(n), 0.0f);
        {
            vellamund_scoped_cpu_level at(vellamund_cpu_level::baseline);
            for (const dsp_mix_term& t : terms)
                dsp_add_block_to_mix(t.left, t.gain, t.right ? 2 : 1, reference.data(), reference.data() + n, n);
        }
        for (vellamund_cpu_level level : vellamund_available_cpu_levels()) {
            SCOPED_TRACE(vellamund_cpu_level_name(level));
            vellamund_scoped_cpu_level at(level);
            std::vector<float> expected(2 * size_t(n), 0.0f), summed(2 * size_t(n), 5.0f);
            for (const dsp_mix_term& t : terms) {
                dsp_add_block_to_mix(t.left, t.gain, t.right ? 2 : 1, expected.data(), expected.data() + n, n);
            }
            dsp_sum_blocks_to_mix(terms.data(), int(terms.size()), summed.data(), summed.data() + n, n);
            for (int i = 0; i < 2 * n; ++i) {
                ASSERT_EQ(expected[size_t(i)], reference[size_t(i)]) << i;
                ASSERT_EQ(summed[size_t(i)], reference[size_t(i)]) << i;
            }
            if (c.count > 0) {
                EXPECT_GT(*std::max_element(summed.begin(), summed.end()), 0.05f);
            }
        }
    }
}

TEST(Mixer, EachListenerGivesBackItsOwnHoldOnATalkersBlock) {
    // Listeners hold a talker's block under reader numbers of their own: a
    // push that takes the block holds it for that listener alone, one that
    // fails holds nothing, the slot is free only once every listener that
    // took it has played it, and a listener whose number has no flag in the
    // talker's blocks copies the block instead, hearing it as it was.
    mixer_rig first, second, beyond;
    vellamund_shared_block talker(kFrames, 8);
    first.mixer->set_reader(0);
    second.mixer->set_reader(5);
    beyond.mixer->set_reader(8);
    for (mixer_rig* r : {&first, &second, &beyond}) r->mixer->add_source(4, 1);
    auto block = block_of(0.2f);
    const vellamund_block_slot* slot = talker.claim();
    ASSERT_NE(slot, nullptr);
    std::copy(block.begin(), block.end(), slot->data);
    for (mixer_rig* r : {&first, &second, &beyond})
        ASSERT_EQ(r->mixer->push_block(4, slot->data, 1.0f, nullptr, slot), 1);
    EXPECT_EQ(first.mixer->push_block(9, slot->data, 1.0f, nullptr, slot), 0);
    EXPECT_EQ(slot->users(), 2);
    EXPECT_EQ(talker.claim() == slot, false);
    ASSERT_EQ(first.render(), kFrames);
    EXPECT_EQ(slot->users(), 1);
    EXPECT_NE(talker.claim(), slot);
    ASSERT_EQ(second.render(), kFrames);
    EXPECT_EQ(slot->users(), 0);
    EXPECT_EQ(talker.claim(), slot);
    // The talker writes its next block where the copy came from.
    std::fill(slot->data, slot->data + kFrames, 0.9f);
    ASSERT_EQ(beyond.render(), kFrames);
    for (mixer_rig* r : {&first, &second, &beyond}) EXPECT_FLOAT_EQ(r->out[10], block[10] * 0.70710677f);
}

TEST(Mixer, KeptAndCopiedBlocksPlayInPushOrder) {
    // A queue keeps a talker's block itself when it is queued into an empty
    // queue and in nodes behind it otherwise. Whatever the mix of kept and
    // copied blocks, renders in between, a full queue dropping its oldest
    // and flushes, the listener hears what a queue of copies gives, bit for
    // bit, and every slot is given back. Steps: k a kept block, c a copied
    // one, r a render, f a flush, L copied blocks up to two past the limit.
    struct plan {
        const char* steps;
        bool three_d;
    };
    const plan plans[] = {{"krkrkr", false},   {"kkrrr", false}, {"kcrrr", false}, {"ckrrr", false},
                          {"kccrrkrr", false}, {"kLrr", false},  {"kkLrr", false}, {"kkfkrr", false},
                          {"krkkrkr", true},   {"kcrkrr", true}, {"kLr", true}};
    for (const plan& p : plans) {
        SCOPED_TRACE(testing::Message() << p.steps << (p.three_d ? " 3D" : " plain"));
        mixer_rig kept(1), copied(1);
        vellamund_shared_block talker(kFrames);
        for (mixer_rig* r : {&kept, &copied}) {
            r->listener.set_control(VLM_CONTROL_MIXING_3D_ENABLE, p.three_d ? 1 : 0);
            // Enough pool nodes for a full queue: the limit, not the pool,
            // decides what is dropped.
            for (int id = 1; id <= 16; ++id) r->mixer->add_source(id, 1);
        }
        std::vector<const vellamund_block_slot*> used;
        int number = 0;
        auto push = [&](bool keep) {
            std::vector<float> block(kFrames);
            for (int i = 0; i < kFrames; ++i) block[size_t(i)] = 0.01f * float(number % 50) + 0.0001f * float(i);
            ++number;
            const vellamund_block_slot* slot = keep ? talker.publish(block.data()) : nullptr;
            if (keep) {
                ASSERT_NE(slot, nullptr);
                used.push_back(slot);
            }
            ASSERT_EQ(kept.mixer->push_block(7, block.data(), 0.5f, nullptr, slot), 1);
            ASSERT_EQ(copied.mixer->push_block(7, block.data(), 0.5f), 1);
        };
        int queued = 0;
        for (const char* step = p.steps; *step; ++step) {
            SCOPED_TRACE(testing::Message() << "step " << step - p.steps);
            if (*step == 'k' || *step == 'c') {
                push(*step == 'k');
                ++queued;
            }
            if (*step == 'L') {
                for (int k = 0; k < kept.mixer->get_queue_limit() + 2; ++k) push(false);
                queued = kept.mixer->get_queue_limit();
            }
            if (*step == 'f') {
                kept.mixer->flush_source(7);
                copied.mixer->flush_source(7);
                queued = 0;
            }
            if (*step == 'r') {
                ASSERT_EQ(kept.render(), copied.render());
                for (int i = 0; i < 2 * kFrames; ++i) ASSERT_EQ(kept.out[size_t(i)], copied.out[size_t(i)]) << i;
                // A block was there to be heard (the plain sum is the block
                // itself; the binaural one its delayed tail).
                if (queued > 0 && !p.three_d) {
                    EXPECT_GT(std::fabs(kept.out[size_t(kFrames - 1)]), 0.0f);
                }
                queued = std::max(queued - 1, 0);
            }
        }
        kept.mixer->flush_all();
        for (const vellamund_block_slot* slot : used) EXPECT_EQ(slot->users(), 0);
    }
}

}  // namespace
