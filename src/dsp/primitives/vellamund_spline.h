// Piecewise cubic interpolation through points with strictly increasing x,
// with quadratic extrapolation beyond the end points. Double precision.
#pragma once

#include <vector>

// Square matrix stored by bands, enough for the tridiagonal system of the
// natural/clamped cubic spline.
class banded_matrix {
public:
    banded_matrix(int dim, int n_u, int n_l);

    int dim() const;
    int num_upper() const { return static_cast<int>(m_upper.size()) - 1; }
    int num_lower() const { return static_cast<int>(m_lower.size()) - 1; }

    double& element(int i, int j);
    double element_value(int i, int j) const;
    // Lower band 0 keeps the reciprocal pivots saved by decompose_lu.
    double& saved_diagonal(int i);
    double saved_diagonal_value(int i) const;

    void decompose_lu();
    std::vector<double> solve_lower(const std::vector<double>& b) const;
    std::vector<double> solve_upper(const std::vector<double>& b) const;
    std::vector<double> solve_lu(const std::vector<double>& b, bool already_decomposed = false);

private:
    std::vector<std::vector<double>> m_upper;
    std::vector<std::vector<double>> m_lower;
};

class spline {
public:
    enum spline_type { linear = 10, cubic = 30, hermite = 31 };
    enum boundary_kind { first_derivative = 1, second_derivative = 2 };

    // An empty spline whose storage holds up to `capacity` points, so that
    // set_points on the audio path does not allocate.
    explicit spline(int capacity = 0);
    spline(const std::vector<double>& x, const std::vector<double>& y, int type = hermite, bool make_monotonic = false,
           int left_kind = second_derivative, double left_value = 0.0, int right_kind = second_derivative,
           double right_value = 0.0);
    ~spline() = default;

    // Refits through new points, reusing the storage already held. The result
    // equals that of constructing a new spline with the same arguments.
    void set_points(const std::vector<double>& x, const std::vector<double>& y, int type = hermite,
                    bool make_monotonic = false, int left_kind = second_derivative, double left_value = 0.0,
                    int right_kind = second_derivative, double right_value = 0.0);

    void fit_points(const std::vector<double>& x, const std::vector<double>& y, int type);
    void set_coefficients_from_slopes();
    bool enforce_monotonic();
    int find_interval(double x) const;
    double evaluate(double x) const;
    double operator()(double x) const { return evaluate(x); }

    bool made_monotonic() const { return m_made_monotonic; }
    const std::vector<double>& slopes() const { return m_b; }
    const std::vector<double>& second_order() const { return m_c; }
    const std::vector<double>& third_order() const { return m_d; }

private:
    std::vector<double> m_x;
    std::vector<double> m_y;
    std::vector<double> m_b;
    std::vector<double> m_c;
    std::vector<double> m_d;
    double m_c0 = 0.0;
    int m_type = hermite;
    int m_left_kind = second_derivative;
    int m_right_kind = second_derivative;
    double m_left_value = 0.0;
    double m_right_value = 0.0;
    bool m_made_monotonic = false;
};
