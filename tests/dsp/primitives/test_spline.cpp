/*
 * Tests the spline and its banded solver. Each case fits a spline to chosen knots, then checks its
 * slopes and polynomial coefficients, its values at the knots, between them and beyond them,
 * interval lookup, refitting into reserved storage, monotonic adjustment, and the assertions on
 * bad input. Most cases use knots reflected about 2048, so the Hermite slopes must handle spacing
 * that grows and then shrinks.
 */
#include "dsp/primitives/vellamund_spline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// The equaliser's knots: its 25 band centre bins and their mirror images.
std::vector<double> equaliser_knots() {
    const int centres[25] = {3,  4,  5,   6,   8,   10,  13,  17,  21,  27,  34,  43, 54,
                             69, 86, 108, 136, 173, 217, 273, 347, 434, 543, 695, 869};
    std::vector<double> x(centres, centres + 25);
    // The mirrors are appended for j from 24 down to 1, so x stays ascending: j=24 gives
    // 2048-869=1179 and j=1 gives 2048-4=2044. centres[0] is not mirrored, so there are 49 knots,
    // running from 3 to 2044.
    for (int j = 24; j >= 1; j--) x.push_back(2048 - centres[j]);
    return x;
}

double derivative(const spline& s, double x) {
    const double h = 1e-6;
    // Central difference with step 1e-6. Callers probe 1e-3 either side of a knot so that the two
    // estimates come from different pieces of the curve.
    return (s(x + h) - s(x - h)) / (2 * h);
}

}  // namespace

TEST(Spline, StraightLineIsReproducedAndContinued) {
    const std::vector<double> x = {0, 1, 2.5, 3, 7};
    std::vector<double> y;
    for (double v : x) y.push_back(2 * v + 1);
    // After the type come the monotonic flag, then the left end's kind and value, then the right
    // end's. Kind 2 with 0.0 is the zero-second-derivative end that the natural cubic case below
    // confirms.
    const spline s(x, y, spline::hermite, false, 2, 0.0, 2, 0.0);
    for (double b : s.slopes()) EXPECT_NEAR(b, 2.0, 1e-12);
    for (size_t i = 0; i + 1 < x.size(); i++) {
        EXPECT_NEAR(s.second_order()[i], 0.0, 1e-12);
        EXPECT_NEAR(s.third_order()[i], 0.0, 1e-12);
    }
    // The range runs past both ends (knots 0 to 7). The extrapolation must therefore stay on the
    // line too, which it can because every second-order term is zero.
    for (double t = -3.0; t <= 10.0; t += 0.25) EXPECT_NEAR(s(t), 2 * t + 1, 1e-12) << t;
}

TEST(Spline, PeakOfThreePointsIsSymmetric) {
    const spline s({0, 1, 2}, {0, 1, 0}, spline::hermite, false, 2, 0.0, 2, 0.0);
    // Both neighbours of the peak have value 0, so the three-point slope there is exactly zero.
    EXPECT_DOUBLE_EQ(s.slopes()[1], 0.0);
    EXPECT_DOUBLE_EQ(s(1.0), 1.0);
    EXPECT_NEAR(s(0.5), s(1.5), 1e-15);
    // Because the slope at the peak is zero, the curve bulges above the straight chord's value of
    // 0.5.
    EXPECT_GT(s(0.5), 0.5);
}

TEST(Spline, KnotsAndExtrapolation) {
    const std::vector<double> x = equaliser_knots();
    std::vector<double> y;
    for (size_t i = 0; i < x.size(); i++) y.push_back(std::sin(0.3 * static_cast<double>(i)) * 6.0 - 2.0);
    const spline s(x, y, spline::hermite, false, 2, 0.0, 2, 0.0);
    for (size_t i = 0; i < x.size(); i++) EXPECT_NEAR(s(x[i]), y[i], 1e-12) << i;
    // Lookup clamps: values below the first knot (3) give interval 0, and values past the last
    // knot (2044) give the last index, 48. A value exactly on a knot belongs to the interval that
    // starts there.
    EXPECT_EQ(s.find_interval(-5.0), 0);
    EXPECT_EQ(s.find_interval(3.0), 0);
    EXPECT_EQ(s.find_interval(3.5), 0);
    EXPECT_EQ(s.find_interval(4.0), 1);
    EXPECT_EQ(s.find_interval(3000.0), static_cast<int>(x.size()) - 1);

    // Left of the first knot: the quadratic keeping the first interval's
    // second-order term; right of the last: a straight line (value 0 there).
    const double b0 = s.slopes()[0];
    const double c0 = s.second_order()[0];
    // Here h is measured from x[0]=3. For example, h=-1 gives s(2) = (c0*(-1)+b0)*(-1)+y[0] =
    // c0-b0+y[0].
    for (double h : {-3.0, -1.5, -0.5}) EXPECT_NEAR(s(3.0 + h), (c0 * h + b0) * h + y[0], 1e-12);
    const double bn = s.slopes().back();
    // Beyond the last knot only its slope is used, measured from 2044 and its value y.back().
    for (double h : {0.5, 2.0, 10.0}) EXPECT_NEAR(s(2044.0 + h), bn * h + y.back(), 1e-12);

    // A C1 curve: value and slope continuous across every interior knot.
    for (size_t i = 1; i + 1 < x.size(); i++) {
        const double e = 1e-9;
        EXPECT_NEAR(s(x[i] - e), s(x[i] + e), 1e-7);
        // The tolerance grows with the knot's slope, because a continuous slope still changes over
        // the 2e-3 that separates the two estimates.
        EXPECT_NEAR(derivative(s, x[i] - 1e-3), derivative(s, x[i] + 1e-3), 0.05 * (1.0 + std::fabs(s.slopes()[i])));
    }
}

TEST(Spline, UnevenSpacingWeightsTheNeighbours) {
    // The parabola through three points is exact for quadratic data, so every
    // interior slope equals the derivative whatever the spacing.
    const std::vector<double> x = equaliser_knots();
    std::vector<double> y;
    for (double v : x) y.push_back(0.001 * v * v - 0.5 * v + 3.0);
    const spline s(x, y, spline::hermite, false, 2, 0.0, 2, 0.0);
    // The exact derivative is 0.002*x-0.5, e.g. -0.48 at x=10 and about 0.0028 at x=1251.
    for (size_t i = 1; i + 1 < x.size(); i++) EXPECT_NEAR(s.slopes()[i], 0.002 * x[i] - 0.5, 1e-9) << x[i];
}

TEST(Spline, ReservedStorageRefitsInPlaceWithSameResult) {
    const std::vector<double> x = equaliser_knots();
    // Built with room for 50 knots, one more than the 49 fitted, so the refits below are expected
    // to reuse the same buffers.
    spline reused(50);
    const double* b_storage = nullptr;
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        std::vector<double> y;
        for (size_t i = 0; i < x.size(); i++) y.push_back(std::cos(0.2 * static_cast<double>(i) + round) * (round + 1));
        reused.set_points(x, y, spline::hermite, false, 2, 0.0, 2, 0.0);
        if (round == 0) b_storage = reused.slopes().data();
        // The slopes buffer must keep the same address on every round, so set_points must not
        // reallocate when the knot count fits.
        EXPECT_EQ(reused.slopes().data(), b_storage);
        const spline fresh(x, y, spline::hermite, false, 2, 0.0, 2, 0.0);
        // ASSERT_EQ demands bit-identical values, so a refit must carry no state over from the
        // previous round.
        for (int k = 0; k < 1024; k++) ASSERT_EQ(reused(k), fresh(k)) << k;
    }
}

TEST(Spline, OtherTypes) {
    // Linear: straight pieces between the knots.
    const spline lin({0, 1, 3}, {0, 2, 0}, spline::linear);
    EXPECT_DOUBLE_EQ(lin(0.5), 1.0);
    EXPECT_DOUBLE_EQ(lin(2.0), 1.0);
    EXPECT_DOUBLE_EQ(lin(4.0), -1.0);

    // Clamped cubic with the true end slopes reproduces a cubic polynomial.
    auto f = [](double t) { return 0.5 * t * t * t - t * t + 2 * t - 1; };
    auto df = [](double t) { return 1.5 * t * t - 2 * t + 2; };
    const std::vector<double> x = {-2, -0.5, 0, 1.5, 2, 4};
    std::vector<double> y;
    for (double v : x) y.push_back(f(v));
    const spline clamped(x, y, spline::cubic, false, 1, df(-2), 1, df(4));
    for (double t = -2; t <= 4; t += 0.125) EXPECT_NEAR(clamped(t), f(t), 1e-9) << t;

    // Natural cubic: zero second derivative at both ends.
    const spline natural({0, 1, 2, 3}, {0, 1, 0, 1}, spline::cubic, false, 2, 0.0, 2, 0.0);
    EXPECT_NEAR(natural.second_order()[0], 0.0, 1e-12);
    EXPECT_NEAR(natural.second_order()[3], 0.0, 1e-12);
    EXPECT_NEAR(natural(1.0), 1.0, 1e-12);
}

TEST(Spline, MonotonicAdjustment) {
    // A step: the Hermite slopes overshoot on both sides of the rise.
    const std::vector<double> x = {0, 1, 2, 3, 4, 5};
    const std::vector<double> y = {0, 0, 0.1, 10, 10, 10};
    const spline plain(x, y, spline::hermite, false);
    const spline mono(x, y, spline::hermite, true);
    EXPECT_FALSE(plain.made_monotonic());
    EXPECT_TRUE(mono.made_monotonic());
    // plain_min starts at 0, the lowest data value, so it drops below zero only if the plain curve
    // undershoots.
    double plain_min = 0, previous = mono(0.0);
    for (double t = 0.0; t <= 5.0; t += 0.01) {
        plain_min = std::min(plain_min, plain(t));
        EXPECT_GE(mono(t), previous - 1e-12) << t;
        previous = mono(t);
    }
    // An undershoot beyond -0.01 shows that the unadjusted slopes overshoot before the rise.
    EXPECT_LT(plain_min, -0.01);
    for (size_t i = 0; i < x.size(); i++) EXPECT_NEAR(mono(x[i]), y[i], 1e-12);
}

TEST(BandedMatrix, SolvesTridiagonalSystem) {
    const int n = 6;
    banded_matrix m(n, 1, 1);
    std::vector<double> expected = {1, -2, 3, 0.5, -1, 4};
    for (int i = 0; i < n; i++) {
        // In every row the diagonal 4+i exceeds the sum of the off-diagonal magnitudes, which is
        // at most 2.5.
        m.element(i, i) = 4.0 + i;
        if (i > 0) m.element(i, i - 1) = 1.0 - 0.1 * i;
        if (i + 1 < n) m.element(i, i + 1) = -1.5;
    }
    std::vector<double> rhs(n, 0.0);
    // The right-hand side is m times expected, summed over the band only, so solving must give
    // back expected.
    for (int i = 0; i < n; i++)
        for (int j = std::max(0, i - 1); j <= std::min(n - 1, i + 1); j++)
            rhs[i] += m.element_value(i, j) * expected[j];
    const std::vector<double> x = m.solve_lu(rhs);
    for (int i = 0; i < n; i++) EXPECT_NEAR(x[i], expected[i], 1e-12);
    EXPECT_EQ(m.dim(), n);
    EXPECT_EQ(m.num_upper(), 1);
    EXPECT_EQ(m.num_lower(), 1);
    // After the solve, the first saved diagonal value is the reciprocal of the pivot 4.
    EXPECT_NEAR(m.saved_diagonal_value(0), 1.0 / 4.0, 1e-15);
}

TEST(SplineDeathTest, RejectsUnorderedKnots) {
    // The death messages match the assertion text: knots must strictly increase, and there must be
    // more than two of them.
    EXPECT_DEATH(spline({0, 2, 1}, {0, 1, 2}), "m_x\\[i\\]<m_x\\[i\\+1\\]");
    EXPECT_DEATH(spline({0, 1}, {0, 1}), "x.size\\(\\)>2");
}
