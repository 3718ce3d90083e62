/*
 * Estimates a pitch period in three stages. rnn_pitch_downsample halves the sample rate and
 * whitens the result with a 4th-order LPC filter. rnn_pitch_search correlates a frame against the
 * history, first on every other decimated sample and then at the decimated rate near the two best
 * coarse lags. rnn_remove_doubling tests sub-multiples of the found period against octave errors
 * and returns a pitch gain. Every working array comes from the caller's rnn_pitch_scratch, and the
 * correlation, autocorrelation, LPC and filter helpers serve as shared building blocks.
 */
#include "denoise/vellamund_rnn_pitch.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

// Read by rnn_remove_doubling with the divisor k as index; only entries 3 to 15 are used, to place
// the second lag checked alongside round(t0/k).
const int rnn_second_check[16] = {0, 0, 3, 2, 3, 2, 5, 2, 3, 2, 3, 2, 5, 2, 3, 2};

float rnn_inner_prod(const float* x, const float* y, int n) {
    float sum = 0.0f;
    for (int i = 0; i < n; ++i) sum += x[i] * y[i];
    return sum;
}

// Both products come from one pass over x.
void rnn_dual_inner_prod(const float* x, const float* y1, const float* y2, int n, float* xy1, float* xy2) {
    float a = 0.0f;
    float b = 0.0f;
    for (int i = 0; i < n; ++i) {
        a += x[i] * y1[i];
        b += x[i] * y2[i];
    }
    *xy1 = a;
    *xy2 = b;
}

// Adds, rather than stores, the correlations of x with y at shifts 0 to 3, so sum must be zeroed
// first; y is read up to y[n + 2].
void rnn_xcorr_kernel(const float* x, const float* y, float sum[4], int n) {
    for (int j = 0; j < n; ++j) {
        const float xj = x[j];
        sum[0] += xj * y[j];
        sum[1] += xj * y[j + 1];
        sum[2] += xj * y[j + 2];
        sum[3] += xj * y[j + 3];
    }
}

// xcorr[i] is the sum over j < n of x[j] * y[i + j], so y must hold n + lags - 1 values. Lags go
// through the kernel four at a time and any rest singly: lags 10 gives kernels at 0 and 4, then
// lags 8 and 9.
void rnn_pitch_xcorr(const float* x, const float* y, float* xcorr, int n, int lags) {
    int i = 0;
    for (; i + 3 < lags; i += 4) {
        float sum[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        rnn_xcorr_kernel(x, y + i, sum, n);
        xcorr[i] = sum[0];
        xcorr[i + 1] = sum[1];
        xcorr[i + 2] = sum[2];
        xcorr[i + 3] = sum[3];
    }
    for (; i < lags; ++i) xcorr[i] = rnn_inner_prod(x, y + i, n);
}

// Keeps the two lags with the largest xcorr^2 / syy, where syy is the energy of the y window at
// that lag plus 1, so it is never zero. Comparisons cross-multiply instead of dividing, and only
// positive correlations compete. With none, best stays {0, 1}. Since the energy update reads y[i +
// n], y must hold n + lags values.
void rnn_find_best_pitch(const float* xcorr, const float* y, int n, int lags, int* best) {
    float syy = 1.0f;
    for (int j = 0; j < n; ++j) syy += y[j] * y[j];
    float best_num[2] = {-1.0f, -1.0f};
    float best_den[2] = {0.0f, 0.0f};
    best[0] = 0;
    best[1] = 1;
    for (int i = 0; i < lags; ++i) {
        if (xcorr[i] > 0.0f) {
            // Scaled down so that the square stays within float range.
            const float v = xcorr[i] * 1e-12f;
            const float num = v * v;
            // A candidate that beats the second best and also the first pushes the first down to
            // second place.
            if (num * best_den[1] > best_num[1] * syy) {
                if (num * best_den[0] > best_num[0] * syy) {
                    best_num[1] = best_num[0];
                    best_den[1] = best_den[0];
                    best[1] = best[0];
                    best_num[0] = num;
                    best_den[0] = syy;
                    best[0] = i;
                } else {
                    best_num[1] = num;
                    best_den[1] = syy;
                    best[1] = i;
                }
            }
        }
        // Slides the window energy by one sample; the clamp stops rounding from taking it to zero
        // or below.
        syy += y[i + n] * y[i + n] - y[i] * y[i];
        syy = std::max(1.0f, syy);
    }
}

// Normalises xy by sqrt(1 + xx * yy), computed in double so the product cannot overflow; zero
// energies give 0. For example, xy = 3, xx = 4, yy = 4 gives 3 / sqrt(17), about 0.73.
float rnn_compute_pitch_gain(float xy, float xx, float yy) {
    return static_cast<float>(xy / std::sqrt(1.0 + static_cast<double>(xx) * yy));
}

// The first fast = n - lags samples give every lag through rnn_pitch_xcorr; the loop then adds the
// tail products that the shorter sum left out. With n = 8 and lags = 2, lag 1 gets x[7] * x[6]
// added.
void rnn_autocorr(const float* x, float* ac, const float* window, int overlap, int lags, int n, float* copy) {
    const float* xp = x;
    if (overlap > 0 && window) {
        for (int i = 0; i < n; ++i) copy[i] = x[i];
        for (int i = 0; i < overlap; ++i) {
            copy[i] = x[i] * window[i];
            copy[n - i - 1] = x[n - i - 1] * window[i];
        }
        xp = copy;
    }
    const int fast = n - lags;
    rnn_pitch_xcorr(xp, xp, ac, fast, lags + 1);
    for (int k = 0; k <= lags; ++k) {
        float d = 0.0f;
        for (int i = k + fast; i < n; ++i) d += xp[i] * xp[i - k];
        ac[k] += d;
    }
}

// Levinson-Durbin recursion. Each step takes a reflection coefficient r from the running
// prediction error, then updates the earlier coefficients in symmetric pairs. Zero energy
// (silence) leaves every coefficient at 0, and an early stop leaves the higher ones at 0.
void rnn_lpc(float* lpc, const float* ac, int order) {
    for (int i = 0; i < order; ++i) lpc[i] = 0.0f;
    float error = ac[0];
    if (ac[0] == 0.0f) return;
    for (int i = 0; i < order; ++i) {
        float rr = 0.0f;
        for (int j = 0; j < i; ++j) rr += lpc[j] * ac[i - j];
        rr += ac[i + 1];
        const float r = -rr / error;
        lpc[i] = r;
        for (int j = 0; j < (i + 1) >> 1; ++j) {
            const float a = lpc[j];
            const float b = lpc[i - 1 - j];
            lpc[j] = a + r * b;
            lpc[i - 1 - j] = b + r * a;
        }
        // Each step scales the error by (1 - r^2).
        error = error - r * r * error;
        // Stop at 30 dB of prediction gain.
        if (error < 0.001f * ac[0]) break;
    }
}

// Computes y[i] = x[i] + sum of c[k] * x[i - 1 - k], with the last five inputs carried in memory
// between calls. It may filter in place because each input is read before its output is written.
void rnn_fir5(const float* x, const float* c, float* y, int n, float* memory) {
    float m0 = memory[0], m1 = memory[1], m2 = memory[2], m3 = memory[3], m4 = memory[4];
    for (int i = 0; i < n; ++i) {
        const float xi = x[i];
        float sum = xi + c[0] * m0;
        sum += c[1] * m1;
        sum += c[2] * m2;
        sum += c[3] * m3;
        sum += c[4] * m4;
        m4 = m3;
        m3 = m2;
        m2 = m1;
        m1 = m0;
        m0 = xi;
        y[i] = sum;
    }
    memory[0] = m0;
    memory[1] = m1;
    memory[2] = m2;
    memory[3] = m3;
    memory[4] = m4;
}

// Has no state: samples before x[0] count as zero, so the first `order` outputs use fewer taps.
void rnn_fir(const float* x, const float* num, float* y, int n, int order) {
    for (int i = 0; i < n; ++i) {
        float sum = x[i];
        for (int k = 1; k <= order && k <= i; ++k) sum += num[k - 1] * x[i - k];
        y[i] = sum;
    }
}

// All-pole filter: each output subtracts den[k] times the output k + 1 samples back; memory[0] is
// the latest output and persists across calls.
void rnn_iir(const float* x, const float* den, float* y, int n, int order, float* memory) {
    for (int i = 0; i < n; ++i) {
        float sum = x[i];
        for (int k = 0; k < order; ++k) sum -= den[k] * memory[k];
        for (int k = order - 1; k > 0; --k) memory[k] = memory[k - 1];
        if (order > 0) memory[0] = sum;
        y[i] = sum;
    }
}

// Each output sample smooths three input samples around an even one with weights 1/4, 1/2, 1/4.
// x_lp[0] lacks a left neighbour, so it weights x[0] by 1/2 and x[1] by 1/4. A second channel is
// added rather than averaged.
void rnn_pitch_downsample(const float* const* x, float* x_lp, int length, int channels, rnn_pitch_scratch* scratch) {
    const int half = length >> 1;
    for (int i = 1; i < half; ++i) x_lp[i] = 0.5f * (0.5f * (x[0][2 * i - 1] + x[0][2 * i + 1]) + x[0][2 * i]);
    x_lp[0] = 0.5f * (0.5f * x[0][1] + x[0][0]);
    if (channels == 2) {
        for (int i = 1; i < half; ++i) x_lp[i] += 0.5f * (0.5f * (x[1][2 * i - 1] + x[1][2 * i + 1]) + x[1][2 * i]);
        x_lp[0] += 0.5f * (0.5f * x[1][1] + x[1][0]);
    }
    // A 4th-order predictor fitted to the decimated signal flattens its spectrum, so correlation
    // peaks follow periodicity rather than timbre.
    float ac[5];
    rnn_autocorr(x_lp, ac, nullptr, 0, 4, half, scratch->autocorr_input);
    ac[0] *= 1.0001f;  // noise floor at -40 dB
    for (int i = 1; i <= 4; ++i) {
        // Lag window against ill-conditioned predictors.
        ac[i] -= ac[i] * (0.008f * i) * (0.008f * i);
    }
    float lpc[4];
    rnn_lpc(lpc, ac, 4);
    float tmp = 1.0f;
    // Coefficient k is scaled by 0.9^(k+1) (0.9, 0.81, 0.729, 0.6561), which draws the filter's
    // zeros toward the origin.
    for (int i = 0; i < 4; ++i) {
        tmp *= 0.9f;
        lpc[i] *= tmp;
    }
    // A zero at -0.8 tilts the whitened spectrum back down at the top.
    const float c1 = 0.8f;
    // Multiplies the 4-tap whitening filter by (1 + 0.8 z^-1), giving five taps; the memory starts
    // at zero, so each call filters its frame on its own.
    const float c[5] = {lpc[0] + c1, lpc[1] + c1 * lpc[0], lpc[2] + c1 * lpc[1], lpc[3] + c1 * lpc[2], c1 * lpc[3]};
    float memory[5] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    rnn_fir5(x_lp, c, x_lp, half, memory);
}

void rnn_pitch_search(const float* x_lp, const float* y, int length, int span, int* pitch, rnn_pitch_scratch* scratch) {
    const int lag = length + span;
    float* x4 = scratch->search_x;
    float* y4 = scratch->search_y;
    float* xcorr = scratch->search_xcorr;
    for (int j = 0; j < length >> 2; ++j) x4[j] = x_lp[2 * j];
    for (int j = 0; j < lag >> 2; ++j) y4[j] = y[2 * j];

    int best[2] = {0, 0};
    // The coarse pass uses length/4 and span/4 at every other decimated sample.
    rnn_pitch_xcorr(x4, y4, xcorr, length >> 2, span >> 2);
    rnn_find_best_pitch(xcorr, y4, length >> 2, span >> 2, best);

    // Fine search at the decimated rate around the two coarse candidates only.
    for (int i = 0; i < span >> 1; ++i) {
        xcorr[i] = 0.0f;
        if (std::abs(i - 2 * best[0]) > 2 && std::abs(i - 2 * best[1]) > 2) continue;
        const float sum = rnn_inner_prod(x_lp, y + i, length >> 1);
        xcorr[i] = std::max(-1.0f, sum);
    }
    rnn_find_best_pitch(xcorr, y, length >> 1, span >> 1, best);

    int offset = 0;
    // Both neighbours must exist. One that nearly matches the peak shifts the result by one: a =
    // 0.2, b = 1, c = 0.9 gives 0.7 > 0.56, so offset = 1.
    if (best[0] > 0 && best[0] < (span >> 1) - 1) {
        const float a = xcorr[best[0] - 1];
        const float b = xcorr[best[0]];
        const float c = xcorr[best[0] + 1];
        if (c - a > 0.7f * (b - a)) {
            offset = 1;
        } else if (a - c > 0.7f * (b - c)) {
            offset = -1;
        }
    }
    *pitch = 2 * best[0] - offset;
}

// Halves all lags and the length. It then moves x forward by `largest` so that x[-i] reaches into
// the history, where energy[i] is the energy of the n-sample window i samples back.
float rnn_remove_doubling(const float* x, int largest, int smallest, int length, int* period, int previous_period,
                          float previous_gain, rnn_pitch_scratch* scratch) {
    const int smallest_full = smallest;
    largest /= 2;
    smallest /= 2;
    int t0 = *period / 2;
    previous_period /= 2;
    const int n = length / 2;
    x += largest;
    if (t0 >= largest) t0 = largest - 1;

    float xx, xy;
    rnn_dual_inner_prod(x, x, x - t0, n, &xx, &xy);
    float* energy = scratch->energy;
    energy[0] = xx;
    float yy = xx;
    for (int i = 1; i <= largest; ++i) {
        yy = yy + x[-i] * x[-i] - x[n - i] * x[n - i];
        energy[i] = std::max(0.0f, yy);
    }
    yy = energy[t0];
    float best_xy = xy;
    float best_yy = yy;
    const float g0 = rnn_compute_pitch_gain(xy, xx, yy);
    float g = g0;
    int t = t0;
    for (int k = 2; k <= 15; ++k) {
        // Rounds t0 / k to the nearest integer: t0 = 100 and k = 3 give 203 / 6 = 33.
        const int t1 = (2 * t0 + k) / (2 * k);
        if (t1 < smallest) break;
        int t1b;
        if (k == 2) {
            // For k = 2 the second lag is t0 + t1 (150 for t0 = 100), unless that passes
            // `largest`.
            t1b = t1 + t0 > largest ? t0 : t0 + t1;
        } else {
            t1b = (2 * rnn_second_check[k] * t0 + k) / (2 * k);
        }
        float xy1, xy2;
        rnn_dual_inner_prod(x, x - t1, x - t1b, n, &xy1, &xy2);
        const float cxy = 0.5f * (xy1 + xy2);
        const float cyy = 0.5f * (energy[t1] + energy[t1b]);
        const float g1 = rnn_compute_pitch_gain(cxy, xx, cyy);
        float cont;
        // A candidate near the previous period lowers its threshold by the previous gain, or by
        // half of it when it is within 2 and t0 exceeds 5k².
        if (std::abs(t1 - previous_period) <= 1) {
            cont = previous_gain;
        } else if (std::abs(t1 - previous_period) <= 2 && 5 * k * k < t0) {
            cont = 0.5f * previous_gain;
        } else {
            cont = 0.0f;
        }
        // Very short periods need a clearer win.
        const float threshold =
            t1 < 3 * smallest ? std::max(0.4f, 0.85f * g0 - cont) : std::max(0.3f, 0.7f * g0 - cont);
        if (g1 > threshold) {
            best_xy = cxy;
            best_yy = cyy;
            t = t1;
            g = g1;
        }
    }
    best_xy = std::max(0.0f, best_xy);
    // Normalised correlation of the chosen lag, 1 when the energy does not exceed it; the return
    // value is capped by the gain g.
    float pg = best_yy <= best_xy ? 1.0f : best_xy / (best_yy + 1.0f);

    float c[3];
    for (int k = 0; k < 3; ++k) c[k] = rnn_inner_prod(x, x - (t + k - 1), n);
    int offset;
    if (c[2] - c[0] > 0.7f * (c[1] - c[0])) {
        offset = 1;
    } else if (c[0] - c[2] > 0.7f * (c[1] - c[2])) {
        offset = -1;
    } else {
        offset = 0;
    }
    pg = std::min(pg, g);
    *period = std::max(smallest_full, 2 * t + offset);
    return pg;
}
