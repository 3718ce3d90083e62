#include "dsp/primitives/vellamund_resampler_design.h"

#include "dsp/primitives/vellamund_decimation_filters.h"
#include "base/vellamund_constants.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace {

double bessel_i0(double x) {
    // Power series; converges quickly for the window's arguments (<= 13).
    double sum = 1.0, term = 1.0;
    const double q = x * x / 4.0;
    for (int k = 1; k < 200; ++k) {
        term *= q / (static_cast<double>(k) * k);
        sum += term;
        if (term < sum * 1e-17) break;
    }
    return sum;
}

double sinc(double t) {
    if (t == 0.0) return 1.0;
    const double a = vellamund_pi * t;
    return std::sin(a) / a;
}

// Kaiser-windowed sinc low-pass, specified against the Nyquist frequency of
// the lower rate (ny) and the filter's half span measured in samples of that
// rate (at most 128 input samples: 21.3 of them for 48 kHz -> 8 kHz).
//
// The Kaiser window's shape alpha (beta) trades stop-band depth against
// transition width. Measured for this window (half span W, in ny units):
//   distance from the cut-off down to the -0.05 dB point  (1.0 + 0.135 beta) / W
//   distance from the cut-off up to the stop band          4.0 / W
// The stop band always begins at ny, so nothing aliases or images. Alpha
// grows with the span from 8.5 (about 86 dB) to 12.5 (about 120 dB, every
// upsampling pair), but no further than keeps the pass band flat to 0.9 ny;
// where even that is too long a transition it stays at 7.5 (about 77 dB)
// and the pass band ends earlier. The strongest decimations the engine uses
// have minimax filters instead (vellamund_decimation_filters.h).
struct low_pass_design {
    double cutoff;  // in units of ny
    double beta;
};

low_pass_design design_for_span(double span) {
    double beta = std::clamp(8.5 + (span - 128.0 / 6.0) * 0.0889, 8.5, 12.5);
    const double cutoff = 1.0 - 4.0 / span;
    const double flat_beta = ((cutoff - 0.9) * span - 1.0) / 0.135;
    beta = std::max(std::min(beta, flat_beta), 7.5);
    return {cutoff, beta};
}

// The minimax prototype for a whole-factor decimation, or null.
const double* decimation_filter(int phase_count, int input_step, int half_span) {
    if (phase_count != 1 || half_span != vellamund_decimation_filter_half_taps) return nullptr;
    if (input_step == 3) return vellamund_decimation_filter_3;
    if (input_step == 6) return vellamund_decimation_filter_6;
    return nullptr;
}

}  // namespace

void vellamund_resampler_design_bank(float* bank, int rows, int half_span, double lower, double input, int phase_count,
                                     int input_step, float gain) {
    const double span = half_span * lower / input;
    const low_pass_design design = design_for_span(span);
    // Cut-off in cycles per input sample, times two (the sinc's scale).
    const double scale = design.cutoff * lower / input;
    const double window_norm = bessel_i0(design.beta);
    const double* minimax = decimation_filter(phase_count, input_step, half_span);
    const int row_taps = 2 * half_span;
    std::vector<double> coefficients(static_cast<size_t>(row_taps));
    for (int r = 0; r < rows; ++r) {
        // Row r serves outputs whose time lies `frac` input samples after an
        // input sample; tap j then sits at offset j - (half span - 1) - frac.
        const double frac = static_cast<double>(r) / rows;
        float* row = bank + static_cast<size_t>(r) * row_taps;
        double sum = 0.0;
        for (int j = 0; j < row_taps; ++j) {
            const double x = j - (half_span - 1) - frac;
            const double u = x / half_span;
            double c = 0.0;
            if (minimax != nullptr) {
                // One row (frac 0): whole offsets -127 .. 128.
                const int offset = std::abs(static_cast<int>(x));
                if (offset < vellamund_decimation_filter_half_taps) c = minimax[offset];
            } else if (u > -1.0 && u < 1.0) {
                const double window = bessel_i0(design.beta * std::sqrt(1.0 - u * u)) / window_norm;
                c = scale * sinc(scale * x) * window;
            }
            coefficients[j] = c;
            sum += c;
        }
        // Every phase gets exactly the output gain at DC, so no phase-dependent
        // ripple modulates a constant signal.
        for (int j = 0; j < row_taps; ++j) row[j] = static_cast<float>(coefficients[j] * gain / sum);
    }
}
