/*
 * Fits an interpolating curve through strictly increasing knots and evaluates it, with segment i
 * holding y_i + b_i h + c_i h^2 + d_i h^3 in h = x - x_i. The linear type stores secant slopes.
 * The cubic type solves a tridiagonal system for the c coefficients through banded_matrix's
 * in-place LU decomposition and then derives b and d. The hermite type sets knot slopes from
 * three-point parabolas and derives c and d from them. enforce_monotonic can then clamp the slopes
 * and rebuild c and d, and evaluate extrapolates past either end with a quadratic in h.
 */
#include "dsp/primitives/vellamund_spline.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

// Preconditions stay checked in release builds: a broken spline would feed
// garbage gains to the equaliser rather than fail loudly.
void require(bool condition, const char* text) {
    if (!condition) {
        // Aborts rather than returning, so every later line in a checked function may assume the
        // condition holds.
        std::fprintf(stderr, "spline: assertion failed: %s\n", text);
        std::abort();
    }
}

}  // namespace

banded_matrix::banded_matrix(int dim, int n_u, int n_l) {
    require(dim > 0, "dim>0");
    require(n_u >= 0, "n_u>=0");
    require(n_l >= 0, "n_l>=0");
    // Band k of m_upper holds element (i, i + k) at index i, and band k of m_lower holds (i, i -
    // k); diagonal offset 0 always resolves to m_upper, which leaves m_lower[0] free for the saved
    // row scales.
    m_upper.assign(static_cast<size_t>(n_u) + 1, std::vector<double>(static_cast<size_t>(dim), 0.0));
    m_lower.assign(static_cast<size_t>(n_l) + 1, std::vector<double>(static_cast<size_t>(dim), 0.0));
}

int banded_matrix::dim() const { return m_upper.empty() ? 0 : static_cast<int>(m_upper[0].size()); }

double& banded_matrix::element(int i, int j) {
    const int k = j - i;
    require((i >= 0) && (i < dim()) && (j >= 0) && (j < dim()), "(i>=0) && (i<dim()) && (j>=0) && (j<dim())");
    require((-num_lower() <= k) && (k <= num_upper()), "(-num_lower()<=k) && (k<=num_upper())");
    // A negative offset selects a lower band by its magnitude: element (3, 2) has k = -1 and reads
    // m_lower[1][3].
    return k >= 0 ? m_upper[static_cast<size_t>(k)][static_cast<size_t>(i)]
                  : m_lower[static_cast<size_t>(-k)][static_cast<size_t>(i)];
}

double banded_matrix::element_value(int i, int j) const {
    const int k = j - i;
    require((i >= 0) && (i < dim()) && (j >= 0) && (j < dim()), "(i>=0) && (i<dim()) && (j>=0) && (j<dim())");
    require((-num_lower() <= k) && (k <= num_upper()), "(-num_lower()<=k) && (k<=num_upper())");
    return k >= 0 ? m_upper[static_cast<size_t>(k)][static_cast<size_t>(i)]
                  : m_lower[static_cast<size_t>(-k)][static_cast<size_t>(i)];
}

double& banded_matrix::saved_diagonal(int i) {
    require((i >= 0) && (i < dim()), "(i>=0) && (i<dim())");
    // Holds 1 / original pivot of row i once decompose_lu has run; element() can never reach this
    // slot because k = 0 goes to m_upper.
    return m_lower[0][static_cast<size_t>(i)];
}

double banded_matrix::saved_diagonal_value(int i) const {
    require((i >= 0) && (i < dim()), "(i>=0) && (i<dim())");
    return m_lower[0][static_cast<size_t>(i)];
}

// Decomposes in place without pivoting, so every pivot met must be nonzero or require aborts; the
// matrix afterwards holds L's multipliers below the diagonal and U on and above it.
void banded_matrix::decompose_lu() {
    const int n = dim();
    // Scale every row so that its pivot is 1, remembering the scale.
    for (int i = 0; i < n; i++) {
        require(element_value(i, i) != 0.0, "this->operator()(i,i)!=0.0");
        saved_diagonal(i) = 1.0 / element_value(i, i);
        const int j_min = std::max(0, i - num_lower());
        const int j_max = std::min(n - 1, i + num_upper());
        // Scaling stays inside the band, so the row keeps its nonzero pattern and the elimination
        // below can stay within the bands too.
        for (int j = j_min; j <= j_max; j++) element(i, j) *= saved_diagonal_value(i);
        element(i, i) = 1.0;
    }
    // Gaussian elimination within the bands; the multipliers form L.
    for (int k = 0; k < n; k++) {
        const int i_max = std::min(n - 1, k + num_lower());
        for (int i = k + 1; i <= i_max; i++) {
            require(element_value(k, k) != 0.0, "this->operator()(k,k)!=0.0");
            const double factor = -element_value(i, k) / element_value(k, k);
            // The multiplier is stored where the eliminated entry was, building unit-diagonal L in
            // place.
            element(i, k) = -factor;
            const int j_max = std::min(n - 1, k + num_upper());
            for (int j = k + 1; j <= j_max; j++) element(i, j) += factor * element_value(k, j);
        }
    }
}

std::vector<double> banded_matrix::solve_lower(const std::vector<double>& b) const {
    require(dim() == static_cast<int>(b.size()), "this->dim()==(int)b.size()");
    const int n = dim();
    std::vector<double> x(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) {
        double sum = 0.0;
        for (int j = std::max(0, i - num_lower()); j < i; j++) sum += element_value(i, j) * x[static_cast<size_t>(j)];
        // Rows were scaled during decompose_lu, so the right-hand side gets the same scale; L's
        // unit diagonal needs no division.
        x[static_cast<size_t>(i)] = b[static_cast<size_t>(i)] * saved_diagonal_value(i) - sum;
    }
    return x;
}

std::vector<double> banded_matrix::solve_upper(const std::vector<double>& b) const {
    require(dim() == static_cast<int>(b.size()), "this->dim()==(int)b.size()");
    const int n = dim();
    std::vector<double> x(static_cast<size_t>(n));
    for (int i = n - 1; i >= 0; i--) {
        double sum = 0.0;
        for (int j = i + 1; j <= std::min(n - 1, i + num_upper()); j++)
            sum += element_value(i, j) * x[static_cast<size_t>(j)];
        x[static_cast<size_t>(i)] = (b[static_cast<size_t>(i)] - sum) / element_value(i, i);
    }
    return x;
}

// Pass already_decomposed as true only for a matrix this object has already decomposed; otherwise
// it decomposes first, and that overwrites the matrix.
std::vector<double> banded_matrix::solve_lu(const std::vector<double>& b, bool already_decomposed) {
    require(dim() == static_cast<int>(b.size()), "this->dim()==(int)b.size()");
    if (!already_decomposed) decompose_lu();
    return solve_upper(solve_lower(b));
}

// Reserving lets later fits of up to capacity knots fill the coefficient vectors without
// reallocating them.
spline::spline(int capacity) {
    if (capacity > 0) {
        const auto n = static_cast<size_t>(capacity);
        m_x.reserve(n);
        m_y.reserve(n);
        m_b.reserve(n);
        m_c.reserve(n);
        m_d.reserve(n);
    }
}

spline::spline(const std::vector<double>& x, const std::vector<double>& y, int type, bool make_monotonic, int left_kind,
               double left_value, int right_kind, double right_value) {
    set_points(x, y, type, make_monotonic, left_kind, left_value, right_kind, right_value);
}

void spline::set_points(const std::vector<double>& x, const std::vector<double>& y, int type, bool make_monotonic,
                        int left_kind, double left_value, int right_kind, double right_value) {
    // The boundary kinds are stored before fit_points runs because the cubic and hermite fits read
    // them.
    require(left_kind == first_derivative || left_kind == second_derivative, "false");
    require(right_kind == first_derivative || right_kind == second_derivative, "false");
    m_type = type;
    m_left_kind = left_kind;
    m_left_value = left_value;
    m_right_kind = right_kind;
    m_right_value = right_value;
    m_made_monotonic = false;
    fit_points(x, y, type);
    if (make_monotonic) enforce_monotonic();
}

void spline::fit_points(const std::vector<double>& x, const std::vector<double>& y, int type) {
    require(x.size() == y.size(), "x.size()==y.size()");
    require(x.size() > 2, "x.size()>2");
    require(type == linear || type == cubic || type == hermite, "false");
    m_type = type;
    const int n = static_cast<int>(x.size());
    for (int i = 0; i < n - 1; i++)
        require(x[static_cast<size_t>(i)] < x[static_cast<size_t>(i) + 1], "m_x[i]<m_x[i+1]");

    // assign() keeps the existing capacity, so a reserved spline refits
    // without touching the heap.
    m_x.assign(x.begin(), x.end());
    m_y.assign(y.begin(), y.end());
    const auto un = static_cast<size_t>(n);
    auto h_at = [this](int i) { return m_x[static_cast<size_t>(i) + 1] - m_x[static_cast<size_t>(i)]; };

    if (type == linear) {
        m_b.assign(un, 0.0);
        m_c.assign(un, 0.0);
        m_d.assign(un, 0.0);
        for (int i = 0; i < n - 1; i++)
            m_b[static_cast<size_t>(i)] = (m_y[static_cast<size_t>(i) + 1] - m_y[static_cast<size_t>(i)]) / h_at(i);
        // The last knot has no segment of its own, so it reuses the final secant, which makes
        // extrapolation past the right end continue that line.
        m_b[un - 1] = m_b[un - 2];
    } else if (type == cubic) {
        banded_matrix matrix(n, 1, 1);
        std::vector<double> rhs(un, 0.0);
        // Row i joins segments i-1 and i by matching slopes at x_i, with c equal to half the
        // second derivative.
        for (int i = 1; i < n - 1; i++) {
            const double hl = h_at(i - 1);
            const double h = h_at(i);
            matrix.element(i, i - 1) = hl / 3.0;
            matrix.element(i, i) = 2.0 / 3.0 * (hl + h);
            matrix.element(i, i + 1) = h / 3.0;
            rhs[static_cast<size_t>(i)] = (m_y[static_cast<size_t>(i) + 1] - m_y[static_cast<size_t>(i)]) / h -
                                          (m_y[static_cast<size_t>(i)] - m_y[static_cast<size_t>(i) - 1]) / hl;
        }
        if (m_left_kind == second_derivative) {
            // With c equal to half the second derivative, 2 c_0 = given value fixes the left
            // second derivative: a value of 0 gives c_0 = 0.
            matrix.element(0, 0) = 2.0;
            matrix.element(0, 1) = 0.0;
            rhs[0] = m_left_value;
        } else {
            const double h = h_at(0);
            // This row encodes the derivative at x_0 of segment 0, written through c_0 and c_1,
            // set equal to left_value.
            matrix.element(0, 0) = 2.0 * h;
            matrix.element(0, 1) = h;
            rhs[0] = 3.0 * ((m_y[1] - m_y[0]) / h - m_left_value);
        }
        if (m_right_kind == second_derivative) {
            matrix.element(n - 1, n - 1) = 2.0;
            matrix.element(n - 1, n - 2) = 0.0;
            rhs[un - 1] = m_right_value;
        } else {
            const double h = h_at(n - 2);
            matrix.element(n - 1, n - 1) = 2.0 * h;
            matrix.element(n - 1, n - 2) = h;
            rhs[un - 1] = 3.0 * (m_right_value - (m_y[un - 1] - m_y[un - 2]) / h);
        }
        const std::vector<double> c = matrix.solve_lu(rhs);
        m_c.assign(c.begin(), c.end());
        m_b.assign(un, 0.0);
        m_d.assign(un, 0.0);
        for (int i = 0; i < n - 1; i++) {
            const auto ui = static_cast<size_t>(i);
            const double h = h_at(i);
            m_d[ui] = (m_c[ui + 1] - m_c[ui]) / (3.0 * h);
            m_b[ui] = (m_y[ui + 1] - m_y[ui]) / h - (2.0 * m_c[ui] + m_c[ui + 1]) * h / 3.0;
        }
        const double h = h_at(n - 2);
        m_d[un - 1] = 0.0;
        // This is segment n-2's derivative at its right end, b + 2 c h + 3 d h^2, so extrapolation
        // right starts with the curve's own slope.
        m_b[un - 1] = 3.0 * m_d[un - 2] * h * h + 2.0 * m_c[un - 2] * h + m_b[un - 2];
        // A prescribed end slope makes extrapolation past the right end linear.
        if (m_right_kind == first_derivative) m_c[un - 1] = 0.0;
    } else {
        m_b.assign(un, 0.0);
        m_c.assign(un, 0.0);
        m_d.assign(un, 0.0);
        // Interior slope: derivative of the parabola through the three points.
        for (int i = 1; i < n - 1; i++) {
            const auto ui = static_cast<size_t>(i);
            const double h = h_at(i);
            const double hl = h_at(i - 1);
            // For equal spacing h = hl this reduces to (y_{i+1} - y_{i-1}) / (2 h).
            m_b[ui] =
                -h / (hl * (hl + h)) * m_y[ui - 1] + (h - hl) / (hl * h) * m_y[ui] + hl / (h * (hl + h)) * m_y[ui + 1];
        }
        if (m_left_kind == first_derivative) {
            m_b[0] = m_left_value;
        } else {
            const double h = h_at(0);
            // This end slope is chosen so that the first segment's second derivative at x_0 equals
            // left_value.
            m_b[0] = 0.5 * (-m_b[1] - 0.5 * m_left_value * h + 3.0 * (m_y[1] - m_y[0]) / h);
        }
        if (m_right_kind == first_derivative) {
            m_b[un - 1] = m_right_value;
            m_c[un - 1] = 0.0;
        } else {
            const double h = h_at(n - 2);
            m_b[un - 1] = 0.5 * (-m_b[un - 2] + 0.5 * m_right_value * h + 3.0 * (m_y[un - 1] - m_y[un - 2]) / h);
            // Extrapolation past the right end keeps the requested curvature, with c equal to half
            // the second derivative.
            m_c[un - 1] = 0.5 * m_right_value;
        }
        m_d[un - 1] = 0.0;
        set_coefficients_from_slopes();
        return;
    }
    // A prescribed left slope gives linear extrapolation on the left; otherwise the first
    // segment's curvature continues.
    m_c0 = (m_left_kind == first_derivative) ? 0.0 : m_c[0];
}

// Each segment gets the c and d that match y at both knots and slopes b_i, b_{i+1}: at h the
// derivative b_i + 2 c h + 3 d h^2 comes to b_{i+1}. Index n-1 keeps the values the fit set.
void spline::set_coefficients_from_slopes() {
    require(m_x.size() == m_y.size(), "m_x.size()==m_y.size()");
    require(m_x.size() == m_b.size(), "m_x.size()==m_b.size()");
    require(m_x.size() > 2, "m_x.size()>2");
    const size_t n = m_x.size();
    for (size_t i = 0; i + 1 < n; i++) {
        const double h = m_x[i + 1] - m_x[i];
        m_c[i] = (3.0 * (m_y[i + 1] - m_y[i]) / h - (2.0 * m_b[i] + m_b[i + 1])) / h;
        m_d[i] = ((m_b[i + 1] - m_b[i]) / (3.0 * h) - 2.0 / 3.0 * m_c[i]) / h;
    }
    m_c0 = (m_left_kind == first_derivative) ? 0.0 : m_c[0];
}

bool spline::enforce_monotonic() {
    bool modified = false;
    const int n = static_cast<int>(m_x.size());
    for (int i = 0; i < n; i++) {
        // At the two end knots the missing neighbour is replaced by the knot itself, so only one
        // neighbour is compared there.
        const auto im1 = static_cast<size_t>(std::max(i - 1, 0));
        const auto ip1 = static_cast<size_t>(std::min(i + 1, n - 1));
        const auto ui = static_cast<size_t>(i);
        const bool rising = m_y[im1] <= m_y[ui] && m_y[ui] <= m_y[ip1];
        const bool falling = m_y[im1] >= m_y[ui] && m_y[ui] >= m_y[ip1];
        // A slope against the local trend of the data is set flat.
        if ((rising && m_b[ui] < 0.0) || (falling && m_b[ui] > 0.0)) {
            m_b[ui] = 0.0;
            modified = true;
        }
    }
    for (int i = 0; i < n - 1; i++) {
        const auto ui = static_cast<size_t>(i);
        const double secant = (m_y[ui + 1] - m_y[ui]) / (m_x[ui + 1] - m_x[ui]);
        if (secant == 0.0) {
            // A flat segment needs flat slopes at both ends, or its cubic would bulge above or
            // below the two equal values.
            if (m_b[ui] != 0.0 || m_b[ui + 1] != 0.0) {
                m_b[ui] = 0.0;
                m_b[ui + 1] = 0.0;
                modified = true;
            }
        } else if ((m_b[ui] >= 0.0 && m_b[ui + 1] >= 0.0 && secant > 0.0) ||
                   (m_b[ui] <= 0.0 && m_b[ui + 1] <= 0.0 && secant < 0.0)) {
            // Slopes more than three times the secant let a cubic overshoot.
            const double ratio = std::sqrt(m_b[ui] * m_b[ui] + m_b[ui + 1] * m_b[ui + 1]) / std::fabs(secant);
            // Example: secant 1 and slopes 3 and 3 give ratio sqrt(18) ≈ 4.24, so both slopes
            // become about 2.12.
            if (ratio > 3.0) {
                m_b[ui] *= 3.0 / ratio;
                m_b[ui + 1] *= 3.0 / ratio;
                modified = true;
            }
        }
    }
    if (modified) {
        set_coefficients_from_slopes();
        // The flag is set only when a slope changed; set_points clears it before each fit.
        m_made_monotonic = true;
    }
    return modified;
}

int spline::find_interval(double x) const {
    // With knots {0, 1, 2}, x = 1.5 gives index 1, x = -1 clamps to 0, and x = 5 gives 2, which is
    // n - 1.
    const auto it = std::upper_bound(m_x.begin(), m_x.end(), x);
    return std::max(static_cast<int>(it - m_x.begin()) - 1, 0);
}

double spline::evaluate(double x) const {
    const size_t n = m_x.size();
    const auto idx = static_cast<size_t>(find_interval(x));
    // For x outside the knots, h is measured from the nearest end knot: negative on the left,
    // positive on the right.
    const double h = x - m_x[idx];
    if (x < m_x[0]) return (m_c0 * h + m_b[0]) * h + m_y[0];
    // Extrapolation drops the cubic term and uses a quadratic in h, which is a line when the
    // stored c is zero.
    if (x > m_x[n - 1]) return (m_c[n - 1] * h + m_b[n - 1]) * h + m_y[n - 1];
    return ((m_d[idx] * h + m_c[idx]) * h + m_b[idx]) * h + m_y[idx];
}
