// Checks on the generated head-related and loudspeaker tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

#include "dsp/spatial/tables/vellamund_spatial_tables.h"

namespace {

using namespace vellamund_spatial_tables;

// Returns the impulse response of one ear (0 left, 1 right, as the level test below reads them)
// for one table entry, reading hrir_taps samples from it.
const float* hrir(int ear, int index) { return hrir_unpacked(ear, index); }

// Sums squares over the half-open range [from, to) in double, so the 1024-sample and full-length
// energies don't lose precision in float.
double energy(const float* x, int from, int to) {
    double e = 0;
    for (int i = from; i < to; ++i) e += double(x[i]) * x[i];
    return e;
}

// Finds the largest magnitude; the strict comparison keeps the earliest index on ties, and n must
// be at least 1.
int peak_index(const float* x, int n) {
    int best = 0;
    for (int i = 1; i < n; ++i)
        if (std::fabs(x[i]) > std::fabs(x[best])) best = i;
    return best;
}

TEST(SpatialTables, LouderEarFollowsTheDirection) {
    // Clockwise cells: 1..11 on the listener's right, 13..23 on the left.
    for (int ring = 1; ring <= 5; ++ring) {
        for (int cell = 0; cell < hrir_cells; ++cell) {
            SCOPED_TRACE(testing::Message() << "ring " << ring << " cell " << cell);
            const int i = hrir_index(cell, ring, 0);
            const double left = energy(hrir(0, i), 0, 1024), right = energy(hrir(1, i), 0, 1024);
            // Positive means the right ear is louder. For example, right energy twice the left
            // gives 10·log10(2) ≈ 3.01 dB, just past the 3 dB floor.
            const double db = 10.0 * std::log10(right / left);
            // Near the median plane the level difference is small.
            const double least = (cell % 12 == 1 || cell % 12 == 11) ? 1.0 : 3.0;
            // Cells 0 and 12 lie on the median plane, so both ears should match within 1 dB; cell
            // % 12 also gives cells 13 and 23 the looser 1 dB floor.
            if (cell == 0 || cell == 12)
                EXPECT_NEAR(db, 0.0, 1.0);
            else if (cell < 12)
                EXPECT_GT(db, least);
            else
                EXPECT_LT(db, -least);
        }
    }
    // Straight ahead on the horizontal plane, anechoic: about 0.45 per ear.
    const int front = hrir_index(0, 3, 0);
    EXPECT_NEAR(energy(hrir(0, front), 0, 1024), 0.45, 0.01);
    EXPECT_NEAR(energy(hrir(1, front), 0, 1024), 0.45, 0.01);
}

TEST(SpatialTables, DirectPeakInWindowEverywhere) {
    for (int i = 0; i < hrir_entries; ++i) {
        // Uses the louder ear because the shadowed ear's direct sound is weaker and later, so its
        // peak would not show the shared window.
        const int louder = energy(hrir(1, i), 0, 1024) > energy(hrir(0, i), 0, 1024) ? 1 : 0;
        const int peak = peak_index(hrir(louder, i), hrir_taps);
        // Every entry, in every layer, must put its direct peak at tap 45, 46 or 47.
        ASSERT_GE(peak, 45) << "entry " << i;
        ASSERT_LE(peak, 47) << "entry " << i;
    }
}

TEST(SpatialTables, PolesHoldOneResponse) {
    // Rings 0 and 6 are single points, so every cell there must repeat cell 0 tap for tap, in each
    // layer and for both ears.
    for (int ring : {0, 6})
        for (int layer = 0; layer < hrir_layers; ++layer)
            for (int cell = 1; cell < hrir_cells; ++cell)
                for (int ear = 0; ear < 2; ++ear)
                    ASSERT_TRUE(std::equal(hrir(ear, hrir_index(0, ring, layer)),
                                           hrir(ear, hrir_index(0, ring, layer)) + hrir_taps,
                                           hrir(ear, hrir_index(cell, ring, layer))))
                        << "ring " << ring << " layer " << layer << " cell " << cell;
}

TEST(SpatialTables, DiffuseTailGrowsWithLayer) {
    // The share of energy arriving after the early reflections (25 ms) grows
    // with distance, and the far layers reach the last tap.
    const int late = 46 + 1200;
    // Walks the first hrir_cells × hrir_rings entries as directions and steps 168 entries per
    // layer, bypassing hrir_index.
    for (int direction = 0; direction < hrir_cells * hrir_rings; ++direction) {
        for (int ear = 0; ear < 2; ++ear) {
            // Starts at -1 so the first layer passes on any non-negative share. Each later layer
            // must then beat the previous one by more than 0.02.
            double previous = -1.0;
            for (int layer = 0; layer < hrir_layers; ++layer) {
                const float* h = hrir(ear, direction + 168 * layer);
                const double share = energy(h, late, hrir_taps) / energy(h, 0, hrir_taps);
                ASSERT_GT(share, previous + 0.02) << "direction " << direction << " ear " << ear << " layer " << layer;
                previous = share;
                // Layer 0 is exempt because, being anechoic, its response may already have decayed
                // to zero by the last tap.
                if (layer > 0) {
                    ASSERT_NE(h[hrir_taps - 1], 0.0f);
                }
            }
        }
    }
    // Left and right tails are decorrelated.
    const float* l = hrir(0, hrir_index(0, 3, 3));
    const float* r = hrir(1, hrir_index(0, 3, 3));
    double lr = 0;
    for (int i = 2048; i < hrir_taps; ++i) lr += double(l[i]) * r[i];
    // Zero-lag normalised cross-correlation of the two tails from sample 2048 onwards. A value of
    // 1 would mean identical tails.
    const double coherence = lr / std::sqrt(energy(l, 2048, hrir_taps) * energy(r, 2048, hrir_taps));
    EXPECT_LT(std::fabs(coherence), 0.1);
}

const float* speaker(int table, int angle) {
    const float* tables[4] = {speaker_filter_left_to_left, speaker_filter_left_to_right, speaker_filter_right_to_left,
                              speaker_filter_right_to_right};
    // The four tables are ordered LL, LR, RL, RR, and each holds one row of speaker_taps
    // coefficients per angle.
    return tables[table] + size_t(angle) * speaker_taps;
}

TEST(SpatialTables, SpeakerFiltersShape) {
    for (int table = 0; table < 4; ++table) {
        SCOPED_TRACE(testing::Message() << "table " << table);
        // Angles 0 and 1 must hold the same filter.
        EXPECT_TRUE(std::equal(speaker(table, 0), speaker(table, 0) + speaker_taps, speaker(table, 1)));
        for (int angle = 0; angle < speaker_entries; ++angle) {
            // Direct filters peak at the modelling delay; the cross filters
            // a head-shadow delay either side of it.
            const bool direct = table == 0 || table == 3;
            const int peak = peak_index(speaker(table, angle), speaker_taps);
            // Direct filters peak at taps 970 to 1000. The cross filters get a wider window, 950
            // to 1030.
            EXPECT_GE(peak, direct ? 970 : 950) << "angle " << angle;
            EXPECT_LE(peak, direct ? 1000 : 1030) << "angle " << angle;
        }
    }
    // Direct paths carry more energy than cross paths.
    for (int angle : {5, 15, 30, 60}) {
        EXPECT_GT(energy(speaker(0, angle), 0, speaker_taps), energy(speaker(1, angle), 0, speaker_taps));
        EXPECT_GT(energy(speaker(3, angle), 0, speaker_taps), energy(speaker(2, angle), 0, speaker_taps));
    }
}

std::complex<double> response(const float* h, int n, double hz) {
    std::complex<double> acc = 0;
    // Angular step for a 48 kHz rate. Together with the negative sign, the sum is the
    // discrete-time Fourier transform at hz; zero taps are skipped because they add nothing.
    const double w = -2.0 * M_PI * hz / 48000.0;
    for (int i = 0; i < n; ++i)
        if (h[i] != 0.0f) acc += double(h[i]) * std::polar(1.0, w * i);
    return acc;
}

TEST(SpatialTables, CrosstalkFiltersSeparateTheEars) {
    // Simulate the loudspeaker-to-ear plant with the anechoic horizontal
    // responses and check the separation in every third-octave band from
    // 500 Hz to 4 kHz.
    for (int half_span : {15, 30}) {
        SCOPED_TRACE(testing::Message() << "half span " << half_span);
        // half_span / 15 gives the cell offset: 15 gives 1 cell and 30 gives 2. The left speaker
        // sits that many cells back from hrir_cells, on the left-hand cells.
        const int left_speaker = hrir_index(hrir_cells - half_span / 15, 3, 0);
        const int right_speaker = hrir_index(half_span / 15, 3, 0);
        double worst = 1e9;
        // The bound of 4001 rather than 4000 lets the ninth third-octave step (500·2³ = 4000) pass
        // despite rounding in the repeated multiplication.
        for (double centre = 500.0; centre <= 4001.0; centre *= std::pow(2.0, 1.0 / 3.0)) {
            double wanted[2] = {0, 0}, leaked[2] = {0, 0};
            for (int step = -4; step <= 4; ++step) {
                // Nine points spaced 1/24 octave apart, ±1/6 octave around the centre, cover the
                // third-octave band.
                const double hz = centre * std::pow(2.0, step / 24.0);
                std::complex<double> h[2][2];  // [ear][speaker]
                for (int ear = 0; ear < 2; ++ear) {
                    h[ear][0] = response(hrir(ear, left_speaker), 1024, hz);
                    h[ear][1] = response(hrir(ear, right_speaker), 1024, hz);
                }
                // speaker outputs per side: left side -> (LL, LR), right side -> (RL, RR)
                const std::complex<double> out[2][2] = {{response(speaker(0, half_span), speaker_taps, hz),
                                                         response(speaker(1, half_span), speaker_taps, hz)},
                                                        {response(speaker(2, half_span), speaker_taps, hz),
                                                         response(speaker(3, half_span), speaker_taps, hz)}};
                for (int side = 0; side < 2; ++side) {
                    std::complex<double> ear[2];
                    // Each ear hears both speakers through the plant. Side 0 drives the left
                    // speaker with LL and the right speaker with LR.
                    for (int e = 0; e < 2; ++e) ear[e] = h[e][0] * out[side][0] + h[e][1] * out[side][1];
                    wanted[side] += std::norm(ear[side]);
                    leaked[side] += std::norm(ear[1 - side]);
                }
            }
            for (int side = 0; side < 2; ++side)
                worst = std::min(worst, 10.0 * std::log10(wanted[side] / leaked[side]));
        }
        EXPECT_GE(worst, 15.0);
        RecordProperty("worst_separation_db_" + std::to_string(half_span), std::to_string(worst));
    }
}

}  // namespace
