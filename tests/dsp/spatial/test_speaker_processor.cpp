#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "dsp/spatial/vellamund_listener_controls.h"
#include "dsp/spatial/tables/vellamund_spatial_tables.h"
#include "dsp/primitives/vellamund_dsp.h"
#include "dsp/spatial/vellamund_hrtf_spectra.h"
#include "dsp/spatial/vellamund_speaker_processor.h"

namespace {

using namespace vellamund_spatial_tables;

TEST(ExtractCentre, BinCases) {
    struct row {
        dsp_complex l, r, centre;
    };
    const std::vector<row> rows = {
        {{1, 1}, {1, -1}, {1, 0}},                // vertical segment: foot on the real axis
        {{2, 0}, {0, 2}, {1, 1}},                 // foot inside the segment
        {{1, 0}, {3, 1}, {1, 0}},                 // foot 0.2 - 0.4i outside: the smaller end
        {{0.5f, 2}, {-1, 2}, {0, 2}},             // horizontal segment
        {{0.25f, -3}, {0.25f, -3}, {0.25f, -3}},  // identical bins are all centre
        {{1, 1}, {-1, -1}, {0, 0}},               // anti-phase: no centre
        // nearly vertical: a slope of 1e45 made the old form divide by
        // zero and fill the bin with NaN
        {{1e-45f, 1}, {0, -1}, {0, 0}},
        {{1, 1e-40f}, {-1, 0}, {0, 5e-41f}},  // nearly horizontal
    };
    for (size_t k = 0; k < rows.size(); ++k) {
        SCOPED_TRACE(testing::Message() << "row " << k);
        std::vector<dsp_complex> l(2048, dsp_complex{0, 0}), r(2048, dsp_complex{0, 0}), c(2048);
        l[5] = rows[k].l;
        r[5] = rows[k].r;
        l[0] = {2, 0};
        r[0] = {1, 0};
        dsp_extract_centre(l.data(), r.data(), c.data());
        EXPECT_NEAR(c[5].re, rows[k].centre.re, 1e-6f);
        EXPECT_NEAR(c[5].im, rows[k].centre.im, 1e-6f);
        EXPECT_FLOAT_EQ(l[5].re, rows[k].l.re - c[5].re);
        EXPECT_FLOAT_EQ(r[5].im, rows[k].r.im - c[5].im);
        EXPECT_FLOAT_EQ(c[0].re, 1.5f);  // bin 0 takes the mean
        for (const auto& v : c) ASSERT_TRUE(std::isfinite(v.re) && std::isfinite(v.im));
    }
}

std::vector<float> noise(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-0.5f, 0.5f);
    std::vector<float> x(n);
    for (auto& v : x) v = d(rng);
    return x;
}

struct speaker_rig {
    vellamund_listener_controls listener;
    const vellamund_speaker_filter_spectra* spectra = vellamund_acquire_speaker_filter_spectra();
    std::unique_ptr<vellamund_speaker_processor> processor;
    int frames;
    explicit speaker_rig(int n) : frames(n) {
        processor = std::make_unique<vellamund_speaker_processor>(n, &listener, spectra);
    }
    ~speaker_rig() {
        processor.reset();
        vellamund_release_speaker_filter_spectra(spectra);
    }
    // Left and right signals of equal length (a multiple of N) in, out.
    std::vector<std::vector<float>> run(const std::vector<float>& left, const std::vector<float>& right) {
        std::vector<std::vector<float>> out(2);
        std::vector<float> block(2 * frames);
        for (size_t start = 0; start + frames <= left.size(); start += frames) {
            std::copy(left.begin() + start, left.begin() + start + frames, block.begin());
            std::copy(right.begin() + start, right.begin() + start + frames, block.begin() + frames);
            processor->process(block.data(), block.data());
            out[0].insert(out[0].end(), block.begin(), block.begin() + frames);
            out[1].insert(out[1].end(), block.begin() + frames, block.end());
        }
        return out;
    }
};

TEST(SpeakerProcessor, IdenticalChannelsAreCentreWithoutDropouts) {
    // Identical input is all centre: both outputs are the input x 1.3225,
    // 1536 samples late plus the output FIFO's prefill, and that holds over
    // 3000 calls at every block length (no underflow mid-stream).
    for (int n : {480, 512, 960, 1024}) {
        SCOPED_TRACE(testing::Message() << "N " << n);
        speaker_rig r(n);
        const size_t length = size_t(n) * 3000;
        const auto x = noise(length, 9);
        const auto y = r.run(x, x);
        const size_t delay = 1536 + size_t(vellamund_speaker_processor::output_prefill(n));
        double worst = 0.0;
        for (size_t t = 0; t < length; ++t) {
            const double expected = t >= delay ? 1.3225 * x[t - delay] : 0.0;
            worst = std::max({worst, std::fabs(expected - y[0][t]), std::fabs(expected - y[1][t])});
        }
        EXPECT_LT(worst, 1e-4);
    }
}

TEST(SpeakerProcessor, SideSignalsGoThroughTheCrosstalkFilters) {
    // With the channels in anti-phase there is no centre (bin 0, the mean of
    // the channels, is 0 too), so the output is the input filtered by the
    // crosstalk set x 1.08, 512 samples (the half-frame offset) plus the
    // prefill late.
    const int n = 512;
    for (int half_span : {5, 15, 40}) {
        for (int shape : {1}) {
            SCOPED_TRACE(testing::Message() << "half span " << half_span);
            speaker_rig r(n);
            r.listener.set_control(VLM_CONTROL_HALF_SPAN_ANGLE, half_span);
            const size_t length = size_t(n) * 24;
            const auto x = noise(length, 4);
            std::vector<float> right(length, 0.0f);
            if (shape == 1)
                for (size_t t = 0; t < length; ++t) right[t] = -x[t];
            const auto y = r.run(x, right);
            const size_t delay = 512 + size_t(vellamund_speaker_processor::output_prefill(n));
            const float* ll = speaker_filter_left_to_left + size_t(half_span) * speaker_taps;
            const float* lr = speaker_filter_left_to_right + size_t(half_span) * speaker_taps;
            const float* rl = speaker_filter_right_to_left + size_t(half_span) * speaker_taps;
            const float* rr = speaker_filter_right_to_right + size_t(half_span) * speaker_taps;
            double worst = 0.0;
            for (size_t t = delay + 3000; t < length; t += 7) {
                double left = 0.0, right_out = 0.0;
                for (int k = 0; k < speaker_taps && size_t(k) + delay <= t; ++k) {
                    const size_t i = t - delay - size_t(k);
                    left += double(ll[k]) * x[i] + double(rl[k]) * right[i];
                    right_out += double(lr[k]) * x[i] + double(rr[k]) * right[i];
                }
                worst = std::max({worst, std::fabs(1.08 * left - y[0][t]), std::fabs(1.08 * right_out - y[1][t])});
            }
            EXPECT_LT(worst, 1e-4);
        }
    }
}

TEST(SpeakerProcessor, HalfSpanZeroAndOneAreTheSame) {
    speaker_rig a(960), b(960);
    a.listener.set_control(VLM_CONTROL_HALF_SPAN_ANGLE, 0);
    b.listener.set_control(VLM_CONTROL_HALF_SPAN_ANGLE, 1);
    const auto l = noise(960 * 10, 1), r = noise(960 * 10, 2);
    const auto ya = a.run(l, r), yb = b.run(l, r);
    EXPECT_EQ(ya, yb);
}

TEST(SpeakerProcessor, ResetForgetsEverything) {
    speaker_rig used(480), fresh(480);
    const auto x = noise(480 * 20, 5), z = noise(480 * 20, 6);
    used.run(x, z);
    used.processor->reset();
    EXPECT_EQ(used.run(z, x), fresh.run(z, x));
}

TEST(SpeakerProcessor, FilterSpectraAreShared) {
    const auto* a = vellamund_acquire_speaker_filter_spectra();
    const auto* b = vellamund_acquire_speaker_filter_spectra();
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->bytes(), size_t(4) * 90 * 4096 * sizeof(float));  // half of full complex spectra
    vellamund_release_speaker_filter_spectra(a);
    vellamund_release_speaker_filter_spectra(b);
}

}  // namespace
