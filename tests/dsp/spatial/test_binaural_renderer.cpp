#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "dsp/spatial/vellamund_spatial_settings.h"
#include "dsp/spatial/vellamund_listener_controls.h"
#include "dsp/spatial/tables/vellamund_spatial_tables.h"
#include "dsp/spatial/vellamund_binaural_renderer.h"
#include "dsp/spatial/vellamund_hrtf_spectra.h"

#include "../../cpu_level_test_support.h"

namespace {

using namespace vellamund_spatial_tables;

struct sizes {
    int frames;
    int quality;
};

vellamund_spatial_settings settings_for(int frames, int quality) {
    return vellamund_spatial_settings::for_block(frames, quality);
}

// A renderer with one source, driven block by block as the mixer does.
struct rig {
    vellamund_spatial_settings settings;
    vellamund_listener_controls listener;
    std::unique_ptr<vellamund_binaural_renderer> renderer;
    std::vector<vellamund_mixer_source*> sources;
    int frames;
    std::vector<float> mono_block;  // where a mono source's block lies, as the mixer lends it one

    rig(int n, int quality, int channels = 1) : settings(settings_for(n, quality)), frames(n), mono_block(size_t(n)) {
        settings.prepare_hrtf_spectra();
        renderer = std::make_unique<vellamund_binaural_renderer>(&listener, &settings, n);
        sources.push_back(new vellamund_mixer_source(7, channels, n, settings.hrtf_spectra->partition_floats,
                                                     settings.hrtf_spectra->partition_count));
        if (channels == 1) sources[0]->channel[0].block = mono_block.data();
    }
    ~rig() {
        for (auto* s : sources) delete s;
        renderer.reset();
        settings.free_hrtf_spectra();
    }
    vellamund_mixer_source& source() { return *sources[0]; }
    void place(int azimuth, int elevation, int distance) {
        source().set_azimuth(azimuth);
        source().set_elevation(elevation);
        source().set_distance(std::min(distance, 300));
        source().set_extra_distance(std::max(0, distance - 300));
        source().set_changed(true);
    }
    // One block in (null: no data this block), one block out (planar stereo).
    std::vector<float> step(const float* block, const float* second = nullptr) {
        if (block) {
            std::copy(block, block + frames, source().channel[0].block);
            if (second) std::copy(second, second + frames, source().channel[1].block);
        }
        source().set_has_data(block != nullptr);
        std::vector<float> mix(2 * frames);
        renderer->render(mix.data(), sources);
        return mix;
    }
    // Whole signal through, returning left and right of length signal + N.
    std::vector<std::vector<float>> run(const std::vector<float>& x) {
        std::vector<std::vector<float>> out(2);
        const size_t blocks = x.size() / size_t(frames);
        for (size_t b = 0; b <= blocks; ++b) {
            std::vector<float> zero(frames, 0.0f);
            const auto mix = step(b < blocks ? x.data() + b * frames : zero.data());
            out[0].insert(out[0].end(), mix.begin(), mix.begin() + frames);
            out[1].insert(out[1].end(), mix.begin() + frames, mix.end());
        }
        return out;
    }
};

// count values drawn evenly from [-1, 1).
std::vector<float> uniform_values(std::mt19937& rng, size_t count) {
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> v(count);
    for (float& x : v) x = u(rng);
    return v;
}

std::vector<float> noise(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-0.5f, 0.5f);
    std::vector<float> x(n);
    for (auto& v : x) v = d(rng);
    return x;
}

// The symmetric Hann windows of frames A and B overlap with hop N/2; their
// sum is the gain each output position receives.
double window_sum(int i, int n) {
    auto w = [n](int k) { return 0.5 - 0.5 * std::cos(2.0 * M_PI * k / (n - 1)); };
    const int half = n / 2;
    return i < half ? w(i) + w(i + half) : w(i) + w(i - half);
}

// Every test runs at each instruction-set level the machine has: the
// kernels are compiled once per level.
class BinauralRenderer : public vellamund_cpu_level_test {};

TEST_P(BinauralRenderer, StaticSourceIsExactConvolution) {
    // Uniformly partitioned convolution with partitions of one block: the
    // output equals direct convolution with the corner-weighted response,
    // one block late, for every block length.
    for (sizes s :
         {sizes{480, 2}, sizes{512, 2}, sizes{960, 3}, sizes{1024, 3}, sizes{480, 1}, sizes{960, 1}, sizes{960, 2}}) {
        SCOPED_TRACE(testing::Message() << "N " << s.frames << " quality " << s.quality);
        rig r(s.frames, s.quality);
        r.listener.set_control(VLM_CONTROL_MIXING_3D_ATTENUATION, 0);
        r.place(7, 10, 150);  // eight corners, all weighted
        const auto x = noise(size_t(s.frames) * 12, 3);
        const auto y = r.run(x);
        const int taps = r.settings.padded_length;
        const auto& ch = r.source().channel[0];
        std::vector<double> h[2];
        for (int ear = 0; ear < 2; ++ear) {
            h[ear].assign(taps, 0.0);
            for (int k = 0; k < 8; ++k) {
                if (!(ch.weights[k] >= 0.01f) || ch.indices[k] >= hrir_entries) continue;
                const float* e = hrir_unpacked(ear, ch.indices[k]);
                for (int t = 0; t < taps; ++t) h[ear][t] += double(ch.weights[k]) * e[t];
            }
        }
        double worst = 0.0;
        for (int ear = 0; ear < 2; ++ear) {
            for (size_t t = s.frames; t < y[ear].size(); ++t) {
                double expected = 0.0;
                const size_t input_time = t - s.frames;
                for (int k = 0; k < taps && size_t(k) <= input_time; ++k)
                    if (input_time - k < x.size()) expected += h[ear][k] * x[input_time - k];
                expected *= window_sum(int(t % s.frames), s.frames);
                worst = std::max(worst, std::fabs(expected - y[ear][t]));
            }
        }
        EXPECT_LE(worst, 1e-4);
    }
}

TEST_P(BinauralRenderer, CompactFiltersStayFarBelowTheOutputLevel) {
    // The pairs' filters are stored with 16-bit mantissas (one scale per ear
    // per 16 bins): against exact convolution in double, the error of each
    // ear stays 80 dB or more below that ear's level, near or far, for every
    // block length and quality (about -92 dB as measured). A low-heavy sound
    // is the harder input: most of its level lies in a few low bins.
    struct compact_case {
        int frames, quality, azimuth, elevation, distance;
    };
    for (const compact_case c :
         {compact_case{480, 1, 90, 0, 50}, compact_case{480, 2, 180, 60, 300}, compact_case{480, 3, 7, 10, 150},
          compact_case{480, 5, 250, -60, 20}, compact_case{512, 2, 0, 0, 100}, compact_case{960, 4, 135, -30, 200},
          compact_case{1024, 3, -75, 85, 0}}) {
        SCOPED_TRACE(testing::Message() << "N " << c.frames << " quality " << c.quality << " at " << c.azimuth << "/"
                                        << c.elevation << "/" << c.distance);
        rig r(c.frames, c.quality);
        r.listener.set_control(VLM_CONTROL_MIXING_3D_ATTENUATION, 0);
        r.place(c.azimuth, c.elevation, c.distance);
        auto x = noise(size_t(c.frames) * 10, 9);
        double low = 0.0;
        for (float& v : x) v = float(low = 0.99 * low + 0.1 * v);
        const auto y = r.run(x);
        const int taps = r.settings.padded_length;
        const auto& ch = r.source().channel[0];
        for (int ear = 0; ear < 2; ++ear) {
            std::vector<double> h(size_t(taps), 0.0);
            for (int k = 0; k < 8; ++k) {
                if (!(ch.weights[k] >= 0.01f) || ch.indices[k] >= hrir_entries) continue;
                const float* e = hrir_unpacked(ear, ch.indices[k]);
                for (int t = 0; t < taps; ++t) h[size_t(t)] += double(ch.weights[k]) * e[t];
            }
            double level = 0.0, error = 0.0;
            for (size_t t = size_t(c.frames); t < y[ear].size(); ++t) {
                const size_t input_time = t - size_t(c.frames);
                double expected = 0.0;
                for (size_t k = 0; k < size_t(taps) && k <= input_time; ++k)
                    if (input_time - k < x.size()) expected += h[k] * x[input_time - k];
                expected *= window_sum(int(t % size_t(c.frames)), c.frames);
                level += expected * expected;
                error += (y[ear][t] - expected) * (y[ear][t] - expected);
            }
            ASSERT_GT(level, 0.0);
            EXPECT_LT(10.0 * std::log10(error / level), -80.0) << "ear " << ear;
        }
    }
}

TEST_P(BinauralRenderer, ResponsesTakeNoMorePartitionsThanTheTransformNeeds) {
    // A frame of N samples and up to F - N + 1 taps convolve in F points
    // without wrapping: a response that fits takes one partition (a second
    // one doubles the multiply-adds and the table for a few taps), and longer
    // ones take one per block for the rest. The outputs stay exact (see
    // StaticSourceIsExactConvolution).
    struct partition_case {
        int frames, quality, partitions;
    };
    for (const partition_case c : {partition_case{480, 1, 1}, partition_case{960, 1, 1}, partition_case{960, 2, 1},
                                   partition_case{480, 2, 2}, partition_case{960, 3, 2}, partition_case{480, 3, 5},
                                   partition_case{512, 1, 1}, partition_case{512, 3, 4}, partition_case{1024, 3, 2}}) {
        SCOPED_TRACE(testing::Message() << "N " << c.frames << " quality " << c.quality);
        rig r(c.frames, c.quality);
        EXPECT_EQ(r.renderer->get_partition_count(), c.partitions);
    }
}

TEST_P(BinauralRenderer, CornerWeights) {
    struct row {
        int azimuth, elevation, distance, reverb;
        std::vector<std::pair<int, float>> corners;  // index, weight (weights >= 0.01 only)
    };
    const std::vector<row> rows = {
        {0, 0, 100, 1, {{240, 1.0f}}},
        {0, 0, 250, 0, {{240, 1.0f}}},  // without distance blending: layer 1 whatever the distance
        {7, 0, 100, 1, {{240, 0.5333333f}, {241, 0.4666667f}}},
        {-7, 0, 100, 1, {{263, 0.4666667f}, {240, 0.5333333f}}},
        {0, 90, 100, 1, {{144 + 168, 1.0f}}},
        {0, 0, 300, 1, {{72 + 504, 1.0f}}},
        {0, 0, 250, 1, {{72 + 336, 0.5f}, {72 + 504, 0.5f}}},
    };
    rig r(512, 1);
    for (const auto& c : rows) {
        SCOPED_TRACE(testing::Message() << "azimuth " << c.azimuth << " elevation " << c.elevation << " distance "
                                        << c.distance << " reverb " << c.reverb);
        r.listener.set_control(VLM_CONTROL_MIXING_3D_REVERB_ENABLE, c.reverb);
        r.place(c.azimuth, c.elevation, c.distance);
        r.renderer->update_source_filters(&r.source());
        const auto& ch = r.source().channel[0];
        std::vector<std::pair<int, float>> used;
        for (int k = 0; k < 8; ++k)
            if (ch.weights[k] >= 0.01f) used.push_back({ch.indices[k], ch.weights[k]});
        ASSERT_EQ(used.size(), c.corners.size());
        for (size_t k = 0; k < used.size(); ++k) {
            EXPECT_EQ(used[k].first, c.corners[k].first);
            EXPECT_NEAR(used[k].second, c.corners[k].second, 1e-5f);
        }
    }
}

TEST_P(BinauralRenderer, OutOfRangeGeometryStaysInTable) {
    rig r(512, 1);
    for (int azimuth : {-725, -181, 181, 359, 360, 100000})
        for (int elevation : {-1000, -91, 91, 1000}) {
            r.place(azimuth, elevation, 100);
            r.renderer->update_source_filters(&r.source());
            for (int k = 0; k < 8; ++k)
                if (r.source().channel[0].weights[k] >= 0.01f) {
                    EXPECT_GE(r.source().channel[0].indices[k], 0);
                    EXPECT_LT(r.source().channel[0].indices[k], hrir_entries);
                }
        }
}

double energy(const std::vector<float>& x) {
    double e = 0;
    for (float v : x) e += double(v) * v;
    return e;
}

// Lag (in samples) by which `late` follows `early`, by cross-correlation.
int lag_of(const std::vector<float>& early, const std::vector<float>& late, int max_lag) {
    int best = 0;
    double best_value = -1e300;
    for (int lag = -max_lag; lag <= max_lag; ++lag) {
        double acc = 0;
        for (size_t t = 2048; t + 2048 < early.size(); ++t) acc += double(early[t]) * late[t + lag];
        if (acc > best_value) {
            best_value = acc;
            best = lag;
        }
    }
    return best;
}

TEST_P(BinauralRenderer, LateralSourcesLeadAndDominateInTheNearEar) {
    // Anechoic layer (distance 0), horizontal plane.
    const int cell6 = hrir_index(6, 3, 0);
    std::vector<float> tl(hrir_unpacked(0, cell6), hrir_unpacked(0, cell6) + 1024);
    std::vector<float> tr(hrir_unpacked(1, cell6), hrir_unpacked(1, cell6) + 1024);
    tl.resize(6144, 0.0f);
    tr.resize(6144, 0.0f);
    const int table_delay = [&] {  // the tables' own interaural delay at +90
        int best = 0;
        double bv = -1e300;
        for (int lag = 0; lag < 64; ++lag) {
            double acc = 0;
            for (int t = 0; t < 1024; ++t) acc += double(tr[t]) * tl[t + lag];
            if (acc > bv) bv = acc, best = lag;
        }
        return best;
    }();
    ASSERT_GT(table_delay, 15);

    struct row {
        int azimuth;
        double min_db, max_db;  // right over left
        int lag;                // left behind right
    };
    for (const row& c : {row{90, 6.0, 60.0, table_delay}, row{-90, -60.0, -6.0, -table_delay}, row{0, -0.5, 0.5, 0}}) {
        SCOPED_TRACE(testing::Message() << "azimuth " << c.azimuth);
        rig r(512, 2);
        r.place(c.azimuth, 0, 0);
        const auto y = r.run(noise(512 * 40, 11));
        const double db = 10.0 * std::log10(energy(y[1]) / energy(y[0]));
        EXPECT_GT(db, c.min_db);
        EXPECT_LT(db, c.max_db);
        EXPECT_NEAR(lag_of(y[1], y[0], 64), c.lag, 2);
    }
}

TEST_P(BinauralRenderer, AttenuationByDistance) {
    struct row {
        int attenuation, distance;
        double gain;
    };
    for (const row& c : {row{6, 150, 0.3548}, row{6, 400, 0.1259}, row{6, 0, 1.0}, row{0, 200, 1.0}}) {
        SCOPED_TRACE(testing::Message() << "attenuation " << c.attenuation << " distance " << c.distance);
        // Without distance blending the response is the same at any distance.
        rig near(512, 1), far(512, 1);
        for (rig* r : {&near, &far}) r->listener.set_control(VLM_CONTROL_MIXING_3D_REVERB_ENABLE, 0);
        near.listener.set_control(VLM_CONTROL_MIXING_3D_ATTENUATION, 0);
        far.listener.set_control(VLM_CONTROL_MIXING_3D_ATTENUATION, c.attenuation);
        near.place(30, 0, c.distance);
        far.place(30, 0, c.distance);
        const auto x = noise(512 * 8, 5);
        const auto a = near.run(x), b = far.run(x);
        EXPECT_NEAR(std::sqrt(energy(b[0]) / energy(a[0])), c.gain, 1e-3);
    }
}

TEST_P(BinauralRenderer, StereoSourceRendersBothChannels) {
    rig stereo(512, 2, 2), mono(512, 2, 1);
    stereo.place(-45, 30, 120);
    mono.place(-45, 30, 120);
    const auto x0 = noise(512 * 6, 1), x1 = noise(512 * 6, 2);
    for (int b = 0; b < 6; ++b) {
        std::vector<float> m(512);
        for (int i = 0; i < 512; ++i) m[i] = (x0[b * 512 + i] + x1[b * 512 + i]) * 0.70710677f;
        const auto ys = stereo.step(x0.data() + b * 512, x1.data() + b * 512);
        const auto ym = mono.step(m.data());
        for (int i = 0; i < 1024; ++i) ASSERT_NEAR(ys[i], ym[i], 1e-6f) << "block " << b << " sample " << i;
    }
}

TEST_P(BinauralRenderer, MovingSourceHasNoBlockEdgeTransients) {
    // A 300 Hz tone circling the listener once in two seconds.
    const int n = 480;
    rig r(n, 3);
    const int blocks = 2 * 48000 / n;
    std::vector<float> out;
    for (int b = 0; b < blocks; ++b) {
        r.place(int(std::lround(-180.0 + 360.0 * b / blocks)) % 181, 0, 100);
        std::vector<float> x(n);
        for (int i = 0; i < n; ++i) x[i] = 0.5f * std::sin(2.0f * float(M_PI) * 300.0f * float(b * n + i) / 48000.0f);
        const auto y = r.step(x.data());
        out.insert(out.end(), y.begin(), y.begin() + n);
    }
    // The second difference of a smooth 300 Hz signal is small everywhere;
    // a step at a block edge would stand out.
    double edge = 0.0, inside = 0.0;
    for (size_t t = 4 * n; t < out.size(); ++t) {
        const double d2 = std::fabs(double(out[t]) - 2.0 * out[t - 1] + out[t - 2]);
        const int phase = int(t % n);
        if (phase <= 1 || phase == n / 2 || phase == n / 2 + 1)
            edge = std::max(edge, d2);
        else
            inside = std::max(inside, d2);
    }
    EXPECT_LT(edge, 1.5 * inside);
}

TEST_P(BinauralRenderer, StoppedSourcePlaysOutAndLeavesNothingBehind) {
    // A source stops; the renderer keeps running (the mixer's hangover): its
    // last block and its response play out, then the output is silent, and
    // a later spurt sounds exactly as it would from a fresh renderer.
    const int n = 512;
    rig r(n, 2), fresh(n, 2);
    r.place(60, 0, 100);
    fresh.place(60, 0, 100);
    const auto first = noise(n * 5, 21), second = noise(n * 3, 22);
    for (int b = 0; b < 5; ++b) r.step(first.data() + b * n);
    const auto flushed = r.step(nullptr);
    EXPECT_GT(energy(flushed), 1e-3);  // the last block plays now, not later
    for (int b = 0; b < r.renderer->tail_blocks(); ++b) r.step(nullptr);
    EXPECT_EQ(energy(r.step(nullptr)), 0.0);
    for (int b = 0; b < 3; ++b) {
        const auto a = r.step(second.data() + b * n);
        const auto e = fresh.step(second.data() + b * n);
        for (int i = 0; i < 2 * n; ++i) ASSERT_NEAR(a[i], e[i], 1e-6f) << "block " << b;
    }
}

TEST_P(BinauralRenderer, SingleFrameSourcesSoundAsWithTwoFrames) {
    // Sources whose filters hold still are convolved with one frame instead
    // of two. Through moves at every spacing (so that sources go over to one
    // frame and come back at every point), talk spurts, a distance gain that
    // changes, a stereo source and distance blending switched off and on,
    // the output must be the two-frame output to float rounding.
    struct schedule_case {
        int frames, quality;
        unsigned seed;
    };
    for (const schedule_case c : {schedule_case{480, 3, 1}, schedule_case{512, 2, 2}, schedule_case{960, 1, 3}}) {
        SCOPED_TRACE(testing::Message() << "N " << c.frames << " quality " << c.quality);
        const int n = c.frames;
        auto settings = settings_for(n, c.quality);
        settings.prepare_hrtf_spectra();
        const int floats = settings.hrtf_spectra->partition_floats, parts = settings.hrtf_spectra->partition_count;
        struct side {
            vellamund_listener_controls listener;
            std::unique_ptr<vellamund_binaural_renderer> renderer;
            std::vector<std::unique_ptr<vellamund_mixer_source>> owned;
            std::vector<vellamund_mixer_source*> sources;
            std::vector<float> mono_blocks[2];  // the mono sources' blocks
        } single, two;
        for (side* s : {&single, &two}) {
            s->renderer = std::make_unique<vellamund_binaural_renderer>(&s->listener, &settings, n);
            for (int k = 0; k < 3; ++k) {
                s->owned.push_back(std::make_unique<vellamund_mixer_source>(k, k == 2 ? 2 : 1, n, floats, parts));
                s->sources.push_back(s->owned.back().get());
                if (k < 2) {
                    s->mono_blocks[k].resize(size_t(n));
                    s->owned.back()->channel[0].block = s->mono_blocks[k].data();
                }
            }
            s->renderer->reserve_sources(3);
            s->listener.set_control(VLM_CONTROL_MIXING_3D_ATTENUATION, 3);
        }
        two.renderer->set_single_frame_enabled(false);
        std::mt19937 rng(c.seed);
        std::uniform_real_distribution<float> u(0.0f, 1.0f);
        // A move every gap renders for source 0 (1, 2, ..., 9 apart), random
        // moves for the others; talk spurts of random lengths.
        int next_move[3] = {1, 3, 5}, gap = 1;
        bool talking[3] = {true, true, false};
        int spurt[3] = {40, 7, 3};
        double worst = 0.0, level = 0.0;
        int single_renders = 0;
        bool two_frame_only = true;  // the reference never takes one frame
        const int blocks = 260;
        for (int b = 0; b < blocks; ++b) {
            if (b == 90) {
                for (side* s : {&single, &two}) s->listener.set_control(VLM_CONTROL_MIXING_3D_REVERB_ENABLE, 0);
            }
            if (b == 130) {
                for (side* s : {&single, &two}) s->listener.set_control(VLM_CONTROL_MIXING_3D_REVERB_ENABLE, 1);
            }
            for (int k = 0; k < 3; ++k) {
                if (--spurt[k] <= 0) {
                    talking[k] = !talking[k];
                    spurt[k] = talking[k] ? 5 + int(u(rng) * 40) : 1 + int(u(rng) * 6);
                }
                bool move = false;
                if (k == 0 && b == next_move[0]) {
                    move = true;
                    gap = gap % 9 + 1;
                    next_move[0] = b + gap;
                } else if (k > 0 && u(rng) < 0.12f) {
                    move = true;
                }
                const int azimuth = int(u(rng) * 360.0f) - 180, elevation = int(u(rng) * 120.0f) - 60;
                const int distance = 20 + int(u(rng) * 250.0f);
                std::vector<float> x[2] = {noise(size_t(n), c.seed * 1000 + unsigned(b * 3 + k)),
                                           noise(size_t(n), c.seed * 2000 + unsigned(b * 3 + k))};
                for (side* s : {&single, &two}) {
                    vellamund_mixer_source& src = *s->sources[size_t(k)];
                    if (move || b == 0) {
                        src.set_azimuth(azimuth);
                        src.set_elevation(elevation);
                        src.set_distance(distance);
                        src.set_changed(true);
                    }
                    src.set_has_data(talking[k]);
                    for (int ch = 0; ch < src.channels; ++ch)
                        std::copy(x[ch].begin(), x[ch].end(), src.channel[ch].block);
                }
            }
            std::vector<float> ys(2 * size_t(n)), yt(2 * size_t(n));
            single.renderer->render(ys.data(), single.sources);
            two.renderer->render(yt.data(), two.sources);
            for (size_t i = 0; i < ys.size(); ++i) {
                worst = std::max(worst, double(std::fabs(ys[i] - yt[i])));
                level = std::max(level, double(std::fabs(yt[i])));
            }
            for (auto* src : single.sources) single_renders += src->single_frame && src->has_data() ? 1 : 0;
            for (auto* src : two.sources) two_frame_only &= src->single_frame == 0;
        }
        EXPECT_GT(level, 0.1);
        EXPECT_GT(single_renders, blocks / 2);  // single frames were used
        EXPECT_TRUE(two_frame_only);
        EXPECT_LE(worst, 2e-5 * level);
        settings.free_hrtf_spectra();
    }
}

TEST_P(BinauralRenderer, KernelMatchesComplexProductsForAnySourceCount) {
    // The many-source kernel against complex arithmetic in double: every
    // bin of every slot is the old value plus the sum over sources of
    // gain x frame spectrum x ear spectrum, with DC and Nyquist (packed in
    // bin 0) multiplied as the real values they are. Sizes include half
    // spectra that are not a multiple of 16 bins, and an odd offset into a
    // filter of several partitions.
    struct kernel_case {
        int n, sources, partitions, partition;
    };
    for (const kernel_case c : {kernel_case{1024, 15, 4, 2}, kernel_case{1024, 1, 1, 0}, kernel_case{2048, 3, 2, 1},
                                kernel_case{40, 5, 3, 2}, kernel_case{36, 2, 1, 0}, kernel_case{64, 0, 1, 0}}) {
        SCOPED_TRACE(testing::Message() << "n " << c.n << " sources " << c.sources);
        const int n = c.n, half = n / 2;
        std::mt19937 rng(uint32_t(n * 31 + c.sources));
        auto random = [&rng](size_t count) { return uniform_values(rng, count); };
        std::vector<std::vector<float>> a, b, left, right, filter;
        std::vector<vellamund_binaural_term> terms;
        std::vector<float> gains;
        for (int k = 0; k < c.sources; ++k) {
            a.push_back(random(size_t(n)));
            b.push_back(random(size_t(n)));
            left.push_back(random(size_t(n * c.partitions)));
            right.push_back(random(size_t(n * c.partitions)));
            filter.emplace_back(size_t(dsp_interleaved_partition_floats(n) * c.partitions));
            dsp_interleave_binaural_filter(left[k].data(), right[k].data(), filter[k].data(), c.partitions, n);
            gains.push_back(0.25f + 0.5f * float(k % 3));
        }
        for (int k = 0; k < c.sources; ++k) terms.push_back({a[k].data(), b[k].data(), filter[k].data(), gains[k]});
        std::vector<std::vector<float>> slots = {random(size_t(n)), random(size_t(n)), random(size_t(n)),
                                                 random(size_t(n))};
        const auto before = slots;
        EXPECT_GE(dsp_interleaved_partition_floats(n), 2 * n);
        dsp_add_products_binaural_sources(terms.data(), c.sources,
                                          size_t(dsp_interleaved_partition_floats(n) * c.partition), slots[0].data(),
                                          slots[1].data(), slots[2].data(), slots[3].data(), n);
        // Slot order: A-left, A-right, B-left, B-right.
        double worst = 0.0;
        for (int bin = 0; bin <= half; ++bin) {
            for (int s = 0; s < 4; ++s) {
                std::complex<double> sum(0.0, 0.0);
                for (int k = 0; k < c.sources; ++k) {
                    const std::vector<float>& x = s < 2 ? a[k] : b[k];
                    const std::vector<float>& h = s % 2 == 0 ? left[k] : right[k];
                    const float* f = h.data() + size_t(n * c.partition);
                    std::complex<double> xv, hv;
                    if (bin == 0) {
                        xv = x[0];
                        hv = f[0];
                    } else if (bin == half) {
                        xv = x[size_t(half)];
                        hv = f[half];
                    } else {
                        xv = {x[size_t(bin)], x[size_t(bin + half)]};
                        hv = {f[bin], f[bin + half]};
                    }
                    sum += double(gains[k]) * xv * hv;
                }
                std::complex<double> old, now;
                if (bin == 0 || bin == half) {
                    old = before[s][size_t(bin)];
                    now = slots[s][size_t(bin)];
                } else {
                    old = {before[s][size_t(bin)], before[s][size_t(bin + half)]};
                    now = {slots[s][size_t(bin)], slots[s][size_t(bin + half)]};
                }
                worst = std::max(worst, std::abs(now - (old + sum)));
            }
        }
        EXPECT_LE(worst, 2e-5);
    }
}

// Sources for the compact kernels: a frame A and B of random half spectra per
// source, and its compact filter of `partitions` partitions, one after
// another in one buffer. With `uneven_ears`, every fifth value of the left
// ear is 60 dB down, so that groups' scales differ.
struct compact_sources {
    size_t stride;
    std::vector<std::vector<float>> a, b;
    std::vector<float> filters;
    std::vector<vellamund_binaural_compact_term> terms;

    compact_sources(std::mt19937& rng, int n, int sources, int partitions, bool uneven_ears)
        : stride(size_t(dsp_compact_partition_bytes(n)) * size_t(partitions)),
          filters((size_t(std::max(sources, 1)) * stride + 3) / 4) {
        for (int k = 0; k < sources; ++k) {
            a.push_back(uniform_values(rng, size_t(n)));
            b.push_back(uniform_values(rng, size_t(n)));
            auto left = uniform_values(rng, size_t(n * partitions)),
                 right = uniform_values(rng, size_t(n * partitions));
            if (uneven_ears)
                for (size_t i = 0; i < left.size(); i += 5) left[i] *= 1e-3f;
            dsp_compact_binaural_filter(left.data(), right.data(), filter(k), partitions, n);
        }
        for (int k = 0; k < sources; ++k)
            terms.push_back({a[size_t(k)].data(), b[size_t(k)].data(), filter(k), 0.5f + 0.25f * float(k % 4)});
    }
    unsigned char* filter(int k) { return reinterpret_cast<unsigned char*>(filters.data()) + size_t(k) * stride; }
};

TEST_P(BinauralRenderer, SingleFrameKernelAddsWhatTheTwoFrameKernelAddsForFrameA) {
    // Both kernels on compact filters: the one-frame kernel's two slots must
    // receive what the two-frame kernel puts in its A slots, for half spectra
    // that are and are not a multiple of 16 bins, any source count and an
    // offset into a filter of several partitions.
    struct kernel_case {
        int n, sources, partitions, partition;
    };
    for (const kernel_case c : {kernel_case{1024, 15, 4, 2}, kernel_case{960, 1, 1, 0}, kernel_case{40, 5, 3, 2},
                                kernel_case{36, 2, 1, 0}, kernel_case{64, 0, 1, 0}}) {
        SCOPED_TRACE(testing::Message() << "n " << c.n << " sources " << c.sources);
        const int n = c.n;
        std::mt19937 rng(uint32_t(n * 17 + c.sources));
        auto random = [&rng](size_t count) { return uniform_values(rng, count); };
        compact_sources sources(rng, n, c.sources, c.partitions, false);
        auto& terms = sources.terms;
        std::vector<std::vector<float>> two = {random(size_t(n)), random(size_t(n)), random(size_t(n)),
                                               random(size_t(n))};
        std::vector<std::vector<float>> one = {two[0], two[1]};
        const size_t offset = size_t(dsp_compact_partition_bytes(n)) * size_t(c.partition);
        dsp_add_products_binaural_compact(terms.data(), c.sources, offset, two[0].data(), two[1].data(), two[2].data(),
                                          two[3].data(), n);
        for (auto& t : terms) t.b = nullptr;  // not read
        dsp_add_products_binaural_compact_single(terms.data(), c.sources, offset, one[0].data(), one[1].data(), n);
        for (int s = 0; s < 2; ++s)
            for (int i = 0; i < n; ++i)
                ASSERT_NEAR(one[size_t(s)][size_t(i)], two[size_t(s)][size_t(i)],
                            1e-5f * (1.0f + std::fabs(two[size_t(s)][size_t(i)])))
                    << "slot " << s << " place " << i;
    }
}

// What the compact kernels add into one slot, operation for operation: a
// filter value is its mantissa times (gain x group scale), and the sources'
// products follow one another in their order, each rounded once where the
// level fuses multiply-adds and twice where it does not. A kernel that keeps
// this order gives the renderer's output bit for bit.
struct compact_reference {
    bool fused;
    int n;

    __attribute__((optimize("fp-contract=off"))) float add(float acc, float x, float h) const {
        return fused ? std::fma(x, h, acc) : acc + x * h;
    }
    __attribute__((optimize("fp-contract=off"))) float take(float acc, float x, float h) const {
        return fused ? std::fma(-x, h, acc) : acc - x * h;
    }
    // Adds x (a packed half spectrum of n floats) times one ear of one
    // partition of a compact filter into slot.
    void add_products(const unsigned char* partition, int ear, const float* x, float gain, float* slot) const {
        const int half = n / 2, groups = (half + 15) / 16;
        for (int c = 0; c < half; ++c) {
            const int g = c / 16;
            std::int32_t w;
            float scale;
            std::memcpy(&w, partition + 128 * g + 64 * ear + 4 * (c % 16), 4);
            std::memcpy(&scale, partition + 128 * groups + 8 * g + 4 * ear, 4);
            const float step = gain * scale;
            const float hr = float(std::int32_t(std::uint32_t(w) << 16)) * step;
            const float hi = float(std::int32_t(std::uint32_t(w) & 0xffff0000u)) * step;
            if (c == 0) {
                // DC and Nyquist, packed in bin 0, are real.
                slot[0] = add(slot[0], x[0], hr);
                slot[half] = add(slot[half], x[half], hi);
                continue;
            }
            float re = slot[c], im = slot[c + half];
            re = add(re, x[c], hr);
            re = take(re, x[c + half], hi);
            im = add(im, x[c], hi);
            im = add(im, x[c + half], hr);
            slot[c] = re;
            slot[c + half] = im;
        }
    }
};

TEST_P(BinauralRenderer, CompactKernelsAddEachSourceInTurnExactly) {
    // Both compact kernels against the reference above, bit for bit, one
    // partition at a time and whole filters into delay lines (partition j
    // into slot first + j, wrapping), for source counts on and off any
    // grouping of sources, filters of one to eleven partitions and half
    // spectra that are and are not a multiple of 16 bins.
    struct kernel_case {
        int n, sources, partitions, first;
    };
    const bool fused = GetParam() != vellamund_cpu_level::baseline;
    for (const kernel_case c :
         {kernel_case{1024, 31, 5, 3}, kernel_case{1024, 1, 1, 0}, kernel_case{2048, 9, 3, 2}, kernel_case{64, 4, 2, 1},
          kernel_case{64, 5, 11, 10}, kernel_case{64, 8, 1, 0}, kernel_case{40, 7, 3, 1}, kernel_case{1024, 0, 2, 1}}) {
        SCOPED_TRACE(testing::Message() << "n " << c.n << " sources " << c.sources << " partitions " << c.partitions);
        const int n = c.n;
        const compact_reference reference{fused, n};
        std::mt19937 rng(uint32_t(n * 13 + c.sources * 7 + c.partitions));
        auto random = [&rng](size_t count) { return uniform_values(rng, count); };
        const size_t partition_bytes = size_t(dsp_compact_partition_bytes(n));
        compact_sources sources(rng, n, c.sources, c.partitions, true);
        auto& terms = sources.terms;
        // Lines of one slot per partition: A-left, A-right, B-left, B-right.
        std::vector<std::vector<float>> lines;
        for (int s = 0; s < 4; ++s) lines.push_back(random(size_t(n) * size_t(c.partitions)));
        auto slot_of = [&c, n](int j) { return size_t((c.first + j) % c.partitions) * size_t(n); };
        auto expected = lines;
        for (int j = 0; j < c.partitions; ++j)
            for (int k = 0; k < c.sources; ++k)
                for (int s = 0; s < 4; ++s)
                    reference.add_products(sources.filter(k) + size_t(j) * partition_bytes, s % 2,
                                           (s < 2 ? sources.a : sources.b)[size_t(k)].data(), terms[size_t(k)].gain,
                                           expected[size_t(s)].data() + slot_of(j));
        auto two = lines, one = lines, two_lines = lines, one_lines = lines;
        for (int j = 0; j < c.partitions; ++j)
            dsp_add_products_binaural_compact(terms.data(), c.sources, size_t(j) * partition_bytes,
                                              two[0].data() + slot_of(j), two[1].data() + slot_of(j),
                                              two[2].data() + slot_of(j), two[3].data() + slot_of(j), n);
        dsp_add_products_binaural_compact_lines(terms.data(), c.sources, c.partitions, c.first, two_lines[0].data(),
                                                two_lines[1].data(), two_lines[2].data(), two_lines[3].data(), n);
        for (auto& t : terms) t.b = nullptr;  // not read
        for (int j = 0; j < c.partitions; ++j)
            dsp_add_products_binaural_compact_single(terms.data(), c.sources, size_t(j) * partition_bytes,
                                                     one[0].data() + slot_of(j), one[1].data() + slot_of(j), n);
        dsp_add_products_binaural_compact_single_lines(terms.data(), c.sources, c.partitions, c.first,
                                                       one_lines[0].data(), one_lines[1].data(), n);
        const std::vector<std::pair<const char*, const std::vector<std::vector<float>>*>> made = {
            {"two frames by partition", &two},
            {"two frames into lines", &two_lines},
            {"one frame by partition", &one},
            {"one frame into lines", &one_lines}};
        for (const auto& [name, got] : made) {
            const int slots = got == &one || got == &one_lines ? 2 : 4;
            for (int s = 0; s < slots; ++s)
                for (size_t i = 0; i < expected[size_t(s)].size(); ++i)
                    ASSERT_EQ((*got)[size_t(s)][i], expected[size_t(s)][i]) << name << ", line " << s << " place " << i;
        }
    }
}

TEST_P(BinauralRenderer, PreparedTablesFitTheBudget) {
    // Packed half spectra: 88 MB at quality 5 for 512- and 1024-sample blocks.
    for (int n : {512, 1024}) {
        auto s = settings_for(n, 5);
        s.prepare_hrtf_spectra();
        EXPECT_LE(s.hrtf_spectra->bytes(), size_t(90) * 1000 * 1000);
        s.free_hrtf_spectra();
    }
}

VLM_INSTANTIATE_AT_EVERY_CPU_LEVEL(BinauralRenderer);

}  // namespace
